// Autotuning a convolution graph: enumerate and filter the candidate plans, time each runnable one,
// then check candidates fastest first against the independent reference; the first that passes wins.
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/CudnnConvolutionSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/WithFrontend/CudnnFrontendStatus.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"

#include <cudnn_frontend.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace VexaImplementation {

namespace fe = cudnn_frontend;

namespace {

// Measured runs per candidate, on top of one unmeasured warm-up. The smallest time is kept, so
// runs of 5, 4 and 6 ms score 4 ms.
constexpr int kTimedRuns = 3;

// Each note collected here removes the plans that carry it, so this works only on a graph whose
// execution plans have been created. The order of the branches matters: the all-FP32 case must
// come before the case where just one operand is FP32, which would also match it and would leave
// TENSOR_CORE plans in.
void filterByNumericalNotes(fe::graph::Graph &graph, bool deterministic, DataType computeType, DataType typeA, DataType typeB,
                            const std::string &label) {
    using Note = fe::NumericalNote_t;
    std::vector<Note> notes;
    if (deterministic) notes.push_back(Note::NONDETERMINISTIC);
    // With FP32 compute, an FP16 A and an FP32 B reach the third branch and drop input
    // down-conversion and reduced-precision reduction; two FP16 operands drop only the latter.
    // With FP16 compute no precision note is added, so just the determinism note can apply.
    const bool fp32Compute = computeType == DataType::FP32;
    if (fp32Compute && typeA == DataType::FP32 && typeB == DataType::FP32)
        notes.insert(notes.end(), {Note::TENSOR_CORE, Note::DOWN_CONVERT_INPUTS, Note::REDUCED_PRECISION_REDUCTION});
    else if (computeType == DataType::TF32)
        notes.insert(notes.end(), {Note::DOWN_CONVERT_INPUTS, Note::REDUCED_PRECISION_REDUCTION});
    else if (fp32Compute && (typeA == DataType::FP32 || typeB == DataType::FP32))
        notes.insert(notes.end(), {Note::DOWN_CONVERT_INPUTS, Note::REDUCED_PRECISION_REDUCTION});
    else if (fp32Compute)
        notes.push_back(Note::REDUCED_PRECISION_REDUCTION);
    if (!notes.empty())
        checkFrontendStatus(graph.deselect_numeric_notes(notes), "Failed to filter cuDNN Frontend " + label + " execution plans");
}

// Takes a fresh graph from description to a filtered list of plans. The steps build on each other:
// the operation graph needs a validated graph, the heuristics need the operation graph, and the
// filter needs the plans they list. A bad status at any step throws, which ends the whole autotune
// rather than one candidate.
void buildFrontendConvolutionCandidatePlans(fe::graph::Graph &graph, Stream &stream, const std::string &label, bool deterministic,
                                            DataType computeType, DataType typeA, DataType typeB) {
    ScopedGpu scopedGpu(stream.getGpuNum());
    cudnnHandle_t handle = stream.getCudnnHandle();
    checkFrontendStatus(graph.validate(), "Failed to validate cuDNN Frontend " + label + " graph");
    checkFrontendStatus(graph.build_operation_graph(handle), "Failed to build cuDNN Frontend " + label + " operation graph");
    checkFrontendStatus(graph.create_execution_plans({fe::HeurMode_t::A, fe::HeurMode_t::B, fe::HeurMode_t::FALLBACK}),
                        "Failed to enumerate cuDNN Frontend " + label + " execution plans");
    filterByNumericalNotes(graph, deterministic, computeType, typeA, typeB, label);
    checkFrontendStatus(graph.check_support(handle), "Failed to check support for cuDNN Frontend " + label + " execution plans");
}

/// The scratch tensors of the autotune, one per binding uid, with seeded inputs, and a workspace.
struct TensorPool {
    // Owns the device memory that the variant packs point into, so the pool must outlive every run
    // that uses them.
    std::map<int64_t, Tensor> tensors;
    // Membership also marks the role: the validation loop refills a uid found here from its seed
    // and zeroes a uid that is missing, treating it as an output.
    std::map<int64_t, uint64_t> seeds;  // inputs only
    // Shared by all candidates. That works because they run one at a time and each run is
    // synchronized before the next begins.
    std::optional<Tensor> workspace;

    CudnnFrontendVariantPack variantPack() {
        CudnnFrontendVariantPack pack;
        for (auto &[uid, tensor] : tensors) pack[uid] = tensor.getMemPtr<void>();
        return pack;
    }
    // Looks up with find because operator[] on a map would quietly insert an entry for an unknown
    // uid instead of reporting it.
    Tensor &at(int64_t uid) {
        auto found = tensors.find(uid);
        if (found == tensors.end())
            throw std::runtime_error("Internal cuDNN convolution correctness validation tensor UID was not allocated.");
        return found->second;
    }
    uint64_t seedOf(int64_t uid) const {
        auto found = seeds.find(uid);
        if (found == seeds.end())
            throw std::runtime_error("Internal cuDNN convolution correctness validation input seed UID was not allocated.");
        return found->second;
    }
};

// Runs whichever plan the graph built last, so callers must call build_plan_at_index for the
// wanted candidate first.
void runBuiltPlan(fe::graph::Graph &graph, Stream &stream, TensorPool &pool, const std::string &label) {
    // Stays null when no candidate asked for a workspace, since the pool then holds none.
    void *space = pool.workspace ? pool.workspace->getMemPtr<void>() : nullptr;
    checkFrontendStatus(graph.execute(stream.getCudnnHandle(), pool.variantPack(), space),
                        "Failed to execute cuDNN Frontend " + label + " candidate during autotune");
    // Waiting here makes the measured time cover the finished GPU work and not just its
    // submission, and lets the caller refill or inspect the buffers afterwards.
    stream.synchronize();
}

}  // namespace

