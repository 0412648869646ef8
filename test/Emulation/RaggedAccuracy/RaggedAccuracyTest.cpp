// Ragged accuracy counts on the emulated GPU: workspace sizing, binary and categorical counts against
// host counts for every lane count, grid size and index of the argmax rules, refusals, empty batches.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RaggedAccuracy.h"

#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::deviceTensor;
using VexaTest::readScalar;
using VexaTest::thrownText;

TensorPlacement gpu() { return TensorPlacement(TensorPlacement::MemDevices::GPU, 0); }

// GoogleTest builds a new fixture for each test, so the stream and the two result scalars are
// shared by the calls within one test only. Each successful call overwrites both scalars, so a
// count has to be read before the next call reuses them.
class RaggedAccuracyTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    // Runs before the fixture's members are destroyed, so host functions still queued finish while
    // the stream and the result tensors exist.
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
    Tensor correct{gpu(), TensorDescriptor(DataType::FP32, {1})};
    Tensor tokens{gpu(), TensorDescriptor(DataType::FP32, {1})};
    // Sized by the same function that WorkspaceSizing checks. The binary entry uses a class count
    // of 1, the categorical one its real class count.
    Tensor workspaceFor(uint64_t capacity, uint64_t classes) {
        return Tensor(gpu(), raggedAccuracyStatisticsWorkspaceDescriptor(capacity, classes));
    }
};

TEST_F(RaggedAccuracyTest, WorkspaceSizing) {
    // Each row is capacity, classes and expected length. The lengths equal capacity x classes /
    // 2048, rounded up and held to 4096: 2049 x 1 gives 2, 1000 x 3 = 3000 gives 2, and 10000000 x
    // 1 would need 4883 but gets 4096.
    const std::tuple<uint64_t, uint64_t, uint64_t> cases[] = {
        {1, 1, 1}, {2048, 1, 1}, {2049, 1, 2}, {10000000, 1, 4096}, {1000, 3, 2}, {100000, 1000, 4096}, {100, 2, 1}};
    for (const auto &[capacity, classes, length] : cases)
        EXPECT_EQ(raggedAccuracyStatisticsWorkspaceDescriptor(capacity, classes).getDimensions(),
                  std::vector<uint64_t>{length});
    // Both arguments are zero here, so the expected text also fixes the order of the checks:
    // capacity before classes.
    EXPECT_EQ(thrownText([] { raggedAccuracyStatisticsWorkspaceDescriptor(0, 0); }),
              "Ragged accuracy max_total_values must be non-zero.");
    EXPECT_EQ(thrownText([] { raggedAccuracyStatisticsWorkspaceDescriptor(4, 0); }),
              "Ragged accuracy workspace num_classes must be non-zero.");
    // 8388608 / 2048 is exactly 4096, the largest count that is reached without the cap.
    EXPECT_EQ(raggedBinaryAccuracyPartialBlockCountForBenchmark(8388608), 4096u);
    // 17 classes are one too many for 16 lanes, so the next power of two is expected.
    EXPECT_EQ(raggedCategoricalAccuracyLanesPerTokenForBenchmark(17), 32u);
    // 100000 x 3 = 300000 scores over 2048 is 146.5, rounded up to 147. The next case has 3000
    // scores and gives 2.
    EXPECT_EQ(raggedCategoricalAccuracyPartialBlockCountForBenchmark(100000, 3, 0), 147u);
    EXPECT_EQ(raggedCategoricalAccuracyPartialBlockCountForBenchmark(1000, 3, 8), 2u);
    EXPECT_EQ(thrownText([] { raggedCategoricalAccuracyLanesPerTokenForBenchmark(1); }),
              "Ragged CategoricalAccuracy requires at least two classes.");
}

