// The RMS norm's builder and configuration rules (see RMSNorm.h; the stamp and its expression are
// in RMSNormExpression.cpp, the JSON in RMSNormJson.cpp).
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"

#include "DeepLearning/Api/Layers/EpilogueNameRules.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Canonical/CanonicalForm.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::Expression;

namespace {

constexpr const char *kRMSNormName = "RMSNorm";

// Configuration errors of the builder leave as std::invalid_argument, whereas the checks on bound
// tensors in RMSNormExpression.cpp throw std::runtime_error.
[[noreturn]] void refuseRMSNorm(const std::string &message) { throw std::invalid_argument(message); }

// Names, expressions and the primary input's name all come from this one rule set, so the builder
// and the swish test below cannot disagree about them.
const EpilogueNameRules &rules() { return epilogueNameRules(EpilogueOwner::RMS_NORM); }

}  // namespace

// Equal sizes do not prove equal row boundaries, so the partition token's original id has to match
// as well. The per-row bound is compared only when both sides have one; a tensor bounded at 8
// values per row and an unbounded one count as different.
bool RMSNorm::samePartition(const RaggedTensor &a, const RaggedTensor &b) {
    return a.getRowPartitionToken().getOriginalId() == b.getRowPartitionToken().getOriginalId() &&
           a.getBatchSize() == b.getBatchSize() && a.getMaxTotalValues() == b.getMaxTotalValues() &&
           a.hasMaxValuesPerRow() == b.hasMaxValuesPerRow() &&
           (!a.hasMaxValuesPerRow() || a.getMaxValuesPerRow() == b.getMaxValuesPerRow());
}

void RMSNorm::validateEpilogueAuxInputName(const std::string &name) { rules().validateAuxInputName(name); }

void RMSNorm::validateEpilogueExpression(const Expression &expression, const std::vector<std::string> &names) {
    rules().validateExpression(expression, names);
}

// Compares canonical forms rather than the expressions themselves, so a swish written differently
// still matches if it canonicalizes to the same outputs. Both definitions are made with an empty
// list of auxiliary names, which is why verifyConfig and stamp first make sure that the epilogue
// has no auxiliary inputs.
bool RMSNorm::isSwishEpilogueExpression(const Expression &expression) {
    const VexaImplementation::ExpressionDefinition given = rules().makeDefinition(expression, {});
    const VexaImplementation::ExpressionDefinition swish =
        rules().makeDefinition(Expression::input(rules().primaryInputName).swish(), {});
    return VexaImplementation::canonicalize(given.physical_outputs) ==
           VexaImplementation::canonicalize(swish.physical_outputs);
}

std::vector<std::string> RMSNorm::epilogueAuxInputNames() const { return epilogueBindingNames(epilogueInputs); }

// Ragged epilogue inputs are included through their values tensors, because the builder enters
// those in the same list as the dense ones.
std::vector<Tensor> RMSNorm::auxiliaryInputs() const {
    std::vector<Tensor> tensors;
    for (const EpilogueBinding &binding : epilogueInputs)
        tensors.push_back(binding.second);
    return tensors;
}

std::vector<std::string> RMSNorm::Builder::epilogueNames() const {
    std::vector<std::string> names;
    for (const EpilogueBinding &binding : _epilogueInputs)
        names.push_back(binding.first);
    return names;
}

RMSNorm::Builder &RMSNorm::Builder::normalizedShape(const std::vector<uint64_t> &shape) {
    // An empty shape doubles as the "not set" mark. build() stores its default in the same field,
    // so a later call on that builder is refused too.
    if (!_normalizedShape.empty())
        refuseRMSNorm("RMSNorm normalizedShape may only be set once.");
    // Called only for its checks, the count is dropped. It runs before the assignment, so a
    // refused shape leaves the builder unset.
    checkedFeatureCount(kRMSNormName, shape, "normalizedShape");
    _normalizedShape = shape;
    return *this;
}

RMSNorm::Builder &RMSNorm::Builder::epilogue(const Expression &expression) {
    VEXA_CHECK(!this->_epilogue.has_value());
    // The expression is checked against the names bound so far, so the auxiliary inputs it reads
    // have to be given before it.
    validateEpilogueExpression(expression, epilogueNames());
    _epilogue = expression;
    return *this;
}

RMSNorm::Builder &RMSNorm::Builder::epilogueInput(const std::string &name, Tensor tensor) {
    rules().validateAuxInputName(name);
    VEXA_CHECK(tensor.isInitialized());
    rules().validateNewAuxInputName(name, epilogueNames());
    _epilogueInputs.emplace_back(name, tensor);
    // The name list has just grown, so an expression accepted earlier must be checked again with
    // the new name.
    if (_epilogue.has_value())
        validateEpilogueExpression(*_epilogue, epilogueNames());
    return *this;
}

