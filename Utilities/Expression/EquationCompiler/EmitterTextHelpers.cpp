// Op tags, literals, two-lane math texts and the take-along-axis index arithmetic.
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// Indexed by ExprOp code; codes 0 to 2 and CUDA_KERNEL (109) have no tag.
constexpr const char *kOpTags[] = {
    nullptr,  // 0
    nullptr,  // 1
    nullptr,  // 2
    "IN",  // 3
    "RSC",  // 4
    "TRSC",  // 5
    "F",  // 6
    "ADD",  // 7
    "SUB",  // 8
    "MUL",  // 9
    "DIV",  // 10
    "POW",  // 11
    "EQ",  // 12
    "NE",  // 13
    "LT",  // 14
    "LE",  // 15
    "GT",  // 16
    "GE",  // 17
    "LAND",  // 18
    "LOR",  // 19
    "LNOT",  // 20
    "CAST",  // 21
    "WHERE",  // 22
    "NEG",  // 23
    "ABS",  // 24
    "CEIL",  // 25
    "FLOOR",  // 26
    "ROUND",  // 27
    "TRUNC",  // 28
    "SIN",  // 29
    "COS",  // 30
    "TAN",  // 31
    "ASIN",  // 32
    "ACOS",  // 33
    "ATAN",  // 34
    "SINH",  // 35
    "COSH",  // 36
    "ASINH",  // 37
    "ACOSH",  // 38
    "ATANH",  // 39
    "ERF",  // 40
    "ERFC",  // 41
    "ERFCX",  // 42
    "ERFINV",  // 43
    "ERFCINV",  // 44
    "TGAMMA",  // 45
    "LGAMMA",  // 46
    "DIGAMMA",  // 47
    "EXP",  // 48
    "EXPM1",  // 49
    "EXP2",  // 50
    "EXP10",  // 51
    "LOG",  // 52
    "LOG1P",  // 53
    "LOG2",  // 54
    "LOG10",  // 55
    "SQRT",  // 56
    "TANH",  // 57
    "NORMCDF",  // 58
    "ROPE",  // 59
    "SOFTMAX",  // 60
    "FILL",  // 61
    "RESHAPE",  // 62
    "VIEW",  // 63
    "VIEW_BW",  // 64
    "UNSQ",  // 65
    "SQZ",  // 66
    "TRANSPOSE",  // 67
    "TAKE",  // 68
    "MIN",  // 69
    "MAX",  // 70
    "MIN_GL",  // 71
    "MIN_GR",  // 72
    "MAX_GL",  // 73
    "MAX_GR",  // 74
    "MATMUL",  // 75
    "GEMM",  // 76
    "CONV2D",  // 77
    "CONV2D_BWD_DATA",  // 78
    "CONV2D_BWD_FILTER",  // 79
    "CONV3D",  // 80
    "CONV3D_BWD_DATA",  // 81
    "CONV3D_BWD_FILTER",  // 82
    "RSUM",  // 83
    "RPROD",  // 84
    "RMIN",  // 85
    "RMAX",  // 86
    "RARGMIN",  // 87
    "RARGMAX",  // 88
    "RMIN_BW",  // 89
    "RMAX_BW",  // 90
    "SCAN_MIN_BW",  // 91
    "SCAN_MAX_BW",  // 92
    "SEG_SCAN_MIN_BW",  // 93
    "SEG_SCAN_MAX_BW",  // 94
    "RAVG",  // 95
    "RNORM1",  // 96
    "RNORM2",  // 97
    "SCAN",  // 98
    "RMSNORM",  // 99
    "LAYERNORM",  // 100
    "RMSNORM_BW_X",  // 101
    "RMSNORM_BW_SCALE",  // 102
    "ATTENTION",  // 103
    "ATTN_BW_Q",  // 104
    "ATTN_BW_K",  // 105
    "ATTN_BW_V",  // 106
    "ATTN_BW_BIAS",  // 107
    "EMBEDDING_LOOKUP",  // 108
    nullptr,  // 109
    "SEGMENTED_SCAN",  // 110
    "SEG_REDUCE_SUM",  // 111
    "SEG_REDUCE_MIN",  // 112
    "SEG_REDUCE_MAX",  // 113
    "RAGGED_EXTENT",  // 114
    "RAGGED_CONV1D_CAUSAL",  // 115
    "RAGGED_CONV1D_CAUSAL_BWD_DATA",  // 116
    "SEG_REDUCE_MEAN",  // 117
    "SEG_BROADCAST",  // 118
    "SEG_RMIN_BW",  // 119
    "SEG_RMAX_BW",  // 120
    "RAGGED_CONV1D_CAUSAL_BWD_FILTER",  // 121
    "BROADCAST_TO",  // 122
    "RSUMSQ",  // 123
    "RAGGED_SOFTMAX_BACKWARD",  // 124
};
// Ties the table length to the enum: the 125 rows require kLastExprOpValue to be 124, so adding an
// operation without a row stops the build. It checks the count only; a row in the wrong position
// would still compile and give the wrong tag.
static_assert(sizeof(kOpTags) / sizeof(kOpTags[0]) == kLastExprOpValue + 1);

}  // namespace

