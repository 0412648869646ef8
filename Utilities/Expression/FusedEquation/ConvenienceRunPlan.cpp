// Preparing the convenience run plan of a fused equation.
#include "Utilities/Expression/FusedEquation/ConvenienceRunPlan.h"

#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/EquationCompiler/PlannedStageForm.h"
#include "Utilities/Expression/FusedEquation/BroadcastLaunchPlanning.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/FusedEquation/FusedStageParts.h"
#include "Utilities/Expression/FusedEquation/OutputQueries.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/FusedEquation/WorkCountArithmetic.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// Prepares, for one set of bound root inputs, what a direct run needs before launching: the
// kernel, the output dims, and either a flat element count or broadcast groups. The bound values
// form a key into the plan cache; on a miss the equation is compiled for them and its stages are
// walked in order, each becoming one flat launch, one broadcast launch or one launch per group.
// Stages that are not fused kernels, or that read anything but root inputs, throw. A launch
// covering part of a stage carries that part itself, so its output indices must be resolved
// against the stage returned here.
const CompiledExecutionStage &convenienceRunStageOf(const PreparedConvenienceRunPlan &plan,
                                                    const ConvenienceRunStage &prepared) {
    return prepared.part != nullptr ? *prepared.part : plan.compiled->stages.at(prepared.stageIndex);
}

std::shared_ptr<CompiledEquation> selectFlatCompiledEquation(const CompiledExecutionStage &stage,
                                                             const EquationSignature &signature, uint64_t numel) {
    if (stage.kind != CompiledExecutionStageKind::FusedKernel)
        throw std::runtime_error("selectFlatCompiledEquation called on non-fused stage.");
    if (stage.compiledEquation == nullptr)
        throw std::runtime_error("Missing default flat fused kernel.");
    // The limit is inclusive: 4294967295 elements still use the default kernel, while 4294967296
    // need another one unless the default already counts without 32 bits.
    if (numel <= std::numeric_limits<uint32_t>::max() || !stage.compiledEquation->flatUInt32Numel)
        return stage.compiledEquation;
    // The default kernel counts elements in 32 bits; a larger launch gets one counting in 64.
    return EquationCompiler::compileFusedStage(plannedFormOf(stage), signature, false);
}

