// The host-side argument checks that kernel launchers make before anything is enqueued: 64-bit
// counts that must fit 32-bit kernel parameters and grid fields, products and sums that must not
// overflow, tensor placement, supported element types and widths, and lane/thread geometry.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <library_types.h>

#include <cstdint>
#include <string>
#include <string_view>

/// Each check returns (the checked value or one derived from it) or throws the exception its
/// launcher documents, with the label inserted verbatim. They log nothing, change nothing, and
/// build their message only when they fail.
namespace VexaImplementation::LaunchArgumentChecks {

// Narrowing and overflow.

/// 1 to UINT32_MAX; else std::runtime_error "<label> queue depth is outside uint32_t range.".
uint32_t checkedQueueDepth(uint64_t value, std::string_view label);
/// 1 to UINT32_MAX; else std::runtime_error "Convolution kernel validation requires 32-bit GPU
/// geometry for <label>.".
uint32_t checkedUint32Value(uint64_t value, std::string_view label);
/// 0 to UINT32_MAX; else std::runtime_error "In-place RoPE <label> exceeds uint32_t range.".
uint32_t checkedU32(uint64_t value, std::string_view label);
/// INT32_MIN to INT32_MAX; else std::runtime_error "In-place RoPE <label> exceeds int32_t range.".
int32_t checkedI32(int64_t value, std::string_view label);
/// The exact product if it fits 32 bits; else std::runtime_error "In-place RoPE <label> exceeds
/// uint32_t range.".
uint32_t checkedMulU32(uint32_t a, uint32_t b, std::string_view label);
/// Up to INT32_MAX (CUB's int item counts); else std::invalid_argument.
int32_t checkedCubItems(uint64_t value, const std::string &label);
/// batchSize + 1, the number of row offsets; std::invalid_argument when it wraps.
uint64_t checkedOffsetsElements(uint64_t batchSize);
/// a + b * i + c computed exactly; std::runtime_error when it leaves the int64 range.
int64_t checkedAffineStart(int64_t a, int64_t b, int64_t c, uint64_t i, const std::string &fieldName);
/// The partial count as gridDim.x (1 for 0); std::invalid_argument above UINT32_MAX.
uint32_t ultraHighPartialReduceGridDimXForEmbeddingSparseGradient(uint64_t partialCount);
/// 1 <= embeddingDim <= 1048576; else std::invalid_argument.
void validateVectorizedJitEmbeddingSparseGradientDim(uint64_t embeddingDim);

// Tensor requirements (only placement and initialization are read).

/// std::invalid_argument "cuDNN RMSNorm+RHT+Amax tensor '<name>' is not initialized.".
void requireInitialized(const Tensor &tensor, std::string_view name);
/// Memory device GPU (initialization not looked at); else std::invalid_argument "RaggedGather
/// <label> must use GPU placement.".
void requireGpu(const Tensor &tensor, std::string_view label);
/// Equal memory devices and device numbers; else std::invalid_argument "RaggedGather <label> must
/// share one placement.".
void requireSamePlacement(const Tensor &a, const Tensor &b, std::string_view label);
/// Initialized, on exactly `requiredPlacement`, which is a GPU; else std::runtime_error "Invalid
/// compact resident <label> tensor.".
void validateTensor(const Tensor &tensor, TensorPlacement requiredPlacement, std::string_view label);

// Element types and widths.

/// Byte width of codes 10 to 24; anything else (TF32 included) std::runtime_error "Unsupported
/// compact resident window data type.".
uint32_t dataTypeBytes(DataType dataType);
/// CUDA_R_32F for FP32 update/output tensors; anything else std::runtime_error.
cudaDataType_t cudaValueTypeFor(DataType dataType);
/// The opening check of the scatter-add reduce-by-key: FP32 reduced values only (std::runtime_error).
void requireFp32ReducedValues(DataType reducedValueType);
/// UINT32 or UINT64; else std::invalid_argument "<label> dtype must be UINT32 or UINT64.".
void requireRowPartitionOffsetDType(DataType dataType, std::string_view label);
/// 4 or 8 bytes; else std::invalid_argument.
void validateOffsetSize(uint64_t offsetBytes);
/// log2 of a width of 1, 2, 4 or 8 bytes; else std::invalid_argument.
uint32_t paddedElementShift(uint64_t elementBytes);

// Lane, thread and grid geometry (all std::invalid_argument).

/// 1 to 256 active threads, rounded up to a multiple of 32.
uint32_t roundTailZeroThreadsToWarp(uint32_t activeThreads);
/// 2, 4, 8, 16 or 32.
uint32_t validateCategoricalLanesPerToken(uint32_t lanesPerToken);
/// At least two classes; the lanes per token for that many: 2, 4, 8, 16, then 32.
uint32_t raggedCategoricalAccuracyLanesPerTokenForBenchmark(uint64_t numClasses);
/// 0 (no forcing) or a power of two from 1 to 32.
uint32_t validateForcedLanesPerToken(uint32_t forcedLanesPerToken);
/// Unforced: the smallest s with 2^s >= rowWidth, capped at 5 (0 for widths 0 and 1). Forced: the
/// base-2 logarithm of the forced lanes.
uint32_t laneShiftForSelection(uint64_t rowWidth, uint32_t forcedLanesPerToken);
/// Blocks for `rows` rows with (32 / groupSize) * 8 rows per block, at most 131072, 1 for no rows;
/// the group size must divide the warp size.
uint32_t gridForTinyEmbedding(uint64_t rows, uint32_t groupSize);
/// min(rowCap, tokenTotal / minTokensPerRun), at least 1; minTokensPerRun must not be 0.
uint64_t maxRowsWithAtLeastTokensPerRun(uint64_t rowCap, uint64_t tokenTotal, uint32_t minTokensPerRun);
/// The high-run bucket's row bound from the run-bucket configuration's first field (the low-run
/// maximum): divisor lowRunMax + 1 in 32 bits, which must not wrap to 0.
uint64_t maxHighRunRowsForEmbeddingSparseGradient(uint64_t rowCap, uint64_t tokenTotal, uint32_t lowRunMax);
/// The ultra-high-run bucket's row bound from the configuration's second field (the ultra-high-run
/// minimum), which must not be 0.
uint64_t maxUltraHighRunRowsForEmbeddingSparseGradient(uint64_t rowCap, uint64_t tokenTotal,
                                                       uint32_t ultraHighRunMin);

// Other.

/// Always throws std::invalid_argument "Invalid cuDNN RMSNorm+RHT+Amax descriptor: <detail>".
[[noreturn]] void throwInvalidRhtAmax(const std::string &detail);

}  // namespace VexaImplementation::LaunchArgumentChecks
