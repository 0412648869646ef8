/*
 * Turns operation codes into names and back, and sorts the codes into operand-count and semantic
 * classes. One compile-time table holds both names of each operation: code-to-name lookups index
 * it after a range check, while name-to-code lookups use a hash map built on first use from that
 * table and the reading aliases. The classification functions work on the codes alone and never
 * consult the table, so a new operation has to be placed in their ranges and switches by hand.
 */
#include "Utilities/Expression/Core/ExprOp.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace VexaImplementation {
namespace {

// Lookups go by position, yet each row also carries its code, so that the compile-time check can
// compare the two and the reverse map can be filled.
struct ExprOpNames {
    ExprOp op;
    // Must stay unique across rows and aliases, because the reverse map keeps only the first entry
    // under a key.
    const char *externalName;
    // Can differ from the external name by more than case: LOG is "ln" externally.
    const char *displayName;
};

// One row per operation, in value order, so a value's row is found by subtraction.
constexpr std::array<ExprOpNames, kLastExprOpValue - kFirstExprOpValue + 1> kExprOpNames{{
    {ExprOp::IN, "input", "IN"},
    {ExprOp::RIN, "runtime_scalar", "RIN"},
    {ExprOp::TRIN, "tensor_runtime_scalar", "TRIN"},
    {ExprOp::F32, "scalar_fp", "F32"},
    {ExprOp::ADD, "add", "ADD"},
    {ExprOp::SUB, "sub", "SUB"},
    {ExprOp::MUL, "mul", "MUL"},
    {ExprOp::DIV, "div", "DIV"},
    {ExprOp::POW, "pow", "POW"},
    {ExprOp::EQ, "equal", "EQ"},
    {ExprOp::NE, "not_equal", "NE"},
    {ExprOp::LT, "less", "LT"},
    {ExprOp::LE, "less_equal", "LE"},
    {ExprOp::GT, "greater", "GT"},
    {ExprOp::GE, "greater_equal", "GE"},
    {ExprOp::LAND, "logical_and", "LAND"},
    {ExprOp::LOR, "logical_or", "LOR"},
    {ExprOp::LNOT, "logical_not", "LNOT"},
    {ExprOp::CAST, "cast", "CAST"},
    {ExprOp::WHERE, "where", "WHERE"},
    {ExprOp::NEG, "neg", "NEG"},
    {ExprOp::ABS, "abs", "ABS"},
    {ExprOp::CEIL, "ceil", "CEIL"},
    {ExprOp::FLOOR, "floor", "FLOOR"},
    {ExprOp::ROUND, "round", "ROUND"},
    {ExprOp::TRUNC, "trunc", "TRUNC"},
    {ExprOp::SIN, "sin", "SIN"},
    {ExprOp::COS, "cos", "COS"},
    {ExprOp::TAN, "tan", "TAN"},
    {ExprOp::ASIN, "asin", "ASIN"},
    {ExprOp::ACOS, "acos", "ACOS"},
    {ExprOp::ATAN, "atan", "ATAN"},
    {ExprOp::SINH, "sinh", "SINH"},
    {ExprOp::COSH, "cosh", "COSH"},
    {ExprOp::ASINH, "asinh", "ASINH"},
    {ExprOp::ACOSH, "acosh", "ACOSH"},
    {ExprOp::ATANH, "atanh", "ATANH"},
    {ExprOp::ERF, "erf", "ERF"},
    {ExprOp::ERFC, "erfc", "ERFC"},
    {ExprOp::ERFCX, "erfcx", "ERFCX"},
    {ExprOp::ERFINV, "erfinv", "ERFINV"},
    {ExprOp::ERFCINV, "erfcinv", "ERFCINV"},
    {ExprOp::TGAMMA, "tgamma", "TGAMMA"},
    {ExprOp::LGAMMA, "lgamma", "LGAMMA"},
    {ExprOp::DIGAMMA, "digamma", "DIGAMMA"},
    {ExprOp::EXP, "exp", "EXP"},
    {ExprOp::EXPM1, "expm1", "EXPM1"},
    {ExprOp::EXP2, "exp2", "EXP2"},
    {ExprOp::EXP10, "exp10", "EXP10"},
    {ExprOp::LOG, "ln", "LOG"},
    {ExprOp::LOG1P, "log1p", "LOG1P"},
    {ExprOp::LOG2, "log2", "LOG2"},
    {ExprOp::LOG10, "log10", "LOG10"},
    {ExprOp::SQRT, "sqrt", "SQRT"},
    {ExprOp::TANH, "tanh", "TANH"},
    {ExprOp::NORMCDF, "normcdf", "NORMCDF"},
    {ExprOp::ROPE, "rope", "ROPE"},
    {ExprOp::SOFTMAX, "softmax", "SOFTMAX"},
    {ExprOp::FILL, "fill", "FILL"},
    {ExprOp::RESHAPE, "reshape", "RESHAPE"},
    {ExprOp::VIEW, "strided_view", "VIEW"},
    {ExprOp::VIEW_BWD, "strided_view_backward", "VIEW_BWD"},
    {ExprOp::UNSQ, "unsqueeze", "UNSQ"},
    {ExprOp::SQZ, "squeeze", "SQZ"},
    {ExprOp::TRANSPOSE, "transpose", "TRANSPOSE"},
    {ExprOp::TAKE_ALONG_AXIS, "take_along_axis", "TAKE_ALONG_AXIS"},
    {ExprOp::MIN, "min", "MIN"},
    {ExprOp::MAX, "max", "MAX"},
    {ExprOp::MIN_GL, "min_grad_left", "MIN_GL"},
    {ExprOp::MIN_GR, "min_grad_right", "MIN_GR"},
    {ExprOp::MAX_GL, "max_grad_left", "MAX_GL"},
    {ExprOp::MAX_GR, "max_grad_right", "MAX_GR"},
    {ExprOp::MATMUL, "matmul", "MATMUL"},
    {ExprOp::GEMM, "gemm", "GEMM"},
    {ExprOp::CONV2D, "conv2d", "CONV2D"},
    {ExprOp::CONV2D_BWD_DATA, "conv2d_backward_data", "CONV2D_BWD_DATA"},
    {ExprOp::CONV2D_BWD_FILTER, "conv2d_backward_filter", "CONV2D_BWD_FILTER"},
    {ExprOp::CONV3D, "conv3d", "CONV3D"},
    {ExprOp::CONV3D_BWD_DATA, "conv3d_backward_data", "CONV3D_BWD_DATA"},
    {ExprOp::CONV3D_BWD_FILTER, "conv3d_backward_filter", "CONV3D_BWD_FILTER"},
    {ExprOp::RSUM, "reduce_sum", "RSUM"},
    {ExprOp::RPROD, "reduce_prod", "RPROD"},
    {ExprOp::RMIN, "reduce_min", "RMIN"},
    {ExprOp::RMAX, "reduce_max", "RMAX"},
    {ExprOp::RARGMIN, "reduce_argmin", "RARGMIN"},
    {ExprOp::RARGMAX, "reduce_argmax", "RARGMAX"},
    {ExprOp::RMIN_BW, "reduce_min_backward", "RMIN_BW"},
    {ExprOp::RMAX_BW, "reduce_max_backward", "RMAX_BW"},
    {ExprOp::SCAN_MIN_BW, "scan_min_backward", "SCAN_MIN_BW"},
    {ExprOp::SCAN_MAX_BW, "scan_max_backward", "SCAN_MAX_BW"},
    {ExprOp::SEG_SCAN_MIN_BW, "segmented_scan_min_backward", "SEG_SCAN_MIN_BW"},
    {ExprOp::SEG_SCAN_MAX_BW, "segmented_scan_max_backward", "SEG_SCAN_MAX_BW"},
    {ExprOp::RAVG, "reduce_avg", "RAVG"},
    {ExprOp::RNORM1, "reduce_norm1", "RNORM1"},
    {ExprOp::RNORM2, "reduce_norm2", "RNORM2"},
    {ExprOp::SCAN, "scan", "SCAN"},
    {ExprOp::RMSNORM, "rmsnorm", "RMSNORM"},
    {ExprOp::LAYERNORM, "layernorm", "LAYERNORM"},
    {ExprOp::RMSNORM_BW_X, "rmsnorm_backward_x", "RMSNORM_BW_X"},
    {ExprOp::RMSNORM_BW_SCALE, "rmsnorm_backward_scale", "RMSNORM_BW_SCALE"},
    {ExprOp::ATTENTION, "attention", "ATTENTION"},
    {ExprOp::ATTN_BW_Q, "attention_backward_q", "ATTN_BW_Q"},
    {ExprOp::ATTN_BW_K, "attention_backward_k", "ATTN_BW_K"},
    {ExprOp::ATTN_BW_V, "attention_backward_v", "ATTN_BW_V"},
    {ExprOp::ATTN_BW_BIAS, "attention_backward_bias", "ATTN_BW_BIAS"},
    {ExprOp::EMBEDDING_LOOKUP, "embedding_lookup", "EMBEDDING_LOOKUP"},
    {ExprOp::CUDA_KERNEL, "cuda_kernel_output", "CUDA_KERNEL"},
    {ExprOp::SEGMENTED_SCAN, "segmented_scan", "SEGMENTED_SCAN"},
    {ExprOp::SEGMENTED_REDUCE_SUM, "segmented_reduce_sum", "SEGMENTED_REDUCE_SUM"},
    {ExprOp::SEGMENTED_REDUCE_MIN, "segmented_reduce_min", "SEGMENTED_REDUCE_MIN"},
    {ExprOp::SEGMENTED_REDUCE_MAX, "segmented_reduce_max", "SEGMENTED_REDUCE_MAX"},
    {ExprOp::RAGGED_VALUEWISE_EXTENT, "ragged_valuewise_extent", "RAGGED_VALUEWISE_EXTENT"},
    {ExprOp::RAGGED_CONV1D_CAUSAL, "ragged_conv1d_causal", "RAGGED_CONV1D_CAUSAL"},
    {ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA, "ragged_conv1d_causal_backward_data", "RAGGED_CONV1D_CAUSAL_BWD_DATA"},
    {ExprOp::SEGMENTED_REDUCE_MEAN, "segmented_reduce_mean", "SEGMENTED_REDUCE_MEAN"},
    {ExprOp::SEGMENTED_BROADCAST, "segmented_broadcast", "SEGMENTED_BROADCAST"},
    {ExprOp::SEG_REDUCE_MIN_BW, "segmented_reduce_min_backward", "SEG_REDUCE_MIN_BW"},
    {ExprOp::SEG_REDUCE_MAX_BW, "segmented_reduce_max_backward", "SEG_REDUCE_MAX_BW"},
    {ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER, "ragged_conv1d_causal_backward_filter", "RAGGED_CONV1D_CAUSAL_BWD_FILTER"},
    {ExprOp::BROADCAST_TO, "broadcast_to", "BROADCAST_TO"},
    {ExprOp::RSUMSQ, "reduce_sum_squares", "RSUMSQ"},
    {ExprOp::RAGGED_SOFTMAX_BWD, "ragged_softmax_backward", "RAGGED_SOFTMAX_BWD"},
}};

// Expects value 3 + i at index i, so index 4 must hold ADD, whose value is 7. A list that is too
// short fails as well, because the array's remaining rows are zero-initialised and code 0 matches
// no expected value.
constexpr bool rowsAreInValueOrder() {
    for (size_t i = 0; i < kExprOpNames.size(); ++i)
        if (static_cast<uint16_t>(kExprOpNames[i].op) != kFirstExprOpValue + i)
            return false;
    return true;
}
// Without this check a swapped row would still compile, and namesOf would return another
// operation's names. Adding an operation means extending the enumeration, kLastExprOpValue and the
// table together.
static_assert(rowsAreInValueOrder(), "the operation name table must list every value 3..124 in order");

// Several aliases may lead to one operation. exprOpExternalName looks only in the main table, so a
// code read as "lt" is written back as "less".
struct ExprOpAlias {
    const char *name;
    ExprOp op;
};

// Older spellings that saved definitions may carry; accepted on reading only.
constexpr std::array<ExprOpAlias, 17> kExprOpReadingAliases{{
    {"eq", ExprOp::EQ},
    {"ne", ExprOp::NE},
    {"less_than", ExprOp::LT},
    {"lt", ExprOp::LT},
    {"less_than_or_equal", ExprOp::LE},
    {"le", ExprOp::LE},
    {"greater_than", ExprOp::GT},
    {"gt", ExprOp::GT},
    {"greater_than_or_equal", ExprOp::GE},
    {"ge", ExprOp::GE},
    {"and", ExprOp::LAND},
    {"or", ExprOp::LOR},
    {"not", ExprOp::LNOT},
    {"select", ExprOp::WHERE},
    {"rotary_position_embedding", ExprOp::ROPE},
    {"alias_view", ExprOp::VIEW},
    {"alias_view_backward", ExprOp::VIEW_BWD},
}};

// Checks the range before subtracting, since code 0 would otherwise give index -3 and read outside
// the array; for ADD the index is 7 - 3 = 4. The caller supplies the error text because the
// messages of the two public lookups differ by a final full stop. The returned reference points
// into static data and stays valid.
const ExprOpNames &namesOf(ExprOp op, const char *unknownMessage) {
    if (!isKnownExprOp(op))
        throw std::runtime_error(unknownMessage);
    return kExprOpNames[static_cast<uint16_t>(op) - kFirstExprOpValue];
}

}  // namespace

