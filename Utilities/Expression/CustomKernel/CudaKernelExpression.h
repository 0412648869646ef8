// A user-written CUDA kernel used inside expressions: its declaration, builder and source listings.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/CustomKernel/CudaKernelLaunchPolicy.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace VexaImplementation {

class DynamicExpression;

struct CompiledCudaKernel;
class Expression;
class StampedCudaKernel;
class StampedExecutionPlan;
class Stream;
class TensorPlacement;
struct TensorScalarBinding;

/// A by-value argument resolved at stamping, in the type the kernel receives.
using CudaKernelScalarValue = std::variant<int32_t, uint32_t, int64_t, uint64_t, float, double>;
/// Tensor runtime scalar bindings by input name.
using CudaKernelBindingMap = std::unordered_map<std::string, TensorScalarBinding>;

class ExpressionDefinition;
class Outputs;
struct CudaKernelExpressionReaderForTests;

// Note [Kernel parameter order]
// The declaration order is the kernel's parameter order: every input (of all three kinds, mixed as
// declared) first, then every output, then every by-value scalar. Stamping passes the arguments in
// exactly this order, and the compile signature counts inputs + outputs + scalars.

/// Immutable once built; made by Builder::build() or read from a saved model.
class CudaKernelExpression {
   public:
    using DimExpr = CudaKernelDimExpr;
    using LaunchSpec = CudaKernelLaunchSpec;
    using LaunchContext = CudaKernelLaunchContext;
    using LaunchFunction = std::function<CudaKernelLaunchConfig(const LaunchContext &)>;

    /// One declared input.
    struct TensorParamSpec {
        enum Kind : uint8_t {
            /// A device pointer to a dense tensor.
            TENSOR = 0,
            /// A device pointer to one element inside a tensor, bound at stamping.
            TENSOR_RUNTIME_SCALAR = 1,
            /// A by-value fp32 supplied at each run.
            HOST_RUNTIME_SCALAR = 2,
        };

        std::string name;
        DataType dtype = DataType::FP32;
        uint8_t kind = TENSOR;
    };

    /// One declared output: an explicit shape, or (when `like` is set) the shape of a tensor input.
    struct OutputParamSpec {
        std::string name;
        DataType dtype = DataType::FP32;
        std::vector<DimExpr> shape;
        std::string like;
    };

    /// A by-value argument's value; a DimExpr is resolved against the tensor shapes at stamping.
    using ScalarValue = std::variant<int32_t, uint32_t, int64_t, uint64_t, float, double, DimExpr>;

    /// One by-value argument; dtype is one of fp32, fp64, int32, int64, uint32, uint64.
    struct ScalarParamSpec {
        std::string name;
        DataType dtype = DataType::FP32;
        ScalarValue value = int32_t{0};
    };

    /// The backward kernel of one forward output.
    struct BackwardSpec {
        /// The forward output whose gradient feeds the backward kernel.
        std::string forwardOutput;
        /// Shared with copies of the spec.
        std::shared_ptr<const CudaKernelExpression> kernel;
        /// The backward kernel's input that receives the upstream gradient.
        std::string upstreamGradientInput;
        /// Backward-kernel output name -> the forward input whose gradient it is.
        std::unordered_map<std::string, std::string> inputGradients;
    };

    /// One kernel's source listing, as inspection and saving report it.
    struct SourceInfo {
        std::string name;
        std::string entry;
        std::string source;
        /// The fixed prelude followed by the source: what is actually compiled.
        std::string compiledSource;
        std::string compiledSourceHash;
        bool loadedSourceCompilationAllowed = false;
    };

    class Builder;

    /// Moves everything in without checks; only Builder::build() and the JSON reader call it.
    CudaKernelExpression(std::string name, std::string source, std::string entry, std::vector<TensorParamSpec> inputs,
                         std::vector<OutputParamSpec> outputs, std::vector<ScalarParamSpec> scalars,
                         LaunchFunction launch, std::optional<LaunchSpec> launchSpec, std::vector<BackwardSpec> backward,
                         bool loadedSourceCompilationAllowed);