TEST_F(RaggedAccuracyTest, BinaryCountsMatchAHostCountForEveryGridSize) {
    // 5000 values need three workspace elements (5000 / 2048 rounded up). The block counts used
    // below depend on this: 3 still fits and 4 is refused.
    constexpr uint64_t capacity = 5000;
    // A fixed seed keeps runs repeatable. The expected counts come from the same vectors that are
    // uploaded, so no particular random values are assumed.
    std::mt19937 generator(2);
    std::vector<float> predictions(capacity), labels(capacity);
    for (uint64_t i = 0; i < capacity; ++i) {
        predictions[i] = std::uniform_real_distribution<float>(0, 1)(generator);
        labels[i] = float(generator() % 2);
    }
    // These overrides have to follow the loop, which would otherwise replace them with random
    // values. With one active value, row 0 alone decides the count, so the 0.5 threshold is tested
    // by itself.
    predictions[0] = 0.5f, labels[0] = 1;           // exactly 0.5 is class 1
    predictions[1] = std::nanf(""), labels[1] = 0;  // NaN is class 0
    labels[2] = 2;                                  // never correct, still scored
    labels[3] = -0.0f, predictions[3] = 0.1f;       // -0 is class 0
    Tensor p = deviceTensor(DataType::FP32, {capacity, 1}, predictions);
    Tensor l = deviceTensor(DataType::FP32, {capacity, 1}, labels);
    Tensor workspace = workspaceFor(capacity, 1);
    // 2048 and 2049 lie on either side of the point where a second partial count is needed; 0 and
    // 5000 are the empty and the full batch.
    for (uint64_t active : {uint64_t{0}, uint64_t{1}, uint64_t{2048}, uint64_t{2049}, uint64_t{5000}}) {
        uint64_t expected = 0;
        // The host rule needs no special cases: NaN >= 0.5f is false and gives class 0, -0.0f
        // equals 0.0f, and a label of 2 equals neither class.
        for (uint64_t i = 0; i < active; ++i)
            expected += ((predictions[i] >= 0.5f ? 1.0f : 0.0f) == labels[i]);
        raggedBinaryAccuracyStatistics(p, l, workspace, correct, tokens, active, capacity, stream);
        EXPECT_EQ(readScalar(correct), float(expected)) << active;
        EXPECT_EQ(readScalar(tokens), float(active));
        // One block must sum the whole prefix itself, while three use every workspace element.
        // With 0 or 1 active values, three blocks outnumber the values and the total must still be
        // right.
        for (uint32_t blocks : {1u, 3u}) {
            raggedBinaryAccuracyStatisticsForBenchmark(p, l, workspace, correct, tokens, active, capacity, blocks,
                                                       stream);
            EXPECT_EQ(readScalar(correct), float(expected)) << active << " in " << blocks << " blocks";
        }
    }
    // Only 10 values are active, so it is the workspace length of 3 that rules out four blocks,
    // not the amount of work.
    EXPECT_EQ(thrownText([&] {
                  raggedBinaryAccuracyStatisticsForBenchmark(p, l, workspace, correct, tokens, 10, capacity, 4, stream);
              }),
              "Ragged BinaryAccuracy benchmark partial count exceeds workspace capacity.");
}

/// The host argmax: class 0 if its value is NaN, else the first class of the largest non-NaN value.
template <typename T>
uint64_t hostArgmax(const std::vector<T> &row) {
    // Comparisons are made in float for every T. The row must hold at least one class, because
    // row[0] is read without a check.
    auto value = [](T v) { return static_cast<float>(v); };
    if (std::isnan(value(row[0])))
        return 0;
    uint64_t best = 0;
    // The strict comparison keeps the earliest class of a tie: {0, 5, 2, 5} stays at class 1 when
    // class 3 is reached.
    for (uint64_t c = 1; c < row.size(); ++c)
        if (!std::isnan(value(row[c])) && value(row[c]) > value(row[best]))
            best = c;
    return best;
}

TEST_F(RaggedAccuracyTest, CategoricalArgmaxRulesHoldForEveryLaneCount) {
    // One token per row. The predicted class is written by hand rather than taken from hostArgmax,
    // so the rules are stated independently of that helper.
    struct Row {
        std::vector<float> scores;
        uint64_t predicted;
    };
    const float nan = std::nanf(""), inf = INFINITY;
    std::vector<float> forty(40, 0.0f);
    std::vector<float> sameLane = forty, otherLanes = forty;
    // Classes 1 and 33 are 32 apart, so they have the same remainder for every lane count tested.
    // Classes 4 and 7 differ by an odd number, so their remainders differ for each of them. The
    // lower class must win in both cases.
    sameLane[1] = sameLane[33] = 9;
    otherLanes[4] = otherLanes[7] = 9;
    // In {1, nan, 3} the NaN is passed over and class 2 wins, while a NaN in class 0 wins
    // outright. {-0.0f, 0.0f} is a tie, since the two zeros compare equal, and so goes to class 0.
    const Row rows[] = {{{nan, 5, 6}, 0}, {{1, nan, 3}, 2}, {{-inf, nan, nan}, 0}, {{0, 5, 2, 5}, 1},
                        {{-0.0f, 0.0f}, 0}, {{1, inf, inf}, 1}, {sameLane, 1},         {otherLanes, 4}};
    for (const Row &row : rows) {
        const uint64_t classes = row.scores.size();
        SCOPED_TRACE(classes);
        Tensor p = deviceTensor(DataType::FP32, {1, classes}, row.scores);
        // The rows have 2, 3 or 40 classes, so the lane counts cover both more lanes than classes
        // and many classes per lane.
        for (uint32_t lanes : {2u, 4u, 8u, 16u, 32u}) {
            // The second label is the next class, wrapping at the end: predicted 2 of 3 gives 3 %
            // 3 = 0. With at least two classes it always differs from the prediction, so the count
            // must be 1 and then 0.
            for (int32_t label : {int32_t(row.predicted), int32_t(row.predicted + 1) % int32_t(classes)}) {
                Tensor l = deviceTensor(DataType::INT32, {1, 1}, std::vector<int32_t>{label});
                Tensor workspace = workspaceFor(1, classes);
                raggedCategoricalAccuracyStatisticsForBenchmark(p, l, workspace, correct, tokens, 1, 1, classes,
                                                                RaggedCategoricalLabelFormat::CLASS_INDEX, 0, lanes,
                                                                stream);
                EXPECT_EQ(readScalar(correct), uint64_t(label) == row.predicted ? 1.0f : 0.0f) << lanes;
            }
        }
    }
}

