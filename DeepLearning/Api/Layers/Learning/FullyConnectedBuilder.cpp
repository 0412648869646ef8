// The fully connected builder: its setters, the defaults build() fills in, the ordered configuration
// check and the construction of the layer with its parameters.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/Matmul/MatmulTypes.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

using Builder = FullyConnected::Builder;

// Adds one more dense input. Dense and ragged inputs can't be mixed, so this is refused once a
// ragged one is present. Comparing with the first input alone is enough, since each earlier input
// passed the same comparison. Equal types and dimensions are required because the inputs share one
// weights matrix.
Builder &Builder::featureInput(Tensor _featureInput) {
    VEXA_CHECK(!_featureInput.getDimensions().empty());
    VEXA_CHECK(_raggedFeatureInputs.empty());
    if (!_featureInputs.empty()) {
        VEXA_CHECK(_featureInput.getDataType() == _featureInputs.front().getDataType());
        VEXA_CHECK(_featureInput.getDimensions() == _featureInputs.front().getDimensions());
    }
    _featureInputs.push_back(_featureInput);
    return *this;
}

Builder &Builder::featureInput(RaggedTensor _featureInput) {
    VEXA_CHECK(_featureInput.isInitialized());
    // Ragged inputs are also mirrored in _featureInputs, so a filled _featureInputs beside an
    // empty _raggedFeatureInputs means a dense input came first. After one dense input both
    // operands are false and the check fails; after one ragged input the second operand is true
    // and it passes.
    VEXA_CHECK(_featureInputs.empty() || !_raggedFeatureInputs.empty());
    const Tensor values = _featureInput.getValues();
    // Packed values are shaped [max_total_values, features]; verifyConfig() tests the same rank
    // again.
    VEXA_CHECK(values.getDimensions().size() == 2);
    if (!_featureInputs.empty()) {
        VEXA_CHECK(values.getDataType() == _featureInputs.front().getDataType());
        VEXA_CHECK(values.getDimensions() == _featureInputs.front().getDimensions());
        VEXA_CHECK(_featureInput.getBatchSize() == _raggedFeatureInputs.front().getBatchSize());
        VEXA_CHECK(_featureInput.getOffsetsDataType() == _raggedFeatureInputs.front().getOffsetsDataType());
    }
    // Both lists grow together, so index i names the same input in each. Code that needs only
    // types and dimensions can then read _featureInputs for dense and ragged layers alike, and
    // verifyConfig() compares the tensor ids pair by pair.
    _raggedFeatureInputs.push_back(_featureInput);
    _featureInputs.push_back(values);
    return *this;
}

// Only a second call is refused here; zero and values above the int32 limit are stored and refused
// later by verifyConfig().
Builder &Builder::numOutputFeatures(uint32_t numOutputFeatures) {
    VEXA_CHECK(!this->_numOutputFeatures.has_value());
    _numOutputFeatures = numOutputFeatures;
    return *this;
}

Builder &Builder::preserveInputPrefixDimensions(bool preserve) {
    VEXA_CHECK(!this->_preserveInputPrefixDimensions.has_value());
    _preserveInputPrefixDimensions = preserve;
    return *this;
}

// The initializer is cloned at once, so changes the caller makes to its own object afterwards
// don't reach the builder. Null is refused before the clone, which dereferences the pointer.
Builder &Builder::weightsInitializer(std::shared_ptr<Initializer> &initializer) {
    VEXA_CHECK(this->_weightsInitializer == nullptr);
    VEXA_CHECK(initializer != nullptr);
    _weightsInitializer = initializer->clone();
    return *this;
}

// A named rvalue reference is an lvalue, so this call picks the lvalue overload and doesn't
// recurse. The same holds for the bias initializer and activation forwarders.
Builder &Builder::weightsInitializer(std::shared_ptr<Initializer> &&initializer) { return weightsInitializer(initializer); }

Builder &Builder::biasInitializer(std::shared_ptr<Initializer> &initializer) {
    VEXA_CHECK(this->_biasInitializer == nullptr);
    VEXA_CHECK(initializer != nullptr);
    _biasInitializer = initializer->clone();
    return *this;
}

