// The stamped 2-D and 3-D convolution stages: forward, backward data and backward filter. All
// planning (graph, plan selection through the shared cache, workspace size) happens when the stage
// is stamped; a run binds three device pointers by graph uid and executes the prepared plan, only on
// the stream it was stamped for (the plan is bound to that stream's cuDNN handle).
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/StampedEquation/DenseOperandStaging.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/CudnnConvolutionSelection.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace VexaImplementation {

/// The graph uids of every convolution graph: the activation (dX in data gradients), the filter (dW
/// in filter gradients) and the output (the upstream gradient dY in both gradients).
constexpr int64_t kConvolutionActivationUid = 7100001;
constexpr int64_t kConvolutionFilterUid = 7100002;
constexpr int64_t kConvolutionOutputUid = 7100003;

/// Which prepared plan and workspace a convolution stage owns.
struct ConvolutionOwnershipDiagnostic {
    CudnnFrontendPlanSelection selection;
    int64_t engineId = 0;
    /// Null without workspace.
    const void *workspaceAddress = nullptr;
    uint64_t workspaceBytes = 0;
};

class StampedConvolution {
   public:
    /// X and W may be strided views: they are packed into dense copies before each run.
    StampedConvolution(std::shared_ptr<CompiledConvolution> compiled, std::shared_ptr<BuiltConvolution> built,
                       const Tensor &x, const Tensor &w, const Tensor &y, const Stream &stream,
                       std::optional<Tensor> workspace);

    /// Refuses any stream but the stamping stream before enqueuing anything.
    void runOn(Stream &stream) const;
    void run() const;
    ConvolutionOwnershipDiagnostic ownershipDiagnostic() const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(stream.getGpuNum()); }
    const Tensor &output() const { return y; }

   private:
    std::shared_ptr<CompiledConvolution> compiled;
    std::shared_ptr<BuiltConvolution> built;
    Tensor x, w, y;
    DenseOperandStaging denseX, denseW;
    Stream stream;
    mutable std::optional<Tensor> workspace;
};

class StampedConvolutionBackward {
   public:
    /// Backward data: (W, dY, dX); backward filter: (X, dY, dW). The two operands may be strided.
    StampedConvolutionBackward(std::shared_ptr<CompiledConvolutionBackward> compiled,
                               std::shared_ptr<BuiltConvolution> built, const Tensor &first, const Tensor &second,
                               const Tensor &third, const Stream &stream, std::optional<Tensor> workspace);

    void runOn(Stream &stream) const;
    void run() const;
    ConvolutionOwnershipDiagnostic ownershipDiagnostic() const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(stream.getGpuNum()); }
    const Tensor &output() const { return third; }

   private:
    std::shared_ptr<CompiledConvolutionBackward> compiled;
    std::shared_ptr<BuiltConvolution> built;
    Tensor first, second, third;
    DenseOperandStaging denseFirst, denseSecond;
    Stream stream;
    mutable std::optional<Tensor> workspace;
};

}  // namespace VexaImplementation
