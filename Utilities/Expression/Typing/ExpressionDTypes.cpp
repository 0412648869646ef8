/*
 * Decides which type values of mixed element types are promoted to and which type an operation
 * computes in. The pairwise and list promotions follow the same precedence, and the WHERE and
 * required-type helpers build on them. toSupportedComputeDType tests the operation families in a
 * fixed order: comparisons, logical ops and WHERE, then passthrough ops, named cases, convolutions
 * and fp32 accumulators, with the pointwise rule as the last resort. It throws for a type outside
 * the rule it reaches. The functions keep no state.
 */
#include "Utilities/Expression/Typing/ExpressionDTypes.h"

#include "Utilities/Expression/Typing/OpFamilies.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {
namespace {

using TypingFamilies::isConvolutionFamily;
using TypingFamilies::isIntegerOrBool;

// The range test relies on ExprOp numbering the comparisons and logical ops contiguously from EQ
// to LNOT. An operation inserted between those two would silently take this rule as well.
bool isComparisonLogicalOrWhere(ExprOp op) {
    const auto v = static_cast<uint16_t>(op);
    return (v >= static_cast<uint16_t>(ExprOp::EQ) && v <= static_cast<uint16_t>(ExprOp::LNOT)) || op == ExprOp::WHERE;
}

bool isPassthroughOp(ExprOp op) {
    return op == ExprOp::CAST || TypingFamilies::isLayoutPassthrough(op) || op == ExprOp::BROADCAST_TO;
}

// Operations whose kernels accumulate in fp32 whatever they store.
bool computesInFp32(ExprOp op) {
    // An operation left out of this list falls through to the pointwise rule, where fp16 input
    // would be computed in fp16 and not in fp32.
    switch (op) {
        case ExprOp::ROPE:
        case ExprOp::RSUM:
        case ExprOp::RPROD:
        case ExprOp::RMIN:
        case ExprOp::RMAX:
        case ExprOp::RARGMIN:
        case ExprOp::RARGMAX:
        case ExprOp::RAVG:
        case ExprOp::RNORM1:
        case ExprOp::RNORM2:
        case ExprOp::RSUMSQ:
        case ExprOp::RMSNORM:
        case ExprOp::LAYERNORM:
        case ExprOp::RMSNORM_BW_X:
        case ExprOp::RMSNORM_BW_SCALE:
        case ExprOp::ATTENTION:
        case ExprOp::ATTN_BW_Q:
        case ExprOp::ATTN_BW_K:
        case ExprOp::ATTN_BW_V:
        case ExprOp::ATTN_BW_BIAS:
            return true;
        default:
            return false;
    }
}

// fp16, fp32, fp64, fp8 and bf16: the value types of the segmented primitives.
bool isSegmentedValueType(DataType t) {
    return t == DataType::FP16 || t == DataType::FP32 || t == DataType::FP64 || isFp8Type(t) || t == DataType::BF16;
}

// Being noreturn, a call to this can end a switch case without falling into the next one.
[[noreturn]] void refuseCompute(const char *message) { throw std::runtime_error(message); }

// fp16, fp32 and bf16 compute in themselves, the 8-bit types in bf16; any other type is refused
// with `refusal`, which names the rule that was asked.
DataType floatingComputeDType(DataType t, const char *refusal) {
    switch (t) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::BF16:
            return t;
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
            return DataType::BF16;
        default:
            refuseCompute(refusal);
    }
}

DataType pointwiseComputeDType(DataType t) {
    return floatingComputeDType(t, "Unsupported dtype in toSupportedComputeDType.");
}

}  // namespace

bool isSupportedFusionFloatingType(DataType t) {
    return t == DataType::FP16 || t == DataType::FP32 || t == DataType::BF16 || isFp8Type(t);
}

bool isFp8Type(DataType t) { return t == DataType::FP8_E4M3 || t == DataType::FP8_E5M2; }

DataType defaultComputeDType(DataType t) { return floatingComputeDType(t, "Unsupported dtype in defaultComputeDType."); }