// Throws for graph-level conditionals, since the plan is a plain list of kernel launches with
// nowhere to choose a branch. A plan enters the cache only once every stage has been prepared, so
// inputs that fail leave no partial plan behind.
std::shared_ptr<const PreparedConvenienceRunPlan> FusedEquation::prepareConvenienceRunPlan(
    const RootValues &rootValues) const {
    if (physicalOutputs.conditional != nullptr)
        throw std::runtime_error(
            "FusedEquation::run convenience path does not support graph-level conditional Outputs; use "
            "stamp(...).run().");
    const RuntimeShapeKey key = makeRuntimeShapeKey(rootInputs, rootValues);
    if (std::optional<std::shared_ptr<PreparedConvenienceRunPlan>> hit = runPlanCache->get(key))
        return *hit;

    auto plan = std::make_shared<PreparedConvenienceRunPlan>();
    plan->compiled = compileForRootValues(rootValues);
    const DimsByName requested = defaultBackwardRequestedOutputShapes(backwardConfig, rootInputs, rootValues, {});
    // Outputs with no entry in the requested shapes pass unchecked; for the others the dims the
    // stage resolves to are verified before the plan can be cached.
    const auto checkRequested = [&](const CompiledStageOutput &output, const std::vector<uint64_t> &dims) {
        if (const auto found = requested.find(output.name); found != requested.end())
            verifyRequestedOutputLayout(found->second, dims);
    };

    for (size_t index = 0; index < plan->compiled->stages.size(); ++index) {
        const CompiledExecutionStage &stage = plan->compiled->stages[index];
        if (stage.kind != CompiledExecutionStageKind::FusedKernel)
            throw std::runtime_error("FusedEquation::run only supports fused-kernel stages, but found stage kind: " +
                                     CompiledExecutionStage::kindToString(static_cast<uint32_t>(stage.kind)));
        std::vector<RuntimeInput> inputs;
        // Ids below the root input count name root inputs. With two roots, a stage reading id 2
        // throws even if an earlier stage produces that value, and so does a root id that has no
        // bound value. Arguments keep the order of the stage's input ids.
        for (const uint32_t id : stage.inputValueIds) {
            const auto value = id < rootInputs.size() ? rootValues.find(id) : rootValues.end();
            if (value == rootValues.end())
                throw std::runtime_error(
                    "FusedEquation::run encountered a stage that depends on a non-root intermediate tensor. Use "
                    "stamp(...).run() for expressions requiring staged intermediates.");
            inputs.push_back(value->second);
        }

        // One broadcast launch of `launched` (the stage or a part of it) over `arguments`.
        const auto broadcastRun = [&](const CompiledExecutionStage &launched, const std::vector<RuntimeInput> &arguments,
                                      std::vector<SpecializedBroadcastGroup> groups) {
            ConvenienceRunStage run;
            run.stageIndex = index;
            run.broadcastGroups = std::move(groups);
            for (const SpecializedBroadcastGroup &group : run.broadcastGroups)
                for (const uint32_t output : group.outputIndices)
                    if (output >= launched.outputs.size())
                        throw std::runtime_error("Broadcast group output index out of range.");
            // The launched stage may read a different number of inputs than the whole equation, so
            // the copied signature takes its input count from that stage.
            EquationSignature stageTarget = signature;
            stageTarget.inputCount = static_cast<uint32_t>(launched.expr.inputs.size());
            run.broadcastKernel =
                EquationCompiler::compileSpecializedBroadcastStage(launched, stageTarget, run.broadcastGroups);
            // Dims are stored in the stage's output order, not in group order, so a group's output
            // index also selects the matching entry here.
            for (size_t output = 0; output < launched.outputs.size(); ++output) {
                run.outputDims.push_back(resolveOutputDimsForStageOutput(launched, output, arguments));
                checkRequested(launched.outputs[output], run.outputDims.back());
            }
            return run;
        };
        std::vector<uint64_t> firstOutputDims;
        if (fusedStageRequiresBroadcastLaunch(stage, inputs, firstOutputDims)) {
            std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
            if (groups.empty())
                throw std::runtime_error("FusedEquation::run expected at least one broadcast group.");
            // Several groups alone do not split a stage: without a transpose they share one
            // kernel, and a transposing stage with a single group also stays whole.
            if (groups.size() > 1 && fusedStageTransposes(stage)) {
                // Note [Transposing stages of several shapes].
                for (const SpecializedBroadcastGroup &group : groups) {
                    // The groups are built again from the part because output indices and
                    // arguments must refer to the part, not to the full stage.
                    FusedStagePart part = fusedStagePartForOutputs(stage, group.outputIndices, inputs);
                    ConvenienceRunStage run =
                        broadcastRun(part.stage, part.arguments, buildResolvedBroadcastGroups(part.stage, part.arguments));
                    // The part is moved only after its kernel and dims have been derived from it.
                    // Launches split from one stage share its stage index, so positions in the
                    // plan's list need not match compiled stage positions.
                    run.part = std::make_shared<const CompiledExecutionStage>(std::move(part.stage));
                    plan->stages.push_back(std::move(run));
                }
            } else {
                plan->stages.push_back(broadcastRun(stage, inputs, std::move(groups)));
            }
            continue;
        }
        ConvenienceRunStage run;
        run.stageIndex = index;
        for (size_t output = 0; output < stage.outputs.size(); ++output) {
            run.outputDims.push_back(resolveOutputDimsForStageOutput(stage, output, inputs));
            checkRequested(stage.outputs[output], run.outputDims.back());
        }
        // One count serves the whole launch, taken from the first output: dims {4, 3} give 12, and
        // a stage without outputs gets 0. The count must be known before the kernel is picked, as
        // it decides the counter width.
        run.flatNumel = run.outputDims.empty() ? 0 : numelFromDims(run.outputDims.front());
        run.flatKernel = selectFlatCompiledEquation(stage, signature, run.flatNumel);
        plan->stages.push_back(std::move(run));
    }
    runPlanCache->put(key, plan);
    return plan;
}

std::shared_ptr<const PreparedConvenienceRunPlan> FusedEquation::prepareConvenienceRunPlanForInputs(
    const TensorMap &tensors, const ScalarMap &scalars, const TensorScalarMap &tensorScalars) const {
    return prepareConvenienceRunPlan(bindRootInputsForCompilation(tensors, scalars, tensorScalars, {}));
}

}  // namespace VexaImplementation
