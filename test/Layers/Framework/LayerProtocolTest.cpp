/*
 * Pins down the rules that single-input layers follow when they are connected, compiled, run and
 * cleaned up, along with the accounting helpers on the base class. Connecting goes from the first
 * layer to the last and hands on the feature tensor and stream, while the gradient tensor comes
 * back to the previous layer. Each layer must then be compiled and initialized before it may run
 * forward or backward. Later changes, such as a stub at the end or a replaced gradient tensor,
 * travel back up the chain. Probe layers log their calls and the replacements they see, and wrong
 * call orders are recognised by the text of the failed check.
 */
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Utility/Stub.h"

#include "LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cudnn.h>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

// Three probe layers in a row, connected on construction but not yet compiled, so a test can still
// extend or change the chain. The log comes first because the layers' initializers take it, and
// the order of the layers fixes their ids.
struct Chain {
    CallLog log;
    Stream stream{0};
    ProbeLayer head{"head", log};
    ProbeLayer middle{"middle", log};
    ProbeLayer tail{"tail", log};

    // The source and the wish for a gradient come before the connections, which pass both on down
    // the chain.
    Chain() {
        head.makeSource(gpuTensor(DataType::FP32, {4, 3}), stream);
        head.wantsGradient = true;
        head.connectToNextLayer(&middle);
        middle.connectToNextLayer(&tail);
    }
    // Goes from head to tail and brings each layer to the running state, which forward and
    // backward require.
    void start() {
        for (Layer *layer : {(Layer *)&head, (Layer *)&middle, (Layer *)&tail}) {
            layer->compile();
            layer->initialize();
        }
    }
};

}  // namespace

TEST(LayerProtocol, ChainPassesTensorsByIdentityAndAdoptsTheFirstStream) {
    Chain chain;
    EXPECT_TRUE(chain.head.getFeatureOutput().value() == chain.middle.getFeatureInput().value());
    EXPECT_TRUE(chain.middle.getFeatureOutput().value() == chain.tail.getFeatureInput().value());
    EXPECT_TRUE(chain.middle.getErrorOutput().value() == chain.head.getErrorInput().value());
    EXPECT_TRUE(chain.tail.getErrorOutput().value() == chain.middle.getErrorInput().value());
    EXPECT_FALSE(chain.head.getErrorOutput().has_value()) << "a layer without a previous layer makes no gradient";
    EXPECT_TRUE(chain.middle.getStream() == chain.stream);
    EXPECT_TRUE(chain.tail.getStream() == chain.stream);
    EXPECT_EQ(chain.middle.getFeatureOutput()->getDescriptor(), chain.middle.getFeatureInput()->getDescriptor());
    EXPECT_EQ(chain.tail.getPlacement(), gpu0());
    // Ids are handed out on construction, so this holds because the tail is declared directly
    // after the middle layer.
    EXPECT_EQ(chain.middle.getId() + 1, chain.tail.getId());

    chain.start();
    chain.head.forward(std::nullopt, false, 4);
    // One call at the tail runs the whole chain backwards. The second call, with an empty input,
    // adds nothing to the log, so it ends without calling backProp.
    chain.tail.backward(chain.tail.getFeatureInput(), 4);
    chain.tail.backward(std::nullopt, 4);
    EXPECT_EQ(chain.log.entries, (std::vector<std::string>{"head.infer", "middle.infer", "tail.infer", "tail.backProp",
                                                           "middle.backProp", "head.backProp"}));
}

