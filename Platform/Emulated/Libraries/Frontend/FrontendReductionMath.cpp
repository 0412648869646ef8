// Reduction nodes of the emulated graphs: each output element folds the input elements that map to
// it, every axis where the output has extent 1 and the input more being folded.
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/Frontend/FrontendMath.h"

#include <cmath>
#include <limits>

namespace VexaEmulation {

void frontendReduction(cudnn_frontend::ReductionMode_t mode, const float *x, const std::vector<int64_t> &xDims,
                       const std::vector<int64_t> &yDims, float *y) {
    const size_t rank = xDims.size();
    std::vector<int64_t> xStrides(rank);
    int64_t step = 1;
    for (size_t axis = rank; axis-- > 0;) {
        xStrides[axis] = step;
        step *= xDims[axis];
    }
    std::vector<size_t> folded;
    int64_t foldedCount = 1, outputs = 1;
    for (size_t axis = 0; axis < rank; ++axis) {
        outputs *= yDims[axis];
        if (yDims[axis] != xDims[axis]) {
            folded.push_back(axis);
            foldedCount *= xDims[axis];
        }
    }
    const bool sum = mode == cudnn_frontend::ReductionMode_t::ADD;
    // Folded axes that are exactly the trailing ones make each output the fold of one run of memory.
    bool trailing = !folded.empty();
    for (size_t i = 0; trailing && i < folded.size(); ++i) trailing = folded[i] == rank - folded.size() + i;
    KernelWorkerPool::instance().runHostLoop(outputs, 4096, [&](int64_t first, int64_t end) {
        for (int64_t o = first; o < end; ++o) {
            int64_t rest = o, base = 0;
            for (size_t axis = rank; axis-- > 0;) {
                base += (rest % yDims[axis]) * xStrides[axis];
                rest /= yDims[axis];
            }
            double total = 0.0;
            float peak = -std::numeric_limits<float>::infinity();
            for (int64_t r = 0; r < foldedCount; ++r) {
                int64_t offset = base;
                if (trailing) {
                    offset += r;
                } else {
                    int64_t remaining = r;
                    for (size_t i = folded.size(); i-- > 0;) {
                        offset += (remaining % xDims[folded[i]]) * xStrides[folded[i]];
                        remaining /= xDims[folded[i]];
                    }
                }
                const float value = x[offset];
                if (sum)
                    total += value;
                else if (value > peak || std::isnan(value))
                    peak = std::isnan(peak) ? peak : value;
            }
            y[o] = sum ? static_cast<float>(total) : peak;
        }
    });
}

}  // namespace VexaEmulation
