// The operation code of every expression node, its names, and its classification by operand count.
#pragma once

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// The operation of one expression node. The numeric values are part of the node layout that the
/// equation compiler reads and of saved expression definitions, so they never change: 3 to 124,
/// without gaps. 0, 1 and 2 name no operation. Enumerators are spelled as the display names.
enum class ExprOp : uint16_t {
    IN = 3,
    RIN = 4,
    TRIN = 5,
    F32 = 6,
    ADD = 7,
    SUB = 8,
    MUL = 9,
    DIV = 10,
    POW = 11,
    EQ = 12,
    NE = 13,
    LT = 14,
    LE = 15,
    GT = 16,
    GE = 17,
    LAND = 18,
    LOR = 19,
    LNOT = 20,
    CAST = 21,
    WHERE = 22,
    NEG = 23,
    ABS = 24,
    CEIL = 25,
    FLOOR = 26,
    ROUND = 27,
    TRUNC = 28,
    SIN = 29,
    COS = 30,
    TAN = 31,
    ASIN = 32,
    ACOS = 33,
    ATAN = 34,
    SINH = 35,
    COSH = 36,
    ASINH = 37,
    ACOSH = 38,
    ATANH = 39,
    ERF = 40,
    ERFC = 41,
    ERFCX = 42,
    ERFINV = 43,
    ERFCINV = 44,
    TGAMMA = 45,
    LGAMMA = 46,
    DIGAMMA = 47,
    EXP = 48,
    EXPM1 = 49,
    EXP2 = 50,
    EXP10 = 51,
    LOG = 52,
    LOG1P = 53,
    LOG2 = 54,
    LOG10 = 55,
    SQRT = 56,
    TANH = 57,
    NORMCDF = 58,
    ROPE = 59,
    SOFTMAX = 60,
    FILL = 61,
    RESHAPE = 62,
    VIEW = 63,
    VIEW_BWD = 64,
    UNSQ = 65,
    SQZ = 66,
    TRANSPOSE = 67,
    TAKE_ALONG_AXIS = 68,
    MIN = 69,
    MAX = 70,
    MIN_GL = 71,
    MIN_GR = 72,
    MAX_GL = 73,
    MAX_GR = 74,
    MATMUL = 75,
    GEMM = 76,
    CONV2D = 77,
    CONV2D_BWD_DATA = 78,
    CONV2D_BWD_FILTER = 79,
    CONV3D = 80,
    CONV3D_BWD_DATA = 81,
    CONV3D_BWD_FILTER = 82,
    RSUM = 83,
    RPROD = 84,
    RMIN = 85,
    RMAX = 86,
    RARGMIN = 87,
    RARGMAX = 88,
    RMIN_BW = 89,
    RMAX_BW = 90,
    SCAN_MIN_BW = 91,
    SCAN_MAX_BW = 92,
    SEG_SCAN_MIN_BW = 93,
    SEG_SCAN_MAX_BW = 94,
    RAVG = 95,
    RNORM1 = 96,
    RNORM2 = 97,
    SCAN = 98,
    RMSNORM = 99,
    LAYERNORM = 100,
    RMSNORM_BW_X = 101,
    RMSNORM_BW_SCALE = 102,
    ATTENTION = 103,
    ATTN_BW_Q = 104,
    ATTN_BW_K = 105,
    ATTN_BW_V = 106,
    ATTN_BW_BIAS = 107,
    EMBEDDING_LOOKUP = 108,
    CUDA_KERNEL = 109,
    SEGMENTED_SCAN = 110,
    SEGMENTED_REDUCE_SUM = 111,
    SEGMENTED_REDUCE_MIN = 112,
    SEGMENTED_REDUCE_MAX = 113,
    RAGGED_VALUEWISE_EXTENT = 114,
    RAGGED_CONV1D_CAUSAL = 115,
    RAGGED_CONV1D_CAUSAL_BWD_DATA = 116,
    SEGMENTED_REDUCE_MEAN = 117,
    SEGMENTED_BROADCAST = 118,
    SEG_REDUCE_MIN_BW = 119,
    SEG_REDUCE_MAX_BW = 120,
    RAGGED_CONV1D_CAUSAL_BWD_FILTER = 121,
    BROADCAST_TO = 122,
    RSUMSQ = 123,
    RAGGED_SOFTMAX_BWD = 124,
};

inline constexpr uint16_t kFirstExprOpValue = 3;
inline constexpr uint16_t kLastExprOpValue = 124;

/// Whether `op` is one of the enumeration's operations (3 to 124).
constexpr bool isKnownExprOp(ExprOp op) {
    const auto value = static_cast<uint16_t>(op);
    return value >= kFirstExprOpValue && value <= kLastExprOpValue;
}

/// The short upper-case name used in diagnostics, plan keys and the canonical form ("ADD", "LOG").
/// Throws std::runtime_error "Unknown ExprOp" for a value outside the enumeration.
std::string opName(ExprOp op);

/// The name under which a node is written to the node JSON ("add", "ln"). Throws
/// std::runtime_error "Unknown ExprOp." for a value outside the enumeration.
std::string exprOpExternalName(ExprOp op);

/// The operation of an external name or one of its reading aliases ("eq", "select", ...); exact and
/// case-sensitive. Throws std::runtime_error "Unknown expression op '<name>'." otherwise.
ExprOp exprOpFromExternalName(const std::string &name);

/// Operand-count classes. Every operation is in exactly one class, except CUDA_KERNEL whose
/// operands come from its kernel application; a value outside the enumeration is in none.
bool exprOpIsLeaf(ExprOp op);
bool exprOpIsUnary(ExprOp op);
bool exprOpIsBinary(ExprOp op);
bool exprOpIsTernary(ExprOp op);

/// True exactly for ADD, MUL, EQ, NE, LAND, LOR, MIN and MAX.
bool isCommutative(ExprOp op);

/// True exactly for the comparisons EQ, NE, LT, LE, GT and GE.
bool exprOpIsComparison(ExprOp op);
/// True exactly for LAND, LOR and LNOT.
bool exprOpIsLogical(ExprOp op);
/// True exactly for the dense reductions to a value: RSUM, RPROD, RMIN, RMAX, RAVG, RNORM1, RNORM2
/// and RSUMSQ (not the arg reductions).
bool exprOpIsValueReduction(ExprOp op);

}  // namespace VexaImplementation