TEST_F(RaggedAccuracyTest, CategoricalCountsMatchAHostCountForBothLabelFormats) {
    std::mt19937 generator(7);
    // The widths include an exact power of two, 17 just above one, and 40, which exceeds the
    // largest lane count of 32.
    for (uint64_t classes : {uint64_t{2}, uint64_t{3}, uint64_t{10}, uint64_t{17}, uint64_t{40}}) {
        SCOPED_TRACE(classes);
        // Rows 613 to 699 hold real scores and labels too but are left out of the expected counts,
        // so reading past the active prefix can change the result.
        constexpr uint64_t capacity = 700, active = 613;
        std::vector<__half> scores(capacity * classes);
        std::vector<float> perClass(capacity * classes, 0.0f);
        std::vector<int16_t> indices(capacity);
        uint64_t expectedIndex = 0, expectedPerClass = 0;
        for (uint64_t t = 0; t < capacity; ++t) {
            std::vector<float> row(classes);
            for (uint64_t c = 0; c < classes; ++c) {
                // The values 0 to 4 are exact in FP16, so the host argmax on floats sees the same
                // ordering and ties as the uploaded halves.
                row[c] = float(generator() % 5);  // small integers: many ties
                scores[t * classes + c] = __float2half(row[c]);
            }
            const uint64_t predicted = hostArgmax(row);
            // About a third of the labels are set to the prediction. The rest run from -1 to
            // classes - 1: a remainder of 0 minus 1 wraps in unsigned arithmetic and becomes -1 as
            // int16_t.
            indices[t] = int16_t(generator() % 3 == 0 ? predicted : (generator() % (classes + 1)) - 1);
            const uint64_t hot = generator() % classes;
            perClass[t * classes + hot] = 1.0f;
            if (t < active) {
                // The sign is tested before the cast to unsigned. A label of -1 is never correct,
                // yet its token still counts, as the expected token total is the whole active
                // prefix.
                expectedIndex += indices[t] >= 0 && uint64_t(indices[t]) == predicted;
                expectedPerClass += hot == predicted;
            }
        }
        Tensor p = deviceTensor(DataType::FP16, {capacity, classes}, scores);
        Tensor index = deviceTensor(DataType::INT16, {capacity, 1}, indices);
        Tensor rows = deviceTensor(DataType::FP32, {capacity, classes}, perClass);
        Tensor workspace = workspaceFor(capacity, classes);
        raggedCategoricalAccuracyStatistics(p, index, workspace, correct, tokens, active, capacity, classes,
                                            RaggedCategoricalLabelFormat::CLASS_INDEX, stream);
        EXPECT_EQ(readScalar(correct), float(expectedIndex));
        EXPECT_EQ(readScalar(tokens), float(active));
        // The format is a cast 7 instead of a named enumerator, and the per-class count is
        // expected from it.
        raggedCategoricalAccuracyStatistics(p, rows, workspace, correct, tokens, active, capacity, classes,
                                            static_cast<RaggedCategoricalLabelFormat>(7), stream);
        EXPECT_EQ(readScalar(correct), float(expectedPerClass));
        // Forces one block and 32 lanes, even for 2 classes, and must agree with the count from
        // the launch's own choice.
        raggedCategoricalAccuracyStatisticsForBenchmark(p, rows, workspace, correct, tokens, active, capacity, classes,
                                                        RaggedCategoricalLabelFormat::PER_CLASS, 1, 32, stream);
        EXPECT_EQ(readScalar(correct), float(expectedPerClass));
    }
}

