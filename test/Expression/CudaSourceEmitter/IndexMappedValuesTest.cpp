// The index-mapped walks' building blocks: storage indices through visible strides, broadcast
// offsets over an evaluation domain, unique walk names and the resolution of constants and aliases.
#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Row strides of 8 over 4 visible columns model a view with gaps, so logical order and storage
// order differ. Slots are looked up by their position in usedInputs, and the empty shape of slot 5
// stands for a scalar.
TEST(IndexMappedValues, StorageIndexFollowsTheVisibleStrides) {
    SpecializedBroadcastGroup group;
    group.usedInputs = {2, 5};
    group.inputDims = {{3, 4}, {}};
    group.inputStrides = {{8, 1}, {}};
    std::ostringstream none, scalar, strided;
    EXPECT_EQ(emitInputStorageIndexForLogicalIndex(none, nullptr, 2, "i", "_s", ""), "i");
    EXPECT_EQ(emitInputStorageIndexForLogicalIndex(none, &group, 7, "i", "_s", ""), "i") << "a slot the group does not read";
    EXPECT_EQ(none.str(), "");
    EXPECT_EQ(emitInputStorageIndexForLogicalIndex(scalar, &group, 5, "i", "_s", ""), "0ULL");
    EXPECT_EQ(emitInputStorageIndexForLogicalIndex(strided, &group, 2, "i", "_s", "  "), "input_storage_idx_2_s");
    // Axes are peeled from the innermost outwards, because each division leaves the residual that
    // the next outer axis needs. Logical index 7 gives column 7 % 4 = 3 and residual 1, then row
    // 1, so the storage index is 3 + (1 << 3) = 11. The stride of 1 needs no multiplication and
    // the stride of 8 becomes a shift.
    EXPECT_EQ(strided.str(),
              "  unsigned long long input_residual_2_s = static_cast<unsigned long long>(i);\n"
              "  unsigned long long input_storage_idx_2_s = 0ULL;\n"
              "  const unsigned long long input_coord_2_1_s = input_residual_2_s % 4ULL;\n"
              "  input_residual_2_s /= 4ULL;\n"
              "  input_storage_idx_2_s += input_coord_2_1_s;\n"
              "  const unsigned long long input_coord_2_0_s = input_residual_2_s % 3ULL;\n"
              "  input_residual_2_s /= 3ULL;\n"
              "  input_storage_idx_2_s += (input_coord_2_0_s << 3);\n");
    group.inputStrides[0] = {1};
    EXPECT_EQ(thrownText([&] { emitInputStorageIndexForLogicalIndex(strided, &group, 2, "i", "", ""); }),
              "Index-aware input storage mapping requires visible dimensions and strides with the same rank.");
    // Removing the last entry leaves slot 5, at position 1 of usedInputs, with dimensions but no
    // strides. Slot 2 keeps its entry, hence the query for slot 5 below.
    group.inputStrides.pop_back();
    EXPECT_EQ(thrownText([&] { emitInputStorageIndexForLogicalIndex(strided, &group, 5, "i", "", ""); }),
              "Index-aware input storage mapping is missing visible input layout metadata.");
}

