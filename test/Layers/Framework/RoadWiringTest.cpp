// A small training graph driven by hand, as a stamped network would drive it.
#include "DeepLearning/Implementation/Layers/Activation/Softmax.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/TensorFanout.h"

#include "LayerTestDoubles.h"
#include "LossMetricDoubles.h"
#include "WeightsLayer.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

// Builds a full 8x4 batch in host memory, element i holding base + sin(i) for the 32 = 8 x 4
// elements. Different bases keep the batches apart, so a stale batch shows up in the checks at the
// end.
Tensor hostBatch(float base) {
    Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {8, 4}));
    for (uint32_t i = 0; i < 32; ++i)
        tensor.getMemPtr<float>()[i] = base + std::sin(static_cast<float>(i));
    return tensor;
}

}  // namespace

// inputs -> trainable -> fan-out -> {softmax (backward left to the loss) -> loss, metric}, and the
// labels fanned out to the loss and the metric.
TEST(RoadWiring, TrainingBatchesFlowThroughInputsTrainableFanoutSoftmaxLossAndMetric) {
    CallLog log;
    NetworkInput features(gpu0(), DataType::FP32, std::vector<uint64_t>{8, 4});
    NetworkInput labels(gpu0(), DataType::FP32, std::vector<uint64_t>{8, 4});
    WeightsLayer trainable(Backward::Separate);
    // Passing the input on sends all 32 feature values to the softmax; the default would write the
    // four weights instead.
    trainable.forwardWritesWeights = false;
    TensorFanout predictionsFanout, labelsFanout;
    // With its backward left to the loss, the softmax hands on the incoming gradient tensor
    // itself, which the identity checks below depend on.
    Softmax softmax(true);
    CopyingLoss loss;
    CountingMetric metric;
    ProbeLayer rawLossReader("rawLossReader", log), metricReader("metricReader", log);

    // Each layer gets its inputs before its own output is connected, because a layer such as
    // Softmax checks its input at the moment it is connected onward.
    features.connectToNextLayer(&trainable);
    trainable.connectToNextLayer(&predictionsFanout);
    predictionsFanout.connectToNextLayer(&softmax);
    predictionsFanout.connectToNextLayer(&metric, 0, Metric::predictionsConnectionType);
    softmax.connectToNextLayer(&loss, 0, Loss::predictionsConnectionType);
    labels.connectToNextLayer(&labelsFanout);
    labelsFanout.connectToNextLayer(&loss, 0, Loss::labelsConnectionType);
    labelsFanout.connectToNextLayer(&metric, 0, Metric::labelsConnectionType);
    loss.connectToNextLayer(&rawLossReader);
    metric.connectToNextLayer(&metricReader);

    const std::vector<Layer *> layers = {&features, &labels,  &trainable, &predictionsFanout, &labelsFanout,
                                         &softmax,  &loss,    &metric,    &rawLossReader,     &metricReader};
    for (Layer *layer : layers)
        layer->compile();
    for (Layer *layer : layers)
        layer->initialize();
    // Two slots per input let the loop alternate: batches 0, 1 and 2 use slots 0, 1 and 0.
    features.preallocateInputSlots(2);
    labels.preallocateInputSlots(2);

    const Tensor lossGradient = loss.getErrorOutput().value();
    EXPECT_TRUE(trainable.getErrorInputs()[0].value() == lossGradient)
        << "the trainable layer's error input is the tensor the loss writes its gradient into";
    EXPECT_TRUE(predictionsFanout.getErrorOutputs()[0].value() == lossGradient) << "no sum: one gradient passes through";
    EXPECT_FALSE(labelsFanout.getErrorOutputs()[0].has_value());

    for (uint32_t batch = 0; batch < 3; ++batch) {
        features.setActiveInputSlot(batch % 2);
        labels.setActiveInputSlot(batch % 2);
        features.forward(hostBatch(static_cast<float>(batch)), false, 8);
        // The labels arrive last and complete the loss's inputs, so the backward pass and the
        // update call happen inside this forward; the test makes no backward call itself.
        labels.forward(hostBatch(10.0f * batch), false, 8);
        EXPECT_EQ(trainable.accumulateCalls, static_cast<int>(batch) + 1) << "one backward per training batch";
    }
    EXPECT_EQ(trainable.optimizer->batchSizes, (std::vector<uint32_t>{8, 8, 8}));
    EXPECT_EQ(loss.backPropCalls, 3);

    // The tensors are read after the third batch, so the labels expected here are those made with
    // base 10 x 2 = 20.
    const std::vector<float> rawLoss = readTensor<float>(loss.getLossOutput().value());
    const Tensor lastLabels = hostBatch(20.0f);
    EXPECT_EQ(rawLoss, std::vector<float>(lastLabels.getMemPtr<float>(), lastLabels.getMemPtr<float>() + 32));
    // 8 is the size of one batch; a total kept over the three batches would be 24.
    EXPECT_EQ(readTensor<float>(metric.getFeatureOutput().value()), std::vector<float>{8.0f});
    const std::vector<float> probabilities = readTensor<float>(softmax.getFeatureOutput().value());
    for (uint32_t row = 0; row < 8; ++row) {
        float sum = 0;
        for (uint32_t c = 0; c < 4; ++c)
            sum += probabilities[row * 4 + c];
        EXPECT_NEAR(sum, 1.0f, 1e-5f) << row;
    }
    EXPECT_EQ(readTensor<float>(lossGradient), probabilities) << "the loss's gradient of the last batch reached the layer";
    // Work still queued on the streams uses the layers' tensors, so it is drained before the
    // fan-outs are cleaned up and the locals are destroyed.
    for (Layer *layer : layers)
        for (Stream &stream : layer->getProcessingStreams())
            stream.synchronize();
    predictionsFanout.cleanup();
    labelsFanout.cleanup();
}
