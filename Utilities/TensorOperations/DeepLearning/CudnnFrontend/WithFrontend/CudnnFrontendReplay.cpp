// Reading selections from graphs, replaying them exactly (Note [Exact replay]) and executing the
// replayed plans.
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/WithFrontend/CudnnFrontendStatus.h"

#include <cudnn_frontend.h>

#include <stdexcept>

namespace VexaImplementation {

namespace fe = cudnn_frontend;

namespace {

// A plan is described in one of two ways: by engine id and knob choices, or by a serialized token.
// Reading a plan by index uses the first and adds a token only when a knob type falls outside the
// replayable range; reading an already selected plan always uses the token. Replay follows
// whichever form the selection carries, compares the workspace size with the recorded one, and
// hands back an executable plan that owns its graph. Executing that plan needs only a handle, the
// tensor pointers and the workspace.
bool knobTypeReplayable(int64_t type) {
    return type >= CudnnFrontendPlanSelection::firstReplayableKnobType &&
           type <= CudnnFrontendPlanSelection::lastReplayableKnobType;
}

// Both readers get their token here, so a selection that needs a token is refused at once when
// serialization yields no bytes.
std::vector<uint8_t> serializePlanOnly(CudnnFrontendGraph &graph, const std::string &prefix, const char *emptyMessage) {
    std::vector<uint8_t> token;
    checkFrontendStatus(graph.serialize(token), "Failed to serialize plan-only " + prefix + " selection");
    if (token.empty()) throw std::runtime_error(prefix + emptyMessage);
    return token;
}

}  // namespace

// The build without the frontend defines the same function to return false; a program can link
// only one of the two sources.
bool cudnnFrontendBuiltIn() { return true; }

// Reads the plan at `index` through three separate queries. The caller must have created the plans
// first; the normalisation selection also builds the plan at that index before calling.
CudnnFrontendPlanSelection cudnnFrontendPlanSelectionAtIndex(CudnnFrontendGraph &graph, int64_t index,
                                                             std::string_view operationName) {
    const std::string prefix = cudnnFrontendOperationPrefix(operationName);
    if (index < 0) throw std::invalid_argument(prefix + " selection requires a non-negative plan index.");
    const std::string context = "Failed to query " + prefix + " engine/knob selection";
    int64_t engineId = -1;
    checkFrontendStatus(graph.get_engine_id_at_index(index, engineId), context);
    std::unordered_map<fe::KnobType_t, int64_t> choices;
    checkFrontendStatus(graph.get_knob_choices_at_index(index, choices), context);
    int64_t workspace = -1;
    checkFrontendStatus(graph.get_workspace_size_plan_at_index(index, workspace), context);
    // Both values started at -1, so a query that reports success without writing its result is
    // caught here too.
    if (engineId < 0) throw std::runtime_error(prefix + " returned a negative engine id.");
    if (workspace < 0) throw std::runtime_error(prefix + " returned a negative workspace size.");
    CudnnFrontendKnobs knobs;
    bool replayable = true;
    // The map has no defined order, so neither has the knob list; replay puts the knobs back into
    // a map and does not depend on it.
    for (const auto &[type, value] : choices) {
        knobs.emplace_back(static_cast<int64_t>(type), value);
        // One knob type out of range is enough to require a token, whatever the others are. A plan
        // without knobs stays replayable and gets none.
        replayable = replayable && knobTypeReplayable(static_cast<int64_t>(type));
    }
    std::vector<uint8_t> token;
    if (!replayable) token = serializePlanOnly(graph, prefix, " plan-only serialization returned an empty replay token.");
    return CudnnFrontendPlanSelection(engineId, std::move(knobs), static_cast<uint64_t>(workspace), std::move(token));
}

// Describes the plan the graph has already selected, so no index is taken. Engine id -1 and the
// empty knob list are placeholders: the token alone identifies the plan.
CudnnFrontendPlanSelection cudnnFrontendSelectedSerializedPlanSelection(CudnnFrontendGraph &graph,
                                                                        std::string_view operationName) {
    const std::string prefix = cudnnFrontendOperationPrefix(operationName);
    int64_t workspace = -1;
    checkFrontendStatus(graph.get_workspace_size(workspace), "Failed to query " + prefix + " selected-plan workspace size");
    if (workspace < 0) throw std::runtime_error(prefix + " returned a negative workspace size for its selected plan.");
    auto token = serializePlanOnly(graph, prefix, " selected-plan serialization returned an empty replay token.");
    return CudnnFrontendPlanSelection(-1, {}, static_cast<uint64_t>(workspace), std::move(token));
}

CudnnFrontendExecutablePlan replayCudnnFrontendExecutablePlan(const CudnnFrontendGraphFactory &graphFactory,
                                                              const CudnnFrontendPlanSelection &selection,
                                                              cudnnHandle_t handle, std::string_view operationName) {
    const std::string prefix = cudnnFrontendOperationPrefix(operationName);
    if (!graphFactory) throw std::invalid_argument(prefix + " replay requires a graph factory.");
    if (handle == nullptr) throw std::invalid_argument(prefix + " replay requires a cuDNN handle.");
    // A local recipe, because it is moved into the executable plan at the end while the caller
    // keeps its selection.
    CudnnFrontendPlanSelection recipe(selection.engineId(), selection.knobs(), selection.workspaceSize(),
                                      selection.replayToken());
    // Counted before any graph work, so a replay that fails later is counted as well.
    countCudnnFrontendExecutablePreparation();

    std::shared_ptr<CudnnFrontendGraph> graph;
    // Without a token the operation graph is rebuilt and the one recorded engine is requested with
    // its knobs; no heuristic runs here.
    if (!recipe.hasReplayToken()) {
        graph = graphFactory();
        if (!graph) throw std::runtime_error(prefix + " graph factory returned null.");
        if (graph.use_count() != 1)
            throw std::runtime_error(prefix + " graph factory returned aliased state; executable graphs must be operation-local.");
        checkFrontendStatus(graph->validate(), "Failed to validate exact-replay " + prefix + " graph");
        checkFrontendStatus(graph->build_operation_graph(handle), "Failed to build exact-replay " + prefix + " operation graph");
        std::unordered_map<fe::KnobType_t, int64_t> knobs;
        // emplace would silently keep the first of two entries with the same type, so values 0 and
        // 1 for one knob would replay as 0. The failed insertion is turned into an error instead.
        for (const auto &[type, value] : recipe.knobs())
            if (!knobs.emplace(static_cast<fe::KnobType_t>(type), value).second)
                throw std::runtime_error("cuDNN Frontend plan selection contains a duplicate knob type.");
        checkFrontendStatus(graph->create_execution_plan(recipe.engineId(), knobs),
                            "Failed to recreate exact " + prefix + " execution plan from engine/knob selection");
        checkFrontendStatus(graph->check_support(handle), "Failed to check support for exact-replay " + prefix + " execution plan");
        // Only one plan was created from the engine and knobs, hence index 0.
        checkFrontendStatus(graph->build_plan_at_index(handle, 0), "Failed to build exact-replay " + prefix + " execution plan");
    } else {
        // The token path starts from an empty graph and never calls the factory, although a
        // factory is still required above.
        graph = std::make_shared<CudnnFrontendGraph>();
        checkFrontendStatus(graph->deserialize(handle, recipe.replayToken()),
                            "Failed to deserialize exact-replay " + prefix + " execution plan");
    }
    // Covers both branches; after a rebuild it also catches a reference taken since the first
    // ownership check.
    if (graph.use_count() != 1)
        throw std::runtime_error(prefix + " replay did not produce exclusively owned local executable state.");
    int64_t workspace = -1;
    checkFrontendStatus(graph->get_workspace_size_plan_at_index(0, workspace),
                        "Failed to query exact-replay " + prefix + " workspace size");
    if (workspace < 0) throw std::runtime_error(prefix + " exact replay returned a negative workspace size.");
    // Any difference fails, smaller or larger: a selection recorded with 4096 bytes that replays
    // with 4352 throws. The cast is sound because negative sizes were rejected just before.
    if (static_cast<uint64_t>(workspace) != recipe.workspaceSize())
        throw std::runtime_error(prefix + " exact replay changed workspace from " + std::to_string(recipe.workspaceSize()) +
                                 " to " + std::to_string(workspace) + " bytes.");
    // Read before the recipe is moved from, since the order in which call arguments are evaluated
    // is not fixed.
    const uint64_t bytes = recipe.workspaceSize();
    return CudnnFrontendExecutablePlan(std::move(graph), std::move(recipe), bytes, 0);
}

void CudnnFrontendExecutablePlan::execute(cudnnHandle_t handle, const CudnnFrontendVariantPack &variantPack,
                                          void *workspace) const {
    if (!graph) throw std::runtime_error("cuDNN Frontend executable plan lost its graph.");
    if (handle == nullptr) throw std::invalid_argument("cuDNN Frontend executable plan requires a cuDNN handle.");
    // A null workspace is accepted only when the plan needs zero bytes.
    if (workspaceBytes != 0 && workspace == nullptr)
        throw std::invalid_argument("cuDNN Frontend executable plan requires non-null workspace.");
    // The frontend takes a modifiable map, so it gets a copy and the caller's pack stays
    // untouched.
    std::unordered_map<int64_t, void *> pack = variantPack;
    checkFrontendStatus(graph->execute(handle, pack, workspace), "Failed to execute cuDNN Frontend local executable plan");
}

}  // namespace VexaImplementation
