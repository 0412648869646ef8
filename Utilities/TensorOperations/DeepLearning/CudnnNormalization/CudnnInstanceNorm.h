// Instance normalisation (every channel of every sample over its spatial elements, per-channel scale
// and bias) as a cuDNN frontend graph, in the frame of the layer-norm primitive.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelectionCache.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnMeanVarianceNormalization.h"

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
    /// The element counts its runs check.
    CudnnMeanVarianceElementCounts elementCounts() const;
};

using CudnnInstanceNormExecutablePlan = CudnnNormalizationExecutablePlan<CudnnInstanceNormDescriptor>;

using CudnnInstanceNormForwardArgs = CudnnMeanVarianceForwardArgs;
using CudnnInstanceNormBackwardArgs = CudnnMeanVarianceBackwardArgs;

/// {1, C, 1, 1}; throws the descriptor errors of a zero or oversized channelCount.
std::vector<int64_t> parameterDims(const CudnnInstanceNormDescriptor &descriptor);
/// {C, 1, 1, 1}; throws the descriptor errors of a zero or oversized channelCount.
std::vector<int64_t> parameterStrides(const CudnnInstanceNormDescriptor &descriptor);

inline constexpr char cudnnInstanceNormWord[] = "InstanceNorm";

/// The process-wide selections of instance-norm graphs and their graph builders.
class InstanceNormPlanRepository
    : public CudnnNormalizationPlanRepository<InstanceNormPlanRepository, CudnnInstanceNormDescriptor, 1024, cudnnInstanceNormWord> {
public:
    std::shared_ptr<CudnnFrontendGraph> makeForwardGraph(const CudnnInstanceNormDescriptor &descriptor) const;
    std::shared_ptr<CudnnFrontendGraph> makeBackwardGraph(const CudnnInstanceNormDescriptor &descriptor) const;
};

class CudnnInstanceNorm : public CudnnMeanVarianceNormalization<InstanceNormPlanRepository, CudnnInstanceNormDescriptor> {
public:
    static CudnnInstanceNorm &instance();
};

}  // namespace VexaImplementation
