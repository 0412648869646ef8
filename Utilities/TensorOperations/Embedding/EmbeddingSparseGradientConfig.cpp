// Run-bucket thresholds with their test override, and the launch geometry of the four generated
// reducers (Note [Reducer geometry]).
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

#include <mutex>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Note [Reducer geometry]
// A reducer thread owns one four-float vector of a row: V = ceil(D / 4) vectors. A tile holds vpt
// vectors, the largest n <= min(V, 256) with lcm(n, 32) <= 1024, and a block holds the largest
// multiple of lcm(vpt, 32) threads not above 1024, so it is whole warps and whole tiles. The grid's
// y covers the ceil(V / vpt) tiles of a row; its x, set on the device by the finalize stage, covers
// the bucket: rowsPerBlock = threads / vpt bucket rows per block for the low-run reducer (one thread
// sums a whole run), one bucket entry per block for the others, whose threads / vpt lanes per vector
// share the run's tokens.

namespace {

// Holds the run-length thresholds that sort rows into buckets, and computes the tile, block and
// grid sizes the reducers are launched with. The sizes all follow from one choice, the vectors per
// tile: block threads, rows per grid x and tiles per row are derived from it, so changing that
// search moves the others too. The geometry functions depend on the embedding dimension alone and
// expect it to be at least 1. The thresholds pass through a mutex-guarded optional that the setter
// writes and the accessor reads.
std::mutex gEmbeddingSparseGradientRunBucketConfigMutex;
// Empty means the defaults apply. Read and written only with the mutex above held.
std::optional<EmbeddingSparseGradientRunBucketConfig> gEmbeddingSparseGradientRunBucketConfigOverride;

// Euclid's algorithm: (48, 32) becomes (32, 16), then (16, 0), and gives 16.
uint64_t gcdUint64(uint64_t a, uint64_t b) {
    while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Dividing before multiplying keeps the intermediate small: lcm(48, 32) is 48 / 16 * 32 = 96. The
// zero test avoids dividing by gcd(0, 0), which is 0.
uint64_t lcmUint64(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / gcdUint64(a, b) * b; }

uint64_t vectorCount(uint64_t d) { return (d + 3) / 4; }

EmbeddingSparseGradientReduceGridUpdateConfig gridConfig(uint32_t rowsPerGridX, uint32_t gridDimY, uint64_t maxX) {
    EmbeddingSparseGradientReduceGridUpdateConfig config;
    config.rowsPerGridX = rowsPerGridX;
    config.gridDimY = gridDimY;
    config.minGridDimX = 1;
    // At least one block in x even for an empty bound. The cast keeps the low 32 bits, so maxX has
    // to fit in them on entry.
    config.maxGridDimX = static_cast<uint32_t>(maxX < 1 ? 1 : maxX);
    config.maxGridDimY = gridDimY;
    return config;
}

}  // namespace

EmbeddingSparseGradientRunBucketConfig defaultEmbeddingSparseGradientRunBucketConfig() { return {}; }

EmbeddingSparseGradientRunBucketConfig currentEmbeddingSparseGradientRunBucketConfig() {
    std::lock_guard<std::mutex> lock(gEmbeddingSparseGradientRunBucketConfigMutex);
    // Returns a copy made under the lock, so a later override does not change what the caller
    // holds.
    return gEmbeddingSparseGradientRunBucketConfigOverride.value_or(defaultEmbeddingSparseGradientRunBucketConfig());
}

void validateEmbeddingSparseGradientRunBucketConfig(const EmbeddingSparseGradientRunBucketConfig &config) {
    // Leaves at least one run length strictly between the thresholds: 4 and 6 pass (5 < 6), 4 and
    // 5 do not. The sum is 64-bit so that the largest 32-bit value cannot wrap to 0 and pass.
    if (!(static_cast<uint64_t>(config.low_run_max) + 1 < config.ultra_high_run_min))
        throw std::invalid_argument("Embedding sparse-gradient bucket config requires low_run_max + 1 < ultra_high_run_min.");
    if (config.ultra_high_tokens_per_partial == 0)
        throw std::invalid_argument("Embedding sparse-gradient bucket config requires ultra_high_tokens_per_partial > 0.");
}

void setEmbeddingSparseGradientRunBucketConfigOverrideForTesting(std::optional<EmbeddingSparseGradientRunBucketConfig> config) {
    // Checked before the lock and the assignment, so a rejected config leaves the previous
    // override in place. An empty optional restores the defaults.
    if (config.has_value())
        validateEmbeddingSparseGradientRunBucketConfig(*config);
    std::lock_guard<std::mutex> lock(gEmbeddingSparseGradientRunBucketConfigMutex);
    gEmbeddingSparseGradientRunBucketConfigOverride = config;
}

void validateVectorizedJitEmbeddingSparseGradientDim(uint64_t embeddingDim) {
    if (embeddingDim == 0 || embeddingDim > EMBEDDING_SPARSE_GRADIENT_MAX_DIM)
        throw std::invalid_argument("Embedding sparse-gradient reducer requires 1 <= embedding_dim <= " +
                                    std::to_string(EMBEDDING_SPARSE_GRADIENT_MAX_DIM) +
                                    "; above that cap the implementation intentionally refuses to fall back to the "
                                    "old scalar tiled reducer.");
}

bool supportsEmbeddingSparseGradientFusedSparseRowUpdate(uint64_t embeddingDim) {
    return embeddingDim >= 1 && embeddingDim <= EMBEDDING_SPARSE_GRADIENT_MAX_DIM;
}

uint32_t vectorizedReducerVectorsPerTileForEmbeddingSparseGradient(uint64_t embeddingDim) {
    const uint64_t v = vectorCount(embeddingDim);
    // Counts down, so the first fit is the largest. For D = 268, V is 67: 67, 66 and 65 give lcms
    // of 2144, 1056 and 2080, and 64 is taken.
    for (uint64_t n = v < 256 ? v : 256; n > 1; --n) {
        if (lcmUint64(n, 32) <= 1024)
            return static_cast<uint32_t>(n);
    }
    // Reached only when V is below 2, since every n from 2 to 32 passes the test.
    return 1;
}

uint32_t vectorizedReducerBlockThreadsForEmbeddingSparseGradient(uint64_t embeddingDim) {
    const uint64_t l = lcmUint64(vectorizedReducerVectorsPerTileForEmbeddingSparseGradient(embeddingDim), 32);
    // Rounds 1024 down to a multiple of l, which the tile search keeps at 1024 or less, so the
    // result is never 0. For D = 400, l = lcm(100, 32) = 800 and the block has 800 threads.
    return static_cast<uint32_t>(1024 / l * l);
}

uint32_t reduceRowsPerGridXForEmbeddingSparseGradient(uint64_t embeddingDim) {
    return vectorizedReducerBlockThreadsForEmbeddingSparseGradient(embeddingDim) /
           vectorizedReducerVectorsPerTileForEmbeddingSparseGradient(embeddingDim);
}

uint32_t fixedReducerVectorTileCountForEmbeddingSparseGradient(uint64_t embeddingDim) {
    const uint64_t vpt = vectorizedReducerVectorsPerTileForEmbeddingSparseGradient(embeddingDim);
    return static_cast<uint32_t>((vectorCount(embeddingDim) + vpt - 1) / vpt);
}

uint64_t maxRowsWithAtLeastTokensPerRun(uint64_t maxRows, uint64_t totalTokens, uint32_t minTokensPerRun) {
    if (minTokensPerRun == 0)
        throw std::invalid_argument("Embedding sparse-gradient bucket max-row estimate requires min_tokens_per_run > 0.");
    // Rows with at least this many tokens each cannot outnumber the quotient: 500 tokens at 9 per
    // run allow 55 rows.
    const uint64_t bound = totalTokens / minTokensPerRun;
    const uint64_t rows = maxRows < bound ? maxRows : bound;
    return rows < 1 ? 1 : rows;
}

uint64_t maxUltraHighPartialsForEmbeddingSparseGradient(uint64_t totalTokens,
                                                        const EmbeddingSparseGradientRunBucketConfig &config) {
    const uint64_t perPartial = config.ultra_high_tokens_per_partial, runMin = config.ultra_high_run_min;
    // Bounds the sum of ceil(length / perPartial) over the runs: the second term allows each run
    // one short piece. With 1000 tokens, 256 per partial and a minimum run of 400, it gives 4 + 3
    // + 1 = 8. Both divisors are nonzero in a validated config.
    return (totalTokens + perPartial - 1) / perPartial + (totalTokens + runMin - 1) / runMin + 1;
}

EmbeddingSparseGradientReduceGridUpdateConfig reduceGridUpdateConfigForEmbeddingSparseGradient(uint64_t maxRows,
                                                                                              uint64_t embeddingDim) {
    const uint32_t rowsPerBlock = reduceRowsPerGridXForEmbeddingSparseGradient(embeddingDim);
    return gridConfig(rowsPerBlock, fixedReducerVectorTileCountForEmbeddingSparseGradient(embeddingDim),
                      (maxRows + rowsPerBlock - 1) / rowsPerBlock);
}

EmbeddingSparseGradientReduceGridUpdateConfig highRunReduceGridUpdateConfigForEmbeddingSparseGradient(
    uint64_t maxRows, uint64_t embeddingDim) {
    // Clamped so that the narrowing in gridConfig cannot wrap a large count to a small one.
    return gridConfig(1, fixedReducerVectorTileCountForEmbeddingSparseGradient(embeddingDim),
                      maxRows > UINT32_MAX ? UINT32_MAX : maxRows);
}

EmbeddingSparseGradientReduceGridUpdateConfig ultraHighPartialReduceGridUpdateConfigForEmbeddingSparseGradient(
    uint64_t maxPartials, uint64_t embeddingDim) {
    if (maxPartials >= (1ull << 32))
        throw std::invalid_argument("Embedding sparse-gradient ultra-high partial count exceeds CUDA gridDim.x range.");
    return gridConfig(1, fixedReducerVectorTileCountForEmbeddingSparseGradient(embeddingDim), maxPartials);
}

EmbeddingSparseGradientReduceGridUpdateConfig ultraHighFinalReduceGridUpdateConfigForEmbeddingSparseGradient(
    uint64_t maxRows, uint64_t embeddingDim) {
    return highRunReduceGridUpdateConfigForEmbeddingSparseGradient(maxRows, embeddingDim);
}

bool preparedEmbeddingSparseGradientHasSparseRowUpdate(const PreparedEmbeddingSparseGradient &prepared) {
    return prepared.sparseRowUpdate.has_value();
}

bool preparedEmbeddingSparseGradientUsesTwoStageFinalize(const PreparedEmbeddingSparseGradient &prepared) {
    // Must stay the same test as the one guarding the two-stage buffers in
    // allocateTypedPreparedBuffers, or this would report a path whose buffers were not allocated.
    return prepared.numTokens >= EMBEDDING_SPARSE_GRADIENT_TWO_STAGE_TOKENS;
}

}  // namespace VexaImplementation
