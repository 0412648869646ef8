// Instance normalisation (every channel of every sample over its spatial elements, per-channel scale
// and bias) as a cuDNN frontend graph, in the frame of the layer-norm primitive.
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

/// One instance-norm problem: `batchSize` samples of `channelCount` channels of `spatialElementCount`
/// elements, packed in that order.
struct CudnnInstanceNormDescriptor {
    uint64_t batchSize = 0;
    uint64_t channelCount = 0;
    uint64_t spatialElementCount = 0;
    DataType inputDataType = DataType::FP32;
    DataType outputDataType = DataType::FP32;
    DataType parameterDataType = DataType::FP32;
    DataType computeDataType = DataType::FP32;
    float epsilon = 1e-5f;
    /// The forward pass also writes the mean and inverse variance of every (sample, channel).
    bool training = false;
    std::string name;

    void validateForward() const;
    void validateBackward() const;
    /// "instancenorm:<operation>:gpu=..:n=..:c=..:s=..:in=..:out=..:param=..:compute=..:eps=..:training=..".
    std::string cacheKey(std::string_view operation, int gpu) const;
};

struct CudnnInstanceNormExecutablePlan {
    CudnnInstanceNormDescriptor descriptor;
    int32_t direction;  // 0 forward, 1 backward
    int32_t gpu;
    CudnnFrontendExecutablePlan executable;
};

struct CudnnInstanceNormForwardArgs {
    Tensor x, scale, bias, y;
    std::optional<Tensor> mean, invVariance;  // training only
};

struct CudnnInstanceNormBackwardArgs {
    Tensor dy, x, scale, mean, invVariance, dx, dscale, dbias;
};

/// {1, C, 1, 1}; throws the descriptor errors of a zero or oversized channelCount.
std::vector<int64_t> parameterDims(const CudnnInstanceNormDescriptor &descriptor);
/// {C, 1, 1, 1}; throws the descriptor errors of a zero or oversized channelCount.
std::vector<int64_t> parameterStrides(const CudnnInstanceNormDescriptor &descriptor);

/// The tensor uids of the instance-norm graphs.
struct CudnnInstanceNormUids {
    static constexpr int64_t x = 10, scale = 11, bias = 12, y = 13, mean = 14, invVariance = 15, dy = 16, dx = 17,
                             dscale = 18, dbias = 19;
};

/// The process-wide selections of instance-norm graphs and their graph builders.
class InstanceNormPlanRepository {
public:
    static constexpr size_t capacity = 1024;
    static InstanceNormPlanRepository &repository();
    /// A new graph owned by the caller alone (not validated); it reads only the descriptor.
    std::shared_ptr<CudnnFrontendGraph> makeForwardGraph(const CudnnInstanceNormDescriptor &descriptor) const;
    std::shared_ptr<CudnnFrontendGraph> makeBackwardGraph(const CudnnInstanceNormDescriptor &descriptor) const;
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

class CudnnInstanceNorm {
public:
    static CudnnInstanceNorm &instance();
    /// Whether the build can run the primitive at all (it has a cuDNN frontend).
    static bool frontendAvailable() { return cudnnFrontendBuiltIn(); }

    /// Selects (or takes from the cache) and replays the plan on the stream's GPU. Blocking; nothing
    /// is enqueued.
    CudnnInstanceNormExecutablePlan prepareForward(const CudnnInstanceNormDescriptor &descriptor, Stream stream);
    CudnnInstanceNormExecutablePlan prepareBackward(const CudnnInstanceNormDescriptor &descriptor, Stream stream);
    /// Enqueue the graph on `stream` (asynchronous). `workspace` must hold the plan's workspace bytes on
    /// its GPU when that size is non-zero; the primitive never allocates one.
    void forward(const CudnnInstanceNormExecutablePlan &plan, const CudnnInstanceNormForwardArgs &args,
                 std::optional<Tensor> &workspace, Stream stream);
    void backward(const CudnnInstanceNormExecutablePlan &plan, const CudnnInstanceNormBackwardArgs &args,
                  std::optional<Tensor> &workspace, Stream stream);

    static void clearSelectionCache();
    static size_t cachedSelectionCount();
    static uint64_t selectionCacheHitCount();
    static uint64_t selectionCacheMissCount();

private:
    CudnnInstanceNormExecutablePlan prepare(const CudnnInstanceNormDescriptor &descriptor, Stream stream, bool backward);
};

}  // namespace VexaImplementation
