// The emulated legacy batch normalisation: derived parameter descriptors, training forward with
// running averages and saved statistics, inference forward and backward, per activation and
// spatial, against host loops.
#include <cuda_runtime.h>
#include <cudnn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The parameter is the normalisation mode, so one test body covers both ways of grouping the
// values.
class LegacyBatchNorm : public ::testing::TestWithParam<cudnnBatchNormMode_t> {};

// The order of calls matters: the training pass writes the saved statistics that the backward pass
// reads, and the running averages that the inference pass reads later.
TEST_P(LegacyBatchNorm, TrainingInferenceAndBackwardMatchHostLoops) {
    const cudnnBatchNormMode_t mode = GetParam();
    const bool spatial = mode == CUDNN_BATCHNORM_SPATIAL;
    const int n = 3, c = 2, h = 2, w = 3, count = n * c * h * w, rest = h * w;
    // A feature is a group of values sharing one mean, variance, scale and bias, and its members
    // are those values. Spatial mode has 2 features of 3 * 6 = 18 members; per activation there
    // are 2 * 6 = 12 features of 3 members. Both cover all 36 values.
    const int features = spatial ? c : c * rest, members = spatial ? n * rest : n;
    cudnnHandle_t handle;
    ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    cudnnTensorDescriptor_t xDesc, pDesc;
    cudnnCreateTensorDescriptor(&xDesc);
    cudnnCreateTensorDescriptor(&pDesc);
    cudnnSetTensor4dDescriptor(xDesc, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, n, c, h, w);
    ASSERT_EQ(cudnnDeriveBNTensorDescriptor(pDesc, xDesc, mode), CUDNN_STATUS_SUCCESS);
    cudnnDataType_t type;
    int nb, dims[8], strides[8];
    cudnnGetTensorNdDescriptor(pDesc, 8, &type, &nb, dims, strides);
    // The derived shape is 1 x C x 1 x 1 in spatial mode and 1 x C x H x W per activation, so the
    // height tells the two apart.
    EXPECT_EQ(dims[2], spatial ? 1 : h);

    std::mt19937 random(47);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // Running averages start at values other than 0 and 1, so a pass that overwrote them instead
    // of blending would be noticed.
    std::vector<float> x(count), dy(count), scale(features), bias(features), runMean(features, 0.5f), runVar(features, 2.0f);
    for (float &v : x) v = uniform(random) * 3 + 1;
    for (float &v : dy) v = uniform(random);
    for (float &v : scale) v = uniform(random) + 1.5f;
    for (float &v : bias) v = uniform(random);
    // Allocates and fills a device array that the caller owns; the loop at the end of the test
    // frees them all.
    auto device = [](const std::vector<float> &host) {
        float *p = nullptr;
        cudaMalloc(&p, host.size() * 4);
        cudaMemcpy(p, host.data(), host.size() * 4, cudaMemcpyHostToDevice);
        return p;
    };
    float *dX = device(x), *dY = device(std::vector<float>(count)), *dDy = device(dy), *dDx = device(std::vector<float>(count)),
          *dScale = device(scale), *dBias = device(bias), *dRunMean = device(runMean), *dRunVar = device(runVar),
          *dSaveMean = device(std::vector<float>(features)), *dSaveInv = device(std::vector<float>(features)),
          *dDscale = device(std::vector<float>(features)), *dDbias = device(std::vector<float>(features));
    // Alpha 1 with beta 0 makes results replace the old contents. The backward call takes two such
    // pairs, one for the input gradient and one for the scale and bias gradients.
    const float one = 1, zero = 0;
    const double eps = 1e-5, factor = 0.25;
    ASSERT_EQ(cudnnBatchNormalizationForwardTraining(handle, mode, &one, &zero, xDesc, dX, xDesc, dY, pDesc, dScale, dBias, factor,
                                                     dRunMean, dRunVar, eps, dSaveMean, dSaveInv),
              CUDNN_STATUS_SUCCESS);
    // Must use the same x and eps as the training pass, because the saved mean and inverse
    // deviation it receives were computed from them.
    ASSERT_EQ(cudnnBatchNormalizationBackward(handle, mode, &one, &zero, &one, &zero, xDesc, dX, xDesc, dDy, xDesc, dDx, pDesc,
                                              dScale, dDscale, dDbias, eps, dSaveMean, dSaveInv),
              CUDNN_STATUS_SUCCESS);
    // The handle was given no stream, so its work runs on the default stream and this blocking
    // copy is ordered after it.
    auto host = [](const float *p, int size) {
        std::vector<float> v(size);
        cudaMemcpy(v.data(), p, size * 4, cudaMemcpyDeviceToHost);
        return v;
    };
    const auto y = host(dY, count), dx = host(dDx, count), newMean = host(dRunMean, features), newVar = host(dRunVar, features),
               dscale = host(dDscale, features), dbias = host(dDbias, features);
    // Maps member m of feature f to its NCHW index. Spatial f = 1, m = 8 is sample 1, channel 1,
    // position 2: (1 * 2 + 1) * 6 + 2 = 20. Per activation f = 8, m = 2 is sample 2, channel 1,
    // position 2: (2 * 2 + 1) * 6 + 2 = 32.
    auto offset = [&](int f, int m) {
        const int nn = spatial ? m / rest : m, cc = spatial ? f : f / rest, position = spatial ? m % rest : f % rest;
        return (nn * c + cc) * rest + position;
    };
    for (int f = 0; f < features; ++f) {
        double mean = 0, var = 0, sumG = 0, sumGX = 0;
        for (int m = 0; m < members; ++m) mean += x[offset(f, m)];
        mean /= members;
        // Holds the undivided sum of squared deviations, since the two uses below need different
        // divisors.
        for (int m = 0; m < members; ++m) var += (x[offset(f, m)] - mean) * (x[offset(f, m)] - mean);
        // Normalisation divides by the member count and adds eps under the root.
        const double inv = 1.0 / std::sqrt(var / members + eps);
        ASSERT_NEAR(newMean[f], 0.75 * 0.5 + 0.25 * mean, 1e-5);
        // The running variance blends in the unbiased estimate, divided by members - 1 (17 or 2),
        // and without eps. Using the plain count here would miss the tolerance.
        ASSERT_NEAR(newVar[f], 0.75 * 2.0 + 0.25 * var / (members - 1), 1e-4);
        // Checks the outputs and gathers the gradient sums; the input gradient needs the complete
        // sums, hence a second loop over the members.
        for (int m = 0; m < members; ++m) {
            const double xhat = (x[offset(f, m)] - mean) * inv;
            ASSERT_NEAR(y[offset(f, m)], xhat * scale[f] + bias[f], 1e-4);
            sumG += dy[offset(f, m)];
            sumGX += dy[offset(f, m)] * xhat;
        }
        ASSERT_NEAR(dscale[f], sumGX, 1e-4);
        ASSERT_NEAR(dbias[f], sumG, 1e-4);
        for (int m = 0; m < members; ++m) {
            const double xhat = (x[offset(f, m)] - mean) * inv;
            // The mean and variance depend on every member, so each input gradient subtracts the
            // average gradient and the part that acts through the variance, not just its own dy
            // scaled.
            ASSERT_NEAR(dx[offset(f, m)], scale[f] * inv * (dy[offset(f, m)] - sumG / members - xhat * sumGX / members), 1e-4);
        }
    }
    // Inference with the running averages just written.
    ASSERT_EQ(cudnnBatchNormalizationForwardInference(handle, mode, &one, &zero, xDesc, dX, xDesc, dY, pDesc, dScale, dBias,
                                                      dRunMean, dRunVar, eps),
              CUDNN_STATUS_SUCCESS);
    const auto inferred = host(dY, count);
    // Inference uses the running averages as constants, with no statistics from this batch. They
    // are the values read back after training, so the check does not depend on the host's own
    // estimate.
    for (int f = 0; f < features; ++f)
        for (int m = 0; m < members; ++m)
            ASSERT_NEAR(inferred[offset(f, m)], (x[offset(f, m)] - newMean[f]) / std::sqrt(newVar[f] + eps) * scale[f] + bias[f], 1e-4);
    // A running mean without a running variance is refused.
    EXPECT_EQ(cudnnBatchNormalizationForwardTraining(handle, mode, &one, &zero, xDesc, dX, xDesc, dY, pDesc, dScale, dBias, factor,
                                                     dRunMean, nullptr, eps, nullptr, nullptr),
              CUDNN_STATUS_BAD_PARAM);
    // All buffers are released together here; an ASSERT that fails earlier leaves the test without
    // reaching this line.
    for (float *p : {dX, dY, dDy, dDx, dScale, dBias, dRunMean, dRunVar, dSaveMean, dSaveInv, dDscale, dDbias}) cudaFree(p);
    cudnnDestroyTensorDescriptor(xDesc);
    cudnnDestroyTensorDescriptor(pDesc);
    cudnnDestroy(handle);
}

INSTANTIATE_TEST_SUITE_P(Modes, LegacyBatchNorm, ::testing::Values(CUDNN_BATCHNORM_SPATIAL, CUDNN_BATCHNORM_PER_ACTIVATION));

}  // namespace
