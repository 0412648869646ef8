// The attention stages: one ATTENTION node, or one of its backward routes, cut out of the planned
// expression with every auxiliary operand its flags switch on, in one fixed order of slots.
#pragma once

#include "Utilities/Expression/EquationCompiler/OperandStageBuilders.h"

namespace VexaImplementation {

// Note [Attention stage inputs]
// Forward slots, each group present only when its flag is on: q, k, v; bias; the q and kv sequence
// lengths (padding mask); the q and kv ragged row offsets; the k and v page tables (paged KV cache);
// the dropout seed and offset (dropout probability above 0); the eight FP8 scales, descales and
// amaxes. The backward routes read q, k, v, dO, then the same groups without the FP8 one. The
// auxiliary inputs are given the element types the attention library reads them in: int32 lengths
// and page tables, uint32 or uint64 row offsets, int64 dropout seed and offset, fp32 FP8 scalars.

PhysicalExecutionStage buildAttentionStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                           const std::string &name, const StageValueIds &valueIds);
PhysicalExecutionStage buildAttentionBackwardStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                   const std::string &name, const StageValueIds &valueIds);

/// VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE is exactly "1". Read on every call.
bool experimentalCudnnAttentionSupportSurfaceProbeEnabled();
/// VEXA_EXPERIMENTAL_CUDNN_RAGGED_BIAS_BACKWARD is exactly "1", or the support-surface switch is on.
bool experimentalCudnnRaggedBiasBackwardProbeEnabled();

/// The element-type forcing of the auxiliary local inputs; each throws std::runtime_error naming
/// `name` when `local` is out of range or not the leaf it must be.
void forceAttentionSeqLenLocalInputDType(PhysicalExpression &expr, uint32_t local, const std::string &name);
void forceAttentionCanonicalRowPartitionLocalInputDType(PhysicalExpression &expr, uint32_t local,
                                                        const std::string &name);
void forceAttentionFp8ScalarLocalInputDType(PhysicalExpression &expr, uint32_t local, const std::string &name);
void forceAttentionDropoutLocalInputDType(PhysicalExpression &expr, uint32_t local, const std::string &name);

}  // namespace VexaImplementation
