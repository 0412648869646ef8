// Bias addition, the normalisation helpers and the ragged attention metadata against host values.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/DeviceBuffer.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/TensorOperations/DeepLearning/Add1dBias.h"
#include "Utilities/TensorOperations/DeepLearning/BatchNormFrontendHelpers.h"
#include "Utilities/TensorOperations/DeepLearning/BatchNormalizationInferenceBackward.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedAttentionMetadata.h"

#include <gtest/gtest.h>

#include <cuda_fp16.h>

#include <cmath>

namespace {

using namespace VexaImplementation;
using VexaTest::DeviceBuffer;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Checks bias addition, batch-norm helpers and ragged attention metadata by running them on small
// device arrays and comparing with values worked out by hand. Inputs are uploaded through
// tensorWith or DeviceBuffer, the operation is launched on the fixture's stream, and results come
// back through contents or read. Refused arguments are tested by capturing the thrown text and
// matching it to the failed condition or the full message. Tensors read through contents rely on
// its device synchronisation, since launched work may still be running when the launch returns.
TensorPlacement gpu(int n = 0) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

template <typename T>
Tensor tensorWith(DataType type, std::vector<uint64_t> dims, const std::vector<T> &values) {
    // The copy size comes from values, not from dims, so the caller must pass exactly as many
    // values as the dimensions multiply to. EXPECT is used because a fatal ASSERT cannot appear in
    // a function that returns a value.
    Tensor tensor(gpu(), TensorDescriptor(type, dims));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), values.size() * sizeof(T), cudaMemcpyDefault),
              cudaSuccess);
    return tensor;
}

template <typename T>
std::vector<T> contents(const Tensor &tensor) {
    // Waits for the whole device, so the copy below sees the output of work queued on any stream
    // without the caller having to name it.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<T> out(tensor.getTotalNumElements());
    EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), out.size() * sizeof(T), cudaMemcpyDefault), cudaSuccess);
    return out;
}

class DeepLearningHelpersTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    // Drains pending host cleanup functions before the next test starts, so that none of them
    // carries over from this one.
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
};

TEST_F(DeepLearningHelpersTest, BiasIsAddedToEveryItemInTheElementTypesArithmetic) {
    DeviceBuffer<float> data(std::vector<float>{1, 2, 3, 4, 5, 6}), bias(std::vector<float>{10, 20, 30});
    // Two items of three elements share one bias row: the second item starts at 4, giving 4 + 10 =
    // 14, 5 + 20 = 25 and 6 + 30 = 36, written in place.
    launchAdd1dBias<float>(data.get(), bias.get(), 2, 3, stream);
    EXPECT_EQ(data.read(), (std::vector<float>{11, 22, 33, 14, 25, 36}));
    DeviceBuffer<unsigned char> bytes(std::vector<unsigned char>{250}), byteBias(std::vector<unsigned char>{10});
    // 250 + 10 = 260, which leaves 4 modulo 256, so the sum must be neither saturated nor widened.
    launchAdd1dBias<unsigned char>(bytes.get(), byteBias.get(), 1, 1, stream);
    EXPECT_EQ(bytes.read()[0], 4);  // wraps
    // Both 1.0 and 0.5, and their sum 1.5, are exact in half precision, which is why the loop
    // below can compare for equality. The odd row length of 257 also makes the guard check after
    // it meaningful for writes past the end.
    std::vector<__half> wide(2 * 257, __float2half(1.0f)), wideBias(257, __float2half(0.5f));
    DeviceBuffer<__half> wideData(wide), wideBiasBuffer(wideBias);
    launchAdd1dBias<__half>(wideData.get(), wideBiasBuffer.get(), 2, 257, stream);
    for (__half value : wideData.read())
        ASSERT_EQ(__half2float(value), 1.5f);
    EXPECT_TRUE(wideData.guardIntact());
    // The last two counts are batch size, then elements per batch; each call zeroes one of them
    // and expects the matching condition to be named.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { launchAdd1dBias<float>(data.get(), bias.get(), 1, 0, stream); }),
                              "numElementsPerBatch > 0"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { launchAdd1dBias<float>(data.get(), bias.get(), 0, 3, stream); }),
                              "batchSize > 0"));
}

