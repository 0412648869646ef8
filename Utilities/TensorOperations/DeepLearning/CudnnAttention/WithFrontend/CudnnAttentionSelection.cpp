// The selection procedure of an attention graph: validate and build it, shortlist the second
// heuristic's candidates, time the shortlist on synthetic buffers and keep the fastest plan.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionSelection.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionAutotuneBuffers.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/WithFrontend/CudnnFrontendStatus.h"

#include <cudnn_frontend.h>

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace fe = cudnn_frontend;

// Picks an execution plan for one attention pass by measuring it. The factory's graph is
// validated, lowered and given its candidate plans, a shortlist is built through two callbacks,
// and the frontend times what remains on synthetic buffers. The order is fixed, since each step
// uses state the previous one left in the graph. A failing step throws, and the result is the
// serialized choice taken from the tuned graph.
CudnnFrontendPlanSelection selectCudnnAttentionPlan(const CudnnAttentionDescriptor &descriptor, std::string_view pass,
                                                    Stream stream, const CudnnFrontendGraphFactory &graphFactory) {
    const std::string label = "SDPA " + std::string(pass);
    ScopedGpu gpu(stream.getGpuNum());
    std::shared_ptr<CudnnFrontendGraph> graph = graphFactory ? graphFactory() : nullptr;
    // The steps below change the graph in place, so a graph that someone else still holds is
    // refused, as is a missing factory or a null result.
    if (!graph || graph.use_count() != 1)
        throw std::runtime_error("cuDNN Frontend attention selection requires a pristine operation-local graph.");
    cudnnHandle_t handle = stream.getCudnnHandle();
    checkFrontendStatus(graph->validate(), "Failed to validate cuDNN Frontend " + label + " graph");
    checkFrontendStatus(graph->build_operation_graph(handle), "Failed to build cuDNN Frontend " + label + " operation graph");
    checkFrontendStatus(graph->create_execution_plans({fe::HeurMode_t::B}),
                        "Failed to enumerate cuDNN Frontend " + label + " Mode-B heuristic execution plans");

    const CudnnAttentionShortlist shortlist = buildCudnnAttentionShortlist(
        graph->get_execution_plan_count(),
        [&](int64_t index) -> std::optional<std::string> {
            // An empty optional means the plan was built; a string carries the reason it was not.
            const fe::error_t built = graph->build_plan_at_index(handle, index);
            if (built.is_good()) return std::nullopt;
            return built.get_message();
        },
        [&](int64_t index) {
            int64_t bytes = -1;
            // A failed size query is reported as -1, which cannot be mistaken for a plan that
            // needs 0 bytes.
            if (graph->get_workspace_size_plan_at_index(index, bytes).is_bad()) return int64_t{-1};
            return bytes;
        },
        label);

    AutotuneBuffers buffers = makeAutotuneBuffers(descriptor, pass == "backward", stream);
    const TensorPlacement placement(TensorPlacement::MemDevices::GPU, stream.getGpuNum());
    // One buffer of the largest shortlisted size serves each candidate in turn. The minimum of 1
    // byte avoids an empty tensor, and the plans then get a null pointer instead.
    Tensor workspace(placement, TensorDescriptor(DataType::UINT8, {std::max<uint64_t>(shortlist.largestWorkspaceBytes, 1)}), 256);
    void *workspacePointer = shortlist.largestWorkspaceBytes > 0 ? workspace.getMemPtr<void>() : nullptr;
    checkFrontendStatus(graph->autotune(handle, buffers.variantPack, workspacePointer),
                        "Failed to autotune cuDNN Frontend " + label + " Mode-B shortlist");
    // Autotuning keeps only plans that ran successfully, so its own status does not show that one
    // is left.
    if (graph->get_execution_plan_count() == 0)
        throw std::runtime_error("cuDNN Frontend " + label + " autotune produced no successfully timed Mode-B execution plan.");
    // No synthetic buffer may still be in use when it is released.
    stream.synchronize();
    return cudnnFrontendSelectedSerializedPlanSelection(*graph, label);
}

}  // namespace VexaImplementation
