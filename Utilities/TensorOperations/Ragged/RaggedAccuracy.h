// Accuracy counts of packed ragged batches on the GPU: the number of correctly predicted tokens and
// the number of scored tokens, as two one-element fp32 tensors (counts, exact up to 2^24; the metric
// divides them).
#pragma once

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;
class Stream;

/// How categorical labels are given. Every value other than CLASS_INDEX means per-class labels.
enum class RaggedCategoricalLabelFormat : uint32_t { CLASS_INDEX = 0, PER_CLASS = 1 };

/// The uint64 partial-count workspace (1 to 4096 elements) a metric creates once for its packed
/// capacity and class count (1 for binary accuracy).
TensorDescriptor raggedAccuracyStatisticsWorkspaceDescriptor(uint64_t max_total_values, uint64_t num_classes);

/// Binary accuracy of the first active_value_count tokens: a prediction >= 0.5 is class 1, and a
/// token is correct when that class equals its label (labels other than 0 and 1 are never correct).
/// Predictions and labels are [max_total_values, 1]. Validates, then enqueues on `stream` without
/// waiting; an empty batch only clears the two outputs.
void raggedBinaryAccuracyStatistics(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                                    Tensor &correct_count, Tensor &token_count, uint64_t active_value_count,
                                    uint64_t max_total_values, Stream &stream);

/// Categorical accuracy: the argmax of each token's [num_classes] score row (NaN at class 0 gives
/// class 0, other NaN are passed over, ties go to the lowest class) against a class-index label
/// ([max_total_values, 1], integer) or the argmax of a per-class label row.
void raggedCategoricalAccuracyStatistics(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                                         Tensor &correct_count, Tensor &token_count, uint64_t active_value_count,
                                         uint64_t max_total_values, uint64_t num_classes,
                                         RaggedCategoricalLabelFormat labelFormat, Stream &stream);

// Benchmark entries: the same operations with a chosen partial block count and (categorical) lanes
// per token, 0 meaning the normal choice; and the normal choices themselves.
void raggedBinaryAccuracyStatisticsForBenchmark(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                                                Tensor &correct_count, Tensor &token_count,
                                                uint64_t active_value_count, uint64_t max_total_values,
                                                uint32_t partialBlockCount, Stream &stream);
void raggedCategoricalAccuracyStatisticsForBenchmark(const Tensor &predictions, const Tensor &labels,
                                                     Tensor &workspace, Tensor &correct_count, Tensor &token_count,
                                                     uint64_t active_value_count, uint64_t max_total_values,
                                                     uint64_t num_classes, RaggedCategoricalLabelFormat labelFormat,
                                                     uint32_t partialBlockCount, uint32_t lanesPerToken,
                                                     Stream &stream);
uint64_t raggedBinaryAccuracyPartialBlockCountForBenchmark(uint64_t tokens);
uint32_t raggedCategoricalAccuracyLanesPerTokenForBenchmark(uint64_t num_classes);
uint32_t raggedCategoricalAccuracyPartialBlockCountForBenchmark(uint64_t tokens, uint64_t num_classes,
                                                                uint32_t lanesPerToken);

}  // namespace VexaImplementation
