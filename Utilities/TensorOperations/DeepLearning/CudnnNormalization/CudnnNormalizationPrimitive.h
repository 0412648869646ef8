// The frame every cuDNN normalisation primitive (layer, RMS, instance and adaptive layer norm) shares:
// the prepared plan, the process-wide selection cache with the graph-input helpers of its graph
// builders, preparation (one selection per cache key, then exact replay of the selected engine), and
// the direction, GPU and workspace rules of a run. Each primitive adds its descriptor, its graphs and
// the tensor checks of its runs.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelectionCache.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationChecks.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

/// A descriptor prepared for one direction on one GPU.
template <typename Descriptor>
struct CudnnNormalizationExecutablePlan {
    Descriptor descriptor;
    int32_t direction;  // 0 forward, 1 backward
    int32_t gpu;
    CudnnFrontendExecutablePlan executable;
};

/// A non-virtual graph input with an assigned uid. A given type is converted before anything is
/// added, so an unsupported one adds nothing (its refusal names `word`); without one the graph's io
/// data type applies. Builds without the cuDNN frontend refuse it as unavailable.
std::shared_ptr<CudnnFrontendTensor> declareCudnnNormalizationGraphTensor(std::shared_ptr<CudnnFrontendGraph> &graph,
                                                                          std::string_view name, int64_t uid,
                                                                          const std::vector<int64_t> &dims,
                                                                          const std::vector<int64_t> &strides,
                                                                          std::optional<DataType> dataType,
                                                                          const char *word);

/// What a build without the cuDNN frontend answers for every graph of the primitive `word`.
[[noreturn]] void throwCudnnNormalizationUnavailable(const char *word);

/// The process-wide selections of one primitive's graphs. `Derived` gives the graph builders
/// makeForwardGraph/makeBackwardGraph, each a new graph owned by the caller alone (not validated)
/// that reads only the descriptor; `Word` names the primitive in messages ("LayerNorm", ...).
template <typename Derived, typename Descriptor, size_t Capacity, const char *Word>
class CudnnNormalizationPlanRepository {
public:
    static constexpr size_t capacity = Capacity;
    static constexpr const char *word = Word;

    static Derived &repository() {
        static Derived instance;
        return instance;
    }

    std::shared_ptr<CudnnFrontendTensor> tensor(std::shared_ptr<CudnnFrontendGraph> &graph, std::string_view name,
                                                int64_t uid, const std::vector<int64_t> &dims,
                                                const std::vector<int64_t> &strides, DataType dataType) const {
        return declareCudnnNormalizationGraphTensor(graph, name, uid, dims, strides, dataType, Word);
    }
    /// The same without a type: the graph's io data type applies.
    std::shared_ptr<CudnnFrontendTensor> ioTensor(std::shared_ptr<CudnnFrontendGraph> &graph, std::string_view name,
                                                  int64_t uid, const std::vector<int64_t> &dims,
                                                  const std::vector<int64_t> &strides) const {
        return declareCudnnNormalizationGraphTensor(graph, name, uid, dims, strides, std::nullopt, Word);
    }

    CudnnFrontendGraphFactory graphFactory(const Descriptor &descriptor, bool backward) const {
        const Derived *self = static_cast<const Derived *>(this);
        return [self, descriptor, backward]() {
            return backward ? self->makeBackwardGraph(descriptor) : self->makeForwardGraph(descriptor);
        };
    }

    /// The cached (or new) selection of the descriptor's graph for the stream's GPU, which the caller
    /// has made current; the descriptor is already validated.
    CudnnFrontendPlanSelection selection(const Descriptor &descriptor, Stream stream, bool backward) {
        const CudnnFrontendGraphFactory factory = graphFactory(descriptor, backward);
        const char *operation = backward ? "backward" : "forward";
        return cache.getOrSelect(descriptor.cacheKey(operation, stream.getGpuNum()), [&]() {
            return selectCudnnFrontendNormalizationPlan(factory, stream, Word, operation);
        });
    }

    CudnnFrontendPlanSelectionCache<std::string> cache{capacity};
};

