// The stamped softmax stages. The dense form runs cuDNN's softmax over tensor descriptors made once at
// stamping, with the compiled algorithm (accurate, fast or log) and mode (instance or channel, as
// cuDNN defines them). The ragged forms (forward, and the backward of a ragged softmax) normalise
// each packed value over its last axis through the ragged softmax graphs prepared at stamping, only
// over the values the batch uses as the host published.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/StampedEquation/DenseOperandStaging.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedSoftmax/CudnnRaggedSoftmax.h"

#include <cudnn.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// The two cuDNN tensor descriptors of a dense softmax; destroyed with it.
struct BuiltSoftmax {
    BuiltSoftmax() = default;
    BuiltSoftmax(const BuiltSoftmax &) = delete;
    BuiltSoftmax &operator=(const BuiltSoftmax &) = delete;
    ~BuiltSoftmax();

    cudnnTensorDescriptor_t x_desc = nullptr;
    cudnnTensorDescriptor_t y_desc = nullptr;
};

/// A new descriptor (owned by the caller) of packed row-major `dims`, padded with trailing 1s to rank
/// 4. Refuses a rank above 8, a dimension or stride of 2^31 or more and an element type without a
/// cuDNN spelling (std::runtime_error).
cudnnTensorDescriptor_t createCudnnSoftmaxTensorDescriptor(const std::vector<uint64_t> &dims, DataType dtype);

class StampedSoftmax {
   public:
    /// The input may be a strided view: it is packed into a dense copy before each run.
    StampedSoftmax(std::shared_ptr<CompiledSoftmax> compiled, std::unique_ptr<BuiltSoftmax> built, const Tensor &input,
                   const Tensor &output, const Stream &stream);
    /// Ragged forward: y = softmax(x) over the active packed values.
    StampedSoftmax(std::shared_ptr<CompiledSoftmax> compiled, CudnnRaggedSoftmaxExecutionState state, const Tensor &x,
                   const Tensor &y, const Tensor &offsets, const Stream &stream);
    /// Ragged backward: dX from the forward output y and its gradient dY.
    StampedSoftmax(std::shared_ptr<CompiledSoftmax> compiled, CudnnRaggedSoftmaxExecutionState state, const Tensor &y,
                   const Tensor &dy, const Tensor &dx, const Tensor &offsets, const Stream &stream);

    void runOn(Stream &stream) const;
    void run() const;
    /// Ragged forms only: 5 flops per active element; absent for a dense softmax (the plan counts it
    /// by its stage record) and while the batch's counts are not published.
    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    /// The active elements of the primary tensor, dY (backward) and the output; absent as above.
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(stream.getGpuNum()); }
    const Tensor &getOutput() const { return output; }

   private:
    std::shared_ptr<CompiledSoftmax> compiled;
    std::unique_ptr<BuiltSoftmax> built;
    std::shared_ptr<const CudnnRaggedSoftmaxExecutionState> raggedState;
    /// The input for the forward forms, the forward output y for the backward form.
    Tensor input, output;
    std::optional<Tensor> dy, offsets;
    DenseOperandStaging denseInput;
    Stream stream;
    float alpha = 1.0f, beta = 0.0f;
};

}  // namespace VexaImplementation
