// The host peers of the softmax benchmarks: one row's softmax and its gradient in plain loops, over
// many rows on one thread or under OpenMP, and the inputs they all start from.
#pragma once

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace VexaBench {

/// y = softmax(x) over the `width` elements of one row, shifted by the row's maximum.
inline void softmaxRow(const float *x, float *y, uint64_t width) {
    float rowMax = x[0];
    for (uint64_t c = 1; c < width; ++c)
        rowMax = std::max(rowMax, x[c]);
    float total = 0;
    for (uint64_t c = 0; c < width; ++c) {
        y[c] = std::exp(x[c] - rowMax);
        total += y[c];
    }
    const float scale = 1.0f / total;
    for (uint64_t c = 0; c < width; ++c)
        y[c] *= scale;
}

/// dx = y * (dy - <y, dy>) over the `width` elements of one row.
inline void softmaxBackwardRow(const float *y, const float *dy, float *dx, uint64_t width) {
    float dot = 0;
    for (uint64_t c = 0; c < width; ++c)
        dot += y[c] * dy[c];
    for (uint64_t c = 0; c < width; ++c)
        dx[c] = y[c] * (dy[c] - dot);
}

/// softmaxRow over `rows` consecutive rows of `width`, on the calling thread.
inline void softmaxRowsOnOneThread(const float *x, float *y, uint64_t rows, uint64_t width) {
    for (uint64_t r = 0; r < rows; ++r)
        softmaxRow(x + r * width, y + r * width, width);
}

/// The same, the rows shared among OpenMP's threads.
inline void softmaxRowsOpenMp(const float *x, float *y, uint64_t rows, uint64_t width) {
#pragma omp parallel for schedule(static)
    for (uint64_t r = 0; r < rows; ++r)
        softmaxRow(x + r * width, y + r * width, width);
}

/// softmaxBackwardRow over `rows` consecutive rows of `width`, on the calling thread.
inline void softmaxBackwardRowsOnOneThread(const float *y, const float *dy, float *dx, uint64_t rows, uint64_t width) {
    for (uint64_t r = 0; r < rows; ++r)
        softmaxBackwardRow(y + r * width, dy + r * width, dx + r * width, width);
}

/// The same, the rows shared among OpenMP's threads.
inline void softmaxBackwardRowsOpenMp(const float *y, const float *dy, float *dx, uint64_t rows, uint64_t width) {
#pragma omp parallel for schedule(static)
    for (uint64_t r = 0; r < rows; ++r)
        softmaxBackwardRow(y + r * width, dy + r * width, dx + r * width, width);
}

/// Fills x with a spread over [-8, 8) and dy over [-1, 1), the same on every run.
inline void fillSoftmaxHostInputs(std::vector<float> &x, std::vector<float> &dy) {
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>((i * 7919) % 10007) * 1.6e-3f - 8.0f;
    for (size_t i = 0; i < dy.size(); ++i)
        dy[i] = static_cast<float>((i * 104729) % 1009) * 2e-3f - 1.0f;
}

/// The benchmark's turns of `vexa` beside the one-thread and the OpenMP forward loops over the same
/// host rows: the best seconds of each, in that order; the iteration time is the library's.
inline std::vector<double> softmaxForwardTurns(benchmark::State &state, const std::function<void()> &vexa,
                                               const float *x, float *y, uint64_t rows, uint64_t width) {
    const auto loop = [&] {
        softmaxRowsOnOneThread(x, y, rows, width);
        benchmark::DoNotOptimize(y);
    };
    const auto openmp = [&] {
        softmaxRowsOpenMp(x, y, rows, width);
        benchmark::DoNotOptimize(y);
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = bestSecondsInTurns({vexa, loop, OpenMpPeer{"the OpenMP softmax rows", openmp}});
        state.SetIterationTime(best[0]);
    }
    return best;
}

/// The same for the backward loops: dx from y and dy.
inline std::vector<double> softmaxBackwardTurns(benchmark::State &state, const std::function<void()> &vexa,
                                                const float *y, const float *dy, float *dx, uint64_t rows,
                                                uint64_t width) {
    const auto loop = [&] {
        softmaxBackwardRowsOnOneThread(y, dy, dx, rows, width);
        benchmark::DoNotOptimize(dx);
    };
    const auto openmp = [&] {
        softmaxBackwardRowsOpenMp(y, dy, dx, rows, width);
        benchmark::DoNotOptimize(dx);
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = bestSecondsInTurns({vexa, loop, OpenMpPeer{"the OpenMP softmax backward rows", openmp}});
        state.SetIterationTime(best[0]);
    }
    return best;
}

}  // namespace VexaBench
