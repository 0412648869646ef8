// Convolution selection keys, the selection cache, the diagnostics switch, preparation by cache or
// autotune plus exact replay, and execution with the handle/stream check.
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/CudnnConvolutionSelection.h"

#include "Utilities/Common/EnvironmentSwitch.h"
#include "Utilities/Common/ScopedGpu.h"

#include <cudnn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Chooses, prepares and runs convolution plans. A text key describes the convolution and looks up
// a measured choice in a process-wide cache, and a miss triggers autotuning. Preparation then
// replays the choice into an executable stored in a BuiltConvolution, which must happen before
// execution. Execution checks the stream's cuDNN handle and runs the stored plan. The diagnostics
// switches are read from the environment and affect only what is printed.
void appendVector(std::ostringstream &key, const char *name, const std::vector<int64_t> &values) {
    key << name << "=";
    for (size_t i = 0; i < values.size(); ++i) key << (i ? "," : "") << values[i];
    key << ";";
}

// Knobs are joined as type:value pairs: (0, 3) and (2, 1) give "0:3,2:1", and no knobs give an
// empty string.
std::string knobsText(const CudnnFrontendKnobs &knobs) {
    std::string text;
    for (size_t i = 0; i < knobs.size(); ++i)
        text += (i ? "," : "") + std::to_string(knobs[i].first) + ":" + std::to_string(knobs[i].second);
    return text;
}

}  // namespace

std::vector<int64_t> toFrontendInt64Vector(const std::vector<uint64_t> &values, const char *what) {
    std::vector<int64_t> result;
    result.reserve(values.size());
    for (uint64_t value : values) {
        // The largest accepted value is 2^63 - 1. Without this test, 2^63 would turn into a
        // negative dimension in the cast.
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw std::runtime_error(std::string(what) + " dimension exceeds cuDNN Frontend int64 descriptor limit.");
        result.push_back(static_cast<int64_t>(value));
    }
    return result;
}

std::string frontendConvolutionSelectionCacheKey(Stream stream, ConvolutionKernelValidationKind kind, bool spatial3d,
                                                 uint64_t groups, DataType computeType, const std::vector<int64_t> &stride,
                                                 const std::vector<int64_t> &dilation, const std::vector<int64_t> &prePadding,
                                                 const std::vector<int64_t> &postPadding, bool deterministic,
                                                 const std::vector<FrontendConvolutionAutotuneBinding> &bindings) {
    std::ostringstream key;
    // The GPU index and the cuDNN version are part of the key because a timing holds only for the
    // device and library it was measured with.
    key << "cudnn_frontend_convolution:v1;gpu=" << stream.getGpuNum() << ";cudnn=" << cudnnGetVersion()
        << ";kind=" << static_cast<uint32_t>(kind) << ";rank=" << (spatial3d ? 5 : 4) << ";groups=" << groups
        << ";compute=" << static_cast<int>(computeType) << ";deterministic=" << (deterministic ? 1 : 0) << ";";
    // Each list carries its name and a closing semicolon, so equal numbers in different roles stay
    // distinct: strides {1, 2} become "stride=1,2;".
    appendVector(key, "stride", stride);
    appendVector(key, "dilation", dilation);
    appendVector(key, "pre", prePadding);
    appendVector(key, "post", postPadding);
    // Sorting by uid makes the key independent of the caller's order: uids 2, 0, 1 and 0, 1, 2
    // give the same text. Pointers are sorted so that the bindings themselves stay in place.
    std::vector<const FrontendConvolutionAutotuneBinding *> sorted;
    for (const auto &binding : bindings) sorted.push_back(&binding);
    std::sort(sorted.begin(), sorted.end(), [](const auto *a, const auto *b) { return a->uid < b->uid; });
    for (const auto *binding : sorted) {
        key << "uid=" << binding->uid << ":dtype=" << static_cast<int>(binding->tensor.getDataType()) << ":dims=";
        const auto dims = binding->tensor.getDimensions();
        for (size_t i = 0; i < dims.size(); ++i) key << (i ? "," : "") << dims[i];
        key << ";";
    }
    return key.str();
}

CudnnFrontendPlanSelectionCache<std::string> &frontendConvolutionSelectionCache() {
    // Built on first use, which C++ makes thread-safe, and then shared by all callers in the
    // process.
    static CudnnFrontendPlanSelectionCache<std::string> cache(1024);
    return cache;
}

void clearCudnnFrontendConvolutionSelectionCacheForTests() { frontendConvolutionSelectionCache().clear(); }

bool vexaConvolutionDiagnosticsEnabled() { return environmentEnabled("VEXA_CONVOLUTION_DIAGNOSTICS"); }

