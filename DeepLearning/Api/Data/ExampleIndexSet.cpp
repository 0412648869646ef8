// See ExampleIndexSet.h.
#include "DeepLearning/Api/Data/ExampleIndexSet.h"

#include "Utilities/Data/CheckedArithmetic.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace Vexa {

namespace {

using Unsigned128 = unsigned __int128;
using Signed128 = __int128;

// Represents an ordered set of example indices either as an explicit list or as arithmetic ranges,
// and maps a position to its index in both forms. The range constructor validates its input,
// records cumulative sizes for the later position lookup, and rejects ranges that share an index
// by solving for their smallest common one instead of listing them. Equality compares the
// resulting index sequences, so the two forms can be equal.
constexpr const char *INDEX_LABEL = "ExampleIndexRange index";

// The inverse of a modulo n (gcd(a, n) = 1, n >= 1), by the extended Euclidean algorithm.
Unsigned128 modularInverse(Unsigned128 a, Unsigned128 n) {
    // Throughout the loop oldR ≡ oldS × a and r ≡ s × a (mod n). When r reaches 0, oldR is the
    // gcd, 1, so oldS is the inverse. For a = 3, n = 7 it ends with oldS = -2, which is returned
    // as 5, and 3 × 5 = 15 ≡ 1.
    Signed128 oldR = static_cast<Signed128>(a % n), r = static_cast<Signed128>(n);
    Signed128 oldS = 1, s = 0;
    while (r != 0) {
        const Signed128 quotient = oldR / r;
        Signed128 next = oldR - quotient * r;
        oldR = r;
        r = next;
        next = oldS - quotient * s;
        oldS = s;
        s = next;
    }
    // The remainder of a negative oldS is negative or zero in C++, hence the added modulus.
    const Signed128 modulus = static_cast<Signed128>(n);
    return static_cast<Unsigned128>(((oldS % modulus) + modulus) % modulus);
}

// Whether two non-empty ranges share an index: the smallest common index not below both starts,
// from the Chinese remainder theorem, must not pass the smaller of the two last indices.
bool rangesShareAnIndex(const ExampleIndexRange &a, uint64_t lastA, const ExampleIndexRange &b, uint64_t lastB) {
    const uint64_t lo = std::max(a.start, b.start);
    const uint64_t hi = std::min(lastA, lastB);
    if (hi < lo)
        return false;
    const uint64_t g = std::gcd(a.stride, b.stride);
    // Signed and wider than 64 bits, because b may start before a.
    const Signed128 difference = static_cast<Signed128>(b.start) - static_cast<Signed128>(a.start);
    // Strides 4 and 6 with starts 0 and 3 give g = 2 and difference 3: one range is even, the
    // other odd, so they never meet.
    if (difference % static_cast<Signed128>(g) != 0)
        return false;
    // x = a.start + a.stride × m with (a.stride / g) × m ≡ difference / g (mod b.stride / g).
    const Unsigned128 n = b.stride / g;
    // With n = 1, a.start already lies on b's progression and m stays 0. For a = 1, 5, 9, … and b
    // = 3, 9, …, g = 2, n = 3 and the residue is 1; the inverse of 2 is 2, so m = 2 and the common
    // index is 1 + 4 × 2 = 9.
    Unsigned128 m = 0;
    if (n > 1) {
        const Signed128 signedN = static_cast<Signed128>(n);
        const Unsigned128 residue = static_cast<Unsigned128>(((difference / static_cast<Signed128>(g)) % signedN + signedN) % signedN);
        m = residue * modularInverse(a.stride / g, n) % n;
    }
    const Unsigned128 stepsFromA = static_cast<Unsigned128>(a.stride) * m;
    // hi is at least lo, and so at least a.start, which keeps this subtraction from wrapping.
    if (stepsFromA > hi - a.start)
        return false;
    Unsigned128 common = a.start + stepsFromA;  // the smallest common index not below a.start
    if (common < lo) {
        // Common indices repeat at the least common multiple of the strides. For a = 0, 4, 8, …
        // and b = 10, 16, …, common is 4, lo is 10 and the period is 12, so rounding up gives 16;
        // with hi below 16 there is no match.
        const Unsigned128 period = static_cast<Unsigned128>(a.stride / g) * b.stride;
        if (period > hi - common)
            return false;
        common += (static_cast<Unsigned128>(lo) - common + period - 1) / period * period;
    }
    return common <= hi;
}

}  // namespace

uint64_t ExampleIndexRange::at(uint64_t i) const {
    if (i >= count)
        throw std::out_of_range("ExampleIndexRange position is outside the range.");
    return VexaImplementation::checkedAdd(start, VexaImplementation::checkedMul(i, stride, INDEX_LABEL), INDEX_LABEL);
}

// The range {10, 4, 3} ends at 10 + 3 × 3 = 19. An empty range is refused because count - 1 would
// wrap.
uint64_t ExampleIndexRange::last() const {
    if (count == 0)
        throw std::runtime_error("ExampleIndexRange empty ranges do not have a last index.");
    return VexaImplementation::checkedAdd(start, VexaImplementation::checkedMul(count - 1, stride, INDEX_LABEL),
                                          INDEX_LABEL);
}

