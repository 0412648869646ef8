// Interface constraints and initializers: JSON, builders, and what their stamped twins do to
// parameter storage on the emulated GPU.
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Parameter/ParameterConstraint.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_fp16.h>

#include <cmath>

using VexaImplementation::DataType;
using VexaImplementation::Stream;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using namespace Vexa;

namespace {

// Values below, on and above the bounds used in the cases. Each is exactly representable in half
// precision, so FP16 results can be compared for equality.
const std::vector<float> kValues{-3.0f, -0.5f, 0.0f, 0.25f, 2.0f, 7.5f};

// Lets one set of expectations serve both types. Widening a half to float loses nothing.
std::vector<float> readAsFloats(const Tensor &tensor) {
    if (tensor.getDataType() == DataType::FP32)
        return VexaTest::readTensor<float>(tensor);
    std::vector<float> values;
    for (const __half h : VexaTest::readTensor<__half>(tensor))
        values.push_back(__half2float(h));
    return values;
}

// Counterpart of readAsFloats(). Whatever is not FP32 is stored as half, so pass FP32 or FP16
// here.
Tensor storageOf(DataType type, const std::vector<float> &values) {
    if (type == DataType::FP32)
        return VexaTest::deviceTensor<float>(type, {values.size()}, values);
    std::vector<__half> halves;
    for (const float v : values)
        halves.push_back(__float2half(v));
    return VexaTest::deviceTensor<__half>(type, {values.size()}, halves);
}

}  // namespace

// Runs each kind of constraint on both storage types and compares with a clamp computed on the
// host.
TEST(InterfaceParameterConstraint, StampedConstraintsClampOnTheGpu) {
    struct Case {
        std::shared_ptr<ParameterConstraint> constraint;
        // The range the constraint must enforce; an infinite bound means that side is open.
        double lower, upper;
    };
    const double inf = INFINITY;
    const std::vector<Case> cases = {{std::make_shared<MinParameterConstraint>(-0.5), -0.5, inf},
                                     {std::make_shared<MaxParameterConstraint>(2.0), -inf, 2.0},
                                     {std::make_shared<MinMaxParameterConstraint>(0.0, 2.0), 0.0, 2.0},
                                     {std::make_shared<NonNegativeParameterConstraint>(), 0.0, inf},
                                     {std::make_shared<NonPositiveParameterConstraint>(), -inf, 0.0}};
    Stream stream(0);
    // Five constraints times two types give ten runs, each labelled by the trace with its kind and
    // type.
    for (const Case &c : cases)
        for (const DataType type : {DataType::FP32, DataType::FP16}) {
            SCOPED_TRACE(c.constraint->getConstraintType() + (type == DataType::FP32 ? " fp32" : " fp16"));
            // Through JSON and a clone first: what is applied is what was saved.
            const std::shared_ptr<ParameterConstraint> loaded =
                ParameterConstraint::deserialize(nlohmann::json::parse(c.constraint->clone()->architectureJson().dump()));
            // Storage is made anew for each run, because apply() changes it in place and a clamped
            // input would hide a later failure.
            Tensor storage = storageOf(type, kValues);
            loaded->stamp()->apply(storage, stream);
            const std::vector<float> clamped = readAsFloats(storage);
            // Raises to the lower bound, then cuts to the upper one. With bounds 0 and 2, -3
            // becomes 0, 0.25 stays and 7.5 becomes 2.
            for (size_t i = 0; i < kValues.size(); ++i)
                EXPECT_EQ(clamped[i], std::fmin(std::fmax(kValues[i], c.lower), c.upper)) << i;
        }
}

// Fixes the saved form of constraints and the errors for documents that cannot be loaded.
TEST(InterfaceParameterConstraint, JsonFormsAndRefusals) {
    // The kind alone implies the bound of zero, so no value is written.
    EXPECT_EQ(NonNegativeParameterConstraint().architectureJson(),
              (nlohmann::json{{"version", "1.0.0"}, {"constraint_type", "non_negative"}}));
    EXPECT_EQ(MinMaxParameterConstraint(1, 3).architectureJson(),
              (nlohmann::json{{"version", "1.0.0"}, {"constraint_type", "min_max"}, {"min_value", 1.0}, {"max_value", 3.0}}));
    // The bound is written as the integer 3 and must be read as the double 3.0.
    const auto min = std::dynamic_pointer_cast<MinParameterConstraint>(
        ParameterConstraint::deserialize({{"version", "1.0.0"}, {"constraint_type", "min"}, {"min_value", 3}}));
    ASSERT_NE(min, nullptr);
    EXPECT_EQ(min->getMinValue(), 3.0);
    // Equal bounds are allowed and pin each value to a single number.
    EXPECT_NO_THROW(MinMaxParameterConstraint(1.0, 1.0));
    // The constructor and the loader must give the same text, so crossed bounds cannot enter
    // through a saved document either.
    const std::string order = "MinMaxParameterConstraint requires min_value <= max_value.";
    EXPECT_EQ(thrownText([] { MinMaxParameterConstraint(2.0, 1.0); }), order);
    EXPECT_EQ(thrownText([] {
                  ParameterConstraint::deserialize(
                      {{"version", "1.0.0"}, {"constraint_type", "min_max"}, {"min_value", 2}, {"max_value", 1}});
              }),
              order);
    EXPECT_EQ(thrownText([] { ParameterConstraint::deserialize({{"version", "1.0.0"}, {"constraint_type", "abs"}}); }),
              "Unknown ParameterConstraint type: abs.");
    // This document also lacks min_value, yet the version is what gets reported.
    EXPECT_EQ(thrownText([] { ParameterConstraint::deserialize({{"version", "2"}, {"constraint_type", "min"}}); }),
              "Unsupported version in ParameterConstraint::deserialize: 2");
}

