// The ragged loss shaper: its per-row sum expression, the batch reduction and the joins with the
// offsets' stream.
#include "DeepLearning/Implementation/Layers/Loss/RaggedLossShaper.h"

#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// The 32-bit limit on the batch size is what lets resolveValidExampleCount narrow its result
// without loss. The layer is marked inference-only because it has no gradient path: backProp is
// unreachable.
RaggedLossShaper::RaggedLossShaper(OutputLossType outputLossType, uint64_t logicalBatchSize, uint64_t maxTotalValues)
    : outputLossType(outputLossType), logicalBatchSize(logicalBatchSize), maxTotalValues(maxTotalValues) {
    if (logicalBatchSize == 0 || logicalBatchSize > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("RaggedLossShaper logical batch size must fit in uint32_t and be non-zero.");
    if (maxTotalValues == 0)
        throw std::invalid_argument("RaggedLossShaper max_total_values must be non-zero.");
    if (outputLossType == OutputLossType::PER_OUTPUT)
        throw std::invalid_argument("RaggedLossShaper does not support PER_OUTPUT for unequal ragged rows.");
    VEXA_CHECK(outputLossType == OutputLossType::RAW || outputLossType == OutputLossType::BATCH ||
               outputLossType == OutputLossType::PER_EXAMPLE);
    setConstructForInferenceOnly(true);
}

RaggedLossShaper::~RaggedLossShaper() = default;

// The values take the base layer's normal connection path, while the offsets are held here with
// their producer's stream. Returning nullopt for the offsets means their producer gets no error
// tensor back. Both connections must be made before compile, and the offsets only once.
std::optional<Tensor> RaggedLossShaper::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> input,
                                                               Stream stream, bool backPropagateError, int connectionType) {
    VEXA_CHECK(!compiled);
    if (!input.has_value())
        throw std::invalid_argument("RaggedLossShaper requires connected input tensors.");
    if (connectionType == valuesConnectionType)
        return Layer::connectToPreviousLayer(previousLayer, input, stream, backPropagateError, connectionType);
    if (connectionType != offsetsConnectionType)
        throw std::invalid_argument("RaggedLossShaper input connection type is out of range.");
    if (offsetsInput.has_value())
        throw std::logic_error("RaggedLossShaper offsets input is already connected.");
    if (!RowPartitionDescriptor::isValidOffsetsDataType(input->getDataType()))
        throw std::invalid_argument("RaggedLossShaper offsets dtype must be UINT32 or UINT64.");
    // Row r spans offsets r to r + 1, so n rows need n + 1 entries: rows of lengths 2, 0, 3 and 1
    // give 0, 2, 2, 5, 6.
    if (input->getDimensions() != std::vector<uint64_t>{logicalBatchSize + 1})
        throw std::invalid_argument("RaggedLossShaper offsets must have canonical shape [batch_size + 1].");
    offsetsInput = input;
    offsetsStream = stream;
    return std::nullopt;
}

// Multiplies the dimensions after the packed one: values of shape [100, 3, 2] give 6, and a
// rank-one tensor gives 1 because the loop never runs. compileImpl calls this only for its checks
// and discards the product.
uint64_t RaggedLossShaper::elementsPerValue() const {
    VEXA_CHECK(featureInput.has_value());
    const std::vector<uint64_t> dimensions = featureInput->getDimensions();
    if (dimensions.empty())
        throw std::invalid_argument("RaggedLossShaper packed values must have rank >= 1.");
    uint64_t product = 1;
    for (size_t axis = 1; axis < dimensions.size(); ++axis) {
        // Dividing the limit by the next dimension detects overflow before the multiplication can
        // wrap. The zero test goes first so that the division is defined.
        if (dimensions[axis] == 0 || product > std::numeric_limits<uint64_t>::max() / dimensions[axis])
            throw std::invalid_argument("RaggedLossShaper trailing value element count overflows uint64_t.");
        product *= dimensions[axis];
    }
    return product;
}

// Zero stands for the full batch. The range check keeps the result between 1 and logicalBatchSize,
// so infer can divide by it.
uint32_t RaggedLossShaper::resolveValidExampleCount(uint32_t count) const {
    const uint64_t resolved = count == 0 ? logicalBatchSize : count;
    if (resolved > logicalBatchSize)
        throw std::invalid_argument("RaggedLossShaper valid example count exceeds the logical row batch size.");
    return static_cast<uint32_t>(resolved);
}

