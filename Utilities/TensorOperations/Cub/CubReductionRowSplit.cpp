// Eligibility and sizing of the row-split reduction; see CubReductionRowSplit.h.
#include "Utilities/TensorOperations/Cub/CubReductionRowSplit.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace VexaImplementation::CubReductionInternal {

// Decides whether a tiled reduction may be split by rows, and converts between shard count and
// workspace bytes in both directions. The query turns the device's multiprocessor count into a
// shard count and then into bytes, and the reverse function divides those bytes by the same outer
// x inner x 4 without asking the device again. Both must therefore keep the same formula and the
// same 4-byte partial size.
bool isRowSplitEligible(const CubReductionGeometry &g, DataType inputType) {
    if (inputType != DataType::FP32 && inputType != DataType::FP16 && inputType != DataType::BF16)
        return false;
    if (g.path != CubReductionPath::TiledFixedSegment || g.payload_transpose_tiled || g.pitched_tiled ||
        g.transposed_output[0] || g.transposed_output[1])
        return false;
    // Tested for a single row too, so the outer stride must equal the inner width even when outer
    // is 1.
    if (g.output_outer_stride != g.inner_size || g.output_inner_stride != 1)
        return false;
    return g.outer_size >= 1 && g.outer_size <= 128 && g.inner_size >= 15 && g.inner_size <= 4096 &&
           g.reduction_size >= 1024;
}

uint64_t rowSplitShardCount(uint64_t outer, uint64_t reduction, int32_t multiprocessors) {
    const uint64_t blocks = 2 * static_cast<uint64_t>(multiprocessors);
    // Rounds up without adding to blocks first. With 132 multiprocessors and outer 100, 264 / 100
    // leaves 64 over, so 2 becomes 3. An outer of 0 would divide by zero.
    const uint64_t shards = std::max<uint64_t>(1, blocks / outer + (blocks % outer != 0 ? 1 : 0));
    // Never more shards than runs, so no shard is empty.
    return std::min(shards, reduction);
}

uint64_t queryRowSplitWorkspaceBytes(const CubReductionGeometry &g, int32_t device) {
    int multiprocessors = 0;
    const cudaError_t status = cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device);
    if (status != cudaSuccess || multiprocessors <= 0)
        throw std::runtime_error(std::string("ROW-SPLIT-FULL-ROW could not query GPU multiprocessor count: ") +
                                 cudaGetErrorString(status));
    // Guards for geometries the eligibility rule already excludes.
    if (g.outer_size == 0)
        throw std::logic_error("ROW-SPLIT-FULL-ROW denominator must be non-zero.");
    const uint64_t shards = rowSplitShardCount(g.outer_size, g.reduction_size, multiprocessors);
    uint64_t blocks = 0, partials = 0;
    if (__builtin_mul_overflow(g.outer_size, shards, &blocks))
        throw std::overflow_error("ROW-SPLIT-FULL-ROW first-stage block count overflows uint64_t.");
    if (__builtin_mul_overflow(blocks, g.inner_size, &partials))
        throw std::overflow_error("ROW-SPLIT-FULL-ROW partial element count overflows uint64_t.");
    // Below 2^62 the multiplication by 4 cannot wrap.
    if (partials >= (1ull << 62))
        throw std::overflow_error("ROW-SPLIT-FULL-ROW workspace size overflows size_t.");
    return partials * 4;
}

uint64_t rowSplitShardsOfWorkspace(uint64_t outer, uint64_t reduction, uint64_t inner, uint64_t workspaceBytes) {
    const uint64_t perShard = outer * inner * 4;
    // The zero test comes first because it protects the modulo.
    if (perShard == 0 || workspaceBytes < perShard || workspaceBytes % perShard != 0)
        throw std::logic_error("ROW-SPLIT-FULL-ROW stamped workspace is inconsistent with reduction geometry.");
    // With outer 4 and inner 1024 a shard takes 16384 bytes, so 1081344 bytes give 66 shards.
    const uint64_t shards = workspaceBytes / perShard;
    if (shards > reduction)
        throw std::logic_error("ROW-SPLIT-FULL-ROW stamped shard count is invalid.");
    return shards;
}

}  // namespace VexaImplementation::CubReductionInternal