// Keeps the given order and does not look for duplicates. The size is read from the stored vector,
// so explicitIndices must be initialised before numPositions.
ExampleIndexSet::ExampleIndexSet(std::vector<uint64_t> indices)
    : explicitIndices(std::make_shared<const std::vector<uint64_t>>(std::move(indices))),
      numPositions(explicitIndices->size()) {}

// Positions follow the order in which the ranges are passed, not their starts. An empty vector
// gives an empty set.
ExampleIndexSet::ExampleIndexSet(std::vector<ExampleIndexRange> ranges) {
    auto storage = std::make_shared<RangeStorage>();
    std::vector<uint64_t> lasts;
    lasts.reserve(ranges.size());
    for (size_t k = 0; k < ranges.size(); ++k) {
        const ExampleIndexRange &range = ranges[k];
        if (range.count == 0)
            throw std::runtime_error("ExampleIndexSet ranges must have count >= 1.");
        if (range.stride == 0)
            throw std::runtime_error("ExampleIndexSet ranges must have stride >= 1.");
        lasts.push_back(range.last());
        numPositions = VexaImplementation::checkedAdd(numPositions, range.count, "ExampleIndexSet size");
        // Counts 3 and 2 give the ends 3 and 5, which at() searches.
        storage->cumulativeEnds.push_back(numPositions);
    }
    // Sweep in order of start: only ranges whose [start, last] spans overlap can share an index, so
    // each range is compared with those still open where it starts. Disjoint contiguous ranges keep
    // at most one open; strided ranges interleaved over one span are compared among themselves.
    std::vector<size_t> order(ranges.size());
    // Sorts subscripts rather than the ranges, because reordering the ranges would change which
    // index each position maps to.
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
    std::vector<size_t> open;
    for (size_t k : order) {
        // Later starts are no smaller, so a range that ended before this one cannot meet any that
        // follow.
        std::erase_if(open, [&](size_t j) { return lasts[j] < ranges[k].start; });
        for (size_t j : open)
            if (rangesShareAnIndex(ranges[j], lasts[j], ranges[k], lasts[k]))
                throw std::runtime_error("ExampleIndexSet ranges must not contain duplicate row indices.");
        open.push_back(k);
    }
    // Moved only now, since the sweep above still reads the ranges.
    storage->ranges = std::move(ranges);
    rangeStorage = std::move(storage);
}

ExampleIndexSet ExampleIndexSet::contiguous(uint64_t start, uint64_t count) {
    // An empty set is stored as no ranges, because the constructor refuses a range of count 0.
    if (count == 0)
        return ExampleIndexSet(std::vector<ExampleIndexRange>{});
    return ExampleIndexSet(std::vector<ExampleIndexRange>{{start, count, 1}});
}

ExampleIndexSet ExampleIndexSet::strided(uint64_t start, uint64_t count, uint64_t stride) {
    // Tested before the count, so a zero stride is refused even for an empty set.
    if (stride == 0)
        throw std::runtime_error("ExampleIndexSet stride must be >= 1.");
    if (count == 0)
        return ExampleIndexSet(std::vector<ExampleIndexRange>{});
    return ExampleIndexSet(std::vector<ExampleIndexRange>{{start, count, stride}});
}

const std::vector<ExampleIndexRange> &ExampleIndexSet::getRanges() const {
    if (!rangeStorage)
        throw std::runtime_error("ExampleIndexSet is explicitly indexed rather than range-backed.");
    return rangeStorage->ranges;
}

uint64_t ExampleIndexSet::at(uint64_t position) const {
    if (position >= numPositions)
        throw std::out_of_range("ExampleIndexSet position is outside the set.");
    if (explicitIndices)
        return (*explicitIndices)[position];
    const std::vector<uint64_t> &ends = rangeStorage->cumulativeEnds;
    // Finds the first end greater than the position. With ends 3 and 5, position 2 falls in range
    // 0, while position 3 falls in range 1 at offset 3 - 3 = 0.
    const size_t k = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), position) - ends.begin());
    const uint64_t base = k == 0 ? 0 : ends[k - 1];
    return rangeStorage->ranges[k].at(position - base);
}

std::vector<uint64_t> ExampleIndexSet::materialize() const {
    if (explicitIndices)
        return *explicitIndices;
    std::vector<uint64_t> indices;
    indices.reserve(numPositions);
    for (const ExampleIndexRange &range : rangeStorage->ranges)
        for (uint64_t j = 0; j < range.count; ++j)
            indices.push_back(range.at(j));
    return indices;
}

bool ExampleIndexSet::operator==(const ExampleIndexSet &other) const {
    if (numPositions != other.numPositions)
        return false;
    if (explicitIndices && other.explicitIndices)
        return *explicitIndices == *other.explicitIndices;
    // Equal range lists settle it quickly, but different lists prove nothing: {0, 4, 1} yields the
    // same indices as {0, 2, 1} followed by {2, 2, 1}. Such cases, and mixed forms, are compared
    // position by position.
    if (rangeStorage && other.rangeStorage && rangeStorage->ranges == other.rangeStorage->ranges)
        return true;
    for (uint64_t p = 0; p < numPositions; ++p)
        if (at(p) != other.at(p))
            return false;
    return true;
}

}  // namespace Vexa
