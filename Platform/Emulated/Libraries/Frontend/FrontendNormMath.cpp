// Layer norm and RMS norm of the emulated graph nodes: rows in parallel, statistics in double.
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/Frontend/FrontendMath.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace VexaEmulation {

namespace {

/// Sums per-row contributions into `rows`-independent parameter gradients without races: the rows fall
/// into at most `maxRowGroups` consecutive groups, each with its own partial sums, added in group order
/// at the end, so the sums do not depend on how many workers ran. The groups run on the kernel worker
/// pool as the forward rows do, not in an OpenMP region: each stream worker that opened one would keep
/// an OpenMP team of its own, and the thread sanitizer cannot see the ordering of the uninstrumented
/// OpenMP runtime (it took the forward's writes after a backward for races with the backward's reads).
template <typename RowContribution>
void accumulateParameterGradients(int64_t rows, int64_t hidden, float *first, float *second, RowContribution contribution) {
    // Bounds the scratch memory independently of the row count: with hidden = 4096 the partial
    // sums take at most 64 x 2 x 4096 doubles, which is 4 MiB.
    constexpr int64_t maxRowGroups = 64;
    // The larger of two lower limits: enough rows to be worth a pool range, and enough to stay
    // within 64 groups. For 1000 rows the second is ceil(1000 / 64) = 16; if it wins, there are 63
    // groups, the last with 8 rows.
    const int64_t rowsPerGroup =
        std::max(KernelWorkerPool::itemsPerRange(hidden), (rows + maxRowGroups - 1) / maxRowGroups);
    // Without rows there are no groups, and the final loop then writes zeros instead of leaving
    // the gradients unset.
    const int64_t groups = rows == 0 ? 0 : (rows + rowsPerGroup - 1) / rowsPerGroup;
    std::vector<double> partials(static_cast<size_t>(groups * 2 * hidden), 0.0);
    KernelWorkerPool::instance().runHostLoop(groups, 1, [&](int64_t firstGroup, int64_t endGroup) {
        for (int64_t group = firstGroup; group < endGroup; ++group) {
            // Each group owns 2 x hidden doubles: the first half collects `first`, the second half
            // `second`. No two groups share an element, so no locking is needed.
            double *mine = partials.data() + group * 2 * hidden;
            // The minimum cuts the last group short when the rows do not divide evenly.
            for (int64_t row = group * rowsPerGroup; row < std::min(rows, (group + 1) * rowsPerGroup); ++row)
                contribution(row, mine, mine + hidden);
        }
    });
    // Floating-point addition is not associative, so the groups are added on the calling thread in
    // a fixed order. The results overwrite the destinations; nothing is added to what they held.
    for (int64_t i = 0; i < hidden; ++i) {
        double a = 0, b = 0;
        for (int64_t group = 0; group < groups; ++group) {
            a += partials[group * 2 * hidden + i];
            b += partials[group * 2 * hidden + hidden + i];
        }
        // Either destination may be null, in which case its sums are simply dropped.
        if (first) first[i] = static_cast<float>(a);
        if (second) second[i] = static_cast<float>(b);
    }
}

}  // namespace

// Computes y = (x - mean) * inverse * scale + bias row by row. What goes into `invVariance` is 1 /
// sqrt(variance + epsilon), the inverse standard deviation, and the backward relies on exactly
// that. A row {1, 5} with a negligible epsilon has mean 3, variance 4 and inverse 0.5, so it
// normalises to {-1, 1}.
void frontendLayerNormForward(const float *x, const float *scale, const float *bias, float epsilon, int64_t rows,
                              int64_t hidden, float *y, float *mean, float *invVariance) {
    // Rows are independent and each writes only its own part of y and of the statistics, so they
    // can be split over workers freely.
    KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(rows), KernelWorkerPool::itemsPerRange(hidden),
                                             [&](int64_t firstIndex, int64_t endIndex) {
        for (int64_t row = static_cast<int64_t>(firstIndex); row < static_cast<int64_t>(endIndex); ++row) {
            // Two passes with fp64 sums in vector lanes: the mean of a row whose mean dwarfs its spread
            // (1000 +- 3) loses its last digits in fp32 sums, and the centred second pass keeps the
            // variance free of the cancellation of E[x^2] - E[x]^2.
            const float *in = x + row * hidden;
            double sum = 0;
    #pragma omp simd reduction(+ : sum)
            for (int64_t i = 0; i < hidden; ++i) sum += in[i];
            const double meanValue = sum / static_cast<double>(hidden);
            double squares = 0;
    #pragma omp simd reduction(+ : squares)
            for (int64_t i = 0; i < hidden; ++i) squares += (in[i] - meanValue) * (in[i] - meanValue);
            // Epsilon sits inside the root. For a constant row the variance is 0, and without
            // epsilon the result would be 0 times infinity, a NaN.
            const double inverse = 1.0 / std::sqrt(squares / static_cast<double>(hidden) + epsilon);
            // Centred against the fp64 mean: an fp32 mean of 1000 is off by up to half its ulp (3e-5).
            float *out = y + row * hidden;
    #pragma omp simd
            for (int64_t i = 0; i < hidden; ++i)
                out[i] = static_cast<float>((in[i] - meanValue) * inverse) * scale[i] + bias[i];
            // Narrowed to fp32 only for saving, after y has been computed from the fp64 value.
            if (mean) mean[row] = static_cast<float>(meanValue);
            if (invVariance) invVariance[row] = static_cast<float>(inverse);
        }
    });
}

