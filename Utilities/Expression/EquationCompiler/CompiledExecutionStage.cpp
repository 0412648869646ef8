// Compiled stages: their constructors and the element type of each output.
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"

#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledEmbeddingPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"

#include <stdexcept>

namespace VexaImplementation {

// Builds compiled stages and reports the element type of each of their outputs. A constructor
// takes over the payload, the expression and the input and output lists, and fixes the kind that
// names the payload. The type query then switches on that kind, fetches the matching payload
// through a helper that throws on null, and reads the type from the plan, from a per-output list,
// or from the expression node the output names. Kind and payload therefore have to stay in step: a
// stage whose kind is changed afterwards looks for a payload it may not hold.
CompiledExecutionStage::CompiledExecutionStage(PhysicalExpression expr, std::shared_ptr<CompiledEquation> equation,
                                               std::vector<uint32_t> inputValueIds,
                                               std::vector<CompiledStageOutput> outputs,
                                               std::vector<ParameterFanOverride> fanOverrides,
                                               std::vector<uint32_t> nodeMultiplicities)
    : kind(Kind::FusedKernel),
      expr(std::move(expr)),
      compiledEquation(std::move(equation)),
      inputValueIds(std::move(inputValueIds)),
      outputs(std::move(outputs)),
      parameterFanOverrides(std::move(fanOverrides)),
      nodeMultiplicities(std::move(nodeMultiplicities)) {}

// The caller supplies the output types here, since outputDType reads them from this list by output
// index and does not consult the kernel object. nodeMultiplicities stays empty, as it belongs to
// fused stages.
CompiledExecutionStage::CompiledExecutionStage(PhysicalExpression expr,
                                               std::shared_ptr<const CudaKernelExpression> kernelExpression,
                                               std::shared_ptr<CompiledCudaKernel> kernel,
                                               std::vector<DataType> outputDTypes, std::vector<uint32_t> inputValueIds,
                                               std::vector<CompiledStageOutput> outputs,
                                               std::vector<ParameterFanOverride> fanOverrides)
    : kind(Kind::CudaKernel),
      expr(std::move(expr)),
      cudaKernelExpression(std::move(kernelExpression)),
      compiledCudaKernel(std::move(kernel)),
      cudaKernelOutputDTypes(std::move(outputDTypes)),
      inputValueIds(std::move(inputValueIds)),
      outputs(std::move(outputs)),
      parameterFanOverrides(std::move(fanOverrides)) {}

namespace {

// The payload of a stage, or the sentence for a stage that lacks it.
template <typename Plan>
const Plan &payload(const std::shared_ptr<Plan> &plan, const char *what) {
    // Kind and payload pointers are public members set separately, so a null one is turned into an
    // exception that names the payload, for example "missing scan stage.", instead of being
    // dereferenced.
    if (plan == nullptr)
        throw std::runtime_error(std::string("CompiledExecutionStage::outputDType missing ") + what + " stage.");
    // The reference lives only as long as some holder of the shared plan; the callers below copy a
    // DataType out of it before returning.
    return *plan;
}

}  // namespace

DataType CompiledExecutionStage::outputDType(size_t index) const {
    // The kind is tested as a number first, because an enum with a fixed underlying type can hold
    // values that no enumerator names. The bound is the highest enumerator, 22, so 23 throws here;
    // a kind numbered above it needs this bound moved too.
    const auto code = static_cast<uint32_t>(kind);
    if (code > static_cast<uint32_t>(Kind::RaggedConv1dCausalBackwardFilter))
        throw std::runtime_error("CompiledExecutionStage::outputDType encountered unknown stage kind.");
    // This must precede the read of outputs[index] below. With two outputs, index 2 throws, and a
    // stage without outputs rejects every index.
    if (index >= outputs.size())
        throw std::runtime_error("CompiledExecutionStage::outputDType output index out of range for stage kind " +
                                 kindToString(code) + ".");
    // The node is not checked here, because plans built without an expression leave expr.nodes
    // empty. Only the scan and the two backward cases that look it up compare it with the node
    // count.
    const uint32_t node = outputs[index].node;
    switch (kind) {
        case Kind::FusedKernel: {
            const CompiledEquation &equation = payload(compiledEquation, "fused stage kernel");
            // The equation carries its own type list, whose length is independent of this stage's
            // outputs, so passing the earlier index check does not prove that this read is in
            // range.
            if (index >= equation.outputDTypes.size())
                throw std::runtime_error("CompiledExecutionStage::outputDType output index out of range for stage kind " +
                                         kindToString(code) + ".");
            return equation.outputDTypes[index];
        }
        case Kind::CudaKernel:
            if (index >= cudaKernelOutputDTypes.size())
                throw std::runtime_error("CompiledExecutionStage::outputDType missing CUDA kernel stage.");
            return cudaKernelOutputDTypes[index];
        // Plans with a single outputDType give the same answer for every valid index.
        case Kind::Reduction: return payload(reduction, "reduction").outputDType;
        case Kind::ArgMinMax: return payload(argMinMax, "arg-min/max").outputDType;
        case Kind::SegmentedReduction: return payload(segmentedReduction, "segmented-reduction").outputDType;
        case Kind::SegmentedBroadcast: return payload(segmentedBroadcast, "segmented-broadcast").outputDType;
        case Kind::RaggedConv1dCausal: return payload(raggedConv1dCausal, "ragged Conv1D").outputDType;
        case Kind::RaggedConv1dCausalBackwardData:
            return payload(raggedConv1dCausalBackwardData, "ragged Conv1D backward-data").outputDType;
        case Kind::RaggedConv1dCausalBackwardFilter:
            return payload(raggedConv1dCausalBackwardFilter, "ragged Conv1D backward-filter").outputDType;
        case Kind::Scan: {
            // A paired scan's plan describes its arg scan; the value scan's node keeps its own type.
            const CompiledScan &plan = payload(scan, "scan");
            // The node's own type wins. A node out of range, or one without a type, falls back to
            // the plan's type instead of throwing, unlike the backward cases below.
            if (node < expr.nodes.size() && expr.nodes[node].output_dtype.has_value())
                return *expr.nodes[node].output_dtype;
            return plan.outputDType;
        }
        case Kind::Softmax: return payload(softmax, "softmax").outputDType;
        case Kind::RmsNorm: return payload(rmsNorm, "RMSNorm").outputDType;
        case Kind::LayerNorm: return payload(layerNorm, "LayerNorm").outputDType;
        case Kind::RmsNormBackward: {
            const CompiledRmsNormBackward &plan = payload(rmsNormBackward, "RMSNorm-backward");
            if (node >= expr.nodes.size())
                throw std::runtime_error("RMSNorm-backward output node index out of range while resolving dtype.");
            // The node's op picks the type, not the output's position, so the answer holds
            // whichever gradients were requested and in whatever order. Any op other than
            // RMSNORM_BW_X gets the scale type.
            return expr.nodes[node].op == ExprOp::RMSNORM_BW_X ? plan.dxDType : plan.dscaleDType;
        }
        case Kind::EmbeddingLookup: return payload(embeddingLookup, "EmbeddingLookup").outputDType;
        case Kind::Matmul: {
            const CompiledMatmul &plan = payload(matmul, "matmul/gemm");
            // Here position decides: index 0 is the product, and each later index is answered with
            // the bias-gradient type, which is present only when the stage produces such
            // gradients.
            if (index == 0)
                return plan.outputDType;
            if (!plan.biasGradientDType.has_value())
                throw std::runtime_error(
                    "Matmul stage secondary output requested but no bias-gradient output dtype is available.");
            return *plan.biasGradientDType;
        }
        case Kind::InPlaceRope: {
            const CompiledInPlaceRope &plan = payload(inPlaceRope, "in-place RoPE");
            // Output i takes its type from target i, so the target list needs its own bound
            // besides that of outputs.
            if (index >= plan.targets.size())
                throw std::runtime_error("CompiledInPlaceRope output index out of range.");
            return plan.targets[index].outputDType;
        }
        case Kind::Attention: return payload(attention, "attention").outputDType;
        case Kind::AttentionBackward: {
            const CompiledAttentionBackward &plan = payload(attentionBackward, "attention-backward");
            // There is no plan-wide type to fall back on, so a bad node index has to throw before
            // its op is read.
            if (node >= expr.nodes.size())
                throw std::runtime_error("Attention-backward output node index out of range while resolving dtype.");
            switch (expr.nodes[node].op) {
                case ExprOp::ATTN_BW_K: return plan.kDType;
                case ExprOp::ATTN_BW_V: return plan.vDType;
                default: return plan.qDType;  // dQ, and dBias, which is stored in q's type
            }
        }
        case Kind::Convolution: return payload(convolution, "convolution").yDType;
        case Kind::ConvolutionBackward: return payload(convolutionBackward, "convolution-backward").outputDType;
        case Kind::ReduceMinMaxBackward: return payload(reduceMinMaxBackward, "reduce-min/max-backward").outputDType;
        case Kind::ScanMinMaxBackward: return payload(scanMinMaxBackward, "scan-min/max-backward").outputDType;
    }
    // Every case above returns or throws. This line catches an enumerator that passes the range
    // check but has no case, and keeps control from running off the end of a non-void function.
    throw std::runtime_error("CompiledExecutionStage::outputDType encountered unknown stage kind.");
}

}  // namespace VexaImplementation
