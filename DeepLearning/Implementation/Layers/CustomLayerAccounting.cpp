// The logical work of a custom layer's passes, read from the plans of the variant each application
// runs.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

uint64_t checkedFlopAdd(uint64_t a, uint64_t b) {
    if (a > std::numeric_limits<uint64_t>::max() - b)
        throw std::runtime_error("CustomLayer logical FLOP count overflow.");
    return a + b;
}

}  // namespace

const CustomLayer::StampedExecutionVariant *CustomLayer::accountingVariant(uint32_t application,
                                                                           bool forwardCounts) const {
    const ApplicationState &state = applications[application];
    uint32_t v = activeTrainingExecutionVariant;
    if (state.passForwardVariant.has_value())
        v = *state.passForwardVariant;
    else if (forwardCounts && state.lastCompletedForwardVariant.has_value())
        v = *state.lastCompletedForwardVariant;
    const auto found = state.stampedVariants.find(v);
    return found == state.stampedVariants.end() ? nullptr : &found->second;
}

uint64_t CustomLayer::physicalBatchCapacity(uint32_t application) const {
    if (fixedBatchCapacity.has_value())
        return *fixedBatchCapacity;
    for (uint32_t p = 0; p < inputNames.size(); ++p) {
        const uint32_t flat = inputFlatIndex(application, p);
        if (!batchIncludedInputs[p] && flat < featureInputs.size() && featureInputs[flat].has_value() &&
            !featureInputs[flat]->getDimensions().empty())
            return featureInputs[flat]->getDimensions().front();
    }
    return 1;
}

uint64_t CustomLayer::flopCountForward(uint64_t validExampleCount) {
    uint64_t flops = 0;
    for (uint32_t a = 0; a < applications.size(); ++a) {
        const StampedExecutionVariant *record = accountingVariant(a, true);
        if (record != nullptr && record->forwardPlan != nullptr)
            flops = checkedFlopAdd(flops, record->forwardPlan->logicalFlopCount(
                                              validExampleCount == 0 ? physicalBatchCapacity(a) : validExampleCount));
    }
    return flops;
}

uint64_t CustomLayer::flopCountBackward(uint64_t validExampleCount) {
    // A native shared backward plan counts whole. The clear plan runs once per step, without the
    // fused optimizer work it carries; every further application runs the accumulate plan.
    uint64_t flops = 0;
    bool clearCounted = false;
    for (uint32_t a = 0; a < applications.size(); ++a) {
        const StampedExecutionVariant *record = accountingVariant(a, false);
        if (record == nullptr)
            continue;
        const uint64_t n = validExampleCount == 0 ? physicalBatchCapacity(a) : validExampleCount;
        if (record->nativeSharedBackwardPlan != nullptr) {
            flops = checkedFlopAdd(flops, record->nativeSharedBackwardPlan->logicalFlopCount(n));
        } else if (record->genericSharedBackwardClear == nullptr) {
            if (record->backwardPlan != nullptr)
                flops = checkedFlopAdd(flops, record->backwardPlan->logicalFlopCount(n));
        } else if (!clearCounted) {
            const uint64_t clear = record->genericSharedBackwardClear->logicalFlopCount(n);
            if (clear < record->fusedOptimizerLogicalFlops)
                throw std::runtime_error(
                    "CustomLayer fused optimizer logical FLOPs exceed the combined shared-backward logical FLOPs.");
            flops = checkedFlopAdd(flops, clear - record->fusedOptimizerLogicalFlops);
            clearCounted = true;
        } else if (record->genericSharedBackwardAccumulate != nullptr) {
            flops = checkedFlopAdd(flops, record->genericSharedBackwardAccumulate->logicalFlopCount(n));
        }
    }
    return flops;
}

uint64_t CustomLayer::flopCountForward() { return flopCountForward(0); }
uint64_t CustomLayer::flopCountBackward() { return flopCountBackward(0); }

uint64_t CustomLayer::batchSizeForFlopEstimate() const {
    if (fixedBatchCapacity.has_value())
        return *fixedBatchCapacity;
    const auto firstBatch = [](const std::unordered_map<std::string, Tensor> &tensors) -> std::optional<uint64_t> {
        for (const auto &[name, tensor] : tensors) {
            const std::vector<uint64_t> dimensions = tensor.getDimensions();
            if (!dimensions.empty() && dimensions.front() != 0)
                return dimensions.front();
        }
        return std::nullopt;
    };
    for (const ApplicationState &state : applications) {
        if (const std::optional<uint64_t> batch = firstBatch(state.forwardOutputs))
            return *batch;
        if (const std::optional<uint64_t> batch = firstBatch(state.forwardInputs))
            return *batch;
    }
    return 1;
}

uint64_t CustomLayer::floatingPointOperationsPerExampleForward() {
    const uint64_t batch = batchSizeForFlopEstimate();
    return batch == 0 ? 0 : flopCountForward() / batch;
}

uint64_t CustomLayer::floatingPointOperationsPerExampleBackward() {
    const uint64_t batch = batchSizeForFlopEstimate();
    return batch == 0 ? 0 : flopCountBackward() / batch;
}

uint64_t CustomLayer::logicalByteCountForward(uint64_t validExampleCount) {
    uint64_t bytes = 0;
    for (uint32_t a = 0; a < applications.size(); ++a) {
        const StampedExecutionVariant *record = accountingVariant(a, true);
        if (record != nullptr && record->forwardPlan != nullptr)
            bytes = checkedLogicalByteAdd(bytes,
                                          record->forwardPlan->logicalByteCount(
                                              validExampleCount == 0 ? physicalBatchCapacity(a) : validExampleCount),
                                          "CustomLayer forward");
    }
    return bytes;
}

uint64_t CustomLayer::logicalByteCountBackward(uint64_t validExampleCount) {
    uint64_t bytes = 0;
    bool clearCounted = false;
    for (uint32_t a = 0; a < applications.size(); ++a) {
        const StampedExecutionVariant *record = accountingVariant(a, false);
        if (record == nullptr)
            continue;
        const uint64_t n = validExampleCount == 0 ? physicalBatchCapacity(a) : validExampleCount;
        if (record->nativeSharedBackwardPlan != nullptr) {
            bytes = checkedLogicalByteAdd(bytes, record->nativeSharedBackwardPlan->logicalByteCount(n),
                                          "CustomLayer backward");
        } else if (record->genericSharedBackwardClear == nullptr) {
            if (record->backwardPlan != nullptr)
                bytes = checkedLogicalByteAdd(bytes, record->backwardPlan->logicalByteCount(n), "CustomLayer backward");
        } else if (!clearCounted) {
            const uint64_t clear = record->genericSharedBackwardClear->logicalByteCount(n);
            if (clear < record->fusedOptimizerLogicalBytes)
                throw std::runtime_error(
                    "CustomLayer fused optimizer logical bytes exceed the combined shared-backward logical bytes.");
            bytes = checkedLogicalByteAdd(bytes, clear - record->fusedOptimizerLogicalBytes, "CustomLayer backward");
            clearCounted = true;
        } else if (record->genericSharedBackwardAccumulate != nullptr) {
            bytes = checkedLogicalByteAdd(bytes, record->genericSharedBackwardAccumulate->logicalByteCount(n),
                                          "CustomLayer backward");
        }
    }
    return bytes;
}

}  // namespace VexaImplementation
