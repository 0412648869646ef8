// Zeroing of the invalid batch tail and the batch-validity mask.
#include "LossTestSupport.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Masking/BatchValidity.h"

#include <VexaEmulation/TestHooks.h>

namespace LossTest {
namespace {

using namespace VexaImplementation;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Checks that clearing the examples past a valid count and writing a 0/1 mask reach the right
// elements, and that unsuitable tensors or counts are refused. The tests that look at memory wait
// for the device before copying it back and comparing on the host. The refusal test matches the
// text of the failed condition instead.
TensorPlacement gpu(int n) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

std::vector<unsigned char> bytesOf(const Tensor &tensor) {
    // The zeroing is queued on a stream that cudaMemcpy does not wait for, so without this the
    // copy could read the bytes too early.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<unsigned char> out(tensor.getArraySizeInBytes());
    EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), out.size(), cudaMemcpyDefault), cudaSuccess);
    return out;
}

TEST_F(LossFixture, ZeroInvalidBatchTailClearsExactlyTheTailBytes) {
    Tensor tensor(gpu(0), TensorDescriptor(DataType::FP16, {8, 5}));
    ASSERT_EQ(cudaMemset(tensor.getMemPtr<void>(), 0x55, 80), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Five fp16 values make 10 bytes per example, so 3 valid examples keep bytes 0 to 29 and bytes
    // 30 to 79 become zero. The 0x55 fill makes a write too many as visible as one too few.
    zeroInvalidBatchTail(tensor, 3, stream);
    const std::vector<unsigned char> bytes = bytesOf(tensor);
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], i < 30 ? 0x55 : 0) << i;
    // A full batch enqueues nothing.
    VexaEmulation::resetCallCounts();
    zeroInvalidBatchTail(tensor, 8, stream);
    EXPECT_EQ(VexaEmulation::callCount("cudaMemsetAsync"), 0u);
}

TEST_F(LossFixture, ValidityMaskMarksEveryElementOfEachExample) {
    Tensor mask(gpu(0), TensorDescriptor(DataType::FP32, {4, 3}));
    writeBatchValidityMask(mask, 2, stream);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> values(12);
    ASSERT_EQ(cudaMemcpy(values.data(), mask.getMemPtr<void>(), 48, cudaMemcpyDefault), cudaSuccess);
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(values[i], i < 6 ? 1.0f : 0.0f) << i;
    writeBatchValidityMask(mask, 4, stream);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(values.data(), mask.getMemPtr<void>(), 48, cudaMemcpyDefault), cudaSuccess);
    EXPECT_EQ(values, std::vector<float>(12, 1.0f));
}

TEST_F(LossFixture, BatchValidityRefusesBadTensorsAndCounts) {
    Tensor fp16(gpu(0), TensorDescriptor(DataType::FP16, {4, 3}));
    Tensor onOtherGpu(gpu(1), TensorDescriptor(DataType::FP32, {4}));
    Tensor base(gpu(0), TensorDescriptor(DataType::FP32, {4, 6}));
    // Rows of 3 lie 6 elements apart in the base, so the tail of this view is not one contiguous
    // run of bytes.
    Tensor strided = base.aliasView({4, 3}, {6, 1}, 0);
    Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {4}));
    // The expected text also fixes which check reports first: the fp16 mask with 5 of 4 examples
    // fails on the count, and on the data type once the count is legal.
    const std::pair<std::function<void()>, const char *> cases[] = {
        {[&] { zeroInvalidBatchTail(fp16, 0, stream); }, "validExampleCount >= 1"},
        {[&] { writeBatchValidityMask(fp16, 5, stream); }, "validExampleCount <= dimensions.front()"},
        {[&] { writeBatchValidityMask(fp16, 2, stream); }, "tensor.getDataType() == DataType::FP32"},
        {[&] { zeroInvalidBatchTail(onOtherGpu, 2, stream); },
         "stream.getGpuNum() == tensor.getPlacement().getDeviceNum()"},
        {[&] { zeroInvalidBatchTail(strided, 2, stream); }, "!tensor.hasCustomStrides()"},
        {[&] { zeroInvalidBatchTail(host, 2, stream); },
         "tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU"},
    };
    for (const auto &[call, condition] : cases)
        EXPECT_TRUE(isFailedCheck(thrownText(call), condition)) << thrownText(call);
}

}  // namespace
}  // namespace LossTest
