// The legacy cuDNN softmax of the emulation, forward and backward (fast, accurate and log forms,
// over the channels of every position or over everything of every sample), as one stream operation
// on the handle's stream; fp32, fp16 and bf16 tensors of 4 or 5 dims with any strides.
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/CublasLt/LtElements.h"
#include "Libraries/CudnnTensorDescriptor.h"
#include "Libraries/LibraryHandles.h"
#include "Runtime/EntryPoint.h"

#include <VexaEmulation/KernelLibraryCalls.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace VexaEmulation;

namespace {

struct SoftmaxLayout {
    cudnnDataType_t type = CUDNN_DATA_FLOAT;
    int nbDims = 0;
    int dims[CUDNN_DIM_MAX] = {};
    int strides[CUDNN_DIM_MAX] = {};
};

bool computable(cudnnDataType_t type) {
    return type == CUDNN_DATA_FLOAT || type == CUDNN_DATA_HALF || type == CUDNN_DATA_BFLOAT16;
}

/// The layout of a set 4- or 5-d descriptor of a type the emulation computes with.
cudnnStatus_t layoutOf(cudnnTensorDescriptor_t descriptor, SoftmaxLayout &layout) {
    if (descriptor == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!descriptor->set) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    if (descriptor->nbDims < 4 || descriptor->nbDims > 5) return CUDNN_STATUS_NOT_SUPPORTED;
    if (!computable(descriptor->dataType)) return CUDNN_STATUS_NOT_SUPPORTED_DATA_TYPE;
    layout.type = descriptor->dataType;
    layout.nbDims = descriptor->nbDims;
    std::memcpy(layout.dims, descriptor->dims, sizeof(layout.dims));
    std::memcpy(layout.strides, descriptor->strides, sizeof(layout.strides));
    return CUDNN_STATUS_SUCCESS;
}

bool sameShape(const SoftmaxLayout &a, const SoftmaxLayout &b) {
    return a.nbDims == b.nbDims && std::equal(a.dims, a.dims + a.nbDims, b.dims);
}

float load(const SoftmaxLayout &layout, const void *base, int64_t offset) {
    switch (layout.type) {
    case CUDNN_DATA_HALF: return fp16ToFloat(static_cast<const uint16_t *>(base)[offset]);
    case CUDNN_DATA_BFLOAT16: return bf16ToFloat(static_cast<const uint16_t *>(base)[offset]);
    default: return static_cast<const float *>(base)[offset];
    }
}

void store(const SoftmaxLayout &layout, void *base, int64_t offset, float value) {
    switch (layout.type) {
    case CUDNN_DATA_HALF: static_cast<uint16_t *>(base)[offset] = floatToFp16(value); break;
    case CUDNN_DATA_BFLOAT16: static_cast<uint16_t *>(base)[offset] = floatToBf16(value); break;
    default: static_cast<float *>(base)[offset] = value; break;
    }
}

/// The groups softmax normalises over, read from the layout without building lists: the channel
/// mode groups the C values of each (n, spatial) position; the instance mode all C x spatial values
/// of each n, spatial position outer and channel inner.
struct SoftmaxGroups {
    const SoftmaxLayout &layout;
    cudnnSoftmaxMode_t mode;

    int64_t spatial() const {
        int64_t count = 1;
        for (int i = 2; i < layout.nbDims; ++i) count *= layout.dims[i];
        return count;
    }
    int64_t count() const { return mode == CUDNN_SOFTMAX_MODE_CHANNEL ? layout.dims[0] * spatial() : layout.dims[0]; }
    int64_t size() const { return mode == CUDNN_SOFTMAX_MODE_CHANNEL ? layout.dims[1] : layout.dims[1] * spatial(); }

