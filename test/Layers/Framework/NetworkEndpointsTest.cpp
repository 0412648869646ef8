/*
 * Exercises both ends of a network: the input layer that brings a batch to the GPU, and the output
 * layer that hands results out. The input is run with host batches staged through slots, with
 * device tensors, with a reference that is materialized on demand, with row offsets, with no
 * content and as a plain pass-through node. The output is run with slots on the GPU and on the
 * host. Probe layers stand next to the layer under test and show what it handed on. Where slots
 * rotate, one is made active before each forward, and an output slot's ready event is waited for
 * before its result is read.
 */
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

const TensorPlacement host(TensorPlacement::MemDevices::CPU, 0);

// Fills the tensor through its raw pointer from the CPU, which works only because the placement is
// host memory.
Tensor hostValues(std::vector<uint64_t> dims, float value) {
    Tensor tensor(host, TensorDescriptor(DataType::FP32, dims));
    const uint64_t n = tensor.getTotalNumElements();
    for (uint64_t i = 0; i < n; ++i)
        tensor.getMemPtr<float>()[i] = value;
    return tensor;
}

/// Writes a constant into the batch tensor it is asked to materialise.
class ConstantMaterializer : public Vexa::DeviceBatchMaterializer {
   public:
    // Matches the type and dimensions of the input in InputGraph, whose feature output is the
    // destination to be filled.
    TensorDescriptor getOutputDescriptor() const override { return TensorDescriptor(DataType::FP32, {4, 2}); }
    TensorPlacement getOutputPlacement() const override { return gpu0(); }
    std::optional<Vexa::DeviceAccessPolicyWindow> getAccessPolicy() const override { return std::nullopt; }
    // The write is queued on the stream it is given, so it is ordered with the other work on that
    // stream.
    void enqueueMaterialization(Tensor &destination, Stream &stream) const override { destination.fill(9.0, stream); }
};

struct InputGraph {
    CallLog log;
    // No mode is given, which leaves the input in staged load until a batch source is configured.
    NetworkInput input{gpu0(), DataType::FP32, std::vector<uint64_t>{4, 2}};
    ProbeLayer reader{"reader", log};

    InputGraph() {
        input.connectToNextLayer(&reader);
        input.compile();
        input.initialize();
        reader.compile();
        reader.initialize();
    }
};

}  // namespace

TEST(NetworkInput, StagedLoadThroughRotatingSlots) {
    InputGraph graph;
    EXPECT_EQ(graph.input.getMode(), NetworkInput::Mode::StagedLoad);
    // The reader holds the same tensor for good: slots rotate behind it, and each batch ends up in
    // this one feature output.
    EXPECT_TRUE(graph.reader.getFeatureInput().value() == graph.input.getFeatureOutput().value());
    EXPECT_FALSE(graph.input.getErrorInput().has_value()) << "an input takes no gradient";
    // Before any slot exists only index 0 can be chosen, since the first forward will create
    // exactly that one.
    graph.input.setActiveInputSlot(0);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.input.setActiveInputSlot(1); }), "slotIndex == 0"));

    graph.input.forward(hostValues({4, 2}, 1.0f), false, 4);
    EXPECT_EQ(graph.input.getNumInputSlots(), 1u) << "the first forward makes one slot";
    EXPECT_EQ(readTensor<float>(graph.reader.getFeatureInput().value()), std::vector<float>(8, 1.0f));
    graph.input.preallocateInputSlots(3);
    EXPECT_EQ(graph.input.getNumInputSlots(), 3u);
    graph.input.preallocateInputSlots(2);
    EXPECT_EQ(graph.input.getNumInputSlots(), 3u) << "slots are never removed";
    // Four batches over three slots use 0, 1, 2 and 0 again, with values 2, 3, 4 and 5. The last
    // batch checks that a reused slot carries the new values and not those of the first batch.
    for (uint32_t batch = 0; batch < 4; ++batch) {
        graph.input.setActiveInputSlot(batch % 3);
        graph.input.forward(hostValues({4, 2}, 2.0f + batch), false, 4);
        EXPECT_EQ(readTensor<float>(graph.reader.getFeatureInput().value()), std::vector<float>(8, 2.0f + batch));
    }
    EXPECT_EQ(graph.input.getSynchronizeEvents().size(), 2u) << "the layer's stream and the upload stream";
    // A GPU placement would mean device load, and the mode can no longer change once batches have
    // run as staged load.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.input.configureBatchInputPlacement(gpu0()); }),
                              "mode == requestedMode"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.input.forward(hostValues({4, 3}, 0.0f), false, 4); }),
                              "featureInput.value().getDescriptor().getDimensions() == contentDimensions.value()"));
}

