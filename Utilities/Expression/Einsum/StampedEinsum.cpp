// Running a stamped einsum and reading how it runs; see StampedEinsum.h.
#include "Utilities/Expression/Einsum/StampedEinsum.h"

#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>

namespace VexaImplementation {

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
    if (this->executionPlan == nullptr)
        throw std::invalid_argument("StampedEinsum requires a stamped Expression execution plan.");
    const bool generic = executionPath == EinsumExecutionPath::Generic;
    const bool hasReason = genericExecutionReason != EinsumGenericExecutionReason::None;
    if (generic && !hasReason)
        throw std::invalid_argument("Generic einsum execution requires an observable generic-execution reason.");
    if (!generic && hasReason)
        throw std::invalid_argument("Optimized einsum execution must not report a generic-execution reason.");
}

void StampedEinsum::runOn(Stream &runStream) const {
    if (!runStream.isInitialized())
        throw std::invalid_argument("StampedEinsum::runOn requires an initialized stream.");
    if (runStream.getGpuNum() != output.getPlacement().getDeviceNum())
        throw std::invalid_argument("StampedEinsum::runOn stream must use the stamped output GPU.");
    executionPlan->runOn(runStream, {});
}

void StampedEinsum::run() { runOn(stream); }

std::vector<std::string> StampedEinsum::getExpressionStageKindNames() const {
    std::vector<std::string> names;
    for (const StampedExecutionStage &stage : executionPlan->getStages())
        names.push_back(stampedExecutionStageKindToString(static_cast<uint32_t>(stage.kind)));
    return names;
}

}  // namespace VexaImplementation
