// Whole-token gathers of ragged tensors on the GPU, forward and backward.
#pragma once

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;

// A ragged source is a packed values tensor whose leading dimension counts tokens (a token is all
// trailing elements of one entry), split into batch rows by an offsets tensor of [batchSize + 1]
// entries. A ragged index tensor splits its packed index values into the same batch rows; an index
// counts tokens from its row's first source token.
//
// Offsets live on the device and are never read on the host. The kernels clamp every row to the
// capacities of the tensors (a row [begin, end) becomes [min(begin, capacity), min(end, capacity)),
// empty when end < begin), so malformed offsets can give wrong rows but never touch memory outside
// the tensors. Rows whose source ranges overlap race with each other in the backward pass.

/// Forward gather: for every row and every index position p of that row, output token p becomes a
/// copy of the source token the index names, or zeros when the index is not below the row's source
/// length. Output tokens outside every row's index range keep their contents. Any element type; the
/// values are moved as bytes. Validates on the host, makes the stream's GPU active for the call
/// (restoring the caller's device on every way out) and enqueues one kernel on `stream` without
/// waiting. `batchSize` is the number of rows of both partitions.
void launchRaggedGather(const Tensor &sourceValues, const Tensor &sourceOffsets, const Tensor &indicesValues,
                        const Tensor &indicesOffsets, Tensor &outputValues, unsigned long batchSize, Stream &stream);

/// Backward gather: every source token of every row becomes the sum of the output-gradient tokens of
/// that row's index positions that name it (zero where none does); source tokens outside every row
/// keep their contents. No clear is needed before the call. fp16, bf16 and fp32 gradients; 16-bit
/// gradients are accumulated in fp32 and rounded once. Same frame as the forward.
void launchRaggedGatherBackward(const Tensor &sourceOffsets, const Tensor &indicesValues, const Tensor &indicesOffsets,
                                const Tensor &outputGradient, Tensor &sourceGradient, unsigned long batchSize,
                                Stream &stream);

/// The forward with benchmark overrides: a copy width in bytes (1, 2, 4, 8, 16) and a lanes-per-token
/// count (1, 2, 4, ..., 32); 0 means automatic. A bad override throws std::invalid_argument before
/// anything is launched.
void launchRaggedGatherForBenchmark(const Tensor &sourceValues, const Tensor &sourceOffsets,
                                    const Tensor &indicesValues, const Tensor &indicesOffsets, Tensor &outputValues,
                                    unsigned long batchSize, unsigned int forcedCopyWidth,
                                    unsigned int forcedLanesPerToken, Stream &stream);

/// The backward with a lanes-per-token override (0: automatic).
void launchRaggedGatherBackwardForBenchmark(const Tensor &sourceOffsets, const Tensor &indicesValues,
                                            const Tensor &indicesOffsets, const Tensor &outputGradient,
                                            Tensor &sourceGradient, unsigned long batchSize,
                                            unsigned int forcedLanesPerToken, Stream &stream);

/// The geometry a forward gather launches with.
struct RaggedGatherForwardLaunchInfo {
    uint32_t blocks;
    uint32_t copyWidth;
    uint32_t lanesPerToken;
    uint32_t tokensPerBlock;
    uint64_t itemsPerToken;
};

/// The geometry a backward gather launches with.
struct RaggedGatherBackwardLaunchInfo {
    uint32_t blocks;
    uint32_t lanesPerToken;
    uint32_t tokensPerBlock;
    uint64_t elementsPerToken;
};

/// What launchRaggedGatherForBenchmark would launch on these tensors (their addresses decide the
/// automatic copy width), without launching; host only, no CUDA call.
RaggedGatherForwardLaunchInfo raggedGatherForwardLaunchInfoForBenchmark(const Tensor &sourceValues,
                                                                        const Tensor &outputValues,
                                                                        unsigned long batchSize,
                                                                        unsigned int forcedCopyWidth,
                                                                        unsigned int forcedLanesPerToken);

/// What launchRaggedGatherBackwardForBenchmark would launch, without launching.
RaggedGatherBackwardLaunchInfo raggedGatherBackwardLaunchInfoForBenchmark(const Tensor &sourceGradient,
                                                                          unsigned long batchSize,
                                                                          unsigned int forcedLanesPerToken);

}  // namespace VexaImplementation
