// The expressions of the element-wise catalogue, their parameters' JSON and their registration (see
// ElementwiseActivation.h).
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"

#include "Utilities/Common/CheckedJsonInteger.h"

namespace Vexa {

using nlohmann::json;
using VexaImplementation::checkedJsonMember;
using VexaImplementation::checkedJsonMemberOr;
using VexaImplementation::Expression;

namespace {
// Supplies the formulas of the element-wise activations, moves their parameters to and from JSON,
// and registers them for reading. Each apply builds a symbolic expression instead of computing a
// number; the class template calls it from toExpression when a layer is stamped. The keys in each
// write must match those in its read, since an optional key that is not found silently becomes its
// default. Registration happens during static initialization.
constexpr const char *kDocument = "Saved activation document";
}  // namespace

// Widening loses nothing: 0.1f is stored as about 0.10000000149 and reads back as the same float.
void EluParameters::write(json &j, const EluParameters &p) { j["alpha"] = static_cast<double>(p.alpha); }

EluParameters EluParameters::read(const json &j, bool standalone) {
    if (standalone)
        return {checkedJsonMember<float>(j, "alpha", kDocument)};
    return {checkedJsonMemberOr(j, "alpha", 1.0f, kDocument)};
}

void HardTanhParameters::write(json &j, const HardTanhParameters &p) {
    j["min_value"] = p.minValue;
    j["max_value"] = p.maxValue;
}

// The bounds are not compared here; makeFromJson runs check afterwards. A document with only
// min_value 2.0 yields the pair (2.0, 1.0), which that check rejects.
HardTanhParameters HardTanhParameters::read(const json &j, bool) {
    return {checkedJsonMemberOr(j, "min_value", -1.0, kDocument), checkedJsonMemberOr(j, "max_value", 1.0, kDocument)};
}

void ThresholdParameters::write(json &j, const ThresholdParameters &p) {
    j["threshold"] = p.threshold;
    j["value"] = p.value;
}

ThresholdParameters ThresholdParameters::read(const json &j, bool) {
    return {checkedJsonMemberOr(j, "threshold", 0.0, kDocument), checkedJsonMemberOr(j, "value", 0.0, kDocument)};
}

// Every constant below is an untyped scalar that takes the type of the expression it meets. The
// forms with log1p(exp(-|x|)) and the library's sigmoid evaluate exp only of non-positive
// arguments, so no input overflows.
Expression ReluTraits::apply(const Expression &x, const Parameters &) { return x.relu(); }
Expression GeluTraits::apply(const Expression &x, const Parameters &) { return x * x.normcdf(); }
Expression SigmoidTraits::apply(const Expression &x, const Parameters &) { return x.sigmoid(); }
Expression TanhTraits::apply(const Expression &x, const Parameters &) { return x.tanh(); }
Expression EluTraits::apply(const Expression &x, const Parameters &p) {
    // One of the two terms is zero for every finite x. With alpha 1, x = 2 gives 2 + 0 and x = -1
    // gives 0 + (exp(-1) - 1), about -0.632. expm1 keeps precision for x just below zero.
    return x.max(0.0) + x.min(0.0).expm1() * Expression(static_cast<double>(p.alpha));
}
Expression ExponentialTraits::apply(const Expression &x, const Parameters &) { return x.exp(); }
Expression HardSigmoidTraits::apply(const Expression &x, const Parameters &) {
    // x = 1 gives 0.7, while x = 3 reaches 1.1 and is cut to 1, and x = -3 reaches -0.1 and is
    // raised to 0.
    return (x * Expression(0.2) + Expression(0.5)).min(1.0).max(0.0);
}
Expression HardSwishTraits::apply(const Expression &x, const Parameters &) { return x.hardSwish(); }
Expression HardTanhTraits::apply(const Expression &x, const Parameters &p) { return x.hardTanh(p.minValue, p.maxValue); }
Expression MishTraits::apply(const Expression &x, const Parameters &) { return x.mish(); }
Expression Relu6Traits::apply(const Expression &x, const Parameters &) { return x.relu6(); }
// The scale and the scale times alpha, exactly these short literals.
Expression SeluTraits::apply(const Expression &x, const Parameters &) {
    // The second constant already contains the scale, so it must not be multiplied by it again. x
    // = -1 gives about -1.111.
    return x.max(0.0) * Expression(1.05070098) + x.min(0.0).expm1() * Expression(1.758099326);
}
// Equals log(1 + exp(x)) for either sign of x; x = 0 gives log(2), about 0.693.
Expression SoftPlusTraits::apply(const Expression &x, const Parameters &) { return x.max(0.0) + (-x.abs()).exp().log1p(); }
// The denominator is at least 1, so there is no division by zero; x = 3 gives 0.75.
Expression SoftSignTraits::apply(const Expression &x, const Parameters &) { return x / (x.abs() + Expression(1.0)); }
Expression SwishTraits::apply(const Expression &x, const Parameters &) { return x.swish(); }
Expression ThresholdTraits::apply(const Expression &x, const Parameters &p) { return x.threshold(p.threshold, p.value); }

namespace {

template <typename A>
bool registerActivation() {
    // Both registries get the same key, and deserialize derives it from the type name in the same
    // way, so the three must change together.
    const std::string layerType = Layer::to_snake_case(A::layerTypeName());
    Activation::register_layer(layerType, A::deserialize);
    Activation::register_template(layerType, A::deserializeTemplate);
    return true;
}

template <typename... A>
bool registerAll() {
    return (registerActivation<A>() && ...);
}

// Initializing this constant runs the registration. An activation added to the header's catalogue
// must be listed here too, or it can be constructed but not read from JSON.
const bool elementwiseActivationRegistered =
    registerAll<Relu, Gelu, Sigmoid, Tanh, Elu, Exponential, HardSigmoid, HardSwish, HardTanh, Mish, Relu6, Selu,
                SoftPlus, SoftSign, Swish, Threshold>();

}  // namespace

}  // namespace Vexa
