// A fused equation: named outputs of one physical expression bound to one GPU, specialised and
// compiled on demand for the element types and shapes of the values bound to its root inputs.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/EquationSignature.h"
#include "Utilities/Expression/FusedEquation/BackwardEquationConfig.h"
#include "Utilities/Expression/FusedEquation/RuntimeShapeKeys.h"
#include "Utilities/WorkQueue/LruCacheThreadSafe.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace VexaImplementation {

struct PreparedConvenienceRunPlan;
class StampedExecutionPlan;
class StampedEquation;
class StampedMatmul;
class StampedRmsNorm;
class StampedLayerNorm;
struct CompiledRmsNorm;
struct CompiledLayerNorm;
class StampedConvolution;
class StampedSoftmax;
struct CompiledSoftmax;
class StampedRmsNormBackward;
struct CompiledRmsNormBackward;
struct RmsNormForwardState;
class StampedConvolutionBackward;
struct CompiledConvolution;
struct CompiledConvolutionBackward;
class Stream;
class StampedReduction;
class StampedArgMinMax;
class StampedReduceMinMaxBackward;
class StampedScanMinMaxBackward;
struct CompiledMatmul;

// Note [Fused equation caches]
// A FusedEquation is a value. Its copies share the expression graph and three caches of 128
// entries each: compiled outputs by runtime dtype key, compiled outputs by runtime shape key, and
// convenience run plans by runtime shape key. An equation whose generated code cannot depend on
// shapes (no matmul next to an operation a GEMM epilogue could absorb, no requested GELU auxiliary
// value, not a backward equation) compiles once per combination of input element types; any other
// compiles once per combination of types, dims and strides. The caches lock internally, and
// compilation runs outside their locks: two threads missing on one key both compile, and the later
// insertion wins.

class FusedEquation {
   public:
    using TensorMap = std::unordered_map<std::string, Tensor>;
    using ScalarMap = std::unordered_map<std::string, float>;
    using TensorScalarMap = std::unordered_map<std::string, TensorScalarBinding>;
    using ShapeMap = std::unordered_map<std::string, std::vector<uint64_t>>;
    using NodeListsByKey = std::map<std::vector<uint8_t>, std::vector<uint32_t>>;
    using CompiledByDTypeCache =
        LruCacheThreadSafe<RuntimeDTypeKey, std::shared_ptr<CompiledOutputs>, RuntimeDTypeKeyHash>;
    using CompiledByShapeCache =
        LruCacheThreadSafe<RuntimeShapeKey, std::shared_ptr<CompiledOutputs>, RuntimeShapeKeyHash>;
    using RunPlanCache =
        LruCacheThreadSafe<RuntimeShapeKey, std::shared_ptr<PreparedConvenienceRunPlan>, RuntimeShapeKeyHash>;

    static constexpr size_t CACHE_CAPACITY = 128;

    /// Takes every argument over, copies the root inputs out of the expression and creates the
    /// three caches. Used by the compile entries and by backward compilation.
    FusedEquation(PhysicalOutputs physicalOutputs, int32_t deviceNum, bool compileOption, EquationSignature signature,
                  std::optional<BackwardEquationConfig> backwardConfig, std::vector<uint32_t> retainedForwardNodes,
                  std::vector<uint32_t> geluAuxMatmulNodes, NodeListsByKey nodeListsByKeyA,
                  NodeListsByKey nodeListsByKeyB);

    // ---- Compile entries (FusedEquation.cpp) ----
    /// Checks the outputs and the device, then binds them to `deviceNum`. The expression is shared
    /// with `outputs`, the output list copied. Nothing is compiled yet. Every refusal is
    /// std::runtime_error beginning "FusedEquation::compile " (or naming the failed CUDA query).
    static FusedEquation compileWithOptions(const PhysicalOutputs &outputs, int32_t deviceNum, bool option);
    static FusedEquation compile(const PhysicalOutputs &outputs, int32_t deviceNum);
    /// A bare expression becomes one output named "output" on its output node.
    static FusedEquation compileWithOptions(const PhysicalExpression &expression, int32_t deviceNum, bool option);
    static FusedEquation compile(const PhysicalExpression &expression, int32_t deviceNum);
    /// The target of `deviceNum`: its compute capability, the device and the option.
    static EquationSignature buildSignature(uint32_t inputCount, int32_t deviceNum, bool option);

