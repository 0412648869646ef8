// The typed launchers of the ragged gather, between the host-side type dispatch and the kernels.
// Each combination of types is one explicit instantiation (RaggedGatherForward*.cu,
// RaggedGatherBackward*.cu), so the kernels run with compile-time widths.
#pragma once

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;

namespace RaggedGatherDetail {

/// Launches gatherKernel: the lane shift from the items per token (or the override), the grid from
/// the batch size (a 64-bit row counter above 2^32 - 1 rows), then checks the launch.
/// VectorT is the copy unit; PositionT and WidthT the widths of item positions and of itemsPerToken.
template <typename SourceOffsetT, typename IndexOffsetT, typename IndexValueT, typename VectorT, typename PositionT,
          typename WidthT>
void launchGatherCopyIndexTyped(const Tensor &sourceValues, const Tensor &sourceOffsets, const Tensor &indicesValues,
                                const Tensor &indicesOffsets, Tensor &outputValues, unsigned long itemsPerToken,
                                unsigned int forcedLanesPerToken, unsigned long batchSize, Stream &stream);

/// Launches gatherBackwardKernel in the same frame; Elem is the gradients' element type.
template <typename SourceOffsetT, typename IndexOffsetT, typename IndexValueT, typename Elem, typename PositionT,
          typename WidthT>
void launchBackwardPackedTyped(const Tensor &sourceOffsets, const Tensor &indicesValues, const Tensor &indicesOffsets,
                               const Tensor &outputGradient, Tensor &sourceGradient, unsigned long elementsPerToken,
                               unsigned int forcedLanesPerToken, unsigned long batchSize, Stream &stream);

}  // namespace RaggedGatherDetail
}  // namespace VexaImplementation

// Instantiation lists: MACRO(SourceOffsetT, IndexOffsetT, IndexValueT, X, PositionT, WidthT) for
// every index-type combination and size class, X being the copy unit or element type given.
#define VEXA_RAGGED_GATHER_SIZE_CLASSES(MACRO, S, I, V, X) \
    MACRO(S, I, V, X, unsigned int, unsigned int)          \
    MACRO(S, I, V, X, unsigned long, unsigned int)         \
    MACRO(S, I, V, X, unsigned long, unsigned long)
#define VEXA_RAGGED_GATHER_INSTANTIATIONS(MACRO, X)                                        \
    VEXA_RAGGED_GATHER_SIZE_CLASSES(MACRO, unsigned int, unsigned int, unsigned int, X)    \
    VEXA_RAGGED_GATHER_SIZE_CLASSES(MACRO, unsigned int, unsigned int, unsigned long, X)   \
    VEXA_RAGGED_GATHER_SIZE_CLASSES(MACRO, unsigned int, unsigned long, unsigned int, X)   \
    VEXA_RAGGED_GATHER_SIZE_CLASSES(MACRO, unsigned int, unsigned long, unsigned long, X)  \
    VEXA_RAGGED_GATHER_SIZE_CLASSES(MACRO, unsigned long, unsigned int, unsigned int, X)   \
    VEXA_RAGGED_GATHER_SIZE_CLASSES(MACRO, unsigned long, unsigned int, unsigned long, X)  \
    VEXA_RAGGED_GATHER_SIZE_CLASSES(MACRO, unsigned long, unsigned long, unsigned int, X)  \
    VEXA_RAGGED_GATHER_SIZE_CLASSES(MACRO, unsigned long, unsigned long, unsigned long, X)
