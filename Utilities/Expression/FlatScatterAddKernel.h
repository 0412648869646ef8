// Summing FP32 updates into a flat FP32 output by index, without atomics: pairs are cleaned, sorted
// and merged by key, then written into the zeroed output (distinct keys, one writer each); with
// distinct in-range indices (Direct) the updates go in as one sparse-vector update.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cusparse.h>

#include <cstdint>
#include <memory>

namespace VexaImplementation {

class Stream;

enum class FlatScatterAddIndexPolicy : int32_t {
    /// Indices may repeat; 0xFFFFFFFF and indices past the output contribute nothing.
    SortAndReduce = 0,
    /// Every index is in range and distinct; the updates are the sparse vector as they are.
    Direct = 1,
};

/// The prepared plan: intermediate buffers, CUB storage and the cuSPARSE objects. It holds the
/// tensors it was prepared with (the dense vector points at the output's memory, and under Direct the
/// sparse vector at the indices and updates), so they live as long as the plan.
struct BuiltFlatScatterAdd {
    Tensor materialized_keys, materialized_values;
    Tensor sorted_keys, sorted_values;
    Tensor unique_keys, reduced_values;
    Tensor num_unique;
    Tensor sort_temp_storage, reduce_temp_storage;
    uint64_t sort_temp_bytes = 1, reduce_temp_bytes = 1;
    uint64_t num_updates = 0, output_numel = 0;
    DataType value_dtype = DataType::FP32;
    FlatScatterAddIndexPolicy index_policy = FlatScatterAddIndexPolicy::SortAndReduce;
    cusparseHandle_t cusparse_handle = nullptr;
    cusparseSpVecDescr_t sparse_vec = nullptr;
    cusparseDnVecDescr_t dense_vec = nullptr;
    Tensor prepared_output, prepared_indices, prepared_updates;

    BuiltFlatScatterAdd() = default;
    BuiltFlatScatterAdd(const BuiltFlatScatterAdd &) = delete;
    BuiltFlatScatterAdd &operator=(const BuiltFlatScatterAdd &) = delete;
    ~BuiltFlatScatterAdd();
};

/// Validates the tensors (one placement, UINT32 indices of the updates' shape, FP32 updates and
/// output) and allocates everything; enqueues no GPU work.
std::shared_ptr<BuiltFlatScatterAdd> prepareFlatScatterAdd(const Tensor &updates, const Tensor &indices,
                                                           Tensor &output, FlatScatterAddIndexPolicy policy);

/// output[k] = sum of updates[i] with indices[i] == k (0 where none), overwriting the output; enqueued
/// on `stream`. The output (and under Direct the indices and updates) must be the prepared tensors.
void runFlatScatterAdd(const std::shared_ptr<BuiltFlatScatterAdd> &built, const Tensor &updates,
                       const Tensor &indices, Tensor &output, Stream &stream);

}  // namespace VexaImplementation
