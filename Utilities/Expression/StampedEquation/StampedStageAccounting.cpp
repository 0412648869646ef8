// Checked counting and the ragged runtime accountings; see StampedStageAccounting.h.
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// Declared noreturn so that the checked helpers can go straight on to their arithmetic after
// calling it.
[[noreturn]] void throwCountOverflow(const char *what) {
    throw std::runtime_error(std::string("FLOP count overflow in ") + what + ".");
}

std::optional<uint64_t> evaluateRaggedAccounting(const Tensor &carrier, uint64_t rowCount, uint64_t valueCapacity,
                                                 uint64_t countPerValue, uint64_t fixedCount,
                                                 uint64_t numValidExamples, const char *label) noexcept {
    // An unknown active count stays absent, so that it is not mistaken for a known count of zero.
    const std::optional<uint64_t> active =
        runtimeRaggedActiveValueCount(carrier, rowCount, valueCapacity, numValidExamples);
    if (!active.has_value())
        return std::nullopt;
    // An empty batch costs nothing at all, so fixedCount is left out too. With 10 active values,
    // countPerValue 3 and fixedCount 5 the result is 35; with 0 active values it is 0, not 5.
    if (*active == 0)
        return 0;
    // The checked helpers throw on overflow and this function is noexcept, so the exception has to
    // be turned into an absent count here or the process would terminate.
    try {
        return raggedFlopCheckedAdd(raggedFlopCheckedMul(*active, countPerValue, label), fixedCount, label);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

uint64_t raggedFlopCheckedMul(uint64_t a, uint64_t b, const char *what) {
    // Compares by division because the product itself would wrap. For a = 2 and b = 2^63 the limit
    // is 2^63 - 1, so b is refused. The test for zero guards the division.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throwCountOverflow(what);
    return a * b;
}

uint64_t raggedFlopCheckedAdd(uint64_t a, uint64_t b, const char *what) {
    // The subtraction cannot wrap, whereas testing a + b would come after the overflow.
    if (b > std::numeric_limits<uint64_t>::max() - a)
        throwCountOverflow(what);
    return a + b;
}

uint64_t logicalTensorBytesForElements(uint64_t elements, DataType dtype, const char *what) {
    const double size = TensorDescriptor::getElementSizeInBytes(dtype);
    // The size is a double, so a type smaller than a byte shows up as a fraction. The negated
    // comparison also rejects NaN.
    if (!(size >= 1.0) || std::floor(size) != size)
        throw std::runtime_error(std::string(what) + " requires a whole-byte logical tensor dtype.");
    return raggedFlopCheckedMul(elements, static_cast<uint64_t>(size), what);
}

std::optional<uint64_t> runtimeRaggedActiveValueCount(const Tensor &carrier, uint64_t rowCount, uint64_t valueCapacity,
                                                      uint64_t numValidExamples) noexcept {
    if (rowCount == 0 || valueCapacity == 0)
        return std::nullopt;
    try {
        std::optional<uint64_t> active;
        // Zero and rowCount both mean the whole batch and read the total; a smaller number reads
        // one row offset. With offsets 0, 3, 7 and two rows, one valid example gives 3 and two
        // give 7.
        if (numValidExamples == 0 || numValidExamples == rowCount)
            active = RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(carrier);
        else if (numValidExamples > rowCount)
            return std::nullopt;
        else
            active = RowPartitionRuntime::getPublishedHostOffsetIfAvailable(carrier, numValidExamples);
        // A count above the stamped capacity cannot describe these tensors, so it is treated as
        // unknown and not clamped.
        if (!active.has_value() || *active > valueCapacity)
            return std::nullopt;
        return active;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<uint64_t> RuntimeRaggedFusedFlopAccounting::runtimeLogicalFlopCount(
    uint64_t numValidExamples) const noexcept {
    return evaluateRaggedAccounting(carrier, rowCount, valueCapacity, countPerValue, fixedCount, numValidExamples,
                                    "RuntimeRaggedFusedFlopAccounting");
}

std::optional<uint64_t> RuntimeRaggedFusedByteAccounting::runtimeLogicalByteCount(
    uint64_t numValidExamples) const noexcept {
    return evaluateRaggedAccounting(carrier, rowCount, valueCapacity, countPerValue, fixedCount, numValidExamples,
                                    "RuntimeRaggedFusedByteAccounting");
}

}  // namespace VexaImplementation
