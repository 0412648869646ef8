// The legacy 2-D cuDNN pooling of the emulation: descriptors, the output size, and forward and
// backward of max (with its NaN option) and average (padding counted or not) pooling as one stream
// operation on the handle's stream; fp32, fp16 and bf16 tensors of 4 dims with any strides, packed
// fp32 planes without padding on a path of their own (Note [Pooling packed planes]).
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/CublasLt/LtElements.h"
#include "Libraries/CudnnPoolingVectorTiles.h"
#include "Libraries/CudnnTensorDescriptor.h"
#include "Libraries/LibraryHandles.h"
#include "Runtime/EntryPoint.h"

#include <VexaEmulation/KernelLibraryCalls.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

/// A 2-D pooling: its mode, NaN option, window, padding and stride.
struct cudnnPoolingStruct {
    bool set = false;
    cudnnPoolingMode_t mode = CUDNN_POOLING_MAX;
    cudnnNanPropagation_t nan = CUDNN_NOT_PROPAGATE_NAN;
    int window[2] = {1, 1}, padding[2] = {0, 0}, stride[2] = {1, 1};
};

using namespace VexaEmulation;

namespace {

struct Layout4 {
    cudnnDataType_t type = CUDNN_DATA_FLOAT;
    int dims[4] = {};
    int strides[4] = {};
    int64_t at(int n, int c, int h, int w) const {
        return int64_t(n) * strides[0] + int64_t(c) * strides[1] + int64_t(h) * strides[2] + int64_t(w) * strides[3];
    }
};

cudnnStatus_t layoutOf(cudnnTensorDescriptor_t descriptor, Layout4 &layout) {
    if (descriptor == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!descriptor->set) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    if (descriptor->nbDims != 4) return CUDNN_STATUS_NOT_SUPPORTED;
    const cudnnDataType_t type = descriptor->dataType;
    if (type != CUDNN_DATA_FLOAT && type != CUDNN_DATA_HALF && type != CUDNN_DATA_BFLOAT16) return CUDNN_STATUS_NOT_SUPPORTED_DATA_TYPE;
    layout.type = type;
    std::memcpy(layout.dims, descriptor->dims, sizeof(layout.dims));
    std::memcpy(layout.strides, descriptor->strides, sizeof(layout.strides));
    return CUDNN_STATUS_SUCCESS;
}

/// Element access by each tensor's own type, looked up per element.
struct AnyElements {
    static float load(const Layout4 &l, const void *base, int64_t offset) {
        if (l.type == CUDNN_DATA_HALF) return fp16ToFloat(static_cast<const uint16_t *>(base)[offset]);
        if (l.type == CUDNN_DATA_BFLOAT16) return bf16ToFloat(static_cast<const uint16_t *>(base)[offset]);
        return static_cast<const float *>(base)[offset];
    }
    static void store(const Layout4 &l, void *base, int64_t offset, float value) {
        if (l.type == CUDNN_DATA_HALF) static_cast<uint16_t *>(base)[offset] = floatToFp16(value);
        else if (l.type == CUDNN_DATA_BFLOAT16) static_cast<uint16_t *>(base)[offset] = floatToBf16(value);
        else static_cast<float *>(base)[offset] = value;
    }
};

/// Element access when every tensor is fp32, the common case.
struct FloatElements {
    static float load(const Layout4 &, const void *base, int64_t offset) { return static_cast<const float *>(base)[offset]; }
    static void store(const Layout4 &, void *base, int64_t offset, float value) { static_cast<float *>(base)[offset] = value; }
};

/// Runs `body.template operator()<Elements>()`, with FloatElements when every layout is fp32.
template <typename Body>
void withElements(std::initializer_list<const Layout4 *> layouts, Body &&body) {
    if (std::all_of(layouts.begin(), layouts.end(), [](const Layout4 *l) { return l->type == CUDNN_DATA_FLOAT; }))
        body.template operator()<FloatElements>();
    else
        body.template operator()<AnyElements>();
}

/// The input rows [begin, end) one window along one axis covers, padding cut away.
struct WindowSpan {
    int begin, end;
    WindowSpan(int output, int window, int padding, int stride, int extent) {
        const int first = output * stride - padding;
        begin = std::max(first, 0);
        end = std::max(begin, std::min(first + window, extent));
    }
    int size() const { return end - begin; }
};

int outputExtent(int input, int window, int padding, int stride) { return (input + 2 * padding - window) / stride + 1; }

bool isMax(cudnnPoolingMode_t mode) { return mode == CUDNN_POOLING_MAX || mode == CUDNN_POOLING_MAX_DETERMINISTIC; }

/// Checks the pooling and the shapes of x and y (y must have the pooled extents).
cudnnStatus_t checkGeometry(const cudnnPoolingStruct *pooling, const Layout4 &x, const Layout4 &y) {
    if (pooling == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!pooling->set) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    if (x.dims[0] != y.dims[0] || x.dims[1] != y.dims[1]) return CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH;
    for (int axis = 0; axis < 2; ++axis)
        if (y.dims[2 + axis] != outputExtent(x.dims[2 + axis], pooling->window[axis], pooling->padding[axis], pooling->stride[axis]))
            return CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH;
    return CUDNN_STATUS_SUCCESS;
}

float scalarCudnnPooling(const void *pointer) {
    float value;
    std::memcpy(&value, pointer, sizeof(value));
    return value;
}

// Note [Pooling packed planes]: the framework's pooling layers pass packed NCHW fp32 tensors and no
// padding. Then every window lies inside its plane and each of its elements lies a fixed offset from
// its first, so the loops read the planes straight, with the window's extents known at compile time
// for the common 2x2 and 3x3 windows. Each output still sees its window's elements in row-major
// order and the backward pass still adds the gradients in output order (or, where the windows tile
// the planes and each element has one gradient, writes it straight), so the results are the bits of
// the general loops, NaN, ties and sums included.

/// Whether the tensor is fp32 and packed NCHW.
bool packedFloatNchw(const Layout4 &layout) {
    static constexpr int innermostFirst[4] = {3, 2, 1, 0};
    return layout.type == CUDNN_DATA_FLOAT && packedInAxisOrder(layout.dims, layout.strides, innermostFirst, 4);
}

/// The planes of packed pooling: input and output extents, window and stride.
struct PackedPlanes {
    int64_t height, width, outputHeight, outputWidth;
    int window[2], stride[2];
    PackedPlanes(const cudnnPoolingStruct &p, const Layout4 &x, const Layout4 &y)
        : height(x.dims[2]), width(x.dims[3]), outputHeight(y.dims[2]), outputWidth(y.dims[3]),
          window{p.window[0], p.window[1]}, stride{p.stride[0], p.stride[1]} {}
    int64_t planeSize() const { return height * width; }
    int64_t outputPlaneSize() const { return outputHeight * outputWidth; }
    /// The planes of one range of the host loop: some `elements` input elements. Measured in the
    /// small CNN's training step on a busy machine ([32, 16, 8, 8], 2x2): the forward pass took 7-9 us
    /// on one thread, 12-24 us in two ranges and 28-32 us in eight; the scalar backward pass, whose
    /// comparisons mispredict on the ties of ReLU outputs, 82-90 us on one thread and 55-64 us in two
    /// ranges; the vector one (Note [Pooling tiles in vectors]) 10-17 us on one thread, no less in
    /// two or four ranges.
    int64_t planesPerRange(int64_t elements) const {
        return std::max<int64_t>(1, elements / std::max<int64_t>(1, planeSize()));
    }
    /// Whether the windows tile the planes: side by side, none overlapping, every element in one.
    bool windowsTile() const {
        return stride[0] == window[0] && stride[1] == window[1] && outputHeight * window[0] == height &&
               outputWidth * window[1] == width;
    }
    /// The offset in its plane of the first element of output (oh, ow)'s window.
    int64_t windowStart(int64_t oh, int64_t ow) const { return oh * stride[0] * width + ow * stride[1]; }
};

/// Whether max pooling takes 2x2 windows four at a time (Note [Pooling tiles in vectors]).
bool tilesInVectors(const cudnnPoolingStruct &p, const PackedPlanes &shape) {
    return p.window[0] == 2 && p.window[1] == 2 && shape.windowsTile() && shape.width % 8 == 0 && poolingTilesInVectors();
}

/// Runs `body.template operator()<Height, Width>()` with the window's extents as constants for the
/// common 2x2 and 3x3 windows, and as 0, 0 (read at run time) for any other.
template <typename Body>
void withWindowExtents(const int (&window)[2], Body &&body) {
    if (window[0] == 2 && window[1] == 2)
        body.template operator()<2, 2>();
    else if (window[0] == 3 && window[1] == 3)
        body.template operator()<3, 3>();
    else
        body.template operator()<0, 0>();
}

/// Max pooling of one window: the largest element (the first of equal ones), or NaN when one was
/// seen and NaN propagates.
template <bool PropagateNan>
struct MaxOfWindow {
    float best = -INFINITY;
    bool sawNan = false;
    void add(float v) {
        // Selects rather than branches: pooled values are data, and a mispredicted branch per
        // element costs more than the pooling.
        if constexpr (PropagateNan) sawNan |= std::isnan(v);
        best = v > best ? v : best;
    }
    float value(int) const { return sawNan ? NAN : best; }
};

/// Average pooling of one window inside its plane: both modes divide by the window's area.
struct MeanOfWindow {
    double sum = 0;
    void add(float v) { sum += v; }
    float value(int area) const { return static_cast<float>(sum / area); }
};

/// Runs `body.template operator()<Window>()` with the window reduction of the pooling's mode.
template <typename Body>
void withWindowReduction(const cudnnPoolingStruct &p, Body &&body) {
    if (!isMax(p.mode))
        body.template operator()<MeanOfWindow>();
    else if (p.nan == CUDNN_PROPAGATE_NAN)
        body.template operator()<MaxOfWindow<true>>();
    else
        body.template operator()<MaxOfWindow<false>>();
}

/// y = a * value + b * y as the general loops blend, the test of b taken out of the loops: with b 0
/// the old y is not read (it may be NaN) and 0.0f is added, as there.
template <typename Body>
void withBlend(float a, float b, Body &&body) {
    if (b == 0.0f)
        body([a](float value, float) { return a * value + 0.0f; });
    else
        body([a, b](float value, float old) { return a * value + b * old; });
}

/// The elements of the window from `start` in row-major order: calls visit(offset, first) with each
/// one's offset in its plane and whether it is the window's first; unrolled for constant extents.
template <int Height, int Width, typename Visit>
void forEachWindowElement(const PackedPlanes &s, int64_t start, const Visit &visit) {
    const int rows = Height ? Height : s.window[0], columns = Width ? Width : s.window[1];
#pragma GCC unroll 4
    for (int i = 0; i < rows; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < columns; ++j) visit(start + i * s.width + j, i == 0 && j == 0);
}

/// The forward pass of planes [firstPlane, endPlane) (Note [Pooling packed planes]).
template <int Height, int Width, typename Window, typename Blend>
void poolPackedPlanesForward(const PackedPlanes &s, const float *x, float *y, const Blend &blend, int64_t firstPlane,
                             int64_t endPlane) {
    const int area = (Height ? Height : s.window[0]) * (Width ? Width : s.window[1]);
    for (int64_t plane = firstPlane; plane < endPlane; ++plane) {
        const float *xPlane = x + plane * s.planeSize();
        float *out = y + plane * s.outputPlaneSize();
        for (int64_t oh = 0; oh < s.outputHeight; ++oh)
            for (int64_t ow = 0; ow < s.outputWidth; ++ow, ++out) {
                Window window;
                forEachWindowElement<Height, Width>(s, s.windowStart(oh, ow),
                                                    [&](int64_t at, bool) { window.add(xPlane[at]); });
                *out = blend(window.value(area), *out);
            }
    }
}

/// The index in its plane of the first maximum of the window from `start`, which takes the gradient
/// (a NaN in the first place keeps it). The index is chosen by a mask: as a select the compiler made
/// it a branch, mispredicted on every other element of random data.
template <int Height, int Width>
int64_t firstMaximum(const PackedPlanes &s, const float *xPlane, int64_t start) {
    int64_t argmax = start;
    float best = xPlane[start];
    forEachWindowElement<Height, Width>(s, start, [&](int64_t at, bool) {
        const float v = xPlane[at];
        const int64_t take = -int64_t(v > best);
        argmax = (at & take) | (argmax & ~take);
        best = v > best ? v : best;
    });
    return argmax;
}

constexpr int64_t kPlanesPrefetchedAhead = 4, kFloatsPerLine = 16;

/// The max pooling backward pass of planes [firstPlane, endPlane) whose windows tile them
/// (Note [Pooling packed planes]): every element is in one window, so its gradient is the window's
/// (added to 0 as the general loops add it) at the first maximum and 0 elsewhere, written straight.
/// The first maximum is found as the first element equal to the window's maximum (the first element
/// when it is NaN, which no later element replaces): the same element as firstMaximum's, with one
/// chain of maxima and independent comparisons instead of a chain of selected indices (half the time).
template <int Height, int Width, typename Blend>
void poolPackedTilesMaxBackward(const PackedPlanes &s, const float *x, const float *dy, float *dx, const Blend &blend,
                                int64_t firstPlane, int64_t endPlane) {
    for (int64_t plane = firstPlane; plane < endPlane; ++plane) {
        const float *xPlane = x + plane * s.planeSize(), *gradOut = dy + plane * s.outputPlaneSize();
        float *dxPlane = dx + plane * s.planeSize();
        // The lines of dx a few planes on are asked for, for writing, ahead of their stores: left to
        // the stores, the lines (last read by other cores) come one after another, prefetched they
        // come side by side (the pass took 5-35% less in the small CNN's training step).
        if (plane + kPlanesPrefetchedAhead < endPlane)
            for (int64_t e = 0; e < s.planeSize(); e += kFloatsPerLine)
                __builtin_prefetch(dxPlane + kPlanesPrefetchedAhead * s.planeSize() + e, 1);
        for (int64_t oh = 0; oh < s.outputHeight; ++oh)
            for (int64_t ow = 0; ow < s.outputWidth; ++ow, ++gradOut) {
                const int64_t start = s.windowStart(oh, ow);
                float best = xPlane[start];
                forEachWindowElement<Height, Width>(s, start, [&](int64_t at, bool) {
                    const float v = xPlane[at];
                    best = v > best ? v : best;
                });
                const float gradient = 0.0f + *gradOut;
                bool taken = false;
                forEachWindowElement<Height, Width>(s, start, [&](int64_t at, bool first) {
                    const float v = xPlane[at];
                    const bool here = !taken & (first ? !(v < best) : v == best);
                    taken |= here;
                    dxPlane[at] = blend(here ? gradient : 0.0f, dxPlane[at]);
                });
            }
    }
}

/// The backward pass of planes [firstPlane, endPlane) (Note [Pooling packed planes]): the gradients
/// of a plane gathered in fp32 in a plane-sized buffer, then scaled into dx.
template <int Height, int Width, typename Blend>
void poolPackedPlanesBackward(bool max, const PackedPlanes &s, const float *x, const float *dy, float *dx,
                              const Blend &blend, int64_t firstPlane, int64_t endPlane) {
    const int area = (Height ? Height : s.window[0]) * (Width ? Width : s.window[1]);
    std::vector<float> g(static_cast<size_t>(s.planeSize()));
    for (int64_t plane = firstPlane; plane < endPlane; ++plane) {
        const float *xPlane = x + plane * s.planeSize(), *gradOut = dy + plane * s.outputPlaneSize();
        std::fill(g.begin(), g.end(), 0.0f);
        for (int64_t oh = 0; oh < s.outputHeight; ++oh)
            for (int64_t ow = 0; ow < s.outputWidth; ++ow, ++gradOut) {
                const int64_t start = s.windowStart(oh, ow);
                if (max) {
                    g[size_t(firstMaximum<Height, Width>(s, xPlane, start))] += *gradOut;
                    continue;
                }
                const float share = *gradOut / area;
                forEachWindowElement<Height, Width>(s, start, [&](int64_t at, bool) { g[size_t(at)] += share; });
            }
        float *dxPlane = dx + plane * s.planeSize();
        for (int64_t e = 0; e < s.planeSize(); ++e) dxPlane[e] = blend(g[size_t(e)], dxPlane[e]);
    }
}
}  // namespace

