// Dense categorical accuracy: the lane-order argmax rules, class-index labels in their own
// signedness, exact integer counting, against a host count over several grid shapes.
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/TensorOperations/Misc/ComputeCategoricalAccuracy.h"

#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using VexaImplementation::Stream;

// Checks dense categorical accuracy on the device against a host model of its argmax. Scores,
// labels and a workspace of one byte per item are uploaded as raw device memory, a launch writes
// one float, and the test synchronises, copies it back and frees the memory. Labels come either as
// class indices or as one value per class, and in the second form they go through the same argmax
// as the scores. The tie and NaN rules matter because many test scores are equal, so a plain
// left-to-right argmax would give a different count.
template <typename T>
T *upload(const std::vector<T> &values) {
    // The caller owns the returned device memory and has to release it with cudaFree. The extra
    // byte in the request keeps its size above zero even for an empty vector.
    void *memory = nullptr;
    EXPECT_EQ(cudaMalloc(&memory, values.size() * sizeof(T) + 1), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(memory, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    return static_cast<T *>(memory);
}

/// The class the kernels choose: lanes visited in order, each lane holding the first of its greatest
/// values (a NaN held by a lane stays, a NaN met later is passed over).
uint32_t laneOrderArgmax(const std::vector<float> &row) {
    const uint32_t classes = static_cast<uint32_t>(row.size());
    std::vector<std::pair<float, uint32_t>> held;
    // A lane covers the classes that are equal modulo 32. With 40 classes, lanes 0 to 7 each
    // compare two classes, such as 1 and 33, and lanes 8 to 31 hold just one; with fewer than 32
    // classes there are only as many lanes as classes.
    for (uint32_t lane = 0; lane < std::min<uint32_t>(classes, 32); ++lane) {
        std::pair<float, uint32_t> h{row[lane], lane};
        for (uint32_t c = lane + 32; c < classes; c += 32)
            if (row[c] > h.first)
                h = {row[c], c};
        held.push_back(h);
    }
    std::pair<float, uint32_t> best = held[0];
    // The strict comparison keeps the earlier lane on a tie, so class 33 in lane 1 wins over an
    // equal class 2 in lane 2. A NaN in lane 0 also survives, since no comparison with it is true.
    for (size_t l = 1; l < held.size(); ++l)
        if (held[l].first > best.first)
            best = held[l];
    return best.second;
}

class DenseCategoricalAccuracyTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    void TearDown() override { VexaImplementation::HostFunctionCleanupQueue::instance().waitForEmpty(); }

    template <typename L>
    float classIndexAccuracy(const std::vector<float> &scores, const std::vector<L> &labels, uint32_t classes) {
        // Seeded with -1 so that a launch that writes nothing cannot pass for an accuracy of 0.
        float *accuracy = upload(std::vector<float>{-1});
        float *predictions = upload(scores);
        L *labelMemory = upload(labels);
        uint8_t *workspace = upload(std::vector<uint8_t>(labels.size()));
        launchComputeCategoricalAccuracy_classIndexLabels<float, L>(accuracy, predictions, labelMemory, workspace,
                                                                    classes, static_cast<uint32_t>(labels.size()),
                                                                    stream);
        float result = -1;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(&result, accuracy, 4, cudaMemcpyDeviceToHost), cudaSuccess);
        // Freed only after the synchronisation above, when the kernels can no longer be using
        // these buffers.
        for (void *memory : {static_cast<void *>(accuracy), static_cast<void *>(predictions),
                             static_cast<void *>(labelMemory), static_cast<void *>(workspace)})
            cudaFree(memory);
        return result;
    }
    Stream stream{0};
};

TEST_F(DenseCategoricalAccuracyTest, ArgmaxFollowsLaneOrderAndNaNRules) {
    std::vector<float> row(40, 0.0f);
    auto withValues = [&](std::vector<std::pair<uint32_t, float>> values) {
        std::vector<float> r = row;
        for (auto [c, v] : values)
            r[c] = v;
        return r;
    };
    const float nan = std::nanf("");
    // In the fourth case lane 5 starts with NaN, so the 9 at class 37 cannot replace it; across
    // lanes that NaN is passed over in turn, and the 1 at class 6 wins. In the second case classes
    // 3 and 35 share lane 3, where the first of equals is kept.
    const std::pair<std::vector<float>, int32_t> cases[] = {
        {withValues({{2, 9}, {33, 9}}), 33}, {withValues({{3, 9}, {35, 9}}), 3},
        {withValues({{0, nan}, {7, 9}}), 0}, {withValues({{5, nan}, {37, 9}, {6, 1}}), 6},
        {std::vector<float>(40, -3.0f), 0},
    };
    for (const auto &[scores, predicted] : cases) {
        // A single item makes the accuracy either 1 or 0. Checking the neighbouring label as well
        // shows that the launch does not simply accept whatever label it is given.
        EXPECT_EQ(classIndexAccuracy<int32_t>(scores, {predicted}, 40), 1.0f) << predicted;
        EXPECT_EQ(classIndexAccuracy<int32_t>(scores, {predicted + 1}, 40), 0.0f) << predicted;
    }
}

