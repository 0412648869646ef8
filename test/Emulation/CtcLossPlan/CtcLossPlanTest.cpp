// The CTC loss plan: costs and gradients of batch-major probabilities against a forward-backward
// reference for the full batch and for fewer active rows (re-described once per row count, the
// workspace size cached), the time-major strides it gives cuDNN, moves, and the configuration and
// run checks.
#include "Support/CtcReference.h"
#include "Support/ThrownText.h"

#include "Utilities/TensorOperations/Loss/CudnnCtcLossPlan.h"

#include <cuda_runtime.h>
#include <cudnn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Small enough for the host reference; B must equal the number of label rows in the first test.
constexpr int T = 6, B = 4, C = 5;

// Batch-major offset: a whole row of T * C = 30 values per n, then C = 5 per time step. For
// example at(2, 1, 3) = (1 * 6 + 2) * 5 + 3 = 43.
int at(int t, int n, int c) { return (n * T + t) * C + c; }

using VexaTest::CtcReference;

CtcReference referenceCtc(const std::vector<double> &p, const std::vector<int> &label, int steps) {
    return VexaTest::referenceCtc(p, T, C, label, steps);
}

// Allocates one byte more than needed, so that an empty vector still asks for a non-zero size. The
// caller owns the memory and must cudaFree it. The checks are EXPECT, since ASSERT cannot be used
// in a function that returns a value.
template <typename T_>
T_ *deviceCopy(const std::vector<T_> &values) {
    T_ *device = nullptr;
    EXPECT_EQ(cudaMalloc(&device, values.size() * sizeof(T_) + 1), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(device, values.data(), values.size() * sizeof(T_), cudaMemcpyHostToDevice), cudaSuccess);
    return device;
}

// Not ordered behind work queued on a Stream by itself: synchronize the stream first, or the copy
// may see results that are not finished.
template <typename T_>
std::vector<T_> hostCopy(const T_ *device, size_t count) {
    std::vector<T_> values(count);
    EXPECT_EQ(cudaMemcpy(values.data(), device, count * sizeof(T_), cudaMemcpyDeviceToHost), cudaSuccess);
    return values;
}

// The default of 3 is the longest label in the cost test; the configuration checks pass 255 and
// 256 to probe both sides of the limit.
CudnnCtcLossConfig config(uint32_t maxLabelLength = 3) {
    CudnnCtcLossConfig c;
    c.maxTimeSteps = T, c.batchSize = B, c.numClasses = C, c.maxLabelLength = maxLabelLength;
    return c;
}

// The buffer called probabilities receives raw activations. The reference gets their softmax per
// time step, so the results agree only if the loss normalises its input itself.
TEST(CtcLossPlan, CostsAndGradientsOfTheActiveRows) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    std::vector<float> activations(T * B * C);
    for (float &v : activations) v = uniform(random);
    // Classes 1 to 4 only, since cuDNN takes 0 as the blank. The repeated 2 in the first row needs
    // a blank between its copies, hence at least 4 time steps (1, 2, blank, 2) of the 6 it has.
    const std::vector<std::vector<int>> labels{{1, 2, 2}, {3}, {4, 1}, {2, 3, 1}};
    // Labels are packed without padding: {1,2,2,3,4,1,2,3,1} with lengths {3,1,2,3}. A row's start
    // is the sum of the lengths before it, so row 2 starts at 4, and a run with fewer active rows
    // reads a prefix.
    std::vector<int> flat, labelLengths, inputLengths{6, 5, 6, 4};
    for (const auto &label : labels) {
        flat.insert(flat.end(), label.begin(), label.end());
        labelLengths.push_back(static_cast<int>(label.size()));
    }
    float *probabilities = deviceCopy(activations);
    int *dLabels = deviceCopy(flat), *dLabelLengths = deviceCopy(labelLengths), *dInputLengths = deviceCopy(inputLengths);
    // A CTC cost is a negative log probability and cannot be -7, so a row the run failed to write
    // shows up in the comparison.
    float *costs = deviceCopy(std::vector<float>(B, -7.0f)), *gradients = deviceCopy(std::vector<float>(T * B * C, 0.0f));
    Stream stream(0);
    CudnnCtcLossPlan plan(config(), stream);
    void *workspace = nullptr;
    ASSERT_EQ(cudaMalloc(&workspace, plan.getWorkspaceSizeInBytes() + 1), cudaSuccess);

    // Full batch, then a new row count, then the same count again: the number of cached workspace
    // sizes should go 1, 2, 2.
    for (const uint32_t active : {4u, 3u, 3u}) {
        SCOPED_TRACE(active);
        plan.run(probabilities, dLabels, dLabelLengths, dInputLengths, costs, gradients, workspace,
                 plan.getWorkspaceSizeInBytes(), active, stream);
        stream.synchronize();
        EXPECT_EQ(plan.getCurrentBatchSize(), active);
        const std::vector<float> cost = hostCopy(costs, B), gradient = hostCopy(gradients, T * B * C);
        for (uint32_t n = 0; n < active; ++n) {
            // Softmax over the classes of each time step, in double, for row n alone; the result
            // is indexed t * C + c, without the batch offset that at() adds.
            std::vector<double> p(T * C);
            for (int t = 0; t < T; ++t) {
                double sum = 0;
                for (int c = 0; c < C; ++c) sum += std::exp(activations[at(t, n, c)]);
                for (int c = 0; c < C; ++c) p[t * C + c] = std::exp(activations[at(t, n, c)]) / sum;
            }
            const CtcReference r = referenceCtc(p, labels[n], inputLengths[n]);
            EXPECT_NEAR(cost[n], r.cost, 1e-4) << n;
            // Steps past the row's input length are not compared; row 1 has 5 steps, so its step 5
            // is left out.
            for (int t = 0; t < inputLengths[n]; ++t)
                for (int c = 0; c < C; ++c) ASSERT_NEAR(gradient[at(t, n, c)], r.gradient[t * C + c], 1e-4) << n << "," << t;
        }
        // Three rows are described once: the second run with 3 rows queries nothing new.
        EXPECT_EQ(plan.cachedWorkspaceSizeCount(), active == 4 ? 1u : 2u);
    }
    // The workspace must hold the full-batch size even when the active rows would need less.
    if (plan.getWorkspaceSizeInBytes() > 0)
        EXPECT_NE(thrownText([&] {
                      // One byte short is refused although only 3 rows are active. The guard above
                      // skips a size of 0, where subtracting 1 would wrap to a huge value.
                      plan.run(probabilities, dLabels, dLabelLengths, dInputLengths, costs, gradients, workspace,
                               plan.getWorkspaceSizeInBytes() - 1, 3, stream);
                  }).find("workspaceSizeBytes >= workspaceSizeInBytes"),
                  std::string::npos);
    EXPECT_NE(thrownText([&] {
                  plan.run(probabilities, dLabels, dLabelLengths, dInputLengths, costs, gradients, workspace,
                           plan.getWorkspaceSizeInBytes(), 5, stream);
              }).find("activeBatchSize >= 1 && activeBatchSize <= config.batchSize"),
              std::string::npos);

    // A moved plan takes everything; the source fails every run at its descriptors.
    CudnnCtcLossPlan moved(std::move(plan));
    // Reading the moved-from plan is deliberate: its size and cache must be reset, not merely left
    // unspecified.
    EXPECT_EQ(plan.getWorkspaceSizeInBytes(), 0u);
    EXPECT_EQ(plan.cachedWorkspaceSizeCount(), 0u);
    // A workspace size of 0 matches the emptied plan and one row is a valid count, so the missing
    // descriptor is what stops the run.
    EXPECT_NE(thrownText([&] {
                  plan.run(probabilities, dLabels, dLabelLengths, dInputLengths, costs, gradients, workspace, 0, 1, stream);
              }).find("probabilitiesDesc != nullptr"),
              std::string::npos);
    // Two rows have not been used before, so the moved plan must still be able to describe a new
    // row count, not just replay cached ones.
    EXPECT_NO_THROW(moved.run(probabilities, dLabels, dLabelLengths, dInputLengths, costs, gradients, workspace,
                              moved.getWorkspaceSizeInBytes(), 2, stream));
    // The last run may still be using these buffers on the stream; it must finish before they are
    // freed.
    stream.synchronize();
    for (void *p : {static_cast<void *>(probabilities), static_cast<void *>(dLabels), static_cast<void *>(dLabelLengths),
                    static_cast<void *>(dInputLengths), static_cast<void *>(costs), static_cast<void *>(gradients), workspace})
        cudaFree(p);
}

