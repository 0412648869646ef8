// The device stages of the sparse embedding gradient before the reducers: sort-pair
// materialisation (dense and ragged), the row sort, the run-length encoding, the run-offset scan and
// the CUB temporary-size queries. Every call enqueues on `stream` and returns without waiting.
#pragma once

#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

#include <cstddef>
#include <string>

namespace VexaImplementation {

/// Returns `count` as a CUB item count; std::invalid_argument beyond 2147483647.
int checkedCubItems(uint64_t count, const std::string &label);
/// a * b; std::overflow_error when it does not fit in 64 bits.
uint64_t checkedProduct(uint64_t a, uint64_t b, const std::string &label);

/// One (row key, token id) pair per token slot into rowKeys and tokenIds.
void launchMaterializeSortPairs(const Tensor &indices, PreparedEmbeddingSparseGradient &prepared, Stream stream);
/// Radix sort of the pairs by the full key width.
void sortPairs(PreparedEmbeddingSparseGradient &prepared, int cubItems, Stream stream);
/// Run-length encoding of the sorted keys: distinct keys into outputGradient.rows, lengths, run count.
void rleRows(PreparedEmbeddingSparseGradient &prepared, SparseRowGradient &outputGradient, int cubItems, Stream stream);
/// Exclusive sum of every run count into runOffsets.
void scanRunOffsets(PreparedEmbeddingSparseGradient &prepared, int cubItems, Stream stream);
/// The temporary bytes of the three CUB calls, queried on the record's own buffers.
void queryEmbeddingSparseGradientTempBytes(PreparedEmbeddingSparseGradient &prepared, SparseRowGradient &outputGradient,
                                           int cubItems);

}  // namespace VexaImplementation