// Returns a pointer to a string literal, so the caller neither frees it nor has to worry about its
// lifetime.
const char *fusedOpTag(ExprOp op) {
    const auto code = static_cast<uint16_t>(op);
    // The bound is tested first because the second operand indexes the table; code 109 passes the
    // bound and is stopped by its null entry.
    if (code > kLastExprOpValue || kOpTags[code] == nullptr)
        throw std::runtime_error("Unsupported ExprOp tag, value: " + std::to_string(code));
    return kOpTags[code];
}

// A value too wide for 32 bits is widened rather than truncated even when `use32` is set:
// 4294967295 gives "4294967295U", 4294967296 gives "4294967296ULL".
std::string emitUnsignedLiteral(uint64_t value, bool use32) {
    if (use32 && value <= 0xFFFFFFFFULL)
        return std::to_string(value) + "U";
    return std::to_string(value) + "ULL";
}

std::string emitScalarFpLiteral(double value) {
    // NaN has to be handled before formatting, as printf would write it as a word and not a
    // number. Its sign and payload are dropped.
    if (std::isnan(value))
        return "__int_as_float(0x7fffffff)";
    // A finite double beyond the float range would be an out-of-range literal: it is the infinity
    // the conversion gives.
    if (std::isinf(value) || std::isinf(static_cast<float>(value)))
        return value > 0 ? "__int_as_float(0x7f800000)" : "(-__int_as_float(0x7f800000))";
    char buffer[64];
    // Nine significant digits are enough to identify any float uniquely, so the generated literal
    // reads back as the same single-precision value.
    const int length = std::snprintf(buffer, sizeof(buffer), "%.9g", value);
    std::string text(buffer, length > 0 ? static_cast<size_t>(length) : 0);
    // An integral value prints without a point, and "1f" is not a valid C++ literal: 1 becomes
    // "1", then "1.0", then "1.0f". Text such as "1e-10" already counts as floating and needs only
    // the suffix.
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text + "f";
}

// The dtype parameter is unnamed in this group because the CUDA half and bfloat16 headers overload
// these functions on the operand type, so the same text serves both.
std::string emitVector2Neg(const std::string &x, DataType) { return "__hneg2(" + x + ")"; }
// Takes the lane-wise maximum of x and its negation: lanes (-2, 3) against (2, -3) give (2, 3).
// The operand text appears twice, so it must have no side effects.
std::string emitVector2Abs(const std::string &x, DataType) { return "__hmax2(" + x + ", " + "__hneg2(" + x + ")" + ")"; }
std::string emitVector2Exp(const std::string &x, DataType) { return "h2exp(" + x + ")"; }
std::string emitVector2Exp2(const std::string &x, DataType) { return "h2exp2(" + x + ")"; }
std::string emitVector2Exp10(const std::string &x, DataType) { return "h2exp10(" + x + ")"; }
std::string emitVector2Ln(const std::string &x, DataType) { return "h2log(" + x + ")"; }
std::string emitVector2Log2(const std::string &x, DataType) { return "h2log2(" + x + ")"; }
std::string emitVector2Log10(const std::string &x, DataType) { return "h2log10(" + x + ")"; }
std::string emitVector2Sqrt(const std::string &x, DataType) { return "h2sqrt(" + x + ")"; }

