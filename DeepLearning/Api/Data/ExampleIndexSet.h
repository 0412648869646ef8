// An ordered, immutable selection of example (row) numbers of one dataset.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Vexa {

/// The indices start, start + stride, ..., start + (count - 1) × stride, in that order.
struct ExampleIndexRange {
    uint64_t start = 0;
    uint64_t count = 0;
    uint64_t stride = 1;

    /// The index at position i; std::out_of_range when i >= count.
    uint64_t at(uint64_t i) const;
    /// The last index; throws for an empty range.
    uint64_t last() const;
    bool operator==(const ExampleIndexRange &other) const = default;
};

/// Either an explicit list of indices or a list of arithmetic ranges, so that a partition of many
/// millions of rows costs a few words. Copies share the storage; nothing changes after construction,
/// so a set may be read from any thread.
class ExampleIndexSet {
   public:
    /// The ranges in the caller's order and their cumulative ends (entry k: total count of ranges 0..k).
    struct RangeStorage {
        std::vector<ExampleIndexRange> ranges;
        std::vector<uint64_t> cumulativeEnds;
    };

    /// An explicit set: any values, duplicates included (a split manifest checks them).
    explicit ExampleIndexSet(std::vector<uint64_t> indices);
    /// A range-backed set; ranges must be non-empty, strided by at least 1 and share no index.
    explicit ExampleIndexSet(std::vector<ExampleIndexRange> ranges);

    static ExampleIndexSet contiguous(uint64_t start, uint64_t count);
    static ExampleIndexSet strided(uint64_t start, uint64_t count, uint64_t stride);

    uint64_t size() const { return numPositions; }
    bool empty() const { return numPositions == 0; }
    bool isRangeBacked() const { return rangeStorage != nullptr; }
    /// Throws std::runtime_error for an explicit set.
    const std::vector<ExampleIndexRange> &getRanges() const;
    /// The index at position p, in O(log ranges); std::out_of_range when p >= size().
    uint64_t at(uint64_t position) const;
    /// Every index in order.
    std::vector<uint64_t> materialize() const;
    /// The same index at every position.
    bool operator==(const ExampleIndexSet &other) const;

   private:
    std::shared_ptr<const std::vector<uint64_t>> explicitIndices;
    std::shared_ptr<const RangeStorage> rangeStorage;
    uint64_t numPositions = 0;
};

}  // namespace Vexa