// The first arrival of a batch sets the count and the second must match it. Counts are compared
// after resolving, so in a batch of 8 the values 0 and 8 agree, while 0 and 6 throw.
void RaggedLossShaper::recordLogicalBatchCardinality(uint32_t count) {
    const uint32_t resolved = resolveValidExampleCount(count);
    if (!batchCardinalitySet) {
        recordedValidExampleCount = resolved;
        batchCardinalitySet = true;
        return;
    }
    if (recordedValidExampleCount != resolved)
        throw std::invalid_argument("RaggedLossShaper inputs disagreed on valid logical example count.");
}

// Builds the expression that turns packed values into one loss per row. The builder captures
// copies of the shapes and types, not the layer, so it holds no reference to members that may
// change or go away.
DynamicExpression RaggedLossShaper::buildPerExampleExpression() const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(offsetsInput.has_value());
    const std::vector<uint64_t> valueDimensions = featureInput->getDimensions();
    const DataType valuesType = featureInput->getDataType(), offsetsType = offsetsInput->getDataType();
    const uint64_t rows = logicalBatchSize, capacity = maxTotalValues;
    auto builder = [valueDimensions, valuesType, offsetsType, rows, capacity](
                       const std::unordered_map<std::string, Tensor> &inputs,
                       const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
        VEXA_CHECK(capacity > 0);
        std::vector<uint64_t> dimensions = valueDimensions;
        dimensions.front() = capacity;
        for (const uint64_t dim : dimensions)
            VEXA_CHECK(dim > 0);
        const RaggedTensorDescriptor descriptor(TensorDescriptor(valuesType, dimensions),
                                                RowPartitionDescriptor(rows, capacity, capacity, offsetsType));
        // The row extents come from the offsets tensor on the device, so the graph is built for
        // the full capacity and the row lengths can differ between batches without a new plan.
        const RaggedExpression ragged(Expression::input(kValuesInputName, DataType::FP32, DataType::FP32),
                                      Expression::input(kOffsetsInputName, std::nullopt, offsetsType), descriptor,
                                      RaggedRuntimeExtentSource::DEVICE_OFFSETS);
        // Sums the packed axis within each row and leaves the trailing axes in place. With 4 rows,
        // values of shape [100, 3] become [4, 3]; the reduction below then adds up the 3 elements
        // of each row.
        Expression perRow = ragged.segment_sum();
        if (dimensions.size() > 1) {
            std::vector<uint64_t> trailingAxes;
            for (uint64_t axis = 1; axis < dimensions.size(); ++axis)
                trailingAxes.push_back(axis);
            perRow = perRow.reduce_sum(trailingAxes, {}, DataType::FP32);
        }
        // The reshape gives [rows, 1] whatever the rank of the values. Sums are taken in FP32 and
        // only this result is converted to the values' type, since an FP16 running sum would lose
        // precision and overflow past 65504.
        const Expression perExample = perRow.reshape({rows, 1}).withOutputDType(valuesType);
        return DynamicExpressionBuild::compiled(
            Expression::outputs({{kPerExampleOutputName, perExample}}).physicalOutputs(), inputs, outputs, stream);
    };
    return DynamicExpression({kValuesInputName, kOffsetsInputName}, {kPerExampleOutputName}, builder);
}

// RAW hands back the input tensor itself, so no copy is made; compileImpl and infer both check
// that alias. The other modes allocate a new tensor in the values' placement and type.
std::optional<Tensor> RaggedLossShaper::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    switch (outputLossType) {
        case OutputLossType::RAW:
            return featureInput;
        case OutputLossType::BATCH:
            return Tensor(featureInput->getPlacement(), TensorDescriptor(featureInput->getDataType(), {1, 1}));
        case OutputLossType::PER_EXAMPLE:
            return Tensor(featureInput->getPlacement(),
                          TensorDescriptor(featureInput->getDataType(), {logicalBatchSize, 1}));
        case OutputLossType::PER_OUTPUT:
            break;
    }
    VEXA_UNREACHABLE();
}

// The base check does not know about the offsets, which are held outside its inputs, so they are
// compared here. Tensors that are not connected yet are skipped; compileImpl calls this again once
// all of them are present.
void RaggedLossShaper::ensureNoDeviceCrossing() {
    Layer::ensureNoDeviceCrossing();
    if (!offsetsInput.has_value())
        return;
    if (featureInput.has_value() && featureInput->getPlacement() != offsetsInput->getPlacement())
        throw std::invalid_argument("RaggedLossShaper raw loss values and offsets must share placement.");
    if (featureOutput.has_value() && featureOutput->getPlacement() != offsetsInput->getPlacement())
        throw std::invalid_argument("RaggedLossShaper output and offsets must share placement.");
}