    // ---- Backward compilation (BackwardCompilation.cpp) ----
    /// The backward equation of this forward one: one output "<w>_grad" per name of `wrtNames`
    /// (empty: every tensor input), the upstream gradient of the single forward output read from the
    /// input `upstreamInputName` (none: seeded with 1), or by forward output name from
    /// `upstreamInputNames`. With `accumulate` the gradients are added into caller-owned buffers.
    /// The expression is rebuilt for the bound shapes whenever it is compiled; one that needs values
    /// or backend state of the real forward run is stamped with stampForwardBackwardPair.
    FusedEquation compileBackward(const std::vector<std::string> &wrtNames,
                                  const std::optional<std::string> &upstreamInputName = std::nullopt,
                                  bool accumulate = false) const;
    FusedEquation compileBackward(const std::vector<std::string> &wrtNames,
                                  const std::unordered_map<std::string, std::string> &upstreamInputNames,
                                  bool accumulate = false) const;
    /// The forward outputs resolved for these inputs in the form the backward derivation reads:
    /// dtypes resolved, GEMM patterns rewritten for training (TrainingBackwardPreview.cpp).
    PhysicalOutputs physicalOutputsForTrainingBackward(const TensorMap &inputs,
                                                       const TensorScalarMap &tensorScalars) const;

    std::vector<std::string> getOutputNames() const;
    /// {} for an empty shape; else the single output's name mapped to `shape` (std::runtime_error
    /// when the equation does not have exactly one output).
    ShapeMap makeSingleOutputRequestedShapeMap(const std::vector<uint64_t> &shape) const;
    /// Those of `inputNames` (tensor inputs) that some output of `outputNames` reads, in the given order.
    std::vector<std::string> filterTensorInputNamesReachableFromOutputs(
        const std::vector<std::string> &inputNames, const std::unordered_set<std::string> &outputNames) const;

    // ---- Root input binding (RootInputBinding.cpp) ----
    /// One value per input slot from the named tensors, floats and tensor scalars; an accumulating
    /// backward equation takes its gradient buffers from `gradOutputs`. A runtime scalar without a
    /// value binds 0.0. Missing and unexpected names are refused.
    RootValues bindRootInputs(const TensorMap &tensors, const ScalarMap &scalars, const TensorScalarMap &tensorScalars,
                              const TensorMap *gradOutputs) const;
    /// The same for compilation: an accumulating equation gets new placeholder gradient buffers,
    /// shaped like their forward inputs unless `requestedGradShapes` names a shape.
    RootValues bindRootInputsForCompilation(const TensorMap &tensors, const ScalarMap &scalars,
                                            const TensorScalarMap &tensorScalars,
                                            const ShapeMap &requestedGradShapes) const;
    std::shared_ptr<CompiledOutputs> compileForInputs(const TensorMap &tensors, const ScalarMap &scalars,
                                                      const TensorScalarMap &tensorScalars) const;

    // ---- Shape-specialised compilation (ShapeSpecializedCompilation.cpp) ----
    /// The compiled plan for `values`, from the equation's caches or compiled now (blocking; makes
    /// the device's context current). Shared with the cache.
    std::shared_ptr<CompiledOutputs> compileForRootValues(const RootValues &values) const;
    /// The outputs compiled for `values`: a copy of the equation's outputs, or for a backward
    /// equation the backward outputs rebuilt from the forward ones.
    PhysicalOutputs buildShapeSpecializedOutputs(const RootValues &values) const;

    // ---- Output queries (OutputQueries.cpp) ----
    ShapeMap getOutputShapes(const TensorMap &tensors, const TensorScalarMap &tensorScalars) const;
    ShapeMap getOutputShapes(const TensorMap &tensors) const;
    ShapeMap getOutputShapes(const Tensor &input) const;
    std::vector<uint64_t> getOutputShape(const TensorMap &tensors) const;
    std::vector<uint64_t> getOutputShape(const Tensor &input) const;
    std::unordered_map<std::string, DataType> getOutputDataTypes(const TensorMap &tensors,
                                                                 const TensorScalarMap &tensorScalars) const;
    std::unordered_map<std::string, DataType> getOutputDataTypes(const TensorMap &tensors) const;
    /// Broadcasts `tensors` together: lower ranks are reshaped with leading 1s, `outDims` receives
    /// the common dims. True when some tensor must broadcast.
    static bool resolveLayout(std::vector<Tensor> &tensors, std::vector<uint64_t> &outDims);

