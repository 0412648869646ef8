// What compiling a sparse-row update refuses before any GPU work, the kernel names and forms, and
// the host-side checks of run and capture.
#include "SparseRowUpdateTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateKernelSource.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace VexaImplementation;
using VexaTest::deviceTensor;
using VexaTest::UpdateExpressionBuilder;

namespace {

// Compiles small sparse-row updates and compares the text of each refusal with the exact expected
// message, then checks kernel names and the guards of run and capture. The tensors here form a
// consistent set: four row ids and a count of four, tables of 10 rows by 8, and a dense input of 3
// rows by 8. The refusal cases swap in arguments that break one rule, so the message shows which
// check fired. A test that needs a working plan binds the same tensors without the dense input.
struct Bound {
    Tensor rows = deviceTensor(DataType::UINT32, {4}, std::vector<uint32_t>{0, 1, 2, 3});
    Tensor numRows = deviceTensor(DataType::UINT32, {1}, std::vector<uint32_t>{4});
    Tensor table = deviceTensor(DataType::FP32, {10, 8}, std::vector<float>(80));
    Tensor halfTable = deviceTensor(DataType::FP16, {10, 8}, std::vector<uint16_t>(80));
    Tensor dense = deviceTensor(DataType::FP32, {3, 8}, std::vector<float>(24));
};

/// out = w - g, w indexed fp32, g dense logical.
PhysicalOutputs subtract(DataType outputType = DataType::FP32) {
    UpdateExpressionBuilder b;
    const uint32_t w = b.tensor("w"), g = b.tensor("g");
    b.output("w", b.op(ExprOp::SUB, w, g), outputType);
    return b.outputs;
}

std::string compileFailure(const std::function<void()> &compile) { return VexaTest::thrownText(compile); }

TEST(SparseRowUpdateValidation, RefusalsNameTheFault) {
    Bound t;
    using Bindings = std::unordered_map<std::string, SparseRowUpdateTensorBinding>;
    using Outputs = std::unordered_map<std::string, Tensor>;
    // The number beside a tensor tells how it is addressed: 1 for a table indexed by row id, 0 for
    // a dense input whose row i belongs to the i-th entry of rows.
    const Bindings good = {{"w", {t.table, 1}}, {"g", {t.dense, 0}}};
    const Outputs goodOut = {{"w", t.table}};
    const auto compile = [&](PhysicalOutputs outputs, const Tensor &rows, const Tensor &numRows, const Bindings &in,
                             const Outputs &out, int gpu = 0) {
        // Returns the thrown text instead of asserting, so the compiles run while the case table
        // is being filled and the comparisons come afterwards.
        return compileFailure([&] { (void)SparseRowUpdatePlan::compile(outputs, rows, numRows, in, out, gpu); });
    };
    // Together the two uint16 tensors agree in type and reach the sentinel check; num16 beside the
    // uint32 rows gives the dtype mismatch.
    Tensor rows16 = deviceTensor(DataType::UINT16, {4}, std::vector<uint16_t>{0, 1, 2, 3});
    Tensor num16 = deviceTensor(DataType::UINT16, {1}, std::vector<uint16_t>{1});
    // Ids 0 to 65535 use up uint16, so the sentinel 65536 has no uint16 value. The table is never
    // filled, because the compile is expected to fail.
    Tensor bigTable16 = Tensor(VexaTest::kGpu0, TensorDescriptor(DataType::FP32, {65536, 1}));
    // Five dense rows need five row ids, one more than the rows tensor holds.
    Tensor wideDense = deviceTensor(DataType::FP32, {5, 8}, std::vector<float>(40));
    Tensor narrowTable = deviceTensor(DataType::FP32, {10, 4}, std::vector<float>(40));

    UpdateExpressionBuilder scalarOnly;
    // Declared before w, so the scalar takes the first input slot and w is inputs[1], the entry
    // changed below.
    const uint32_t s = scalarOnly.runtimeScalar("s");
    const uint32_t w = scalarOnly.tensor("w");
    scalarOnly.output("w", scalarOnly.op(ExprOp::MUL, w, s), DataType::FP32);
    UpdateExpressionBuilder gapped = scalarOnly;
    // Copying the builder copies only the shared pointer. Without this deep copy the slot edit
    // would also alter scalarOnly, which the sentinel case compiles.
    gapped.outputs.expression = std::make_shared<PhysicalExpression>(*scalarOnly.outputs.expression);
    gapped.outputs.expression->inputs[1].slot = 0;  // both inputs claim slot 0

    struct Case {
        std::string label;
        std::string actual;
        std::string expected;
    };
    // The layout case passes the four-entry rows tensor as the count: its dtype matches, so only
    // the shape [1] is violated.
    const std::vector<Case> cases = {
        {"gpu of rows", compile(subtract(), t.rows, t.numRows, good, goodOut, 1),
         "Sparse row update compile GPU 1 must be the GPU of the rows tensor (0)."},
        {"numRows type", compile(subtract(), t.rows, num16, good, goodOut),
         "Sparse row update rows and numRows tensors must both be uint16, uint32, or uint64 with matching dtype."},
        {"numRows layout", compile(subtract(), t.rows, t.rows, good, goodOut),
         "Sparse row update numRows tensor must have shape [1]."},
        {"rows beyond the dense capacity", compile(subtract(), t.rows, t.numRows, {{"w", {t.table, 1}}, {"g", {wideDense, 0}}}, goodOut),
         "Sparse row update rows tensor storage is smaller than the dense logical row capacity."},
        {"width", compile(subtract(), t.rows, t.numRows, {{"w", {narrowTable, 1}}, {"g", {t.dense, 0}}}, goodOut),
         "Sparse row update tensors must have the same embedding dimension."},
        {"missing binding", compile(subtract(), t.rows, t.numRows, {{"w", {t.table, 1}}}, goodOut),
         "Sparse row update missing tensor input binding for expression input 'g'."},
        {"missing output", compile(subtract(), t.rows, t.numRows, good, {}),
         "Sparse row update missing indexed output binding for 'w'."},
        {"output type", compile(subtract(DataType::FP16), t.rows, t.numRows, good, goodOut),
         "Sparse row update expression output 'w' dtype fp16 does not match bound output tensor dtype fp32."},
        {"uint16 sentinel", compile(scalarOnly.outputs, rows16, num16, {{"w", {bigTable16, 1}}}, {{"w", bigTable16}}),
         "Sparse row update row dtype uint16 cannot represent vocabulary_size as the invalid-row sentinel."},
        {"slot gap", compile(gapped.outputs, t.rows, t.numRows, {{"w", {t.table, 1}}}, goodOut),
         "Sparse row update expression inputs must use contiguous input slots."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.label;
}

TEST(SparseRowUpdateValidation, KernelNamesFollowTheForm) {
    struct Case {
        uint64_t D;
        std::string name;
    };
    // The widths sit around both conditions for four-lane code. 64 is a multiple of 4; 102 and 255
    // are neither that nor at least 256, so they stay scalar; 256 reaches the threshold; 257 and
    // 302 are above it but leave a remainder, which adds the masked suffix.
    for (const Case &c : {Case{64, "vexa_sparse_row_update_v50000_d64_vec4_r19"}, Case{102, "vexa_sparse_row_update_v50000_d102_r19"},
                          Case{302, "vexa_sparse_row_update_v50000_d302_vec4_masked_r19"},
                          Case{255, "vexa_sparse_row_update_v50000_d255_r19"}, Case{256, "vexa_sparse_row_update_v50000_d256_vec4_r19"},
                          Case{257, "vexa_sparse_row_update_v50000_d257_vec4_masked_r19"}}) {
        EXPECT_EQ(sparseRowUpdateKernelName(50000, c.D, DataType::UINT32), c.name);
        // The predicate and the name must agree, since the name tells the kernel forms apart.
        EXPECT_EQ(sparseRowUpdateUsesVector4(c.D), c.name.find("_vec4") != std::string::npos) << c.D;
    }
}

TEST(SparseRowUpdateValidation, RunAndCaptureCheckTheirInputs) {
    Bound t;
    UpdateExpressionBuilder b;
    const uint32_t w = b.tensor("w"), lr = b.runtimeScalar("lr");
    b.output("w", b.op(ExprOp::MUL, w, lr), DataType::FP32);
    auto plan = SparseRowUpdatePlan::compile(b.outputs, t.rows, t.numRows, {{"w", {t.table, 1}}}, {{"w", t.table}}, 0);
    // With no dense input bound, the capacity is the length of the rows tensor, 4.
    EXPECT_EQ(plan->rowCapacity, 4u);
    EXPECT_EQ(plan->outputNames(), std::vector<std::string>{"w"});
    // The missing lr is what fails here; an additional scalar name alone does not make run throw.
    EXPECT_EQ(VexaTest::thrownText([&] { plan->run({{"other", 1.0f}}, Stream(0)); }),
              "Sparse row update missing runtime scalar 'lr'.");

    Stream stream(0);
    // Default-constructed rather than built for a GPU, so it has no node handle for capture to
    // fill.
    CapturedSparseRowUpdate unallocated;
    {
        CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
        EXPECT_EQ(VexaTest::thrownText([&] { plan->capture(builder, unallocated, {{"lr", 1.0f}}); }),
                  "Sparse row update graph capture requires a preallocated target-node handle. Allocate "
                  "CapturedSparseRowUpdate before stream capture begins.");
        // The refused call leaves the stream capturing, so the capture is ended here before the
        // builder goes out of scope.
        builder.abortCaptureNoThrow();
    }

    // Moves the plan object, not the pointer: plan still points to the emptied object, so the run
    // below reaches the guard instead of dereferencing null.
    SparseRowUpdatePlan moved = std::move(*plan);
    EXPECT_NE(moved.kernel, nullptr);
    EXPECT_EQ(VexaTest::thrownText([&] { plan->run({{"lr", 1.0f}}, Stream(0)); }),
              "Sparse row update plan has not been compiled.");
    // The new owner still has the kernel and its bindings and can run after the move.
    EXPECT_NO_THROW(moved.run({{"lr", 2.0f}}, Stream(0)));
}

}  // namespace