// Peels coordinates off the flat output index from the last dimension to the first, swaps in the
// gathered value on the gather axis, and sums coordinate times input stride. With input {4, 8, 3},
// indices {4, 2, 3} and axis 1, flat index 17 has coordinates (2, 1, 2); a gathered value of 6
// gives 2*24 + 6*3 + 2 = 68.
std::string emitTakeAlongAxisSourceIndexForDomain(std::ostream &out, const ExprNode &node,
                                                  const std::vector<uint64_t> &inputDims,
                                                  const std::vector<uint64_t> &indicesDims,
                                                  const std::string &flatIndexExpr,
                                                  const std::string &gatheredIndexExpr, const std::string &name,
                                                  const std::string &indent) {
    if (inputDims.empty() || indicesDims.empty())
        throw std::runtime_error("take_along_axis requires non-scalar input and indices tensors.");
    if (inputDims.size() != indicesDims.size())
        throw std::runtime_error("take_along_axis input and indices tensors must have the same rank.");
    const size_t rank = inputDims.size();
    // All ones in reduction_axes stands for the last axis, and an empty list means the same. The
    // range test below has to exempt this value, which would otherwise exceed any rank.
    const uint64_t lastAxis = ~uint64_t{0};
    const uint64_t entry = node.reduction_axes.empty() ? lastAxis : node.reduction_axes.front();
    if (entry != lastAxis && entry >= rank)
        throw std::runtime_error("take_along_axis axis is out of range for the input rank.");
    const size_t axis = entry == lastAxis ? rank - 1 : static_cast<size_t>(entry);
    for (size_t d = 0; d < rank; ++d) {
        if (d != axis && inputDims[d] != indicesDims[d])
            throw std::runtime_error(
                "take_along_axis input and indices dimensions must match except along the gather axis.");
    }
    // Zero extents would put a division or modulo by zero into the generated code, and would make
    // strides zero.
    for (size_t d = 0; d < rank; ++d) {
        if (inputDims[d] == 0 || indicesDims[d] == 0)
            throw std::runtime_error("take_along_axis does not support zero-sized dimensions.");
    }

    // Row-major strides of the input, not of the indices, because the result addresses the input.
    // Dimensions {4, 8, 3} give {24, 3, 1}.
    std::vector<uint64_t> strides(rank, 1);
    for (size_t d = rank - 1; d > 0; --d)
        strides[d - 1] = strides[d] * inputDims[d];

    const std::string residual = name + "_residual";
    // The residual is a mutable local, so the flat index text is evaluated once and each dimension
    // then works on what is left. Both local names derive from `name`, which must therefore be
    // unique in its scope.
    out << indent << "unsigned long long " << residual << " = static_cast<unsigned long long>(" << flatIndexExpr
        << ");\n";
    out << indent << "unsigned long long " << name << " = 0ULL;\n";
    // Last dimension first, since it varies fastest. The decrement inside the condition lets the
    // unsigned counter reach 0 without wrapping in the body.
    for (size_t d = rank; d-- > 0;) {
        const std::string coordinate = name + "_coord_" + std::to_string(d);
        const uint64_t extent = indicesDims[d];
        if (d == axis) {
            // See Note [Checked gather index]: NaN fails both comparisons.
            const std::string checked = name + "_gathered_" + std::to_string(d);
            out << indent << "const double " << checked << " = static_cast<double>(" << gatheredIndexExpr << ");\n";
            // The appended ".0" makes the extent a double literal, so 8 is compared as "8.0". The
            // trap is emitted ahead of the coordinate, so an out-of-range value is never converted
            // to an unsigned integer.
            out << indent << "if (!(" << checked << " >= 0.0 && " << checked << " < " << inputDims[d]
                << ".0)) __trap();\n";
            // The conversion drops any fraction after the check: for extent 8, 7.9 passes and
            // selects 7, while -0.5 traps. The gathered text is written a second time here, so it
            // must be free of side effects.
            out << indent << "const unsigned long long " << coordinate << " = static_cast<unsigned long long>("
                << gatheredIndexExpr << ");\n";
        } else {
            out << indent << "const unsigned long long " << coordinate << " = " << residual << " % " << extent
                << "ULL;\n";
        }
        // Runs for the gather axis too, although its coordinate came from elsewhere: the flat
        // index counts positions in the indices' shape, and skipping the division would shift
        // every outer coordinate.
        out << indent << residual << " /= " << extent << "ULL;\n";
        const uint64_t stride = strides[d];
        if (stride == 1) {
            out << indent << name << " += " << coordinate << ";\n";
        } else if ((stride & (stride - 1)) == 0) {
            // For a power of two the multiplication is written as a shift: stride 8 gives "<< 3",
            // while 24 takes the multiplying branch. Zero would also pass the bit test, but no
            // shift equals it, which is one more reason zero extents are rejected above.
            int shift = 0;
            while ((uint64_t{1} << shift) != stride)
                ++shift;
            out << indent << name << " += (" << coordinate << " << " << shift << ");\n";
        } else {
            out << indent << name << " += " << coordinate << " * " << stride << "ULL;\n";
        }
    }
    return name;
}

}  // namespace VexaImplementation
