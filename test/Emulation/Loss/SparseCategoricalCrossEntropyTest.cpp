// Sparse categorical cross-entropy with logits: per-row loss and gradient against a host softmax,
// invalid rows (label out of range, ignore index, mask), the device-resident active count, checks.
#include "LossTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Loss/SparseCategoricalCrossEntropyWithLogitsLoss.h"

#include <cmath>
#include <random>

namespace LossTest {
namespace {

using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Runs the sparse cross-entropy kernels on host-supplied rows and returns the loss and gradient
// for comparison with a softmax computed in double. One helper serves both entry points: passing a
// host count selects the ragged launch, which reads the count from device memory, and passing none
// selects the dense launch. Outputs are prefilled, so a row set to zero can be told from a row not
// written at all. The last test feeds bad arguments and matches the text of the check that fails.
struct SparseRun {
    std::vector<float> loss, gradient;
};

/// Runs fp32 logits and outputs with uint32 labels and an fp32 mask; loss and gradient start at 42.
SparseRun runSparse(const std::vector<uint32_t> &labels, const std::vector<float> &logits, uint32_t numClasses,
                    const std::vector<float> *mask, const void *activeCountHost, DataType countType, float weight,
                    bool hasIgnoreIndex, uint32_t ignoreIndex, Stream stream) {
    const uint32_t rows = static_cast<uint32_t>(labels.size());
    DeviceBuffer<uint32_t> labelBuffer(labels);
    DeviceBuffer<float> logitBuffer(logits);
    // Without a mask, ones are uploaded to keep the pointer valid, and the launch is told through
    // its mask flag that none is in use.
    DeviceBuffer<float> maskBuffer(mask != nullptr ? *mask : std::vector<float>(rows, 1.0f));
    DeviceBuffer<float> lossBuffer(std::vector<float>(rows, 42.0f));
    DeviceBuffer<float> gradientBuffer(std::vector<float>(logits.size(), 42.0f));
    // One 64-bit slot holds either count type; for a 32-bit count just the first 4 bytes are
    // copied in, and countType tells the kernel how to read them.
    DeviceBuffer<uint64_t> countBuffer(1);
    if (activeCountHost != nullptr)
        EXPECT_EQ(cudaMemcpy(countBuffer.get(), activeCountHost, countType == DataType::UINT64 ? 8 : 4,
                             cudaMemcpyHostToDevice),
                  cudaSuccess);
    if (activeCountHost != nullptr)
        launchRaggedSparseCategoricalCrossEntropyWithLogits<uint32_t, float, float, float>(
            labelBuffer.get(), logitBuffer.get(), maskBuffer.get(), lossBuffer.get(), gradientBuffer.get(),
            countBuffer.get(), countType, numClasses, rows, true, 1, weight, hasIgnoreIndex, ignoreIndex,
            mask != nullptr, stream);
    else
        launchSparseCategoricalCrossEntropyWithLogits<uint32_t, float, float, float>(
            labelBuffer.get(), logitBuffer.get(), maskBuffer.get(), lossBuffer.get(), gradientBuffer.get(),
            numClasses, rows, true, 1, weight, hasIgnoreIndex, ignoreIndex, mask != nullptr, stream);
    return {lossBuffer.read(), gradientBuffer.read()};
}

TEST_F(LossFixture, SparseCrossEntropyMatchesAHostSoftmaxOverLongRows) {
    constexpr uint32_t numClasses = 1000, rows = 3;
    std::mt19937 generator(4);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> logits(numClasses * rows);
    for (float &x : logits)
        x = normal(generator) + 40.0f;  // large enough that a softmax without the max would overflow
    // The labels include the last class, 999, and the first, 0, so both ends of a row are used as
    // targets.
    const std::vector<uint32_t> labels{5, 999, 0};
    const SparseRun run = runSparse(labels, logits, numClasses, nullptr, nullptr, DataType::UINT32, 0.5f, false, 0,
                                    stream);
    for (uint32_t r = 0; r < rows; ++r) {
        // The reference subtracts the row's maximum m before exponentiating, which keeps each term
        // at most 1. The loss is then weight * (m + log(sum) - logit of the label): four logits of
        // 1 and weight 1 would give 1 + log 4 - 1 = log 4.
        double m = -INFINITY, sum = 0;
        for (uint32_t c = 0; c < numClasses; ++c)
            m = std::max(m, double(logits[r * numClasses + c]));
        for (uint32_t c = 0; c < numClasses; ++c)
            sum += std::exp(logits[r * numClasses + c] - m);
        EXPECT_NEAR(run.loss[r], 0.5 * (m + std::log(sum) - logits[r * numClasses + labels[r]]), 1e-4);
        for (uint32_t c = 0; c < numClasses; ++c) {
            const double p = std::exp(logits[r * numClasses + c] - m) / sum;
            // The comparison counts as 1 at the label and 0 elsewhere, so the gradient is the
            // weight 0.5 times softmax minus one-hot.
            ASSERT_NEAR(run.gradient[r * numClasses + c], 0.5 * (p - (c == labels[r])), 1e-6) << r << "," << c;
        }
    }
}

TEST_F(LossFixture, SparseCrossEntropySwitchesRowsOffAndHonoursTheActiveCount) {
    constexpr uint32_t numClasses = 4;
    // Rows: valid; label == numClasses; ignored label; mask 0.5 (off); mask 0.51 (on); NaN logit.
    const std::vector<uint32_t> labels{1, 4, 2, 0, 0, 3};
    // Equal logits make each class probability 0.25, so a live row without NaN costs log 4, about
    // 1.386, and has gradient -0.75 at its label.
    std::vector<float> logits(6 * numClasses, 1.0f);
    logits[5 * numClasses + 1] = std::nanf("");
    const std::vector<float> mask{1, 1, 0, 0.5f, 0.51f, 1};
    const SparseRun run = runSparse(labels, logits, numClasses, &mask, nullptr, DataType::UINT32, 1.0f, true, 2,
                                    stream);
    EXPECT_NEAR(run.loss[0], std::log(4.0f), 1e-6f);
    EXPECT_NEAR(run.gradient[1], 0.25f - 1.0f, 1e-6f);
    // Rows switched off are not skipped: zeros must replace the prefilled 42 in both the loss and
    // the gradient.
    for (uint32_t r : {1u, 2u, 3u}) {
        EXPECT_EQ(run.loss[r], 0.0f) << r;
        for (uint32_t c = 0; c < numClasses; ++c)
            EXPECT_EQ(run.gradient[r * numClasses + c], 0.0f);
    }
    EXPECT_NEAR(run.loss[4], std::log(4.0f), 1e-6f);
    // Three equal logits remain, so the loss is log 3, about 1.099.
    EXPECT_NEAR(run.loss[5], std::log(3.0f), 1e-6f);  // the NaN class takes no part
    EXPECT_EQ(run.gradient[5 * numClasses + 1], 0.0f);

    // A device count of 3 leaves rows 3.. as they were; a uint64 count of 2^32 + 1 is not cut.
    const uint32_t three = 3;
    const SparseRun partial = runSparse(labels, logits, numClasses, nullptr, &three, DataType::UINT32, 1.0f, false,
                                        0, stream);
    EXPECT_NEAR(partial.loss[0], std::log(4.0f), 1e-6f);
    // Rows at or past the active count keep their prefilled value, unlike invalid rows inside the
    // count, which are zeroed.
    for (uint32_t r = 3; r < 6; ++r)
        EXPECT_EQ(partial.loss[r], 42.0f);
    // Cut to 32 bits this count would be 1 and row 4 would still hold 42. It also exceeds the six
    // rows present.
    const uint64_t wide = (uint64_t{1} << 32) + 1;
    const SparseRun all = runSparse(labels, logits, numClasses, nullptr, &wide, DataType::UINT64, 1.0f, false, 0,
                                    stream);
    EXPECT_NEAR(all.loss[4], std::log(4.0f), 1e-6f);
}

TEST_F(LossFixture, SparseCrossEntropyChecksItsArgumentsInOrder) {
    // A host array is enough to supply non-null pointers, because each call below must throw
    // before anything is launched.
    float buffer[4] = {};
    // Returns the text thrown by a dense launch; the parameters are the arguments the cases vary,
    // the rest stay valid.
    auto dense = [&](uint32_t numClasses, uint32_t rows, void *labels, bool computeGradient, void *gradient) {
        return thrownText([&] {
            launchSparseCategoricalCrossEntropyWithLogits<uint8_t, float, float, uint8_t>(
                labels, buffer, nullptr, buffer, gradient, numClasses, rows, computeGradient, 1, 1.0f, false, 0, false,
                stream);
        });
    };
    // The labels are null as well, so this also shows that the class count is checked before the
    // pointer.
    EXPECT_TRUE(isFailedCheck(dense(1, 1, nullptr, false, nullptr), "numClasses > 1"));
    EXPECT_TRUE(isFailedCheck(dense(2, 0, buffer, false, nullptr), "rowCapacity > 0"));
    EXPECT_TRUE(isFailedCheck(dense(2, 1, nullptr, false, nullptr), "labels_d != nullptr"));
    // A null gradient is refused only when a gradient is asked for; the earlier calls pass null
    // with computeGradient false.
    EXPECT_TRUE(isFailedCheck(dense(2, 1, buffer, true, nullptr), "!computeGradient || gradient_d != nullptr"));
    // The class count of 1 is invalid too, yet the missing count pointer must be reported first.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  launchRaggedSparseCategoricalCrossEntropyWithLogits<uint8_t, float, float, uint8_t>(
                                      buffer, buffer, nullptr, buffer, nullptr, nullptr, DataType::UINT32, 1, 1,
                                      false, 1, 1.0f, false, 0, false, stream);
                              }),
                              "activeCount_d != nullptr"));
    // Calls the shared implementation directly with a signed count type, which must be turned down
    // even though the count pointer is set.
    EXPECT_TRUE(VexaTest::contains(
        thrownText([&] {
            launchSparseCategoricalCrossEntropyWithLogitsImpl<uint8_t, float, float, uint8_t>(
                buffer, buffer, nullptr, buffer, nullptr, buffer, DataType::INT32, 2, 1, false, 1, 1.0f, false, 0,
                false, stream);
        }),
        "activeCountDataType == VexaImplementation::DataType::UINT32"));
}

}  // namespace
}  // namespace LossTest