    // ---- Parameter fans (ParameterFanOverrides.cpp) ----
    /// The fan-in and fan-out of each named parameter for these input shapes, from the stages that
    /// consume it (matmul/GEMM and convolution operands, fused element-wise inputs, fans attached
    /// by compilation); contributions keep the larger value per field. A parameter no stage reaches
    /// has no entry. Compiles (no kernel runs); a conditional merges its three parts.
    std::unordered_map<std::string, ParameterFanOverride> getParameterFanOverrides(
        const TensorMap &inputs, const std::unordered_set<std::string> &parameterNames,
        const TensorScalarMap &tensorScalars, const ShapeMap &requestedOutputShapes) const;

    // ---- Convenience run plan (ConvenienceRunPlan.cpp) ----
    /// The stages of `rootValues` with, for each, its flat kernel or its broadcast groups. Only
    /// single-level fused-kernel plans qualify.
    std::shared_ptr<const PreparedConvenienceRunPlan> prepareConvenienceRunPlan(const RootValues &rootValues) const;
    std::shared_ptr<const PreparedConvenienceRunPlan> prepareConvenienceRunPlanForInputs(
        const TensorMap &tensors, const ScalarMap &scalars, const TensorScalarMap &tensorScalars) const;

    // ---- Stamping (FusedEquationStamping.cpp, StampingDriver.cpp) ----
    /// Binds the equation to `inputs` on `stream` and builds a plan that runs it (Note [Stamping]).
    /// A backward equation that needs its forward's retained values is refused.
    StampedExecutionPlan stamp(const TensorMap &inputs, const Stream &stream, const TensorScalarMap &tensorScalars = {},
                               const TensorMap &preallocatedOutputs = {}, const ShapeMap &requestedOutputShapes = {}) const;
    /// The same without the standalone-backward refusal, for a plan linked at once to its forward plan.
    StampedExecutionPlan stampForImmediateCrossPlanBackwardLinking(const TensorMap &inputs, const Stream &stream,
                                                                   const TensorScalarMap &tensorScalars = {},
                                                                   const TensorMap &preallocatedOutputs = {},
                                                                   const ShapeMap &requestedOutputShapes = {}) const;
    /// For an equation with exactly one output; a preallocated output requires that output to be named
    /// "output".
    StampedExecutionPlan stampSingleOutput(const TensorMap &inputs, const Stream &stream,
                                           const TensorScalarMap &tensorScalars,
                                           const std::optional<Tensor> &preallocatedOutput,
                                           const std::vector<uint64_t> &requestedOutputDims) const;
    /// Stamps a copy of the equation that also keeps the values of `retainedNodes` (forward node
    /// indices) in the plan's retained forward values.
    StampedExecutionPlan stampRetainingForwardValues(const std::vector<uint32_t> &retainedNodes, const TensorMap &inputs,
                                                     const Stream &stream, const TensorScalarMap &tensorScalars = {},
                                                     const TensorMap &preallocatedOutputs = {},
                                                     const ShapeMap &requestedOutputShapes = {}) const;
    StampedExecutionPlan stampRetainingForwardValues(const std::vector<uint32_t> &retainedNodes,
                                                     const std::vector<uint32_t> &epilogueAuxiliaryNodes,
                                                     const TensorMap &inputs, const Stream &stream,
                                                     const TensorScalarMap &tensorScalars,
                                                     const TensorMap &preallocatedOutputs,
                                                     const ShapeMap &requestedOutputShapes) const;
    /// The form keyed by conditional branch path (one selector byte per nested conditional,
    /// outermost first); a flat equation takes only the empty path.
    StampedExecutionPlan stampRetainingForwardValues(const NodeListsByKey &retained,
                                                     const NodeListsByKey &epilogueAuxiliary, const TensorMap &inputs,
                                                     const Stream &stream, const TensorScalarMap &tensorScalars,
                                                     const TensorMap &preallocatedOutputs,
                                                     const ShapeMap &requestedOutputShapes) const;
    StampedExecutionPlan stampRetainingForwardValuesImpl(const NodeListsByKey &retained,
                                                         const NodeListsByKey &epilogueAuxiliary,
                                                         const TensorMap &inputs, const Stream &stream,
                                                         const TensorScalarMap &tensorScalars,
                                                         const TensorMap &preallocatedOutputs,
                                                         const ShapeMap &requestedOutputShapes,
                                                         bool crossPlanLinking) const;
    /// On a backward equation: stamps its forward equation, retaining exactly the forward values the
    /// backward reads, and the backward equation fed with them, then links the backward plan's
    /// RMS-norm and attention stages to the forward plan's state (ForwardBackwardPairStamping.cpp).
    /// `inputs` holds the forward inputs and the backward's own (upstream gradients);
    /// `preallocatedOutputs` and `requestedOutputShapes` are for the backward outputs. The plans run
    /// in order, forward then backward, on `stream`.
    std::pair<StampedExecutionPlan, StampedExecutionPlan> stampForwardBackwardPair(
        const TensorMap &inputs, const Stream &stream, const TensorScalarMap &tensorScalars = {},
        const TensorMap &preallocatedOutputs = {}, const ShapeMap &requestedOutputShapes = {}) const;
    /// Every selector byte 0 or 1; each node list sorted without repeats.
    static NodeListsByKey normalizeConditionalForwardRetentionMap(NodeListsByKey retained);
    /// The retention map of one branch of the outermost conditional.
    static NodeListsByKey conditionalRetentionChild(const NodeListsByKey &retained, uint8_t child);
    /// The stamping driver behind every entry above.
    StampedExecutionPlan stampImpl(const TensorMap &inputs, const Stream &stream, const TensorScalarMap &tensorScalars,
                                   const TensorMap &preallocatedOutputs, const ShapeMap &requestedOutputShapes,
                                   bool crossPlanLinking) const;
    /// Checks `arguments` and `outputs` against the kernel's slots and binds them into a stamped kernel.
    std::shared_ptr<StampedEquation> stampEquation(const std::shared_ptr<CompiledEquation> &kernel,
                                                   const std::vector<std::string> &inputNames,
                                                   std::vector<RuntimeInput> &arguments, std::vector<Tensor> &outputs,
                                                   const Stream &stream) const;
    /// Checks the operands of a MATMUL stage against its compiled plan, allocates what the caller did
    /// not supply (output, GELU auxiliary, bias gradient, workspace, scale scratch) and builds its
    /// stamped stage (MatmulStamping.cpp). Operands are never converted.
    std::shared_ptr<StampedMatmul> stampMatmul(const std::shared_ptr<CompiledMatmul> &compiled, Tensor &lhs,
                                               Tensor &rhs, const std::optional<Tensor> &out, const Stream &stream,
                                               std::optional<RuntimeInput> alpha, std::optional<RuntimeInput> beta,
                                               std::optional<std::string> alphaName,
                                               std::optional<std::string> betaName,
                                               const std::optional<Tensor> &epilogueAux,
                                               const std::optional<Tensor> &bgradOut,
                                               const std::optional<Tensor> &rowPartition,
                                               bool packedOperandsPrepared) const;
    /// The same for a GEMM with its addend (a matrix, or a bias vector of the output's type).
    std::shared_ptr<StampedMatmul> stampMatmul(const std::shared_ptr<CompiledMatmul> &compiled, Tensor &lhs,
                                               Tensor &rhs, Tensor &addend, const std::optional<Tensor> &out,
                                               const Stream &stream, std::optional<RuntimeInput> alpha,
                                               std::optional<RuntimeInput> beta, std::optional<std::string> alphaName,
                                               std::optional<std::string> betaName,
                                               const std::optional<Tensor> &epilogueAux,
                                               const std::optional<Tensor> &bgradOut,
                                               const std::optional<Tensor> &rowPartition,
                                               bool packedOperandsPrepared) const;
    // Normalisation stages (NormalizationStageStamping.cpp): check the tensors against the compiled
    // record, allocate the output unless one is given, and build the stamped stage.
    std::shared_ptr<StampedRmsNorm> stampRmsNorm(const std::shared_ptr<CompiledRmsNorm> &compiled, Tensor &input,
                                                 Tensor &scale, const std::optional<Tensor> &preallocatedOutput,
                                                 const Stream &stream, const std::optional<Tensor> &rowOffsets,
                                                 bool packed) const;
    std::shared_ptr<StampedLayerNorm> stampLayerNorm(const std::shared_ptr<CompiledLayerNorm> &compiled, Tensor &input,
                                                     Tensor &scale, Tensor &bias,
                                                     const std::optional<Tensor> &preallocatedOutput,
                                                     const Stream &stream,
                                                     const std::optional<Tensor> &rowOffsets) const;
    /// dX then dScale in `preallocations` (either may be empty); a dense stage selects its backward
    /// plan here so that the first run finds it cached.
    std::shared_ptr<StampedRmsNormBackward> stampRmsNormBackward(
        const std::shared_ptr<CompiledRmsNormBackward> &compiled, const Tensor &x, const Tensor &scale,
        const Tensor &dY, const std::vector<std::optional<Tensor>> &preallocations, const Stream &stream,
        const std::optional<Tensor> &rowOffsets, std::shared_ptr<RmsNormForwardState> forwardState,
        bool packedTailSanitized) const;
    /// A softmax stage (SoftmaxStageStamping.cpp): dense (input), ragged forward (values, offsets) or
    /// ragged backward (y, dY, offsets); `requestedOutputDims` (when not empty) replace the input's
    /// dims for the output.
    std::shared_ptr<StampedSoftmax> stampSoftmax(const std::shared_ptr<CompiledSoftmax> &compiled,
                                                 const std::vector<Tensor> &inputs,
                                                 const std::optional<Tensor> &preallocatedOutput, const Stream &stream,
                                                 const std::vector<uint64_t> &requestedOutputDims) const;
    // Convolution stages (ConvolutionStageStamping.cpp): the same checks, then the prepared plan and
    // its workspace.
    std::shared_ptr<StampedConvolution> stampConvolution(const std::shared_ptr<CompiledConvolution> &compiled,
                                                         Tensor &input, Tensor &filter,
                                                         const std::optional<Tensor> &preallocatedOutput,
                                                         const Stream &stream) const;
    std::shared_ptr<StampedConvolutionBackward> stampConvolutionBackward(
        const std::shared_ptr<CompiledConvolutionBackward> &compiled, Tensor &input, Tensor &gradient,
        const std::optional<Tensor> &preallocatedOutput, const Stream &stream) const;

