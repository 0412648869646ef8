// Launching one compiled fused kernel on a stream after checking every argument against it.
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledEquation.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <memory>
#include <vector>

namespace VexaImplementation {

class Stream;

/// Stateless: run may be called from several threads for different streams.
class EquationRunner {
   public:
    EquationRunner() = delete;

    /// Launches `compiledEquation` asynchronously on `stream` with `inputs` (one per input slot, in
    /// slot order: a Tensor, a float for a runtime scalar, a TensorScalarBinding for a device
    /// scalar) and `outputs` (one per output). Every input and output is checked first: its kind,
    /// element type, GPU (the stream's and the kernel's), dense layout and element count against
    /// the launch (Note [Equation runner checks]); a failure throws std::runtime_error and launches
    /// nothing. A launch over zero elements does nothing. The tensors must stay alive until the
    /// kernel has run on the stream.
    static void run(const std::shared_ptr<CompiledEquation> &compiledEquation, const std::vector<RuntimeInput> &inputs,
                    const std::vector<Tensor> &outputs, Stream &stream);
    /// The same, with each runtime-scalar slot taking `runtimeScalarValues[slot]` (one entry per input
    /// slot) in place of what `inputs` holds there, so that a stamped launch binds its scalars without
    /// copying its inputs.
    static void run(const std::shared_ptr<CompiledEquation> &compiledEquation, const std::vector<RuntimeInput> &inputs,
                    const std::vector<Tensor> &outputs, Stream &stream, const float *runtimeScalarValues);
};

}  // namespace VexaImplementation