// Covers builder refusals, JSON round trips, and the checks made when a saved initializer is
// loaded or stamped.
TEST(InterfaceInitializer, BuildersJsonAndRegistry) {
    // Equal bounds pass, since the check is <=.
    EXPECT_NO_THROW(UniformRandom::Builder().minValue(0.5f).maxValue(0.5f).build());
    // Bounds are compared in build(), when both are known; setting one twice, below, fails at once
    // in the setter.
    EXPECT_TRUE(isFailedCheck(thrownText([] { UniformRandom::Builder().minValue(1).maxValue(0).build(); }),
                              "_minValue.value() <= _maxValue.value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([] { UniformRandom::Builder().minValue(1).minValue(2); }),
                              "!this->_minValue.has_value()"));
    // Kept in a variable because build() changes it: the default mode is stored in the builder, so
    // calling mode() afterwards counts as setting it a second time.
    Glorot::Builder glorot;
    EXPECT_EQ(std::dynamic_pointer_cast<Glorot>(glorot.build())->getMode(), Glorot::Mode::UNIFORM);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { glorot.mode(Glorot::Mode::NORMAL); }), "!this->_mode.has_value()"));

    for (const std::shared_ptr<Initializer> &initializer :
         {UniformRandom::Builder().minValue(-2).maxValue(3).build(), Glorot::Builder().mode(Glorot::Mode::NORMAL).build()}) {
        // Comparing documents before and after loading covers the type and its settings without
        // needing equality on initializers.
        const nlohmann::json j = initializer->architectureJson();
        EXPECT_EQ(Initializer::deserialize(nlohmann::json::parse(j.dump()))->architectureJson(), j);
    }
    // A saved UniformRandom with crossed bounds loads; its twin refuses at stamping.
    const std::shared_ptr<Initializer> crossed = Initializer::deserialize(
        {{"initializer_type", "uniform_random"}, {"version", "1.0.0"}, {"min_value", 1}, {"max_value", 0}});
    EXPECT_TRUE(isFailedCheck(thrownText([&] { crossed->stamp(); }), "maxValue >= minValue"));
    EXPECT_EQ(thrownText([] { Initializer::deserialize({{"initializer_type", "he"}}); }), "Unknown initializer type: he");
    // With no type to name, the message quotes the whole document.
    EXPECT_EQ(thrownText([] { Initializer::deserialize({{"mode", "uniform"}}); }),
              "Saved initializer document needs a string field 'initializer_type', got {\"mode\":\"uniform\"}.");
    EXPECT_EQ(thrownText([] { Glorot::deserialize({{"initializer_type", "glorot"}, {"version", "1.1.0"}, {"mode", "normal"}}); }),
              "Unsupported version in Glorot::deserialize: 1.1.0");
    // The document has neither a version nor bounds, but the wrong type is what gets reported.
    EXPECT_EQ(thrownText([] { UniformRandom::deserialize({{"initializer_type", "glorot"}}); }),
              "Layer type mismatch in UniformRandom::deserialize: glorot");
}

// An unknown mode used to load as uniform; it now refuses, naming the value.
TEST(InterfaceInitializer, UnknownGlorotModeIsRefused) {
    // Modes match by exact case, so a capital N is enough to make the name unknown.
    EXPECT_EQ(thrownText([] { Glorot::deserialize({{"initializer_type", "glorot"}, {"version", "1.0.0"}, {"mode", "Normal"}}); }),
              "Unknown Glorot mode \"Normal\" in Glorot::deserialize: expected \"uniform\" or \"normal\".");
}

