// A generated fused kernel bound to its argument values and output tensors, ready to launch.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledEquation.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

struct BuiltMatmul;
struct CompiledMatmul;
struct BuiltReduction;
struct BuiltConvolution;
struct BuiltSoftmax;
struct CompiledSoftmax;
struct CompiledConvolution;
struct CompiledConvolutionBackward;
struct CompiledReduction;
enum class ReductionResultKind : uint8_t;

/// Immutable once stamped; runs only read it. `input_names`, `arguments` and the compiled argument
/// kinds are indexed by one slot number. A slot of kind runtime scalar takes a host float at each
/// run; a run without scalars is refused while such slots exist.
class StampedEquation {
   public:
    /// Throws std::invalid_argument "StampedEquation requires a compiled equation." and
    /// "StampedEquation input-name count does not match compiled equation input count.". The kernel's
    /// own argument checks happen at each launch.
    StampedEquation(std::shared_ptr<CompiledEquation> compiledEquation, std::vector<std::string> input_names,
                    std::vector<RuntimeInput> arguments, std::vector<Tensor> outputs, const Stream &stream);

    /// Launches with the stamped arguments on `stream`. Asynchronous. Throws std::runtime_error
    /// without a compiled equation or outputs, and "StampedEquation::runOn requires runtime scalar
    /// values. Call run(runtime_scalars)." while a slot needs a runtime scalar.
    void runOn(Stream &stream) const;
    /// Launches with every runtime-scalar slot bound, for this one run, to the float `scalars` holds
    /// under its input name; an empty map is runOn(stream). Missing and unused names are refused
    /// before the launch.
    void runOn(Stream &stream, const RuntimeScalars &scalars) const;
    /// The same, except that `scalars` may also hold names no slot takes (those of the other stages
    /// of a plan, whose run checks the names itself).
    void runOnScalarsFrom(Stream &stream, const RuntimeScalars &scalars) const;
    void run() const;
    void run(const RuntimeScalars &scalars) const;

    bool requiresRuntimeScalars() const;
    /// The input names of the runtime-scalar slots; empty without a compiled equation.
    const std::unordered_set<std::string> &runtimeScalarNames() const;
    /// The GPU of the first output tensor, else of the first tensor argument. Throws
    /// std::runtime_error "StampedEquation::gpuNum() requires at least one input or output tensor.".
    uint32_t gpuNum() const;

    const std::shared_ptr<CompiledEquation> &getCompiledEquation() const { return compiledEquation; }
    const std::vector<std::string> &getInputNames() const { return input_names; }
    const std::vector<RuntimeInput> &getArguments() const { return arguments; }
    const std::vector<Tensor> &getOutputs() const { return outputs; }
    const Stream &getStampingStream() const { return stamping_stream; }

    /// Validates a compiled matrix product against the tensors it is stamped for and builds its one
    /// executor (Note [Matmul executor paths]); measures kernels on GPU `gpu_num` when no selection is
    /// cached. Keeps no state apart from the VEXA_MATMUL_DIAGNOSTICS report set. Throws
    /// std::runtime_error (std::invalid_argument for an empty row binding) before anything is returned.
    static std::unique_ptr<BuiltMatmul> buildMatmul(const std::shared_ptr<CompiledMatmul> &compiled, const Tensor &lhs,
                                                    const Tensor &rhs, const std::optional<Tensor> &addend,
                                                    const Tensor &output, int gpu_num,
                                                    const std::optional<Tensor> &epilogue_aux,
                                                    const std::optional<Tensor> &bgrad_output);

    // ---- Reduction builders (ReductionBuilder.cpp) ----
    /// The plan of a dense reduction of `input` (its dims and element strides) over `reduction_axes`
    /// (every axis when empty), from the process-wide cache or built and inserted (Note [Reduction
    /// plans]). std::runtime_error for an unsupported output or compute type, an input of another type
    /// than `input_dtype`, an axis above 2^32 - 1 and an op the result kind does not take.
    static std::shared_ptr<BuiltReduction> buildReduction(ExprOp op, const std::vector<uint64_t> &reduction_axes,
                                                          const std::vector<uint64_t> &squeeze_axes,
                                                          DataType input_dtype, DataType output_dtype,
                                                          DataType compute_dtype, ReductionResultKind result_kind,
                                                          const Tensor &input, int gpu_num);
    /// The value reduction a compiled reduction describes.
    static std::shared_ptr<BuiltReduction> buildReduction(const std::shared_ptr<CompiledReduction> &compiled,
                                                          const Tensor &input, int gpu_num);
    /// The input dims with extent 1 on every reduced axis, then the squeezed axes removed; the single
    /// squeeze axis 2^64 - 1 removes every extent 1. An empty result is [1]. std::runtime_error for an
    /// axis out of range and for squeezing an extent other than 1.
    static std::vector<uint64_t> computeReductionOutputDims(const std::vector<uint64_t> &input_dims,
                                                            const std::vector<uint64_t> &reduction_axes,
                                                            const std::vector<uint64_t> &squeeze_axes);

    // ---- Convolution builders (Convolution/ConvolutionBuilders.cpp) ----
    /// The prepared cuDNN frontend plan of a dense 2-D or 3-D convolution over these tensors (their
    /// rank and grouped channel geometry checked), selected through the shared selection cache; the
    /// GPU is the stream's (`gpu_num` is not consulted). Preparation errors pass through.
    static std::shared_ptr<BuiltConvolution> buildConvolution(const std::shared_ptr<CompiledConvolution> &compiled,
                                                              const Tensor &input, const Tensor &filter,
                                                              const Tensor &output, const Stream &stream, int gpu_num);
    /// The same for a data gradient (first = W, output = dX) or a filter gradient (first = X,
    /// output = dW; deterministic plans only); `gradient` is dY.
    static std::shared_ptr<BuiltConvolution> buildConvolutionBackward(
        const std::shared_ptr<CompiledConvolutionBackward> &compiled, const Tensor &first, const Tensor &gradient,
        const Tensor &output, const Stream &stream, int gpu_num);

    // ---- Softmax builder (Softmax/StampedSoftmax.cpp) ----
    /// The cuDNN tensor descriptors of a dense softmax from `input` to `output` (equal dims, the
    /// compiled types); createCudnnSoftmaxTensorDescriptor's refusals pass through.
    static std::unique_ptr<BuiltSoftmax> buildSoftmax(const std::shared_ptr<CompiledSoftmax> &compiled,
                                                      const Tensor &input, const Tensor &output);

   private:
    void requireLaunchable() const;
    void launchWithScalars(Stream &stream, const RuntimeScalars &scalars, bool refuseOtherNames) const;
    bool isRuntimeScalarSlot(size_t slot) const;

    std::shared_ptr<CompiledEquation> compiledEquation;
    std::vector<std::string> input_names;
    std::vector<RuntimeInput> arguments;
    std::vector<Tensor> outputs;
    Stream stamping_stream;
    /// Fixed by the constructor: the names of the runtime-scalar slots, and those slots that hold an
    /// argument.
    std::unordered_set<std::string> runtime_scalar_names;
    std::vector<size_t> runtime_scalar_slots;
};

}  // namespace VexaImplementation
