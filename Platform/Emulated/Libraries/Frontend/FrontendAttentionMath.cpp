// Scaled-dot-product attention on the CPU. Each query row streams over the keys in blocks, keeping
// the running maximum, the running sum of exponentials and the weighted value sum in fp32, so the
// scores never overflow and memory stays linear in the sequence lengths.
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/Frontend/FrontendMath.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace VexaEmulation {

namespace {

constexpr int64_t kKeyBlock = 64;

// Index into a bias array whose axes of extent 1 broadcast.
struct BiasIndexer {
    const float *bias = nullptr;
    int64_t strides[4] = {0, 0, 0, 0};

    BiasIndexer(const float *bias, const std::vector<int64_t> &dims) : bias(bias) {
        if (!bias) return;
        int64_t step = 1;
        for (int axis = 3; axis >= 0; --axis) {
            strides[axis] = dims[axis] == 1 ? 0 : step;
            step *= dims[axis];
        }
    }
    float at(int64_t b, int64_t h, int64_t i, int64_t j) const {
        return bias ? bias[b * strides[0] + h * strides[1] + i * strides[2] + j * strides[3]] : 0.0f;
    }
};

// The keys [first, last) query row i of batch entry b may see, after padding and the diagonal band.
struct VisibleKeys {
    int64_t first = 0, last = 0;
};

int64_t validQueries(const FrontendAttentionShape &s, const float *seqLenQ, int64_t b) {
    return seqLenQ ? std::clamp<int64_t>(static_cast<int64_t>(seqLenQ[b]), 0, s.queryLength) : s.queryLength;
}
int64_t validKeys(const FrontendAttentionShape &s, const float *seqLenKv, int64_t b) {
    return seqLenKv ? std::clamp<int64_t>(static_cast<int64_t>(seqLenKv[b]), 0, s.keyValueLength) : s.keyValueLength;
}
/// How far the diagonal moves right: the valid key excess of batch entry b for bottom-right alignment.
int64_t diagonalShift(const FrontendAttentionShape &s, const float *seqLenQ, const float *seqLenKv, int64_t b) {
    return s.alignment == cudnn_frontend::DiagonalAlignment_t::BOTTOM_RIGHT ? validKeys(s, seqLenKv, b) - validQueries(s, seqLenQ, b) : 0;
}

/// The ALiBi slopes of the query heads: 2^(-8(h+1)/n) for the first n heads, n the largest power of
/// two not above the head count, and the odd powers of 2^(-4/n) for the rest.
std::vector<float> alibiSlopes(const FrontendAttentionShape &s) {
    if (!s.alibi) return {};
    int64_t n = 1;
    while (n * 2 <= s.queryHeads) n *= 2;
    std::vector<float> slopes(static_cast<size_t>(s.queryHeads));
    for (int64_t h = 0; h < s.queryHeads; ++h)
        slopes[h] = h < n ? std::exp2(-8.0f * static_cast<float>(h + 1) / static_cast<float>(n))
                          : std::exp2(-4.0f * static_cast<float>(2 * (h - n) + 1) / static_cast<float>(n));
    return slopes;
}

VisibleKeys visibleKeys(const FrontendAttentionShape &s, const float *seqLenQ, const float *seqLenKv, int64_t b, int64_t i) {
    const int64_t validQ = validQueries(s, seqLenQ, b);
    const int64_t validKv = validKeys(s, seqLenKv, b);
    VisibleKeys keys{0, i < validQ ? validKv : 0};
    if (s.alignment != cudnn_frontend::DiagonalAlignment_t::NOT_SET) {
        const int64_t shift = diagonalShift(s, seqLenQ, seqLenKv, b);
        if (s.rightBound) keys.last = std::min(keys.last, i + shift + *s.rightBound + 1);
        if (s.leftBound) keys.first = std::max<int64_t>(keys.first, i + shift - *s.leftBound + 1);
    }
    return keys;
}

/// The factor dropout puts on probability (b, h, i, j): 0 when dropped, else 1 / (1 - p). The
/// uniform draw hashes (seed, offset + the element's index) through two rounds of a 64-bit mixer.
/// The mask form reads the caller's mask and scale instead.
struct DropoutMask {
    const FrontendAttentionShape &s;
    float keptScale = 1.0f;
    explicit DropoutMask(const FrontendAttentionShape &shape) : s(shape) {
        if (s.dropoutProbability > 0.0f) keptScale = 1.0f / (1.0f - s.dropoutProbability);
    }
    static uint64_t mix(uint64_t z) {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    float factor(int64_t b, int64_t h, int64_t i, int64_t j) const {
        const uint64_t element = static_cast<uint64_t>(((b * s.queryHeads + h) * s.queryLength + i) * s.keyValueLength + j);
        if (s.dropoutMask) return s.dropoutMask[element] != 0.0f ? s.dropoutMaskScale : 0.0f;
        if (s.dropoutProbability <= 0.0f) return 1.0f;
        const uint64_t bits = mix(mix(s.dropoutSeed + 0x9e3779b97f4a7c15ULL) ^ (s.dropoutOffset + element));
        const double uniform = static_cast<double>(bits >> 11) * 0x1.0p-53;
        return uniform < s.dropoutProbability ? 0.0f : keptScale;
    }
};

}  // namespace

void frontendAttentionForward(const FrontendAttentionShape &s, const float *q, const float *k, const float *v,
                              const float *bias, const float *seqLenQ, const float *seqLenKv, float *o, float *stats,
                              float *rowPeak) {
    const BiasIndexer biasAt(bias, s.biasDims);
    const DropoutMask dropout(s);
    const std::vector<float> slopes = alibiSlopes(s);
    const int64_t group = s.queryHeads / s.keyValueHeads;
    const int64_t rows = s.batch * s.queryHeads * s.queryLength;
    // Every query row is computed on its own, in the same order whichever thread takes it.
    const int64_t rowGrain = KernelWorkerPool::itemsPerRange(s.keyValueLength * (s.qkHeadDim + s.vHeadDim));
    KernelWorkerPool::instance().runHostLoop(rows, rowGrain, [&](int64_t firstRow, int64_t lastRow) {
        for (int64_t row = firstRow; row < lastRow; ++row) {
            const int64_t i = row % s.queryLength, h = (row / s.queryLength) % s.queryHeads, b = row / (s.queryLength * s.queryHeads);
            const int64_t kvHead = h / group;
            float *out = o + row * s.vHeadDim;
            std::fill(out, out + s.vHeadDim, 0.0f);
            const auto [first, last] = visibleKeys(s, seqLenQ, seqLenKv, b, i);
            const int64_t shift = diagonalShift(s, seqLenQ, seqLenKv, b);
            if (first >= last) {
                if (stats) stats[row] = -std::numeric_limits<float>::infinity();
                if (rowPeak) rowPeak[row] = 0.0f;
                continue;
            }
            const float *qRow = q + row * s.qkHeadDim;
            const float *kBase = k + (b * s.keyValueHeads + kvHead) * s.keyValueLength * s.qkHeadDim;
            const float *vBase = v + (b * s.keyValueHeads + kvHead) * s.keyValueLength * s.vHeadDim;
            float runningMax = -std::numeric_limits<float>::infinity(), runningSum = 0.0f;
            float scores[kKeyBlock];
            for (int64_t block = first; block < last; block += kKeyBlock) {
                const int64_t count = std::min(kKeyBlock, last - block);
                float blockMax = -std::numeric_limits<float>::infinity();
                for (int64_t t = 0; t < count; ++t) {
                    const float *kRow = kBase + (block + t) * s.qkHeadDim;
                    float dot = 0.0f;
                    for (int64_t d = 0; d < s.qkHeadDim; ++d) dot += qRow[d] * kRow[d];
                    scores[t] = dot * s.scale + biasAt.at(b, h, i, block + t);
                    if (s.alibi) scores[t] += slopes[h] * static_cast<float>(block + t - i - shift);
                    blockMax = std::max(blockMax, scores[t]);
                }
                const float newMax = std::max(runningMax, blockMax);
                if (newMax == -std::numeric_limits<float>::infinity()) continue;
                const float rescale = std::exp(runningMax - newMax);
                runningSum *= rescale;
                for (int64_t d = 0; d < s.vHeadDim; ++d) out[d] *= rescale;
                for (int64_t t = 0; t < count; ++t) {
                    const float weight = std::exp(scores[t] - newMax);
                    // The softmax sums every weight; dropout then thins the probabilities the values see.
                    runningSum += weight;
                    const float kept = weight * dropout.factor(b, h, i, block + t);
                    const float *vRow = vBase + (block + t) * s.vHeadDim;
                    for (int64_t d = 0; d < s.vHeadDim; ++d) out[d] += kept * vRow[d];
                }
                runningMax = newMax;
            }
            if (runningSum > 0.0f) {
                const float inverse = 1.0f / runningSum;
                for (int64_t d = 0; d < s.vHeadDim; ++d) out[d] *= inverse;
            }
            if (stats) stats[row] = runningSum > 0.0f ? runningMax + std::log(runningSum) : -std::numeric_limits<float>::infinity();
            // The row's largest weight is exp(0) = 1 before normalisation.
            if (rowPeak) rowPeak[row] = runningSum > 0.0f ? 1.0f / runningSum : 0.0f;
        }
    });
}

// Each (batch entry, K/V head) is one task: it owns the dK and dV rows of its head, and the query
// heads that share that head write disjoint dQ and dBias rows, so no two tasks write the same value.
void frontendAttentionBackward(const FrontendAttentionShape &s, const float *q, const float *k, const float *v, const float *o,
                               const float *dO, const float *stats, const float *bias, const float *seqLenQ, const float *seqLenKv,
                               float *dq, float *dk, float *dv, float *dbias, float *scoreGradientPeak) {
    const BiasIndexer biasAt(bias, s.biasDims);
    const DropoutMask dropout(s);
    const std::vector<float> slopes = alibiSlopes(s);
    const int64_t group = s.queryHeads / s.keyValueHeads;
    const int64_t tasks = s.batch * s.keyValueHeads;
    // Outputs may be the caller's memory itself, and every gradient below is accumulated.
    std::fill(dq, dq + s.batch * s.queryHeads * s.queryLength * s.qkHeadDim, 0.0f);
    std::fill(dk, dk + tasks * s.keyValueLength * s.qkHeadDim, 0.0f);
    std::fill(dv, dv + tasks * s.keyValueLength * s.vHeadDim, 0.0f);
    if (dbias) std::fill(dbias, dbias + s.batch * s.queryHeads * s.queryLength * s.keyValueLength, 0.0f);
    std::vector<float> taskPeaks(static_cast<size_t>(tasks), 0.0f);
    const int64_t taskGrain =
        KernelWorkerPool::itemsPerRange(s.queryLength * s.keyValueLength * group * (s.qkHeadDim + s.vHeadDim));
    KernelWorkerPool::instance().runHostLoop(tasks, taskGrain, [&](int64_t firstTask, int64_t lastTask) {
        for (int64_t task = firstTask; task < lastTask; ++task) {
            const int64_t b = task / s.keyValueHeads, kvHead = task % s.keyValueHeads;
            const float *kBase = k + task * s.keyValueLength * s.qkHeadDim;
            const float *vBase = v + task * s.keyValueLength * s.vHeadDim;
            float *dkBase = dk + task * s.keyValueLength * s.qkHeadDim;
            float *dvBase = dv + task * s.keyValueLength * s.vHeadDim;
            float peak = 0.0f;
            for (int64_t h = kvHead * group; h < (kvHead + 1) * group; ++h) {
                for (int64_t i = 0; i < s.queryLength; ++i) {
                    const int64_t row = (b * s.queryHeads + h) * s.queryLength + i;
                    const auto [first, last] = visibleKeys(s, seqLenQ, seqLenKv, b, i);
                    if (first >= last) continue;
                    const int64_t shift = diagonalShift(s, seqLenQ, seqLenKv, b);
                    const float *qRow = q + row * s.qkHeadDim, *oRow = o + row * s.vHeadDim, *dORow = dO + row * s.vHeadDim;
                    float *dqRow = dq + row * s.qkHeadDim;
                    float rowDot = 0.0f;  // sum of dO * O: the softmax gradient's correction term
                    for (int64_t d = 0; d < s.vHeadDim; ++d) rowDot += dORow[d] * oRow[d];
                    const float logSumExp = stats[row];
                    for (int64_t j = first; j < last; ++j) {
                        const float *kRow = kBase + j * s.qkHeadDim, *vRow = vBase + j * s.vHeadDim;
                        float dot = 0.0f, dProbability = 0.0f;
                        for (int64_t d = 0; d < s.qkHeadDim; ++d) dot += qRow[d] * kRow[d];
                        for (int64_t d = 0; d < s.vHeadDim; ++d) dProbability += dORow[d] * vRow[d];
                        const float alibi = s.alibi ? slopes[h] * static_cast<float>(j - i - shift) : 0.0f;
                        const float probability = std::exp(dot * s.scale + biasAt.at(b, h, i, j) + alibi - logSumExp);
                        // O used the dropped probabilities: their gradient and dV carry the same factor.
                        const float factor = dropout.factor(b, h, i, j);
                        const float dScore = probability * (dProbability * factor - rowDot);
                        float *dvRow = dvBase + j * s.vHeadDim, *dkRow = dkBase + j * s.qkHeadDim;
                        for (int64_t d = 0; d < s.vHeadDim; ++d) dvRow[d] += probability * factor * dORow[d];
                        for (int64_t d = 0; d < s.qkHeadDim; ++d) {
                            dqRow[d] += s.scale * dScore * kRow[d];
                            dkRow[d] += s.scale * dScore * qRow[d];
                        }
                        if (dbias) dbias[row * s.keyValueLength + j] = dScore;
                        peak = std::max(peak, std::fabs(dScore));
                    }
                }
            }
            taskPeaks[task] = peak;
        }
    });
    if (scoreGradientPeak) *scoreGradientPeak = frontendAbsoluteMaximum(taskPeaks.data(), tasks);
}

float frontendAbsoluteMaximum(const float *values, int64_t count) {
    float peak = 0.0f;
    for (int64_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(values[i]));
    return peak;
}

}  // namespace VexaEmulation
