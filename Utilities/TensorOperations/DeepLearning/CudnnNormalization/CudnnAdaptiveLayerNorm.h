// Adaptive layer normalisation (every row of every sample over its features, with a scale and bias
// per sample) as a cuDNN frontend graph, in the frame of the layer-norm primitive.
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
    /// The element counts its runs check.
    CudnnMeanVarianceElementCounts elementCounts() const;
};

using CudnnAdaptiveLayerNormExecutablePlan = CudnnNormalizationExecutablePlan<CudnnAdaptiveLayerNormDescriptor>;

using CudnnAdaptiveLayerNormForwardArgs = CudnnMeanVarianceForwardArgs;
using CudnnAdaptiveLayerNormBackwardArgs = CudnnMeanVarianceBackwardArgs;

/// {H, H, 1}; throws the descriptor errors of a zero or oversized normalizedFeatureCount.
std::vector<int64_t> scaleBiasStrides(const CudnnAdaptiveLayerNormDescriptor &descriptor);
/// {L, 1, 1}; throws the descriptor errors of a zero or oversized leadingFeatureCount.
std::vector<int64_t> statsStrides(const CudnnAdaptiveLayerNormDescriptor &descriptor);

inline constexpr char cudnnAdaptiveLayerNormWord[] = "AdaptiveLayerNorm";

/// The process-wide selections of adaptive-layer-norm graphs and their graph builders.
class AdaptiveLayerNormPlanRepository
    : public CudnnNormalizationPlanRepository<AdaptiveLayerNormPlanRepository, CudnnAdaptiveLayerNormDescriptor, 1024, cudnnAdaptiveLayerNormWord> {
public:
    std::shared_ptr<CudnnFrontendGraph> makeForwardGraph(const CudnnAdaptiveLayerNormDescriptor &descriptor) const;
    std::shared_ptr<CudnnFrontendGraph> makeBackwardGraph(const CudnnAdaptiveLayerNormDescriptor &descriptor) const;
};

class CudnnAdaptiveLayerNorm : public CudnnMeanVarianceNormalization<AdaptiveLayerNormPlanRepository, CudnnAdaptiveLayerNormDescriptor> {
public:
    static CudnnAdaptiveLayerNorm &instance();
};

}  // namespace VexaImplementation