// The placement of the batch source alone decides the mode: a source on the GPU is loaded
// directly, while a host source or an unknown one is staged.
TEST(NetworkInput, BatchSourceSelectsTheMode) {
    const struct {
        std::optional<TensorPlacement> placement;
        NetworkInput::Mode mode;
    } cases[] = {{gpu0(), NetworkInput::Mode::DeviceLoad},
                 {host, NetworkInput::Mode::StagedLoad},
                 {std::nullopt, NetworkInput::Mode::StagedLoad}};
    for (const auto &testCase : cases) {
        NetworkInput input(gpu0(), DataType::FP32, std::vector<uint64_t>{4, 2});
        input.configureBatchInputPlacement(testCase.placement);
        EXPECT_EQ(input.getMode(), testCase.mode);
    }

    InputGraph deviceGraph;
    // Changing the mode is still allowed here, after compile and initialize, because no batch has
    // run yet.
    deviceGraph.input.configureBatchInputPlacement(gpu0());
    deviceGraph.input.setActiveInputSlot(1);  // ignored by a device-load input
    deviceGraph.input.forward(deviceTensor<float>(DataType::FP32, {4, 2}, std::vector<float>(8, 4.0f)), false, 4);
    EXPECT_EQ(deviceGraph.input.getNumInputSlots(), 0u);
    EXPECT_EQ(readTensor<float>(deviceGraph.reader.getFeatureInput().value()), std::vector<float>(8, 4.0f));
    // Device load needs no upload stream, so only the layer's own stream is left to synchronize; a
    // staged input reports two.
    EXPECT_EQ(deviceGraph.input.getSynchronizeEvents().size(), 1u);
}

TEST(NetworkInput, DeviceReferenceMaterialisesIntoTheFeatureOutput) {
    InputGraph graph;
    Vexa::BatchFieldSourceDescription source;
    source.kind = 1;
    source.placement = gpu0();
    graph.input.configureBatchInputSource(source);
    // Stops the test here on failure, because the reference forwarded below suits only this mode.
    ASSERT_TRUE(graph.input.isDeviceReferenceLoad());
    const Vexa::DeviceBatchReference reference(std::make_shared<ConstantMaterializer>(), 4);
    graph.input.forward(reference, false, 3);
    // All eight values are 9 although only three examples are valid: the materializer fills the
    // whole tensor and the tail is not masked.
    EXPECT_EQ(readTensor<float>(graph.reader.getFeatureInput().value()), std::vector<float>(8, 9.0f));
    // For a reference the count must lie between 1 and its capacity of 4; here 0 is refused and
    // does not mean a full batch.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.input.forward(reference, false, 0); }), "validExampleCount >= 1"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.input.forward(reference, false, 5); }),
                              "validExampleCount <= deviceBatchReference.getBatchCapacity()"));
}

