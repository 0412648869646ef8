// Running a stamped einsum and reading how it runs; see StampedEinsum.h.
#include "Utilities/Expression/Einsum/StampedEinsum.h"

#include "Utilities/Expression/StampedEquation/ReductionBuilder.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Expression/StampedEquation/StampedReductionStages.h"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"

#include <stdexcept>

namespace VexaImplementation {

// Holds a finished einsum and runs or inspects it without planning again. The constructor takes
// over the plan, output and execution plan and rejects inconsistent combinations, so the other
// methods use the execution plan without a null check. Running hands the work to that plan, on
// either the stored stream or a caller's stream on the same GPU. The diagnostic methods walk the
// plan's stages and execute nothing, and they throw when a stage lacks the object its kind calls
// for.
StampedEinsum::StampedEinsum(EinsumPlan plan, Tensor output, const Stream &stream, EinsumExecutionPath executionPath,
                             EinsumGenericExecutionReason genericExecutionReason, bool grouped,
                             std::shared_ptr<StampedExecutionPlan> executionPlan)
    : plan(std::move(plan)),
      output(std::move(output)),
      stream(stream),
      executionPath(executionPath),
      genericExecutionReason(genericExecutionReason),
      grouped(grouped),
      executionPlan(std::move(executionPlan)) {
    // Tests the member through this->, because the parameter of the same name has been moved from
    // and would be null even for a valid argument.
    if (this->executionPlan == nullptr)
        throw std::invalid_argument("StampedEinsum requires a stamped Expression execution plan.");
    // Path and reason must agree: Generic needs a reason other than None, and every other path
    // needs None.
    const bool generic = executionPath == EinsumExecutionPath::Generic;
    const bool hasReason = genericExecutionReason != EinsumGenericExecutionReason::None;
    if (generic && !hasReason)
        throw std::invalid_argument("Generic einsum execution requires an observable generic-execution reason.");
    if (!generic && hasReason)
        throw std::invalid_argument("Optimized einsum execution must not report a generic-execution reason.");
}

// Initialization is checked before the stream's GPU number is read. The GPU must match because the
// output tensor was fixed at stamping time and lives on that device.
void StampedEinsum::runOn(Stream &runStream) const {
    if (!runStream.isInitialized())
        throw std::invalid_argument("StampedEinsum::runOn requires an initialized stream.");
    if (runStream.getGpuNum() != output.getPlacement().getDeviceNum())
        throw std::invalid_argument("StampedEinsum::runOn stream must use the stamped output GPU.");
    executionPlan->runOn(runStream, {});
}

// Uses the stream given at stamping. Not const, because runOn takes the stored stream by mutable
// reference.
void StampedEinsum::run() { runOn(stream); }

namespace {

/// The stamped reduction of each reduction stage, with its stage index, in stage order.
std::vector<std::pair<size_t, const StampedReduction *>> reductionStages(const StampedExecutionPlan &plan) {
    // The pointers are borrowed from the plan's stages, so they must not outlive it. Indices count
    // all stages, not just reductions: reductions at positions 1 and 3 are returned with 1 and 3.
    std::vector<std::pair<size_t, const StampedReduction *>> found;
    const std::vector<StampedExecutionStage> &stages = plan.getStages();
    for (size_t i = 0; i < stages.size(); ++i) {
        if (stages[i].kind != StampedExecutionStage::Kind::Reduction)
            continue;
        if (stages[i].reduction == nullptr)
            throw std::runtime_error("Reduction execution stage is missing its stamped reduction.");
        found.emplace_back(i, stages[i].reduction.get());
    }
    return found;
}

// Throws rather than returning a default, so a reduction without a CUB backend cannot be mistaken
// for one with a known path.
CubReductionPath backendPath(const StampedReduction &reduction) {
    if (reduction.getCubReduction() == nullptr)
        throw std::runtime_error("StampedReduction has no CUB reduction backend.");
    return reduction.getCubReduction()->getGeometry().path;
}

}  // namespace

// Counts only stages of kind Reduction. It collects the paths to answer, so it also throws if one
// of those stages has no CUB backend.
bool StampedEinsum::usesStandaloneReduction() const { return !getStandaloneReductionPaths().empty(); }

std::vector<CubReductionPath> StampedEinsum::getStandaloneReductionPaths() const {
    std::vector<CubReductionPath> paths;
    for (const auto &[index, reduction] : reductionStages(*executionPlan))
        paths.push_back(backendPath(*reduction));
    return paths;
}

// Gives nullopt for no reduction stage and the path for exactly one. Two or more throw, even if
// their paths are equal, because a single value could not stand for them all.
std::optional<CubReductionPath> StampedEinsum::getStandaloneReductionPath() const {
    const std::vector<CubReductionPath> paths = getStandaloneReductionPaths();
    if (paths.size() > 1)
        throw std::runtime_error(
            "StampedEinsum has multiple standalone Expression reduction stages; use getStandaloneReductionPaths().");
    if (paths.empty())
        return std::nullopt;
    return paths.front();
}

std::vector<StampedReductionStageDiagnostic> StampedEinsum::getStandaloneReductionDiagnostics() const {
    std::vector<StampedReductionStageDiagnostic> diagnostics;
    for (const auto &[index, reduction] : reductionStages(*executionPlan)) {
        // Checked before the cast below, which would otherwise silently wrap a large index.
        if (index > UINT32_MAX)
            throw std::overflow_error("Reduction stage index exceeds uint32 diagnostic representation.");
        const std::shared_ptr<BuiltReduction> &built = reduction->getBuiltReduction();
        if (built == nullptr || reduction->getCubReduction() == nullptr)
            throw std::runtime_error("StampedReduction diagnostic requires a complete stamped reduction.");
        // The path comes from the CUB geometry, while dimensions, strides and axes come from the
        // key of the built reduction, which is why both objects are required above.
        diagnostics.push_back({static_cast<uint32_t>(index), backendPath(*reduction), built->key.input_dims,
                               built->key.input_strides, built->key.reduction_axes});
    }
    return diagnostics;
}

std::vector<ExpressionMatmulStageDiagnostic> StampedEinsum::getExpressionMatmulStageDiagnostics() const {
    std::vector<ExpressionMatmulStageDiagnostic> diagnostics;
    const std::vector<StampedExecutionStage> &stages = executionPlan->getStages();
    for (size_t i = 0; i < stages.size(); ++i) {
        const StampedExecutionStage &stage = stages[i];
        if (stage.kind != StampedExecutionStage::Kind::Matmul)
            continue;
        if (stage.matmul == nullptr)
            throw std::runtime_error("Matmul execution stage is missing its stamped matmul.");
        // The schedule is indexed by the position among all stages, so i must not be replaced by a
        // count of matmul stages. at() throws if the schedule has no entry for it.
        const uint32_t streamIndex = executionPlan->getSchedule().stage_stream_indices.at(i);
        diagnostics.push_back({static_cast<uint32_t>(i), static_cast<int32_t>(streamIndex),
                               static_cast<uint64_t>(stage.dependency_stage_indices.size()),
                               stage.matmul->kernelDiagnostic()});
    }
    return diagnostics;
}

// Gives one name per stage in stage order, so a position here matches the stage index in the
// diagnostics above.
std::vector<std::string> StampedEinsum::getExpressionStageKindNames() const {
    std::vector<std::string> names;
    for (const StampedExecutionStage &stage : executionPlan->getStages())
        names.push_back(stampedExecutionStageKindToString(static_cast<uint32_t>(stage.kind)));
    return names;
}

}  // namespace VexaImplementation
