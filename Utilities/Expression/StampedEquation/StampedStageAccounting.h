// Logical work of stamped stages: checked counting helpers and the per-batch accountings of stages
// over ragged values.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <optional>

namespace VexaImplementation {

// Note [Logical work of a run]
// Training reports the work of the valid part of each batch. A stage's count takes
// `numValidExamples`, the number of leading batch rows that hold valid examples in this run (0 means
// the whole stamped batch). A count is absent when the work is fixed by the stamped shapes or the
// runtime state it needs is not known; the plan then falls back to the stage record's fixed counts.

/// a * b; std::runtime_error "FLOP count overflow in <what>." when the product leaves 64 bits.
uint64_t raggedFlopCheckedMul(uint64_t a, uint64_t b, const char *what);
/// a + b, with the same check and message.
uint64_t raggedFlopCheckedAdd(uint64_t a, uint64_t b, const char *what);

/// `elements` times the element size of `dtype`. std::runtime_error "<what> requires a whole-byte
/// logical tensor dtype." for a sub-byte size, the overflow message of raggedFlopCheckedMul, and the
/// descriptor's unreachable error for a type without a size (tf32).
uint64_t logicalTensorBytesForElements(uint64_t elements, DataType dtype, const char *what);

/// The packed values held by the first `numValidExamples` rows (all rows for 0 or `rowCount`) of the
/// row partition published on `carrier`'s memory for the current batch. Absent when `rowCount` or
/// `valueCapacity` is 0, nothing is published, `numValidExamples` exceeds `rowCount`, the count
/// exceeds `valueCapacity`, or reading the state fails in any way. Never throws.
std::optional<uint64_t> runtimeRaggedActiveValueCount(const Tensor &carrier, uint64_t rowCount, uint64_t valueCapacity,
                                                      uint64_t numValidExamples) noexcept;

/// Work that grows with the active packed values of a ragged batch: active * countPerValue +
/// fixedCount, or 0 with no active value. Copyable.
struct RuntimeRaggedFusedFlopAccounting {
    /// The offsets tensor whose memory carries the published row partition.
    Tensor carrier;
    uint64_t rowCount = 0;
    /// The most packed values the stamped tensors hold.
    uint64_t valueCapacity = 0;
    uint64_t countPerValue = 0;
    /// Added once whenever at least one value is active.
    uint64_t fixedCount = 0;

    /// Absent when the active count is; overflow also gives absent. Never throws.
    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const noexcept;
};

/// The same for bytes; only the label of its overflow check differs.
struct RuntimeRaggedFusedByteAccounting {
    Tensor carrier;
    uint64_t rowCount = 0;
    uint64_t valueCapacity = 0;
    uint64_t countPerValue = 0;
    uint64_t fixedCount = 0;

    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const noexcept;
};

}  // namespace VexaImplementation
