// Convolutions of the emulated graph nodes: every image and group is unfolded into a column matrix
// (one row per input channel and filter tap, one column per output position) and multiplied
// through oneDNN's product (opened on the first convolution).
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/Frontend/FrontendDnnl.h"
#include "Libraries/Frontend/FrontendMath.h"

#include <omp.h>

#include <algorithm>
#include <vector>

namespace VexaEmulation {

namespace {

struct Sizes {
    int64_t groupChannels, groupFilters, taps, positions, inputVolume, columnRows;
};

Sizes sizesOf(const FrontendConvolutionShape &s) {
    Sizes z{};
    z.groupChannels = s.channels / s.groups;
    z.groupFilters = s.filters / s.groups;
    z.taps = s.kernel[0] * s.kernel[1] * s.kernel[2];
    z.positions = s.output[0] * s.output[1] * s.output[2];
    z.inputVolume = s.input[0] * s.input[1] * s.input[2];
    z.columnRows = z.groupChannels * z.taps;
    return z;
}

/// Whether the columns are the input itself (a 1x1x1 filter, stride 1, no padding).
bool columnsAreInput(const FrontendConvolutionShape &s) {
    for (int axis = 0; axis < 3; ++axis)
        if (s.kernel[axis] != 1 || s.stride[axis] != 1 || s.padding[axis] != 0) return false;
    return true;
}

/// Input coordinate of output position `o` and filter tap `k` along `axis`, or -1 when it falls in
/// the padding.
inline int64_t inputCoordinate(const FrontendConvolutionShape &s, int axis, int64_t o, int64_t k) {
    const int64_t i = o * s.stride[axis] - s.padding[axis] + k * s.dilation[axis];
    return i >= 0 && i < s.input[axis] ? i : -1;
}

/// Rows of a column matrix per range of a host loop: some ten thousand elements.
int64_t rowsPerRange(int64_t rowElements) { return std::max<int64_t>(1, 16384 / std::max<int64_t>(1, rowElements)); }

void unfold(const FrontendConvolutionShape &s, const Sizes &z, const float *x, float *columns) {
    KernelWorkerPool::instance().runHostLoop(z.columnRows, rowsPerRange(z.positions),
                                             [&](int64_t firstRow, int64_t endRow) {
        for (int64_t row = firstRow; row < endRow; ++row) {
            const int64_t channel = row / z.taps, tap = row % z.taps;
            const int64_t kd = tap / (s.kernel[1] * s.kernel[2]), kh = (tap / s.kernel[2]) % s.kernel[1], kw = tap % s.kernel[2];
            const float *plane = x + channel * z.inputVolume;
            float *out = columns + row * z.positions;
            for (int64_t od = 0; od < s.output[0]; ++od) {
                const int64_t id = inputCoordinate(s, 0, od, kd);
                for (int64_t oh = 0; oh < s.output[1]; ++oh) {
                    const int64_t ih = inputCoordinate(s, 1, oh, kh);
                    float *line = out + (od * s.output[1] + oh) * s.output[2];
                    if (id < 0 || ih < 0) {
                        std::fill(line, line + s.output[2], 0.0f);
                        continue;
                    }
                    const float *source = plane + (id * s.input[1] + ih) * s.input[2];
                    for (int64_t ow = 0; ow < s.output[2]; ++ow) {
                        const int64_t iw = inputCoordinate(s, 2, ow, kw);
                        line[ow] = iw < 0 ? 0.0f : source[iw];
                    }
                }
            }
        }
    });
}

/// Adds the column matrix back onto the input positions it came from (channels in parallel: each
/// writes only its own plane).
void fold(const FrontendConvolutionShape &s, const Sizes &z, const float *columns, float *dx) {
    KernelWorkerPool::instance().runHostLoop(z.groupChannels, rowsPerRange(z.taps * z.positions),
                                             [&](int64_t firstChannel, int64_t endChannel) {
        for (int64_t channel = firstChannel; channel < endChannel; ++channel) {
            float *plane = dx + channel * z.inputVolume;
            for (int64_t tap = 0; tap < z.taps; ++tap) {
                const int64_t kd = tap / (s.kernel[1] * s.kernel[2]), kh = (tap / s.kernel[2]) % s.kernel[1],
                              kw = tap % s.kernel[2];
                const float *in = columns + (channel * z.taps + tap) * z.positions;
                for (int64_t od = 0; od < s.output[0]; ++od) {
                    const int64_t id = inputCoordinate(s, 0, od, kd);
                    if (id < 0) continue;
                    for (int64_t oh = 0; oh < s.output[1]; ++oh) {
                        const int64_t ih = inputCoordinate(s, 1, oh, kh);
                        if (ih < 0) continue;
                        const float *line = in + (od * s.output[1] + oh) * s.output[2];
                        float *target = plane + (id * s.input[1] + ih) * s.input[2];
                        for (int64_t ow = 0; ow < s.output[2]; ++ow) {
                            const int64_t iw = inputCoordinate(s, 2, ow, kw);
                            if (iw >= 0) target[iw] += line[ow];
                        }
                    }
                }
            }
        }
    });
}

}  // namespace

// Note [Convolutions in parallel images]
// Forward and backward-data work is split over (image, group) pairs across threads, each unfolding
// into its own column buffer and multiplying on its own (the product runs single-threaded inside the
// loop, Note [Host loops on the kernel workers]); every pair writes a disjoint part of the output.
// This keeps all cores busy through the unfold too, which a multi-threaded product on one image at a
// time does not. The filter gradient sums over images in order, one product after another.

bool frontendConvolutionForward(const FrontendConvolutionShape &s, const float *x, const float *w, float *y) {
    const FrontendDnnl *dnnl = frontendDnnl();
    if (dnnl == nullptr) return false;
    const Sizes z = sizesOf(s);
    const bool direct = columnsAreInput(s);
    const int64_t pairs = s.batch * s.groups;
    KernelWorkerPool::instance().runHostLoop(pairs, 1, [&](int64_t firstPair, int64_t endPair) {
        std::vector<float> columns(direct ? 0 : static_cast<size_t>(z.columnRows * z.positions));
        for (int64_t pair = firstPair; pair < endPair; ++pair) {
            const int64_t n = pair / s.groups, g = pair % s.groups;
            const float *xg = x + (n * s.channels + g * z.groupChannels) * z.inputVolume;
            const float *cols = xg;
            if (!direct) {
                unfold(s, z, xg, columns.data());
                cols = columns.data();
            }
            dnnl->sgemm('N', 'N', z.groupFilters, z.positions, z.columnRows, 1.0f, w + g * z.groupFilters * z.columnRows,
                        z.columnRows, cols, z.positions, 0.0f, y + (n * s.filters + g * z.groupFilters) * z.positions,
                        z.positions);
        }
    });
    return true;
}

bool frontendConvolutionBackwardData(const FrontendConvolutionShape &s, const float *dy, const float *w, float *dx) {
    const FrontendDnnl *dnnl = frontendDnnl();
    if (dnnl == nullptr) return false;
    const Sizes z = sizesOf(s);
    const bool direct = columnsAreInput(s);
    const int64_t pairs = s.batch * s.groups;
    KernelWorkerPool::instance().runHostLoop(pairs, 1, [&](int64_t firstPair, int64_t endPair) {
        std::vector<float> columns(static_cast<size_t>(z.columnRows * z.positions));
        for (int64_t pair = firstPair; pair < endPair; ++pair) {
            const int64_t n = pair / s.groups, g = pair % s.groups;
            float *dxg = dx + (n * s.channels + g * z.groupChannels) * z.inputVolume;
            float *cols = direct ? dxg : columns.data();
            dnnl->sgemm('T', 'N', z.columnRows, z.positions, z.groupFilters, 1.0f, w + g * z.groupFilters * z.columnRows,
                        z.columnRows, dy + (n * s.filters + g * z.groupFilters) * z.positions, z.positions, 0.0f, cols,
                        z.positions);
            if (!direct) {
                std::fill(dxg, dxg + z.groupChannels * z.inputVolume, 0.0f);
                fold(s, z, columns.data(), dxg);
            }
        }
    });
    return true;
}

bool frontendConvolutionBackwardFilter(const FrontendConvolutionShape &s, const float *dy, const float *x, float *dw) {
    const FrontendDnnl *dnnl = frontendDnnl();
    if (dnnl == nullptr) return false;
    const Sizes z = sizesOf(s);
    const bool direct = columnsAreInput(s);
    std::vector<float> columns(direct ? 0 : static_cast<size_t>(z.columnRows * z.positions));
    // A product of fewer multiply-adds than this runs on one thread: a team of every core would wait
    // at its closing barrier for any thread a busy machine leaves unscheduled, longer than the product.
    constexpr int64_t smallestSharedProduct = int64_t(1) << 24;
    const int threadSetting = omp_get_max_threads();
    if (z.groupFilters * z.columnRows * z.positions < smallestSharedProduct) omp_set_num_threads(1);
    for (int64_t n = 0; n < s.batch; ++n)
        for (int64_t g = 0; g < s.groups; ++g) {
            const float *xg = x + (n * s.channels + g * z.groupChannels) * z.inputVolume;
            const float *cols = xg;
            if (!direct) {
                unfold(s, z, xg, columns.data());
                cols = columns.data();
            }
            dnnl->sgemm('N', 'T', z.groupFilters, z.columnRows, z.positions, 1.0f,
                        dy + (n * s.filters + g * z.groupFilters) * z.positions, z.positions, cols, z.positions,
                        n == 0 ? 0.0f : 1.0f, dw + g * z.groupFilters * z.columnRows, z.columnRows);
        }
    omp_set_num_threads(threadSetting);
    return true;
}

}  // namespace VexaEmulation