// Fills a large tensor through each stamped initializer and compares range, mean and deviation
// with the distribution's formulas. The tolerances leave room for random sampling.
TEST(InterfaceInitializer, StampedInitializersFillWithTheirDistribution) {
    Stream stream(0);
    const uint64_t fanIn = 300, fanOut = 500, n = 40000;
    // compile() comes first because it hands over the target and fans, while initialize() receives
    // just the stream. The stream is synchronized before the values are read, so the fill has
    // finished by then.
    const auto fill = [&](const Initializer &initializer) {
        Tensor target(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {n}));
        const std::shared_ptr<VexaImplementation::Initializer> twin = initializer.stamp();
        twin->compile(target, fanIn, fanOut);
        twin->initialize(stream);
        stream.synchronize();
        return VexaTest::readTensor<float>(target);
    };
    struct Moments {
        // The extremes start at opposite infinities so that the first value replaces both.
        double mean = 0, deviation = 0, lowest = INFINITY, highest = -INFINITY;
    };
    // Two passes, because the deviation needs the finished mean. The sum of squares is divided by
    // the full count, which differs negligibly from count - 1 at 40000 values.
    const auto moments = [](const std::vector<float> &values) {
        Moments m;
        for (const float v : values) {
            m.mean += v;
            m.lowest = std::min<double>(m.lowest, v);
            m.highest = std::max<double>(m.highest, v);
        }
        m.mean /= values.size();
        for (const float v : values)
            m.deviation += (v - m.mean) * (v - m.mean);
        m.deviation = std::sqrt(m.deviation / values.size());
        return m;
    };
    // Glorot uniform draws from -limit to limit with limit = sqrt(6 / (fanIn + fanOut)); here
    // sqrt(6 / 800), about 0.0866.
    const double limit = std::sqrt(6.0 / (fanIn + fanOut));
    const Moments glorotUniform = moments(fill(Glorot(Glorot::Mode::UNIFORM)));
    EXPECT_GE(glorotUniform.lowest, -limit);
    EXPECT_LT(glorotUniform.highest, limit);
    // A range that is too narrow would pass the two bounds above, so some value must come near the
    // top.
    EXPECT_GT(glorotUniform.highest, 0.95 * limit);
    // A uniform distribution over that range has deviation limit / sqrt(3), here 0.05.
    EXPECT_NEAR(glorotUniform.deviation, limit / std::sqrt(3.0), 0.03 * limit);
    const Moments glorotNormal = moments(fill(Glorot(Glorot::Mode::NORMAL)));
    // The expected deviation is sqrt(2 / 800) = 0.05, and the factors 0.01 and 10 make the
    // tolerance a tenth of it, 0.005.
    EXPECT_NEAR(glorotNormal.mean, 0.0, 0.01 * std::sqrt(2.0 / (fanIn + fanOut)) * 10);
    EXPECT_NEAR(glorotNormal.deviation, std::sqrt(2.0 / (fanIn + fanOut)), 0.03 * std::sqrt(2.0 / (fanIn + fanOut)));
    const Moments uniform = moments(fill(UniformRandom(-1.0f, 3.0f)));
    EXPECT_GE(uniform.lowest, -1.0);
    EXPECT_LT(uniform.highest, 3.0);
    // The midpoint of -1 and 3 is 1. With 40000 values the mean's standard error is about 0.006,
    // well inside 0.05.
    EXPECT_NEAR(uniform.mean, 1.0, 0.05);
    // With equal bounds each value must be the bound itself, and 0.75 is exact in binary, so
    // equality holds.
    const Moments constant = moments(fill(UniformRandom(0.75f, 0.75f)));
    EXPECT_EQ(constant.lowest, 0.75);
    EXPECT_EQ(constant.highest, 0.75);
}

// Same-shaped parameters initialised back to back (within one clock tick) used to get identical
// values from a seed of the clock and the thread id alone.
TEST(InterfaceInitializer, BackToBackFillsDrawDifferentValues) {
    Stream stream(0);
    std::vector<std::vector<float>> fills;
    std::vector<Tensor> targets;
    std::vector<std::shared_ptr<VexaImplementation::Initializer>> twins;
    // Everything is compiled beforehand, so that the initialize() calls below follow each other
    // with nothing slow in between.
    for (int i = 0; i < 4; ++i) {
        // With 64 random values per tensor, two equal fills mean equal seeds, not chance.
        targets.emplace_back(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {64}));
        twins.push_back(Glorot().stamp());
        twins.back()->compile(targets.back(), 8, 8);
    }
    for (const auto &twin : twins)
        twin->initialize(stream);
    stream.synchronize();
    for (const Tensor &target : targets)
        fills.push_back(VexaTest::readTensor<float>(target));
    // Four fills give six pairs, and each pair must differ.
    for (size_t a = 0; a < fills.size(); ++a)
        for (size_t b = a + 1; b < fills.size(); ++b)
            EXPECT_NE(fills[a], fills[b]) << a << " " << b;
}
