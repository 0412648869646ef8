// Dense copies of strided operands for stages whose library call reads packed row-major memory.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <optional>

namespace VexaImplementation {

// Note [Strided operands of dense library stages]
// Convolutions and the dense softmax describe their operands to cuDNN with packed row-major
// strides. A value alias or a caller tensor can still hand such a stage a strided view (a slice, a
// transpose). The stage then keeps a dense tensor of the view's type and dims and packs the view into
// it on the run's stream before the library call, so the library never reads memory the view does
// not cover. A dense operand is used as it stands.

/// The operand a dense library call reads, and the view it is packed from when they differ.
class DenseOperandStaging {
   public:
    DenseOperandStaging() = default;
    /// Allocates the dense copy when `operand` is not dense (on its placement).
    explicit DenseOperandStaging(const Tensor &operand);

    /// The tensor to bind: the operand itself or its dense copy.
    const Tensor &dense() const { return staged.has_value() ? *staged : source; }
    bool isStaged() const { return staged.has_value(); }
    /// Enqueues the packing of the view on `stream`; nothing for a dense operand.
    void refresh(Stream &stream) const;

   private:
    Tensor source;
    mutable std::optional<Tensor> staged;
};

}  // namespace VexaImplementation
