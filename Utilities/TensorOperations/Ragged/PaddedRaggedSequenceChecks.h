// Host-side helpers and checks of the padded ragged conversions (internal to their files).
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;

namespace PaddedRaggedDetail {

inline constexpr uint64_t kLargest32 = 0xFFFFFFFFull;
inline constexpr uint32_t kMaxGridDimension = 65535;

inline bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

/// The byte width (1, 2, 4 or 8) of a value type; other widths throw `message`.
uint32_t valueElementBytes(DataType valueDataType, const char *message);
/// log2 of a byte width of 1, 2, 4 or 8.
uint32_t paddedElementShift(uint32_t bytes);

/// The checks of pack and unpack, tensors given in pack order (packed, offsets, padded).
void validatePackedToPaddedTensors(const Tensor &packedValues, const Tensor &rowOffsets, const Tensor &paddedValues,
                                   const PaddedRaggedPackLaunchPlan &plan, Stream &stream);
void validatePaddedTailZeroTensors(const Tensor &paddedValues, const Tensor &rowOffsets,
                                   const PaddedRaggedTailZeroLaunchPlan &plan, Stream &stream);
/// Refuses an error word that is not a dense one-element UINT32 tensor on the stream's GPU; null
/// passes. Enqueues its zeroing on the stream and returns its device address (or null). Called after
/// every other check, so a refused call changes nothing.
uint32_t *checkedErrorWord(Tensor *errorWord, Stream &stream);

}  // namespace PaddedRaggedDetail
}  // namespace VexaImplementation
