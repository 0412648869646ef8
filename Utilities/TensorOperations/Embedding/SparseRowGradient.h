// The row-sparse gradient of an embedding table: the distinct rows a batch touched and, per row, the
// fp32 sum of the upstream gradients of the tokens that looked it up.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>

namespace VexaImplementation {

struct SparseRowGradient {
    /// rowDataType, [capacity + 1]: distinct row ids; the extra entry takes the vacancy sentinel run.
    Tensor rows;
    /// accumulationDataType, [capacity, embeddingDim]: row r holds the summed gradient of rows[r].
    Tensor values;
    /// rowDataType, [1]: the number of valid rows, written on the device.
    Tensor numRows;
    uint64_t capacity = 0;
    uint64_t vocabularySize = 0;
    uint64_t embeddingDim = 0;
    /// uint16, uint32 or uint64; must represent vocabularySize (the vacancy sentinel).
    DataType rowDataType = DataType::UINT32;
    /// fp32.
    DataType accumulationDataType = DataType::FP32;

    /// std::invalid_argument (std::overflow_error for capacity + 1) at the first broken rule.
    void validate() const;
};

}  // namespace VexaImplementation
