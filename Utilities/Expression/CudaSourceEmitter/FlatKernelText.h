// The pieces every flat fused kernel shares: its parameter list, the prologue that reads a device
// ragged extent, the alignment test of its wide accesses and the count of its packets.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// The nodes the outputs compute element-wise: the walk stops at the operations that read their
/// operands at another index (views, gathers), whose own walks compute those operands.
void collectElementwiseNodes(const PhysicalExpression &expr, uint32_t node, std::unordered_set<uint32_t> &nodes);

/// "float in<s>, " for a runtime scalar, "const S *__restrict__ in<s>, " for every other slot (a
/// tensor-backed scalar points at its element), then "S *__restrict__ out<o>, " per output.
std::string flatKernelParameters(const PhysicalExecutionStage &stage, const std::vector<DataType> &slotDTypes,
                                 const std::vector<DataType> &outputDTypes);

/// Writes active_values_raw, active_values (clamped to the extent's bound), runtime_numel_u64 and
/// runtime_numel (clamped to numel, of `indexType`).
void emitRaggedRuntimeNumel(std::ostream &out, const RaggedValuewiseExtentEmissionSpec &spec,
                            const std::string &indexType, const std::string &indent);

/// "count / E + (count % E != 0 ? 1 : 0)" in the index type: the packets of `count` elements,
/// formed without adding to a count that may sit at the top of its range.
std::string packetCountExpr(const std::string &count, uint32_t elementsPerPacket, bool use32);

/// The terms "((reinterpret_cast<unsigned long long>(p) & (bytes - 1)ULL) == 0ULL)" joined by " && "
/// for every tensor input outside `skippedSlots` and every output; "true" when there is none.
std::string pointerAlignmentCondition(const PhysicalExecutionStage &stage, const std::vector<uint32_t> &inputBytes,
                                      const std::vector<uint32_t> &outputBytes,
                                      const std::unordered_set<uint32_t> &skippedSlots);

/// The for-loop header of a grid-stride packet loop that cannot wrap its index:
/// "for (T idx = <first>; idx < <count>; idx = <count> - idx > <stride> ? idx + <stride> : <count>) {".
std::string gridStrideLoopHeader(const std::string &indexType, const std::string &first, const std::string &count,
                                 const std::string &stride);

}  // namespace VexaImplementation