TEST_F(DeepLearningHelpersTest, NormalisationHelpers) {
    DeviceBuffer<float> variance(std::vector<float>{3.0f, 0.0f}), inverse(2);
    // The result is 1 / sqrt(variance + epsilon). With epsilon 1, variance 3 gives 1 / sqrt(4) =
    // 0.5, and variance 0 gives 1, so a zero variance stays finite.
    launchComputeBatchNormInvVarianceFp32(variance.get(), inverse.get(), 1.0f, 2, stream);
    EXPECT_NEAR(inverse.read()[0], 0.5f, 1e-6f);
    EXPECT_NEAR(inverse.read()[1], 1.0f, 1e-6f);
    DeviceBuffer<float> accumulator(std::vector<float>{1, 2}), gradient(std::vector<float>{0.5f, -2});
    // Adds the gradient into the first buffer in place: 1 + 0.5 = 1.5 and 2 - 2 = 0.
    launchAccumulateBatchNormGradientFp32(accumulator.get(), gradient.get(), 2, stream);
    EXPECT_EQ(accumulator.read(), (std::vector<float>{1.5f, 0}));
    // A count of zero must be accepted even with null pointers, unlike the bias launch above,
    // which refuses empty sizes.
    EXPECT_NO_THROW(launchAccumulateBatchNormGradientFp32(nullptr, nullptr, 0, stream));

    Tensor errorInput = tensorWith<float>(DataType::FP32, {2, 3}, {1, 1, 1, 2, 2, 2});
    Tensor errorOutput(gpu(), TensorDescriptor(DataType::FP32, {2, 3}));
    Tensor scale = tensorWith<float>(DataType::FP32, {3}, {1, 2, 3});
    Tensor runningVariance = tensorWith<float>(DataType::FP32, {3}, {0, 0, 3});
    // Each error is multiplied by scale / sqrt(variance + epsilon) of its channel. The factors are
    // 1/1, 2/1 and 3/2, so a row of ones gives 1, 2, 1.5 and a row of twos gives double that.
    launchBatchNormalizationInferenceBackward(errorInput, errorOutput, scale, runningVariance, 1.0, 3, stream);
    const std::vector<float> result = contents<float>(errorOutput);
    const float expected[] = {1, 2, 1.5f, 2, 4, 3};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(result[i], expected[i], 1e-5f) << i;
    // fp16 over [N, C, H, W]: the channel of element i is (i / (H W)) mod C.
    std::vector<__half> image(2 * 3 * 4, __float2half(1.0f));
    // All inputs are one, so the result is the bare channel factor and the first three expected
    // values can be reused. Element 13, for example, has 13 / 4 = 3 and 3 mod 3 = 0, so it belongs
    // to channel 0 of the second image.
    Tensor halfInput = tensorWith<__half>(DataType::FP16, {2, 3, 2, 2}, image);
    Tensor halfOutput(gpu(), TensorDescriptor(DataType::FP16, {2, 3, 2, 2}));
    launchBatchNormalizationInferenceBackward(halfInput, halfOutput, scale, runningVariance, 1.0, 3, stream);
    const std::vector<__half> halfResult = contents<__half>(halfOutput);
    for (int i = 0; i < 24; ++i)
        ASSERT_NEAR(__half2float(halfResult[i]), expected[(i / 4) % 3], 2e-3f) << i;
    // Each call spoils one argument of the valid call above: a zero epsilon, a channel count that
    // disagrees with the scale, and an output whose type and shape differ from the input.
    const std::pair<std::function<void()>, const char *> refusals[] = {
        {[&] { launchBatchNormalizationInferenceBackward(errorInput, errorOutput, scale, runningVariance, 0.0, 3, stream); },
         "epsilon > 0.0"},
        {[&] { launchBatchNormalizationInferenceBackward(errorInput, errorOutput, scale, runningVariance, 1.0, 2, stream); },
         "scale.getDimensions() == std::vector<uint64_t>{numChannels}"},
        {[&] { launchBatchNormalizationInferenceBackward(errorInput, halfOutput, scale, runningVariance, 1.0, 3, stream); },
         "errorOutput.getDescriptor() == errorInput.getDescriptor()"},
    };
    for (const auto &[call, condition] : refusals)
        EXPECT_TRUE(isFailedCheck(thrownText(call), condition)) << condition;
    // Input and output agree in type and shape here, so the descriptor check passes and the
    // unsupported element type is what gets reported.
    Tensor doubles(gpu(), TensorDescriptor(DataType::FP64, {2, 3})), doublesOut(gpu(), TensorDescriptor(DataType::FP64, {2, 3}));
    EXPECT_EQ(thrownText([&] {
                  launchBatchNormalizationInferenceBackward(doubles, doublesOut, scale, runningVariance, 1.0, 3, stream);
              }),
              "BatchNormalization inference backward supports FP32, FP16, and BF16 tensors.");
}

