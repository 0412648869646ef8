// Softmax and log-softmax over the packed values of a ragged tensor, each value normalised over its
// last trailing axis, forward and backward. Only the values the batch uses are read and written: a
// run is described for the active value count the host published, and the values past it are left
// as they are. Runs go through cuDNN's softmax over tensor descriptors of the active rows.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

struct CudnnRaggedSoftmaxDescriptor {
    /// The capacity of the packed values tensor, in values.
    uint64_t maxTotalValues = 0;
    /// The dims of one value; the last is the normalised axis.
    std::vector<uint64_t> trailingDims;
    DataType ioDataType = DataType::FP16;
    bool logSoftmax = false;
    std::string name = "vexa_ragged_softmax";
    uint64_t reserved = 0;
};

/// What a prepared ragged softmax keeps: its descriptor and the row shape it normalises.
class CudnnRaggedSoftmaxExecutionState {
   public:
    CudnnRaggedSoftmaxExecutionState() = default;
    CudnnRaggedSoftmaxExecutionState(CudnnRaggedSoftmaxDescriptor descriptor, uint64_t rowsPerValue,
                                     uint64_t rowWidth, int gpu);
    CudnnRaggedSoftmaxExecutionState(CudnnRaggedSoftmaxExecutionState &&) noexcept = default;
    CudnnRaggedSoftmaxExecutionState &operator=(CudnnRaggedSoftmaxExecutionState &&) noexcept = default;
    CudnnRaggedSoftmaxExecutionState(const CudnnRaggedSoftmaxExecutionState &) = delete;
    CudnnRaggedSoftmaxExecutionState &operator=(const CudnnRaggedSoftmaxExecutionState &) = delete;

    bool isPrepared() const { return prepared; }
    const CudnnRaggedSoftmaxDescriptor &descriptor() const { return descriptor_; }
    /// Normalised rows in one value (the product of the trailing dims but the last).
    uint64_t rowsPerValue() const { return rowsPerValue_; }
    /// The extent of the normalised axis.
    uint64_t rowWidth() const { return rowWidth_; }
    int gpu() const { return gpu_; }

   private:
    CudnnRaggedSoftmaxDescriptor descriptor_;
    uint64_t rowsPerValue_ = 0, rowWidth_ = 0;
    int gpu_ = 0;
    bool prepared = false;
};

struct CudnnRaggedSoftmaxForwardArgs {
    Tensor x, y;
    uint64_t activeValueCount = 0;
};

struct CudnnRaggedSoftmaxBackwardArgs {
    Tensor y, dy, dx;
    uint64_t activeValueCount = 0;
};

class CudnnRaggedSoftmax {
   public:
    static CudnnRaggedSoftmax &instance();

    /// Validates the descriptor (a non-zero capacity, at least one trailing dim and none of them 0,
    /// fp16, bf16 or fp32 values, the capacity's elements addressable by cuDNN) and binds it to the
    /// stream's GPU. std::invalid_argument "Invalid cuDNN ragged softmax descriptor: ..." otherwise.
    CudnnRaggedSoftmaxExecutionState prepare(const CudnnRaggedSoftmaxDescriptor &descriptor, const Stream &stream) const;
    /// Enqueue on `stream`; the tensors must be dense [capacity, trailing...] of the descriptor's type
    /// on its GPU, and the active count at most the capacity (std::invalid_argument).
    void forward(const CudnnRaggedSoftmaxExecutionState &state, const CudnnRaggedSoftmaxForwardArgs &args,
                 Stream stream) const;
    void backward(const CudnnRaggedSoftmaxExecutionState &state, const CudnnRaggedSoftmaxBackwardArgs &args,
                  Stream stream) const;
};

}  // namespace VexaImplementation
