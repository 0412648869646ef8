// The records the equation compiler hands to the stamping code: compiled stages, the padded-ragged
// layout of values that live in padded form, and the compiled form of one expression graph.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/CompiledEquation.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/CompiledStagePlanDeclarations.h"
#include "Utilities/Expression/EquationCompiler/EquationSignature.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/ValueAliases.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class CudaKernelExpression;

/// The physical layout of a padded ragged sequence: rows of up to `maxValuesPerRow` values of
/// `channelsPerValue` channels each, partitioned by an offsets tensor.
struct CompiledPaddedRaggedSequenceLayout {
    /// DataType code of the values.
    uint32_t valueDType = 0;
    /// DataType code of the offsets (uint32 or uint64 only).
    uint32_t offsetsDType = 0;
    uint64_t batchSize = 0;
    uint64_t maxTotalValues = 0;
    uint64_t maxValuesPerRow = 0;
    uint64_t channelsPerValue = 0;

    bool operator==(const CompiledPaddedRaggedSequenceLayout &) const = default;
};

/// How one logical value is stored when it lives in padded form.
struct CompiledPaddedRaggedValueRepresentation {
    /// The value id of the offsets that define its rows.
    uint32_t offsetsValueId = 0;
    CompiledPaddedRaggedSequenceLayout layout;
    /// The padded widths a plan over this layout may pick from.
    std::vector<uint64_t> widthCapacities;

    bool operator==(const CompiledPaddedRaggedValueRepresentation &) const = default;
};

/// One compiled stage. Copies are member-wise and share every compiled payload. Each constructor
/// sets the kind that belongs to its payload.
class CompiledExecutionStage {
   public:
    using Kind = CompiledExecutionStageKind;

    /// A fused kernel.
    CompiledExecutionStage(PhysicalExpression expr, std::shared_ptr<CompiledEquation> equation,
                           std::vector<uint32_t> inputValueIds, std::vector<CompiledStageOutput> outputs,
                           std::vector<ParameterFanOverride> fanOverrides, std::vector<uint32_t> nodeMultiplicities);
    /// A user CUDA kernel.
    CompiledExecutionStage(PhysicalExpression expr, std::shared_ptr<const CudaKernelExpression> kernelExpression,
                           std::shared_ptr<CompiledCudaKernel> kernel, std::vector<DataType> outputDTypes,
                           std::vector<uint32_t> inputValueIds, std::vector<CompiledStageOutput> outputs,
                           std::vector<ParameterFanOverride> fanOverrides);
    /// A dedicated plan: the kind follows from the plan's type.
    template <typename Plan>
    CompiledExecutionStage(std::shared_ptr<Plan> plan, std::vector<uint32_t> inputValueIds,
                           std::vector<CompiledStageOutput> outputs, std::vector<ParameterFanOverride> fanOverrides);
    /// A dedicated plan that also keeps its stage expression (Scan, RmsNormBackward, AttentionBackward).
    template <typename Plan>
    CompiledExecutionStage(PhysicalExpression expr, std::shared_ptr<Plan> plan, std::vector<uint32_t> inputValueIds,
                           std::vector<CompiledStageOutput> outputs, std::vector<ParameterFanOverride> fanOverrides);

    /// The names of the kind table, "<unknown>" for any other code.
    static std::string kindToString(uint32_t kind) { return compiledExecutionStageKindToString(kind); }

    /// The element type of output `index`, from the kind's compiled payload: the compiled equation of a
    /// fused stage, the declared outputs of a CUDA-kernel stage, the output node of a scan, the route
    /// of a norm or attention backward output, the bias gradient for a matmul's later outputs, the
    /// target of an in-place RoPE output. Throws std::runtime_error for a missing output or payload.
    DataType outputDType(size_t index) const;