void RaggedLossShaper::compileImpl() {
    if (!featureInput.has_value() || !offsetsInput.has_value() || !featureOutput.has_value())
        throw std::logic_error("RaggedLossShaper requires raw loss values, offsets, and an output consumer before compile.");
    if (featureInput->getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU ||
        offsetsInput->getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument("RaggedLossShaper currently requires GPU-resident inputs.");
    if (featureInput->getDimensions().empty() || featureInput->getDimensions().front() != maxTotalValues)
        throw std::invalid_argument("RaggedLossShaper raw loss values must have leading packed capacity max_total_values.");
    if (featureInput->getDataType() != DataType::FP16 && featureInput->getDataType() != DataType::FP32)
        throw std::invalid_argument("RaggedLossShaper raw loss dtype must be FP16 or FP32.");
    (void)elementsPerValue();
    ensureNoDeviceCrossing();

    // Earlier plans are dropped before the RAW return, so compiling again cannot leave a stale
    // plan behind.
    perExampleLoss.reset();
    perExamplePlan.reset();
    batchReduction.reset();
    if (outputLossType == OutputLossType::RAW) {
        if (featureOutput.value() != featureInput.value())
            throw std::logic_error("RaggedLossShaper RAW output must alias its packed input values.");
        return;
    }
    // PER_EXAMPLE lets the plan write straight into the layer's output. BATCH needs an
    // intermediate [batch, 1] tensor, which the reduction below then reads.
    perExampleLoss = outputLossType == OutputLossType::PER_EXAMPLE
                         ? featureOutput.value()
                         : Tensor(featureInput->getPlacement(), TensorDescriptor(featureInput->getDataType(), {logicalBatchSize, 1}));
    perExamplePlan = StampedLossPlan::stamp(buildPerExampleExpression(),
                                            {{kValuesInputName, featureInput.value()}, {kOffsetsInputName, offsetsInput.value()}},
                                            {{kPerExampleOutputName, perExampleLoss.value()}}, stream);
    // Sums axis 0 of the per-row losses into the [1, 1] output. The divisor is left out here
    // because infer supplies it on each run, when the batch's valid count is known.
    if (outputLossType == OutputLossType::BATCH)
        batchReduction = CubReduction(CubReductionOp::Sum, 0u, featureInput->getDataType(), 1.0f)
                             .stamp(perExampleLoss.value(), featureOutput.value(), stream);
}

void RaggedLossShaper::initialize() {
    Layer::initialize();
    valuesArrived = false;
    offsetsArrived = false;
    batchCardinalitySet = false;
}

// Takes the two inputs in either order and tells them apart by comparing tensors, not by a
// connection type. Each may arrive once per batch; the call that brings the second one runs the
// layer.
void RaggedLossShaper::forward(std::optional<Tensor> input, bool validationPass, uint32_t validExampleCount) {
    VEXA_CHECK(running);
    if (!input.has_value())
        throw std::invalid_argument("RaggedLossShaper forward requires an arriving connected input tensor.");
    recordLogicalBatchCardinality(validExampleCount);
    if (featureInput.has_value() && input.value() == featureInput.value()) {
        if (valuesArrived)
            throw std::logic_error("RaggedLossShaper raw loss values arrived twice in one batch.");
        valuesArrived = true;
    } else if (offsetsInput.has_value() && input.value() == offsetsInput.value()) {
        if (offsetsArrived)
            throw std::logic_error("RaggedLossShaper offsets arrived twice in one batch.");
        offsetsArrived = true;
    } else {
        throw std::invalid_argument("RaggedLossShaper received an unconnected input tensor.");
    }
    advanceDataIfReady(validationPass);
}

void RaggedLossShaper::advanceDataIfReady(bool validationPass) {
    if (!valuesArrived || !offsetsArrived)
        return;
    // The offsets may come from another stream, so this layer's stream waits for them before the
    // plan reads them. The reverse wait after infer keeps the producer's later work from
    // overwriting the offsets while they are still being read.
    stream.waitFor(offsetsStream, offsetsReadyEvent);
    infer(featureInput, featureOutput, stream);
    offsetsStream.waitFor(stream, offsetsReleaseEvent);
    // The arrival state is cleared before the next layer is called, so a new batch can start even
    // if that call throws. recordedValidExampleCount keeps its value because it is still passed
    // downstream.
    valuesArrived = false;
    offsetsArrived = false;
    batchCardinalitySet = false;
    if (nextLayer.has_value())
        nextLayer.value()->forward(featureOutput, validationPass, recordedValidExampleCount);
}

// RAW has nothing to compute because output and input are the same tensor. Otherwise the per-row
// plan runs first, and in BATCH mode the reduction follows on the same stream, which orders its
// read after the plan's write.
void RaggedLossShaper::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream runStream) {
    VEXA_CHECK(inputTensor.has_value());
    VEXA_CHECK(outputTensor.has_value());
    VEXA_CHECK(runStream == stream);
    if (outputLossType == OutputLossType::RAW) {
        VEXA_CHECK(inputTensor.value() == outputTensor.value());
        return;
    }
    VEXA_CHECK(perExamplePlan.isStamped());
    perExamplePlan.run(stream);
    if (outputLossType == OutputLossType::BATCH) {
        VEXA_CHECK(batchReduction != nullptr);
        // The scale turns the sum into a mean over valid examples: a sum of 12 with 6 valid
        // examples in a batch of 8 gives 2, not 1.5.
        batchReduction->runOn(stream, 1.0f / static_cast<float>(recordedValidExampleCount));
    }
}

