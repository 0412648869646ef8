// Selecting the plan of a normalisation graph: the primary heuristic's candidates in order, each
// built, read and proven by an exact replay; the first that replays wins.
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelectionCache.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/WithFrontend/CudnnFrontendStatus.h"

#include <cudnn_frontend.h>

#include <optional>

namespace VexaImplementation {

// Searches the candidates on one graph that it owns for the whole call, while each attempted
// replay prepares a separate executable graph, so proving a candidate does not touch the graph
// being searched. A candidate drops out by failing to build, or by throwing while it is read or
// replayed, and the loop then moves to the next index. Setup errors before the loop are not
// retried and go straight to the caller.
CudnnFrontendPlanSelection selectCudnnFrontendNormalizationPlan(const CudnnFrontendGraphFactory &graphFactory,
                                                                Stream &stream, std::string_view operationWord,
                                                                std::string_view direction) {
    ScopedGpu gpu(stream.getGpuNum());
    const std::string op(operationWord);
    std::shared_ptr<CudnnFrontendGraph> graph = graphFactory ? graphFactory() : nullptr;
    // The steps below modify the graph, so a factory that keeps its own reference to it is
    // refused.
    if (!graph || graph.use_count() != 1)
        throw std::runtime_error("cuDNN Frontend " + op + " selection requires a pristine operation-local graph.");
    const std::string label = op + " " + std::string(direction);
    cudnnHandle_t handle = stream.getCudnnHandle();
    checkFrontendStatus(graph->validate(), "Failed to validate cuDNN Frontend " + label + " graph");
    checkFrontendStatus(graph->build_operation_graph(handle), "Failed to build cuDNN Frontend " + label + " operation graph");
    checkFrontendStatus(graph->create_execution_plans({cudnn_frontend::HeurMode_t::A}),
                        "Failed to enumerate cuDNN Frontend " + label + " primary-heuristic execution plans");
    checkFrontendStatus(graph->check_support(handle),
                        "Failed to check support for cuDNN Frontend " + label + " primary-heuristic execution plans");
    std::optional<std::string> lastFailure;
    const int64_t count = graph->get_execution_plan_count();
    for (int64_t index = 0; index < count; ++index) {
        // A plan that fails to build is skipped without touching lastFailure, so the final message
        // quotes only failures of reading or replaying.
        if (graph->build_plan_at_index(handle, index).is_bad()) continue;
        try {
            CudnnFrontendPlanSelection selection = cudnnFrontendPlanSelectionAtIndex(*graph, index, label);
            // The returned executable plan is dropped; the call is here for its exceptions, which
            // reject the candidate.
            replayCudnnFrontendExecutablePlan(graphFactory, selection, handle, label);
            return selection;
        } catch (const std::exception &error) {
            lastFailure = error.what();
        }
    }
    // Also reached when the count is 0, in which case no last failure is appended.
    std::string message = "cuDNN Frontend " + label + " produced no exactly replayable primary-heuristic execution plan; Vexa " +
                          op + " does not permit fallback engines.";
    if (lastFailure) message += " Last replay failure: " + *lastFailure;
    throw std::runtime_error(message);
}

}  // namespace VexaImplementation
