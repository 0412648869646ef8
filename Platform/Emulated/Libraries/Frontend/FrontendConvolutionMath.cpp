// Convolutions of the emulated graph nodes: every image and group is unfolded into a column matrix
// (one row per input channel and filter tap, one column per output position) and multiplied, as the
// library's own chains of multiply-adds where they give oneDNN's bits (Note [Chained products]) and
// through oneDNN's product otherwise (opened on the first convolution that needs it).
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/Frontend/FrontendChainedProduct.h"
#include "Libraries/Frontend/FrontendDnnl.h"
#include "Libraries/Frontend/FrontendMath.h"

#include <immintrin.h>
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

/// The output positions along the innermost axis whose input lies inside for filter tap `k`: o in
/// [first, end) reads input o * stride + start, the others read the padding.
struct LineSpan {
    int64_t start, first, end;
};

LineSpan lineSpan(const FrontendConvolutionShape &s, int64_t k) {
    const int64_t start = k * s.dilation[2] - s.padding[2], stride = s.stride[2], count = s.output[2], extent = s.input[2];
    const int64_t first = start >= 0 ? 0 : std::min(count, (-start + stride - 1) / stride);
    const int64_t end = extent - start <= 0 ? first : std::clamp((extent - start + stride - 1) / stride, first, count);
    return {start, first, end};
}

/// Rows [firstRow, endRow) of the column matrix of image-and-group input `x`: element (row, position)
/// at columns[row * rowStep + position * positionStep].
void unfoldRows(const FrontendConvolutionShape &s, const Sizes &z, const float *x, float *columns, int64_t firstRow,
                int64_t endRow, int64_t rowStep, int64_t positionStep) {
    const int64_t width = s.output[2], stride = s.stride[2];
    for (int64_t row = firstRow; row < endRow; ++row) {
        const int64_t channel = row / z.taps, tap = row % z.taps;
        const int64_t kd = tap / (s.kernel[1] * s.kernel[2]), kh = (tap / s.kernel[2]) % s.kernel[1], kw = tap % s.kernel[2];
        const LineSpan span = lineSpan(s, kw);
        const float *plane = x + channel * z.inputVolume;
        float *out = columns + row * rowStep;
        for (int64_t od = 0; od < s.output[0]; ++od) {
            const int64_t id = inputCoordinate(s, 0, od, kd);
            for (int64_t oh = 0; oh < s.output[1]; ++oh) {
                const int64_t ih = inputCoordinate(s, 1, oh, kh);
                float *line = out + (od * s.output[1] + oh) * width * positionStep;
                const bool inside = id >= 0 && ih >= 0;
                const int64_t first = inside ? span.first : width, end = inside ? span.end : width;
                for (int64_t o = 0; o < first; ++o) line[o * positionStep] = 0.0f;
                // A loop rather than a copy call: lines are often a few elements long.
                const float *source = inside ? plane + (id * s.input[1] + ih) * s.input[2] + span.start : nullptr;
                for (int64_t o = first; o < end; ++o) line[o * positionStep] = source[o * stride];
                for (int64_t o = end; o < width; ++o) line[o * positionStep] = 0.0f;
            }
        }
    }
}

/// The extent along `axis` of an input padded so that every filter tap of every output lies inside:
/// the pre-padding, the input, and whatever the last output reads past it.
int64_t paddedExtent(const FrontendConvolutionShape &s, int axis) {
    const int64_t lastRead = (s.output[axis] - 1) * s.stride[axis] + (s.kernel[axis] - 1) * s.dilation[axis] + 1;
    return std::max(lastRead, s.padding[axis] + s.input[axis]);
}

/// Floats a position-major unfold writes and reads past its matrix and its padded input.
constexpr int64_t kUnfoldSlack = 4;

/// Scratch of a position-major unfold: the padded input of every channel.
int64_t paddedInputElements(const FrontendConvolutionShape &s, const Sizes &z) {
    return z.groupChannels * paddedExtent(s, 0) * paddedExtent(s, 1) * paddedExtent(s, 2) + kUnfoldSlack;
}

/// Whether unfoldByPosition takes the shape: the taps along the innermost axis side by side.
bool unfoldsByPosition(const FrontendConvolutionShape &s) { return s.dilation[2] == 1; }

/// Copies image-and-group input `x` into `padded`, zeros around it; returns the padded volume of a channel.
int64_t padInput(const FrontendConvolutionShape &s, const Sizes &z, const float *x, float *padded) {
    const int64_t ph = paddedExtent(s, 1), pw = paddedExtent(s, 2), paddedVolume = paddedExtent(s, 0) * ph * pw;
    std::fill(padded, padded + z.groupChannels * paddedVolume, 0.0f);
    for (int64_t channel = 0; channel < z.groupChannels; ++channel)
        for (int64_t d = 0; d < s.input[0]; ++d)
            for (int64_t h = 0; h < s.input[1]; ++h)
                std::copy_n(x + ((channel * s.input[0] + d) * s.input[1] + h) * s.input[2], s.input[2],
                            padded + channel * paddedVolume + ((d + s.padding[0]) * ph + h + s.padding[1]) * pw + s.padding[2]);
    return paddedVolume;
}