// The offsets move like any staged input and the batch's host offsets are published on the feature
// output, with or without an input-ready event; the managed form builds the offsets itself.
TEST(NetworkInput, RowPartitionOffsetsArePublishedOnTheFeatureOutput) {
    CallLog log;
    // Two rows need three offsets, one more than the batch size.
    NetworkInput input(gpu0(), DataType::UINT32, std::vector<uint64_t>{3});
    ProbeLayer reader("reader", log);
    input.connectToNextLayer(&reader);
    for (Layer *layer : {(Layer *)&input, (Layer *)&reader}) {
        layer->compile();
        layer->initialize();
    }
    const RowPartitionDescriptor descriptor(2, 8, 0, DataType::UINT32);
    Tensor offsets(host, TensorDescriptor(DataType::UINT32, {3}));
    // Row 0 spans values 0 to 2 and row 1 spans 2 to 5, so the rows hold 2 and 3 values. The last
    // offset, 5, is the active value count expected below.
    const std::vector<uint32_t> values = {0, 2, 5};
    std::copy(values.begin(), values.end(), offsets.getMemPtr<uint32_t>());
    input.forwardRowPartitionOffsets(offsets, false, descriptor, 2, {0, 2, 5}, std::nullopt);
    const Tensor output = input.getFeatureOutput().value();
    EXPECT_EQ(readTensor<uint32_t>(output), values);
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(output), 5u);
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostOffsetIfAvailable(output, 1), 2u);

    Stream producer(0);
    // The tensor still holds 0, 2, 5 while the host list says 0, 3, 3. The published offset of 3
    // can therefore only come from the list: the two are not compared, and keeping them equal is
    // up to the caller.
    input.forwardRowPartitionOffsets(offsets, false, producer.putEvent(false, false), descriptor, 2, {0, 3, 3},
                                     std::nullopt);
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostOffsetIfAvailable(output, 1), 3u) << "the host offsets are the caller's";

    input.forwardManagedRowPartitionOffsets(false, descriptor, 2, {0, 1, 4}, std::nullopt);
    EXPECT_EQ(readTensor<uint32_t>(output), (std::vector<uint32_t>{0, 1, 4}));
    // Two offsets for a batch of two rows are one too few.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { input.forwardManagedRowPartitionOffsets(false, descriptor, 2, {0, 1}, 7u); }),
                              "hostOffsets.size() == descriptor.getBatchSize() + 1"));
}

TEST(NetworkInput, InputWithoutContentHandsOnNothing) {
    CallLog log;
    NetworkInput input(gpu0(), std::nullopt, std::nullopt);
    ProbeLayer reader("reader", log);
    // Lets the reader be connected to an input that has no tensor to offer.
    reader.readsFeatureInput = false;
    input.connectToNextLayer(&reader);
    EXPECT_FALSE(input.getFeatureOutput().has_value());
    input.compile();
    input.initialize();
    reader.compile();
    reader.initialize();
    input.forward(std::nullopt, false, 1);
    // Control still flows without a tensor: the forward call reaches the reader.
    EXPECT_EQ(log.entries, std::vector<std::string>{"reader.infer"});
    // Type and dimensions must be given together or both left out.
    EXPECT_TRUE(isFailedCheck(thrownText([] { NetworkInput(gpu0(), DataType::FP32, std::nullopt); }),
                              "this->contentDimensions.has_value() == this->contentDataType.has_value()"));
}

namespace {

struct OutputGraph {
    CallLog log;
    Stream stream{0};
    ProbeLayer producer{"producer", log};
    NetworkOutput output;

    // The output is connected before either layer is compiled, and the producer is compiled ahead
    // of the layer that reads from it.
    explicit OutputGraph(TensorPlacement outputPlacement) : output(outputPlacement) {
        producer.makeSource(gpuTensor(DataType::FP32, {2, 3}), stream);
        producer.connectToNextLayer(&output);
        producer.compile();
        producer.initialize();
        output.compile();
        output.initialize();
    }
    /// Writes `value` into the producer's tensor and sends it through the active slot.
    void produce(float value) {
        // The local Tensor refers to the producer's own memory, so filling it changes what the
        // producer sends. The fill is queued on the producer's stream before forward, and the
        // producer's infer, having no input, does not overwrite it.
        Tensor tensor = producer.getFeatureOutput().value();
        tensor.fill(value, stream);
        producer.forward(std::nullopt, false, 2);
    }
};

}  // namespace

TEST(NetworkOutput, SlotsOnTheProducersPlacement) {
    OutputGraph single(gpu0());
    EXPECT_TRUE(single.output.getFeatureOutputForSlot(0).value() == single.producer.getFeatureOutput().value())
        << "one slot is the producer's tensor itself";
    single.produce(1.0f);
    Event ready = single.output.getOutputReadyEventForSlot(0);
    ASSERT_TRUE(ready.isInitialized());
    ready.synchronize();
    EXPECT_TRUE(single.output.getSynchronizeEvents().size() == 1u);

    // With two batches in flight each slot keeps its own batch.
    OutputGraph two(gpu0());
    two.output.preallocateOutputSlots(2);
    // With more than one slot the producer's tensor can no longer serve as the slot, because the
    // next batch would overwrite a result that is still in use.
    EXPECT_FALSE(two.output.getFeatureOutputForSlot(0).value() == two.producer.getFeatureOutput().value());
    two.output.setActiveOutputSlot(0);
    two.produce(1.0f);
    two.output.setActiveOutputSlot(1);
    two.produce(2.0f);
    two.output.getOutputReadyEventForSlot(1).synchronize();
    // If the slots shared memory, slot 0 would now read 2.0, the value of the later batch.
    EXPECT_EQ(readTensor<float>(two.output.getFeatureOutputForSlot(0).value()), std::vector<float>(6, 1.0f));
    EXPECT_EQ(readTensor<float>(two.output.getFeatureOutputForSlot(1).value()), std::vector<float>(6, 2.0f));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { two.output.setActiveOutputSlot(2); }), "slotIndex < outputSlots.size()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { two.output.preallocateOutputSlots(0); }), "numSlots >= 1"));
}