    // ---- Reduction stamping (ReductionStamping.cpp) ----
    /// The reduction of `input` a compiled reduction describes, into the caller's tensor or a new one
    /// of the reduced dims (replaced by non-empty `requestedOutputDims`, which must match them
    /// singletons aside). std::runtime_error for a type, placement or shape mismatch.
    std::shared_ptr<StampedReduction> stampReduction(const std::shared_ptr<CompiledReduction> &compiled, Tensor &input,
                                                     const std::optional<Tensor> &preallocatedOutput,
                                                     const Stream &stream,
                                                     const std::vector<uint64_t> &requestedOutputDims) const;
    std::shared_ptr<StampedReduction> stampReduction(const std::shared_ptr<CompiledReduction> &compiled, Tensor &input,
                                                     const Stream &stream,
                                                     const std::vector<uint64_t> &requestedOutputDims) const;
    /// The same for arg-min/max, whose output holds the indices.
    std::shared_ptr<StampedArgMinMax> stampArgMinMax(const std::shared_ptr<CompiledArgMinMax> &compiled, Tensor &input,
                                                     const std::optional<Tensor> &preallocatedOutput,
                                                     const Stream &stream,
                                                     const std::vector<uint64_t> &requestedOutputDims) const;
    std::shared_ptr<StampedArgMinMax> stampArgMinMax(const std::shared_ptr<CompiledArgMinMax> &compiled, Tensor &input,
                                                     const Stream &stream,
                                                     const std::vector<uint64_t> &requestedOutputDims) const;
    /// The gradient of a min/max reduction (dense over axes, or segmented over the rows of `rowOffsets`)
    /// for `input` and its upstream gradient, into the caller's dX or a new one shaped like the input.
    std::shared_ptr<StampedReduceMinMaxBackward> stampReduceMinMaxBackward(
        const std::shared_ptr<CompiledReduceMinMaxBackward> &compiled, Tensor &input, Tensor &gradOutput,
        const std::optional<Tensor> &rowOffsets, const std::optional<Tensor> &preallocatedOutput,
        const Stream &stream) const;
    std::shared_ptr<StampedReduceMinMaxBackward> stampReduceMinMaxBackward(
        const std::shared_ptr<CompiledReduceMinMaxBackward> &compiled, Tensor &input, Tensor &gradOutput,
        const Stream &stream) const;
    std::shared_ptr<StampedReduceMinMaxBackward> stampReduceMinMaxBackward(
        const std::shared_ptr<CompiledReduceMinMaxBackward> &compiled, Tensor &input, Tensor &gradOutput,
        const std::optional<Tensor> &preallocatedOutput, const Stream &stream) const;
    /// The gradient of a running min/max into the caller's `gradInput`.
    std::shared_ptr<StampedScanMinMaxBackward> stampScanMinMaxBackward(
        const std::shared_ptr<CompiledScanMinMaxBackward> &compiled, Tensor &input, Tensor &gradOutput,
        const std::optional<Tensor> &rowOffsets, Tensor &gradInput, const Stream &stream) const;

