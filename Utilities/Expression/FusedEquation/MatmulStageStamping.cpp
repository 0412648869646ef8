// The stamping handler of matmul stages: a plain MATMUL, a GEMM, or a grouped MATMUL whose batch
// layout needs several strided-batched products (one stamped matmul per group behind a barrier).
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Autodiff/BatchedMatmulLayout.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/FusedEquation/MatmulStamping.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/FusedEquation/StampingContext.h"
#include "Utilities/Expression/StampedEquation/StageStamping.h"
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Turns one compiled matmul stage into executable stages appended to `context.stages`, and records
// which tensor and which stage index now stand for each output value. Control runs from resolving
// output dims and the caller's tensors, through reading the optional inputs by slot and clearing
// packed tails, to stamping either one product or one product per batch group. The single product
// is published under its own index, while a grouped product is published under the index of a
// barrier that waits for its groups. Later stages find their inputs through `context.values` and
// `context.producers`, so those entries must agree with the position at which the stage is pushed.
constexpr uint64_t kGroupedMatmulGroupLimit = 1000000;

/// Whether `candidate` shares storage with any operand; a product never writes what it reads.
bool aliasesAnOperand(const Tensor &candidate, const std::vector<RuntimeInput> &arguments) {
    // Storage ids are compared rather than address ranges, so two views of one storage count as
    // aliasing even when their elements do not overlap.
    const uint64_t id = storageIdOf(candidate);
    for (const RuntimeInput &argument : arguments)
        if (storageIdOfValue(argument) == id)
            return true;
    return false;
}

/// The caller's tensor for one stage output, reshaped to its planned dims; none when the caller
/// gave none or it is also an operand (then the product goes to a new tensor and the plan copies).
std::optional<Tensor> callerOutput(const StampingContext &context, const CompiledStageOutput &output,
                                   const std::vector<uint64_t> &dims, const std::vector<RuntimeInput> &arguments) {
    // The lookup covers the preallocated outputs as well as the direct and alias-source bindings.
    // An empty result is not an error: the caller then lets the product use a new tensor.
    std::optional<Tensor> caller = findPreallocatedStageOutput(output, dims, context.preallocatedOutputs,
                                                               context.directOutputBindings,
                                                               context.aliasSourceOutputBindings);
    // The initialized test comes first so that a storage id is only asked of a tensor that has
    // been set up.
    if (caller.has_value() && caller->isInitialized() && aliasesAnOperand(*caller, arguments))
        caller.reset();
    return caller;
}

// `Both` satisfies this test and the one for the right operand, so such a stage has both operands'
// tails cleared.
bool bindsLhsRows(MatmulPackedRowBinding binding) {
    return binding == MatmulPackedRowBinding::RowsOfA || binding == MatmulPackedRowBinding::Both;
}

bool bindsRhsRows(MatmulPackedRowBinding binding) {
    return binding == MatmulPackedRowBinding::RowsOfB || binding == MatmulPackedRowBinding::Both;
}

