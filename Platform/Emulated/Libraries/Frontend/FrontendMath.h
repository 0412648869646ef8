// The arithmetic behind the emulated graph nodes, on dense row-major fp32 arrays. Normalisations,
// pointwise operations and reductions are the project's own loops; convolutions lower to products
// (Note [Chained products] in FrontendChainedProduct.h).
#pragma once

#include <cudnn_frontend/FrontendTypes.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaEmulation {

/// Folds `x` (dense `xDims`) into `y` (dense `yDims`, same rank, 1 on every reduced axis) with `mode`;
/// a sum is accumulated in double, a maximum propagates NaN.
void frontendReduction(cudnn_frontend::ReductionMode_t mode, const float *x, const std::vector<int64_t> &xDims,
                       const std::vector<int64_t> &yDims, float *y);

/// Layer norm over rows of `hidden` values; `mean` and `invVariance` may be null (inference).
void frontendLayerNormForward(const float *x, const float *scale, const float *bias, float epsilon, int64_t rows,
                              int64_t hidden, float *y, float *mean, float *invVariance);
void frontendLayerNormBackward(const float *dy, const float *x, const float *scale, const float *mean,
                               const float *invVariance, int64_t rows, int64_t hidden, float *dx, float *dscale,
                               float *dbias);
/// RMS norm over rows; `bias` and `invRms` may be null.
void frontendRmsNormForward(const float *x, const float *scale, const float *bias, float epsilon, int64_t rows,
                            int64_t hidden, float *y, float *invRms);
/// `dbias` may be null.
void frontendRmsNormBackward(const float *dy, const float *x, const float *scale, const float *invRms, int64_t rows,
                             int64_t hidden, float *dx, float *dscale, float *dbias);

/// Instance norm: `rows` = samples x channels rows of `spatial` values, row r using channel r % channels
/// of scale and bias; `mean` and `invVariance` may be null (inference).
void frontendInstanceNormForward(const float *x, const float *scale, const float *bias, float epsilon, int64_t rows,
                                 int64_t channels, int64_t spatial, float *y, float *mean, float *invVariance);
void frontendInstanceNormBackward(const float *dy, const float *x, const float *scale, const float *mean,
                                  const float *invVariance, int64_t rows, int64_t channels, int64_t spatial, float *dx,
                                  float *dscale, float *dbias);

/// Adaptive layer norm: `samples` x `rowsPerSample` rows of `hidden` values, each sample with its own
/// scale and bias row; `mean` and `invVariance` may be null (inference).
void frontendAdaLayerNormForward(const float *x, const float *scale, const float *bias, float epsilon, int64_t samples,
                                 int64_t rowsPerSample, int64_t hidden, float *y, float *mean, float *invVariance);
void frontendAdaLayerNormBackward(const float *dy, const float *x, const float *scale, const float *mean,
                                  const float *invVariance, int64_t samples, int64_t rowsPerSample, int64_t hidden,
                                  float *dx, float *dscale, float *dbias);

/// out = mode(a, b) with b (may be null for unary modes) broadcast along its extents of 1.
void frontendPointwise(cudnn_frontend::PointwiseMode_t mode, const float *a, const std::vector<int64_t> &aDims,
                       const float *b, const std::vector<int64_t> &bDims, const std::vector<int64_t> &outDims,
                       float *out);

/// A convolution with up to three spatial axes (unused ones have extent 1), channel-major layout
/// ([N, C, spatial...], filters [K, C / groups, kernel...]).
struct FrontendConvolutionShape {
    int64_t batch = 1, channels = 1, filters = 1, groups = 1;
    int64_t input[3] = {1, 1, 1}, kernel[3] = {1, 1, 1}, output[3] = {1, 1, 1};
    int64_t padding[3] = {0, 0, 0}, stride[3] = {1, 1, 1}, dilation[3] = {1, 1, 1};
};

/// False when a product needs oneDNN and it cannot be opened.
bool frontendConvolutionForward(const FrontendConvolutionShape &shape, const float *x, const float *w, float *y);
bool frontendConvolutionBackwardData(const FrontendConvolutionShape &shape, const float *dy, const float *w, float *dx);
bool frontendConvolutionBackwardFilter(const FrontendConvolutionShape &shape, const float *dy, const float *x, float *dw);

/// One scaled-dot-product attention over row-major [B, H, S, D] arrays; K and V heads are shared by
/// queryHeads / keyValueHeads query heads. The bias has its own dims, each 1 (broadcast) or full.
struct FrontendAttentionShape {
    int64_t batch = 1, queryHeads = 1, keyValueHeads = 1, queryLength = 1, keyValueLength = 1, qkHeadDim = 1, vHeadDim = 1;
    std::vector<int64_t> biasDims;
    float scale = 1.0f;
    /// ALiBi: each head adds slope_h x (j - i - the diagonal shift) to its scores.
    bool alibi = false;
    /// Attention dropout: each probability is kept or dropped by a deterministic function of (seed,
    /// offset, its index in [B, Hq, Sq, Skv]), so the backward drops exactly what the forward did.
    float dropoutProbability = 0.0f;
    uint64_t dropoutSeed = 0, dropoutOffset = 0;
    /// The mask form of dropout instead: [B, Hq, Sq, Skv], an element that is not zero keeps its
    /// probability, multiplied by `dropoutMaskScale`.
    const float *dropoutMask = nullptr;
    float dropoutMaskScale = 1.0f;
    cudnn_frontend::DiagonalAlignment_t alignment = cudnn_frontend::DiagonalAlignment_t::NOT_SET;
    std::optional<int> leftBound, rightBound;
};

/// O [B, Hq, Sq, Dv] and, when `stats` is not null, the log-sum-exp of every score row [B, Hq, Sq].
/// `bias`, `seqLenQ` and `seqLenKv` may be null. Rows past a sequence length, and rows every key of
/// which is masked, give zeros and a log-sum-exp of minus infinity.
/// When `rowPeak` is not null it receives each row's largest probability (0 for a row with no key).
void frontendAttentionForward(const FrontendAttentionShape &shape, const float *q, const float *k, const float *v,
                              const float *bias, const float *seqLenQ, const float *seqLenKv, float *o, float *stats,
                              float *rowPeak = nullptr);

/// The gradients of frontendAttentionForward from its output O, the output's gradient dO and the
/// log-sum-exp `stats`: dQ, dK and dV in the layouts of Q, K and V, and dBias [B, Hq, Sq, Skv] when
/// not null. K/V heads shared by several query heads sum their gradients. When `scoreGradientPeak`
/// is not null it receives the largest absolute score gradient.
void frontendAttentionBackward(const FrontendAttentionShape &shape, const float *q, const float *k, const float *v, const float *o,
                               const float *dO, const float *stats, const float *bias, const float *seqLenQ, const float *seqLenKv,
                               float *dq, float *dk, float *dv, float *dbias, float *scoreGradientPeak = nullptr);

/// The largest absolute value of `count` values (0 for none).
float frontendAbsoluteMaximum(const float *values, int64_t count);

}  // namespace VexaEmulation