    Kind kind = Kind::FusedKernel;
    /// FusedKernel, CudaKernel, Scan, RmsNormBackward and AttentionBackward only.
    PhysicalExpression expr;
    std::shared_ptr<CompiledEquation> compiledEquation;
    std::shared_ptr<const CudaKernelExpression> cudaKernelExpression;
    std::shared_ptr<CompiledCudaKernel> compiledCudaKernel;
    /// CudaKernel only, in output order.
    std::vector<DataType> cudaKernelOutputDTypes;

    std::shared_ptr<CompiledReduction> reduction;
    std::shared_ptr<CompiledArgMinMax> argMinMax;
    std::shared_ptr<CompiledSegmentedReduction> segmentedReduction;
    std::shared_ptr<CompiledSegmentedBroadcast> segmentedBroadcast;
    std::shared_ptr<CompiledRaggedConv1dCausal> raggedConv1dCausal;
    std::shared_ptr<CompiledRaggedConv1dCausalBackwardData> raggedConv1dCausalBackwardData;
    std::shared_ptr<CompiledRaggedConv1dCausalBackwardFilter> raggedConv1dCausalBackwardFilter;
    std::shared_ptr<CompiledScan> scan;
    std::shared_ptr<CompiledSoftmax> softmax;
    std::shared_ptr<CompiledRmsNorm> rmsNorm;
    std::shared_ptr<CompiledLayerNorm> layerNorm;
    std::shared_ptr<CompiledRmsNormBackward> rmsNormBackward;
    std::shared_ptr<CompiledEmbeddingLookup> embeddingLookup;
    std::shared_ptr<CompiledMatmul> matmul;
    std::shared_ptr<CompiledInPlaceRope> inPlaceRope;
    std::shared_ptr<CompiledAttention> attention;
    std::shared_ptr<CompiledAttentionBackward> attentionBackward;
    std::shared_ptr<CompiledConvolution> convolution;
    std::shared_ptr<CompiledConvolutionBackward> convolutionBackward;
    std::shared_ptr<CompiledReduceMinMaxBackward> reduceMinMaxBackward;
    std::shared_ptr<CompiledScanMinMaxBackward> scanMinMaxBackward;

    /// The value id feeding each input slot, in slot order.
    std::vector<uint32_t> inputValueIds;
    std::vector<CompiledStageOutput> outputs;
    std::vector<ParameterFanOverride> parameterFanOverrides;
    /// FusedKernel only: copied from the planned stage.
    std::vector<uint32_t> nodeMultiplicities;

   private:
    template <typename Plan>
    void setPlan(std::shared_ptr<Plan> plan);
};

/// The compiled form of one expression graph.
struct CompiledOutputs {
    EquationSignature signature;
    /// The flag given to EquationCompiler::compile; it does not change compilation.
    bool flag = false;
    /// In execution order.
    std::vector<CompiledExecutionStage> stages;
    /// The requested outputs, each naming the value that holds it.
    std::vector<CompiledStageOutput> outputs;
    std::vector<CompiledValueAlias> valueAliases;
    /// Keyed by paddedRaggedRepresentationKey(value id, offsets value id).
    std::unordered_map<uint64_t, CompiledPaddedRaggedValueRepresentation> paddedRaggedRepresentations;
    /// Fused stages running on padded ragged data: stage index to the offsets value id.
    std::unordered_map<uint32_t, uint32_t> paddedRaggedStageOffsets;
};

/// value id × 2^32 + offsets value id.
constexpr uint64_t paddedRaggedRepresentationKey(uint32_t valueId, uint32_t offsetsValueId) {
    return (static_cast<uint64_t>(valueId) << 32) | offsetsValueId;
}

// The kind each dedicated plan type stands for.
template <typename Plan>
struct CompiledPlanKind;
#define VEXA_COMPILED_PLAN_KIND(PlanType, KindName, memberName)                              \
    template <>                                                                              \
    struct CompiledPlanKind<PlanType> {                                                      \
        static constexpr CompiledExecutionStageKind kind = CompiledExecutionStageKind::KindName; \
        static std::shared_ptr<PlanType> &member(CompiledExecutionStage &stage) { return stage.memberName; } \
    };
