// The ragged weighted-mean statistic on the GPU: over the live prefix of packed values and weights,
// the weighted sum (numerator, 0 when the weights sum to 0) and the weight sum (denominator), as two
// one-element fp32 tensors; the metric divides them.
#pragma once

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;

/// The fp32 [partial blocks, 2] workspace for a packed capacity of max_total_values values of
/// elements_per_value scalars.
TensorDescriptor raggedWeightedMeanStatisticsWorkspaceDescriptor(uint64_t max_total_values,
                                                                 uint64_t elements_per_value);

/// Values and weights: dense [max_total_values, ...] GPU tensors of identical dimensions, each fp16,
/// fp32, fp8_e4m3, fp8_e5m2 or bf16; the first active_value_count values (x elements_per_value
/// scalars) are reduced. A scalar whose weight is 0 contributes nothing, whatever its value.
/// Validates, then enqueues on `stream` without waiting.
void raggedWeightedMeanStatistics(const Tensor &values, const Tensor &weights, Tensor &partialStatistics,
                                  Tensor &numerator, Tensor &denominator, uint64_t active_value_count,
                                  uint64_t max_total_values, uint64_t elements_per_value, Stream &stream);

/// The same with a chosen number of partial blocks (1 up to the workspace's rows).
void raggedWeightedMeanStatisticsWithPartialCountForBenchmark(const Tensor &values, const Tensor &weights,
                                                              Tensor &partialStatistics, Tensor &numerator,
                                                              Tensor &denominator, uint64_t active_value_count,
                                                              uint64_t max_total_values, uint64_t elements_per_value,
                                                              uint32_t forced_partial_count, Stream &stream);

/// The partial block count the statistic uses for that many active scalars.
uint64_t raggedWeightedMeanPartialBlockCountForBenchmark(uint64_t activeScalarCount);

}  // namespace VexaImplementation
