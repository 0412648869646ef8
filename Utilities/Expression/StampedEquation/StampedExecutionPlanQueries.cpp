// What a stamped plan answers without running: its single output, its runtime scalars and the logical
// work of a run (Note [Logical work of a run]).
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

/// The first flop count `stage` knows for a run over `numValidExamples` rows: its ragged runtime
/// accounting, its operation's own count, its fixed logical count, its ragged whole-batch accounting,
/// its operation's whole-batch count, then its fixed flop count.
uint64_t stageLogicalFlops(const StampedExecutionStage &stage, uint64_t numValidExamples) {
    if (stage.runtime_flop_accounting.has_value())
        if (std::optional<uint64_t> flops = stage.runtime_flop_accounting->runtimeLogicalFlopCount(numValidExamples))
            return *flops;
    if (std::optional<uint64_t> flops = stage.operationLogicalFlopCount(numValidExamples))
        return *flops;
    if (stage.flop_count_override.has_value())
        return *stage.flop_count_override;
    if (stage.flop_accounting.has_value())
        if (std::optional<uint64_t> flops = stage.flop_accounting->runtimeLogicalFlopCount(0))
            return *flops;
    if (std::optional<uint64_t> flops = stage.operationWholeBatchFlopCount())
        return *flops;
    return stage.logical_flop_count;
}

/// The same for bytes: the ragged runtime accounting, the operation's own count, the fixed count.
uint64_t stageLogicalBytes(const StampedExecutionStage &stage, uint64_t numValidExamples) {
    if (stage.runtime_byte_accounting.has_value())
        if (std::optional<uint64_t> bytes = stage.runtime_byte_accounting->runtimeLogicalByteCount(numValidExamples))
            return *bytes;
    if (std::optional<uint64_t> bytes = stage.operationLogicalByteCount(numValidExamples))
        return *bytes;
    return stage.logical_byte_count;
}

}  // namespace

Tensor StampedExecutionPlan::output() const {
    if (outputs.size() != 1)
        throw std::runtime_error(
            "StampedEquation.output() called to return the single output tensor, but there are " +
            std::to_string(outputs.size()) + "output tensors.");
    return outputs.begin()->second;
}

std::unordered_set<std::string> StampedExecutionPlan::runtimeScalarNames() const {
    std::unordered_set<std::string> names;
    for (const StampedExecutionStage &stage : stages)
        names.merge(runtimeScalarNamesForStage(stage));
    return names;
}

bool StampedExecutionPlan::requiresRuntimeScalars() const { return !runtimeScalarNames().empty(); }

uint64_t StampedExecutionPlan::logicalFlopCount(uint64_t numValidExamples) const {
    uint64_t total = 0;
    for (const StampedExecutionStage &stage : stages) {
        const uint64_t flops = stageLogicalFlops(stage, numValidExamples);
        if (flops > std::numeric_limits<uint64_t>::max() - total)
            throw std::runtime_error("StampedExecutionPlan::logicalFlopCount overflow.");
        total += flops;
    }
    return total;
}

uint64_t StampedExecutionPlan::logicalByteCount(uint64_t numValidExamples) const {
    uint64_t total = 0;
    for (const StampedExecutionStage &stage : stages) {
        const uint64_t bytes = stageLogicalBytes(stage, numValidExamples);
        if (bytes > std::numeric_limits<uint64_t>::max() - total)
            throw std::runtime_error("StampedExecutionPlan::logicalByteCount overflow.");
        total += bytes;
    }
    return total;
}

}  // namespace VexaImplementation