TEST_F(RaggedAccuracyTest, EntriesRefuseBadArgumentsAndClearEmptyBatches) {
    constexpr uint64_t capacity = 8;
    Tensor p = deviceTensor(DataType::FP32, {capacity, 3}, std::vector<float>(24, 0));
    Tensor l = deviceTensor(DataType::UINT8, {capacity, 1}, std::vector<uint8_t>(8, 0));
    Tensor workspace = workspaceFor(capacity, 3);
    // Tensors are taken by value so that a case can pass a temporary. Token output, capacity and
    // stream stay fixed, and each case below changes only what its message is about.
    auto categorical = [&](Tensor predictions, Tensor labels, Tensor work, Tensor correctCount, uint64_t active,
                           uint64_t classes, RaggedCategoricalLabelFormat format) {
        return thrownText([&] {
            raggedCategoricalAccuracyStatistics(predictions, labels, work, correctCount, tokens, active, capacity,
                                                classes, format, stream);
        });
    };
    const auto classIndex = RaggedCategoricalLabelFormat::CLASS_INDEX;
    EXPECT_EQ(categorical(p, l, workspace, correct, 9, 3, classIndex),
              "Ragged accuracy active_value_count exceeds packed capacity.");
    EXPECT_EQ(categorical(p, l, workspace, Tensor(gpu(), TensorDescriptor(DataType::FP16, {1})), 1, 3, classIndex),
              "Ragged accuracy sufficient statistics must be FP32 scalars.");
    // 8 x 3 = 24 scores need a workspace of length 1, so the shape is right here and only the
    // dtype is wrong.
    EXPECT_EQ(categorical(p, l, Tensor(gpu(), TensorDescriptor(DataType::INT64, {1})), correct, 1, 3, classIndex),
              "Ragged accuracy partial-correct-count workspace has the wrong descriptor.");
    EXPECT_EQ(categorical(p, deviceTensor(DataType::FP32, {capacity, 1}, std::vector<float>(8)), workspace, correct, 1,
                          3, classIndex),
              "Ragged CategoricalAccuracy class-index labels must use an integer dtype.");
    EXPECT_EQ(categorical(p, l, workspace, correct, 1, 3, RaggedCategoricalLabelFormat::PER_CLASS),
              "Ragged CategoricalAccuracy per-class labels must match prediction class width.");
    // The predictions are still three wide, so the expected text also shows that the class count
    // is checked before it is compared with that width.
    EXPECT_EQ(categorical(p, l, workspaceFor(capacity, 1), correct, 1, 1, classIndex),
              "Ragged CategoricalAccuracy requires at least two classes.");
    // Same dtype and shape as the accepted labels; only the placement differs.
    Tensor hostLabels(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::UINT8, {8, 1}));
    EXPECT_EQ(categorical(p, hostLabels, workspace, correct, 1, 3, classIndex),
              "ragged accuracy labels must be a GPU tensor.");
    Tensor binaryWorkspace = workspaceFor(capacity, 1);
    EXPECT_EQ(thrownText([&] {
                  raggedBinaryAccuracyStatistics(p, l, binaryWorkspace, correct, tokens, 1, capacity, stream);
              }),
              "Ragged BinaryAccuracy predictions and labels must contain one scalar per packed token.");
    // An empty batch clears both outputs, after every check, whatever lanes a benchmark asks for.
    ASSERT_EQ(cudaMemset(correct.getMemPtr<void>(), 0x7F, 4), cudaSuccess);
    // cudaMemset on device memory may return before the fill is done. Waiting here makes sure the
    // 0x7F bytes, a huge float, are in place first, so a zero read later must come from the call
    // under test.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Three lanes are not a valid choice, yet the empty batch accepts them. The same call with one
    // active token is refused just below.
    raggedCategoricalAccuracyStatisticsForBenchmark(p, l, workspace, correct, tokens, 0, capacity, 3, classIndex, 0, 3,
                                                    stream);
    EXPECT_EQ(readScalar(correct), 0.0f);
    EXPECT_EQ(readScalar(tokens), 0.0f);
    EXPECT_EQ(thrownText([&] {
                  raggedCategoricalAccuracyStatisticsForBenchmark(p, l, workspace, correct, tokens, 1, capacity, 3,
                                                                  classIndex, 0, 3, stream);
              }),
              "Ragged CategoricalAccuracy benchmark lanes-per-token must be 2, 4, 8, 16, or 32.");
}

}  // namespace