RMSNorm::Builder &RMSNorm::Builder::epilogueInput(const std::string &name, RaggedTensor tensor) {
    rules().validateAuxInputName(name);
    VEXA_CHECK(tensor.isInitialized());
    rules().validateNewAuxInputName(name, epilogueNames());
    // The name goes into both lists, with the ragged tensor in one and its packed values in the
    // other. verifyConfig relies on this: one dense and one ragged input give sizes 2 and 1, which
    // reveals the mixture.
    _raggedEpilogueInputs.emplace_back(name, tensor);
    _epilogueInputs.emplace_back(name, tensor.getValues());
    if (_epilogue.has_value())
        validateEpilogueExpression(*_epilogue, epilogueNames());
    return *this;
}

// Expects the defaults to be filled in already, as build() does; an unset epsilon is refused here.
// The presence checks come first because later steps read the front feature input.
void RMSNorm::Builder::verifyConfig() const {
    if (!_network.has_value())
        refuseRMSNorm("RMSNorm::Builder requires network().");
    if (_featureInputs.empty())
        refuseRMSNorm("RMSNorm::Builder requires featureInput().");
    checkedFeatureCount(kRMSNormName, _normalizedShape, "normalizedShape");
    // The negated comparison also refuses NaN, which a test for epsilon <= 0 would let through.
    if (!_epsilon.has_value() || !(*_epsilon > 0.0))
        refuseRMSNorm("RMSNorm epsilon must be > 0.");
    const Tensor &first = _featureInputs.front();
    const DataType dataType = first.getDataType();
    bool fusableSwish = false;
    if (_epilogue.has_value()) {
        // The test for auxiliary inputs comes first and short-circuits, so the swish comparison
        // sees only epilogues without any.
        fusableSwish = _epilogueInputs.empty() && isSwishEpilogueExpression(*_epilogue);
        validateEpilogueExpression(*_epilogue, epilogueNames());
    } else if (!_epilogueInputs.empty()) {
        refuseRMSNorm("RMSNorm epilogue_inputs were provided without an epilogue expression.");
    }
    // Bf16 weights need a plain swish epilogue and bf16 features together. Fp32 weights may have a
    // swish epilogue too, which then runs as an ordinary expression after the norm. An unset
    // weight type equals neither and ends in the last refusal.
    if (_parameterDataType == DataType::BF16) {
        if (!fusableSwish)
            refuseRMSNorm(
                "RMSNorm bf16 weights are only supported for the cuDNN Frontend RMSNorm + Swish epilogue inference "
                "fusion; use fp32 weights for standard RMSNorm or non-Swish epilogues.");
        if (dataType != DataType::BF16)
            refuseRMSNorm(
                "RMSNorm Swish epilogue fusion with bf16 weights requires bf16 feature inputs; use fp32 weights for "
                "generic epilogue execution.");
    } else if (_parameterDataType == DataType::FP32) {
        if (!isNormalizationInputDataType(dataType))
            refuseRMSNorm("RMSNorm feature input dtype must be fp16, bf16, or fp32.");
    } else {
        refuseRMSNorm(
            "RMSNorm currently requires fp32 weights, except bf16 weights for the Swish epilogue inference fusion.");
    }
    // Checking the shape against the first input is enough, since the loop below demands the same
    // dimensions of the others.
    validateNormalizedShapeForInput(kRMSNormName, first.getDimensions(), _normalizedShape);
    for (const Tensor &input : _featureInputs) {
        if (!input.isInitialized())
            refuseRMSNorm("RMSNorm feature input is not initialized.");
        if (input.getDataType() != dataType)
            refuseRMSNorm("RMSNorm all feature inputs must have the same dtype: " +
                          dataTypeMismatchDetail("the first", dataType, "another", input.getDataType()) + ".");
        if (input.getDimensions() != first.getDimensions())
            refuseRMSNorm("RMSNorm all feature inputs must have the same dimensions.");
    }
    if (!_raggedFeatureInputs.empty()) {
        // A dense input among ragged ones shows up as a difference in the list sizes. Equal sizes
        // do not prove that the entries belong together, so the loop also compares tensor ids pair
        // by pair.
        if (_raggedFeatureInputs.size() != _featureInputs.size())
            refuseRMSNorm("RMSNorm cannot mix dense and ragged feature inputs.");
        if (_raggedEpilogueInputs.size() != _epilogueInputs.size())
            refuseRMSNorm(
                "RMSNorm(RaggedTensor) epilogue auxiliary inputs must be RaggedTensor values with the exact feature "
                "row partition.");
        for (size_t k = 0; k < _raggedFeatureInputs.size(); ++k) {
            if (_raggedFeatureInputs[k].getValues().getId() != _featureInputs[k].getId())
                refuseRMSNorm("RMSNorm ragged feature input values do not match the packed feature tensor.");
            // The trailing dimensions leave out the packed row axis, so normalisation cannot mix
            // rows. With values of [100, 4, 8] the shapes [8] and [4, 8] pass, while [100, 4, 8]
            // is refused because 2 < 3.
            const std::vector<uint64_t> trailing = _raggedFeatureInputs[k].getTrailingDimensions();
            if (trailing.empty())
                refuseRMSNorm("RMSNorm(RaggedTensor) requires at least one trailing value dimension.");
            if (trailing.size() < _normalizedShape.size())
                refuseRMSNorm("RMSNorm(RaggedTensor) normalizedShape may not include the packed ragged row dimension.");
            validateNormalizedShapeForInput(kRMSNormName, trailing, _normalizedShape);
        }
        if (!_raggedEpilogueInputs.empty()) {
            // The partitions are compared with the front feature input alone, which is sound only
            // when there is no other.
            if (_raggedFeatureInputs.size() != 1)
                refuseRMSNorm("RMSNorm ragged epilogue auxiliary inputs require exactly one feature input.");
            for (const RaggedEpilogueBinding &binding : _raggedEpilogueInputs)
                if (!samePartition(binding.second, _raggedFeatureInputs.front()))
                    refuseRMSNorm("RMSNorm ragged epilogue input '" + binding.first +
                                  "' must preserve the exact feature-input row partition.");
        }
    } else if (!_raggedEpilogueInputs.empty()) {
        refuseRMSNorm("RMSNorm dense feature input cannot use ragged epilogue auxiliary inputs.");
    }
    for (const EpilogueBinding &binding : _epilogueInputs) {
        validateEpilogueAuxInputName(binding.first);
        if (!binding.second.isInitialized())
            refuseRMSNorm("RMSNorm epilogue auxiliary input is not initialized.");
        if (binding.second.getDataType() != dataType)
            refuseRMSNorm("RMSNorm epilogue auxiliary input dtype must match the feature output dtype: " +
                          dataTypeMismatchDetail("the feature output", dataType, "epilogue input '" + binding.first + "'",
                                                 binding.second.getDataType()) +
                          ".");
        // Auxiliary inputs are not broadcast: for features of [32, 64] a tensor of [1, 64] is
        // refused.
        if (binding.second.getDimensions() != first.getDimensions())
            refuseRMSNorm("RMSNorm epilogue auxiliary input dimensions must match the feature output dimensions.");
    }
}