    /// The memory offsets of group g's members, in order, into `offsets` (resized to size()).
    void offsetsOf(int64_t g, std::vector<int64_t> &offsets) const {
        const int64_t positions = spatial();
        const int64_t n = mode == CUDNN_SOFTMAX_MODE_CHANNEL ? g / positions : g;
        const int64_t firstPosition = mode == CUDNN_SOFTMAX_MODE_CHANNEL ? g % positions : 0;
        const int64_t endPosition = mode == CUDNN_SOFTMAX_MODE_CHANNEL ? firstPosition + 1 : positions;
        offsets.clear();
        for (int64_t p = firstPosition; p < endPosition; ++p) {
            int64_t offset = n * layout.strides[0], index = p;
            for (int axis = layout.nbDims - 1; axis >= 2; --axis) {
                offset += (index % layout.dims[axis]) * layout.strides[axis];
                index /= layout.dims[axis];
            }
            for (int64_t c = 0; c < layout.dims[1]; ++c) offsets.push_back(offset + c * layout.strides[1]);
        }
    }
};

/// Runs `body(offsets, scratch)` for every group on the worker pool, in ranges of some ten thousand
/// elements, so that a small tensor runs on the calling thread; each range reuses its offset lists
/// and a scratch list of doubles, two per member.
template <size_t Layouts, typename Body>
void forEachGroup(const SoftmaxLayout (&layouts)[Layouts], cudnnSoftmaxMode_t mode, const Body &body) {
    const SoftmaxGroups first{layouts[0], mode};
    const int64_t groups = first.count();
    KernelWorkerPool::instance().runHostLoop(groups, KernelWorkerPool::itemsPerRange(first.size()),
                                             [&](int64_t firstGroup, int64_t endGroup) {
        std::vector<int64_t> offsets[Layouts];
        std::vector<double> scratch(2 * static_cast<size_t>(first.size()));
        for (int64_t g = firstGroup; g < endGroup; ++g) {
            for (size_t i = 0; i < Layouts; ++i) SoftmaxGroups{layouts[i], mode}.offsetsOf(g, offsets[i]);
            body(offsets, scratch.data());
        }
    });
}

/// Reads a host scalar of the computation (float for every computed type).
float scalar(const void *pointer) {
    float value;
    std::memcpy(&value, pointer, sizeof(value));
    return value;
}

}  // namespace

cudnnStatus_t cudnnSoftmaxForward(cudnnHandle_t handle, cudnnSoftmaxAlgorithm_t algo, cudnnSoftmaxMode_t mode,
                                  const void *alpha, const cudnnTensorDescriptor_t xDesc, const void *x, const void *beta,
                                  const cudnnTensorDescriptor_t yDesc, void *y) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr || alpha == nullptr || beta == nullptr || x == nullptr || y == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    auto state = cudnnHandles().find(handle);
    if (!state) return CUDNN_STATUS_BAD_PARAM;
    if (algo != CUDNN_SOFTMAX_FAST && algo != CUDNN_SOFTMAX_ACCURATE && algo != CUDNN_SOFTMAX_LOG) return CUDNN_STATUS_BAD_PARAM;
    if (mode != CUDNN_SOFTMAX_MODE_INSTANCE && mode != CUDNN_SOFTMAX_MODE_CHANNEL) return CUDNN_STATUS_BAD_PARAM;
    SoftmaxLayout xl, yl;
    if (cudnnStatus_t s = layoutOf(xDesc, xl); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(yDesc, yl); s != CUDNN_STATUS_SUCCESS) return s;
    if (!sameShape(xl, yl)) return CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH;
    const float a = scalar(alpha), b = scalar(beta);
    const cudaError_t submitted = submitLibraryCall(state->stream.load(), "cudnnSoftmaxForward", [=]() {
        const SoftmaxLayout layouts[2] = {xl, yl};
        forEachGroup(layouts, mode, [&](const std::vector<int64_t> (&offsets)[2], double *scratch) {
            const std::vector<int64_t> &xo = offsets[0], &yo = offsets[1];
            double maximum = -INFINITY;
            for (int64_t o : xo) maximum = std::max<double>(maximum, load(xl, x, o));
            // Each member's shifted value and its exponential, computed once and reused below.
            double *shifted = scratch, *exponentials = scratch + xo.size();
            double sum = 0;
            for (size_t i = 0; i < xo.size(); ++i) {
                shifted[i] = load(xl, x, xo[i]) - maximum;
                exponentials[i] = std::exp(shifted[i]);
                sum += exponentials[i];
            }
            const double logSum = algo == CUDNN_SOFTMAX_LOG ? std::log(sum) : 0.0;
            for (size_t i = 0; i < xo.size(); ++i) {
                const double result = algo == CUDNN_SOFTMAX_LOG ? shifted[i] - logSum : exponentials[i] / sum;
                const float previous = b == 0.0f ? 0.0f : load(yl, y, yo[i]);
                store(yl, y, yo[i], static_cast<float>(a * result + b * previous));
            }
        });
        return cudaSuccess;
    });
    return submitted == cudaSuccess ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
}