Builder &Builder::biasInitializer(std::shared_ptr<Initializer> &&initializer) { return biasInitializer(initializer); }

// Unlike the initializers, the pointer is stored as given and cloned only in withDefaults(), so
// changes to the activation before build() still count. A null pointer passes and leaves the
// option unset, which later selects the Gelu default.
Builder &Builder::activation(std::shared_ptr<Activation> &activation) {
    VEXA_CHECK(this->_activation == nullptr);
    VEXA_CHECK(!_activationExplicitlyRemoved);
    _activation = activation;
    return *this;
}

Builder &Builder::activation(std::shared_ptr<Activation> &&activation) { return this->activation(activation); }

// The flag is needed because a null _activation alone means "not chosen" and gets the default.
// activation() and noActivation() exclude each other in either order, as each checks what the
// other sets.
Builder &Builder::noActivation() {
    VEXA_CHECK(!this->_activation);
    _activationExplicitlyRemoved = true;
    return *this;
}

// The expression is checked against the auxiliary inputs bound so far, before it is stored, so a
// throw leaves the builder unchanged. Inputs bound afterwards go through validateAddedAuxInput
// together with the stored expression, and verifyConfig() repeats the check over the complete name
// list.
Builder &Builder::epilogue(VexaImplementation::Expression expression) {
    VEXA_CHECK(!this->_epilogue.has_value());
    FullyConnected::validateEpilogueExpression(expression, epilogueBindingNames(_epilogueInputs));
    _epilogue = std::move(expression);
    return *this;
}

Builder &Builder::epilogueInput(const std::string &name, Tensor tensor) {
    FullyConnected::epilogueNames().validateAddedAuxInput(name, tensor, _epilogueInputs, _epilogue);
    _epilogueInputs.emplace_back(name, tensor);
    return *this;
}

// Checks the packed values exactly as the dense overload checks its tensor, then records the
// binding in both lists. The row partition isn't compared here, because the feature input may not
// be set yet; verifyConfig() does that.
Builder &Builder::epilogueInput(const std::string &name, RaggedTensor tensor) {
    VEXA_CHECK(tensor.isInitialized());
    const Tensor values = tensor.getValues();
    FullyConnected::epilogueNames().validateAddedAuxInput(name, values, _epilogueInputs, _epilogue);
    _raggedEpilogueInputs.emplace_back(name, tensor);
    _epilogueInputs.emplace_back(name, values);
    return *this;
}

// A null optimizer passes and leaves the option unset. build() then gives the weights
// specification no optimizer of its own.
Builder &Builder::weightsOptimizer(std::shared_ptr<Optimizer> optimizer) {
    VEXA_CHECK(this->_weightsOptimizer == nullptr);
    _weightsOptimizer = std::move(optimizer);
    return *this;
}

Builder &Builder::biasesOptimizer(std::shared_ptr<Optimizer> optimizer) {
    VEXA_CHECK(this->_biasesOptimizer == nullptr);
    _biasesOptimizer = std::move(optimizer);
    return *this;
}

// Repeated calls accumulate constraints in call order instead of failing, unlike the setters that
// hold a single value.
Builder &Builder::weightsConstraint(std::shared_ptr<ParameterConstraint> constraint) {
    if (constraint == nullptr)
        throw std::invalid_argument("FullyConnected weightsConstraint cannot be null.");
    _weightsConstraints.push_back(constraint->clone());
    return *this;
}

Builder &Builder::biasesConstraint(std::shared_ptr<ParameterConstraint> constraint) {
    if (constraint == nullptr)
        throw std::invalid_argument("FullyConnected biasesConstraint cannot be null.");
    _biasesConstraints.push_back(constraint->clone());
    return *this;
}

Builder &Builder::weightsConstraints(const std::vector<std::shared_ptr<ParameterConstraint>> &constraints) {
    for (const std::shared_ptr<ParameterConstraint> &constraint : constraints)
        weightsConstraint(constraint);
    return *this;
}

