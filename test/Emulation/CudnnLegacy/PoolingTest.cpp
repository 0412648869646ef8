// The emulated legacy 2-D pooling: output size, forward and backward of max and both average modes
// with padding and stride, alpha and beta, against host loops; refusals of wrong output shapes.
#include <cuda_runtime.h>
#include <cudnn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

class LegacyPooling : public ::testing::TestWithParam<cudnnPoolingMode_t> {};

TEST_P(LegacyPooling, ForwardAndBackwardMatchHostLoops) {
    const cudnnPoolingMode_t mode = GetParam();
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
    EXPECT_EQ(oh, 4);
    EXPECT_EQ(ow, 3);
    ASSERT_EQ(cudnnSetTensor4dDescriptor(yDesc, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, on, oc, oh, ow), CUDNN_STATUS_SUCCESS);
    const int xCount = n * c * h * w, yCount = n * c * oh * ow;
    std::mt19937 random(43);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(xCount), dy(yCount), dxInit(xCount);
    for (float &v : x) v = uniform(random);
    for (float &v : dy) v = uniform(random);
    for (float &v : dxInit) v = uniform(random);
    float *dX, *dY, *dDy, *dDx;
    cudaMalloc(&dX, xCount * 4), cudaMalloc(&dY, yCount * 4), cudaMalloc(&dDy, yCount * 4), cudaMalloc(&dDx, xCount * 4);
    cudaMemcpy(dX, x.data(), xCount * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(dDy, dy.data(), yCount * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(dDx, dxInit.data(), xCount * 4, cudaMemcpyHostToDevice);
    const float one = 1.0f, zero = 0.0f, half = 0.5f;
    ASSERT_EQ(cudnnPoolingForward(handle, pooling, &one, xDesc, dX, &zero, yDesc, dY), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnPoolingBackward(handle, pooling, &one, yDesc, dY, yDesc, dDy, xDesc, dX, &half, xDesc, dDx), CUDNN_STATUS_SUCCESS);
    std::vector<float> y(yCount), dx(xCount);
    cudaMemcpy(y.data(), dY, yCount * 4, cudaMemcpyDeviceToHost);
    cudaMemcpy(dx.data(), dDx, xCount * 4, cudaMemcpyDeviceToHost);

    std::vector<double> gradient(xCount, 0.0);
    for (int plane = 0; plane < n * c; ++plane)
        for (int i = 0; i < oh; ++i)
            for (int j = 0; j < ow; ++j) {
                double best = -1e30, sum = 0;
                int argmax = -1, inside = 0;
                for (int a = 0; a < window; ++a)
                    for (int b = 0; b < window; ++b) {
                        const int ih = i * stride - pad + a, iw = j * stride - pad + b;
                        if (ih < 0 || iw < 0 || ih >= h || iw >= w) continue;
                        const int o = plane * h * w + ih * w + iw;
                        ++inside;
                        sum += x[o];
                        if (argmax < 0 || x[o] > best) best = x[o], argmax = o;
                    }
                const int divisor = mode == CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING ? window * window : inside;
                const double expected = mode == CUDNN_POOLING_MAX ? best : sum / divisor;
                const float g = dy[plane * oh * ow + i * ow + j];
                ASSERT_NEAR(y[plane * oh * ow + i * ow + j], expected, 1e-5);
                if (mode == CUDNN_POOLING_MAX) {
                    gradient[argmax] += g;
                    continue;
                }
                for (int a = 0; a < window; ++a)
                    for (int b = 0; b < window; ++b) {
                        const int ih = i * stride - pad + a, iw = j * stride - pad + b;
                        if (ih >= 0 && iw >= 0 && ih < h && iw < w) gradient[plane * h * w + ih * w + iw] += g / divisor;
                    }
            }
    for (int i = 0; i < xCount; ++i) ASSERT_NEAR(dx[i], gradient[i] + 0.5 * dxInit[i], 1e-5);

    // A y of the wrong size is refused.
    cudnnTensorDescriptor_t wrong;
    cudnnCreateTensorDescriptor(&wrong);
    cudnnSetTensor4dDescriptor(wrong, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, n, c, oh + 1, ow);
    EXPECT_EQ(cudnnPoolingForward(handle, pooling, &one, xDesc, dX, &zero, wrong, dY), CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH);
    for (auto d : {xDesc, yDesc, wrong}) cudnnDestroyTensorDescriptor(d);
    cudnnDestroyPoolingDescriptor(pooling);
    for (float *p : {dX, dY, dDy, dDx}) cudaFree(p);
    cudnnDestroy(handle);
}

INSTANTIATE_TEST_SUITE_P(Modes, LegacyPooling,
                         ::testing::Values(CUDNN_POOLING_MAX, CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING,
                                           CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING));

}  // namespace