// Note [Unfolding by position]: the filter gradient wants the column matrix by position (each
// position's row of channels and taps together), which the row-by-row unfold wrote one float at a
// time with a stride: half the small CNN's filter gradient (9 of 18 us). Copied first into a
// zero-padded input, a position's taps along the innermost axis are side by side there, so each run
// of them moves in four-float vectors; the positions and their runs go in increasing address order,
// so the floats a vector writes past its run are written again by the run after it (the last one
// into the matrix's slack). The values are the same floats, zeros where the input is padding. The
// forward pass's unfold by row (one line of outputs after another) moves its lines out of the padded
// input the same way where the outputs along the innermost axis read side by side (stride 1): the
// small CNN's forward went from 14 to 9 us.

/// The column matrix of image-and-group input `x` by position: element (row, position) at
/// columns[position * columnRows + row]; `columns` and `padded` have kUnfoldSlack floats beyond.
void unfoldByPosition(const FrontendConvolutionShape &s, const Sizes &z, const float *x, float *columns, float *padded) {
    const int64_t ph = paddedExtent(s, 1), pw = paddedExtent(s, 2), paddedVolume = padInput(s, z, x, padded);
    // Where each run of a position's row starts in the padded input, from the position's corner: a
    // table on the stack for the common shapes, so that a small convolution allocates nothing.
    constexpr int64_t runsOnStack = 64;
    const int64_t runs = z.groupChannels * s.kernel[0] * s.kernel[1];
    int64_t startsOnStack[runsOnStack];
    std::vector<int64_t> startsOnHeap(static_cast<size_t>(runs > runsOnStack ? runs : 0));
    int64_t *const starts = runs > runsOnStack ? startsOnHeap.data() : startsOnStack;
    for (int64_t channel = 0, r = 0; channel < z.groupChannels; ++channel)
        for (int64_t kd = 0; kd < s.kernel[0]; ++kd)
            for (int64_t kh = 0; kh < s.kernel[1]; ++kh)
                starts[r++] = channel * paddedVolume + (kd * s.dilation[0] * ph + kh * s.dilation[1]) * pw;
    const int64_t run = s.kernel[2], width = s.output[2], step = s.stride[2];
    float *out = columns;
    for (int64_t od = 0; od < s.output[0]; ++od)
        for (int64_t oh = 0; oh < s.output[1]; ++oh) {
            const float *corner = padded + (od * s.stride[0] * ph + oh * s.stride[1]) * pw;
            for (int64_t ow = 0; ow < width; ++ow, corner += step)
                for (int64_t r = 0; r < runs; ++r, out += run) {
                    const float *source = corner + starts[r];
                    _mm_storeu_ps(out, _mm_loadu_ps(source));
                    if (run > 4)
                        for (int64_t e = 4; e < run; e += 4) _mm_storeu_ps(out + e, _mm_loadu_ps(source + e));
                }
        }
}

/// Whether unfoldByRow takes the shape: the outputs along the innermost axis read side by side.
bool unfoldsByRow(const FrontendConvolutionShape &s) { return s.stride[2] == 1; }

/// The column matrix of image-and-group input `x` by row, as unfoldRows writes it with a position
/// step of 1, its lines moved in four-float vectors out of the padded input (Note [Unfolding by
/// position]: lines and rows go in increasing address order); `columns` and `padded` have
/// kUnfoldSlack floats beyond.
void unfoldByRow(const FrontendConvolutionShape &s, const Sizes &z, const float *x, float *columns, float *padded) {
    const int64_t ph = paddedExtent(s, 1), pw = paddedExtent(s, 2), paddedVolume = padInput(s, z, x, padded);
    const int64_t width = s.output[2];
    float *out = columns;
    for (int64_t channel = 0; channel < z.groupChannels; ++channel)
        for (int64_t kd = 0; kd < s.kernel[0]; ++kd)
            for (int64_t kh = 0; kh < s.kernel[1]; ++kh)
                for (int64_t kw = 0; kw < s.kernel[2]; ++kw)
                    for (int64_t od = 0; od < s.output[0]; ++od) {
                        const float *slice = padded + channel * paddedVolume + (od * s.stride[0] + kd * s.dilation[0]) * ph * pw +
                                             kh * s.dilation[1] * pw + kw * s.dilation[2];
                        for (int64_t oh = 0; oh < s.output[1]; ++oh, out += width) {
                            const float *source = slice + oh * s.stride[1] * pw;
                            for (int64_t e = 0; e < width; e += 4) _mm_storeu_ps(out + e, _mm_loadu_ps(source + e));
                        }
                    }
}

