// Dense binary accuracy: the fraction of correct items against a host count, on aligned and
// misaligned arrays and sizes that end inside a thread's group; the handle checks.
#include "Support/DeviceBuffer.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/TensorOperations/Misc/ComputeBinaryAccuracy.h"

#include <gtest/gtest.h>

#include <cuda_fp16.h>

#include <cmath>
#include <random>

namespace {

using namespace VexaImplementation;
using VexaTest::DeviceBuffer;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Compares the device's dense binary accuracy with a count made on the host. An item is correct
// when "prediction at least 0.5" agrees with "label not zero". A reduction handle is created first
// for a given FP16 workspace, accuracy tensor and batch size, and is then passed to each launch
// together with that same workspace. The result is read back after a device synchronisation. The
// second test covers half-precision labels and the refusal of mismatched handles, types and sizes.
TensorPlacement gpu() { return TensorPlacement(TensorPlacement::MemDevices::GPU, 0); }

float readAccuracy(const Tensor &accuracy) {
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Starts at -1, which no fraction of correct items can equal, so a failed copy cannot look
    // like a valid accuracy.
    float value = -1;
    EXPECT_EQ(cudaMemcpy(&value, accuracy.getMemPtr<void>(), 4, cudaMemcpyDefault), cudaSuccess);
    return value;
}

class DenseBinaryAccuracyTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
};

TEST_F(DenseBinaryAccuracyTest, FractionOfCorrectItemsMatchesAHostCount) {
    // A fixed seed keeps the random predictions and labels the same on each run.
    std::mt19937 generator(2);
    for (uint32_t batch : {1u, 3u, 2049u, 5000u}) {
        SCOPED_TRACE(batch);
        // One spare element in front lets the arrays start misaligned for the second run.
        std::vector<float> predictions(batch + 1);
        std::vector<int8_t> labels(batch + 1);
        for (uint32_t i = 0; i <= batch; ++i) {
            predictions[i] = std::uniform_real_distribution<float>(0, 1)(generator);
            labels[i] = int8_t(generator() % 3) - 1;  // -1 counts as positive
        }
        // Pins the threshold as inclusive. Only the run at offset 0 reads this element; for a
        // batch of 1 it is the whole input, so that accuracy must be 1.
        predictions[0] = 0.5f, labels[0] = 1;  // 0.5 is positive
        Tensor workspace(gpu(), TensorDescriptor(DataType::FP16, {batch}));
        Tensor accuracy(gpu(), TensorDescriptor(DataType::FP32, {1}));
        // Created once per batch size and used for both offsets, which shows that a handle can
        // serve repeated launches as long as workspace and accuracy stay the same.
        auto reduction = createBinaryAccuracyReduction(workspace, accuracy, batch, stream);
        DeviceBuffer<float> p(predictions);
        DeviceBuffer<int8_t> l(labels);
        // Offset 1 moves the predictions by four bytes and the labels by one. The host count
        // applies the same offset, and the spare element keeps the last read at index batch,
        // inside both arrays.
        for (uint32_t offset : {0u, 1u}) {
            uint64_t correct = 0;
            for (uint32_t i = 0; i < batch; ++i)
                correct += (predictions[i + offset] >= 0.5f) == (labels[i + offset] != 0);
            launchComputeBinaryAccuracy<float, int8_t>(accuracy, p.get() + offset, l.get() + offset, workspace, batch,
                                                       reduction, stream);
            EXPECT_NEAR(readAccuracy(accuracy), float(double(correct) / batch), 1e-6f) << offset;
        }
    }
}

TEST_F(DenseBinaryAccuracyTest, HalfLabelsAndTheHandleChecks) {
    // 0.9 with label 1 is correct, 0.1 with label -0.0 is correct because negative zero equals
    // zero, and 0.7 with label 0 is wrong, giving 2/3. Testing the label's bits instead of its
    // value would count -0.0 as positive and yield 1/3.
    DeviceBuffer<__half> predictions(std::vector<__half>{__float2half(0.9f), __float2half(0.1f), __float2half(0.7f)});
    DeviceBuffer<__half> labels(std::vector<__half>{__float2half(1.0f), __float2half(-0.0f), __float2half(0.0f)});
    Tensor workspace(gpu(), TensorDescriptor(DataType::FP16, {3}));
    Tensor accuracy(gpu(), TensorDescriptor(DataType::FP32, {1}));
    auto reduction = createBinaryAccuracyReduction(workspace, accuracy, 3, stream);
    launchComputeBinaryAccuracy<__half, __half>(accuracy, predictions.get(), labels.get(), workspace, 3, reduction, stream);
    EXPECT_NEAR(readAccuracy(accuracy), 2.0f / 3.0f, 1e-6f);

    // Same type and shape as the original workspace, yet refused: the handle is bound to the
    // tensor it was created with, not to any tensor that looks alike.
    Tensor otherWorkspace(gpu(), TensorDescriptor(DataType::FP16, {3}));
    Tensor wrongType(gpu(), TensorDescriptor(DataType::FP32, {3}));
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  launchComputeBinaryAccuracy<__half, __half>(accuracy, predictions.get(), labels.get(),
                                                                              otherWorkspace, 3, reduction, stream);
                              }),
                              "reduction->getInputTensor() == workspace_d"));
    // Creation validates its arguments too, so a workspace of another type or an empty batch is
    // rejected before a handle exists.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { createBinaryAccuracyReduction(wrongType, accuracy, 3, stream); }),
                              "workspace_d.getDataType() == DataType::FP16"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { createBinaryAccuracyReduction(workspace, accuracy, 0, stream); }),
                              "batchSize > 0"));
}

}  // namespace
