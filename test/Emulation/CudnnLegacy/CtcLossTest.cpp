// The emulated legacy CTC loss: costs and gradients of a batch-major problem (a repeated label, an
// empty label, a short input) against a plain forward-backward reference, both entry points, the
// softmax-normalised input checked by finite differences, samples too short for their labels, the
// descriptor round trips and the refusals.
#include "Support/CtcReference.h"

#include <cuda_runtime.h>
#include <cudnn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Steps, samples and alphabet size. The three differ, so swapped axes would show up. Symbol 0 is
// the blank, which leaves 1 to 4 for labels.
constexpr int T = 6, N = 3, A = 5;

/// Flat index of (t, n, a) in the batch-major layout [N][T][A] the tensors use here.
int at(int t, int n, int a) { return (n * T + t) * A + a; }

using VexaTest::CtcReference;

// Fixes the problem size; `p` holds the T * A probabilities of a single sample, not the whole
// batch.
CtcReference referenceCtc(const std::vector<double> &p, const std::vector<int> &label, int steps) {
    return VexaTest::referenceCtc(p, T, A, label, steps);
}

// Normalises each step of sample n on its own. The input uses the batch layout of at(), while the
// result drops the sample axis and is indexed t * A + a, as the reference expects.
std::vector<double> softmaxRows(const std::vector<float> &activations, int n) {
    std::vector<double> p(T * A);
    for (int t = 0; t < T; ++t) {
        double sum = 0;
        for (int a = 0; a < A; ++a) sum += std::exp(activations[at(t, n, a)]);
        for (int a = 0; a < A; ++a) p[t * A + a] = std::exp(activations[at(t, n, a)]) / sum;
    }
    return p;
}

