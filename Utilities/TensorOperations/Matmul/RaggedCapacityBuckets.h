// Capacity buckets of GEMMs over packed ragged rows: the row counts for which kernels are prepared,
// and the bucket that serves a given active row count.
#pragma once

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// Ascending buckets for a full capacity c: {c} below 16; else powers of two from 8 up to min(c, 512),
/// 768 and 1024 where they fit, then 1.25k, 1.5k, 1.75k and 2k for k = 1024, 2048, ... where they
/// fit, and c itself last. Throws std::invalid_argument for 0.
std::vector<uint64_t> makeRaggedMatmulCapacityBuckets(uint64_t capacityRows);

/// The smallest bucket not below `rows`; throws std::invalid_argument for 0 rows, an empty list or
/// rows beyond the last bucket.
uint64_t chooseRaggedMatmulCapacityBucket(uint64_t rows, const std::vector<uint64_t> &capacities);

}  // namespace VexaImplementation