    const std::string &name() const { return name_; }
    const std::string &source() const { return source_; }
    const std::string &entry() const { return entry_; }
    /// Inputs of every kind in declaration order.
    const std::vector<TensorParamSpec> &inputs() const { return inputs_; }
    const std::vector<OutputParamSpec> &outputs() const { return outputs_; }
    const std::vector<ScalarParamSpec> &scalars() const { return scalars_; }
    /// May be empty (the expression then has a launch spec).
    const LaunchFunction &launchFunction() const { return launch_; }
    const std::optional<LaunchSpec> &launchSpec() const { return launchSpec_; }
    const std::vector<BackwardSpec> &backward() const { return backward_; }
    /// False for a kernel read from a saved model without permission to compile its source.
    bool loadedSourceCompilationAllowed() const { return loadedSourceCompilationAllowed_; }

    /// The first backward spec of that forward output, or null.
    const BackwardSpec *backwardSpecForOutput(const std::string &forwardOutput) const;

    /// The fixed 387-character prelude (fixed-width integer typedefs under the include guard
    /// VEXA_CUDA_KERNEL_EXPRESSION_FIXED_WIDTH_TYPES and a line directive naming "fused.cu")
    /// followed by the user source.
    std::string compiledSource() const;
    SourceInfo sourceInfo() const;
    /// This kernel's listing, then each backward kernel's listings depth first in declaration order.
    std::vector<SourceInfo> sourceInfos() const;
    /// The canonical declaration text: "name=", "entry=", "source_hash=" (of the user source),
    /// "inputs=", "outputs=", "scalars=" (codes, not values) and "launch=" lines, without a final
    /// newline. Backward kernels are not part of it.
    std::string cacheSignature() const;

    /// The kernel loaded for `gpuNum`, shared with every live holder of an equal kernel (same name,
    /// entry, compiled source and compute capability) on that GPU. Compiles through NVRTC and
    /// nvJitLink on a miss. Blocking. Throws std::runtime_error for a source loaded from a saved
    /// model without permission, before any device work, and what compilation and loading throw.
    std::shared_ptr<CompiledCudaKernel> compile(int32_t gpuNum) const;

    // Stamping binds the kernel to tensors of one GPU (CudaKernelStamping.cpp). See Note [Kernel
    // parameter order] for the argument list the kernel receives.

    /// Compiles for the stream's GPU and stamps into a plan of one stage whose named tensors are the
    /// declared outputs (supplied or allocated). Allocation is the only device work.
    StampedExecutionPlan stamp(const CudaKernelTensorMap &inputs, const CudaKernelTensorMap &preallocatedOutputs,
                               Stream &stream, const CudaKernelBindingMap &tensorScalarBindings) const;
    /// Stamps an already compiled kernel: checks every tensor and binding against the declaration
    /// (tensor runtime scalars must lie inside their buffer and be aligned to their element size),
    /// allocates missing outputs on the stream's GPU (`outputs` receives every output), computes the
    /// launch and resolves the scalars. Throws std::invalid_argument for a wrong set of names and
    /// std::runtime_error for tensors that do not match.
    std::shared_ptr<StampedCudaKernel> stampCompiled(const std::shared_ptr<CompiledCudaKernel> &compiled,
                                                     const CudaKernelTensorMap &inputs,
                                                     const CudaKernelTensorMap &preallocatedOutputs,
                                                     const CudaKernelShapeMap &requestedOutputShapes,
                                                     const Stream &stream, CudaKernelTensorMap &outputs,
                                                     const CudaKernelBindingMap &tensorScalarBindings) const;
    /// Every output by name, supplied ones checked (dense GPU tensor, dtype, shape) and missing ones
    /// allocated on `placement`; a non-empty requested shape must equal the declared one.
    CudaKernelTensorMap allocateAndValidateOutputs(const CudaKernelTensorMap &inputs,
                                                   const CudaKernelTensorMap &preallocatedOutputs,
                                                   const CudaKernelShapeMap &requestedOutputShapes,
                                                   const TensorPlacement &placement) const;
    /// The scalar converted to its declared dtype (a DimExpr resolved against `tensors` first), with
    /// range checks: std::runtime_error for a value the dtype cannot hold.
    CudaKernelScalarValue resolveScalar(const ScalarParamSpec &spec, const CudaKernelTensorMap &tensors) const;
    /// One shape per declared output from input shapes alone.
    std::vector<std::vector<uint64_t>> inferOutputShapesFromInputShapes(const CudaKernelShapeMap &inputShapes) const;

