// RMS normalisation (forward and backward, optionally fused with a SiLU activation on the inference
// forward path) as a cuDNN frontend graph, in the shared frame of the normalisation primitives:
// descriptor, cache key, prepared executable plan, checked runs.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Core/RmsNormFusedActivation.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationPrimitive.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

/// "none", "swish", "unknown" for any other value.
std::string toString(CudnnRmsNormFusedActivation activation);
/// "none"; "swish" or "silu" (exact spelling); anything else throws std::invalid_argument.
CudnnRmsNormFusedActivation cudnnRmsNormFusedActivationFromString(std::string_view text);

struct CudnnRmsNormDescriptor {
    uint64_t outerSize = 0;
    uint64_t normalizedFeatureCount = 0;
    DataType inputDataType = DataType::FP32;
    DataType outputDataType = DataType::FP32;
    DataType parameterDataType = DataType::FP32;
    DataType computeDataType = DataType::FP32;
    float epsilon = 1e-5f;
    /// The forward pass also writes the per-row inverse RMS.
    bool training = false;
    CudnnRmsNormFusedActivation fusedActivation = CudnnRmsNormFusedActivation::none;
    std::string name;
    CudnnNormalizationLayout layout;

    void validateForward() const;
    /// validateForward, and no fused activation.
    void validateBackward() const;
    std::string cacheKey(std::string_view operation, int gpu) const;
};

using CudnnRmsNormExecutablePlan = CudnnNormalizationExecutablePlan<CudnnRmsNormDescriptor>;

struct CudnnRmsNormForwardArgs {
    Tensor x, scale, y;
    std::optional<Tensor> invVariance;  // training only
};

struct CudnnRmsNormBackwardArgs {
    Tensor dy, x, scale, invVariance, dx, dscale;
};

struct CudnnRmsNormUids {
    static constexpr int64_t x = 30, scale = 31, y = 32, invVariance = 33, dy = 34, dx = 35, dscale = 36;
};

inline constexpr char cudnnRmsNormWord[] = "RMSNorm";

/// The process-wide selections of RMS-norm graphs and their graph builders.
class RmsNormPlanRepository
    : public CudnnNormalizationPlanRepository<RmsNormPlanRepository, CudnnRmsNormDescriptor, 2048, cudnnRmsNormWord> {
public:
    std::shared_ptr<CudnnFrontendGraph> makeForwardGraph(const CudnnRmsNormDescriptor &descriptor) const;
    std::shared_ptr<CudnnFrontendGraph> makeBackwardGraph(const CudnnRmsNormDescriptor &descriptor) const;
    /// The cached (or new) selection for the descriptor on `gpu`, made on a stream of that GPU; the
    /// same selection, under the same key, that preparation uses.
    CudnnFrontendPlanSelection selectForward(const CudnnRmsNormDescriptor &descriptor, int gpu);
    CudnnFrontendPlanSelection selectBackward(const CudnnRmsNormDescriptor &descriptor, int gpu);
};

class CudnnRmsNorm : public CudnnNormalizationPrimitive<RmsNormPlanRepository, CudnnRmsNormDescriptor> {
public:
    static CudnnRmsNorm &instance();

    /// Enqueue the graph on `stream` (asynchronous); the caller provides the workspace.
    void forward(const CudnnRmsNormExecutablePlan &plan, const CudnnRmsNormForwardArgs &args, std::optional<Tensor> &workspace,
                 Stream stream);
    void backward(const CudnnRmsNormExecutablePlan &plan, const CudnnRmsNormBackwardArgs &args,
                  std::optional<Tensor> &workspace, Stream stream);

    uint64_t forwardWorkspaceSizeInBytes(const CudnnRmsNormDescriptor &descriptor, int gpu);
    uint64_t backwardWorkspaceSizeInBytes(const CudnnRmsNormDescriptor &descriptor, int gpu);
    /// Makes sure the selection is cached.
    void warmForward(const CudnnRmsNormDescriptor &descriptor, int gpu);
    void warmBackward(const CudnnRmsNormDescriptor &descriptor, int gpu);
};

}  // namespace VexaImplementation