// Returns the fastest plan that also computes correctly. Bindings supply just a type, dimensions,
// uid and role; runs use scratch tensors, so the contents of the bound tensors are neither read
// nor written here. A failing candidate is dropped and the search goes on; it throws when the
// graph cannot be prepared, when nothing could be timed or when every timed candidate is rejected.
CudnnFrontendPlanSelection autotuneFrontendConvolutionSelection(Stream stream,
                                                                const std::vector<FrontendConvolutionAutotuneBinding> &bindings,
                                                                TensorPlacement placement, const std::string &label,
                                                                const CudnnFrontendGraphFactory &graphFactory, bool deterministic,
                                                                DataType computeType, DataType typeA, DataType typeB,
                                                                const FrontendConvolutionCorrectnessValidation &validation) {
    ScopedGpu scopedGpu(stream.getGpuNum());
    // Calling an empty std::function would throw bad_function_call, so a missing factory is
    // treated like one that returned null and both give the labelled error.
    std::shared_ptr<fe::graph::Graph> graph = graphFactory ? graphFactory() : nullptr;
    if (!graph) throw std::runtime_error("cuDNN Frontend " + label + " graph factory returned null.");
    buildFrontendConvolutionCandidatePlans(*graph, stream, label, deterministic, computeType, typeA, typeB);
    cudnnHandle_t handle = stream.getCudnnHandle();
    const bool diagnostics = vexaConvolutionDiagnosticsEnabled(), verbose = diagnostics && vexaConvolutionDiagnosticsVerbose();

    // Candidates with their identities; the pool's workspace fits the largest.
    std::vector<FrontendConvolutionAutotuneCandidate> candidates;
    uint64_t largestWorkspace = 0;
    for (int64_t index = 0; index < graph->get_execution_plan_count(); ++index) {
        FrontendConvolutionAutotuneCandidate candidate;
        // The graph's own index is kept because skipped plans leave gaps: if plan 1 is skipped,
        // the second entry in the list still has to build plan 2.
        candidate.plan = index;
        std::unordered_map<fe::KnobType_t, int64_t> knobs;
        int64_t workspace = 0;
        // A plan that cannot be described is skipped without failing the others. The negative
        // check must precede the cast below, where -1 would become an enormous unsigned size.
        if (graph->get_engine_id_at_index(index, candidate.engine).is_bad() ||
            graph->get_knob_choices_at_index(index, knobs).is_bad() ||
            graph->get_workspace_size_plan_at_index(index, workspace).is_bad() || workspace < 0)
            continue;
        for (const auto &[type, value] : knobs) candidate.knobs.emplace_back(static_cast<int64_t>(type), value);
        // An unordered_map has no fixed iteration order; sorting gives equal knob choices the same
        // list each time.
        std::sort(candidate.knobs.begin(), candidate.knobs.end());
        candidate.workspace = static_cast<uint64_t>(workspace);
        largestWorkspace = std::max(largestWorkspace, candidate.workspace);
        candidates.push_back(std::move(candidate));
    }
    if (diagnostics)
        std::printf("[vexa convolution] %s stream=%llu cudnn=%zu candidates=%zu\n", label.c_str(),
                    static_cast<unsigned long long>(stream.getId()), cudnnGetVersion(), candidates.size());
    if (verbose)
        for (const auto &candidate : candidates)
            std::printf("[vexa convolution]   candidate %s\n", frontendConvolutionCandidateIdentityString(candidate).c_str());

    TensorPool pool;
    // Each input gets its own seed, 0x5eed for the first and 0x5eee for the second. The value is
    // recorded as it was used for the fill, before the increment, so the same contents can be
    // recreated and checked later.
    uint64_t seed = 0x5eed;
    for (const auto &binding : bindings) {
        Tensor scratch(placement, TensorDescriptor(binding.tensor.getDataType(), binding.tensor.getDimensions()));
        if (binding.isOutput) {
            scratch.fillZero(stream);
        } else {
            fillConvolutionKernelValidationTensor(scratch, seed, stream);
            pool.seeds[binding.uid] = seed++;
        }
        pool.tensors.emplace(binding.uid, std::move(scratch));
    }
    // One allocation of the largest size serves every plan: needs of 0, 4096 and 1024 bytes give a
    // single 4096-byte buffer.
    if (largestWorkspace > 0) pool.workspace = Tensor(placement, TensorDescriptor(DataType::UINT8, {largestWorkspace}));
    stream.synchronize();

    // Time every runnable candidate: one warm-up run, then the best of a few.
    std::vector<FrontendConvolutionAutotuneCandidate> timed;
    for (auto &candidate : candidates) {
        // The graph is rebuilt for each candidate in turn; one that does not build is passed over.
        if (graph->build_plan_at_index(handle, candidate.plan).is_bad()) continue;
        try {
            // The warm-up keeps first-run costs out of the score and also shows whether the plan
            // runs at all.
            runBuiltPlan(*graph, stream, pool, label);
            // Larger than any realistic time in milliseconds, so the first measured run replaces
            // it.
            double best = 1e30;
            for (int run = 0; run < kTimedRuns; ++run) {
                const auto start = std::chrono::steady_clock::now();
                runBuiltPlan(*graph, stream, pool, label);
                best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
            candidate.scoreMs = best;
        } catch (const std::exception &) {
            // A failure in the warm-up or in any timed run leaves the candidate out of `timed`,
            // even if earlier runs succeeded.
            continue;
        }
        if (diagnostics)
            std::printf("[vexa convolution] %s timed candidate %s score_ms=%.9g\n", label.c_str(),
                        frontendConvolutionCandidateIdentityString(candidate).c_str(), candidate.scoreMs);
        timed.push_back(candidate);
    }
    if (timed.empty()) throw std::runtime_error("cuDNN Frontend " + label + " autotune could not time any runnable candidate.");
    // Stable, so ties keep the order of enumeration: scores of 2.0, 1.5 and 1.5 for plans 0, 1 and
    // 2 give the order 1, 2, 0.
    std::stable_sort(timed.begin(), timed.end(), [](const auto &a, const auto &b) { return a.scoreMs < b.scoreMs; });

    // Validate fastest first on freshly seeded inputs and a cleared output.
    std::string rejections;
    for (const auto &candidate : timed) {
        const std::string identity = frontendConvolutionCandidateIdentityString(candidate);
        std::string reason;
        try {
            // Earlier runs have left results in the output and may have changed an input. Without
            // the zero fill, elements that this plan fails to write could still hold a former
            // candidate's correct values and pass.
            for (auto &[uid, tensor] : pool.tensors) {
                if (pool.seeds.count(uid))
                    fillConvolutionKernelValidationTensor(tensor, pool.seedOf(uid), stream);
                else
                    tensor.fillZero(stream);
            }
            // The graph still holds the plan built last, by the timing loop or by the previous
            // candidate, so this one must be built again. Making the selection below also depends
            // on it when a serialized token is needed.
            checkFrontendStatus(graph->build_plan_at_index(handle, candidate.plan),
                                "Failed to build cuDNN Frontend " + label + " execution plan during autotune");
            runBuiltPlan(*graph, stream, pool, label);
            // Inputs are checked before the output because the reference check receives these same
            // buffers; a plan that overwrote them would otherwise be judged against altered data.
            // If several inputs changed, the reason names the last one.
            for (const auto &[uid, inputSeed] : pool.seeds) {
                const auto unchanged = validateConvolutionKernelValidationInputUnchanged(pool.at(uid), inputSeed, stream);
                if (!unchanged.passed) reason = "input uid " + std::to_string(uid) + " was modified: " +
                                                describeConvolutionKernelValidationFailure(unchanged);
            }
            if (reason.empty()) {
                const auto result = validateConvolutionKernelOutput(pool.at(validation.lhsUid), pool.at(validation.rhsUid),
                                                                    pool.at(validation.outputUid), validation.spec, stream);
                if (result.passed) {
                    if (diagnostics)
                        std::printf("[vexa convolution] %s correctness validated %s checked_elements=%llu max_abs_error=%.9g\n",
                                    label.c_str(), identity.c_str(), static_cast<unsigned long long>(result.checked_elements),
                                    static_cast<double>(result.max_abs_error));
                    // Still inside the try block: if the recipe cannot be made, this candidate is
                    // rejected and the next slower one gets its turn.
                    CudnnFrontendPlanSelection selection = cudnnFrontendPlanSelectionAtIndex(*graph, candidate.plan, label);
                    if (diagnostics)
                        std::printf("[vexa convolution] %s selected %s score_ms=%.9g validation_plan=%lld validated=1 stream=%llu\n",
                                    label.c_str(), identity.c_str(), candidate.scoreMs, static_cast<long long>(candidate.plan),
                                    static_cast<unsigned long long>(stream.getId()));
                    return selection;
                }
                reason = "independent reference mismatch: " + describeConvolutionKernelValidationFailure(result);
            }
        } catch (const std::exception &error) {
            reason = error.what();
        }
        if (diagnostics)
            std::printf("[vexa convolution] %s correctness rejected %s: %s\n", label.c_str(), identity.c_str(), reason.c_str());
        // Collected whether or not diagnostics are on, so the final error can explain every
        // rejection.
        rejections += "[" + identity + " => " + reason + "]";
    }
    throw std::runtime_error("cuDNN Frontend " + label +
                             " autotune found no candidate that passed Vexa's independent full-output correctness validation."
                             " Rejections: " + rejections);
}

}  // namespace VexaImplementation
