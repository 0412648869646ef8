// The emulated legacy softmax: forward and backward in the accurate and log forms, over channels or
// whole samples, channel-first and channel-last layouts, with alpha and beta, against host loops.
#include <cuda_runtime.h>
#include <cudnn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// One parameter row of the suite. Only these four values vary between cases; the sizes, the random
// seed and alpha are fixed inside the test body.
struct SoftmaxCase {
    cudnnSoftmaxAlgorithm_t algo;
    cudnnSoftmaxMode_t mode;
    cudnnTensorFormat_t format;
    // Weight of what the output buffer held before the call. With 0 only the scaled result
    // remains, with 1 the old content is added in full. The same value serves forward and
    // backward.
    float beta;
};

class LegacySoftmax : public ::testing::TestWithParam<SoftmaxCase> {};

// Forward is compared with a host loop that also keeps the unblended softmax. Backward then starts
// from that host result instead of the device output, so the gradient check does not depend on
// alpha, beta or the forward run.
TEST_P(LegacySoftmax, ForwardAndBackwardMatchHostLoops) {
    const SoftmaxCase c = GetParam();
    // The four sizes all differ, so a swapped axis or stride changes the offsets. The count is 2 *
    // 5 * 3 * 4 = 120 elements.
    const int n = 2, ch = 5, h = 3, w = 4, count = n * ch * h * w;
    cudnnHandle_t handle;
    ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    cudnnTensorDescriptor_t desc;
    ASSERT_EQ(cudnnCreateTensorDescriptor(&desc), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnSetTensor4dDescriptor(desc, c.format, CUDNN_DATA_FLOAT, n, ch, h, w), CUDNN_STATUS_SUCCESS);
    // Maps a logical index to its flat position in the case's layout. For sample 1, channel 2, row
    // 0, column 3, NCHW gives ((1*5+2)*3+0)*4+3 = 87 and NHWC gives ((1*3+0)*4+3)*5+2 = 77.
    auto offset = [&](int in, int ic, int ih, int iw) {
        return c.format == CUDNN_TENSOR_NCHW ? ((in * ch + ic) * h + ih) * w + iw : ((in * h + ih) * w + iw) * ch + ic;
    };
    std::mt19937 random(41);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    // The outputs get random starting values too, because a non-zero beta reads them. The host
    // copies yInit and dxInit are kept for the expected values.
    std::vector<float> x(count), dy(count), yInit(count), dxInit(count);
    for (auto *v : {&x, &dy, &yInit, &dxInit})
        for (float &e : *v) e = uniform(random);
    float *dX, *dY, *dDy, *dDx;
    for (float **p : {&dX, &dY, &dDy, &dDx}) ASSERT_EQ(cudaMalloc(p, count * sizeof(float)), cudaSuccess);
    cudaMemcpy(dX, x.data(), count * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(dY, yInit.data(), count * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(dDy, dy.data(), count * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(dDx, dxInit.data(), count * 4, cudaMemcpyHostToDevice);
    const float alpha = 0.5f;
    // One descriptor describes both input and output, so the two buffers share shape and layout.
    ASSERT_EQ(cudnnSoftmaxForward(handle, c.algo, c.mode, &alpha, desc, dX, &c.beta, desc, dY), CUDNN_STATUS_SUCCESS);
    std::vector<float> y(count), pureY(count);
    ASSERT_EQ(cudaMemcpy(y.data(), dY, count * 4, cudaMemcpyDeviceToHost), cudaSuccess);

    // The groups: per (n, h, w) over channels, or per n over everything.
    std::vector<std::vector<int>> groups;
    // Each group lists the flat offsets that are normalised together. Channel mode yields 2 * 3 *
    // 4 = 24 groups of 5, instance mode 2 groups of 60.
    for (int in = 0; in < n; ++in) {
        if (c.mode == CUDNN_SOFTMAX_MODE_INSTANCE) groups.emplace_back();
        for (int ih = 0; ih < h; ++ih)
            for (int iw = 0; iw < w; ++iw) {
                // A group must be opened before the channel loop, which appends to the last one.
                if (c.mode == CUDNN_SOFTMAX_MODE_CHANNEL) groups.emplace_back();
                for (int ic = 0; ic < ch; ++ic) groups.back().push_back(offset(in, ic, ih, iw));
            }
    }
    // The fast algorithm takes the non-log branch, so it is held to the same numbers as the
    // accurate one.
    const bool log = c.algo == CUDNN_SOFTMAX_LOG;
    for (const auto &group : groups) {
        double maximum = -1e30, sum = 0;
        // Subtracting the maximum makes the largest exponential exp(0) = 1, so nothing overflows
        // and the sum is at least 1. The common factor cancels in the division.
        for (int o : group) maximum = std::max<double>(maximum, x[o]);
        for (int o : group) sum += std::exp(x[o] - maximum);
        for (int o : group) {
            // The log form is the logarithm of the other one, written without taking the log of a
            // tiny quotient. Two equal inputs give sum 2, hence 0.5 or -log(2).
            const double value = log ? x[o] - maximum - std::log(sum) : std::exp(x[o] - maximum) / sum;
            pureY[o] = static_cast<float>(value);
            // The same operations in the same order: the forward result is exact.
            ASSERT_EQ(y[o], static_cast<float>(alpha * value + c.beta * yInit[o]));
        }
    }
    // Backward from the pure softmax output.
    cudaMemcpy(dY, pureY.data(), count * 4, cudaMemcpyHostToDevice);
    // After the forward call dY held alpha * softmax + beta * old content, which is not a softmax,
    // so it was overwritten with the pure values before this call.
    ASSERT_EQ(cudnnSoftmaxBackward(handle, c.algo, c.mode, &alpha, desc, dY, desc, dDy, &c.beta, desc, dDx), CUDNN_STATUS_SUCCESS);
    std::vector<float> dx(count);
    ASSERT_EQ(cudaMemcpy(dx.data(), dDx, count * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (const auto &group : groups) {
        double reduction = 0;
        // The reduction is shared by the whole group: the sum of dy for log, the sum of y * dy
        // otherwise. It must be complete before any element's gradient is formed.
        for (int o : group) reduction += log ? dy[o] : pureY[o] * dy[o];
        for (int o : group) {
            // With y = {0.25, 0.75} and dy = {1, 0} the reduction is 0.25, giving 0.1875 and
            // -0.1875. The log form stores logarithms, so exp brings back the probabilities.
            const double value = log ? dy[o] - std::exp(pureY[o]) * reduction : pureY[o] * (dy[o] - reduction);
            ASSERT_NEAR(dx[o], alpha * value + c.beta * dxInit[o], 1e-5);
        }
    }
    for (float *p : {dX, dY, dDy, dDx}) cudaFree(p);
    cudnnDestroyTensorDescriptor(desc);
    cudnnDestroy(handle);
}

// Each mode runs once per layout, and beta takes the values 0, 0.25 and 1 across the cases.
INSTANTIATE_TEST_SUITE_P(Forms, LegacySoftmax,
                         ::testing::Values(SoftmaxCase{CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL, CUDNN_TENSOR_NCHW, 0.0f},
                                           SoftmaxCase{CUDNN_SOFTMAX_LOG, CUDNN_SOFTMAX_MODE_CHANNEL, CUDNN_TENSOR_NHWC, 0.25f},
                                           SoftmaxCase{CUDNN_SOFTMAX_FAST, CUDNN_SOFTMAX_MODE_INSTANCE, CUDNN_TENSOR_NCHW, 1.0f},
                                           SoftmaxCase{CUDNN_SOFTMAX_LOG, CUDNN_SOFTMAX_MODE_INSTANCE, CUDNN_TENSOR_NHWC, 0.0f}));

// Each call has one thing wrong, so the expected status can be tied to that argument. A plain host
// array suffices as data, since the calls are expected to be refused.
TEST(LegacySoftmaxRefusals, MismatchedShapesAndUnsetDescriptors) {
    cudnnHandle_t handle;
    ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    cudnnTensorDescriptor_t a, b, unset;
    cudnnCreateTensorDescriptor(&a);
    cudnnCreateTensorDescriptor(&b);
    cudnnCreateTensorDescriptor(&unset);
    // Descriptor a covers 16 elements and b 12; they differ only in channels, 4 against 3. The
    // third descriptor is created but never given a shape.
    cudnnSetTensor4dDescriptor(a, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 4, 2, 2);
    cudnnSetTensor4dDescriptor(b, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, 1, 3, 2, 2);
    float buffer[16] = {}, one = 1, zero = 0;
    EXPECT_EQ(cudnnSoftmaxForward(handle, CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL, &one, a, buffer, &zero, b, buffer),
              CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH);
    EXPECT_EQ(cudnnSoftmaxForward(handle, CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL, &one, unset, buffer, &zero, a, buffer),
              CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED);
    // Both tensors use the same valid descriptor here, leaving the out-of-range algorithm value as
    // the only reason to refuse.
    EXPECT_EQ(cudnnSoftmaxForward(handle, static_cast<cudnnSoftmaxAlgorithm_t>(9), CUDNN_SOFTMAX_MODE_CHANNEL, &one, a, buffer,
                                  &zero, a, buffer),
              CUDNN_STATUS_BAD_PARAM);
    for (auto d : {a, b, unset}) cudnnDestroyTensorDescriptor(d);
    cudnnDestroy(handle);
}

}  // namespace