/// Preparation and the shared run rules of a primitive over `Repository` (a
/// CudnnNormalizationPlanRepository).
template <typename Repository, typename Descriptor>
class CudnnNormalizationPrimitive {
public:
    using Plan = CudnnNormalizationExecutablePlan<Descriptor>;

    /// Whether the build can run the primitive at all (it has a cuDNN frontend).
    static bool frontendAvailable() { return cudnnFrontendBuiltIn(); }

    /// Selects (or takes from the cache) and replays the plan on the stream's GPU. Blocking; nothing
    /// is enqueued; the caller's device is restored.
    Plan prepareForward(const Descriptor &descriptor, Stream stream) { return prepare(descriptor, stream, false); }
    Plan prepareBackward(const Descriptor &descriptor, Stream stream) { return prepare(descriptor, stream, true); }

    static void clearSelectionCache() { Repository::repository().cache.clear(); }
    static size_t cachedSelectionCount() { return Repository::repository().cache.cachedSelectionCount(); }
    static uint64_t selectionCacheHitCount() { return Repository::repository().cache.hitCount(); }
    static uint64_t selectionCacheMissCount() { return Repository::repository().cache.missCount(); }

protected:
    static Plan prepare(const Descriptor &descriptor, Stream stream, bool backward) {
        validate(descriptor, backward);
        const int gpu = stream.getGpuNum();
        Repository &repository = Repository::repository();
        ScopedGpu scopedGpu(gpu);
        const CudnnFrontendPlanSelection selection = repository.selection(descriptor, stream, backward);
        CudnnFrontendExecutablePlan executable =
            replayCudnnFrontendExecutablePlan(repository.graphFactory(descriptor, backward), selection,
                                              stream.getCudnnHandle(), label(backward));
        return Plan{descriptor, backward ? 1 : 0, gpu, std::move(executable)};
    }

    /// The first rules of a run: a plan of the run's direction, a descriptor that still holds, a
    /// stream on the plan's GPU. Returns that GPU.
    static int requireRunnablePlan(const Plan &plan, bool backward, Stream stream) {
        const std::string pass = std::string("cuDNN ") + label(backward);
        if (plan.direction != (backward ? 1 : 0))
            throw std::invalid_argument(pass + " requires a " + (backward ? "backward" : "forward") + " executable plan.");
        validate(plan.descriptor, backward);
        const int gpu = stream.getGpuNum();
        if (gpu != plan.gpu) throw std::invalid_argument(pass + " executable plan cannot move between GPUs.");
        return gpu;
    }

    /// Enqueues the plan on `stream` with the given tensors; `workspace` must hold the plan's
    /// workspace bytes on its GPU when that size is non-zero (the primitive never allocates one).
    static void execute(const Plan &plan, const CudnnFrontendVariantPack &pack, std::optional<Tensor> &workspace,
                        Stream stream, bool backward) {
        ScopedGpu scopedGpu(plan.gpu);
        const std::string what = label(backward);
        const uint64_t bytes = checkedCudnnWorkspaceSizeInBytes(plan.executable.workspaceSize(), what);
        void *space = validateCudnnExecutionWorkspace(workspace, bytes, plan.gpu, what);
        plan.executable.execute(stream.getCudnnHandle(), pack, space);
    }

    static void *pointer(const Tensor &tensor) { return const_cast<Tensor &>(tensor).getMemPtr<void>(); }

    /// The argument checks, their messages naming the primitive.
    static const CudnnNormalizationChecks &checks() {
        static const CudnnNormalizationChecks instance(Repository::word);
        return instance;
    }

private:
    static void validate(const Descriptor &descriptor, bool backward) {
        if (backward)
            descriptor.validateBackward();
        else
            descriptor.validateForward();
    }
    // Appended in place: on the moved temporary of operator+ GCC 12 reports a false -Wstringop-overflow.
    static std::string label(bool backward) {
        std::string text = Repository::word;
        text.append(backward ? " backward" : " forward");
        return text;
    }
};

}  // namespace VexaImplementation
