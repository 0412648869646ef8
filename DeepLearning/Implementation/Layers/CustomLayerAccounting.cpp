// The logical work of a custom layer's passes, read from the plans of the variant each application
// runs.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Comparing a with the maximum minus b keeps the test itself from wrapping, since a + b overflows
// exactly when a is larger than that difference. With b = 1, the largest uint64_t is rejected and
// the value just below it passes, giving the maximum.
uint64_t checkedFlopAdd(uint64_t a, uint64_t b) {
    if (a > std::numeric_limits<uint64_t>::max() - b)
        throw std::runtime_error("CustomLayer logical FLOP count overflow.");
    return a + b;
}

/// What the FLOP and the byte counts of a pass differ in: what a plan counts, the fused optimizer's
/// share of a shared-backward clear plan, and how a sum is checked.
struct FlopCount {
    static constexpr const char *fusedOptimizerExcess =
        "CustomLayer fused optimizer logical FLOPs exceed the combined shared-backward logical FLOPs.";
    static uint64_t of(const StampedExecutionPlan &plan, uint64_t n) { return plan.logicalFlopCount(n); }
    template <typename Variant>
    static uint64_t fusedOptimizerShare(const Variant &record) {
        return record.fusedOptimizerLogicalFlops;
    }
    // The third parameter is ignored because checkedFlopAdd throws one fixed message. It is there
    // so that forwardWork and backwardWork can call add the same way on either count type.
    static uint64_t add(uint64_t sum, uint64_t addend, const char *) { return checkedFlopAdd(sum, addend); }
};

struct ByteCount {
    static constexpr const char *fusedOptimizerExcess =
        "CustomLayer fused optimizer logical bytes exceed the combined shared-backward logical bytes.";
    static uint64_t of(const StampedExecutionPlan &plan, uint64_t n) { return plan.logicalByteCount(n); }
    template <typename Variant>
    static uint64_t fusedOptimizerShare(const Variant &record) {
        return record.fusedOptimizerLogicalBytes;
    }
    static uint64_t add(uint64_t sum, uint64_t addend, const char *pass) {
        return Layer::checkedLogicalByteAdd(sum, addend, pass);
    }
};

/// The forward work of every application: its variant's forward plan over the valid examples (0: the
/// application's batch capacity). `variantOf(a)` is the accounted variant or null.
template <typename Count, typename VariantOf, typename CapacityOf>
uint64_t forwardWork(size_t applicationCount, uint64_t validExampleCount, VariantOf variantOf, CapacityOf capacityOf) {
    uint64_t total = 0;
    for (uint32_t a = 0; a < applicationCount; ++a) {
        const auto *record = variantOf(a);
        // An application without an accounted variant or forward plan adds nothing and raises no
        // error, so the total covers just the applications that have a plan.
        if (record != nullptr && record->forwardPlan != nullptr)
            total = Count::add(total,
                               Count::of(*record->forwardPlan, validExampleCount == 0 ? capacityOf(a) : validExampleCount),
                               "CustomLayer forward");
    }
    return total;
}

/// The backward work of every application. A native shared backward plan counts whole. The clear
/// plan runs once per step, without the fused optimizer work it carries; every further application
/// runs the accumulate plan.
template <typename Count, typename VariantOf, typename CapacityOf>
uint64_t backwardWork(size_t applicationCount, uint64_t validExampleCount, VariantOf variantOf, CapacityOf capacityOf) {
    uint64_t total = 0;
    // Shared across the loop so that one application pays for the clear plan. For three
    // applications with a clear count of 100, an optimizer share of 30 and an accumulate count of
    // 80, the total is 70 + 80 + 80 = 230.
    bool clearCounted = false;
    for (uint32_t a = 0; a < applicationCount; ++a) {
        const auto *record = variantOf(a);
        if (record == nullptr)
            continue;
        // The capacity is asked for per application, because without a fixed capacity their inputs
        // may have different leading dimensions.
        const uint64_t n = validExampleCount == 0 ? capacityOf(a) : validExampleCount;
        // The native plan takes precedence over the generic ones, and counting it leaves
        // clearCounted alone, so a later application with a generic clear plan still counts that
        // plan.
        if (record->nativeSharedBackwardPlan != nullptr) {
            total = Count::add(total, Count::of(*record->nativeSharedBackwardPlan, n), "CustomLayer backward");
        } else if (record->genericSharedBackwardClear == nullptr) {
            if (record->backwardPlan != nullptr)
                total = Count::add(total, Count::of(*record->backwardPlan, n), "CustomLayer backward");
        } else if (!clearCounted) {
            const uint64_t clear = Count::of(*record->genericSharedBackwardClear, n);
            // The subtraction below is unsigned; a share larger than the clear count would wrap to
            // a huge total instead of going negative.
            if (clear < Count::fusedOptimizerShare(*record))
                throw std::runtime_error(Count::fusedOptimizerExcess);
            total = Count::add(total, clear - Count::fusedOptimizerShare(*record), "CustomLayer backward");
            clearCounted = true;
        } else if (record->genericSharedBackwardAccumulate != nullptr) {
            total = Count::add(total, Count::of(*record->genericSharedBackwardAccumulate, n), "CustomLayer backward");
        }
    }
    return total;
}

}  // namespace