std::string opName(ExprOp op) { return namesOf(op, "Unknown ExprOp").displayName; }

std::string exprOpExternalName(ExprOp op) { return namesOf(op, "Unknown ExprOp.").externalName; }

// External names and aliases share one map, so a single search serves both and the caller cannot
// tell which spelling was given.
ExprOp exprOpFromExternalName(const std::string &name) {
    // Built once, under the language's thread-safe static initialisation; read-only afterwards.
    static const std::unordered_map<std::string_view, ExprOp> byName = [] {
        // The keys are views of string literals, which live as long as the program, so the map
        // needs no copies of the names.
        std::unordered_map<std::string_view, ExprOp> map;
        map.reserve(kExprOpNames.size() + kExprOpReadingAliases.size());
        // External names go in before the aliases. emplace leaves an existing key alone, so an
        // alias equal to an external name would lose to it.
        for (const ExprOpNames &row : kExprOpNames)
            map.emplace(row.externalName, row.op);
        for (const ExprOpAlias &alias : kExprOpReadingAliases)
            map.emplace(alias.name, alias.op);
        return map;
    }();
    const auto found = byName.find(name);
    // A display name such as "ADD" also ends here, because keys match by exact characters and the
    // external name is "add".
    if (found == byName.end())
        throw std::runtime_error("Unknown expression op '" + name + "'.");
    return found->second;
}

