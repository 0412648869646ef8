/*
 * Row loops over dense row-major matrices; x and y always point at row 0, so disjoint row ranges
 * can run on separate threads.
 */
#include "RowBroadcastHostLoops.h"

namespace VexaBench {

void hostRowSelect(const float *x, const float *mask, float *y, uint64_t cols, uint64_t firstRow, uint64_t endRow) {
    for (uint64_t r = firstRow; r < endRow; ++r) {
        const bool keep = mask[r] > 0.0f;
        // The __restrict__ promise requires that x and y not overlap.
        const float *__restrict__ in = x + r * cols;
        float *__restrict__ out = y + r * cols;
        for (uint64_t c = 0; c < cols; ++c)
            out[c] = keep ? in[c] : 0.0f;
    }
}

void hostBiasRelu(const float *x, const float *b, float *y, uint64_t cols, uint64_t firstRow, uint64_t endRow) {
    for (uint64_t r = firstRow; r < endRow; ++r) {
        const float *__restrict__ in = x + r * cols;
        float *__restrict__ out = y + r * cols;
        for (uint64_t c = 0; c < cols; ++c) {
            const float sum = in[c] + b[c];
            // A NaN sum compares false and becomes 0.
            out[c] = sum > 0.0f ? sum : 0.0f;
        }
    }
}

}  // namespace VexaBench
