/*
 * Builds the ascending list of row capacities for which GEMM kernels are prepared and rounds an
 * active row count up to one of them. The chooser relies on the order the builder produces, and
 * the full capacity at the end lets it serve every count up to that capacity.
 */
#include "Utilities/TensorOperations/Matmul/RaggedCapacityBuckets.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

std::vector<uint64_t> makeRaggedMatmulCapacityBuckets(uint64_t c) {
    if (c == 0) throw std::invalid_argument("Ragged matmul full row capacity must be non-zero.");
    if (c < 16) return {c};
    std::vector<uint64_t> buckets;
    for (uint64_t p = 8; p <= std::min<uint64_t>(c, 512); p *= 2) buckets.push_back(p);
    if (c >= 768) buckets.push_back(768);
    if (c >= 1024) buckets.push_back(1024);
    uint64_t k = 1024;
    // Four steps per doubling: for c = 2000 this adds 1280, 1536 and 1792, while 2048 is dropped.
    for (int doubling = 0; doubling < 54 && k + k / 4 <= c; ++doubling, k *= 2)
        for (uint64_t value : {k + k / 4, k + k / 2, k + 3 * k / 4, 2 * k})
            if (value <= c) buckets.push_back(value);
    // Keeps c from appearing twice, as with c = 1024. From 16 upwards the list already holds 8 and
    // 16, so back() is valid.
    if (buckets.back() != c) buckets.push_back(c);
    return buckets;
}

uint64_t chooseRaggedMatmulCapacityBucket(uint64_t rows, const std::vector<uint64_t> &capacities) {
    if (rows == 0)
        throw std::invalid_argument("Ragged matmul active row count must be non-zero when selecting a GEMM capacity bucket.");
    if (capacities.empty()) throw std::invalid_argument("Ragged matmul capacity bucket list must be non-empty.");
    // A binary search, so the list must be ascending. With buckets 1024, 1280 and 1536, 1100 rows
    // give 1280 and 1280 rows give 1280 itself.
    const auto found = std::lower_bound(capacities.begin(), capacities.end(), rows);
    if (found == capacities.end())
        throw std::invalid_argument("Ragged matmul active row count exceeds the full cached row capacity.");
    return *found;
}

}  // namespace VexaImplementation
