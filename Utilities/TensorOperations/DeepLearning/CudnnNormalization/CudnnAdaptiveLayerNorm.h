// Adaptive layer normalisation (every row of every sample over its features, with a scale and bias
// per sample) as a cuDNN frontend graph, in the frame of the layer-norm primitive.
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

/// One adaptive-layer-norm problem: `batchSize` samples of `leadingFeatureCount` rows of
/// `normalizedFeatureCount` features, packed in that order; scale and bias hold one row per sample.
struct CudnnAdaptiveLayerNormDescriptor {
    uint64_t batchSize = 0;
    uint64_t leadingFeatureCount = 0;
    uint64_t normalizedFeatureCount = 0;
    DataType inputDataType = DataType::FP32;
    DataType outputDataType = DataType::FP32;
    DataType scaleBiasDataType = DataType::FP32;
    DataType computeDataType = DataType::FP32;
    float epsilon = 1e-5f;
    /// The forward pass also writes the mean and inverse variance of every row.
    bool training = false;
    std::string name;

    void validateForward() const;
    void validateBackward() const;
    /// "adalayernorm:<operation>:gpu=..:batch=..:leading=..:hidden=..:in=..:out=..:scale_bias=..:compute=..:eps=..:training=..".
    std::string cacheKey(std::string_view operation, int gpu) const;
};

struct CudnnAdaptiveLayerNormExecutablePlan {
    CudnnAdaptiveLayerNormDescriptor descriptor;
    int32_t direction;  // 0 forward, 1 backward
    int32_t gpu;
    CudnnFrontendExecutablePlan executable;
};

struct CudnnAdaptiveLayerNormForwardArgs {
    Tensor x, scale, bias, y;
    std::optional<Tensor> mean, invVariance;  // training only
};

struct CudnnAdaptiveLayerNormBackwardArgs {
    Tensor dy, x, scale, mean, invVariance, dx, dscale, dbias;
};

/// {H, H, 1}; throws the descriptor errors of a zero or oversized normalizedFeatureCount.
std::vector<int64_t> scaleBiasStrides(const CudnnAdaptiveLayerNormDescriptor &descriptor);
/// {L, 1, 1}; throws the descriptor errors of a zero or oversized leadingFeatureCount.
std::vector<int64_t> statsStrides(const CudnnAdaptiveLayerNormDescriptor &descriptor);

/// The tensor uids of the adaptive-layer-norm graphs.
struct CudnnAdaptiveLayerNormUids {
    static constexpr int64_t x = 10, scale = 11, bias = 12, y = 13, mean = 14, invVariance = 15, dy = 16, dx = 17,
                             dscale = 18, dbias = 19;
};

/// The process-wide selections of adaptive-layer-norm graphs and their graph builders.
class AdaptiveLayerNormPlanRepository {
public:
    static constexpr size_t capacity = 1024;
    static AdaptiveLayerNormPlanRepository &repository();
    /// A new graph owned by the caller alone (not validated); it reads only the descriptor.
    std::shared_ptr<CudnnFrontendGraph> makeForwardGraph(const CudnnAdaptiveLayerNormDescriptor &descriptor) const;
    std::shared_ptr<CudnnFrontendGraph> makeBackwardGraph(const CudnnAdaptiveLayerNormDescriptor &descriptor) const;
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

class CudnnAdaptiveLayerNorm {
public:
    static CudnnAdaptiveLayerNorm &instance();
    /// Whether the build can run the primitive at all (it has a cuDNN frontend).
    static bool frontendAvailable() { return cudnnFrontendBuiltIn(); }

    /// Selects (or takes from the cache) and replays the plan on the stream's GPU. Blocking; nothing
    /// is enqueued.
    CudnnAdaptiveLayerNormExecutablePlan prepareForward(const CudnnAdaptiveLayerNormDescriptor &descriptor, Stream stream);
    CudnnAdaptiveLayerNormExecutablePlan prepareBackward(const CudnnAdaptiveLayerNormDescriptor &descriptor, Stream stream);
    /// Enqueue the graph on `stream` (asynchronous). `workspace` must hold the plan's workspace bytes on
    /// its GPU when that size is non-zero; the primitive never allocates one.
    void forward(const CudnnAdaptiveLayerNormExecutablePlan &plan, const CudnnAdaptiveLayerNormForwardArgs &args,
                 std::optional<Tensor> &workspace, Stream stream);
    void backward(const CudnnAdaptiveLayerNormExecutablePlan &plan, const CudnnAdaptiveLayerNormBackwardArgs &args,
                  std::optional<Tensor> &workspace, Stream stream);

    static void clearSelectionCache();
    static size_t cachedSelectionCount();
    static uint64_t selectionCacheHitCount();
    static uint64_t selectionCacheMissCount();

private:
    CudnnAdaptiveLayerNormExecutablePlan prepare(const CudnnAdaptiveLayerNormDescriptor &descriptor, Stream stream, bool backward);
};

}  // namespace VexaImplementation
