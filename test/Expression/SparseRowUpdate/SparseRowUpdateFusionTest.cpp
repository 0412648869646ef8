// Fused sparse-row update fragments: parameters, local inputs and refusals, and a host kernel that
// splices them and runs on the emulated GPU.
#include "SparseRowUpdateGoldenCases.h"

#include "Expression/CudaSourceEmitter/EmitterTestSupport.h"
#include "Support/ThrownText.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace VexaImplementation;
using VexaTest::deviceTensor;
using VexaTest::readTensor;
using VexaTest::UpdateExpressionBuilder;

namespace {

std::string failureOf(const std::function<void()> &action) { return VexaTest::thrownText(action); }

/// Slots: 0 the local input "gradient", 1 the runtime scalar "lr", 2 the indexed weights.
PhysicalOutputs sgdStep() {
    UpdateExpressionBuilder b;
    // The order of these calls fixes the slot numbers and so the generated names: the gradient is
    // sru_in0, the rate sru_in1 and the weights sru_in2. Reordering them would break the text
    // expected below.
    const uint32_t g = b.tensor("gradient"), lr = b.runtimeScalar("lr"), w = b.tensor("weights");
    b.output("weights", b.op(ExprOp::SUB, w, b.op(ExprOp::MUL, lr, g)), DataType::FP32);
    return b.outputs;
}

struct FusionTensors {
    // The row list ends with V, one past the last valid row index. It has exactly three entries,
    // so C has to stay at 3. Gradients of 1 over weights of 0 make each updated weight equal to
    // minus the rate.
    explicit FusionTensors(uint64_t D, uint64_t V = 10, uint64_t C = 3)
        : rows(deviceTensor(DataType::UINT32, {C}, std::vector<uint32_t>{7, 2, static_cast<uint32_t>(V)})),
          numRows(deviceTensor(DataType::UINT32, {1}, std::vector<uint32_t>{static_cast<uint32_t>(C)})),
          gradient(deviceTensor(DataType::FP32, {C, D}, std::vector<float>(C * D, 1.0f))),
          weights(deviceTensor(DataType::FP32, {V, D}, std::vector<float>(V * D, 0.0f))) {}
    Tensor rows, numRows, gradient, weights;

