// Scaled-dot-product attention on the CPU. Each query row streams over the keys in blocks, keeping
// the running maximum, the running sum of exponentials and the weighted value sum in fp32, so the
// scores never overflow and memory stays linear in the sequence lengths.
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

}  // namespace

void frontendAttentionForward(const FrontendAttentionShape &s, const float *q, const float *k, const float *v,
                              const float *bias, const float *seqLenQ, const float *seqLenKv, float *o, float *stats) {
    const BiasIndexer biasAt(bias, s.biasDims);
    const int64_t group = s.queryHeads / s.keyValueHeads;
    const int64_t rows = s.batch * s.queryHeads * s.queryLength;
    const bool diagonal = s.alignment != cudnn_frontend::DiagonalAlignment_t::NOT_SET;
    const bool bottomRight = s.alignment == cudnn_frontend::DiagonalAlignment_t::BOTTOM_RIGHT;
#pragma omp parallel for schedule(dynamic, 16) if (rows * s.keyValueLength > 65536)
    for (int64_t row = 0; row < rows; ++row) {
        const int64_t i = row % s.queryLength, h = (row / s.queryLength) % s.queryHeads, b = row / (s.queryLength * s.queryHeads);
        const int64_t kvHead = h / group;
        const int64_t validQ = seqLenQ ? std::clamp<int64_t>(static_cast<int64_t>(seqLenQ[b]), 0, s.queryLength) : s.queryLength;
        const int64_t validKv =
            seqLenKv ? std::clamp<int64_t>(static_cast<int64_t>(seqLenKv[b]), 0, s.keyValueLength) : s.keyValueLength;
        float *out = o + row * s.vHeadDim;
        std::fill(out, out + s.vHeadDim, 0.0f);
        // Keys [first, last) this row may see.
        int64_t first = 0, last = i < validQ ? validKv : 0;
        if (diagonal) {
            const int64_t shift = bottomRight ? validKv - validQ : 0;
            if (s.rightBound) last = std::min(last, i + shift + *s.rightBound + 1);
            if (s.leftBound) first = std::max<int64_t>(first, i + shift - *s.leftBound + 1);
        }
        if (first >= last) {
            if (stats) stats[row] = -std::numeric_limits<float>::infinity();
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
                blockMax = std::max(blockMax, scores[t]);
            }
            const float newMax = std::max(runningMax, blockMax);
            if (newMax == -std::numeric_limits<float>::infinity()) continue;
            const float rescale = std::exp(runningMax - newMax);
            runningSum *= rescale;
            for (int64_t d = 0; d < s.vHeadDim; ++d) out[d] *= rescale;
            for (int64_t t = 0; t < count; ++t) {
                const float weight = std::exp(scores[t] - newMax);
                runningSum += weight;
                const float *vRow = vBase + (block + t) * s.vHeadDim;
                for (int64_t d = 0; d < s.vHeadDim; ++d) out[d] += weight * vRow[d];
            }
            runningMax = newMax;
        }
        if (runningSum > 0.0f) {
            const float inverse = 1.0f / runningSum;
            for (int64_t d = 0; d < s.vHeadDim; ++d) out[d] *= inverse;
        }
        if (stats) stats[row] = runningSum > 0.0f ? runningMax + std::log(runningSum) : -std::numeric_limits<float>::infinity();
    }
}

}  // namespace VexaEmulation
