/*
 * Checks the text tables and the class predicates of the expression operations by walking raw
 * numeric values cast to the enum, so that gaps and values past the end are exercised as well as
 * named constants. An external name is turned into an operation and back, while the display name
 * is only ever written. Refusals are compared by their full message, through a helper that turns a
 * thrown std::runtime_error into a string. The tests share no state, and none of them needs a
 * device tensor or a stream.
 */
#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/Core/MatmulAttributes.h"
#include "Utilities/Expression/Core/NamedInput.h"
#include "Utilities/Expression/Core/ScanAttributes.h"
#include "Utilities/Expression/Expression.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

using namespace VexaImplementation;

namespace {

// Only std::runtime_error is turned into text; an exception of another type leaves the helper and
// fails the running test. The marker returned when nothing is thrown differs from each expected
// message, so a call that wrongly succeeds fails the comparison.
template <typename F>
std::string runtimeErrorOf(F &&f) {
    try {
        f();
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "<no std::runtime_error>";
}

}  // namespace

TEST(ExprOpNames, EveryValueRoundTripsThroughItsExternalName) {
    // Sets collapse duplicates, so their final sizes show whether two operations share a name.
    std::set<std::string> externalNames;
    std::set<std::string> displayNames;
    // The bounds are inclusive: 124 - 3 + 1 = 122 values, the size both sets must reach. Adding an
    // operation at the end means moving this bound, both sizes and the first refused value, 125,
    // used further down.
    for (uint16_t value = 3; value <= 124; ++value) {
        const auto op = static_cast<ExprOp>(value);
        const std::string external = exprOpExternalName(op);
        EXPECT_EQ(exprOpFromExternalName(external), op) << external;
        externalNames.insert(external);
        displayNames.insert(opName(op));
    }
    EXPECT_EQ(externalNames.size(), 122u);
    EXPECT_EQ(displayNames.size(), 122u);
}

// Pins numbers and spellings for chosen operations. The round trip above would still pass if two
// operations swapped their names, because each would still read back as itself; these literal rows
// would not.
TEST(ExprOpNames, FixedRowsOfTheTable) {
    struct Row {
        ExprOp op;
        uint16_t value;
        const char *external;
        const char *display;
    };
    const Row rows[] = {
        {ExprOp::IN, 3, "input", "IN"},
        {ExprOp::F32, 6, "scalar_fp", "F32"},
        {ExprOp::LOG, 52, "ln", "LOG"},
        {ExprOp::VIEW, 63, "strided_view", "VIEW"},
        {ExprOp::MIN_GL, 71, "min_grad_left", "MIN_GL"},
        {ExprOp::RSUM, 83, "reduce_sum", "RSUM"},
        {ExprOp::ATTN_BW_Q, 104, "attention_backward_q", "ATTN_BW_Q"},
        {ExprOp::CUDA_KERNEL, 109, "cuda_kernel_output", "CUDA_KERNEL"},
        {ExprOp::SEG_REDUCE_MIN_BW, 119, "segmented_reduce_min_backward", "SEG_REDUCE_MIN_BW"},
        {ExprOp::BROADCAST_TO, 122, "broadcast_to", "BROADCAST_TO"},
        {ExprOp::RSUMSQ, 123, "reduce_sum_squares", "RSUMSQ"},
        {ExprOp::RAGGED_SOFTMAX_BWD, 124, "ragged_softmax_backward", "RAGGED_SOFTMAX_BWD"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(static_cast<uint16_t>(row.op), row.value);
        EXPECT_EQ(exprOpExternalName(row.op), row.external);
        EXPECT_EQ(opName(row.op), row.display);
    }
}

// Reading accepts several spellings, writing gives one. For example "lt" and "less_than" both read
// as the operation that is written as "less", so text that is read and written again may change
// its spelling.
TEST(ExprOpNames, ReadingAliasesMapToTheirRowAndWriteBackTheExternalName) {
    const std::pair<const char *, const char *> aliases[] = {
        {"eq", "equal"},
        {"ne", "not_equal"},
        {"lt", "less"},
        {"less_than", "less"},
        {"le", "less_equal"},
        {"less_than_or_equal", "less_equal"},
        {"gt", "greater"},
        {"greater_than", "greater"},
        {"ge", "greater_equal"},
        {"greater_than_or_equal", "greater_equal"},
        {"and", "logical_and"},
        {"or", "logical_or"},
        {"not", "logical_not"},
        {"select", "where"},
        {"rotary_position_embedding", "rope"},
        {"alias_view", "strided_view"},
        {"alias_view_backward", "strided_view_backward"},
    };
    for (const auto &[alias, external] : aliases)
        EXPECT_EQ(exprOpExternalName(exprOpFromExternalName(alias)), external) << alias;
}

TEST(ExprOpNames, UnknownNamesAndValuesAreRefused) {
    // Lookup is exact and case-sensitive: "RSUM" is a display name, and reading accepts only its
    // external form "reduce_sum". The empty string gets the same message with nothing between the
    // quotes.
    for (const char *name : {"", "RSUM", "EQ", "Add", "conv1d"})
        EXPECT_EQ(runtimeErrorOf([&] { exprOpFromExternalName(name); }),
                  std::string("Unknown expression op '") + name + "'.");
    // Both sides of the valid range 3 to 124 are covered, along with 65535, the largest value a
    // uint16_t can hold.
    for (uint16_t value : {0, 1, 2, 125, 65535}) {
        // The two messages differ only in the final period, so they cannot be merged into one
        // expected string.
        EXPECT_EQ(runtimeErrorOf([&] { exprOpExternalName(static_cast<ExprOp>(value)); }), "Unknown ExprOp.");
        EXPECT_EQ(runtimeErrorOf([&] { opName(static_cast<ExprOp>(value)); }), "Unknown ExprOp");
    }
}

TEST(ExprOpNames, SmallEnumerationTexts) {
    EXPECT_EQ(namedInputKindToString(NamedInput::Kind::TENSOR), "tensor");
    EXPECT_EQ(namedInputKindToString(NamedInput::Kind::RUNTIME_SCALAR), "runtime_scalar_fp32");
    EXPECT_EQ(namedInputKindToString(NamedInput::Kind::TENSOR_RUNTIME_SCALAR), "tensor_runtime_scalar");
    // The position in this array is the numeric value of the scan operation: 0 is "sum" and 5 is
    // "arg_max". Reordering the enumerators breaks the loop below even if every name is still
    // present.
    const char *scanOps[] = {"sum", "min", "max", "product", "arg_min", "arg_max"};
    for (uint8_t v = 0; v < 6; ++v)
        EXPECT_EQ(scanOpToString(static_cast<ScanOp>(v)), scanOps[v]);
    EXPECT_EQ(scanModeToString(ScanMode::Exclusive), "exclusive");
    EXPECT_EQ(scanModeToString(ScanMode::Inclusive), "inclusive");
    EXPECT_STREQ(matmulEpilogueName(MatmulEpilogue::Gelu), "gelu");
    EXPECT_STREQ(matmulBackwardEpilogueName(MatmulBackwardEpilogue::DRelu), "drelu");

    // The casts from here on build values that have no name, such as 6 after the six scan
    // operations 0 to 5. Each function must throw its own message for them.
    EXPECT_EQ(runtimeErrorOf([] { namedInputKindToString(static_cast<NamedInput::Kind>(3)); }),
              "Unknown NamedInput::Kind.");
    EXPECT_EQ(runtimeErrorOf([] { scanOpToString(static_cast<ScanOp>(6)); }), "Unknown ScanOp value.");
    EXPECT_EQ(runtimeErrorOf([] { scanModeToString(static_cast<ScanMode>(2)); }), "Unknown ScanMode value.");
    EXPECT_EQ(runtimeErrorOf([] { matmulEpilogueName(static_cast<MatmulEpilogue>(3)); }),
              "Unknown MatmulEpilogue value.");
    EXPECT_EQ(runtimeErrorOf([] { matmulBackwardEpilogueName(static_cast<MatmulBackwardEpilogue>(3)); }),
              "Unknown MatmulBackwardEpilogue value.");
}

TEST(ExprOpClasses, EveryOperationButTheKernelOutputIsInExactlyOneClass) {
    // Slots 0 to 3 count leaf, unary, binary and ternary operations, in that order.
    int counts[4] = {};
    // The range runs past both ends of the known values, so that the predicates are also shown to
    // be false for numbers that are not operations.
    for (uint16_t value = 0; value <= 130; ++value) {
        const auto op = static_cast<ExprOp>(value);
        // Each bool adds 0 or 1, so the sum is the number of classes that claim the operation; 2
        // would mean an overlap and 0 a gap.
        const int classes = Expression::isLeafOp(op) + Expression::isUnaryOp(op) + Expression::isBinaryOp(op) +
                            Expression::isTernaryOp(op);
        const bool expectOne = isKnownExprOp(op) && op != ExprOp::CUDA_KERNEL;
        EXPECT_EQ(classes, expectOne ? 1 : 0) << value;
        counts[0] += Expression::isLeafOp(op);
        counts[1] += Expression::isUnaryOp(op);
        counts[2] += Expression::isBinaryOp(op);
        counts[3] += Expression::isTernaryOp(op);
    }
    // The four totals add up to 5 + 58 + 40 + 18 = 121, which is the 122 known operations less the
    // kernel output.
    EXPECT_EQ(counts[0], 5);
    EXPECT_EQ(counts[1], 58);
    EXPECT_EQ(counts[2], 40);
    EXPECT_EQ(counts[3], 18);
    EXPECT_TRUE(Expression::isUnaryOp(ExprOp::CAST));
    EXPECT_TRUE(Expression::isLeafOp(ExprOp::FILL));
    EXPECT_TRUE(Expression::isTernaryOp(ExprOp::GEMM));
    EXPECT_TRUE(Expression::isBinaryOp(ExprOp::RMSNORM));
}