cudnnStatus_t cudnnSoftmaxBackward(cudnnHandle_t handle, cudnnSoftmaxAlgorithm_t algo, cudnnSoftmaxMode_t mode,
                                   const void *alpha, const cudnnTensorDescriptor_t yDesc, const void *y,
                                   const cudnnTensorDescriptor_t dyDesc, const void *dy, const void *beta,
                                   const cudnnTensorDescriptor_t dxDesc, void *dx) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr || alpha == nullptr || beta == nullptr || y == nullptr || dy == nullptr || dx == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    auto state = cudnnHandles().find(handle);
    if (!state) return CUDNN_STATUS_BAD_PARAM;
    if (algo != CUDNN_SOFTMAX_FAST && algo != CUDNN_SOFTMAX_ACCURATE && algo != CUDNN_SOFTMAX_LOG) return CUDNN_STATUS_BAD_PARAM;
    if (mode != CUDNN_SOFTMAX_MODE_INSTANCE && mode != CUDNN_SOFTMAX_MODE_CHANNEL) return CUDNN_STATUS_BAD_PARAM;
    SoftmaxLayout yl, dyl, dxl;
    if (cudnnStatus_t s = layoutOf(yDesc, yl); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(dyDesc, dyl); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(dxDesc, dxl); s != CUDNN_STATUS_SUCCESS) return s;
    if (!sameShape(yl, dyl) || !sameShape(yl, dxl)) return CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH;
    const float a = scalar(alpha), b = scalar(beta);
    const cudaError_t submitted = submitLibraryCall(state->stream.load(), "cudnnSoftmaxBackward", [=]() {
        const SoftmaxLayout layouts[3] = {yl, dyl, dxl};
        forEachGroup(layouts, mode, [&](const std::vector<int64_t> (&offsets)[3], double *) {
            const std::vector<int64_t> &yo = offsets[0], &dyo = offsets[1], &dxo = offsets[2];
            double reduction = 0;  // sum of y * dy, or of dy for the log form
            for (size_t i = 0; i < yo.size(); ++i)
                reduction += algo == CUDNN_SOFTMAX_LOG ? load(dyl, dy, dyo[i]) : load(yl, y, yo[i]) * load(dyl, dy, dyo[i]);
            for (size_t i = 0; i < yo.size(); ++i) {
                const double yv = load(yl, y, yo[i]), gv = load(dyl, dy, dyo[i]);
                const double result = algo == CUDNN_SOFTMAX_LOG ? gv - std::exp(yv) * reduction : yv * (gv - reduction);
                const float previous = b == 0.0f ? 0.0f : load(dxl, dx, dxo[i]);
                store(dxl, dx, dxo[i], static_cast<float>(a * result + b * previous));
            }
        });
        return cudaSuccess;
    });
    return submitted == cudaSuccess ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
}