Builder &Builder::biasesConstraints(const std::vector<std::shared_ptr<ParameterConstraint>> &constraints) {
    for (const std::shared_ptr<ParameterConstraint> &constraint : constraints)
        biasesConstraint(constraint);
    return *this;
}

namespace {

// Held as uint64_t so that a uint32_t count is widened before the comparison: 2147483647 output
// features pass and 2147483648 are refused, with no wrap to a negative number.
constexpr uint64_t kFullyConnectedBuilderInt32Limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// [[noreturn]] lets a function such as gemmDataTypeOf() end a branch with a refusal and no return
// value.
[[noreturn]] void refuseFullyConnectedBuilder(const std::string &message) { throw std::invalid_argument(message); }

// This predicate and the next one don't overlap, and together they cover the five types that
// gemmDataTypeOf() can map. TF32 is in neither: it appears only as a compute type.
bool isFp8FullyConnectedBuilder(DataType type) { return type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2; }

bool isFp16Fp32OrBf16(DataType type) { return type == DataType::FP16 || type == DataType::FP32 || type == DataType::BF16; }

/// The GEMM matrix type of a storage type.
cudaDataType_t gemmDataTypeOf(DataType type) {
    switch (type) {
        case DataType::FP16:
            return CUDA_R_16F;
        case DataType::FP32:
            return CUDA_R_32F;
        case DataType::FP8_E4M3:
            return CUDA_R_8F_E4M3;
        case DataType::FP8_E5M2:
            return CUDA_R_8F_E5M2;
        case DataType::BF16:
            return CUDA_R_16BF;
        // verifyConfig() checks the input, weights and output types before it reaches the GEMM
        // plan, so this branch guards against a type that is accepted there but has no mapping
        // here.
        default:
            refuseFullyConnectedBuilder("FullyConnected cuBLASLt dtype check does not support " +
                                        FullyConnected::dataTypeName(type) + ".");
    }
}

/// The GEMM compute mode of the plan (input, weights, compute, output), or a refusal.
void verifyGemmPlan(DataType input, DataType weights, DataType compute, DataType output) {
    // Built up front because three separate refusals below use the same text.
    const std::string unsupported =
        "FullyConnected requested dtype plan is unsupported by Vexa's cuBLASLt matmul path and Vexa will not "
        "implicitly convert either operand. Add an explicit network conversion or choose a directly supported plan. "
        "input=" +
        FullyConnected::dataTypeName(input) + ", weights=" + FullyConnected::dataTypeName(weights) +
        ", compute=" + FullyConnected::dataTypeName(compute) + ", output=" + FullyConnected::dataTypeName(output) + ".";
    // One FP8 operand or output is enough to make the whole plan FP8. For example, FP16 input with
    // FP8_E4M3 weights and FP16 output is an FP8 plan, so FP16 compute is refused and FP32 goes on
    // to the next checks.
    const bool fp8Plan =
        isFp8FullyConnectedBuilder(input) || isFp8FullyConnectedBuilder(weights) || isFp8FullyConnectedBuilder(output);
    if (fp8Plan && compute != DataType::FP32)
        refuseFullyConnectedBuilder(
            "FullyConnected FP8 storage requires computeDataType fp32 for Vexa's cuBLASLt GEMM path. Got " +
            FullyConnected::dataTypeName(compute) + ".");
    // When the input isn't FP8 it must be one of the three wider float types, and so must the
    // weights unless they are FP8. Combinations that get past these two tests are still decided by
    // the cuBLASLt support query at the end.
    if (!isFp8FullyConnectedBuilder(input) && isFp8FullyConnectedBuilder(weights) && !isFp16Fp32OrBf16(input))
        refuseFullyConnectedBuilder(unsupported);
    if (!isFp8FullyConnectedBuilder(input) && !isFp8FullyConnectedBuilder(weights) &&
        (!isFp16Fp32OrBf16(input) || !isFp16Fp32OrBf16(weights)))
        refuseFullyConnectedBuilder(unsupported);
    // CUBLAS_COMPUTE_32F stays in force for FP8 plans and for FP32 compute. Otherwise the compute
    // type selects a FAST mode: BF16 compute with BF16 input, weights and output gives
    // CUBLAS_COMPUTE_32F_FAST_16BF.
    cublasComputeType_t mode = CUBLAS_COMPUTE_32F;
    if (!fp8Plan) {
        if (compute == DataType::FP16)
            mode = CUBLAS_COMPUTE_32F_FAST_16F;
        else if (compute == DataType::BF16)
            mode = CUBLAS_COMPUTE_32F_FAST_16BF;
        else if (compute == DataType::TF32)
            mode = CUBLAS_COMPUTE_32F_FAST_TF32;
    }
    const cudaDataType_t out = gemmDataTypeOf(output);
    // The output type is passed twice, because cuBLASLt types the matrix added to the product
    // separately from the result and this layer uses one type for both.
    if (!VexaImplementation::isSupportedCublasLtOperationType(mode, CUDA_R_32F, gemmDataTypeOf(input),
                                                              gemmDataTypeOf(weights), out, out))
        refuseFullyConnectedBuilder(unsupported);
}

// Compares the sizes of two row partitions but not their identity, so callers must compare
// getRowPartitionId() as well.
bool sameRowPartitionShape(const RaggedTensor &a, const RaggedTensor &b) {
    if (a.getBatchSize() != b.getBatchSize() || a.getMaxTotalValues() != b.getMaxTotalValues())
        return false;
    if (a.hasMaxValuesPerRow() != b.hasMaxValuesPerRow())
        return false;
    // Both sides agree on having a per-row maximum by now, so testing one is enough, and the
    // values are read only when they exist.
    return !a.hasMaxValuesPerRow() || a.getMaxValuesPerRow() == b.getMaxValuesPerRow();
}

}  // namespace