VEXA_COMPILED_PLAN_KIND(CompiledReduction, Reduction, reduction)
VEXA_COMPILED_PLAN_KIND(CompiledArgMinMax, ArgMinMax, argMinMax)
VEXA_COMPILED_PLAN_KIND(CompiledSegmentedReduction, SegmentedReduction, segmentedReduction)
VEXA_COMPILED_PLAN_KIND(CompiledSegmentedBroadcast, SegmentedBroadcast, segmentedBroadcast)
VEXA_COMPILED_PLAN_KIND(CompiledRaggedConv1dCausal, RaggedConv1dCausal, raggedConv1dCausal)
VEXA_COMPILED_PLAN_KIND(CompiledRaggedConv1dCausalBackwardData, RaggedConv1dCausalBackwardData,
                        raggedConv1dCausalBackwardData)
VEXA_COMPILED_PLAN_KIND(CompiledRaggedConv1dCausalBackwardFilter, RaggedConv1dCausalBackwardFilter,
                        raggedConv1dCausalBackwardFilter)
VEXA_COMPILED_PLAN_KIND(CompiledScan, Scan, scan)
VEXA_COMPILED_PLAN_KIND(CompiledSoftmax, Softmax, softmax)
VEXA_COMPILED_PLAN_KIND(CompiledRmsNorm, RmsNorm, rmsNorm)
VEXA_COMPILED_PLAN_KIND(CompiledLayerNorm, LayerNorm, layerNorm)
VEXA_COMPILED_PLAN_KIND(CompiledRmsNormBackward, RmsNormBackward, rmsNormBackward)
VEXA_COMPILED_PLAN_KIND(CompiledEmbeddingLookup, EmbeddingLookup, embeddingLookup)
VEXA_COMPILED_PLAN_KIND(CompiledMatmul, Matmul, matmul)
VEXA_COMPILED_PLAN_KIND(CompiledInPlaceRope, InPlaceRope, inPlaceRope)
VEXA_COMPILED_PLAN_KIND(CompiledAttention, Attention, attention)
VEXA_COMPILED_PLAN_KIND(CompiledAttentionBackward, AttentionBackward, attentionBackward)
VEXA_COMPILED_PLAN_KIND(CompiledConvolution, Convolution, convolution)
VEXA_COMPILED_PLAN_KIND(CompiledConvolutionBackward, ConvolutionBackward, convolutionBackward)
VEXA_COMPILED_PLAN_KIND(CompiledReduceMinMaxBackward, ReduceMinMaxBackward, reduceMinMaxBackward)
VEXA_COMPILED_PLAN_KIND(CompiledScanMinMaxBackward, ScanMinMaxBackward, scanMinMaxBackward)
#undef VEXA_COMPILED_PLAN_KIND

template <typename Plan>
void CompiledExecutionStage::setPlan(std::shared_ptr<Plan> plan) {
    kind = CompiledPlanKind<Plan>::kind;
    CompiledPlanKind<Plan>::member(*this) = std::move(plan);
}

template <typename Plan>
CompiledExecutionStage::CompiledExecutionStage(std::shared_ptr<Plan> plan, std::vector<uint32_t> inputValueIds,
                                               std::vector<CompiledStageOutput> outputs,
                                               std::vector<ParameterFanOverride> fanOverrides)
    : inputValueIds(std::move(inputValueIds)), outputs(std::move(outputs)), parameterFanOverrides(std::move(fanOverrides)) {
    setPlan(std::move(plan));
}

template <typename Plan>
CompiledExecutionStage::CompiledExecutionStage(PhysicalExpression expr, std::shared_ptr<Plan> plan,
                                               std::vector<uint32_t> inputValueIds,
                                               std::vector<CompiledStageOutput> outputs,
                                               std::vector<ParameterFanOverride> fanOverrides)
    : expr(std::move(expr)),
      inputValueIds(std::move(inputValueIds)),
      outputs(std::move(outputs)),
      parameterFanOverrides(std::move(fanOverrides)) {
    setPlan(std::move(plan));
}

}  // namespace VexaImplementation
