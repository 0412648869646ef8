// Layer normalisation (forward and backward) as a cuDNN frontend graph: a descriptor is prepared once
// into an executable plan (selection cached per key, then replayed exactly), and the plan runs any
// number of times on concrete tensors.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelectionCache.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationChecks.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

/// One layer-norm problem: `outerSize` rows of `normalizedFeatureCount` elements.
struct CudnnLayerNormDescriptor {
    uint64_t outerSize = 0;
    uint64_t normalizedFeatureCount = 0;
    DataType inputDataType = DataType::FP32;
    DataType outputDataType = DataType::FP32;
    DataType parameterDataType = DataType::FP32;
    DataType computeDataType = DataType::FP32;
    float epsilon = 1e-5f;
    /// The forward pass also writes the per-row mean and inverse variance.
    bool training = false;
    /// Prefix of the graph's tensor and node names; not part of the key.
    std::string name;
    CudnnNormalizationLayout layout;

    /// Throws std::invalid_argument on the first broken rule.
    void validateForward() const;
    void validateBackward() const;
    /// The selection-cache key, e.g. "layernorm:forward:gpu=0:outer=4096:hidden=1024:in=10:...".
    std::string cacheKey(std::string_view operation, int gpu) const;
};

struct CudnnLayerNormExecutablePlan {
    CudnnLayerNormDescriptor descriptor;
    int32_t direction;  // 0 forward, 1 backward
    int32_t gpu;
    CudnnFrontendExecutablePlan executable;
};

struct CudnnLayerNormForwardArgs {
    Tensor x, scale, bias, y;
    std::optional<Tensor> mean, invVariance;  // training only
};

struct CudnnLayerNormBackwardArgs {
    Tensor dy, x, scale, mean, invVariance, dx, dscale, dbias;
};

/// The tensor uids of the layer-norm graphs.
struct CudnnLayerNormUids {
    static constexpr int64_t x = 10, scale = 11, bias = 12, y = 13, mean = 14, invVariance = 15, dy = 16, dx = 17,
                             dscale = 18, dbias = 19;
};

/// The process-wide selections of layer-norm graphs and their graph builders.
class LayerNormPlanRepository {
public:
    static constexpr size_t capacity = 1024;
    static LayerNormPlanRepository &repository();
    /// A new graph owned by the caller alone (not validated); it reads only the descriptor.
    std::shared_ptr<CudnnFrontendGraph> makeForwardGraph(const CudnnLayerNormDescriptor &descriptor) const;
    std::shared_ptr<CudnnFrontendGraph> makeBackwardGraph(const CudnnLayerNormDescriptor &descriptor) const;
    /// A non-virtual graph input with an assigned uid; the type is converted before anything is
    /// added, so an unsupported type adds nothing.
    std::shared_ptr<CudnnFrontendTensor> tensor(std::shared_ptr<CudnnFrontendGraph> &graph, std::string_view name,
                                                int64_t uid, const std::vector<int64_t> &dims,
                                                const std::vector<int64_t> &strides, DataType dataType) const;
    /// The same without a type: the graph's io data type applies.
    std::shared_ptr<CudnnFrontendTensor> ioTensor(std::shared_ptr<CudnnFrontendGraph> &graph, std::string_view name,
                                                  int64_t uid, const std::vector<int64_t> &dims,
                                                  const std::vector<int64_t> &strides) const;

    CudnnFrontendPlanSelectionCache<std::string> cache{capacity};
};

class CudnnLayerNorm {
public:
    static CudnnLayerNorm &instance();
    /// Whether the build can run the primitive at all (it has a cuDNN frontend).
    static bool frontendAvailable() { return cudnnFrontendBuiltIn(); }

    /// Selects (or takes from the cache) and replays the plan on the stream's GPU. Blocking; nothing
    /// is enqueued.
    CudnnLayerNormExecutablePlan prepareForward(const CudnnLayerNormDescriptor &descriptor, Stream stream);
    CudnnLayerNormExecutablePlan prepareBackward(const CudnnLayerNormDescriptor &descriptor, Stream stream);
    /// Enqueue the graph on `stream` (asynchronous). `workspace` must hold the plan's workspace bytes on
    /// its GPU when that size is non-zero; the primitive never allocates one.
    void forward(const CudnnLayerNormExecutablePlan &plan, const CudnnLayerNormForwardArgs &args,
                 std::optional<Tensor> &workspace, Stream stream);
    void backward(const CudnnLayerNormExecutablePlan &plan, const CudnnLayerNormBackwardArgs &args,
                  std::optional<Tensor> &workspace, Stream stream);

    static void clearSelectionCache();
    static size_t cachedSelectionCount();
    static uint64_t selectionCacheHitCount();
    static uint64_t selectionCacheMissCount();

private:
    CudnnLayerNormExecutablePlan prepare(const CudnnLayerNormDescriptor &descriptor, Stream stream, bool backward);
};

}  // namespace VexaImplementation