// Works on a copy, so a throw here leaves the caller's builder as it was. There must be at least
// one feature input, because the first one supplies the default data types; build() checks that
// before calling.
Builder Builder::withDefaults() const {
    Builder filled = *this;
    const DataType inputType = _featureInputs.front().getDataType();
    if (!filled._hasBias.has_value())
        filled._hasBias = false;
    // Ragged inputs default to prefix preservation since verifyConfig() refuses them without it:
    // the weights apply to each packed value, not to the flattened tensor. Dense inputs default to
    // false.
    if (!filled._preserveInputPrefixDimensions.has_value())
        filled._preserveInputPrefixDimensions = !_raggedFeatureInputs.empty();
    if (filled._weightsInitializer == nullptr)
        filled._weightsInitializer = Glorot::Builder().build();
    // Filled in even when there is no bias; build() uses it only when it creates the biases.
    if (filled._biasInitializer == nullptr)
        filled._biasInitializer = Glorot::Builder().build();
    if (filled._activation != nullptr) {
        // The clone keeps the built layer apart from the caller's activation object. It has to be
        // cast back to Activation, and a failed cast gives null, which is reported as
        // std::runtime_error and not as a configuration error.
        filled._activation = std::dynamic_pointer_cast<Activation>(filled._activation->clone());
        if (filled._activation == nullptr)
            throw std::runtime_error("FullyConnected activation clone did not produce an Activation.");
        if (!filled._activation->supportsLearningLayerFusion())
            refuseFullyConnectedBuilder("FullyConnected activation " + filled._activation->getLayerType() +
                                        " cannot be fused: it needs a configured feature input of its own.");
    } else if (!_activationExplicitlyRemoved) {
        filled._activation = Gelu::Builder().build();
    }
    if (!filled._weightsDataType.has_value())
        filled._weightsDataType = inputType;
    if (!filled._outputDataType.has_value())
        filled._outputDataType = inputType;
    // Must come after the weights and output types are filled, as it depends on both. With FP16
    // input, FP8_E4M3 weights and no output type set, the output becomes FP16 and the compute type
    // FP32; with FP16 weights instead, the compute type is FP16.
    if (!filled._computeDataType.has_value())
        filled._computeDataType =
            FullyConnected::defaultFullyConnectedComputeDataType(inputType, *filled._weightsDataType, *filled._outputDataType);
    // build() later dereferences both the dropout probability and the dropout seed, so both must
    // hold a value after this call.
    filled.fillOutputDropoutDefaults();
    return filled;
}

