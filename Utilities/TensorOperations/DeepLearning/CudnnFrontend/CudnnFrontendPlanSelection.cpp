// The value checks of plan selections and executable plans, and the preparation counter; the parts
// that need the frontend library live in WithFrontend/.
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// A function-local static is initialized on first use, and thread-safely, so the counter is ready
// even for a caller that runs during static initialization.
std::atomic<uint64_t> &preparationCounter() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

}  // namespace

CudnnFrontendPlanSelection::CudnnFrontendPlanSelection(int64_t engineId, CudnnFrontendKnobs knobs, uint64_t workspaceSize,
                                                       std::vector<uint8_t> replayToken)
    : engine(engineId), knobChoices(std::move(knobs)), workspaceBytes(workspaceSize), token(std::move(replayToken)) {
    // Sorting puts equal types side by side, so comparing neighbours finds every duplicate: (3,1),
    // (1,2), (3,0) becomes (1,2), (3,0), (3,1) and is refused for type 3.
    std::sort(knobChoices.begin(), knobChoices.end());
    for (size_t i = 1; i < knobChoices.size(); ++i)
        if (knobChoices[i].first == knobChoices[i - 1].first)
            throw std::invalid_argument("cuDNN Frontend plan selection contains a duplicate knob type.");
    // A token carries the plan itself, so an engine id of -1 or a knob type outside the replayable
    // range is acceptable from here on. Duplicate types have already been refused either way.
    if (!token.empty()) return;
    if (engine < 0) throw std::invalid_argument("cuDNN Frontend structured plan selection requires a non-negative engine id.");
    for (const auto &[type, value] : knobChoices)
        if (type < firstReplayableKnobType || type > lastReplayableKnobType)
            throw std::invalid_argument(
                "cuDNN Frontend structured plan selection contains a knob type that the installed Frontend cannot "
                "replay; a serialized replay token is required.");
}

CudnnFrontendExecutablePlan::CudnnFrontendExecutablePlan(std::shared_ptr<CudnnFrontendGraph> graph,
                                                         CudnnFrontendPlanSelection selection, uint64_t workspaceSize,
                                                         int64_t planIndex)
    : graph(std::move(graph)), recipe(std::move(selection)), workspaceBytes(workspaceSize), index(planIndex) {
    // `this->` is needed because the parameter has the same name and is empty after the move.
    if (!this->graph) throw std::invalid_argument("cuDNN Frontend executable plan requires a graph.");
    // The caller must move its pointer in; keeping a copy raises the count to 2 and is refused.
    if (this->graph.use_count() != 1)
        throw std::invalid_argument("cuDNN Frontend executable plan requires exclusive graph ownership.");
    if (index < 0) throw std::invalid_argument("cuDNN Frontend executable plan requires a non-negative plan index.");
    // Compares with the stored recipe, because `selection` has already been moved from.
    if (workspaceBytes != recipe.workspaceSize())
        throw std::invalid_argument("cuDNN Frontend executable workspace does not match its selection recipe.");
}

uint64_t cudnnFrontendExecutablePreparationCountForTests() { return preparationCounter().load(); }

// An atomic increment, so replays starting on several threads at once are all counted.
void countCudnnFrontendExecutablePreparation() { preparationCounter().fetch_add(1); }

std::string cudnnFrontendOperationPrefix(std::string_view operationName) {
    if (operationName.empty()) return "cuDNN Frontend operation";
    return "cuDNN Frontend " + std::string(operationName);
}

}  // namespace VexaImplementation
