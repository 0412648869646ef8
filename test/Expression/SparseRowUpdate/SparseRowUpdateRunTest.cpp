// Generated sparse-row update kernels on the emulated GPU: an in-place Adam-like step on selected
// rows of fp16 and bf16 tables in each kernel form, against a host reference; the device-side
// bounds on the row count and the vacancy sentinel; and graph replays that follow the row count.
#include "SparseRowUpdateTestSupport.h"

#include "Utilities/CudaDriver/CudaGraph.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

using namespace VexaImplementation;
using VexaTest::deviceTensor;
using VexaTest::readTensor;
using VexaTest::UpdateExpressionBuilder;
using VexaTest::writeScalar;

namespace {

constexpr uint64_t kVocabulary = 40;
constexpr uint64_t kCapacity = 8;
// Five touched rows, three vacant entries (the sentinel V) up to the capacity, then valid-looking
// ids beyond the capacity that no update may reach.
const std::vector<uint32_t> kRows = {5, 17, 2, 39, 11, 40, 40, 40, 30, 31, 32, 33};
constexpr size_t kTouched = 5;

/// m' = 0.9 m + 0.1 g;  w' = w - lr * m' / (sqrt(m' * m') + 1e-8), w in `tableType`, m in fp32.
PhysicalOutputs adamLikeStep(DataType tableType) {
    UpdateExpressionBuilder b;
    const uint32_t w = b.tensor("weights"), m = b.tensor("m"), g = b.tensor("gradient"), lr = b.runtimeScalar("lr");
    const uint32_t mNext = b.op(ExprOp::ADD, b.op(ExprOp::MUL, b.literal(0.9), m), b.op(ExprOp::MUL, b.literal(0.1), g));
    const uint32_t norm = b.op(ExprOp::ADD, b.op(ExprOp::SQRT, b.op(ExprOp::MUL, mNext, mNext)), b.literal(1e-8));
    const uint32_t step = b.op(ExprOp::MUL, lr, b.op(ExprOp::DIV, mNext, norm));
    b.output("weights", b.op(ExprOp::SUB, w, step), tableType);
    b.output("m", mNext, DataType::FP32);
    return b.outputs;
}

struct HostState {
    std::vector<float> weights, m, gradient;
};

// The table's rounding is left out: every step moves a weight by about +-lr, which the narrow types
// hold exactly, so the reference stays within the tolerance of the rounded table.
void referenceStep(HostState &state, uint64_t D, float lr) {
    for (size_t i = 0; i < kTouched; ++i) {
        const uint64_t row = kRows[i];
        for (uint64_t d = 0; d < D; ++d) {
            float &m = state.m[row * D + d];
            m = 0.9f * m + 0.1f * state.gradient[i * D + d];
            float &w = state.weights[row * D + d];
            w = w - lr * (m / (std::sqrt(m * m) + 1e-8f));
        }
    }
}

class SparseRowUpdateForms : public ::testing::TestWithParam<std::tuple<DataType, uint64_t>> {};

TEST_P(SparseRowUpdateForms, InPlaceStepTouchesExactlyTheActiveRows) {
    const auto [tableType, D] = GetParam();
    const bool bf16 = tableType == DataType::BF16;
    HostState state;
    std::vector<uint16_t> weightBits(kVocabulary * D);
    for (uint64_t i = 0; i < weightBits.size(); ++i) {
        const float value = static_cast<float>(static_cast<int64_t>(i % 17) - 8) / 8.0f;
        weightBits[i] = VexaTest::exactNarrowBits(value, bf16);
        state.weights.push_back(VexaTest::narrowToFloat(weightBits[i], bf16));
        state.m.push_back(static_cast<float>(i % 5) * 0.25f - 0.5f);
    }
    for (uint64_t i = 0; i < kCapacity * D; ++i)
        state.gradient.push_back(static_cast<float>(i % 7) - 3.0f);

    Tensor rows = deviceTensor(DataType::UINT32, {kRows.size()}, kRows);
    Tensor numRows = deviceTensor(DataType::UINT32, {1}, std::vector<uint32_t>{8});
    Tensor weights = deviceTensor(tableType, {kVocabulary, D}, weightBits);
    Tensor m = deviceTensor(DataType::FP32, {kVocabulary, D}, state.m);
    Tensor gradient = deviceTensor(DataType::FP32, {kCapacity, D}, state.gradient);
    const auto plan = SparseRowUpdatePlan::compile(
        adamLikeStep(tableType), rows, numRows, {{"weights", {weights, 1}}, {"m", {m, 1}}, {"gradient", {gradient, 0}}},
        {{"weights", weights}, {"m", m}}, 0);
    EXPECT_EQ(plan->rowCapacity, kCapacity);
    EXPECT_EQ(plan->vectorLanes, D % 4 == 0 || D >= 256 ? 4u : 1u);

    const std::vector<uint16_t> initialBits = weightBits;
    const auto expectState = [&](const std::string &when) {
        const std::vector<uint16_t> bits = readTensor<uint16_t>(weights);
        const std::vector<float> mValues = readTensor<float>(m);
        for (uint64_t row = 0; row < kVocabulary; ++row) {
            const bool touched = std::find(kRows.begin(), kRows.begin() + kTouched, row) != kRows.begin() + kTouched;
            for (uint64_t d = 0; d < D; ++d) {
                const uint64_t i = row * D + d;
                if (!touched) {
                    ASSERT_EQ(bits[i], initialBits[i]) << when << ": untouched row " << row << " changed";
                    ASSERT_EQ(mValues[i], state.m[i]) << when << ": untouched row " << row << " changed";
                    continue;
                }
                ASSERT_NEAR(mValues[i], state.m[i], 1e-6f) << when << " row " << row << " dim " << d;
                const float w = VexaTest::narrowToFloat(bits[i], bf16);
                ASSERT_NEAR(w, state.weights[i], (bf16 ? 8e-3f : 1e-3f) * (1.0f + std::fabs(state.weights[i])))
                    << when << " row " << row << " dim " << d;
            }
        }
    };

    plan->run({{"lr", 0.125f}, {"unused", 9.0f}}, Stream(0));
    referenceStep(state, D, 0.125f);
    expectState("first step");

    // A count beyond the capacity is clamped to it; entries past the capacity are never read.
    writeScalar<uint32_t>(numRows, 1000);
    plan->run({{"lr", 0.25f}}, Stream(0));
    referenceStep(state, D, 0.25f);
    expectState("step with an oversized count");

    writeScalar<uint32_t>(numRows, 0);
    plan->run({{"lr", 0.25f}}, Stream(0));
    expectState("step with no active rows");
}

INSTANTIATE_TEST_SUITE_P(TableTypesAndForms, SparseRowUpdateForms,
                         ::testing::Combine(::testing::Values(DataType::FP16, DataType::BF16),
                                            ::testing::Values(uint64_t{6}, uint64_t{64}, uint64_t{258})),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) == DataType::FP16 ? "fp16" : "bf16") + "_d" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(SparseRowUpdateGraph, ReplaysFollowTheDeviceRowCount) {
    constexpr uint64_t D = 64, V = 16;
    UpdateExpressionBuilder b;
    const uint32_t w = b.tensor("weights"), lr = b.runtimeScalar("lr");
    b.output("weights", b.op(ExprOp::SUB, w, lr), DataType::FP32);
    Tensor rows = deviceTensor(DataType::UINT64, {4}, std::vector<uint64_t>{3, 9, 1, 12});
    Tensor numRows = deviceTensor(DataType::UINT64, {1}, std::vector<uint64_t>{2});
    Tensor weights = deviceTensor(DataType::FP32, {V, D}, std::vector<float>(V * D, 0.0f));
    const auto plan =
        SparseRowUpdatePlan::compile(b.outputs, rows, numRows, {{"weights", {weights, 1}}}, {{"weights", weights}}, 0);

    Stream stream(0);
    CapturedSparseRowUpdate captured(0);
    CudaGraphExecutable executable;
    {
        CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
        plan->capture(builder, captured, {{"lr", 1.0f}});
        executable = builder.endCaptureAndInstantiate(stream, false);
    }
    captured.nodeHandle.upload(captured.deviceNode, stream);

    // Subtracted per replay for each active row: the value frozen at capture, 1.
    std::vector<float> expected(V, 0.0f);
    const auto replay = [&](uint64_t count, std::vector<uint64_t> touched) {
        writeScalar(numRows, count);
        executable.launch(stream);
        stream.synchronize();
        for (uint64_t row : touched)
            expected[row] -= 1.0f;
        const std::vector<float> values = readTensor<float>(weights);
        for (uint64_t row = 0; row < V; ++row)
            for (uint64_t d = 0; d < D; ++d)
                ASSERT_EQ(values[row * D + d], expected[row]) << "count " << count << " row " << row << " dim " << d;
    };
    replay(2, {3, 9});
    replay(4, {3, 9, 1, 12});
    replay(1, {3});
    replay(0, {});
    captured.checkGridUpdates(stream);
}

}  // namespace