/// Clears the packed tails of the row-bound operands before the product reads them; returns whether
/// the operands were prepared that way.
bool sanitizeMatmulPackedOperands(StampingContext &context, const CompiledExecutionStage &stage,
                                  const CompiledMatmul &matmul, const Tensor &lhs, const Tensor &rhs,
                                  const std::optional<Tensor> &rowPartition, std::vector<uint32_t> &dependencies) {
    // Without a partition tensor, or with no operand bound to it, nothing is touched and the false
    // result is passed on to `stampMatmul` as its last argument.
    if (!rowPartition.has_value() || matmul.packedRowBinding == MatmulPackedRowBinding::None)
        return false;
    // The slot indexes `stage.inputValueIds` just as it indexes the runtime arguments, so the two
    // lists must stay parallel. Value ids are needed here besides the tensors because the clearing
    // helper works with the per-value producer and sanitized-tail records.
    const uint32_t offsetsValueId = stage.inputValueIds.at(matmul.rowPartitionSlot);
    if (bindsLhsRows(matmul.packedRowBinding))
        sanitizePackedTail(context.stages, context.sanitizedPackedTails, context.producers, stage.inputValueIds.at(0),
                           offsetsValueId, lhs, *rowPartition, matmul.raggedBatchSize, matmul.packedRowCapacity,
                           context.stream, dependencies);
    if (bindsRhsRows(matmul.packedRowBinding))
        sanitizePackedTail(context.stages, context.sanitizedPackedTails, context.producers, stage.inputValueIds.at(1),
                           offsetsValueId, rhs, *rowPartition, matmul.raggedBatchSize, matmul.packedRowCapacity,
                           context.stream, dependencies);
    // Both calls receive `dependencies` by reference and may extend it, so ascending order is
    // restored once after the last of them.
    std::sort(dependencies.begin(), dependencies.end());
    return true;
}

StampedExecutionStage matmulExecutionStage(std::shared_ptr<StampedMatmul> matmul, std::vector<uint32_t> dependencies,
                                           uint64_t flops, uint64_t bytes) {
    StampedExecutionStage stamped;
    stamped.kind = StampedExecutionStageKind::Matmul;
    // The device number has to be read before the next line moves the pointer away and leaves
    // `matmul` null.
    stamped.gpu_num = matmul->gpuNum();
    stamped.matmul = std::move(matmul);
    stamped.dependency_stage_indices = std::move(dependencies);
    stamped.logical_flop_count = flops;
    stamped.logical_byte_count = bytes;
    return stamped;
}

/// The share of `flops` of `groupBatches` of `totalBatches` products; never fails.
uint64_t groupFlopShare(uint64_t flops, uint64_t groupBatches, uint64_t totalBatches) {
    // An empty batch has no work to share out, and returning here also avoids dividing by zero.
    if (totalBatches == 0)
        return 0;
    // The product is formed in 128 bits because flops times batches can exceed 64 bits even when
    // the quotient fits. For 1000 flops and 3 of 8 batches this gives 3000 / 8 = 375. The division
    // rounds down, so the shares of all groups may add up to slightly less than the total.
    const unsigned __int128 share = static_cast<unsigned __int128>(flops) * groupBatches / totalBatches;
    return share > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(share);
}

}  // namespace