// Holds one three-sample problem that the tests alter in place. The CTC descriptor is created but
// not configured here, so each test sets it before calling run().
class LegacyCtcLoss : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
        ASSERT_EQ(cudnnCreateCTCLossDescriptor(&ctc), CUDNN_STATUS_SUCCESS);
        cudnnCreateTensorDescriptor(&probsDesc);
        // Dims are given in the order T, N, A whatever the memory layout; the strides {5, 30, 1}
        // make it batch-major. Element (2, 1, 3) is at 2 * 5 + 1 * 30 + 3 = 43, the same as at(2,
        // 1, 3) = (1 * 6 + 2) * 5 + 3.
        const int dims[3] = {T, N, A}, strides[3] = {A, T * A, 1};
        ASSERT_EQ(cudnnSetTensorNdDescriptor(probsDesc, CUDNN_DATA_FLOAT, 3, dims, strides), CUDNN_STATUS_SUCCESS);
        ASSERT_EQ(cudaMalloc(&dProbs, T * N * A * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&dGradients, T * N * A * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&dCosts, N * sizeof(float)), cudaSuccess);
        std::mt19937 random(11);
        std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
        activations.resize(T * N * A);
        for (float &v : activations) v = uniform(random);
    }
    void TearDown() override {
        cudaFree(dProbs);
        cudaFree(dGradients);
        cudaFree(dCosts);
        // Stays null when no test step allocated a workspace, and freeing null does nothing.
        cudaFree(dWorkspace);
        cudnnDestroyTensorDescriptor(probsDesc);
        cudnnDestroyCTCLossDescriptor(ctc);
        cudnnDestroy(handle);
    }

    void upload(const std::vector<float> &values) {
        ASSERT_EQ(cudaMemcpy(dProbs, values.data(), values.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // Tests prefill with a value the loss would hardly produce, so an element left unwritten can
    // be told from one written as zero.
    void fillGradients(float value) {
        std::vector<float> fill(T * N * A, value);
        ASSERT_EQ(cudaMemcpy(dGradients, fill.data(), fill.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // Replaces the old workspace, whose contents are lost, and records the exact size that is
    // later passed to the loss calls.
    void allocateWorkspace(size_t bytes) {
        cudaFree(dWorkspace);
        workspaceBytes = bytes;
        ASSERT_EQ(cudaMalloc(&dWorkspace, bytes), cudaSuccess);
    }
    // Asks for the workspace size first and returns that status if it fails, so a refusal may come
    // from either call. With null gradients only the costs are computed.
    cudnnStatus_t run(void *gradients = nullptr) {
        size_t bytes = 0;
        if (cudnnStatus_t s = cudnnGetCTCLossWorkspaceSize(handle, probsDesc, probsDesc, labels.data(), labelLengths.data(),
                                                           inputLengths.data(), CUDNN_CTC_LOSS_ALGO_DETERMINISTIC, ctc, &bytes);
            s != CUDNN_STATUS_SUCCESS)
            return s;
        // The workspace only grows here, so repeated runs reuse it and workspaceBytes may exceed
        // what the current problem needs.
        if (bytes > workspaceBytes) allocateWorkspace(bytes);
        return cudnnCTCLoss(handle, probsDesc, dProbs, labels.data(), labelLengths.data(), inputLengths.data(), dCosts,
                            probsDesc, gradients, CUDNN_CTC_LOSS_ALGO_DETERMINISTIC, ctc, dWorkspace, workspaceBytes);
    }
    // Waits for the whole device before copying, so callers need no synchronisation of their own.
    // Failures use EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<float> read(void *device, size_t count) {
        std::vector<float> host(count);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
    // Labels of all samples are stored back to back, so a sample starts at the sum of the lengths
    // before it. Sample 2 starts at 3 + 0 and yields {2, 4}; sample 1 yields an empty label.
    std::vector<int> labelOf(int n) const {
        const int first = std::accumulate(labelLengths.begin(), labelLengths.begin() + n, 0);
        return {labels.begin() + first, labels.begin() + first + labelLengths[n]};
    }

    cudnnHandle_t handle = nullptr;
    cudnnCTCLossDescriptor_t ctc = nullptr;
    cudnnTensorDescriptor_t probsDesc = nullptr;
    void *dProbs = nullptr, *dGradients = nullptr, *dCosts = nullptr, *dWorkspace = nullptr;
    // Zero makes the first run() with a nonzero requirement allocate.
    size_t workspaceBytes = 0;
    std::vector<float> activations;
    // Sample 0: a repeated symbol (needs 4 steps); sample 1: no label; sample 2: 4 of the 6 steps.
    std::vector<int> labels{1, 1, 3, 2, 4};
    // The lengths must add up to the size of `labels`, here 3 + 0 + 2 = 5.
    std::vector<int> labelLengths{3, 0, 2};
    std::vector<int> inputLengths{6, 5, 4};
};

TEST_F(LegacyCtcLoss, CostsAndGradientsMatchTheForwardBackwardReference) {
    // In this setup the loss takes its input as probabilities, so the test applies the softmax on
    // the host before uploading.
    ASSERT_EQ(cudnnSetCTCLossDescriptor(ctc, CUDNN_DATA_FLOAT), CUDNN_STATUS_SUCCESS);
    std::vector<float> probs(T * N * A);
    std::vector<std::vector<double>> perSample(N);
    for (int n = 0; n < N; ++n) {
        perSample[n] = softmaxRows(activations, n);
        // Copies the per-sample rows into the batch layout. The doubles stay in perSample for the
        // reference, so only the device side sees values rounded to float.
        for (int t = 0; t < T; ++t)
            for (int a = 0; a < A; ++a) probs[at(t, n, a)] = static_cast<float>(perSample[n][t * A + a]);
    }
    upload(probs);
    // Steps past a sample's input length must be overwritten with 0; the leftover 7 would reveal
    // any that were skipped.
    fillGradients(7.0f);
    ASSERT_EQ(run(dGradients), CUDNN_STATUS_SUCCESS);
    const auto costs = read(dCosts, N), gradients = read(dGradients, T * N * A);

    // The device-label entry point gives the same numbers.
    int *dLabels, *dLabelLengths, *dInputLengths;
    // This entry point takes labels and both length arrays as device pointers, so the host vectors
    // are copied over first.
    cudaMalloc(&dLabels, labels.size() * sizeof(int));
    cudaMalloc(&dLabelLengths, N * sizeof(int));
    cudaMalloc(&dInputLengths, N * sizeof(int));
    cudaMemcpy(dLabels, labels.data(), labels.size() * sizeof(int), cudaMemcpyHostToDevice);
    cudaMemcpy(dLabelLengths, labelLengths.data(), N * sizeof(int), cudaMemcpyHostToDevice);
    cudaMemcpy(dInputLengths, inputLengths.data(), N * sizeof(int), cudaMemcpyHostToDevice);
    // The last argument bounds the label length; 8 leaves room for the longest label here, which
    // has 3 symbols.
    ASSERT_EQ(cudnnSetCTCLossDescriptor_v8(ctc, CUDNN_DATA_FLOAT, CUDNN_LOSS_NORMALIZATION_NONE, CUDNN_NOT_PROPAGATE_NAN, 8),
              CUDNN_STATUS_SUCCESS);
    size_t bytes = 0;
    // This query sees neither labels nor lengths, so the size has to come from the tensor shapes
    // and the descriptor's settings.
    ASSERT_EQ(cudnnGetCTCLossWorkspaceSize_v8(handle, CUDNN_CTC_LOSS_ALGO_NON_DETERMINISTIC, ctc, probsDesc, probsDesc, &bytes),
              CUDNN_STATUS_SUCCESS);
    allocateWorkspace(bytes);
    // Wipes the first call's gradients, so the comparison below cannot pass on stale values.
    fillGradients(7.0f);
    ASSERT_EQ(cudnnCTCLoss_v8(handle, CUDNN_CTC_LOSS_ALGO_NON_DETERMINISTIC, ctc, probsDesc, dProbs, dLabels, dLabelLengths,
                              dInputLengths, dCosts, probsDesc, dGradients, workspaceBytes, dWorkspace),
              CUDNN_STATUS_SUCCESS);
    // Exact equality, not a tolerance: both entry points must give bit-for-bit the same floats for
    // this problem.
    EXPECT_EQ(read(dCosts, N), costs);
    EXPECT_EQ(read(dGradients, T * N * A), gradients);
    cudaFree(dLabels);
    cudaFree(dLabelLengths);
    cudaFree(dInputLengths);

    for (int n = 0; n < N; ++n) {
        const CtcReference r = referenceCtc(perSample[n], labelOf(n), inputLengths[n]);
        // The tolerance is absolute for costs up to 1 and relative above, as float error grows
        // with the size of the cost.
        EXPECT_NEAR(costs[n], r.cost, 1e-4 * std::max(1.0, r.cost)) << n;
        for (int t = 0; t < T; ++t)
            for (int a = 0; a < A; ++a) {
                // Sample 1 uses 5 steps and sample 2 uses 4, so steps 5 and 4 to 5 respectively
                // must be exactly zero.
                if (t >= inputLengths[n]) EXPECT_EQ(gradients[at(t, n, a)], 0.0f) << n << " " << t;
                else EXPECT_NEAR(gradients[at(t, n, a)], r.gradient[t * A + a], 1e-5) << n << " " << t << " " << a;
            }
    }
}

TEST_F(LegacyCtcLoss, SoftmaxNormalisedInputGradientIsTheDerivativeOfTheCost) {
    // Now the library applies the softmax itself, so the raw activations are uploaded and the
    // gradient is taken with respect to them, not to the probabilities.
    ASSERT_EQ(cudnnSetCTCLossDescriptorEx(ctc, CUDNN_DATA_FLOAT, CUDNN_LOSS_NORMALIZATION_SOFTMAX, CUDNN_NOT_PROPAGATE_NAN),
              CUDNN_STATUS_SUCCESS);
    upload(activations);
    ASSERT_EQ(run(dGradients), CUDNN_STATUS_SUCCESS);
    const auto costs = read(dCosts, N), gradients = read(dGradients, T * N * A);
    for (int n = 0; n < N; ++n)
        EXPECT_NEAR(costs[n], referenceCtc(softmaxRows(activations, n), labelOf(n), inputLengths[n]).cost, 1e-4) << n;

    // Central differences of the reference cost in a few activations of sample 0.
    const double h = 1e-3;
    // Sample 0 uses all 6 steps, so the first, a middle and the last step all count. The symbols
    // are the blank and the two that occur in its label.
    for (int t : {0, 2, 5})
        for (int a : {0, 1, 3}) {
            // Moving one activation changes every probability of its step through the softmax, so
            // the whole cost is recomputed from the shifted activations on each side.
            std::vector<float> up = activations, down = activations;
            up[at(t, 0, a)] += h;
            down[at(t, 0, a)] -= h;
            const double numeric = (referenceCtc(softmaxRows(up, 0), labelOf(0), 6).cost -
                                    referenceCtc(softmaxRows(down, 0), labelOf(0), 6).cost) / (2 * h);
            EXPECT_NEAR(gradients[at(t, 0, a)], numeric, 1e-3) << t << " " << a;
        }
}

TEST_F(LegacyCtcLoss, SamplesTooShortForTheirLabelsAreZeroedOrSkipped) {
    inputLengths = {3, 5, 4};  // sample 0 needs 3 symbols + 1 repeat = 4 steps
    upload(activations);
    // Both modes report the same costs and differ only in what happens to the gradients of the
    // sample that does not fit.
    for (cudnnCTCGradMode_t mode : {CUDNN_CTC_ZERO_OOB_GRADIENTS, CUDNN_CTC_SKIP_OOB_GRADIENTS}) {
        ASSERT_EQ(cudnnSetCTCLossDescriptor_v9(ctc, CUDNN_DATA_FLOAT, CUDNN_LOSS_NORMALIZATION_SOFTMAX, mode, 256),
                  CUDNN_STATUS_SUCCESS);
        // Needed before each mode: the first one leaves zeros in sample 0, and the second is
        // recognised by the 7s it leaves in place.
        fillGradients(7.0f);
        ASSERT_EQ(run(dGradients), CUDNN_STATUS_SUCCESS);
        const auto costs = read(dCosts, N), gradients = read(dGradients, T * N * A);
        // No alignment fits 4 required steps into 3, so the probability is 0 and its negative
        // logarithm is plus infinity.
        EXPECT_TRUE(std::isinf(costs[0]) && costs[0] > 0);
        // An empty label is always reachable by emitting blanks only, so its cost stays finite.
        EXPECT_TRUE(std::isfinite(costs[1]));
        // Covers all 6 steps of sample 0, including those past its input length of 3; the mode
        // applies to the whole sample.
        for (int t = 0; t < T; ++t)
            for (int a = 0; a < A; ++a) EXPECT_EQ(gradients[at(t, 0, a)], mode == CUDNN_CTC_ZERO_OOB_GRADIENTS ? 0.0f : 7.0f);
        EXPECT_NE(gradients[at(0, 1, 0)], 7.0f);  // the other samples are still written
    }
}

TEST_F(LegacyCtcLoss, DescriptorRoundTripsAndRefusals) {
    // Sets the descriptor through one version of the interface and reads it back through another,
    // which reports a gradient mode where this setter takes a NaN mode.
    ASSERT_EQ(cudnnSetCTCLossDescriptor_v8(ctc, CUDNN_DATA_FLOAT, CUDNN_LOSS_NORMALIZATION_SOFTMAX, CUDNN_PROPAGATE_NAN, 40),
              CUDNN_STATUS_SUCCESS);
    cudnnDataType_t type;
    cudnnLossNormalizationMode_t normalization;
    cudnnCTCGradMode_t mode;
    int maxLabel = 0;
    ASSERT_EQ(cudnnGetCTCLossDescriptor_v9(ctc, &type, &normalization, &mode, &maxLabel), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(type, CUDNN_DATA_FLOAT);
    EXPECT_EQ(normalization, CUDNN_LOSS_NORMALIZATION_SOFTMAX);
    // The setter above had no gradient mode argument; skipping is what is expected to be read
    // back, even with NaN propagation requested.
    EXPECT_EQ(mode, CUDNN_CTC_SKIP_OOB_GRADIENTS);
    EXPECT_EQ(maxLabel, 40);
    // FLOAT is accepted throughout these tests, while half precision is refused when the
    // descriptor is set, before any loss is run.
    EXPECT_EQ(cudnnSetCTCLossDescriptor(ctc, CUDNN_DATA_HALF), CUDNN_STATUS_NOT_SUPPORTED_DATA_TYPE);
    // A maximum label length of 0 is refused; the other settings are each accepted elsewhere in
    // these tests.
    EXPECT_EQ(cudnnSetCTCLossDescriptor_v9(ctc, CUDNN_DATA_FLOAT, CUDNN_LOSS_NORMALIZATION_NONE, CUDNN_CTC_ZERO_OOB_GRADIENTS, 0),
              CUDNN_STATUS_BAD_PARAM);

    // Restores a valid configuration, so the refusals that follow come from the labels and lengths
    // alone.
    ASSERT_EQ(cudnnSetCTCLossDescriptor(ctc, CUDNN_DATA_FLOAT), CUDNN_STATUS_SUCCESS);
    upload(activations);
    labels[2] = 0;  // the blank is no label
    EXPECT_EQ(run(dGradients), CUDNN_STATUS_BAD_PARAM);
    // Label symbols must lie in 1 to A - 1, so 5 is the first value past the end.
    labels[2] = A;
    EXPECT_EQ(run(dGradients), CUDNN_STATUS_BAD_PARAM);
    // The label is made valid again before the length is broken, so each refusal has a single
    // cause. An input length of 7 exceeds the 6 steps of the tensor.
    labels[2] = 3;
    inputLengths[1] = T + 1;
    EXPECT_EQ(run(dGradients), CUDNN_STATUS_BAD_PARAM);
    inputLengths[1] = 5;
    ASSERT_EQ(run(), CUDNN_STATUS_SUCCESS);  // costs only
    // One byte less than the recorded size must be refused. This relies on run() having left
    // workspaceBytes at exactly the size required; a larger earlier allocation would defeat the
    // check.
    EXPECT_EQ(cudnnCTCLoss(handle, probsDesc, dProbs, labels.data(), labelLengths.data(), inputLengths.data(), dCosts,
                           probsDesc, dGradients, CUDNN_CTC_LOSS_ALGO_DETERMINISTIC, ctc, dWorkspace, workspaceBytes - 1),
              CUDNN_STATUS_BAD_PARAM);

    cudnnTensorDescriptor_t other;
    cudnnCreateTensorDescriptor(&other);
    // A packed time-major layout with 6 symbols, strides {18, 6, 1}. As a gradient descriptor it
    // disagrees with the 5 symbols of the input. It would also need 108 floats where dGradients
    // holds 90, so the call must be refused before anything is written.
    const int dims[3] = {T, N, A + 1}, strides[3] = {N * (A + 1), A + 1, 1};
    cudnnSetTensorNdDescriptor(other, CUDNN_DATA_FLOAT, 3, dims, strides);
    EXPECT_EQ(cudnnCTCLoss(handle, probsDesc, dProbs, labels.data(), labelLengths.data(), inputLengths.data(), dCosts, other,
                           dGradients, CUDNN_CTC_LOSS_ALGO_DETERMINISTIC, ctc, dWorkspace, workspaceBytes),
              CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH);
    cudnnDestroyTensorDescriptor(other);
}

}  // namespace