/// The whole column matrix, its rows on the kernel workers (for one large image at a time).
void unfold(const FrontendConvolutionShape &s, const Sizes &z, const float *x, float *columns) {
    KernelWorkerPool::instance().runHostLoop(z.columnRows, rowsPerRange(z.positions), [&](int64_t firstRow, int64_t endRow) {
        unfoldRows(s, z, x, columns, firstRow, endRow, z.positions, 1);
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

/// (image, group) pairs per range of a host loop: some 2^19 multiply-adds, 50 to 100 microseconds of
/// work. A smaller range does not pay for its hand-off: the small CNN's forward (32 pairs of 9,216)
/// took a median 23 to 28 microseconds in ranges of 1 to 8 pairs on a busy machine and 14 in one.
int64_t pairsPerRange(const Sizes &z) {
    return std::max<int64_t>(1, (int64_t(1) << 19) / std::max<int64_t>(1, z.groupFilters * z.columnRows * z.positions));
}

/// The scratch a thread keeps between convolutions.
constexpr size_t keptScratchElements = size_t(1) << 20;

/// The column matrix of the calling thread: up to `keptScratchElements` it is kept for the thread's next
/// convolution, so that executing a small one allocates nothing; a larger one lives for the call.
/// One at a time per thread (a range of a host loop never runs another range on its thread).
class ScratchColumns {
public:
    explicit ScratchColumns(int64_t elements) {
        thread_local std::vector<float> kept;
        const size_t count = static_cast<size_t>(elements);
        std::vector<float> &array = count <= keptScratchElements ? kept : own;
        if (array.size() < count) array.resize(count);
        data_ = array.data();
    }
    float *data() const { return data_; }

private:
    std::vector<float> own;
    float *data_ = nullptr;
};

}  // namespace

// Note [Convolutions in parallel images]
// Forward and backward-data work is split over (image, group) pairs across threads, each unfolding
// into its own column buffer and multiplying on its own (the product runs single-threaded inside the
// loop, Note [Host loops on the kernel workers]); every pair writes a disjoint part of the output.
// This keeps all cores busy through the unfold too, which a multi-threaded product on one image at a
// time does not. The filter gradient sums over images in order, one product after another. Products
// the chains of Note [Chained products] reproduce run as chains, others through oneDNN.

bool frontendConvolutionForward(const FrontendConvolutionShape &s, const float *x, const float *w, float *y) {
    const Sizes z = sizesOf(s);
    const bool chained = frontendProductIsChained(false, false, z.groupFilters, z.positions, z.columnRows);
    const FrontendDnnl *dnnl = chained ? nullptr : frontendDnnl();
    if (!chained && dnnl == nullptr) return false;
    const bool direct = columnsAreInput(s), byRow = !direct && chained && unfoldsByRow(s);
    const int64_t matrix = z.columnRows * z.positions + kUnfoldSlack;
    KernelWorkerPool::instance().runHostLoop(s.batch * s.groups, pairsPerRange(z), [&](int64_t firstPair, int64_t endPair) {
        ScratchColumns columns(direct ? 0 : matrix + (byRow ? paddedInputElements(s, z) : 0));
        for (int64_t pair = firstPair; pair < endPair; ++pair) {
            const int64_t n = pair / s.groups, g = pair % s.groups;
            const float *xg = x + (n * s.channels + g * z.groupChannels) * z.inputVolume;
            const float *wg = w + g * z.groupFilters * z.columnRows;
            float *yg = y + (n * s.filters + g * z.groupFilters) * z.positions;
            const float *cols = xg;
            if (byRow) {
                unfoldByRow(s, z, xg, columns.data(), columns.data() + matrix);
                cols = columns.data();
            } else if (!direct && chained) {
                unfoldRows(s, z, xg, columns.data(), 0, z.columnRows, z.positions, 1);
                cols = columns.data();
            } else if (!direct) {
                unfold(s, z, xg, columns.data());
                cols = columns.data();
            }
            if (chained)
                frontendChainedProduct({z.groupFilters, z.positions, z.columnRows, wg, z.columnRows, 1, cols, z.positions, yg, z.positions},
                                       false);
            else
                dnnl->sgemm('N', 'N', z.groupFilters, z.positions, z.columnRows, 1.0f, wg, z.columnRows, cols, z.positions, 0.0f, yg,
                            z.positions);
        }
    });
    return true;
}

bool frontendConvolutionBackwardData(const FrontendConvolutionShape &s, const float *dy, const float *w, float *dx) {
    const Sizes z = sizesOf(s);
    const bool chained = frontendProductIsChained(true, false, z.columnRows, z.positions, z.groupFilters);
    const FrontendDnnl *dnnl = chained ? nullptr : frontendDnnl();
    if (!chained && dnnl == nullptr) return false;
    const bool direct = columnsAreInput(s);
    KernelWorkerPool::instance().runHostLoop(s.batch * s.groups, pairsPerRange(z), [&](int64_t firstPair, int64_t endPair) {
        ScratchColumns columns(direct ? 0 : z.columnRows * z.positions);
        for (int64_t pair = firstPair; pair < endPair; ++pair) {
            const int64_t n = pair / s.groups, g = pair % s.groups;
            float *dxg = dx + (n * s.channels + g * z.groupChannels) * z.inputVolume;
            const float *wg = w + g * z.groupFilters * z.columnRows;
            const float *dyg = dy + (n * s.filters + g * z.groupFilters) * z.positions;
            float *cols = direct ? dxg : columns.data();
            if (chained)
                frontendChainedProduct({z.columnRows, z.positions, z.groupFilters, wg, 1, z.columnRows, dyg, z.positions, cols, z.positions},
                                       false);
            else
                dnnl->sgemm('T', 'N', z.columnRows, z.positions, z.groupFilters, 1.0f, wg, z.columnRows, dyg, z.positions, 0.0f, cols,
                            z.positions);
            if (!direct) {
                std::fill(dxg, dxg + z.groupChannels * z.inputVolume, 0.0f);
                fold(s, z, columns.data(), dxg);
            }
        }
    });
    return true;
}

namespace {

// A product of fewer multiply-adds than this runs on one thread: a team of every core would wait at
// its closing barrier for any thread a busy machine leaves unscheduled, longer than the product.
constexpr int64_t smallestSharedProduct = int64_t(1) << 24;

/// The filter gradient through oneDNN: one product per image and group, each added to the last.
void backwardFilterThroughLibrary(const FrontendDnnl &dnnl, const FrontendConvolutionShape &s, const Sizes &z, const float *dy,
                                  const float *x, float *dw) {
    const bool direct = columnsAreInput(s);
    std::vector<float> columns(direct ? 0 : static_cast<size_t>(z.columnRows * z.positions));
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
            dnnl.sgemm('N', 'T', z.groupFilters, z.columnRows, z.positions, 1.0f, dy + (n * s.filters + g * z.groupFilters) * z.positions,
                       z.positions, cols, z.positions, n == 0 ? 0.0f : 1.0f, dw + g * z.groupFilters * z.columnRows, z.columnRows);
        }
    omp_set_num_threads(threadSetting);
}

/// The filter gradient as chains: per group, each image's columns by position (so that the product's
/// right operand has the filter taps along its rows), its chains added to the last image's. On the
/// calling thread, as the library path runs: a product this small split over the kernel workers
/// took longer on a busy machine.
void backwardFilterAsChains(const FrontendConvolutionShape &s, const Sizes &z, const float *dy, const float *x, float *dw) {
    const bool byPosition = unfoldsByPosition(s);
    const int64_t matrix = z.columnRows * z.positions + kUnfoldSlack;
    ScratchColumns columns(matrix + (byPosition ? paddedInputElements(s, z) : 0));
    for (int64_t g = 0; g < s.groups; ++g)
        for (int64_t n = 0; n < s.batch; ++n) {
            const float *xg = x + (n * s.channels + g * z.groupChannels) * z.inputVolume;
            if (byPosition)
                unfoldByPosition(s, z, xg, columns.data(), columns.data() + matrix);
            else
                unfoldRows(s, z, xg, columns.data(), 0, z.columnRows, 1, z.columnRows);
            frontendChainedProduct({z.groupFilters, z.columnRows, z.positions, dy + (n * s.filters + g * z.groupFilters) * z.positions,
                                    z.positions, 1, columns.data(), z.columnRows, dw + g * z.groupFilters * z.columnRows, z.columnRows},
                                   n > 0);
        }
}

}  // namespace

bool frontendConvolutionBackwardFilter(const FrontendConvolutionShape &s, const float *dy, const float *x, float *dw) {
    const Sizes z = sizesOf(s);
    if (z.groupFilters * z.columnRows * z.positions < smallestSharedProduct &&
        frontendProductIsChained(false, true, z.groupFilters, z.columnRows, z.positions)) {
        backwardFilterAsChains(s, z, dy, x, dw);
        return true;
    }
    const FrontendDnnl *dnnl = frontendDnnl();
    if (dnnl == nullptr) return false;
    backwardFilterThroughLibrary(*dnnl, s, z, dy, x, dw);
    return true;
}

}  // namespace VexaEmulation