namespace {

constexpr bool inRange(uint16_t value, uint16_t first, uint16_t last) { return value >= first && value <= last; }

}  // namespace

// 3 to 6 are IN, RIN, TRIN and F32. FILL stands apart at 61, between SOFTMAX and RESHAPE, and so
// splits the unary range.
bool exprOpIsLeaf(ExprOp op) {
    const auto v = static_cast<uint16_t>(op);
    return inRange(v, 3, 6) || v == 61;
}

// 22 is left out because WHERE is ternary, and 61 because FILL is a leaf. The reductions lie in
// three places: 83 to 88 including the arg reductions, 95 to 97 followed by SCAN at 98, and RSUMSQ
// at 123 beside BROADCAST_TO at 122.
bool exprOpIsUnary(ExprOp op) {
    const auto v = static_cast<uint16_t>(op);
    return v == 20 || v == 21 || inRange(v, 23, 60) || inRange(v, 62, 67) || inRange(v, 83, 88) ||
           inRange(v, 95, 98) || v == 122 || v == 123;
}

// 76 is skipped because GEMM takes three operands, and 109 because CUDA_KERNEL has no fixed class.
// RMIN_BW to SCAN_MAX_BW (89 to 92) are binary, while the segmented scan forms at 93 and 94 are
// ternary.
bool exprOpIsBinary(ExprOp op) {
    const auto v = static_cast<uint16_t>(op);
    return inRange(v, 7, 19) || inRange(v, 68, 75) || inRange(v, 77, 82) || inRange(v, 89, 92) || v == 99 ||
           v == 108 || inRange(v, 110, 114) || v == 117 || v == 118;
}