TEST(NetworkOutput, HostSlotsAreDownloadedThroughTheStagingBuffer) {
    OutputGraph graph(host);
    graph.output.preallocateOutputSlots(2);
    EXPECT_EQ(graph.output.getSynchronizeEvents().size(), 2u) << "the layer's stream and the download stream";
    // Each slot is used twice, so batches 2 and 3 must replace the results of batches 0 and 1.
    for (uint32_t batch = 0; batch < 4; ++batch) {
        graph.output.setActiveOutputSlot(batch % 2);
        graph.produce(10.0f + batch);
        // The result is read below through a plain host pointer, which waits for nothing, so the
        // download has to be finished first.
        graph.output.getOutputReadyEventForSlot(batch % 2).synchronize();
        Tensor result = graph.output.getFeatureOutputForSlot(batch % 2).value();
        EXPECT_EQ(result.getPlacement(), host);
        EXPECT_EQ(std::vector<float>(result.getMemPtr<float>(), result.getMemPtr<float>() + 6),
                  std::vector<float>(6, 10.0f + batch));
    }
    // An output ends the chain and accepts no next layer.
    EXPECT_TRUE(startsWith(thrownText([&] { graph.output.connectToNextLayer(&graph.producer); }),
                           "Vexa reached code that should be unreachable"));
}

TEST(NetworkInput, PassThroughIsAnInnerNodeWhoseGradientNeedsNoCopy) {
    CallLog log;
    Stream stream(0);
    ProbeLayer producer("producer", log), consumer("consumer", log);
    producer.makeSource(gpuTensor(DataType::FP32, {4, 2}), stream);
    producer.wantsGradient = true;
    // The explicit mode turns the input into a node between two layers. It takes its tensor from
    // the previous layer rather than from a batch.
    NetworkInput passThrough(gpu0(), DataType::FP32, std::vector<uint64_t>{4, 2}, NetworkInput::Mode::PassThrough);
    producer.connectToNextLayer(&passThrough);
    passThrough.connectToNextLayer(&consumer);
    EXPECT_TRUE(passThrough.getFeatureOutput().value() == producer.getFeatureOutput().value()) << "one tensor, no copy";
    // Connecting has joined the gradient side as well, so the backward pass through the node needs
    // no work of its own.
    EXPECT_TRUE(producer.getErrorInput().value() == consumer.getErrorOutput().value())
        << "the consumer writes straight into the producer's error input";
    // The node takes over the producer's stream, which keeps both neighbours' work in one order.
    EXPECT_TRUE(passThrough.getStream() == stream);
    EXPECT_FALSE(passThrough.requiresBatchInput());
    for (Layer *layer : {(Layer *)&producer, (Layer *)&passThrough, (Layer *)&consumer}) {
        layer->compile();
        layer->initialize();
    }
    producer.forward(std::nullopt, false, 4);
    // The consumer is the last layer, so nothing starts its backward pass and the test does it by
    // hand.
    consumer.backward(consumer.getFeatureInput(), 4);
    // The node is no probe and so leaves no entry, but both passes had to go through it for the
    // neighbours to appear in this order.
    EXPECT_EQ(log.entries, (std::vector<std::string>{"producer.infer", "consumer.infer", "consumer.backProp",
                                                     "producer.backProp"}));
    // With no batch of its own to load, a pass-through node has no use for a batch placement and
    // refuses one.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { passThrough.configureBatchInputPlacement(gpu0()); }), "!isPassThrough()"));
}
