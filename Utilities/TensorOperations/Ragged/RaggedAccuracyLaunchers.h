// The typed launchers of the ragged accuracy counts and the host-side sizing rules they share
// (internal to the RaggedAccuracy files).
#pragma once

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;

namespace RaggedAccuracyDetail {

/// At most one partial block per 2048 scalars of work, at most 4096 blocks (1 for no work).
uint64_t partialBlockCount(uint64_t scalarWork);
/// Threads per token for a class count: 2, 4, 8, 16, or 32 above 16 classes.
uint32_t categoricalLanesPerToken(uint64_t numClasses);
/// Returns 2, 4, 8, 16 or 32 unchanged; refuses anything else.
uint32_t validateCategoricalLanesPerToken(uint32_t lanes);
uint64_t categoricalPartialBlockCountForLanes(uint64_t tokens, uint64_t numClasses, uint32_t lanes);

/// Launches the binary partial-count kernel for the predictions' and labels' element types.
template <typename Index>
void launchBinaryForIndex(const Tensor &predictions, const Tensor &labels, Tensor &workspace, Index activeValueCount,
                          uint32_t partialBlocks, Tensor &correctCount, Tensor &tokenCount, Stream &stream);

/// Launches the categorical partial-count kernel for the element types, the label format (0: class
/// index) and the lanes per token.
template <typename Index>
void launchCategoricalForIndex(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                               Index activeValueCount, Index numClasses, uint32_t partialBlocks, Tensor &correctCount,
                               Tensor &tokenCount, uint32_t labelFormat, uint32_t lanesPerToken, Stream &stream);

/// One kernel instance per lane count; explicitly instantiated in RaggedAccuracyCategoricalLanes*.cu.
template <unsigned int Lanes, typename Pred, typename Label, typename Index, bool ClassIndexLabels>
void launchCategoricalTyped(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                            Index activeValueCount, Index numClasses, uint32_t partialBlocks, Tensor &correctCount,
                            Tensor &tokenCount, Stream &stream);

/// Adds the partials into the two outputs when the count used more than one block.
void finalizeIfNeeded(const Tensor &workspace, uint32_t partialBlocks, uint64_t activeValueCount,
                      Tensor &correctCount, Tensor &tokenCount, Stream &stream);

}  // namespace RaggedAccuracyDetail
}  // namespace VexaImplementation

/// Every (Pred, Label, Index, ClassIndexLabels) of the categorical family: MACRO(P, L, I, C).
#define VEXA_RAGGED_ACCURACY_CATEGORICAL_LABELS(MACRO, P, I)                                                \
    MACRO(P, uint8_t, I, true) MACRO(P, uint16_t, I, true) MACRO(P, uint32_t, I, true)                     \
    MACRO(P, int8_t, I, true) MACRO(P, int16_t, I, true) MACRO(P, int32_t, I, true)                        \
    MACRO(P, uint8_t, I, false) MACRO(P, uint16_t, I, false) MACRO(P, uint32_t, I, false)                  \
    MACRO(P, int8_t, I, false) MACRO(P, int16_t, I, false) MACRO(P, int32_t, I, false)                     \
    MACRO(P, __half, I, false) MACRO(P, float, I, false)
#define VEXA_RAGGED_ACCURACY_CATEGORICAL_INSTANCES(MACRO)                          \
    VEXA_RAGGED_ACCURACY_CATEGORICAL_LABELS(MACRO, __half, unsigned int)          \
    VEXA_RAGGED_ACCURACY_CATEGORICAL_LABELS(MACRO, __half, unsigned long)         \
    VEXA_RAGGED_ACCURACY_CATEGORICAL_LABELS(MACRO, float, unsigned int)           \
    VEXA_RAGGED_ACCURACY_CATEGORICAL_LABELS(MACRO, float, unsigned long)