TEST(LayerProtocol, ForwardAndBackwardCarryData) {
    Chain chain;
    // Only the tail makes up a gradient value. Finding 2.5 at the head shows that the middle layer
    // carried it on.
    chain.tail.gradientValue = 2.5;
    chain.start();
    Tensor input = chain.head.getFeatureOutput().value();
    // The copy is queued on the chain's own stream, so it is done before the forward work queued
    // after it.
    input.copyFromAsync(deviceTensor<float>(DataType::FP32, {4, 3}, std::vector<float>(12, 7.0f)), chain.stream);
    chain.head.forward(std::nullopt, false, 4);
    EXPECT_EQ(readTensor<float>(chain.tail.getFeatureInput().value()), std::vector<float>(12, 7.0f));
    chain.tail.backward(chain.tail.getFeatureInput(), 4);
    EXPECT_EQ(readTensor<float>(chain.head.getErrorInput().value()), std::vector<float>(12, 2.5f));
}

TEST(LayerProtocol, StubWithdrawsTheErrorOutputsUpTheChain) {
    Chain chain;
    Stub stub;
    Tensor middleErrorOutput = chain.middle.getErrorOutput().value();
    (void)middleErrorOutput;
    // The stub needs no gradient, so none of the layers above has to make one. The withdrawal
    // starts at the tail and reaches the head within this call.
    chain.tail.connectToNextLayer(&stub);

    EXPECT_FALSE(chain.tail.getErrorInput().has_value());
    EXPECT_FALSE(chain.tail.getErrorOutput().has_value());
    EXPECT_FALSE(chain.middle.getErrorInput().has_value());
    EXPECT_FALSE(chain.middle.getErrorOutput().has_value());
    EXPECT_FALSE(chain.head.getErrorInput().has_value());
    // Each layer above sees exactly one replacement, an empty one.
    ASSERT_EQ(chain.middle.replacementsSeen.size(), 1u);
    EXPECT_FALSE(chain.middle.replacementsSeen[0].has_value());
    ASSERT_EQ(chain.head.replacementsSeen.size(), 1u);
    EXPECT_FALSE(chain.head.replacementsSeen[0].has_value());
    EXPECT_TRUE(stub.isBackPropStub());
    EXPECT_EQ(stub.getType(), "Stub");
    EXPECT_EQ(stub.logicalByteCountForward(0), 0u);

    stub.compile();
    stub.initialize();
    // A stub swallows its input but still insists on getting one.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { stub.forward(std::nullopt, false, 4); }), "inputTensor.has_value()"));
    stub.forward(chain.tail.getFeatureOutput(), false, 4);
    // A stub ends a chain, so nothing can be connected behind it.
    EXPECT_TRUE(startsWith(thrownText([&] { stub.connectToNextLayer(&chain.head); }),
                           "Vexa reached code that should be unreachable"));
}

TEST(LayerProtocol, NextLayerWithoutFeatureInputAndInferenceOnlyLayers) {
    CallLog log;
    Stream stream(0);
    ProbeLayer head("head", log), inferenceOnly("inferenceOnly", log), noInput("noInput", log);
    head.makeSource(gpuTensor(DataType::FP32, {2, 2}), stream);
    head.wantsGradient = true;
    // Has to be set before connecting, since that is when the gradient tensors are made. The head
    // wants a gradient but gets none from a layer built for inference only.
    inferenceOnly.setConstructForInferenceOnly(true);
    noInput.readsFeatureInput = false;
    head.connectToNextLayer(&inferenceOnly);
    EXPECT_FALSE(inferenceOnly.getErrorOutput().has_value());
    EXPECT_TRUE(inferenceOnly.isBackPropStub());
    EXPECT_FALSE(head.getErrorInput().has_value());

    // The next layer does not read its feature input, so the layer before it is left without an
    // output tensor as well.
    inferenceOnly.connectToNextLayer(&noInput);
    EXPECT_FALSE(inferenceOnly.getFeatureOutput().has_value());
    EXPECT_FALSE(noInput.getFeatureInput().has_value());
    EXPECT_FALSE(noInput.getErrorOutput().has_value()) << "its previous layer asked for no gradient";
}