// Gradients from the saved statistics, which must both be present and stem from the forward on the
// same x. The dx rows are written from inside the accumulation callback; each row belongs to one
// group, so those writes do not collide.
void frontendLayerNormBackward(const float *dy, const float *x, const float *scale, const float *mean,
                               const float *invVariance, int64_t rows, int64_t hidden, float *dx, float *dscale,
                               float *dbias) {
    accumulateParameterGradients(rows, hidden, dscale, dbias, [&](int64_t row, double *ds, double *db) {
        const float *g = dy + row * hidden;
        const float *in = x + row * hidden;
        const double m = mean[row], inv = invVariance[row];
        double meanGrad = 0, meanGradXhat = 0;
        for (int64_t i = 0; i < hidden; ++i) {
            // The normalised value is rebuilt from x and the statistics, since y already has scale
            // and bias mixed in.
            const double xhat = (in[i] - m) * inv;
            const double gradXhat = static_cast<double>(g[i]) * scale[i];
            meanGrad += gradXhat;
            meanGradXhat += gradXhat * xhat;
            // As y = xhat * scale + bias, the scale gradient sums g * xhat and the bias gradient
            // sums g, neither multiplied by scale.
            ds[i] += g[i] * xhat;
            db[i] += g[i];
        }
        meanGrad /= static_cast<double>(hidden);
        meanGradXhat /= static_cast<double>(hidden);
        float *out = dx + row * hidden;
        // A second loop is needed because both means cover the whole row. They remove the part of
        // the gradient that acts through the row's own mean and variance. With x = {1, 5}, scale 1
        // and g = {1, 0}, xhat is {-1, 1}, the means are 0.5 and -0.5, and dx is {0, 0}: two
        // distinct values normalise to -1 and 1 whatever they are.
        for (int64_t i = 0; i < hidden; ++i) {
            const double xhat = (in[i] - m) * inv;
            out[i] = static_cast<float>(inv * (static_cast<double>(g[i]) * scale[i] - meanGrad - xhat * meanGradXhat));
        }
    });
}

// Divides by the root mean square without centring. A row {1, 7} has mean square 25, so with a
// negligible epsilon the factor is 0.2 and the row becomes {0.2, 1.4} before scale and bias.
void frontendRmsNormForward(const float *x, const float *scale, const float *bias, float epsilon, int64_t rows,
                            int64_t hidden, float *y, float *invRms) {
    KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(rows), KernelWorkerPool::itemsPerRange(hidden),
                                             [&](int64_t firstIndex, int64_t endIndex) {
        for (int64_t row = static_cast<int64_t>(firstIndex); row < static_cast<int64_t>(endIndex); ++row) {
            const float *in = x + row * hidden;
            double squares = 0;
            for (int64_t i = 0; i < hidden; ++i) squares += static_cast<double>(in[i]) * in[i];
            // Rounded to fp32 before use, so the value saved for the backward is the very one
            // applied to the row.
            const float inv = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(hidden) + epsilon));
            float *out = y + row * hidden;
            for (int64_t i = 0; i < hidden; ++i) out[i] = in[i] * inv * scale[i] + (bias ? bias[i] : 0.0f);
            if (invRms) invRms[row] = inv;
        }
    });
}

// Like the layer norm backward without the mean term, as no mean was subtracted in the forward.
void frontendRmsNormBackward(const float *dy, const float *x, const float *scale, const float *invRms, int64_t rows,
                             int64_t hidden, float *dx, float *dscale, float *dbias) {
    accumulateParameterGradients(rows, hidden, dscale, dbias, [&](int64_t row, double *ds, double *db) {
        const float *g = dy + row * hidden;
        const float *in = x + row * hidden;
        const double inv = invRms[row];
        double meanGradXhat = 0;
        for (int64_t i = 0; i < hidden; ++i) {
            const double xhat = in[i] * inv;
            meanGradXhat += static_cast<double>(g[i]) * scale[i] * xhat;
            ds[i] += g[i] * xhat;
            // Summed even when the caller passes no `dbias`; the accumulation helper discards it
            // at the end.
            db[i] += g[i];
        }
        meanGradXhat /= static_cast<double>(hidden);
        float *out = dx + row * hidden;
        for (int64_t i = 0; i < hidden; ++i)
            out[i] = static_cast<float>(inv * (static_cast<double>(g[i]) * scale[i] - in[i] * inv * meanGradXhat));
    });
}

