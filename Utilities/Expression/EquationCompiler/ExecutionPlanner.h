// The state and operations of one planning call, shared by the planner's passes (ExecutionPlanner),
// the choice of a stage for one node (StageSelection) and the grouping of fused and CUDA-kernel
// stages (FusedStageGrouping). Internal to the equation compiler.
#pragma once

#include "Utilities/Expression/EquationCompiler/ExecutionPlanning.h"
#include "Utilities/Expression/EquationCompiler/FusionRegions.h"
#include "Utilities/Expression/EquationCompiler/MatmulStageBuilder.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// Requested outputs that read the same outside values over the same ragged extents, computed by one
/// fused stage built when a later stage needs one of them or after the last requested output.
struct TerminalFusedGroup {
    std::unordered_set<uint32_t> region;
    std::unordered_set<uint32_t> externalValueIds;
    std::vector<RequestedStageOutput> requests;
    std::set<TerminalRaggedExtentKey> raggedExtentKeys;
    bool materialized = false;
};

class ExecutionPlanner {
   public:
    explicit ExecutionPlanner(const PhysicalOutputs &outputs);
    PlannedExecution run();

    // Stage selection (StageSelection.cpp).
    /// Gives `node` a value id, appending the stages it needs.
    void materialize(uint32_t node);
    void requireInput(uint32_t node, const std::string &name);
    void requireOptionalInput(uint32_t node, const std::string &name);
    /// The value id of a HOST_EXTENT marker: its values source's own id.
    uint32_t hostExtentAlias(uint32_t node);
    /// The value id of a dtype-preserving reshape or strided view, recorded with its alias.
    uint32_t storageAlias(uint32_t node, std::optional<uint32_t> valueId);
    /// A dedicated op's stage under `name`; on the final-output pass a paired scan must also be requested.
    void planDedicatedStage(uint32_t node, const std::string &name, bool finalPass);
    std::vector<PendingMatmulBgradOutput> takePendingBiasGradients(uint32_t matmulNode);
    /// Tries the fused transposed materialization of a TRANSPOSE under a new id; false (and the id
    /// returned when nothing else took one) when it does not apply.
    bool tryTransposeLowering(uint32_t node, const std::string &name);

    /// Plans the RoPE nodes among `candidates` (an attention's queries and keys) together: one in-place
    /// stage over their matmuls when each is matmul -> reshape -> rope with one consumer each and
    /// equal settings, else one fused stage. Returns the RoPE nodes it gave values; empty when it
    /// planned nothing for them (RopeGroupPlanning.cpp).
    std::unordered_set<uint32_t> planRopeGroup(const std::vector<uint32_t> &candidates);

    // Fused and CUDA-kernel grouping (FusedStageGrouping.cpp).
    void planFusedNode(uint32_t node, const std::string &name, bool requestedOutput);
    void materializeTerminalGroup(uint64_t groupIndex);
    void planCudaKernelStage(uint32_t root);

    bool isDirectInput(uint32_t node) const;
    /// Whether `node` is an element-wise epilogue over an embedding lookup other than itself.
    bool isEmbeddingRootEpilogue(uint32_t node) const;
    bool hasValueId(uint32_t node) const { return valueIdByNode.count(node) != 0; }
    uint32_t takeValueId() { return nextValueId++; }
    uint32_t recordNewValueId(uint32_t node);

    PhysicalExpression expr;
    std::vector<NamedOutput> namedOutputs;
    std::vector<uint32_t> consumerCounts;
    std::unordered_map<uint32_t, uint32_t> valueIdByNode;
    uint32_t nextValueId = 0;
    std::unordered_map<uint32_t, std::string> outputNameByNode;
    std::unordered_map<uint32_t, std::vector<PendingMatmulBgradOutput>> pendingBiasGradients;
    std::vector<std::optional<TerminalFusedGroup>> terminalGroups;
    std::map<uint32_t, uint64_t> terminalGroupByNode;
    PlannedExecution plan;

   private:
    bool tryJoinTerminalGroup(const std::unordered_set<uint32_t> &region,
                              const std::unordered_set<uint32_t> &externalValueIds, const RequestedStageOutput &request,
                              const std::set<TerminalRaggedExtentKey> &keys, uint64_t &target);
    void planFinalOutput(const NamedOutput &output);
    /// The matmul under each RoPE node (and the reshape dimensions between them) when all can be
    /// computed in place; empty otherwise.
    std::optional<std::vector<uint32_t>> inPlaceRopeSources(const std::vector<uint32_t> &ropes,
                                                            std::vector<std::vector<uint64_t>> &dims) const;
    void countConsumers();
    void mergeStagesByKey(uint32_t kind, const char *message);
};

}  // namespace VexaImplementation