    /// Places the kernel in an expression graph: one application of it to `inputs` (one expression
    /// per declared input, by name), with one output expression per declared output in declaration
    /// order; all outputs share the application and therefore one launch. Tensor inputs take any
    /// expression but a runtime scalar; tensor runtime scalars need Expression::tensorRuntimeScalar
    /// and host runtime scalars Expression::runtimeScalar, retyped to the declared dtype. Throws
    /// std::invalid_argument, recording nothing, for a missing, extra or wrongly kinded input.
    Outputs apply(const std::unordered_map<std::string, Expression> &inputs) const;
    /// The kernel alone as a layer-ready expression: one input expression per declared input (of its
    /// kind and declared dtype), the kernel applied to them, and a definition whose input and output
    /// name lists follow declaration order.
    DynamicExpression asDynamicExpression() const;

    /// The kernel's object in a definition's "cuda_kernels", with its source in plain text
    /// (protection for saving happens afterwards). Throws std::runtime_error for a kernel built with
    /// a launch callback.
    nlohmann::json architectureJson() const;

   private:
    friend class ExpressionDefinition;
    friend struct CudaKernelExpressionReaderForTests;

    /// Reads a plaintext kernel object that the definition loader has verified and decrypted.
    /// `allowLoadedSourceCompilation` becomes the compile permission (the stored flag is ignored).
    static CudaKernelExpression deserialize(const nlohmann::json &object, bool allowLoadedSourceCompilation);

    std::string name_;
    std::string source_;
    std::string entry_;
    std::vector<TensorParamSpec> inputs_;
    std::vector<OutputParamSpec> outputs_;
    std::vector<ScalarParamSpec> scalars_;
    LaunchFunction launch_;
    std::optional<LaunchSpec> launchSpec_;
    std::vector<BackwardSpec> backward_;
    bool loadedSourceCompilationAllowed_ = true;
};

/// Configures a CudaKernelExpression; build() checks every cross-field rule. Copyable, and build()
/// copies, so one builder builds several equal expressions. Every failure is std::invalid_argument
/// and leaves the builder unchanged.
class CudaKernelExpression::Builder {
   public:
    explicit Builder(std::string name);

    Builder &source(std::string source);
    Builder &entry(std::string entry);
    Builder &input(std::string name, DataType dtype);
    Builder &tensorRuntimeScalarInput(std::string name, DataType dtype);
    /// Only fp32.
    Builder &hostRuntimeScalarInput(std::string name, DataType dtype);
    Builder &scalar(std::string name, DataType dtype, ScalarValue value);
    /// A non-empty shape; a scalar output is shape {1}.
    Builder &output(std::string name, DataType dtype, std::vector<DimExpr> shape);
    Builder &outputLike(std::string name, DataType dtype, std::string inputName);
    /// Stores the callback and clears any launch spec.
    Builder &launch(LaunchFunction launch);
    /// Stores a grid_1d launch spec and clears any callback.
    Builder &launchGrid1D(DimExpr elements, uint32_t blockSize, uint32_t dynamicSharedBytes);
    Builder &backward(std::string forwardOutput, CudaKernelExpression kernel, std::string upstreamGradientInput,
                      std::unordered_map<std::string, std::string> inputGradients);
    CudaKernelExpression build() const;

   private:
    std::string name_;
    std::string source_;
    std::string entry_;
    std::vector<TensorParamSpec> inputs_;
    std::vector<OutputParamSpec> outputs_;
    std::vector<ScalarParamSpec> scalars_;
    LaunchFunction launch_;
    std::optional<LaunchSpec> launchSpec_;
    std::vector<BackwardSpec> backward_;
};

/// The prelude followed by `source`, for inspection tools.
std::string cudaKernelExpressionCompiledSourceForInspection(const std::string &source);

/// "tensor", "tensor_runtime_scalar", "host_runtime_scalar"; "unknown" for another code.
const char *cudaKernelInputKindName(uint8_t kind);

/// Throws std::invalid_argument "CudaKernelExpression host runtime scalar dtype '<dtype>' is not
/// supported. ..." for any dtype but fp32 (the declaration's rule; the run-time key check throws
/// std::runtime_error with the same text).
void requireFp32HostRuntimeScalarDeclaration(DataType dtype);

}  // namespace VexaImplementation
