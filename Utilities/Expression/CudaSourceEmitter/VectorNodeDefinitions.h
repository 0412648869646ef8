// Definitions of every node value in one representation, for the kernels that evaluate the whole
// graph so: fp32 scalars ("float"), fp32 pairs ("float2") or two-lane fp16/bf16 values; and the
// chunk type of the wide flat kernels.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace VexaImplementation {

/// Maps an input slot to the text that reads it at the kernel's current position.
using NodeInputLoad = std::function<std::string(uint32_t slot)>;
/// Maps a node to the text of its constant in the pair form; may be empty.
using NodeConstantOverride = std::function<std::string(uint32_t node)>;
/// Whether a node is defined; may be empty (every node is).
using NodeFilter = std::function<bool(uint32_t node)>;

/// "float t<i> = ...;" for every node.
void emitFloatScalarNodeDefinitions(std::ostream &out, const PhysicalExpression &expr, const std::string &indent,
                                    const NodeInputLoad &load);
/// "float2 t<i><suffix> = ...;" for every node; inputs are held in `inputVectorStorageType`.
void emitFloat2NodeDefinitionsForSuffix(std::ostream &out, const PhysicalExpression &expr,
                                        const std::string &inputVectorStorageType, const std::string &suffix,
                                        const std::string &indent, const NodeInputLoad &load,
                                        const NodeConstantOverride &constantOverride);
/// "half2"/"__nv_bfloat162" definitions of the nodes `filter` accepts; inputs are converted from
/// `inputVectorStorageType` unless `inputsInComputeForm`.
void emitVector2NodeDefinitionsForSuffix(std::ostream &out, const PhysicalExpression &expr, DataType compute,
                                         const std::string &inputVectorStorageType, const std::string &suffix,
                                         const std::string &indent, const NodeInputLoad &load,
                                         const NodeConstantOverride &constantOverride, bool inputsInComputeForm,
                                         const NodeFilter &filter);
/// "unsigned int" (4 bytes), "unsigned long long" (8) or "float4" (16).
std::string chunkScalarTypeForBytes(uint32_t bytes);

}  // namespace VexaImplementation