RMSNorm RMSNorm::Builder::build() {
    if (_featureInputs.empty())
        refuseRMSNorm("RMSNorm::Builder requires at least one featureInput().");
    if (_normalizedShape.empty()) {
        if (_featureInputs.front().getDimensions().empty())
            refuseRMSNorm("RMSNorm feature input must have at least one feature dimension.");
        // An input of [32, 10, 64] gets the shape [64], so only its last axis is normalised.
        _normalizedShape = {_featureInputs.front().getDimensions().back()};
    }
    // Must run before verifyConfig, and the dereferences of epsilon and weight type below depend
    // on both calls.
    fillDefaults();
    verifyConfig();
    if (!_epilogueInputs.empty() && _featureInputs.size() != 1)
        refuseRMSNorm("RMSNorm epilogue auxiliary inputs currently require exactly one feature input.");

    RMSNorm layer;
    layer.featureInputs = _featureInputs;
    layer.raggedFeatureInputs = _raggedFeatureInputs;
    layer.normalizedShape = _normalizedShape;
    layer.epsilon = *_epsilon;
    layer.parameterDataType = *_parameterDataType;
    layer.epilogue = _epilogue;
    layer.epilogueInputs = _epilogueInputs;
    layer.raggedEpilogueInputBindings = _raggedEpilogueInputs;
    // The weights are flat whatever the rank of the shape: [4, 8] gives one dimension of 32.
    addParameters(layer, {checkedFeatureCount(kRMSNormName, _normalizedShape, "normalizedShape")});
    layer.initialized = true;
    // Has to precede the loop, which reads the first feature output.
    layer.createOutputsForInputs();
    for (const EpilogueBinding &binding : layer.epilogueInputs) {
        VEXA_CHECK(binding.second.getDataType() == layer.featureOutputs[0].getDataType());
        VEXA_CHECK(binding.second.getDimensions() == layer.featureOutputs[0].getDimensions());
        // Each epilogue input leads to the same output as the feature input, so a walk through the
        // network that arrives by either one finds it.
        layer.outputTensorFromInputTensor[binding.second] = layer.featureOutputs[0];
    }
    // Comes last, so a refused configuration throws before the layer is added to the network.
    layer.addToNetwork(_network.value());
    return layer;
}

}  // namespace Vexa
