// The peer loops of the row-broadcast benchmark, in a unit of their own so that they are compiled for
// the device code's processor and vectorised (bench/Emulation/Targets.cmake).
#pragma once

#include <cstdint>

namespace VexaBench {

/// y = where(mask[row] > 0, x, 0) over rows [firstRow, endRow) of `cols` elements.
void hostRowSelect(const float *x, const float *mask, float *y, uint64_t cols, uint64_t firstRow, uint64_t endRow);

/// y = relu(x + b[column]) over rows [firstRow, endRow) of `cols` elements.
void hostBiasRelu(const float *x, const float *b, float *y, uint64_t cols, uint64_t firstRow, uint64_t endRow);

}  // namespace VexaBench