bool vexaConvolutionDiagnosticsVerbose() {
    const char *value = std::getenv("VEXA_CONVOLUTION_DIAGNOSTICS");
    if (value == nullptr) return false;
    // The match is exact and case-sensitive, so "Full" or "1" does not count as verbose.
    for (const char *accepted : {"2", "verbose", "VERBOSE", "full", "FULL"})
        if (std::strcmp(value, accepted) == 0) return true;
    return false;
}

std::string frontendConvolutionCandidateIdentityString(const FrontendConvolutionAutotuneCandidate &candidate) {
    return "plan=" + std::to_string(candidate.plan) + " engine=" + std::to_string(candidate.engine) + " knobs={" +
           knobsText(candidate.knobs) + "} workspace=" + std::to_string(candidate.workspace);
}

void prepareFrontendConvolutionExecutable(BuiltConvolution &built, Stream stream, const std::string &key,
                                          const std::vector<FrontendConvolutionAutotuneBinding> &bindings,
                                          TensorPlacement placement, const std::string &label,
                                          const CudnnFrontendGraphFactory &graphFactory, bool deterministic,
                                          DataType computeType, DataType typeA, DataType typeB,
                                          const FrontendConvolutionCorrectnessValidation &validation) {
    ScopedGpu scopedGpu(stream.getGpuNum());
    // The lambda runs only when the key has no stored selection. Its by-reference captures are
    // valid because the call is finished before this function returns.
    CudnnFrontendPlanSelection selection = frontendConvolutionSelectionCache().getOrSelect(key, [&]() {
        return autotuneFrontendConvolutionSelection(stream, bindings, placement, label, graphFactory, deterministic,
                                                    computeType, typeA, typeB, validation);
    });
    // Replay happens on a cache hit and after fresh autotuning alike, so both routes yield an
    // executable made the same way for this stream's handle.
    CudnnFrontendExecutablePlan executable =
        replayCudnnFrontendExecutablePlan(graphFactory, selection, stream.getCudnnHandle(), label);
    // The size is read before the executable is moved from. `built` is first written here, so an
    // exception from selection or replay leaves it as it was.
    built.workspaceSize = executable.workspaceSize();
    built.executable.emplace(std::move(executable));
    built.selection.emplace(std::move(selection));
    built.label = label;
}

void executeFrontendConvolutionGraph(const BuiltConvolution &built, Stream stream, const CudnnFrontendVariantPack &variantPack,
                                     std::optional<Tensor> &workspace, const std::string &label) {
    if (!built.executable) throw std::runtime_error(label + " has no prepared cuDNN Frontend executable plan.");
    cudnnHandle_t handle = stream.getCudnnHandle();
    cudaStream_t bound = nullptr;
    // `bound` starts as null, so a failed query also lands in this branch and the message then
    // shows a null stream. Running on a mismatched handle would put the work on another stream and
    // lose its ordering.
    if (cudnnGetStream(handle, &bound) != CUDNN_STATUS_SUCCESS || bound != stream.getStream()) {
        std::ostringstream message;
        message << label << " cuDNN handle/stream invariant is broken: Vexa Stream id=" << stream.getId()
                << " owns cudaStream=" << static_cast<const void *>(stream.getStream())
                << " but cudnnGetStream(handle) returned " << static_cast<const void *>(bound);
        throw std::runtime_error(message.str());
    }
    if (vexaConvolutionDiagnosticsEnabled() && vexaConvolutionDiagnosticsVerbose()) {
        // Relies on preparation having filled the selection together with the executable; only the
        // latter is tested above.
        const CudnnFrontendPlanSelection &selection = *built.selection;
        std::printf("[vexa convolution] execute %s stream=%llu cuda_stream=%p cudnn_handle=%p engine=%lld knobs=%s plan=%lld "
                    "executable=%llu workspace=%zu\n",
                    label.c_str(), static_cast<unsigned long long>(stream.getId()), static_cast<void *>(stream.getStream()),
                    static_cast<void *>(handle), static_cast<long long>(selection.engineId()), knobsText(selection.knobs()).c_str(),
                    static_cast<long long>(built.executable->planIndex()),
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(built.executable->executableId())),
                    static_cast<size_t>(built.workspaceSize));
    }
    // A missing or uninitialized workspace becomes a null pointer, which suits only a plan that
    // needs no workspace. Otherwise the tensor must hold at least built.workspaceSize bytes.
    void *space = workspace && workspace->isInitialized() ? workspace->getMemPtr<void>() : nullptr;
    built.executable->execute(handle, variantPack, space);
}

}  // namespace VexaImplementation