TEST_F(DenseCategoricalAccuracyTest, ClassIndexLabelsAreComparedAsNumbersInTheirOwnSignedness) {
    // 301 classes with the highest score at class 300, whose low 8 bits are 44.
    std::vector<float> scores(301, 0.0f);
    scores[300] = 5;
    EXPECT_EQ(classIndexAccuracy<uint8_t>(scores, {44}, 301), 0.0f);  // 44 names class 44, not class 300
    std::vector<float> small(256, 0.0f);
    small[200] = 5;
    // As a byte, -56 has the same bits as 200, the predicted class. Comparing raw bytes would
    // count it as correct; the uint8_t run below uses those same bits and is right.
    EXPECT_EQ(classIndexAccuracy<int8_t>(small, {-56}, 256), 0.0f);  // a negative label is never right
    EXPECT_EQ(classIndexAccuracy<uint8_t>(small, {200}, 256), 1.0f);
    // Three rows of two classes each choose class 1, so the in-range label 0 is wrong as well and
    // the accuracy is exactly 0.
    EXPECT_EQ(classIndexAccuracy<int32_t>({0, 1, 0, 1, 0, 1}, {-1, 0, 2}, 2), 0.0f);  // -1 and 2: out of range
}

TEST_F(DenseCategoricalAccuracyTest, AccuracyMatchesAHostCountForSeveralGridShapes) {
    std::mt19937 generator(5);
    // The shapes put the class count below and above the 32 lanes, and the batch between a single
    // item and 5000.
    for (auto [batch, classes] : {std::pair{100u, 10u}, std::pair{5000u, 3u}, std::pair{37u, 300u}, std::pair{1u, 2u}}) {
        SCOPED_TRACE(classes);
        std::vector<float> scores(uint64_t(batch) * classes), perClass(uint64_t(batch) * classes, 0.0f);
        std::vector<uint16_t> indices(batch);
        uint64_t correctIndex = 0, correctPerClass = 0;
        for (uint32_t i = 0; i < batch; ++i) {
            std::vector<float> row(classes);
            // Scores take only the values 0 to 6, so ties for the maximum are common and the lane
            // order decides the predicted class in many rows.
            for (uint32_t c = 0; c < classes; ++c)
                scores[uint64_t(i) * classes + c] = row[c] = float(generator() % 7);
            const uint32_t predicted = laneOrderArgmax(row);
            // About half of the labels copy the prediction; with 300 classes, purely random labels
            // would almost never match and the count would hardly be tested.
            indices[i] = uint16_t(generator() % 2 == 0 ? predicted : generator() % classes);
            const uint32_t hot = generator() % classes;
            perClass[uint64_t(i) * classes + hot] = 1.0f;
            correctIndex += indices[i] == predicted;
            // The label row holds a single 1 among zeros, so its argmax is the hot class, and an
            // item counts as correct when that equals the predicted class.
            std::vector<float> labelRow(perClass.begin() + uint64_t(i) * classes,
                                        perClass.begin() + uint64_t(i + 1) * classes);
            correctPerClass += laneOrderArgmax(labelRow) == predicted;
        }
        // Compared for equality, not within a tolerance: the correct items must be counted as
        // integers and divided once, with the quotient rounded to float.
        EXPECT_EQ(classIndexAccuracy<uint16_t>(scores, indices, classes), float(double(correctIndex) / batch));
        std::vector<__half> halfLabels;
        for (float v : perClass)
            halfLabels.push_back(__float2half(v));
        float *accuracy = upload(std::vector<float>{-1});
        float *predictions = upload(scores);
        __half *labels = upload(halfLabels);
        uint8_t *workspace = upload(std::vector<uint8_t>(batch));
        launchComputeCategoricalAccuracy_perClassLabels<float, __half>(accuracy, predictions, labels, workspace,
                                                                       classes, batch, stream);
        float result = -1;
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(&result, accuracy, 4, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(result, float(double(correctPerClass) / batch));
        for (void *memory : {static_cast<void *>(accuracy), static_cast<void *>(predictions),
                             static_cast<void *>(labels), static_cast<void *>(workspace)})
            cudaFree(memory);
    }
    // Each row chooses class 1 and only the first label agrees, so the result is 1/3 rounded to
    // the nearest float.
    EXPECT_EQ(classIndexAccuracy<uint8_t>({0, 1, 0, 1, 0, 1}, {1, 0, 0}, 2), 0.33333334f);
}

TEST_F(DenseCategoricalAccuracyTest, RefusesTooFewClassesAndEmptyBatches) {
    // These are host stack variables passed where device memory is expected, so the argument
    // checks have to throw before any kernel is launched on them.
    float value = 0;
    uint8_t byte = 0;
    // Both counts are invalid here, one class and no items, and the expected text shows that the
    // class count is reported first. The second call uses two classes, so that the empty batch is
    // what fails.
    EXPECT_TRUE(VexaTest::isFailedCheck(VexaTest::thrownText([&] {
                                            launchComputeCategoricalAccuracy_perClassLabels<float, float>(
                                                &value, &value, &value, &byte, 1, 0, stream);
                                        }),
                                        "numClasses > 1"));
    EXPECT_TRUE(VexaTest::isFailedCheck(VexaTest::thrownText([&] {
                                            launchComputeCategoricalAccuracy_classIndexLabels<float, int8_t>(
                                                &value, &value, reinterpret_cast<int8_t *>(&byte), &byte, 2, 0,
                                                stream);
                                        }),
                                        "batchSize > 0"));
}

}  // namespace