// passForwardVariant wins for both directions. Without it, forward counts use the last completed
// forward variant if there is one, and everything else uses activeTrainingExecutionVariant. The
// result points into stampedVariants, so it must not be kept past the removal of that entry; null
// means the chosen variant was not stamped. The application index is not checked here.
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

// A fixed capacity wins. Otherwise the leading dimension of the first connected input that is not
// marked batch-included is used: if port 0 is batch-included and port 1 has shape [32, 128], the
// result is 32. With no such input it is 1.
uint64_t CustomLayer::physicalBatchCapacity(uint32_t application) const {
    if (fixedBatchCapacity.has_value())
        return *fixedBatchCapacity;
    for (uint32_t p = 0; p < inputNames.size(); ++p) {
        // batchIncludedInputs is indexed by port, featureInputs by the flat index over
        // applications and ports; the two must not be swapped.
        const uint32_t flat = inputFlatIndex(application, p);
        if (!batchIncludedInputs[p] && flat < featureInputs.size() && featureInputs[flat].has_value() &&
            !featureInputs[flat]->getDimensions().empty())
            return featureInputs[flat]->getDimensions().front();
    }
    return 1;
}

uint64_t CustomLayer::flopCountForward(uint64_t validExampleCount) {
    return forwardWork<FlopCount>(
        applications.size(), validExampleCount, [this](uint32_t a) { return accountingVariant(a, true); },
        [this](uint32_t a) { return physicalBatchCapacity(a); });
}

// Passing false skips lastCompletedForwardVariant, so a finished forward pass in another variant
// does not change which backward plans are counted.
uint64_t CustomLayer::flopCountBackward(uint64_t validExampleCount) {
    return backwardWork<FlopCount>(
        applications.size(), validExampleCount, [this](uint32_t a) { return accountingVariant(a, false); },
        [this](uint32_t a) { return physicalBatchCapacity(a); });
}

uint64_t CustomLayer::flopCountForward() { return flopCountForward(0); }
uint64_t CustomLayer::flopCountBackward() { return flopCountBackward(0); }

// Outputs are searched before inputs, application by application. The maps are unordered, so if
// tensors in one map have different leading dimensions, which one decides is unspecified.
uint64_t CustomLayer::batchSizeForFlopEstimate() const {
    if (fixedBatchCapacity.has_value())
        return *fixedBatchCapacity;
    const auto firstBatch = [](const std::unordered_map<std::string, Tensor> &tensors) -> std::optional<uint64_t> {
        for (const auto &[name, tensor] : tensors) {
            const std::vector<uint64_t> dimensions = tensor.getDimensions();
            // Scalars and empty batches are passed over, so a zero can reach the callers just from
            // fixedBatchCapacity.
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
    // The numerator sums all applications at full batch capacity, and the division truncates: 1000
    // operations over a batch of 32 give 31. The zero test guards the division.
    return batch == 0 ? 0 : flopCountForward() / batch;
}

uint64_t CustomLayer::floatingPointOperationsPerExampleBackward() {
    const uint64_t batch = batchSizeForFlopEstimate();
    return batch == 0 ? 0 : flopCountBackward() / batch;
}

uint64_t CustomLayer::logicalByteCountForward(uint64_t validExampleCount) {
    return forwardWork<ByteCount>(
        applications.size(), validExampleCount, [this](uint32_t a) { return accountingVariant(a, true); },
        [this](uint32_t a) { return physicalBatchCapacity(a); });
}

// Follows the same variant choice and once-per-step clear rule as flopCountBackward, with
// ByteCount supplying the plan's byte figure and the byte share of the fused optimizer.
uint64_t CustomLayer::logicalByteCountBackward(uint64_t validExampleCount) {
    return backwardWork<ByteCount>(
        applications.size(), validExampleCount, [this](uint32_t a) { return accountingVariant(a, false); },
        [this](uint32_t a) { return physicalBatchCapacity(a); });
}

}  // namespace VexaImplementation