void frontendAdaLayerNormForward(const float *x, const float *scale, const float *bias, float epsilon, int64_t samples,
                                 int64_t rowsPerSample, int64_t hidden, float *y, float *mean, float *invVariance) {
    // Each sample is a layer norm of its own rows with its own parameters.
    for (int64_t sample = 0; sample < samples; ++sample) {
        const int64_t first = sample * rowsPerSample;
        // The null tests guard the offset: adding `first` to a null pointer would yield a non-null
        // address from the second sample on, and the callee would write through it. Samples run
        // one after another, with the rows inside each in parallel.
        frontendLayerNormForward(x + first * hidden, scale + sample * hidden, bias + sample * hidden, epsilon, rowsPerSample,
                                 hidden, y + first * hidden, mean ? mean + first : nullptr,
                                 invVariance ? invVariance + first : nullptr);
    }
}

void frontendAdaLayerNormBackward(const float *dy, const float *x, const float *scale, const float *mean,
                                  const float *invVariance, int64_t samples, int64_t rowsPerSample, int64_t hidden,
                                  float *dx, float *dscale, float *dbias) {
    for (int64_t sample = 0; sample < samples; ++sample) {
        const int64_t first = sample * rowsPerSample;
        // Every sample has its own dscale and dbias row, so each call may overwrite its
        // destination without losing another sample's sums. The statistics are required here,
        // hence no null tests.
        frontendLayerNormBackward(dy + first * hidden, x + first * hidden, scale + sample * hidden, mean + first,
                                  invVariance + first, rowsPerSample, hidden, dx + first * hidden, dscale + sample * hidden,
                                  dbias + sample * hidden);
    }
}

void frontendInstanceNormForward(const float *x, const float *scale, const float *bias, float epsilon, int64_t rows,
                                 int64_t channels, int64_t spatial, float *y, float *mean, float *invVariance) {
    KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(rows), KernelWorkerPool::itemsPerRange(spatial),
                                             [&](int64_t firstIndex, int64_t endIndex) {
        for (int64_t row = static_cast<int64_t>(firstIndex); row < static_cast<int64_t>(endIndex); ++row) {
            const float *in = x + row * spatial;
            double sum = 0;
            for (int64_t i = 0; i < spatial; ++i) sum += in[i];
            const double mu = sum / static_cast<double>(spatial);
            double squares = 0;
            for (int64_t i = 0; i < spatial; ++i) squares += (in[i] - mu) * (in[i] - mu);
            const float inv = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(spatial) + epsilon));
            // Rows are ordered by sample, then channel: with 3 channels, row 4 is channel 1 of
            // sample 1. The mean is narrowed to fp32 before the subtraction, so the saved mean is
            // exactly the one used.
            const float m = static_cast<float>(mu), s = scale[row % channels], b = bias[row % channels];
            float *out = y + row * spatial;
            for (int64_t i = 0; i < spatial; ++i) out[i] = (in[i] - m) * inv * s + b;
            if (mean) mean[row] = m;
            if (invVariance) invVariance[row] = inv;
        }
    });
}

void frontendInstanceNormBackward(const float *dy, const float *x, const float *scale, const float *mean,
                                  const float *invVariance, int64_t rows, int64_t channels, int64_t spatial, float *dx,
                                  float *dscale, float *dbias) {
    // One sum per row rather than per channel, because rows of the same channel may run on
    // different workers and would otherwise write to the same element.
    std::vector<double> rowScale(static_cast<size_t>(rows)), rowBias(static_cast<size_t>(rows));
    KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(rows), KernelWorkerPool::itemsPerRange(spatial),
                                             [&](int64_t firstIndex, int64_t endIndex) {
        for (int64_t row = static_cast<int64_t>(firstIndex); row < static_cast<int64_t>(endIndex); ++row) {
            const float *g = dy + row * spatial, *in = x + row * spatial;
            const double m = mean[row], inv = invVariance[row], s = scale[row % channels];
            double sumGrad = 0, sumGradXhat = 0;
            for (int64_t i = 0; i < spatial; ++i) {
                const double xhat = (in[i] - m) * inv;
                sumGrad += g[i];
                sumGradXhat += g[i] * xhat;
            }
            // Stored without the factor s, because the scale gradient is the sum of g * xhat
            // alone.
            rowScale[row] = sumGradXhat;
            rowBias[row] = sumGrad;
            // The scale is a single number for the whole row, so it can be applied once to the
            // finished sums instead of to each term.
            const double meanGrad = s * sumGrad / static_cast<double>(spatial);
            const double meanGradXhat = s * sumGradXhat / static_cast<double>(spatial);
            float *out = dx + row * spatial;
            for (int64_t i = 0; i < spatial; ++i) {
                const double xhat = (in[i] - m) * inv;
                out[i] = static_cast<float>(inv * (g[i] * s - meanGrad - xhat * meanGradXhat));
            }
        }
    });
    // Gathers each channel over the samples on the calling thread, always in sample order, so the
    // result does not depend on how the rows were split. With 3 channels and 6 rows, channel 1
    // adds rows 1 and 4.
    for (int64_t c = 0; c < channels; ++c) {
        double a = 0, b = 0;
        for (int64_t row = c; row < rows; row += channels) {
            a += rowScale[row];
            b += rowBias[row];
        }
        dscale[c] = static_cast<float>(a);
        dbias[c] = static_cast<float>(b);
    }
}

}  // namespace VexaEmulation
