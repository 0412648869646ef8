// Batch summations: each item of a batch reduced to one value, or all items added element by
// element into one item. A batch is batchSize items of numElementsPerBatchItem elements, item
// after item, dense in device memory.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cuda_fp16.h>

#include <cstdint>

namespace VexaImplementation {

/// Enqueues on `stream`, for every item b: destination[b] = (destination[b] when `accumulate`) +
/// the fp32 sum of item b; with `invert` the whole value is replaced by its fp32 reciprocal (0
/// gives +infinity). The caller has the stream's GPU active. Instantiated for (A, B) in {(__half,
/// __half), (__half, float), (float, float), (float, __half)}. Zero counts fail a check; a batch
/// beyond CUDA's grid limit throws std::invalid_argument; a failed launch the CUDA failure text.
template <typename A, typename B>
void launchSumManyToOne(const A *source, B *destination, uint32_t numElementsPerBatchItem, uint32_t batchSize,
                        bool invert, bool accumulate, Stream stream);

/// Enqueues on `stream`, for every element i of an item: destination[i] = (destination[i] when
/// `accumulate`) + the fp32 sum over items of element i. The caller has the stream's GPU active.
/// Same instantiations and failures as launchSumManyToOne.
template <typename A, typename B>
void launchSumBatch(const A *source, B *destination, uint32_t numElementsPerBatchItem, uint32_t batchSize,
                    bool accumulate, Stream stream);

}  // namespace VexaImplementation