cudnnStatus_t cudnnCreatePoolingDescriptor(cudnnPoolingDescriptor_t *poolingDesc) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (poolingDesc == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    *poolingDesc = new cudnnPoolingStruct;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroyPoolingDescriptor(cudnnPoolingDescriptor_t poolingDesc) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    delete poolingDesc;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetPooling2dDescriptor(cudnnPoolingDescriptor_t poolingDesc, cudnnPoolingMode_t mode,
                                          cudnnNanPropagation_t maxpoolingNanOpt, int windowHeight, int windowWidth,
                                          int verticalPadding, int horizontalPadding, int verticalStride,
                                          int horizontalStride) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (poolingDesc == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (mode != CUDNN_POOLING_MAX && mode != CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING &&
        mode != CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING && mode != CUDNN_POOLING_MAX_DETERMINISTIC)
        return CUDNN_STATUS_BAD_PARAM;
    if (maxpoolingNanOpt != CUDNN_NOT_PROPAGATE_NAN && maxpoolingNanOpt != CUDNN_PROPAGATE_NAN) return CUDNN_STATUS_BAD_PARAM;
    if (windowHeight <= 0 || windowWidth <= 0 || verticalStride <= 0 || horizontalStride <= 0 || verticalPadding < 0 ||
        horizontalPadding < 0)
        return CUDNN_STATUS_BAD_PARAM;
    *poolingDesc = cudnnPoolingStruct{true, mode, maxpoolingNanOpt, {windowHeight, windowWidth},
                                      {verticalPadding, horizontalPadding}, {verticalStride, horizontalStride}};
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetPooling2dForwardOutputDim(const cudnnPoolingDescriptor_t poolingDesc,
                                                const cudnnTensorDescriptor_t inputTensorDesc, int *n, int *c, int *h, int *w) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (poolingDesc == nullptr || n == nullptr || c == nullptr || h == nullptr || w == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!poolingDesc->set) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    Layout4 x;
    if (cudnnStatus_t s = layoutOf(inputTensorDesc, x); s != CUDNN_STATUS_SUCCESS) return s;
    const int oh = outputExtent(x.dims[2], poolingDesc->window[0], poolingDesc->padding[0], poolingDesc->stride[0]);
    const int ow = outputExtent(x.dims[3], poolingDesc->window[1], poolingDesc->padding[1], poolingDesc->stride[1]);
    if (oh <= 0 || ow <= 0) return CUDNN_STATUS_BAD_PARAM;
    *n = x.dims[0], *c = x.dims[1], *h = oh, *w = ow;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnPoolingForward(cudnnHandle_t handle, const cudnnPoolingDescriptor_t poolingDesc, const void *alpha,
                                  const cudnnTensorDescriptor_t xDesc, const void *x, const void *beta,
                                  const cudnnTensorDescriptor_t yDesc, void *y) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr || alpha == nullptr || beta == nullptr || x == nullptr || y == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    auto state = cudnnHandles().find(handle);
    if (!state) return CUDNN_STATUS_BAD_PARAM;
    Layout4 xl, yl;
    if (cudnnStatus_t s = layoutOf(xDesc, xl); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(yDesc, yl); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = checkGeometry(poolingDesc, xl, yl); s != CUDNN_STATUS_SUCCESS) return s;
    const cudnnPoolingStruct p = *poolingDesc;
    const float a = scalarCudnnPooling(alpha), b = scalarCudnnPooling(beta);
    const bool packed = packedFloatNchw(xl) && packedFloatNchw(yl) && p.padding[0] == 0 && p.padding[1] == 0;
    const cudaError_t submitted = submitLibraryCall(state->stream.load(), "cudnnPoolingForward", [=]() {
        if (packed) {
            const PackedPlanes shape(p, xl, yl);
            const bool inVectors = isMax(p.mode) && tilesInVectors(p, shape);
            KernelWorkerPool::instance().runHostLoop(
                int64_t(yl.dims[0]) * yl.dims[1], shape.planesPerRange(65536),
                [&](int64_t firstPlane, int64_t endPlane) {
                    if (inVectors) {
                        maxPoolingTilesForward2x2({shape.height, shape.width, static_cast<const float *>(x),
                                                   static_cast<float *>(y), a, b, p.nan == CUDNN_PROPAGATE_NAN},
                                                  firstPlane, endPlane);
                        return;
                    }
                    withWindowExtents(p.window, [&]<int Height, int Width>() {
                        withWindowReduction(p, [&]<typename Window>() {
                            withBlend(a, b, [&](const auto &blend) {
                                poolPackedPlanesForward<Height, Width, Window>(shape, static_cast<const float *>(x),
                                                                               static_cast<float *>(y), blend, firstPlane,
                                                                               endPlane);
                            });
                        });
                    });
                });
            return cudaSuccess;
        }
        // Planes in parallel: every output plane is written by one range. The window's rows and
        // columns are cut to the input once per output, so the inner loops test no bounds; the
        // elements are visited in the same order as before, so NaN and tie handling are unchanged.
        withElements({&xl, &yl}, [&]<typename Elements>() {
            KernelWorkerPool::instance().runHostLoop(
                int64_t(yl.dims[0]) * yl.dims[1], KernelWorkerPool::itemsPerRange(int64_t(yl.dims[2]) * yl.dims[3]),
                [&](int64_t firstPlane, int64_t endPlane) {
                    const int channels = yl.dims[1], outputHeight = yl.dims[2], outputWidth = yl.dims[3];
                    const bool max = isMax(p.mode), propagateNan = p.nan == CUDNN_PROPAGATE_NAN;
                    const bool countPadding = p.mode == CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING;
                    for (int64_t plane = firstPlane; plane < endPlane; ++plane) {
                        const int n = int(plane / channels), c = int(plane % channels);
                        const int64_t xPlane = xl.at(n, c, 0, 0), yPlane = yl.at(n, c, 0, 0);
                        for (int oh = 0; oh < outputHeight; ++oh) {
                            const WindowSpan rows(oh, p.window[0], p.padding[0], p.stride[0], xl.dims[2]);
                            for (int ow = 0; ow < outputWidth; ++ow) {
                                const WindowSpan columns(ow, p.window[1], p.padding[1], p.stride[1], xl.dims[3]);
                                float best = -INFINITY;
                                bool sawNan = false;
                                double sum = 0;
                                for (int ih = rows.begin; ih < rows.end; ++ih)
                                    for (int iw = columns.begin; iw < columns.end; ++iw) {
                                        const float v = Elements::load(xl, x, xPlane + int64_t(ih) * xl.strides[2] +
                                                                                   int64_t(iw) * xl.strides[3]);
                                        // Selects rather than branches: pooled values are data, and a
                                        // mispredicted branch per element costs more than the pooling.
                                        sum += v;
                                        sawNan |= std::isnan(v);
                                        best = v > best ? v : best;
                                    }
                                const int inside = rows.size() * columns.size();
                                float value;
                                if (max) value = sawNan && propagateNan ? NAN : best;
                                else if (countPadding) value = static_cast<float>(sum / (p.window[0] * p.window[1]));
                                else value = inside ? static_cast<float>(sum / inside) : 0.0f;
                                const int64_t o = yPlane + int64_t(oh) * yl.strides[2] + int64_t(ow) * yl.strides[3];
                                Elements::store(yl, y, o, a * value + (b == 0.0f ? 0.0f : b * Elements::load(yl, y, o)));
                            }
                        }
                    }
                });
        });
        return cudaSuccess;
    });
    return submitted == cudaSuccess ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
}

cudnnStatus_t cudnnPoolingBackward(cudnnHandle_t handle, const cudnnPoolingDescriptor_t poolingDesc, const void *alpha,
                                   const cudnnTensorDescriptor_t yDesc, const void *y, const cudnnTensorDescriptor_t dyDesc,
                                   const void *dy, const cudnnTensorDescriptor_t xDesc, const void *x, const void *beta,
                                   const cudnnTensorDescriptor_t dxDesc, void *dx) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr || alpha == nullptr || beta == nullptr || y == nullptr || dy == nullptr || x == nullptr || dx == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    auto state = cudnnHandles().find(handle);
    if (!state) return CUDNN_STATUS_BAD_PARAM;
    Layout4 yl, dyl, xl, dxl;
    for (auto [descriptor, layout] : {std::pair{yDesc, &yl}, {dyDesc, &dyl}, {xDesc, &xl}, {dxDesc, &dxl}})
        if (cudnnStatus_t s = layoutOf(descriptor, *layout); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = checkGeometry(poolingDesc, xl, yl); s != CUDNN_STATUS_SUCCESS) return s;
    if (!std::equal(yl.dims, yl.dims + 4, dyl.dims) || !std::equal(xl.dims, xl.dims + 4, dxl.dims))
        return CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH;
    const cudnnPoolingStruct p = *poolingDesc;
    const float a = scalarCudnnPooling(alpha), b = scalarCudnnPooling(beta);
    const bool packed = packedFloatNchw(xl) && packedFloatNchw(dxl) && packedFloatNchw(dyl) && p.padding[0] == 0 &&
                        p.padding[1] == 0;
    const cudaError_t submitted = submitLibraryCall(state->stream.load(), "cudnnPoolingBackward", [=]() {
        if (packed) {
            const PackedPlanes shape(p, xl, yl);
            const bool inVectors = isMax(p.mode) && tilesInVectors(p, shape);
            KernelWorkerPool::instance().runHostLoop(
                int64_t(xl.dims[0]) * xl.dims[1], shape.planesPerRange(inVectors ? 65536 : 16384),
                [&](int64_t firstPlane, int64_t endPlane) {
                    const float *xs = static_cast<const float *>(x), *dys = static_cast<const float *>(dy);
                    float *dxs = static_cast<float *>(dx);
                    if (inVectors) {
                        maxPoolingTilesBackward2x2({shape.height, shape.width, xs, dys, dxs, a, b}, firstPlane, endPlane);
                        return;
                    }
                    withWindowExtents(p.window, [&]<int Height, int Width>() {
                        withBlend(a, b, [&](const auto &blend) {
                            if (isMax(p.mode) && shape.windowsTile())
                                poolPackedTilesMaxBackward<Height, Width>(shape, xs, dys, dxs, blend, firstPlane, endPlane);
                            else
                                poolPackedPlanesBackward<Height, Width>(isMax(p.mode), shape, xs, dys, dxs, blend,
                                                                        firstPlane, endPlane);
                        });
                    });
                });
            return cudaSuccess;
        }
        const int planes = xl.dims[0] * xl.dims[1], height = xl.dims[2], width = xl.dims[3];
        // Planes in parallel: every window of a plane adds only to that plane's gradient, gathered in
        // fp32 in a plane-sized buffer of the range (in the same order as ever, so the sums are the
        // same bits) and then scaled into dx.
        withElements({&yl, &dyl, &xl, &dxl}, [&]<typename Elements>() {
            KernelWorkerPool::instance().runHostLoop(
                static_cast<int64_t>(planes), KernelWorkerPool::itemsPerRange(int64_t(height) * width),
                [&](int64_t firstIndex, int64_t endIndex) {
                    const int channels = xl.dims[1], outputHeight = yl.dims[2], outputWidth = yl.dims[3];
                    const bool max = isMax(p.mode), countPadding = p.mode == CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING;
                    std::vector<float> g(size_t(height) * width);
                    for (int64_t plane = firstIndex; plane < endIndex; ++plane) {
                        const int n = int(plane / channels), c = int(plane % channels);
                        const int64_t xPlane = xl.at(n, c, 0, 0), dyPlane = dyl.at(n, c, 0, 0), dxPlane = dxl.at(n, c, 0, 0);
                        std::fill(g.begin(), g.end(), 0.0f);
                        for (int oh = 0; oh < outputHeight; ++oh) {
                            const WindowSpan rows(oh, p.window[0], p.padding[0], p.stride[0], height);
                            for (int ow = 0; ow < outputWidth; ++ow) {
                                const WindowSpan columns(ow, p.window[1], p.padding[1], p.stride[1], width);
                                const float gradOut = Elements::load(
                                    dyl, dy, dyPlane + int64_t(oh) * dyl.strides[2] + int64_t(ow) * dyl.strides[3]);
                                if (max) {
                                    if (rows.size() == 0 || columns.size() == 0) continue;
                                    // The first maximum takes the gradient (a NaN in the first place
                                    // keeps it). Selects rather than branches, as in the forward pass.
                                    int argmax = rows.begin * width + columns.begin;
                                    float best = Elements::load(xl, x, xPlane + int64_t(rows.begin) * xl.strides[2] +
                                                                           int64_t(columns.begin) * xl.strides[3]);
                                    for (int ih = rows.begin; ih < rows.end; ++ih)
                                        for (int iw = columns.begin; iw < columns.end; ++iw) {
                                            const float v = Elements::load(xl, x, xPlane + int64_t(ih) * xl.strides[2] +
                                                                                       int64_t(iw) * xl.strides[3]);
                                            const bool take = v > best;
                                            best = take ? v : best;
                                            argmax = take ? ih * width + iw : argmax;
                                        }
                                    g[argmax] += gradOut;
                                    continue;
                                }
                                const int divisor = countPadding ? p.window[0] * p.window[1] : rows.size() * columns.size();
                                if (divisor == 0) continue;
                                for (int ih = rows.begin; ih < rows.end; ++ih)
                                    for (int iw = columns.begin; iw < columns.end; ++iw) g[ih * width + iw] += gradOut / divisor;
                            }
                        }
                        for (int h = 0; h < height; ++h)
                            for (int w = 0; w < width; ++w) {
                                const int64_t o = dxPlane + int64_t(h) * dxl.strides[2] + int64_t(w) * dxl.strides[3];
                                Elements::store(dxl, dx, o,
                                                a * g[h * width + w] + (b == 0.0f ? 0.0f : b * Elements::load(dxl, dx, o)));
                            }
                    }
                });
        });
        return cudaSuccess;
    });
    return submitted == cudaSuccess ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
}