    // The number beside each tensor separates dense logical rows, 0, from rows looked up through
    // `rows`, 1. The weights are bound as both input and output, so the step updates them in
    // place. `locals` maps an input name to the host variable that replaces its load.
    SparseRowUpdateFusionSource emit(const std::unordered_map<std::string, std::string> &locals) const {
        return SparseRowUpdatePlan::emitFusionSource(sgdStep(), rows, numRows,
                                                     {{"gradient", {gradient, 0}}, {"weights", {weights, 1}}},
                                                     {{"weights", weights}}, locals);
    }
};

TEST(SparseRowUpdateFusion, LocalInputsGetNoParameterAndFormsFollowTheWidth) {
    // A width of 64 fills every four-lane vector, so no masked form may appear. A width of 6, used
    // further down, leaves two valid lanes in the second vector and needs the masked load and
    // store.
    const SparseRowUpdateFusionSource aligned = FusionTensors(64).emit({{"gradient", "sum"}});
    // The gradient's parameter disappears, but the others keep their slot numbers and are not
    // renumbered from 0.
    EXPECT_EQ(aligned.parameterText,
              ", const float* __restrict__ sru_in1, const float* __restrict__ sru_in2, float* __restrict__ sru_out0");
    ASSERT_EQ(aligned.parameterInputs.size(), 2u);
    EXPECT_EQ(aligned.parameterInputs[0].name, "lr");
    EXPECT_EQ(aligned.parameterInputs[1].name, "weights");
    EXPECT_NE(aligned.bodyText.find("const float4 t0 = sum;"), std::string::npos);
    EXPECT_NE(aligned.bodyText.find("vexa_sparse_load_float4(sru_in2, sru_indexed_offset)"), std::string::npos);
    EXPECT_NE(aligned.bodyText.find("vexa_sparse_store_float4(sru_out0, sru_indexed_offset, t4);"), std::string::npos);
    EXPECT_EQ(aligned.bodyText.find("_masked"), std::string::npos);
    // The digamma helper is present although this step has no digamma op.
    EXPECT_NE(aligned.deviceFunctions.find("float vexa_digammaf(float x)"), std::string::npos);

    const SparseRowUpdateFusionSource masked = FusionTensors(6).emit({});
    EXPECT_EQ(masked.parameterInputs.size(), 3u) << "without local inputs every slot is a parameter";
    EXPECT_NE(masked.bodyText.find("vexa_sparse_load_float4_masked(sru_in0, sru_logical_offset, sru_vector_valid_lanes)"),
              std::string::npos);
    EXPECT_NE(masked.bodyText.find("vexa_sparse_store_float4_masked(sru_out0, sru_indexed_offset, t4, sru_vector_valid_lanes);"),
              std::string::npos);
}

TEST(SparseRowUpdateFusion, Refusals) {
    FusionTensors t(8);
    EXPECT_EQ(failureOf([&] { (void)t.emit({{"missing", "x"}}); }),
              "Sparse row update fusion source local input 'missing' is not bound as an expression input.");
    // The weights are bound, but as an indexed table, and a local variable can replace only a
    // dense logical input.
    EXPECT_EQ(failureOf([&] { (void)t.emit({{"weights", "x"}}); }),
              "Sparse row update fusion source local input 'weights' must be a dense logical row input.");
    UpdateExpressionBuilder b;
    const uint32_t w = b.tensor("weights");
    b.output("weights", b.op(ExprOp::WHERE, b.op(ExprOp::GT, w, b.literal(0.0)), w), DataType::FP32);
    // WHERE takes a third operand, which is set by hand here; this relies on its node being the
    // last one in the expression.
    b.outputs.expression->nodes.back().aux = w;
    EXPECT_EQ(failureOf([&] {
                  (void)SparseRowUpdatePlan::emitFusionSource(b.outputs, t.rows, t.numRows, {{"weights", {t.weights, 1}}},
                                                              {{"weights", t.weights}}, {});
              }),
              "Sparse row update fusion source expression uses unsupported op 16. Sparse optimizer fusion currently "
              "supports scalar pointwise expression math only.");
}

TEST(SparseRowUpdateFusion, SplicedKernelUpdatesTheTouchedRowsAndSkipsTheSentinel) {
    constexpr uint64_t D = 6, V = 10;
    FusionTensors t(D, V);
    const SparseRowUpdateFusionSource fused = t.emit({{"gradient", "sum"}});
    const std::string source = VexaTest::fusedHostKernel(fused, D);
    const auto compiled = VexaTest::compileSource(source, "host_kernel");
    VexaTest::DeviceBuffer lr(0, std::vector<float>{0.5f});
    // These are the device addresses in the order of the kernel's parameters: rows, the host's
    // gradient, count, rate, weights in and weights out. The null entry only keeps the positions
    // aligned, since count is passed from its own variable. The launch receives pointers to these
    // elements, so the vector must not be resized after `arguments` is built.
    std::vector<void *> values = {t.rows.getMemPtr<void>(), t.gradient.getMemPtr<void>(), nullptr, lr.pointer,
                                  t.weights.getMemPtr<void>(), t.weights.getMemPtr<void>()};
    unsigned long long count = 3;  // the third entry is the vacancy sentinel
    std::vector<void *> arguments = {&values[0], &values[1], &count, &values[3], &values[4], &values[5]};
    // Three listed rows of (6 + 3) / 4 = 2 vectors make six kernel indexes to cover, the
    // sentinel's two included.
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, arguments, 6), CUDA_SUCCESS);
    // Rows 7 and 2 become 0 - 0.5 * 1 = -0.5 in all six columns, including the two that go through
    // the partly filled vector, and the rest must still be 0. Row 10 would start at float 60, just
    // past the 10 * 6 table, which is why the sentinel must be skipped.
    const std::vector<float> weights = readTensor<float>(t.weights);
    for (uint64_t row = 0; row < V; ++row)
        for (uint64_t d = 0; d < D; ++d)
            EXPECT_EQ(weights[row * D + d], row == 7 || row == 2 ? -0.5f : 0.0f) << row << " " << d;
}

}  // namespace