// The dimensions are listed as time, batch, class, while memory stays batch-major; the strides
// carry the difference. Classes are adjacent (1), a time step is 29 values on, and a batch row is
// 50 * 29 = 1450 values on.
TEST(CtcLossPlan, DescribesBatchMajorMemoryInTimeMajorOrder) {
    CudnnCtcLossConfig c;
    c.maxTimeSteps = 50, c.batchSize = 8, c.numClasses = 29, c.maxLabelLength = 10;
    const CudnnCtcLossPlan plan(c, Stream(0));
    int rank = 0, dims[3], strides[3];
    cudnnDataType_t type;
    ASSERT_EQ(cudnnGetTensorNdDescriptor(plan.getProbabilitiesDescriptor(), 3, &type, &rank, dims, strides), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<int>(dims, dims + 3), (std::vector<int>{50, 8, 29}));
    EXPECT_EQ(std::vector<int>(strides, strides + 3), (std::vector<int>{29, 1450, 1}));
}

TEST(CtcLossPlan, ConfigurationChecks) {
    const auto failedCheck = [](const CudnnCtcLossConfig &c) {
        return thrownText([&] { CudnnCtcLossPlan::validateConfig(c); });
    };
    EXPECT_NO_THROW(CudnnCtcLossPlan::validateConfig(config(255)));
    // Each entry starts from a valid configuration and breaks one condition, given as the text the
    // failure must contain. In the last, 2147483647 / 7 + 1 = 306783379 rows of 7 classes make
    // 2147483653, just above the int maximum.
    const struct {
        CudnnCtcLossConfig config;
        const char *condition;
    } cases[] = {
        {config(256), "config.maxLabelLength < 256"},
        {[] { auto c = config(); c.numClasses = 1; return c; }(), "config.numClasses > 1"},
        {[] { auto c = config(); c.maxTimeSteps = 0; return c; }(), "config.maxTimeSteps > 0"},
        {[] { auto c = config(); c.dataType = DataType::FP16; return c; }(), "config.dataType == DataType::FP32"},
        {[] { auto c = config(); c.numClasses = 7; c.batchSize = 2147483647u / 7 + 1; return c; }(),
         "config.batchSize <= static_cast<uint32_t>(numeric_limits<int>::max()) / config.numClasses"},
    };
    // rfind with position 0 can match only at the start, so this tests the prefix of the message.
    for (const auto &c : cases) {
        const std::string text = failedCheck(c.config);
        EXPECT_EQ(text.rfind("Vexa check failed: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.condition), std::string::npos) << text;
    }
    // The configuration is valid here, so the default-constructed stream is the only thing the
    // constructor can refuse.
    auto uninitialised = config();
    EXPECT_NE(thrownText([&] { CudnnCtcLossPlan(uninitialised, Stream()); }).find("stream.isInitialized()"), std::string::npos);
}

}  // namespace
