// Pointwise nodes of the emulated graphs, with broadcasting of either input.
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/Frontend/FrontendMath.h"

#include <algorithm>
#include <cmath>

namespace VexaEmulation {

namespace {

using Mode = cudnn_frontend::PointwiseMode_t;

float apply(Mode mode, float a, float b) {
    switch (mode) {
    case Mode::ADD: return a + b;
    case Mode::SUB: return a - b;
    case Mode::MUL: return a * b;
    case Mode::DIV: return a / b;
    case Mode::MAX: return std::max(a, b);
    case Mode::MIN: return std::min(a, b);
    case Mode::IDENTITY: return a;
    case Mode::NEG: return -a;
    case Mode::EXP: return std::exp(a);
    case Mode::LOG: return std::log(a);
    case Mode::SQRT: return std::sqrt(a);
    case Mode::RSQRT: return 1.0f / std::sqrt(a);
    case Mode::RECIPROCAL: return 1.0f / a;
    case Mode::RELU_FWD: return a > 0.0f ? a : 0.0f;
    case Mode::TANH_FWD: return std::tanh(a);
    case Mode::SIGMOID_FWD: return 1.0f / (1.0f + std::exp(-a));
    case Mode::SWISH_FWD: return a / (1.0f + std::exp(-a));
    case Mode::NOT_SET: break;
    }
    return a;
}

/// Row-major strides of `dims` with 0 where the extent is 1 and the output's is not (broadcast).
std::vector<int64_t> broadcastStrides(const std::vector<int64_t> &dims, const std::vector<int64_t> &outDims) {
    std::vector<int64_t> strides(dims.size(), 0);
    int64_t step = 1;
    for (size_t i = dims.size(); i-- > 0;) {
        strides[i] = dims[i] == outDims[i] ? step : 0;
        step *= dims[i];
    }
    return strides;
}

/// The number of trailing output elements over which an operand of `dims` stays constant when its
/// leading axes are the output's and every later one has extent 1 (a per-row statistic); 0 otherwise.
int64_t trailingBroadcastSpan(const std::vector<int64_t> &dims, const std::vector<int64_t> &outDims) {
    size_t kept = dims.size();
    while (kept > 0 && dims[kept - 1] == 1) --kept;
    int64_t span = 1;
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i < kept && dims[i] != outDims[i]) return 0;
        if (i >= kept) span *= outDims[i];
    }
    return span;
}

}  // namespace

void frontendPointwise(Mode mode, const float *a, const std::vector<int64_t> &aDims, const float *b,
                       const std::vector<int64_t> &bDims, const std::vector<int64_t> &outDims, float *out) {
    int64_t total = 1;
    for (int64_t d : outDims) total *= d;
    if (aDims == outDims && (b == nullptr || bDims == outDims)) {
        KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(total), 65536,
                                                 [&](int64_t firstIndex, int64_t endIndex) {
            for (int64_t i = static_cast<int64_t>(firstIndex); i < static_cast<int64_t>(endIndex); ++i) out[i] = apply(mode, a[i], b ? b[i] : 0.0f);
        });
        return;
    }
    // One operand full, the other a per-row value: one division per element instead of a walk of the
    // axes.
    if (b != nullptr && (aDims == outDims || bDims == outDims)) {
        const bool aFull = aDims == outDims;
        if (const int64_t span = trailingBroadcastSpan(aFull ? bDims : aDims, outDims); span > 0) {
            KernelWorkerPool::instance().runHostLoop(total, 65536, [&](int64_t firstIndex, int64_t endIndex) {
                for (int64_t i = firstIndex; i < endIndex; ++i)
                    out[i] = aFull ? apply(mode, a[i], b[i / span]) : apply(mode, a[i / span], b[i]);
            });
            return;
        }
    }
    const auto aStrides = broadcastStrides(aDims, outDims);
    const auto bStrides = b ? broadcastStrides(bDims, outDims) : std::vector<int64_t>(outDims.size(), 0);
    const size_t rank = outDims.size();
    KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(total), 65536,
                                             [&](int64_t firstIndex, int64_t endIndex) {
        for (int64_t i = static_cast<int64_t>(firstIndex); i < static_cast<int64_t>(endIndex); ++i) {
            int64_t rest = i, aOffset = 0, bOffset = 0;
            for (size_t axis = rank; axis-- > 0;) {
                const int64_t index = rest % outDims[axis];
                rest /= outDims[axis];
                aOffset += index * aStrides[axis];
                bOffset += index * bStrides[axis];
            }
            out[i] = apply(mode, a[aOffset], b ? b[bOffset] : 0.0f);
        }
    });
}

}  // namespace VexaEmulation