// Changes nothing and can also be called directly on a builder that hasn't been built. Unset data
// types and prefix preservation then fall back to the values withDefaults() would choose, while an
// unset weights initializer or activation is refused.
void Builder::verifyConfig() const {
    if (!_network.has_value())
        refuseFullyConnectedBuilder("FullyConnected::Builder requires network().");
    if (_featureInputs.empty())
        refuseFullyConnectedBuilder("FullyConnected::Builder requires at least one featureInput().");
    if (!_numOutputFeatures.has_value())
        refuseFullyConnectedBuilder("FullyConnected::Builder requires numOutputFeatures().");
    if (*_numOutputFeatures == 0)
        refuseFullyConnectedBuilder("FullyConnected numOutputFeatures must be non-zero.");
    if (*_numOutputFeatures > kFullyConnectedBuilderInt32Limit)
        refuseFullyConnectedBuilder("FullyConnected numOutputFeatures exceeds the int32 cuBLASLt interface limit.");
    if (_weightsInitializer == nullptr)
        refuseFullyConnectedBuilder("FullyConnected weightsInitializer must be non-null.");
    if (_hasBias.value_or(false) && _biasInitializer == nullptr)
        refuseFullyConnectedBuilder("FullyConnected biasInitializer must be non-null when hasBias is true.");
    if (_activation == nullptr && !_activationExplicitlyRemoved)
        refuseFullyConnectedBuilder("FullyConnected activation must be non-null unless noActivation() was requested.");

    // Names are gathered in binding order from the complete list, so the expression is checked
    // against its final inputs whatever order the setters ran in.
    std::vector<std::string> auxiliaryNames;
    for (const EpilogueBinding &binding : _epilogueInputs)
        auxiliaryNames.push_back(binding.first);
    if (_epilogue.has_value())
        FullyConnected::validateEpilogueExpression(*_epilogue, auxiliaryNames);
    else if (!_epilogueInputs.empty())
        refuseFullyConnectedBuilder("FullyConnected epilogue_inputs were provided without an epilogue expression.");

    verifyOutputDropoutProbability("FullyConnected");
    const float probability = _outputDropoutProbability.value_or(0.0f);
    const DataType inputType = _featureInputs.front().getDataType();
    const DataType weightsType = _weightsDataType.value_or(inputType);
    const DataType outputType = _outputDataType.value_or(inputType);
    const DataType computeType =
        _computeDataType.value_or(FullyConnected::defaultFullyConnectedComputeDataType(inputType, weightsType, outputType));
    // A dropout probability of exactly 0 counts as no dropout, so it may stand beside an epilogue.
    // A residual may not, whatever the probability.
    if (_epilogue.has_value() && (_residualInput.has_value() || probability > 0.0f))
        refuseFullyConnectedBuilder(
            "FullyConnected residualInput/outputDropoutProbability cannot currently be combined with a custom "
            "epilogue; use one output post-op surface so ordering remains unambiguous.");
    if (!_epilogue.has_value() && probability > 0.0f && !isFp16Fp32OrBf16(outputType))
        refuseFullyConnectedBuilder(
            "FullyConnected output dropout currently supports FP16, BF16, and FP32 output storage.");
    // The residual feeds only output 0, so with two feature inputs the second output would have
    // none.
    if (!_epilogue.has_value() && _residualInput.has_value() && _featureInputs.size() != 1)
        refuseFullyConnectedBuilder("FullyConnected residualInput currently requires exactly one featureInput.");

    // Must match the fallback in withDefaults(), or a direct check and build() would judge the
    // same settings differently.
    const bool preserve = _preserveInputPrefixDimensions.value_or(!_raggedFeatureInputs.empty());
    if (!_raggedFeatureInputs.empty()) {
        if (_raggedFeatureInputs.size() != _featureInputs.size())
            refuseFullyConnectedBuilder("FullyConnected cannot mix dense and ragged feature inputs.");
        if (!preserve)
            refuseFullyConnectedBuilder(
                "FullyConnected(RaggedTensor) requires preserveInputPrefixDimensions=true for token-wise packed "
                "execution.");
        // Each ragged epilogue input is in both lists and a dense one only in _epilogueInputs, so
        // unequal sizes reveal a dense input: one of each gives 1 against 2.
        if (_raggedEpilogueInputs.size() != _epilogueInputs.size())
            refuseFullyConnectedBuilder(
                "FullyConnected(RaggedTensor) epilogue auxiliary inputs must be RaggedTensor values with the exact "
                "feature row partition.");
        for (size_t i = 0; i < _raggedFeatureInputs.size(); ++i) {
            const Tensor values = _raggedFeatureInputs[i].getValues();
            if (values.getDimensions().size() != 2 || _raggedFeatureInputs[i].getTrailingDimensions().size() != 1)
                refuseFullyConnectedBuilder(
                    "FullyConnected(RaggedTensor) currently requires packed values shaped [max_total_values, "
                    "features].");
            // Confirms that the two lists are still aligned, as build() takes dimensions from one
            // and row partitions from the other at the same index.
            if (values.getId() != _featureInputs[i].getId())
                refuseFullyConnectedBuilder(
                    "FullyConnected ragged feature input values do not match the primary feature input tensor.");
        }
        const RaggedTensor &first = _raggedFeatureInputs.front();
        if (_residualInput.has_value() && !_raggedResidualInput.has_value())
            refuseFullyConnectedBuilder(
                "FullyConnected ragged feature input requires residualInput to also be ragged.");
        // Equal sizes aren't enough: two tensors can agree in batch size and total values and
        // still split their rows differently. The partition id has to match too, so that each
        // residual value lines up with the same packed value of the feature input.
        if (_raggedResidualInput.has_value() &&
            (_raggedResidualInput->getRowPartitionId() != first.getRowPartitionId() ||
             _raggedResidualInput->getBatchSize() != first.getBatchSize() ||
             _raggedResidualInput->getMaxTotalValues() != first.getMaxTotalValues()))
            refuseFullyConnectedBuilder(
                "FullyConnected ragged residualInput must preserve the exact feature-input row partition.");
        // Applies the same partition rule as for the residual, and also compares the optional
        // maximum of values per row.
        for (const RaggedEpilogueBinding &binding : _raggedEpilogueInputs)
            if (binding.second.getRowPartitionId() != first.getRowPartitionId() ||
                !sameRowPartitionShape(binding.second, first))
                refuseFullyConnectedBuilder("FullyConnected ragged epilogue input '" + binding.first +
                                            "' must preserve the exact feature-input row partition.");
        if (!isFp16Fp32OrBf16(inputType) || !isFp16Fp32OrBf16(weightsType) || !isFp16Fp32OrBf16(outputType))
            refuseFullyConnectedBuilder(
                "FullyConnected(RaggedTensor) currently supports fp16, bf16, and fp32 storage types.");
        // Packed rows reach the activation value by value, which a row-wise one such as softmax cannot take.
        if (_activation != nullptr && !_activation->supportsRaggedLearningLayerFusion())
            refuseFullyConnectedBuilder(
                "FullyConnected(RaggedTensor) requires an activation that supports ragged learning-layer fusion.");
    } else {
        // A dense feature input has no row partition that a ragged residual or epilogue input
        // could be matched against.
        if (_raggedResidualInput.has_value())
            refuseFullyConnectedBuilder("FullyConnected dense feature input cannot use a ragged residualInput.");
        if (!_raggedEpilogueInputs.empty())
            refuseFullyConnectedBuilder(
                "FullyConnected dense feature input cannot use ragged epilogue auxiliary inputs.");
    }

    // The order from here decides which error is reported first: feature count, then the single
    // types, then their combination. The GEMM plan comes last because it expects storage types
    // that were already accepted one by one.
    FullyConnected::checkedInputFeatureCount(_featureInputs.front().getDimensions(), preserve, "feature input");
    FullyConnected::verifyFullyConnectedDataType(inputType, "feature input data type");
    FullyConnected::verifyFullyConnectedDataType(weightsType, "weightsDataType");
    FullyConnected::verifyFullyConnectedComputeDataType(computeType);
    FullyConnected::verifyFullyConnectedDataType(outputType, "outputDataType");
    verifyGemmPlan(inputType, weightsType, computeType, outputType);

    // Repeats the comparisons of the featureInput() setters, but names the offending input by its
    // index in the message.
    for (size_t k = 0; k < _featureInputs.size(); ++k) {
        const Tensor &input = _featureInputs[k];
        if (!input.isInitialized())
            refuseFullyConnectedBuilder("FullyConnected featureInput " + std::to_string(k) + " is not initialized.");
        if (input.getDataType() != inputType)
            refuseFullyConnectedBuilder("FullyConnected all feature inputs must have the same data type: " +
                                        dataTypeMismatchDetail("featureInput 0", inputType,
                                                               "featureInput " + std::to_string(k), input.getDataType()) +
                                        ".");
        if (input.getDimensions() != _featureInputs.front().getDimensions())
            refuseFullyConnectedBuilder("FullyConnected all feature inputs must have the same dimensions.");
        FullyConnected::checkedInputFeatureCount(input.getDimensions(), preserve, "feature input " + std::to_string(k));
    }

    // The residual and the epilogue inputs are compared with this one shape. Using the first
    // feature input suffices, since the loop above has established that the others have the same
    // dimensions.
    const std::vector<uint64_t> outputDimensions =
        FullyConnected::fullyConnectedOutputDimensions(_featureInputs.front().getDimensions(), *_numOutputFeatures, preserve);
    if (_residualInput.has_value()) {
        if (!_residualInput->isInitialized())
            refuseFullyConnectedBuilder("FullyConnected residualInput is not initialized.");
        if (_residualInput->getDataType() != outputType)
            refuseFullyConnectedBuilder("FullyConnected residualInput dtype must match outputDataType: " +
                                        dataTypeMismatchDetail("outputDataType", outputType, "residualInput",
                                                               _residualInput->getDataType()) +
                                        ".");
        if (_residualInput->getDimensions() != outputDimensions)
            refuseFullyConnectedBuilder("FullyConnected residualInput shape must match feature output shape.");
    }
    // Auxiliary inputs must have the type and shape of the layer output, so a tensor in the input
    // type fails when outputDataType differs from it.
    for (const EpilogueBinding &binding : _epilogueInputs) {
        FullyConnected::validateEpilogueAuxInputName(binding.first);
        const std::string head = "FullyConnected epilogue input '" + binding.first + "'";
        if (!binding.second.isInitialized())
            refuseFullyConnectedBuilder(head + " is not initialized.");
        if (binding.second.getDataType() != outputType)
            refuseFullyConnectedBuilder(head + " dtype must match outputDataType: " +
                                        dataTypeMismatchDetail("outputDataType", outputType, "the input",
                                                               binding.second.getDataType()) +
                                        ".");
        if (binding.second.getDimensions() != outputDimensions)
            refuseFullyConnectedBuilder(head + " shape must match feature output shape.");
    }
}

