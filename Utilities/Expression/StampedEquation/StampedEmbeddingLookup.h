// The stamped embedding lookup: output[token, :] = weights[indices[token], :], optionally through a
// fused element-wise epilogue over further tensors. The kernel is chosen and bound to the tensors
// once, when the stage is built; a run launches it.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledEmbeddingPlans.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingKernels.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace VexaImplementation {

class StampedEmbeddingLookup {
   public:
    /// Prepares the forward lookup (its validation errors pass through). Throws std::runtime_error
    /// "StampedEmbeddingLookup constructed with null compiled payload." without a compiled record.
    StampedEmbeddingLookup(std::shared_ptr<CompiledEmbeddingLookup> compiled, const Tensor &indices,
                           const Tensor &weights, const Tensor &output, const Stream &stream,
                           std::vector<Tensor> epilogueInputs);

    void runOn(Stream &stream) const;
    void run() const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(stream.getGpuNum()); }
    const Tensor &getOutput() const { return output; }

   private:
    std::shared_ptr<CompiledEmbeddingLookup> compiled;
    Tensor indices, weights;
    mutable Tensor output;
    Stream stream;
    std::vector<Tensor> epilogueInputs;
    std::shared_ptr<PreparedEmbeddingForward> prepared;
};

}  // namespace VexaImplementation
