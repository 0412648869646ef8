// The two-lane flat kernel: a flat stage stored in fp16, bf16 or fp8 whose arithmetic runs on
// half2 or __nv_bfloat162 pairs, one 16-byte packet per tensor and thread. See Note [Two-lane flat
// packets].
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

/// Scalars of `storage` in one 16-byte packet: 8 for fp16 and bf16, 16 for fp8.
uint32_t vector2FlatScalarsPerPacket(DataType storage);
/// Whether every node of `expr` has a two-lane spelling in this kernel (comparisons, selections,
/// index-aware and reducing operations have none).
bool vector2FlatSupportsExpression(const PhysicalExpression &expr);
/// The source of the two-lane flat kernel of `stage`. Throws std::runtime_error "emitVector2Flat
/// called with unsupported storage/compute dtype combination." for a pair other than fp16/fp16,
/// bf16/bf16 and fp8 with fp16 or bf16 compute, and "Unsupported op in vectorized fused emitter: <code>".
std::string emitVector2Flat(const PhysicalExecutionStage &stage, DataType storage, DataType compute,
                            const std::string &kernelName, bool use32);

}  // namespace VexaImplementation