FullyConnected Builder::build() {
    // These checks must come before withDefaults(), which reads the first feature input.
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(!_featureInputs.empty());
    VEXA_CHECK(_numOutputFeatures.has_value());
    Builder filled = withDefaults();
    // Residual and epilogue inputs map to output 0 alone. For epilogue inputs this is the only
    // place that limits the layer to one feature input; verifyConfig() has that rule only for the
    // residual.
    if ((!filled._epilogueInputs.empty() || filled._residualInput.has_value()) && filled._featureInputs.size() != 1)
        refuseFullyConnectedBuilder(
            "FullyConnected epilogue/residual auxiliary inputs currently require exactly one feature input.");
    // Checks the filled copy, so the defaults are held to the same rules as the caller's choices.
    // The dereferences of optional settings below rely on this and on withDefaults().
    filled.verifyConfig();

    FullyConnected layer;
    layer.featureInputs = filled._featureInputs;
    layer.raggedFeatureInputs = filled._raggedFeatureInputs;
    layer.numOutputFeatures = *filled._numOutputFeatures;
    layer.hasBias = *filled._hasBias;
    layer.preserveInputPrefixDimensions = *filled._preserveInputPrefixDimensions;
    // The layer and this builder end up sharing this activation object, but another build() clones
    // it again, so two built layers don't share one.
    layer.activation = filled._activation;
    layer.weightsDataType = *filled._weightsDataType;
    layer.computeDataType = *filled._computeDataType;
    layer.outputDataType = *filled._outputDataType;
    layer.epilogue = filled._epilogue;
    layer.epilogueInputBindings = filled._epilogueInputs;
    layer.raggedEpilogueInputBindings = filled._raggedEpilogueInputs;
    layer.outputDropoutProbability = *filled._outputDropoutProbability;
    layer.outputDropoutSeed = *filled._outputDropoutSeed;
    layer.residualInput = filled._residualInput;
    layer.raggedResidualInput = filled._raggedResidualInput;

    // Gives the first dimension of the weights. For an input of [4, 16] and 32 output features,
    // the weights are {64, 32} without prefix preservation and {16, 32} with it.
    const uint64_t inputFeatures = FullyConnected::checkedInputFeatureCount(
        filled._featureInputs.front().getDimensions(), layer.preserveInputPrefixDimensions, "feature input");
    ParameterSpecification::Builder weights;
    weights.name("weights")
        .shape({inputFeatures, layer.numOutputFeatures})
        .dtype(layer.weightsDataType)
        .initializer(filled._weightsInitializer->clone())
        .trainable(true)
        .constraints(filled._weightsConstraints);
    // The optimizer is passed on only when one was set. It is handed over as the shared pointer
    // itself, whereas the initializer is cloned for each specification.
    if (filled._weightsOptimizer != nullptr)
        weights.optimizer(filled._weightsOptimizer);
    layer.addParameter(std::make_shared<ParameterSpecification>(weights.build()));
    if (layer.hasBias) {
        // The biases are added to the GEMM result, so they are stored in the output type.
        ParameterSpecification::Builder biases;
        biases.name("biases")
            .shape({layer.numOutputFeatures})
            .dtype(layer.outputDataType)
            .initializer(filled._biasInitializer->clone())
            .trainable(true)
            .constraints(filled._biasesConstraints);
        if (filled._biasesOptimizer != nullptr)
            biases.optimizer(filled._biasesOptimizer);
        layer.addParameter(std::make_shared<ParameterSpecification>(biases.build()));
    }

    // Creates one output per feature input, in input order, which is the pairing that mapTensors()
    // records.
    for (size_t i = 0; i < layer.featureInputs.size(); ++i) {
        const Tensor output(layer.outputDataType,
                            FullyConnected::fullyConnectedOutputDimensions(layer.featureInputs[i].getDimensions(),
                                                                          layer.numOutputFeatures,
                                                                          layer.preserveInputPrefixDimensions));
        layer.featureOutputs.push_back(output);
        // The ragged output is derived from the ragged input at the same index, with the new dense
        // output as its values, so the rows of input and output correspond.
        if (layer.isRagged())
            layer.raggedFeatureOutputs.push_back(layer.raggedFeatureInputs[i].withValues(output));
    }
    // Needs the finished output list, since it links input i to output i and the residual and
    // epilogue inputs to output 0.
    layer.mapTensors();
    layer.initialized = true;
    // Comes after the checks, parameters and tensor map, so a throw in any of those steps leaves
    // the network without a half-built layer. The builder takes over the filled settings only
    // after this call succeeds.
    layer.addToNetwork(*filled._network);
    *this = std::move(filled);
    // The builder now holds the defaults as if the caller had set them, so a later
    // weightsInitializer() fails its once-only check even if it was never called before. The
    // feature inputs also stay, and a further featureInput() adds to them.
    return layer;
}

}  // namespace Vexa