void RaggedLossShaper::backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) {
    VEXA_UNREACHABLE();
}

std::vector<Stream> RaggedLossShaper::getProcessingStreams() {
    std::vector<Stream> streams = initializedStreams({&stream});
    // The offsets' stream is added only when its id differs from the layer's own, so a shared
    // stream is listed once.
    if (offsetsStream.isInitialized() && (!stream.isInitialized() || offsetsStream.getId() != stream.getId()))
        streams.push_back(offsetsStream);
    return streams;
}

std::vector<Stream> RaggedLossShaper::getSynchronizeStreams() { return initializedStreams({&stream, &offsetsStream}); }

// Counts the per-row plan and, for BATCH, the reduction's input rows and its output. Zero is
// returned for RAW, before compile, and whenever a count cannot be formed.
uint64_t RaggedLossShaper::logicalByteCountForward(uint64_t validExamples) {
    if (outputLossType == OutputLossType::RAW || !perExamplePlan.isStamped())
        return 0;
    uint64_t bytes = perExamplePlan.logicalByteCount(validExamples);
    if (outputLossType != OutputLossType::BATCH)
        return bytes;
    const uint64_t rows = validExamples == 0 ? logicalBatchSize : validExamples;
    const uint64_t perExampleBytes = perExampleLoss->getArraySizeInBytes();
    if (rows > logicalBatchSize || perExampleBytes % logicalBatchSize != 0)
        return 0;
    // With 8 rows in FP32 each row takes 4 bytes, so 6 valid examples add 24 bytes of input and 4
    // of output. rows is at most logicalBatchSize here, so the product below cannot exceed the
    // tensor's own size.
    const uint64_t bytesPerRow = perExampleBytes / logicalBatchSize;
    try {
        bytes = checkedLogicalByteAdd(bytes, rows * bytesPerRow, "RaggedLossShaper batch reduction input");
        return checkedLogicalByteAdd(bytes, featureOutput->getArraySizeInBytes(), "RaggedLossShaper batch reduction output");
    } catch (const std::runtime_error &) {
        return 0;
    }
}

// The reduction and the plan are released before the intermediate tensor they were stamped with,
// and the base layer's cleanup runs last.
void RaggedLossShaper::cleanup() {
    batchReduction.reset();
    perExamplePlan.reset();
    perExampleLoss.reset();
    offsetsStream = Stream();
    offsetsReadyEvent = Event();
    offsetsReleaseEvent = Event();
    valuesArrived = false;
    offsetsArrived = false;
    batchCardinalitySet = false;
    Layer::cleanup();
}

// Forgets an input whose partner never came. Without this, the next batch's copy of that input
// would be rejected as arriving twice, or its count compared with the abandoned batch's.
void RaggedLossShaper::dropPartialForwardInputs() {
    valuesArrived = false;
    offsetsArrived = false;
    batchCardinalitySet = false;
}

}  // namespace VexaImplementation