// Operands 0 and 1 are the factors and, for a GEMM, operand 2 is the addend; the remaining inputs
// are found through slots in the compiled payload. `dependencies` is taken by value because
// clearing packed tails may change it before it is stored in the new stages. Malformed stages and
// mismatched shapes throw.
void stampMatmulStage(StampingContext &context, const CompiledExecutionStage &stage,
                      std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                      const StageWorkCounts &work) {
    if (stage.matmul == nullptr)
        throw std::runtime_error("Matmul/gemm stage missing compiled payload.");
    const std::shared_ptr<CompiledMatmul> &compiled = stage.matmul;
    if (stage.outputs.empty() || stage.outputs.size() > 2)
        throw std::runtime_error("Matmul/gemm stage expects one matrix output and at most one bias-gradient output.");

    // These planned dims are the reference for the whole function: the caller's tensor is fetched
    // with them and the stamped result is checked against them.
    const std::vector<uint64_t> dims0 = resolveOutputDimsForStageOutput(stage, 0, arguments);
    const std::optional<Tensor> out0 = callerOutput(context, stage.outputs[0], dims0, arguments);
    std::vector<uint64_t> dims1;
    std::optional<Tensor> out1;
    if (stage.outputs.size() == 2) {
        dims1 = resolveOutputDimsForStageOutput(stage, 1, arguments);
        out1 = callerOutput(context, stage.outputs[1], dims1, arguments);
    }

    std::optional<Tensor> rowPartition, epilogueAux;
    std::optional<RuntimeInput> alpha, beta;
    std::optional<std::string> alphaName, betaName;
    const std::vector<NamedInput> &rootInputs = context.equation.getRootInputs();
    // `kNoExprNode` marks an optional input the stage does not have. For the others the range is
    // checked first, because the `[]` access that follows does no checking itself.
    if (compiled->rowPartitionSlot != kNoExprNode) {
        if (compiled->rowPartitionSlot >= arguments.size())
            throw std::runtime_error("Matmul row-partition runtime input slot is out of range.");
        rowPartition = runtimeInputTensor(arguments[compiled->rowPartitionSlot]);
    }
    // Alpha and beta stay `RuntimeInput` values instead of being converted to tensors, and each
    // travels with a name looked up from the stage and the root inputs.
    if (compiled->alphaScaleSlot != kNoExprNode) {
        if (compiled->alphaScaleSlot >= arguments.size())
            throw std::runtime_error("Matmul stage alpha runtime scalar slot is out of range.");
        alpha = arguments[compiled->alphaScaleSlot];
        alphaName = matmulRuntimeScalarName(stage, compiled->alphaScaleSlot, rootInputs);
    }
    if (compiled->betaScaleSlot != kNoExprNode) {
        if (compiled->betaScaleSlot >= arguments.size())
            throw std::runtime_error("Matmul stage beta runtime scalar slot is out of range.");
        beta = arguments[compiled->betaScaleSlot];
        betaName = matmulRuntimeScalarName(stage, compiled->betaScaleSlot, rootInputs);
    }
    if (compiled->backwardEpilogueAuxSlot != kNoExprNode) {
        if (compiled->backwardEpilogueAuxSlot >= arguments.size())
            throw std::runtime_error("Matmul stage backward epilogue aux input slot is out of range.");
        epilogueAux = runtimeInputTensor(arguments[compiled->backwardEpilogueAuxSlot]);
    }

    std::shared_ptr<StampedMatmul> stamped;
    // Every op other than `MATMUL` takes this branch and is stamped as a single product with an
    // addend; splitting into batch groups happens only in the other branch.
    if (compiled->op != ExprOp::MATMUL) {
        if (arguments.size() < 3)
            throw std::runtime_error("GEMM stage expects at least three inputs.");
        Tensor lhs = runtimeInputTensor(arguments[0]), rhs = runtimeInputTensor(arguments[1]);
        Tensor addend = runtimeInputTensor(arguments[2]);
        // Clearing must precede stamping: it can change `dependencies`, which the new stage takes
        // over, and it is handed `context.stages`, so the new stage's index is not settled until
        // it has finished.
        const bool prepared =
            sanitizeMatmulPackedOperands(context, stage, *compiled, lhs, rhs, rowPartition, dependencies);
        stamped = context.equation.stampMatmul(compiled, lhs, rhs, addend, out0, context.stream, alpha, beta,
                                               alphaName, betaName, epilogueAux, out1, rowPartition, prepared);
    } else {
        if (arguments.size() < 2)
            throw std::runtime_error("Matmul stage expects at least two inputs.");
        Tensor lhs = runtimeInputTensor(arguments[0]), rhs = runtimeInputTensor(arguments[1]);
        const bool prepared =
            sanitizeMatmulPackedOperands(context, stage, *compiled, lhs, rhs, rowPartition, dependencies);
        // Only a product with no epilogue, no backward epilogue and no bias gradient may be split
        // into groups. The others skip the layout planning and go straight to the single stamp
        // below.
        const bool plainShape = compiled->epilogue == MatmulEpilogue::Default &&
                                compiled->backwardEpilogue == MatmulBackwardEpilogue::Default &&
                                !compiled->biasGradientDType.has_value();
        if (plainShape) {
            // The planner needs a concrete output tensor, since the output's layout takes part in
            // the grouping as much as the operands' layouts do.
            Tensor candidate;
            if (out0.has_value()) {
                // The group products write directly into views of the caller's tensor, so its
                // placement, dtype and dims must match exactly before it can serve as the
                // candidate.
                if (out0->getPlacement() != lhs.getPlacement())
                    throw std::runtime_error(
                        "Preallocated grouped matmul output tensor placement does not match the input placement.");
                if (out0->getDataType() != compiled->outputDType)
                    throw std::runtime_error(
                        "Preallocated grouped matmul output tensor dtype does not match the compiled output dtype.");
                if (out0->getDimensions() != dims0)
                    throw std::runtime_error("Preallocated grouped matmul output tensor dimensions are incompatible "
                                             "with the matmul output shape.");
                candidate = *out0;
            } else {
                candidate = Tensor(lhs.getPlacement(), TensorDescriptor(compiled->outputDType, dims0));
            }
            const BatchedMatmulLayoutPlan plan =
                planBatchedMatmulLayout(lhs, rhs, candidate, compiled->transposeA, compiled->transposeB);
            // The operand planes may have any layout kind except `STRIDED`, while the output plane
            // must be exactly `ROW_MAJOR`. The test comes before the group count is looked at, so
            // it also rejects a product that would need only one group.
            if (plan.lhsPlane.layoutKind == MatmulMatrixPlane::STRIDED ||
                plan.rhsPlane.layoutKind == MatmulMatrixPlane::STRIDED ||
                plan.outputPlane.layoutKind != MatmulMatrixPlane::ROW_MAJOR)
                throw std::runtime_error(
                    "Expression MATMUL layout cannot be consumed directly by cuBLASLt without materialization/"
                    "postprocessing. Grouped MATMUL lowering does not materialize operands.");
            // With a single group the batch fits one strided-batched product, and control falls
            // through to the ordinary stamp below.
            if (plan.groupCount > 1) {
                const std::vector<MatmulBatchGroup> groups =
                    materializeBatchedMatmulGroups(plan, kGroupedMatmulGroupLimit);
                if (groups.empty())
                    throw std::runtime_error("Grouped MATMUL planner returned no execution groups.");
                std::vector<uint32_t> groupStages;
                for (const MatmulBatchGroup &group : groups) {
                    Tensor lhsView = groupedMatmulBatchView(lhs, group.stridedBatchCount, group.lhsBatchStride,
                                                            group.lhsOffset, "lhs");
                    Tensor rhsView = groupedMatmulBatchView(rhs, group.stridedBatchCount, group.rhsBatchStride,
                                                            group.rhsOffset, "rhs");
                    // Each group writes its slice through a view of `candidate`. The whole tensor
                    // is published later without any gathering step, so the views have to share
                    // its storage.
                    const Tensor outputView = groupedMatmulBatchView(
                        candidate, group.stridedBatchCount, group.outputBatchStride, group.outputOffset, "output");
                    // The bias-gradient argument is `std::nullopt` because `plainShape` has
                    // already ruled that output out.
                    std::shared_ptr<StampedMatmul> groupMatmul = context.equation.stampMatmul(
                        compiled, lhsView, rhsView, outputView, context.stream, alpha, beta, alphaName, betaName,
                        epilogueAux, std::nullopt, rowPartition, prepared);
                    if (groupMatmul->getOutput().getDimensions() != outputView.getDimensions())
                        throw std::runtime_error(
                            "Grouped MATMUL stamped output dimensions do not match the planned output view.");
                    // The index is taken just before the push, so it is the position this group's
                    // stage is about to occupy; the barrier collects these positions.
                    groupStages.push_back(static_cast<uint32_t>(context.stages.size()));
                    // `dependencies` is copied, not moved, since every group needs the full list.
                    // No group depends on another. With 600 flops and 3 groups of 2 out of 6
                    // batches, each group is credited 600 * 2 / 6 = 200. Bytes are 0 here because
                    // the barrier carries the stage's whole byte count.
                    context.stages.push_back(matmulExecutionStage(
                        std::move(groupMatmul), dependencies,
                        groupFlopShare(work.flopCount, group.stridedBatchCount, plan.batchCount), 0));
                }
                // `context.producers` holds one stage index per value, so the barrier gives
                // consumers a single stage to wait on that in turn depends on every group.
                StampedExecutionStage barrier;
                barrier.kind = StampedExecutionStageKind::DependencyBarrier;
                barrier.dependency_stage_indices = std::move(groupStages);
                barrier.gpu_num = static_cast<uint32_t>(lhs.getPlacement().getDeviceNum());
                barrier.logical_byte_count = work.byteCount;
                context.values[stage.outputs[0].valueId] = candidate;
                // The current size is the index the barrier receives from the push that follows,
                // so nothing may be appended in between.
                context.producers[stage.outputs[0].valueId] = static_cast<uint32_t>(context.stages.size());
                context.stages.push_back(std::move(barrier));
                // Returning here skips the common publishing code, which expects one stamped
                // product in `stamped`.
                return;
            }
        }
        // `out0` is passed rather than `candidate`, so an absent caller tensor stays absent and
        // the stamping call provides the output.
        stamped = context.equation.stampMatmul(compiled, lhs, rhs, out0, context.stream, alpha, beta, alphaName,
                                               betaName, epilogueAux, out1, rowPartition, prepared);
    }

    // Check and publish.
    const uint32_t stageIndex = static_cast<uint32_t>(context.stages.size());
    if (stamped->getOutput().getDimensions() != dims0)
        throw std::runtime_error(
            "Stamped matmul/gemm output tensor dimensions are incompatible with the staged output shape.");
    context.values[stage.outputs[0].valueId] = stamped->getOutput();
    context.producers[stage.outputs[0].valueId] = stageIndex;
    // Some outputs are registered as having to deliver a GELU auxiliary value as well. That value
    // exists only when the product was compiled with a forward GELU epilogue and its auxiliary
    // output, so all three conditions are checked before it is handed on.
    if (const auto request = context.geluAuxiliaryProducers.find(stage.outputs[0].valueId);
        request != context.geluAuxiliaryProducers.end()) {
        if (!stamped->getEpilogueAux().has_value() || !compiled->forwardEpilogueAux ||
            compiled->epilogue != MatmulEpilogue::Gelu)
            throw std::runtime_error("BR4 expected a fused forward GELU matmul auxiliary tensor, but the stamped "
                                     "producer did not provide one.");
        // `emplace` keeps an existing entry, so when a node already has an auxiliary tensor the
        // new one must compare equal to it; otherwise the retained value would be ambiguous.
        const auto [held, inserted] =
            context.retainedGeluAuxiliaryValues.emplace(request->second, *stamped->getEpilogueAux());
        if (!inserted && held->second != *stamped->getEpilogueAux())
            throw std::runtime_error("One retained forward GELU auxiliary node resolved to multiple physical tensors.");
    }
    // The bias gradient comes from the same product, so both outputs are recorded under one
    // `stageIndex`.
    if (stage.outputs.size() == 2) {
        if (!stamped->getBgradOutput().has_value())
            throw std::runtime_error("Matmul stage expected a fused bias-gradient output but none was stamped.");
        if (stamped->getBgradOutput()->getDimensions() != dims1)
            throw std::runtime_error(
                "Stamped matmul/gemm bias-gradient tensor dimensions are incompatible with the staged output shape.");
        context.values[stage.outputs[1].valueId] = *stamped->getBgradOutput();
        context.producers[stage.outputs[1].valueId] = stageIndex;
    }
    // The push comes last because it moves `stamped`, which the checks above still read, and
    // because it makes `stageIndex` the real position of this stage.
    context.stages.push_back(
        matmulExecutionStage(std::move(stamped), std::move(dependencies), work.flopCount, work.byteCount));
}

}  // namespace VexaImplementation
