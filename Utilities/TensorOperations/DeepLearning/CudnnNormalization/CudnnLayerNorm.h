// Layer normalisation (forward and backward) as a cuDNN frontend graph: a descriptor is prepared once
// into an executable plan (selection cached per key, then replayed exactly), and the plan runs any
// number of times on concrete tensors.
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
    /// The element counts its runs check.
    CudnnMeanVarianceElementCounts elementCounts() const;
};

using CudnnLayerNormExecutablePlan = CudnnNormalizationExecutablePlan<CudnnLayerNormDescriptor>;

using CudnnLayerNormForwardArgs = CudnnMeanVarianceForwardArgs;
using CudnnLayerNormBackwardArgs = CudnnMeanVarianceBackwardArgs;

inline constexpr char cudnnLayerNormWord[] = "LayerNorm";

/// The process-wide selections of layer-norm graphs and their graph builders.
class LayerNormPlanRepository
    : public CudnnNormalizationPlanRepository<LayerNormPlanRepository, CudnnLayerNormDescriptor, 1024, cudnnLayerNormWord> {
public:
    std::shared_ptr<CudnnFrontendGraph> makeForwardGraph(const CudnnLayerNormDescriptor &descriptor) const;
    std::shared_ptr<CudnnFrontendGraph> makeBackwardGraph(const CudnnLayerNormDescriptor &descriptor) const;
};

class CudnnLayerNorm : public CudnnMeanVarianceNormalization<LayerNormPlanRepository, CudnnLayerNormDescriptor> {
public:
    static CudnnLayerNorm &instance();
};

}  // namespace VexaImplementation