TEST(LayerProtocol, ReplaceErrorInputMovesInPlaceGradientsUpwards) {
    CallLog log;
    Stream stream(0);
    ProbeLayer head("head", log), separate("separate", log), inPlace("inPlace", log), tail("tail", log);
    head.makeSource(gpuTensor(DataType::FP32, {2, 2}), stream);
    head.wantsGradient = true;
    // This layer writes its gradient into the tensor it receives, so its error input and error
    // output are one tensor, shared with the layer above.
    inPlace.inPlaceGradient = true;
    head.connectToNextLayer(&separate);
    separate.connectToNextLayer(&inPlace);
    inPlace.connectToNextLayer(&tail);
    const Tensor tailGradient = tail.getErrorOutput().value();
    EXPECT_TRUE(inPlace.getErrorOutput().value() == tailGradient);
    EXPECT_TRUE(separate.getErrorInput().value() == tailGradient);
    const Tensor separateErrorOutput = separate.getErrorOutput().value();

    const Tensor fresh = gpuTensor(DataType::FP32, {2, 2});
    // The in-place layer has to swap both its input and its output and tell the layer above. The
    // walk stops at the separate layer, whose own error output does not depend on the replaced
    // tensor, so the head hears nothing.
    inPlace.replaceErrorInput(tailGradient, fresh);
    EXPECT_TRUE(inPlace.getErrorInput().value() == fresh);
    EXPECT_TRUE(inPlace.getErrorOutput().value() == fresh);
    EXPECT_TRUE(separate.getErrorInput().value() == fresh) << "the in-place layer forwards the replacement";
    EXPECT_TRUE(separate.getErrorOutput().value() == separateErrorOutput) << "a separate error output stays";
    EXPECT_TRUE(head.replacementsSeen.empty());
    // The old tensor given must be the current error input. It was replaced above, so the same
    // call no longer matches.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { inPlace.replaceErrorInput(tailGradient, fresh); }),
                              "oldErrorInput.value() == errorInput.value()"));
}

TEST(LayerProtocol, ProtocolViolationsFailTheirChecks) {
    CallLog log;
    Stream stream(0);
    ProbeLayer head("head", log), next("next", log), other("other", log), unconnected("unconnected", log);
    head.makeSource(gpuTensor(DataType::FP32, {2, 2}), stream);
    head.connectToNextLayer(&next);
    head.setName("head");
    // The cases share their layers and run in table order, so they cannot be moved freely: a later
    // entry relies on the state an earlier one left. The condition is the text of the failing
    // check, so rewording a check means changing it here too.
    const struct {
        std::function<void()> call;
        const char *condition;
    } cases[] = {
        {[&] { head.connectToNextLayer(&other); }, "!this->nextLayer.has_value()"},
        {[&] { next.connectToPreviousLayer(&other, std::nullopt, stream, false); }, "!this->previousLayer.has_value()"},
        {[&] { other.connectToPreviousLayer(&head, std::nullopt, stream, true); }, "featureInput.has_value()"},
        {[&] { head.setName("again"); }, "this->name.empty()"},
        {[&] { unconnected.initialize(); }, "compiled"},
        {[&] { unconnected.forward(std::nullopt, false, 1); }, "running"},
        {[&] { unconnected.backward(std::nullopt, 1); }, "running"},
        {[&] { (void)unconnected.getFanIn(); }, "featureInput.has_value()"},
        {[&] { (void)unconnected.getFanOut(); }, "featureOutput.has_value()"},
        {[&] {
             // The first call succeeds and the second one throws. The layer stays compiled, which
             // the next case needs for its own refusal and the last one needs in order to
             // initialize.
             next.compile();
             next.compile();
         },
         "!compiled"},
        {[&] { next.setConstructForInferenceOnly(true); }, "!compiled"},
        {[&] {
             next.initialize();
             next.initialize();
         },
         "!running"},
    };
    for (const auto &testCase : cases) {
        const std::string text = thrownText(testCase.call);
        EXPECT_TRUE(isFailedCheck(text, testCase.condition)) << text;
    }
    // Without any tensor to take a placement from, the layer reports the CPU.
    EXPECT_EQ(unconnected.getPlacement(), TensorPlacement(TensorPlacement::MemDevices::CPU, 0));
    EXPECT_TRUE(startsWith(thrownText([&] { unconnected.initializeTensor(Tensor()); }),
                           "Vexa reached code that should be unreachable"));

    // Cleaning up resets the compiled state, so the check that refused a second compile above now
    // passes.
    next.cleanup();
    EXPECT_FALSE(next.isCompiled());
    next.compile();
    EXPECT_TRUE(next.isCompiled()) << "a cleaned-up layer compiles again";
}

