// The questions the emitter asks about a fused stage before writing it: element types of inputs and
// outputs, transposed outputs, index-aware operations, the ragged extent, index width, two-lane
// storage and elements per thread. Pure queries; only emitFlatThreadIndexExpr returns source text.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelGroup.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// The device ragged extent of a fused stage.
struct RaggedValuewiseExtentEmissionSpec {
    /// The input slot and the input node of the row-partition tensor (of the first extent node).
    uint32_t partitionInputSlot = 0;
    uint32_t partitionNode = 0;
    /// uint32 or uint64.
    DataType partitionDType = DataType::UINT64;
    RaggedRuntimeExtentSource extentSource = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    uint64_t batchSize = 0;
    uint64_t maxActiveValues = 0;
    /// The largest elements-per-value of the stage's extent nodes.
    uint64_t elementsPerValue = 0;
};

/// The global thread index: 32-bit arithmetic, or every factor widened to unsigned long long.
std::string emitFlatThreadIndexExpr(bool use32);
/// Whether every count, extent and stride of the group fits 32 bits.
bool groupSupportsUInt32IndexMath(const SpecializedBroadcastGroup &group);
/// Whether every group does (true for none).
bool groupsSupportUInt32IndexMath(const std::vector<SpecializedBroadcastGroup> &groups);

/// One type per input slot, in slot order, from the input leaves; every slot must be read and all
/// leaves of one slot must agree.
std::vector<DataType> collectInputSlotDTypes(const PhysicalExpression &expr);
/// The output type of each stage output's node, in output order.
std::vector<DataType> collectOutputDTypes(const PhysicalExecutionStage &stage);

/// The stage's only output, which must be a transposed materialization.
const CompiledStageOutput &requireSingleTransposedMaterializedOutput(const PhysicalExecutionStage &stage);

/// Whether any node is a ROPE, VIEW_BWD, TRANSPOSE or TAKE_ALONG_AXIS.
bool expressionHasIndexAwareOps(const PhysicalExpression &expr);
/// Whether any node is a RAGGED_VALUEWISE_EXTENT.
bool hasAnyRaggedValuewiseExtentMarker(const PhysicalExpression &expr);

/// Whether `node` is or depends on a RAGGED_VALUEWISE_EXTENT node; `memo` holds one entry per node
/// (-1 unknown, 0 no, 1 yes) and is filled as the walk goes.
bool nodeDependsOnRaggedExtent(const PhysicalExpression &expr, uint32_t node, std::vector<int8_t> &memo);
/// The stage's device ragged extent, after checking that all its extent nodes share one partition
/// and that narrower extents only reach sinks through a strided-view backward and a full-width extent.
std::optional<RaggedValuewiseExtentEmissionSpec> findRaggedValuewiseExtentSpec(const PhysicalExpression &expr);
/// The input slots that carry only row-partition data (host extents included).
std::unordered_set<uint32_t> raggedValuewiseExtentPartitionInputSlots(const PhysicalExpression &expr);

/// The stride of used input `usedInput` along the group's innermost axis (0 without one).
uint64_t specializedBroadcastInnermostInputStride(const SpecializedBroadcastGroup &group, size_t usedInput);

/// Whether a transpose between these types needs the decoupled line form (their width classes
/// two-byte float, one-byte float and other differ).
bool shouldUseDecoupledLineVectorizedTranspose(std::optional<DataType> commonInputDType, DataType outputDType);

/// Whether the list is non-empty and every entry equals `dtype`.
bool fusedGateAllSameDType(const std::vector<DataType> &dtypes, DataType dtype);

/// The two-lane compute type of a stage stored in `storage`, when there is one.
std::optional<DataType> getVectorizedStageComputeDTypeImpl(const PhysicalExpression &expr, DataType storage);
/// The two-lane storage type shared by the whole expression, when there is one.
std::optional<DataType> getVectorizedStageStorageDTypeImpl(const PhysicalExpression &expr,
                                                           const std::vector<DataType> &inputSlotDTypes,
                                                           const std::vector<DataType> &outputDTypes,
                                                           const std::unordered_set<uint32_t> *excludedSlots);
/// The two-lane storage type of a ragged flat stage (partition slots left out).
std::optional<DataType> getRaggedFlatVectorizedStageStorageDType(const PhysicalExecutionStage &stage);
/// The two-lane storage type of a ragged specialised-broadcast stage (fp16 or bf16 only).
std::optional<DataType> getRaggedSpecializedBroadcastVectorizedStageStorageDType(
    const PhysicalExecutionStage &stage, const std::vector<SpecializedBroadcastGroup> &groups);
/// The packet width (1, 4 or 8) of the wide-scalar ragged specialised-broadcast kernel; 1 when it
/// does not apply.
uint32_t raggedWideScalarSpecializedBroadcastElementsPerThread(const PhysicalExecutionStage &stage,
                                                               const std::vector<SpecializedBroadcastGroup> &groups);

/// Stage-level answers that CudaSourceEmitter publishes (see Note [Flat kernel shapes]).
namespace StageAnalysis {
/// The two-lane storage type of a fused stage without ragged extent.
std::optional<DataType> getVectorizedStageStorageDType(const PhysicalExecutionStage &stage);
/// Elements per thread of the flat kernel shape the stage qualifies for (1, 2, 4, 8 or 16).
uint32_t flatElementsPerThread(const PhysicalExecutionStage &stage);
/// The elements per thread the fused fast-path gate requires (4 or 8), or none.
std::optional<uint32_t> fusedGateRequiredFlatElementsPerThread(const PhysicalExecutionStage &stage);
/// Narrow scalars per 32-bit word of the tiled transpose's shared tile (1, 2 or 4).
uint32_t tiledTransposePackScalars(const PhysicalExecutionStage &stage);
}  // namespace StageAnalysis

}  // namespace VexaImplementation
