// The element-type rules of expressions: fusion types, promotion and the compute type of an operation.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprOp.h"

#include <optional>
#include <vector>

namespace VexaImplementation {

// Every rule below refuses with std::runtime_error and the message given (softmax's FP8 refusal is
// std::invalid_argument), and changes nothing when it does.

/// fp16, fp32, bf16, fp8_e4m3 and fp8_e5m2: the types fused kernels store and compute (not fp64, not tf32).
bool isSupportedFusionFloatingType(DataType t);
/// fp8_e4m3 and fp8_e5m2.
bool isFp8Type(DataType t);

/// fp16, fp32 and bf16 compute in themselves, the 8-bit types in bf16; any other type is refused
/// ("Unsupported dtype in defaultComputeDType.").
DataType defaultComputeDType(DataType t);
/// The promotion of two fusion floating types ("Unsupported dtype in defaultComputeDType(input_dtype,
/// output_dtype)." otherwise).
DataType defaultComputeDType(DataType inputDType, DataType outputDType);

/// Equal types give that type (any type); otherwise both must be fusion floating types, promoted by
/// the symmetric table: fp32 wins; fp16 with bf16 gives fp32; fp16 beats fp8, bf16 beats fp8; the two
/// 8-bit types give bf16.
DataType promoteTensorValueDTypes(DataType a, DataType b);
/// A non-empty list: all equal gives that type; otherwise fusion floating types only, and fp32 if
/// any is fp32, else fp32 if fp16 and bf16 both occur, else fp16 if it occurs, else bf16.
DataType promoteTensorValueDTypes(const std::vector<DataType> &dtypes);

/// For a fusion floating t: `required` becomes t, or its promotion with t; other types change nothing.
void seedRequiredComputeDType(std::optional<DataType> &required, DataType t);
/// The type of a WHERE's two branches: fp32 for none, the type when all agree, else the promotion
/// of fusion floating types ("Where branch dtypes must either match exactly or be supported floating
/// dtypes." otherwise).
DataType promoteWhereBranchDTypes(const std::vector<DataType> &dtypes);

/// The type operation `op` computes in when asked to compute in t:
/// - comparisons, logical ops, WHERE: bool and uint8 give bool, fusion types the pointwise rule;
/// - CAST and the layout ops (RESHAPE, VIEW, UNSQ, SQZ, TRANSPOSE, RAGGED_VALUEWISE_EXTENT,
///   BROADCAST_TO): fusion types, integers and bool unchanged;
/// - SCAN, SEGMENTED_SCAN: fp16, fp32, fp64, uint32, uint64, bf16 unchanged;
/// - segmented reductions, SEGMENTED_BROADCAST, SEG_REDUCE_MIN/MAX_BW: fp16, fp32, fp64, fp8, bf16;
/// - MATMUL, GEMM: tf32, fp16, bf16 unchanged, fp32 and fp8 in fp32;
/// - the convolution family: tf32, fp16 unchanged, fp32, bf16 and fp8 in fp32;
/// - ROPE, arg and dense reductions, the norms and the attention family: fusion types in fp32;
/// - SOFTMAX, RAGGED_SOFTMAX_BWD: fp16, bf16, fp32 unchanged, fp8 std::invalid_argument;
/// - SUB: also uint32 and uint64 unchanged;
/// - everything else (pointwise): fp16 and fp32 unchanged, bf16 and fp8 in bf16.
/// A type outside a rule is refused with that rule's message, "Unsupported dtype in
/// toSupportedComputeDType." by default.
DataType toSupportedComputeDType(ExprOp op, DataType t);

/// toSupportedComputeDType(RSUM, t), t fp32 when absent: the compute type every reduction builder sets.
DataType validate_reduction_compute_type(std::optional<DataType> t);

}  // namespace VexaImplementation
