// Fused stages that read tensors through a transpose of their two innermost axes: the frontier
// search deciding whether the transposed operands can be staged through shared-memory tiles, the
// sizing answers of that kernel, and the scalar and two-lane statements of the consumer expression
// evaluated on the staged values.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelGroup.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace VexaImplementation {

/// The text under which the consumer kernel staged a frontier's scalar element, and its type.
struct TiledLogicalTransposeFrontierValue {
    std::string value;
    DataType dtype = DataType::FP32;
};
/// A staged two-lane frontier value (members .x and .y) and the type of its lanes.
struct TiledLogicalTransposeFrontierVectorValue {
    std::string value;
    DataType laneDType = DataType::FP16;
};

/// The sorted frontier transposes when the stage qualifies for the tiled consumer kernel (the
/// transposes below each output, found by collectReachableLogicalTransposeNodes of FusionRegions.h).
std::optional<std::vector<uint32_t>> tryFindTiledLogicalTransposeConsumerFrontiers(
    const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups);
/// The storage bytes of the widest frontier scalar (1, 2 or 4); 4 when the stage does not qualify.
uint32_t tiledLogicalTransposeConsumerSlotBytes(const PhysicalExecutionStage &stage,
                                                const std::vector<SpecializedBroadcastGroup> &groups);
/// The output type of a frontier transpose.
DataType tiledLogicalTransposeFrontierStorageDType(const PhysicalExpression &expr, uint32_t node);
/// The (input slot, type) a frontier's operand `node` reads densely, through squeezes, if any.
std::optional<std::pair<uint32_t, DataType>> tryResolveTiledLogicalTransposeDenseInputLoad(
    const PhysicalExpression &expr, const SpecializedBroadcastGroup &group, uint32_t node,
    const std::vector<uint64_t> &dims, DataType dtype);
/// The two-lane type the chain of `node` suggests (fp16 or bf16), if any.
std::optional<DataType> preferredTiledLogicalTransposeVectorComputeDType(const PhysicalExpression &expr, uint32_t node,
                                                                       const std::unordered_set<uint32_t> &frontiers);
/// Whether `node` can be computed in two-lane form of `dtype` from the frontiers (memoised).
bool canVectorizeTiledLogicalTransposeConsumerNode(const PhysicalExpression &expr, uint32_t node,
                                                   const std::unordered_set<uint32_t> &frontiers, DataType dtype,
                                                   std::unordered_map<uint32_t, bool> &memo);
/// The two-lane type of one output, or none.
std::optional<DataType> tiledLogicalTransposeConsumerVectorComputeDType(const PhysicalExpression &expr,
                                                                       uint32_t outputNode,
                                                                       const std::vector<uint32_t> &frontiers,
                                                                       uint32_t packScalars);

/// Writes the statements of node `node` at `logicalIndex` of `logicalDims` from the staged frontier
/// values and returns the value's text.
std::string emitTiledLogicalTransposeConsumerScalarValue(
    std::ostream &out, const PhysicalExpression &expr, const SpecializedBroadcastGroup &group, uint32_t node,
    const std::string &logicalIndex, const std::vector<uint64_t> &logicalDims,
    const std::unordered_map<uint32_t, TiledLogicalTransposeFrontierValue> &frontierValues, const std::string &indent,
    bool use32, uint64_t &counter);
/// The two-lane form of the same, in lanes of `laneDType` (fp16 or bf16).
std::string emitTiledLogicalTransposeConsumerVectorValue(
    std::ostream &out, const PhysicalExpression &expr, uint32_t node,
    const std::unordered_map<uint32_t, TiledLogicalTransposeFrontierVectorValue> &frontierValues,
    const std::string &indent, DataType laneDType, uint64_t &counter);

/// The launch answers of the tiled consumer kernel.
namespace TiledLogicalTransposeConsumer {
/// 4 / slot bytes, at least 1.
uint32_t packScalars(const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups);
/// Frontiers whose tile a direct packed load fills.
uint32_t densePackedInputLoadCount(const PhysicalExecutionStage &stage,
                                   const std::vector<SpecializedBroadcastGroup> &groups);
/// Outputs of the group that get the two-lane form.
uint32_t vectorizedOutputCount(const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups);
}  // namespace TiledLogicalTransposeConsumer

}  // namespace VexaImplementation