TEST(LayerAccounting, StreamsEventsAndFans) {
    CallLog log;
    // A layer that was never connected has no stream, so it adds neither a stream nor an event.
    ProbeLayer unset("unset", log);
    EXPECT_TRUE(unset.getProcessingStreams().empty());
    EXPECT_TRUE(unset.getSynchronizeEvents().empty());

    Stream stream(0);
    std::vector<Event> events;
    std::set<uint64_t> ids;
    // The id set remembers the streams already covered. The copy has the same id and is skipped,
    // and the default-made stream adds nothing, so three calls leave one event.
    Layer::appendSynchronizeEvent(events, ids, stream);
    Layer::appendSynchronizeEvent(events, ids, Stream(stream));
    Layer::appendSynchronizeEvent(events, ids, Stream());
    ASSERT_EQ(events.size(), 1u);
    // With blocking sync a host thread waiting on the event sleeps instead of spinning.
    EXPECT_TRUE(events[0].usesBlockingSync());
    EXPECT_FALSE(events[0].usesTiming());

    ProbeLayer head("head", log), middle("middle", log), tail("tail", log);
    head.makeSource(gpuTensor(DataType::FP32, {5}), stream);
    head.connectToNextLayer(&middle);
    // The fan-in is the product of the dimensions after the batch. A one-dimensional input has
    // none left, and the empty product is 1.
    EXPECT_EQ(middle.getFanIn(), 1u) << "a [batch] input";
    EXPECT_EQ(middle.getSynchronizeEvents().size(), 1u);
    EXPECT_EQ(middle.getProcessingStreams().size(), 1u);
}

TEST(LayerAccounting, LogicalTensorBytesForBatch) {
    const Tensor tensor = gpuTensor(DataType::FP32, {8, 16});
    // The full tensor takes 8·16·4 = 512 bytes, or 64 per row, so 3 of 8 rows make 192. The whole
    // size is used when either count is 0, or when the capacity is not the first dimension, as
    // with 4 against 8.
    const struct {
        uint64_t valid, capacity, bytes;
    } cases[] = {{3, 8, 192}, {0, 8, 512}, {3, 0, 512}, {3, 4, 512}, {8, 8, 512}};
    for (const auto &testCase : cases)
        EXPECT_EQ(Layer::logicalTensorBytesForBatch(tensor, testCase.valid, testCase.capacity), testCase.bytes)
            << testCase.valid << " of " << testCase.capacity;
    // More valid rows than the capacity is an error; the count is not cut down to fit.
    EXPECT_EQ(thrownText([&] { (void)Layer::logicalTensorBytesForBatch(tensor, 9, 8); }),
              "Logical byte accounting valid-example count exceeds stamped batch capacity.");
    // 6·3 one-byte elements are 18 bytes, and half of the rows make 9.
    EXPECT_EQ(Layer::logicalTensorBytesForBatch(gpuTensor(DataType::INT8, {6, 3}), 3, 6), 9u);
    EXPECT_EQ(Layer::checkedLogicalByteAdd(1, 2, "x"), 3u);
    // Adding 1 to the largest 64-bit value would wrap round to 0. The label passed in opens the
    // message, so the caller can be told apart.
    EXPECT_EQ(thrownText([] { (void)Layer::checkedLogicalByteAdd(~0ull, 1, "Layer forward"); }),
              "Layer forward logical byte count overflow.");
    EXPECT_EQ(Layer::logicalBatchCapacityFromTensor(tensor), 8u);
}