DataType defaultComputeDType(DataType inputDType, DataType outputDType) {
    // Both types are checked first because promoteTensorValueDTypes returns any equal pair as it
    // is: uint32 with uint32 would pass there but is refused here. Two fp8_e4m3 types come back as
    // fp8_e4m3, so the result may still need toSupportedComputeDType to become a type that can be
    // computed in.
    if (!isSupportedFusionFloatingType(inputDType) || !isSupportedFusionFloatingType(outputDType))
        throw std::runtime_error("Unsupported dtype in defaultComputeDType(input_dtype, output_dtype).");
    return promoteTensorValueDTypes(inputDType, outputDType);
}

DataType promoteTensorValueDTypes(DataType a, DataType b) {
    if (a == b)
        return a;
    if (!isSupportedFusionFloatingType(a) || !isSupportedFusionFloatingType(b))
        throw std::runtime_error("Unsupported dtype in promoteTensorValueDTypes.");
    const auto either = [&](DataType t) { return a == t || b == t; };
    if (either(DataType::FP32))
        return DataType::FP32;
    // Neither 16-bit format contains the other: fp16 has more mantissa bits and bf16 more exponent
    // range, so the pair needs fp32.
    if (either(DataType::FP16))
        return either(DataType::BF16) ? DataType::FP32 : DataType::FP16;
    // bf16 with an 8-bit type, or the two 8-bit types.
    return DataType::BF16;
}

DataType promoteTensorValueDTypes(const std::vector<DataType> &dtypes) {
    if (dtypes.empty())
        throw std::runtime_error("promoteTensorValueDTypes requires at least one dtype.");
    // Tested before the floating check so that a uniform list of any type passes, for example all
    // uint32. The restriction to fusion types applies to mixed lists.
    if (std::all_of(dtypes.begin(), dtypes.end(), [&](DataType t) { return t == dtypes.front(); }))
        return dtypes.front();
    if (!std::all_of(dtypes.begin(), dtypes.end(), isSupportedFusionFloatingType))
        throw std::runtime_error("Unsupported dtype in promoteTensorValueDTypes.");
    // Decided by which types occur, not by a pairwise fold: folding {fp8_e4m3, fp8_e5m2, fp16} would
    // pass through bf16 and end in fp32, where fp16 holds every member.
    const auto occurs = [&](DataType t) { return std::find(dtypes.begin(), dtypes.end(), t) != dtypes.end(); };
    if (occurs(DataType::FP32))
        return DataType::FP32;
    if (occurs(DataType::FP16))
        return occurs(DataType::BF16) ? DataType::FP32 : DataType::FP16;
    return DataType::BF16;
}

void seedRequiredComputeDType(std::optional<DataType> &required, DataType t) {
    // Types that are not fusion floating types are skipped without an error. A slot filled through
    // this function therefore holds a fusion type, and the promotion below cannot refuse it.
    if (!isSupportedFusionFloatingType(t))
        return;
    required = required.has_value() ? promoteTensorValueDTypes(*required, t) : t;
}

DataType promoteWhereBranchDTypes(const std::vector<DataType> &dtypes) {
    // The node resolver passes an empty list when both branches are scalar leaves, since it leaves
    // those out.
    if (dtypes.empty())
        return DataType::FP32;
    if (std::all_of(dtypes.begin(), dtypes.end(), [&](DataType t) { return t == dtypes.front(); }))
        return dtypes.front();
    if (!std::all_of(dtypes.begin(), dtypes.end(), isSupportedFusionFloatingType))
        throw std::runtime_error("Where branch dtypes must either match exactly or be supported floating dtypes.");
    return promoteTensorValueDTypes(dtypes);
}

