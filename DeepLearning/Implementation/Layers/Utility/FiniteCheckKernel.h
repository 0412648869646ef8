// Scanning a floating-point GPU buffer for NaN and infinite values, into a device record.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Stream.h"

#include <cstddef>
#include <cstdint>

#define FINITE_CHECK_MAX_REPORTED_INDICES 32

namespace VexaImplementation {

/// Counts and up to 32 samples of the non-finite elements of one check. Same layout on host and
/// device. Kinds: 1 NaN, 2 +infinity, 3 -infinity.
struct FiniteCheckResult {
    uint64_t checkedElements;
    uint64_t nonFiniteCount;
    uint64_t nanCount;
    uint64_t positiveInfinityCount;
    uint64_t negativeInfinityCount;
    uint64_t sampleFlatIndices[FINITE_CHECK_MAX_REPORTED_INDICES];
    uint32_t sampleKinds[FINITE_CHECK_MAX_REPORTED_INDICES];
};
static_assert(offsetof(FiniteCheckResult, sampleFlatIndices) == 40, "the record's layout is shared with device code");
static_assert(sizeof(FiniteCheckResult) == 40 + 8 * 32 + 4 * 32, "the record's layout is shared with device code");

/// Adds the counts and samples of `data` (numElements elements of an fp16, fp32, fp64, fp8 or bf16
/// type) into `result`, a device record the caller zeroed on `stream`. The caller has the GPU
/// current, copies the record back and synchronises; nothing here waits.
void launchFiniteCheck(const void *data, DataType dataType, uint64_t numElements, uint32_t maxReportedIndices,
                       FiniteCheckResult *result, Stream stream);

/// The same over the live prefix of packed ragged values: min(*activeValueCount, maxTotalValues) x
/// elementsPerValue elements, the count (UINT32 or UINT64) read on the device.
void launchRaggedFiniteCheck(const void *data, DataType dataType, const void *activeValueCount,
                             DataType activeValueCountDataType, uint64_t maxTotalValues, uint64_t elementsPerValue,
                             uint32_t maxReportedIndices, FiniteCheckResult *result, Stream stream);

}  // namespace VexaImplementation