TEST(LayerAccounting, LayerLogicalBytesFollowItsTensors) {
    CallLog log;
    Stream stream(0);
    ProbeLayer head("head", log), middle("middle", log), tail("tail", log), lonely("lonely", log);
    // Unconnected layers have no tensors and count 0 instead of throwing.
    EXPECT_EQ(lonely.logicalByteCountForward(3), 0u);
    EXPECT_EQ(lonely.logicalByteCountBackward(3), 0u);
    head.makeSource(gpuTensor(DataType::FP32, {8, 16}), stream);
    head.wantsGradient = true;
    head.connectToNextLayer(&middle);
    middle.connectToNextLayer(&tail);
    // Input and output count 3·64 = 192 bytes each, together 384. With 0 valid examples both
    // gradient tensors count in full, 2·512 = 1024.
    EXPECT_EQ(middle.logicalByteCountForward(3), 384u);
    EXPECT_EQ(middle.logicalByteCountBackward(0), 1024u);
    EXPECT_EQ(head.logicalByteCountBackward(3), 192u) << "only an error input: it gives the capacity";
}

// Short shapes are padded at the end with ones up to four dimensions. The strides are those of a
// packed tensor with the last dimension running fastest, so {32, 10} gives {10, 1, 1, 1}.
TEST(LayerAccounting, CudnnTensorDescriptor) {
    cudnnTensorDescriptor_t descriptor = Layer::createCudnnTensorDescriptor({32, 10}, DataType::FP32);
    int dims[8], strides[8], count = 0;
    cudnnDataType_t type;
    ASSERT_EQ(cudnnGetTensorNdDescriptor(descriptor, 8, &type, &count, dims, strides), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(type, CUDNN_DATA_FLOAT);
    EXPECT_EQ(std::vector<int>(dims, dims + count), (std::vector<int>{32, 10, 1, 1}));
    EXPECT_EQ(std::vector<int>(strides, strides + count), (std::vector<int>{10, 1, 1, 1}));
    // The caller owns the descriptor and has to destroy it.
    EXPECT_EQ(cudnnDestroyTensorDescriptor(descriptor), CUDNN_STATUS_SUCCESS);

    // cuDNN allows at most eight dimensions, so the ninth is refused before any descriptor is
    // filled.
    const std::string nineDims = thrownText(
        [] { (void)Layer::createCudnnTensorDescriptor({1, 1, 1, 1, 1, 1, 1, 1, 1}, DataType::FP32); });
    EXPECT_TRUE(isFailedCheck(nineDims, "featureInputDimensions.size() <= CUDNN_DIM_MAX")) << nineDims;
    // 2^31 is one more than a signed 32-bit integer can hold. Comparing the narrowed value with
    // the original catches the loss.
    const std::string hugeDim = thrownText([] { (void)Layer::createCudnnTensorDescriptor({1ull << 31}, DataType::FP32); });
    EXPECT_TRUE(contains(hugeDim, "dimensionsMin4.back() == (long)featureInputDimensions[i]")) << hugeDim;
    EXPECT_TRUE(startsWith(thrownText([] { (void)Layer::createCudnnTensorDescriptor({4}, DataType::BOOLEAN); }),
                           "Vexa reached code that should be unreachable"));
    // Every dimension fits 32 bits, but the outer stride 65536 * 65536 does not.
    EXPECT_EQ(thrownText([] { (void)Layer::createCudnnTensorDescriptor({2, 65536, 65536}, DataType::FP32); }),
              "Tensor is too large for a cuDNN tensor descriptor: its strides overflow 32-bit integers.");
}