    // ---- Convenience runs (ConvenienceRuns.cpp) ----
    /// Runs the equation at once into the caller's `outputs` (every output by name) through the
    /// cached run plan of the inputs' types, shapes and strides (Note [Convenience runs]).
    void run(const TensorMap &inputs, const ScalarMap &scalars, const TensorMap &outputs, Stream &stream) const;
    void run(const TensorMap &inputs, const TensorMap &outputs, Stream &stream) const;
    /// For an equation with exactly one output.
    void run(const TensorMap &inputs, const ScalarMap &scalars, const Tensor &output, Stream &stream) const;
    void run(const TensorMap &inputs, const Tensor &output, Stream &stream) const;
    /// For an equation with exactly one external input.
    void run(const Tensor &input, const Tensor &output, Stream &stream) const;
    void run(const Tensor &input, const TensorMap &outputs, Stream &stream) const;

    const PhysicalOutputs &getPhysicalOutputs() const { return physicalOutputs; }
    const std::vector<NamedInput> &getRootInputs() const { return rootInputs; }
    int32_t getDeviceNum() const { return deviceNum; }
    bool getCompileOption() const { return compileOption; }
    const EquationSignature &getSignature() const { return signature; }
    const std::optional<BackwardEquationConfig> &getBackwardConfig() const { return backwardConfig; }
    const std::vector<uint32_t> &getRetainedForwardNodes() const { return retainedForwardNodes; }
    const std::vector<uint32_t> &getGeluAuxMatmulNodes() const { return geluAuxMatmulNodes; }
    CompiledByDTypeCache &getCompiledByDTypeCache() const { return *compiledByDTypeCache; }
    CompiledByShapeCache &getCompiledByShapeCache() const { return *compiledByShapeCache; }
    RunPlanCache &getRunPlanCache() const { return *runPlanCache; }

