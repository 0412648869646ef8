// The loss shaper: its output shape, its stamped sum and the per-batch scale.
#include "DeepLearning/Implementation/Layers/Loss/LossShaper.h"

#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"

#include <limits>

namespace VexaImplementation {

// The layer is marked inference-only here, before it can be connected, and its backward override
// is empty, so no gradient is expected from it.
LossShaper::LossShaper(OutputLossType outputLossType) : outputLossType(outputLossType) {
    setConstructForInferenceOnly(true);
}

LossShaper::~LossShaper() = default;

// The axes must stay in step with getOutputDimensions, because compileImpl stamps a sum over these
// axes into a tensor of those dimensions. For a [32, 4, 10] input, BATCH sums axes {0, 1, 2} into
// [1, 1], PER_EXAMPLE sums {1, 2} into [32, 1] and PER_OUTPUT sums {0} into [1, 4, 10].
std::vector<uint32_t> LossShaper::getReductionAxes(const std::vector<uint64_t> &inputDimensions, OutputLossType type) {
    VEXA_CHECK(inputDimensions.size() >= 2);
    const uint32_t rank = static_cast<uint32_t>(inputDimensions.size());
    std::vector<uint32_t> axes;
    switch (type) {
        case OutputLossType::BATCH:
            for (uint32_t axis = 0; axis < rank; ++axis)
                axes.push_back(axis);
            return axes;
        case OutputLossType::PER_EXAMPLE:
            for (uint32_t axis = 1; axis < rank; ++axis)
                axes.push_back(axis);
            return axes;
        case OutputLossType::PER_OUTPUT:
            return {0};
    }
    VEXA_UNREACHABLE();
}

std::vector<uint64_t> LossShaper::getOutputDimensions(std::vector<uint64_t> inputDimensions, OutputLossType type) {
    VEXA_CHECK(inputDimensions.size() >= 2);
    switch (type) {
        case OutputLossType::BATCH:
            return {1, 1};
        case OutputLossType::PER_EXAMPLE:
            return {inputDimensions[0], 1};
        case OutputLossType::PER_OUTPUT:
            // The parameter is taken by value, so collapsing its batch axis in place leaves the
            // caller's dimensions alone.
            inputDimensions[0] = 1;
            return inputDimensions;
    }
    VEXA_UNREACHABLE();
}

// A loss with one value per example (a class-index loss over [B, C] logits) arrives as [B]; it is
// shaped as the [B, 1] it stands for.
static std::vector<uint64_t> asLossesOfExamples(std::vector<uint64_t> dimensions) {
    if (dimensions.size() == 1)
        dimensions.push_back(1);
    return dimensions;
}

std::optional<Tensor> LossShaper::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    const std::vector<uint64_t> inputDimensions = asLossesOfExamples(featureInput.value().getDimensions());
    VEXA_CHECK(inputDimensions.size() >= 2);
    const std::vector<uint64_t> outputDimensions = getOutputDimensions(inputDimensions, outputLossType);
    // Equality means there is nothing to sum, for example PER_EXAMPLE on [32, 1] or PER_OUTPUT on
    // a batch of one. A [32] input also matches under PER_EXAMPLE, since it is compared as [32,
    // 1]; the tensor handed back then keeps its own [32] dimensions.
    if (outputDimensions == inputDimensions)
        return featureInput;
    return Tensor(featureInput.value().getPlacement(),
                  TensorDescriptor(featureInput.value().getDataType(), outputDimensions));
}

// compileImpl and infer both branch on this test, so a reduction is stamped exactly in the case
// where infer goes on to run one.
bool LossShaper::outputAliasesInput() const { return featureOutput.value() == featureInput.value(); }

void LossShaper::compileImpl() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    if (!outputAliasesInput()) {
        const std::vector<uint64_t> inputDimensions = asLossesOfExamples(featureInput.value().getDimensions());
        const CubReduction sum(CubReductionOp::Sum, getReductionAxes(inputDimensions, outputLossType),
                               featureOutput.value().getDataType(), 1.0f);
        // The axes were computed for rank 2 or more, so a [B] input has to be summed through its
        // [B, 1] view.
        const Tensor input = inputDimensions == featureInput.value().getDimensions()
                                 ? featureInput.value()
                                 : featureInput.value().aliasView(inputDimensions, {1, 1}, 0);
        reduction = sum.stamp(input, featureOutput.value(), stream);
    }
    uninitialized = false;
}

void LossShaper::forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(featureInput.has_value());
    const std::vector<uint64_t> inputDimensions = featureInput.value().getDimensions();
    VEXA_CHECK(!inputDimensions.empty());
    // A count of 0 resolves to this capacity and infer divides by the count, so an empty batch
    // axis has to be refused here.
    VEXA_CHECK(inputDimensions.front() > 0);
    VEXA_CHECK(inputDimensions.front() <= std::numeric_limits<uint32_t>::max());
    const uint32_t physicalBatchCapacity = static_cast<uint32_t>(inputDimensions.front());
    if (validExampleCount != 0) {
        currentValidExampleCount = validExampleCount;
        VEXA_CHECK(currentValidExampleCount <= physicalBatchCapacity);
    } else {
        currentValidExampleCount = physicalBatchCapacity;
    }
    // infer takes no count and reads the member instead, so the count is stored before control
    // passes to the base class, which receives the resolved value and never 0.
    Layer::forward(input, validationPass, currentValidExampleCount);
}

void LossShaper::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    VEXA_CHECK(inputTensor.has_value());
    VEXA_CHECK(outputTensor.has_value());
    VEXA_CHECK(!uninitialized);
    if (outputAliasesInput()) {
        VEXA_CHECK(featureOutput.value() == featureInput.value());
        return;
    }
    VEXA_CHECK(reduction != nullptr);
    // The reduction was stamped on the connected tensors and runs on those, so being handed
    // different ones is an error.
    VEXA_CHECK(inputTensor.value() == featureInput.value());
    VEXA_CHECK(outputTensor.value() == featureOutput.value());
    // With 24 valid examples of 32 and 10 losses each, BATCH sums 240 meaningful values and scales
    // by 1/24: the result is a mean per example, not per element. PER_EXAMPLE sums within one row,
    // so no count enters.
    const float scale =
        outputLossType == OutputLossType::PER_EXAMPLE ? 1.0f : 1.0f / static_cast<float>(currentValidExampleCount);
    reduction->runOn(stream, scale);
}

void LossShaper::backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) {
    VEXA_UNREACHABLE();
}

}  // namespace VexaImplementation