TEST_F(DeepLearningHelpersTest, RaggedAttentionMetadataFromOffsetsAndFromAUniformLength) {
    Tensor lengths(gpu(), TensorDescriptor(DataType::INT32, {3}));
    Tensor first(gpu(), TensorDescriptor(DataType::INT32, {4})), second(gpu(), TensorDescriptor(DataType::INT32, {4}));
    // The same offsets are given in both widths and must produce identical INT32 metadata.
    for (DataType offsetType : {DataType::UINT32, DataType::UINT64}) {
        Tensor offsets = offsetType == DataType::UINT32
                             ? tensorWith<uint32_t>(offsetType, {4}, {0, 3, 3, 7})
                             : tensorWith<uint64_t>(offsetType, {4}, {0, 3, 3, 7});
        // Lengths are differences of neighbouring offsets: 3 - 0, 3 - 3 and 7 - 3, the middle row
        // being empty. The two offset tensors are the row offsets scaled by 8 and by 16, so the
        // last entries are 7 * 8 = 56 and 7 * 16 = 112.
        convertCanonicalRowPartitionForCudnnAttention(offsets, 3, 8, 8, 16, lengths, first, second, stream);
        EXPECT_EQ(contents<int32_t>(lengths), (std::vector<int32_t>{3, 0, 4}));
        EXPECT_EQ(contents<int32_t>(first), (std::vector<int32_t>{0, 24, 24, 56}));
        EXPECT_EQ(contents<int32_t>(second), (std::vector<int32_t>{0, 48, 48, 112}));
    }
    Tensor uniformLengths(gpu(), TensorDescriptor(DataType::INT32, {2}));
    Tensor uniformFirst(gpu(), TensorDescriptor(DataType::INT32, {3})), uniformSecond(gpu(), TensorDescriptor(DataType::INT32, {3}));
    // Two rows of 5 tokens with 4 and 6 elements per token step by 20 and by 30. The offset
    // tensors need one entry more than the rows, to hold the end of the last one.
    buildUniformCudnnAttentionMetadata(2, 5, 4, 6, uniformLengths, uniformFirst, uniformSecond, stream);
    EXPECT_EQ(contents<int32_t>(uniformLengths), (std::vector<int32_t>{5, 5}));
    EXPECT_EQ(contents<int32_t>(uniformFirst), (std::vector<int32_t>{0, 20, 40}));
    EXPECT_EQ(contents<int32_t>(uniformSecond), (std::vector<int32_t>{0, 30, 60}));

    Tensor offsets = tensorWith<uint32_t>(DataType::UINT32, {4}, {0, 3, 3, 7});
    Tensor wideOffsets(gpu(), TensorDescriptor(DataType::INT64, {4}));
    Tensor badLengths(gpu(), TensorDescriptor(DataType::INT32, {3, 1}));
    // The capacity case multiplies 1u << 27 by 16 to get 2^31, one above the INT32 maximum,
    // although the offsets themselves only reach 7. INT64 offsets are refused despite their width,
    // and lengths of {3, 1} despite holding three elements. In the uniform case 65536 * 65536 is
    // 2^32 tokens.
    const std::pair<std::function<void()>, std::string> refusals[] = {
        {[&] { convertCanonicalRowPartitionForCudnnAttention(offsets, 0, 8, 8, 16, lengths, first, second, stream); },
         "cuDNN ragged attention batch size must fit INT32 and be non-zero."},
        {[&] { convertCanonicalRowPartitionForCudnnAttention(offsets, 3, 1u << 27, 16, 16, lengths, first, second, stream); },
         "First cuDNN ragged offset exceeds cuDNN INT32 ragged element-offset capacity."},
        {[&] { convertCanonicalRowPartitionForCudnnAttention(offsets, 3, 8, 0, 16, lengths, first, second, stream); },
         "First cuDNN ragged offset elements-per-token must be positive."},
        {[&] { convertCanonicalRowPartitionForCudnnAttention(wideOffsets, 3, 8, 8, 16, lengths, first, second, stream); },
         "cuDNN ragged attention canonical offsets must use UINT32 or UINT64."},
        {[&] { convertCanonicalRowPartitionForCudnnAttention(offsets, 3, 8, 8, 16, badLengths, first, second, stream); },
         "cuDNN ragged attention metadata tensor 'sequence_lengths' must be INT32 with the expected dimensions."},
        {[&] { buildUniformCudnnAttentionMetadata(65536, 65536, 1, 1, uniformLengths, uniformFirst, uniformSecond, stream); },
         "cuDNN uniform attention total token count must fit INT32."},
    };
    for (const auto &[call, message] : refusals)
        EXPECT_EQ(thrownText(call), message);
}

}  // namespace