   private:
    /// The conditional path of stampImpl (ConditionalStamping.cpp, Note [Stamping conditional
    /// equations]): a forward conditional as one Conditional stage over three child plans, a backward
    /// one re-specialised to the bound shapes and stamped again.
    StampedExecutionPlan stampConditional(const TensorMap &inputs, const Stream &stream,
                                          const TensorScalarMap &tensorScalars, const TensorMap &preallocatedOutputs,
                                          const ShapeMap &requestedOutputShapes, bool crossPlanLinking) const;
    StampedExecutionPlan stampRespecializedBackward(const TensorMap &inputs, const Stream &stream,
                                                    const TensorScalarMap &tensorScalars,
                                                    const TensorMap &preallocatedOutputs,
                                                    const ShapeMap &requestedOutputShapes, bool crossPlanLinking) const;

    /// Whether the equation's generated code depends on input shapes (Note [Fused equation caches]).
    bool compilesPerShape() const;

    PhysicalOutputs physicalOutputs;
    /// A copy of the expression's input slots, in slot order.
    std::vector<NamedInput> rootInputs;
    int32_t deviceNum = 0;
    /// Passed on whenever the equation compiles a derived equation again.
    bool compileOption = false;
    EquationSignature signature;
    std::optional<BackwardEquationConfig> backwardConfig;
    /// Forward nodes whose values are kept as extra outputs for a backward pass.
    std::vector<uint32_t> retainedForwardNodes;
    /// Matmul nodes whose forward GELU auxiliary (pre-activation) value must be produced.
    std::vector<uint32_t> geluAuxMatmulNodes;
    /// Node lists keyed by byte strings, stored for backward compilation, which fills and reads them.
    NodeListsByKey nodeListsByKeyA;
    NodeListsByKey nodeListsByKeyB;
    std::shared_ptr<CompiledByDTypeCache> compiledByDTypeCache;
    std::shared_ptr<CompiledByShapeCache> compiledByShapeCache;
    std::shared_ptr<RunPlanCache> runPlanCache;
};

}  // namespace VexaImplementation