DataType toSupportedComputeDType(ExprOp op, DataType t) {
    if (!isKnownExprOp(op))
        throw std::runtime_error("Unknown ExprOp");
    if (isComparisonLogicalOrWhere(op)) {
        // Boolean and uint8 operands share boolean compute. Wider integers are refused below, and
        // fp8 goes on to bf16 through the pointwise rule.
        if (t == DataType::BOOLEAN || t == DataType::UINT8)
            return DataType::BOOLEAN;
        if (!isSupportedFusionFloatingType(t))
            refuseCompute("Unsupported boolean/comparison/where dtype in toSupportedComputeDType.");
        return pointwiseComputeDType(t);
    }
    // The type comes back unchanged, even fp8, which the pointwise rule would widen to bf16. This
    // test must therefore stay ahead of that rule.
    if (isPassthroughOp(op)) {
        if (!isSupportedFusionFloatingType(t) && !isIntegerOrBool(t))
            refuseCompute("Unsupported passthrough dtype in toSupportedComputeDType.");
        return t;
    }
    switch (op) {
        case ExprOp::SCAN:
        case ExprOp::SEGMENTED_SCAN:
            if (t == DataType::FP16 || t == DataType::FP32 || t == DataType::FP64 || t == DataType::UINT32 ||
                t == DataType::UINT64 || t == DataType::BF16)
                return t;
            refuseCompute("Unsupported scan dtype in toSupportedComputeDType.");
        case ExprOp::SEGMENTED_REDUCE_SUM:
        case ExprOp::SEGMENTED_REDUCE_MIN:
        case ExprOp::SEGMENTED_REDUCE_MAX:
        case ExprOp::SEGMENTED_REDUCE_MEAN:
            if (isSegmentedValueType(t))
                return t;
            refuseCompute("Unsupported segmented-reduction dtype in toSupportedComputeDType.");
        case ExprOp::SEGMENTED_BROADCAST:
            if (isSegmentedValueType(t))
                return t;
            refuseCompute("Unsupported segmented-broadcast dtype in toSupportedComputeDType.");
        case ExprOp::SEG_REDUCE_MIN_BW:
        case ExprOp::SEG_REDUCE_MAX_BW:
            if (isSegmentedValueType(t))
                return t;
            refuseCompute("Unsupported segmented reduce-min/max backward dtype in toSupportedComputeDType.");
        case ExprOp::MATMUL:
        case ExprOp::GEMM:
            if (t == DataType::TF32 || t == DataType::FP16 || t == DataType::BF16)
                return t;
            // The 8-bit types go to fp32 here, not to bf16 as in the pointwise rule, while bf16
            // itself is kept above.
            if (t == DataType::FP32 || isFp8Type(t))
                return DataType::FP32;
            refuseCompute("Unsupported dtype in toSupportedComputeDType.");
        case ExprOp::SOFTMAX:
        case ExprOp::RAGGED_SOFTMAX_BWD:
            if (t == DataType::FP16 || t == DataType::BF16 || t == DataType::FP32)
                return t;
            // Softmax refuses fp8 with std::invalid_argument and a hint to cast, so a caller can
            // tell it from the std::runtime_error of the other refusals.
            if (isFp8Type(t))
                throw std::invalid_argument(
                    "Softmax does not support FP8 compute. Cast FP8 values to FP16, BF16, or FP32 before Softmax.");
            refuseCompute("Unsupported dtype in toSupportedComputeDType.");
        case ExprOp::SUB:
            // Unsigned differences stay in their own type to remain exact; fp32 represents
            // consecutive integers only up to 2^24 = 16777216.
            if (t == DataType::UINT32 || t == DataType::UINT64)
                return t;
            return pointwiseComputeDType(t);
        default:
            break;
    }
    if (isConvolutionFamily(op)) {
        // Unlike MATMUL, a convolution does not keep bf16: it falls to the next test and computes
        // in fp32.
        if (t == DataType::TF32 || t == DataType::FP16)
            return t;
        if (isSupportedFusionFloatingType(t))
            return DataType::FP32;
        refuseCompute("Unsupported dtype in toSupportedComputeDType.");
    }
    if (computesInFp32(op)) {
        if (isSupportedFusionFloatingType(t))
            return DataType::FP32;
        refuseCompute("Unsupported dtype in toSupportedComputeDType.");
    }
    return pointwiseComputeDType(t);
}

DataType validate_reduction_compute_type(std::optional<DataType> t) {
    // RSUM belongs to the fp32 accumulators, so an accepted request ends as fp32 whatever it was:
    // fp16 gives fp32 and an absent type gives fp32. The call thus serves to refuse types such as
    // fp64.
    return toSupportedComputeDType(ExprOp::RSUM, t.value_or(DataType::FP32));
}

}  // namespace VexaImplementation
