// Checks the value reductions and arg-reductions make on their tensors: storage element types,
// GPU views, dense outputs, and the byte ranges views can reach (for overlap refusals).
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <string>

namespace VexaImplementation {

class Tensor;

namespace CubReductionChecks {

/// The half-open byte range a view can touch.
struct AddressSpan {
    uint64_t begin = 0;
    uint64_t end = 0;
};

/// fp16, fp32, fp8 (both formats) and bf16; any other type throws std::invalid_argument naming
/// `role` ("input", "output", "segmented input", ...).
void requireSupportedFloatingStorageDType(DataType dataType, const std::string &role);
bool isSupportedFloatingStorageDType(DataType dataType);
/// An initialized GPU tensor; strided views are allowed. std::invalid_argument `name` + " must be
/// initialized." or `name` + " must be a GPU tensor." otherwise.
void requireGpuTensorView(const Tensor &tensor, const char *name);
/// An initialized, dense GPU tensor (" must be initialized.", " must be a GPU tensor.", " must be
/// dense contiguous.", after `role`).
void requireDenseContiguousReductionOutput(const Tensor &tensor, const std::string &role);
/// [first element, first element + size * (1 + sum of stride * (dim - 1))). std::logic_error for
/// broken view metadata or a range beyond 64 bits.
AddressSpan tensorReachableAddressSpan(const Tensor &tensor);
/// Whether the byte ranges of two views intersect.
bool tensorStorageOverlaps(const Tensor &a, const Tensor &b);
/// The product D of all dimensions after the first (1 for rank 1); std::invalid_argument for rank
/// 0, an overflow or D = 0.
uint64_t segmentedElementsPerValue(const Tensor &values);

}  // namespace CubReductionChecks

}  // namespace VexaImplementation
