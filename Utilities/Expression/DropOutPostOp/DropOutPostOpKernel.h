// Dropout after a projection (optionally plus a residual) as a pair of user-style kernels, and the
// random state those kernels read.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/Ragged/RaggedRuntimeExtentSource.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

class Stream;

/// The forward kernel "<owner>_dropout_postop" (output = keep ? projected * scale : 0, plus the
/// residual) with its backward kernel "<owner>_dropout_postop_backward" (d_projected = keep ? dy *
/// scale : 0, d_residual = dy) attached to its output "output". Both draw one Philox-4x32-10 output
/// per group of four elements from the device-side seed and sequence, so the backward pass repeats
/// the forward mask when it reads the forward's pair. fp16, bf16 and fp32 storage; the ragged forms
/// process offsets[batch] (or active_count[0]) times featuresPerValue elements and leave the rest of
/// the output untouched. Throws std::invalid_argument for a probability outside (0, 1), bad ragged
/// geometry, another storage type or partition type.
CudaKernelExpression makeDropOutPostOpKernel(DataType storage, float probability, bool hasResidual, bool ragged,
                                             DataType partition, uint64_t batch, uint64_t featuresPerValue,
                                             const std::string &ownerName, RaggedRuntimeExtentSource extentSource);

/// The (seed, sequence) pair one forward run drew its mask from.
struct DropOutDraw {
    int64_t seed = 0;
    int64_t sequence = 0;
};

// Note [Dropout masks of their own forward]
// Each forward upload consumes a sequence value, so the mask of a forward run is fixed by the pair
// uploaded before it. The backward kernels read a buffer of their own, filled from the draw the
// caller kept with that forward's values (uploadForBackward), so a second forward before the
// backward run can no longer change the mask the gradient uses.

/// The random state of one dropout layer: a seed and a sequence advanced after every forward upload,
/// kept in two int64 device buffers {seed, sequence} (one the forward kernels read, one the backward
/// kernels read). The host-side sequence belongs to the thread that drives the layer.
class DropOutRuntimeState {
   public:
    /// Throws std::invalid_argument "<owner> dropout sequence must be non-negative.".
    DropOutRuntimeState(int64_t seed, int64_t sequence, std::string ownerName);

    /// The amount added after each upload; 0 is stored as 1. Throws std::overflow_error beyond int64.
    void setSequenceAdvance(uint64_t advance);
    /// Allocates both buffers on `placement` unless they already live there.
    void ensureBuffer(const TensorPlacement &placement);
    /// Bindings of the forward kernels' "seed" and "sequence" (byte offsets 0 and 8).
    TensorScalarBinding seedBinding(const TensorPlacement &placement);
    TensorScalarBinding sequenceBinding(const TensorPlacement &placement);
    /// The same for the backward kernels' buffer.
    TensorScalarBinding backwardSeedBinding(const TensorPlacement &placement);
    TensorScalarBinding backwardSequenceBinding(const TensorPlacement &placement);

    /// Enqueues the write of (seed, sequence) into the forward buffer on `stream`, advances the
    /// host sequence and returns the pair, to be kept with that forward's values. Throws
    /// std::overflow_error, changing nothing, when the advance would pass the int64 maximum.
    DropOutDraw uploadForForward(Stream stream);
    /// Enqueues the write of `draw` into the backward buffer on `stream`, before the backward run of
    /// the forward that drew it.
    void uploadForBackward(Stream stream, const DropOutDraw &draw);

    int64_t seed() const { return seed_; }
    int64_t sequence() const { return sequence_; }

   private:
    int64_t seed_;
    int64_t sequence_;
    uint64_t advance_ = 1;
    std::string owner_;
    Tensor forwardBuffer_;
    Tensor backwardBuffer_;
};

}  // namespace VexaImplementation
