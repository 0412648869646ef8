// The emulated legacy 2-D pooling: output size, forward and backward of max and both average modes
// with padding and stride, alpha and beta, against host loops; refusals of wrong output shapes; NaN
// propagation and ties of max pooling in fp32 and fp16.
#include <cuda_runtime.h>
#include <cudnn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The parameter is the pooling mode; the geometry is the same for each, so one set of host loops
// covers them all.
class LegacyPooling : public ::testing::TestWithParam<cudnnPoolingMode_t> {};

TEST_P(LegacyPooling, ForwardAndBackwardMatchHostLoops) {
    const cudnnPoolingMode_t mode = GetParam();
    // Window 3 over stride 2 makes neighbouring windows overlap, and h and w differ so that
    // swapped axes would show.
    const int n = 2, c = 3, h = 7, w = 6, window = 3, pad = 1, stride = 2;
    cudnnHandle_t handle;
    ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    cudnnPoolingDescriptor_t pooling;
    ASSERT_EQ(cudnnCreatePoolingDescriptor(&pooling), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnSetPooling2dDescriptor(pooling, mode, CUDNN_NOT_PROPAGATE_NAN, window, window, pad, pad, stride, stride),
              CUDNN_STATUS_SUCCESS);
    cudnnTensorDescriptor_t xDesc, yDesc;
    cudnnCreateTensorDescriptor(&xDesc);
    cudnnCreateTensorDescriptor(&yDesc);
    ASSERT_EQ(cudnnSetTensor4dDescriptor(xDesc, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, n, c, h, w), CUDNN_STATUS_SUCCESS);
    int on, oc, oh, ow;
    ASSERT_EQ(cudnnGetPooling2dForwardOutputDim(pooling, xDesc, &on, &oc, &oh, &ow), CUDNN_STATUS_SUCCESS);
    // 1 + (7 + 2 - 3) / 2 = 4 rows, and 1 + (6 + 2 - 3) / 2 = 3 columns with the division rounded
    // down. The last column window starts at 2 * 2 - 1 = 3 and ends at 5, so the right padding is
    // never reached.
    EXPECT_EQ(oh, 4);
    EXPECT_EQ(ow, 3);
    // y is sized from the query's results, as the forward call accepts only the shape the pooling
    // produces.
    ASSERT_EQ(cudnnSetTensor4dDescriptor(yDesc, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, on, oc, oh, ow), CUDNN_STATUS_SUCCESS);
    const int xCount = n * c * h * w, yCount = n * c * oh * ow;
    std::mt19937 random(43);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(xCount), dy(yCount), dxInit(xCount);
    for (float &v : x) v = uniform(random);
    for (float &v : dy) v = uniform(random);
    // Nonzero starting gradients give the beta of the backward call something to scale.
    for (float &v : dxInit) v = uniform(random);
    float *dX, *dY, *dDy, *dDx;
    cudaMalloc(&dX, xCount * 4), cudaMalloc(&dY, yCount * 4), cudaMalloc(&dDy, yCount * 4), cudaMalloc(&dDx, xCount * 4);
    cudaMemcpy(dX, x.data(), xCount * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(dDy, dy.data(), yCount * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(dDx, dxInit.data(), xCount * 4, cudaMemcpyHostToDevice);
    const float one = 1.0f, zero = 0.0f, half = 0.5f;
    // dY has been allocated but not filled, so beta must be 0 for the result to be defined.
    ASSERT_EQ(cudnnPoolingForward(handle, pooling, &one, xDesc, dX, &zero, yDesc, dY), CUDNN_STATUS_SUCCESS);
    // y and dy share one descriptor, as do x and dx, because their shapes agree. Here beta is 0.5,
    // so half of the uploaded dx must remain in the result.
    ASSERT_EQ(cudnnPoolingBackward(handle, pooling, &one, yDesc, dY, yDesc, dDy, xDesc, dX, &half, xDesc, dDx), CUDNN_STATUS_SUCCESS);
    std::vector<float> y(yCount), dx(xCount);
    cudaMemcpy(y.data(), dY, yCount * 4, cudaMemcpyDeviceToHost);
    cudaMemcpy(dx.data(), dDx, xCount * 4, cudaMemcpyDeviceToHost);

    // Overlapping windows add to the same element, so the gradient is gathered over all windows
    // before it is compared.
    std::vector<double> gradient(xCount, 0.0);
    for (int plane = 0; plane < n * c; ++plane)
        for (int i = 0; i < oh; ++i)
            for (int j = 0; j < ow; ++j) {
                double best = -1e30, sum = 0;
                // With padding 1 and window 3 every window covers at least one real element, so
                // argmax ends up valid and inside is never 0.
                int argmax = -1, inside = 0;
                for (int a = 0; a < window; ++a)
                    for (int b = 0; b < window; ++b) {
                        const int ih = i * stride - pad + a, iw = j * stride - pad + b;
                        // Positions in the padding are skipped, not read as zeros: a window of
                        // negative values keeps its negative maximum.
                        if (ih < 0 || iw < 0 || ih >= h || iw >= w) continue;
                        const int o = plane * h * w + ih * w + iw;
                        ++inside;
                        sum += x[o];
                        // The strict comparison keeps the first of equal maxima.
                        if (argmax < 0 || x[o] > best) best = x[o], argmax = o;
                    }
                // The top left window covers 2x2 real elements, so the mode that includes padding
                // divides by 9 and the one that excludes it by 4.
                const int divisor = mode == CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING ? window * window : inside;
                const double expected = mode == CUDNN_POOLING_MAX ? best : sum / divisor;
                const float g = dy[plane * oh * ow + i * ow + j];
                ASSERT_NEAR(y[plane * oh * ow + i * ow + j], expected, 1e-5);
                // Max sends the whole gradient to one element; the averages share it out in the
                // loops below.
                if (mode == CUDNN_POOLING_MAX) {
                    gradient[argmax] += g;
                    continue;
                }
                // A second walk over the window is needed because the divisor is known only once
                // the first has counted the elements inside.
                for (int a = 0; a < window; ++a)
                    for (int b = 0; b < window; ++b) {
                        const int ih = i * stride - pad + a, iw = j * stride - pad + b;
                        if (ih >= 0 && iw >= 0 && ih < h && iw < w) gradient[plane * h * w + ih * w + iw] += g / divisor;
                    }
            }
    // The 0.5 is the beta passed to the backward call.
    for (int i = 0; i < xCount; ++i) ASSERT_NEAR(dx[i], gradient[i] + 0.5 * dxInit[i], 1e-5);

    // A y of the wrong size is refused.
    cudnnTensorDescriptor_t wrong;
    cudnnCreateTensorDescriptor(&wrong);
    // One row more than the pooling produces. dY has room for only 4 rows per plane, so the call
    // has to refuse before it writes.
    cudnnSetTensor4dDescriptor(wrong, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, n, c, oh + 1, ow);
    EXPECT_EQ(cudnnPoolingForward(handle, pooling, &one, xDesc, dX, &zero, wrong, dY), CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH);
    for (auto d : {xDesc, yDesc, wrong}) cudnnDestroyTensorDescriptor(d);
    cudnnDestroyPoolingDescriptor(pooling);
    for (float *p : {dX, dY, dDy, dDx}) cudaFree(p);
    cudnnDestroy(handle);
}

// The host loops test for CUDNN_POOLING_MAX alone. Another max mode added here would be checked
// against the average formula, so the loops would have to change with it.
INSTANTIATE_TEST_SUITE_P(Modes, LegacyPooling,
                         ::testing::Values(CUDNN_POOLING_MAX, CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING,
                                           CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING));

/// Max pooling over two 2x2 windows of a 2x4 plane, {1 3 | NaN 2} over {3 0 | 5 5} in the forward pass
/// and {1 3 | 4 2} over {3 0 | 5 5} in the backward one: NaN is skipped or propagated as asked, and the
/// first of tied maxima takes the gradient. In fp32 and in fp16, whose elements take another path.
TEST(LegacyPoolingMax, NanPropagationAndTiesInFp32AndFp16) {
    // Each number is held as a float and as its binary16 bits, so the test needs no conversion.
    // For example, 0x4200 has exponent field 16 and fraction 512 / 1024, which is 2 * 1.5 = 3.
    struct Value {
        float f;
        uint16_t half;
    };
    const Value one{1, 0x3C00}, two{2, 0x4000}, three{3, 0x4200}, four{4, 0x4400}, five{5, 0x4500}, zero{0, 0},
        nan{NAN, 0x7E00};
    const std::vector<Value> forwardInput{one, three, nan, two, three, zero, five, five};
    const std::vector<Value> backwardInput{one, three, four, two, three, zero, five, five};
    for (const cudnnDataType_t type : {CUDNN_DATA_FLOAT, CUDNN_DATA_HALF}) {
        SCOPED_TRACE(type == CUDNN_DATA_FLOAT ? "fp32" : "fp16");
        const size_t size = type == CUDNN_DATA_FLOAT ? 4 : 2;
        // Packs the values in the element type of this round. The ASSERT returns only from the
        // lambda, not from the test.
        const auto upload = [&](const std::vector<Value> &values, void *device) {
            std::vector<unsigned char> bytes(values.size() * size);
            for (size_t i = 0; i < values.size(); ++i)
                std::memcpy(bytes.data() + i * size, type == CUDNN_DATA_FLOAT ? static_cast<const void *>(&values[i].f)
                                                                              : static_cast<const void *>(&values[i].half),
                            size);
            ASSERT_EQ(cudaMemcpy(device, bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
        };
        const auto download = [&](const void *device, size_t count) {
            std::vector<unsigned char> bytes(count * size);
            EXPECT_EQ(cudaMemcpy(bytes.data(), device, bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
            std::vector<uint32_t> bits(count);
            // The words start at zero and a half fills only the two low bytes on a little-endian
            // host, so fp16 results compare directly with the bits in Value::half.
            for (size_t i = 0; i < count; ++i) std::memcpy(&bits[i], bytes.data() + i * size, size);
            return bits;
        };
        cudnnHandle_t handle;
        ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
        cudnnTensorDescriptor_t xDesc, yDesc;
        cudnnCreateTensorDescriptor(&xDesc);
        cudnnCreateTensorDescriptor(&yDesc);
        ASSERT_EQ(cudnnSetTensor4dDescriptor(xDesc, CUDNN_TENSOR_NCHW, type, 1, 1, 2, 4), CUDNN_STATUS_SUCCESS);
        ASSERT_EQ(cudnnSetTensor4dDescriptor(yDesc, CUDNN_TENSOR_NCHW, type, 1, 1, 1, 2), CUDNN_STATUS_SUCCESS);
        void *x, *y, *dy, *dx;
        cudaMalloc(&x, 8 * size), cudaMalloc(&y, 2 * size), cudaMalloc(&dy, 2 * size), cudaMalloc(&dx, 8 * size);
        const float alpha = 1, beta = 0;
        // Gives the expected bits in the same widened form that download() returns.
        const auto bitsOf = [&](const Value &v) {
            uint32_t bits = 0;
            if (type == CUDNN_DATA_FLOAT) std::memcpy(&bits, &v.f, 4);
            else bits = v.half;
            return bits;
        };
        // Uploaded once for both options. The propagating round overwrites x with the backward
        // input, so it has to stay last in the list below.
        upload(forwardInput, x);
        for (const cudnnNanPropagation_t nanOption : {CUDNN_NOT_PROPAGATE_NAN, CUDNN_PROPAGATE_NAN}) {
            cudnnPoolingDescriptor_t pooling;
            cudnnCreatePoolingDescriptor(&pooling);
            ASSERT_EQ(cudnnSetPooling2dDescriptor(pooling, CUDNN_POOLING_MAX, nanOption, 2, 2, 0, 0, 2, 2), CUDNN_STATUS_SUCCESS);
            ASSERT_EQ(cudnnPoolingForward(handle, pooling, &alpha, xDesc, x, &beta, yDesc, y), CUDNN_STATUS_SUCCESS);
            const std::vector<uint32_t> pooled = download(y, 2);
            // The left window holds {1 3 | 3 0}, without a NaN, so both options must give 3.
            EXPECT_EQ(pooled[0], bitsOf(three));
            // The right window holds {NaN 2 | 5 5}. When NaN is propagated, the exact quiet NaN
            // bits are expected, not just some NaN.
            if (nanOption == CUDNN_NOT_PROPAGATE_NAN) EXPECT_EQ(pooled[1], bitsOf(five));
            else EXPECT_EQ(pooled[1], type == CUDNN_DATA_FLOAT ? 0x7FC00000u : 0x7E00u);
            if (nanOption == CUDNN_PROPAGATE_NAN) {
                // Only x is replaced; y still holds {3, NaN} from the forward call. The right
                // window's gradient is nevertheless expected at a 5, so the position has to be
                // found from x and not by matching y.
                upload(backwardInput, x);
                upload({two, four}, dy);
                ASSERT_EQ(cudnnPoolingBackward(handle, pooling, &alpha, yDesc, y, yDesc, dy, xDesc, x, &beta, xDesc, dx),
                          CUDNN_STATUS_SUCCESS);
                const std::vector<uint32_t> gradient = download(dx, 8);
                // The first 3 (row 0) and the first 5 (row 1, column 2) take the gradients.
                const std::vector<Value> expected{zero, two, zero, zero, zero, zero, four, zero};
                for (size_t i = 0; i < 8; ++i) EXPECT_EQ(gradient[i], bitsOf(expected[i])) << "element " << i;
            }
            cudnnDestroyPoolingDescriptor(pooling);
        }
        for (auto d : {xDesc, yDesc}) cudnnDestroyTensorDescriptor(d);
        for (void *p : {x, y, dy, dx}) cudaFree(p);
        cudnnDestroy(handle);
    }
}

}  // namespace