// With the three functions above, this places 121 of the 122 codes, leaving out only 109. The
// static_assert covers the name table alone, so an edit to these ranges must itself keep each code
// in one class.
bool exprOpIsTernary(ExprOp op) {
    const auto v = static_cast<uint16_t>(op);
    return v == 22 || v == 76 || v == 93 || v == 94 || inRange(v, 100, 107) || v == 115 || v == 116 ||
           inRange(v, 119, 121) || v == 124;
}

// An operation not listed counts as non-commutative, which is the cautious default: swapping the
// operands of SUB would change its result. MIN_GL, MIN_GR, MAX_GL and MAX_GR also fall to the
// default, although MIN and MAX are listed.
bool isCommutative(ExprOp op) {
    switch (op) {
        case ExprOp::ADD:
        case ExprOp::MUL:
        case ExprOp::EQ:
        case ExprOp::NE:
        case ExprOp::LAND:
        case ExprOp::LOR:
        case ExprOp::MIN:
        case ExprOp::MAX:
            return true;
        default:
            return false;
    }
}

// Relies on the six comparisons having consecutive codes, 12 for EQ to 17 for GE.
bool exprOpIsComparison(ExprOp op) {
    const auto v = static_cast<uint16_t>(op);
    return v >= static_cast<uint16_t>(ExprOp::EQ) && v <= static_cast<uint16_t>(ExprOp::GE);
}

// LNOT is unary while the other two are binary, so a true answer says nothing about the operand
// count.
bool exprOpIsLogical(ExprOp op) { return op == ExprOp::LAND || op == ExprOp::LOR || op == ExprOp::LNOT; }

// Lists the members because their codes are scattered: a single range from RSUM at 83 to RNORM2 at
// 97 would also take in the arg reductions and the backward operations from 87 to 94, and still
// miss RSUMSQ at 123.
bool exprOpIsValueReduction(ExprOp op) {
    switch (op) {
        case ExprOp::RSUM:
        case ExprOp::RPROD:
        case ExprOp::RMIN:
        case ExprOp::RMAX:
        case ExprOp::RAVG:
        case ExprOp::RNORM1:
        case ExprOp::RNORM2:
        case ExprOp::RSUMSQ:
            return true;
        default:
            return false;
    }
}

}  // namespace VexaImplementation