TEST(IndexMappedValues, BroadcastOffsetsOverADomain) {
    std::ostringstream scalar, same, broadcast;
    // An input made only of ones has a single element, so its offset is constant and the index is
    // not read.
    emitBroadcastOffsetForDomain(scalar, {1, 1}, {4, 6}, "i", "o", "", true);
    EXPECT_EQ(scalar.str(), "const unsigned int o = 0U;\n");
    emitBroadcastOffsetForDomain(same, {4, 6}, {4, 6}, "i", "o", "", false);
    EXPECT_EQ(same.str(), "const unsigned long long o = i;\n");
    // Shapes align at the right, so the input's axes meet the domain extents 3, 5 and 8. One step
    // of the first covers 5 * 8 = 40 elements, and % 3 drops the leading domain axis. Index 50
    // gives coordinates 1 and 2, hence offset 8 + 2 = 10. The axis of extent 1 emits nothing, yet
    // o_c2 keeps its own axis number.
    emitBroadcastOffsetForDomain(broadcast, {3, 1, 8}, {2, 3, 5, 8}, "i", "o", "", true);
    EXPECT_EQ(broadcast.str(),
              "unsigned int o = 0U;\n"
              "const unsigned int o_c0 = ((i / 40U) % 3U);\n"
              "o += (o_c0 << 3);\n"
              "const unsigned int o_c2 = (i & 7U);\n"
              "o += o_c2;\n");
    EXPECT_EQ(thrownText([] {
                  std::ostringstream out;
                  emitBroadcastOffsetForDomain(out, {2, 3, 4}, {3, 4}, "i", "o", "", true);
              }),
              "Index-mapped fused transpose input rank exceeds its evaluation domain rank.");
    EXPECT_EQ(thrownText([] {
                  std::ostringstream out;
                  // An extent of 5 against 4 is neither equal nor 1, so it cannot be broadcast.
                  emitBroadcastOffsetForDomain(out, {5}, {3, 4}, "i", "o", "", true);
              }),
              "Index-mapped fused transpose input shape is not broadcast-compatible with its evaluation domain.");
}

TEST(IndexMappedValues, NamesAndResolution) {
    // The caller owns the counter and each call advances it, which is what keeps repeated visits
    // to one node from declaring the same variable twice.
    uint64_t counter = 0;
    EXPECT_EQ(nextIndexMappedSuffix(4, "_a", counter), "_a_im4_0");
    EXPECT_EQ(nextIndexMappedSuffix(4, "_a", counter), "_a_im4_1") << "the same node twice gets two names";
    EXPECT_EQ(ropeAxisCoordVar(3), "c_3");
    EXPECT_EQ(ropeAxisDimVar(2), "out_dim_2");

    VexaTest::StageBuilder builder;
    const uint32_t x = builder.input("x", DataType::FP16);
    const uint32_t zero = builder.scalar(0.0);
    const uint32_t alias = builder.op(ExprOp::ADD, x, zero, DataType::FP32);
    // The two scalar arguments may be evaluated in either order, but the product folds to 1.5 both
    // ways.
    const uint32_t folded = builder.op(ExprOp::MUL, builder.scalar(3.0), builder.scalar(0.5));
    const PhysicalExpression &expr = builder.stage.expr;
    // Resolution looks through the alias to the FP16 input and casts only when the requested type
    // differs, so the FP16 query below yields the bare name with its suffix.
    EXPECT_EQ(emitResolvedScalarValueExpr(expr, alias, DataType::FP32), "float(t0)") << "x + 0 is x";
    EXPECT_EQ(emitResolvedScalarValueExprSuffixed(expr, alias, DataType::FP16, "_p"), "t0_p");
    EXPECT_EQ(emitResolvedScalarValueExpr(expr, folded, DataType::BF16), "__nv_bfloat16(1.5f)");
    EXPECT_EQ(thrownText([&] { emitResolvedScalarValueExpr(expr, 99, DataType::FP32); }),
              "Node index out of range in resolved scalar emitter query.");
    std::ostringstream out;
    emitScalarAliasNode(out, expr, alias, x, "  ");
    EXPECT_EQ(out.str(), "  const float t2 = float(t0);\n");
    // This set carries the names already written from one call to the next. The second call finds
    // t2_w in it and returns the name without emitting anything.
    std::unordered_set<std::string> declared;
    std::ostringstream walk;
    EXPECT_EQ(emitScalarValueAtIndex(walk, expr, alias, "j", "_w", "", declared, nullptr), "t2_w");
    EXPECT_EQ(emitScalarValueAtIndex(walk, expr, alias, "j", "_w", "", declared, nullptr), "t2_w");
    EXPECT_EQ(walk.str(), "const half t0_w = in0[j];\nconst float t2_w = (float(t0_w) + 0.0f);\n")
        << "declared once; the walk computes every node itself";
}

}  // namespace
