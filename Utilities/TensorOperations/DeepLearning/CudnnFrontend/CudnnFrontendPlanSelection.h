// Plan selections of cuDNN frontend graphs and their exact replay: a selection is a replayable recipe
// (engine and knobs, or a serialized plan), kept in caches; replaying it rebuilds the graph and the
// very same plan, or fails instead of running anything else. See Note [Exact replay].
#pragma once

#include <cudnn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cudnn_frontend::graph {
class Graph;
class Tensor_attributes;
}

namespace VexaImplementation {

// Note [Exact replay]
// Choosing an engine for a graph is slow, so it happens once per operation key; what is kept is a
// selection, not a built plan, because built graphs belong to one operation. Every prepare rebuilds
// the graph from its factory and applies the recorded engine and knobs again (or deserializes the
// recorded plan). A replay whose workspace differs from the recorded one, or whose graph has another
// owner, is refused: running a different plan than the one that was selected and proven is worse
// than failing.

using CudnnFrontendGraph = cudnn_frontend::graph::Graph;
using CudnnFrontendTensor = cudnn_frontend::graph::Tensor_attributes;
/// Returns a fresh graph whose tensors and nodes describe the operation (not yet validated).
using CudnnFrontendGraphFactory = std::function<std::shared_ptr<CudnnFrontendGraph>()>;
/// Tensor uid to device pointer.
using CudnnFrontendVariantPack = std::unordered_map<int64_t, void *>;
/// (knob type, knob value) pairs.
using CudnnFrontendKnobs = std::vector<std::pair<int64_t, int64_t>>;

/// A replayable recipe: engine id and knobs (structured), or a serialized plan (token; engine id -1
/// when the token alone carries it), with the workspace the plan needs. Immutable; a value.
class CudnnFrontendPlanSelection {
public:
    /// Sorts the knobs by type, then value; refuses a repeated knob type and, without a token, a
    /// negative engine id or a knob type outside 1 to 32 (std::invalid_argument).
    CudnnFrontendPlanSelection(int64_t engineId, CudnnFrontendKnobs knobs, uint64_t workspaceSize,
                               std::vector<uint8_t> replayToken);

    int64_t engineId() const { return engine; }
    const CudnnFrontendKnobs &knobs() const { return knobChoices; }
    uint64_t workspaceSize() const { return workspaceBytes; }
    const std::vector<uint8_t> &replayToken() const { return token; }
    bool hasReplayToken() const { return !token.empty(); }

    /// The knob types a structured selection can recreate.
    static constexpr int64_t firstReplayableKnobType = 1;
    static constexpr int64_t lastReplayableKnobType = 32;

private:
    int64_t engine;
    CudnnFrontendKnobs knobChoices;
    uint64_t workspaceBytes;
    std::vector<uint8_t> token;
};

/// A built graph made by a replay, owned by the operation that prepared it. Moved, never shared,
/// so that its graph keeps exactly one owner.
class CudnnFrontendExecutablePlan {
public:
    /// Refuses a null graph, a graph with another owner, a negative plan index and a workspace size
    /// other than the selection's (std::invalid_argument).
    CudnnFrontendExecutablePlan(std::shared_ptr<CudnnFrontendGraph> graph, CudnnFrontendPlanSelection selection,
                                uint64_t workspaceSize, int64_t planIndex);
    CudnnFrontendExecutablePlan(CudnnFrontendExecutablePlan &&) noexcept = default;
    CudnnFrontendExecutablePlan &operator=(CudnnFrontendExecutablePlan &&) noexcept = default;
    CudnnFrontendExecutablePlan(const CudnnFrontendExecutablePlan &) = delete;
    CudnnFrontendExecutablePlan &operator=(const CudnnFrontendExecutablePlan &) = delete;

    /// Runs the built plan on the handle's stream (asynchronous). `workspace` may be null only when
    /// the plan needs no workspace.
    void execute(cudnnHandle_t handle, const CudnnFrontendVariantPack &variantPack, void *workspace) const;

    const CudnnFrontendPlanSelection &selection() const { return recipe; }
    uint64_t workspaceSize() const { return workspaceBytes; }
    int64_t planIndex() const { return index; }
    /// Two plans are the same executable exactly when they hold the same graph.
    const void *executableId() const { return graph.get(); }

private:
    std::shared_ptr<CudnnFrontendGraph> graph;
    CudnnFrontendPlanSelection recipe;
    uint64_t workspaceBytes;
    int64_t index;
};

/// Whether this build can make cuDNN frontend graphs (false for a cuda build without the frontend's
/// headers, where every frontend operation fails with a sentence saying so).
bool cudnnFrontendBuiltIn();

/// Replays started since the process began (each replay counts once, at its start).
uint64_t cudnnFrontendExecutablePreparationCountForTests();
/// Called at the start of every replay.
void countCudnnFrontendExecutablePreparation();

/// "cuDNN Frontend operation" for an empty name, else "cuDNN Frontend " + name.
std::string cudnnFrontendOperationPrefix(std::string_view operationName);

/// The structured selection of candidate plan `index` of a graph whose plans were created (with a
/// serialized token too when a knob type cannot be recreated; then that plan must be the built one).
CudnnFrontendPlanSelection cudnnFrontendPlanSelectionAtIndex(CudnnFrontendGraph &graph, int64_t index,
                                                             std::string_view operationName);
/// A token selection of the graph's built plan.
CudnnFrontendPlanSelection cudnnFrontendSelectedSerializedPlanSelection(CudnnFrontendGraph &graph,
                                                                        std::string_view operationName);
/// Rebuilds the graph (from `graphFactory`, or from the token) and exactly the selected plan. Runs on
/// the calling thread; `handle` is the caller's stream's.
CudnnFrontendExecutablePlan replayCudnnFrontendExecutablePlan(const CudnnFrontendGraphFactory &graphFactory,
                                                              const CudnnFrontendPlanSelection &selection,
                                                              cudnnHandle_t handle, std::string_view operationName);

}  // namespace VexaImplementation
