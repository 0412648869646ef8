// The legacy cuDNN softmax of the emulation, forward and backward (fast, accurate and log forms,
// over the channels of every position or over everything of every sample), as one stream operation
// on the handle's stream; fp32, fp16 and bf16 tensors of 4 or 5 dims with any strides, packed fp32
// rows (the layers' [rows, classes] tensors) read straight, without lists of offsets.
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/CublasLt/LtElements.h"
#include "Libraries/CudnnTensorDescriptor.h"
#include "Libraries/LibraryHandles.h"
#include "Runtime/EntryPoint.h"

#include <VexaEmulation/KernelLibraryCalls.h>

#include <algorithm>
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

/// The members of one group in a tensor of any layout and type, by their memory offsets.
struct StridedMembers {
    const SoftmaxLayout *layout = nullptr;
    void *base = nullptr;
    std::vector<int64_t> offsets;
    float load(int64_t i) const { return ::load(*layout, base, offsets[size_t(i)]); }
    void store(int64_t i, float value) const { ::store(*layout, base, offsets[size_t(i)], value); }
};

/// The members of one group that are consecutive fp32 elements.
struct PackedMembers {
    float *row = nullptr;
    float load(int64_t i) const { return row[i]; }
    void store(int64_t i, float value) const { row[i] = value; }
};

/// Whether every group of the layout is `size` consecutive fp32 elements from g * size on, in the
/// order of its members: the channels innermost and every axis packed (NHWC, or NCHW with a single
/// position, as the framework's layers describe their [rows, classes] tensors). The channel and the
/// instance groups of such a layout are then the same rows, of C or of C x spatial elements.
bool packedFloatRows(const SoftmaxLayout &layout) {
    int innermostFirst[CUDNN_DIM_MAX] = {1};
    int count = 1;
    for (int axis = layout.nbDims - 1; axis >= 2; --axis) innermostFirst[count++] = axis;
    innermostFirst[count++] = 0;
    return layout.type == CUDNN_DATA_FLOAT && packedInAxisOrder(layout.dims, layout.strides, innermostFirst, count);
}

/// The groups of one range of the host loop: an exponential costs some 3 ns, so a range of some
/// four thousand elements is worth another thread, and [256, 10] stays on the calling thread.
constexpr int64_t kElementsPerRange = 4096;

/// Runs `body(members, size, scratch)` for every group on the worker pool, `members` holding each
/// layout's members of the group (PackedMembers when every layout is packed fp32 rows, the common
/// case, else StridedMembers) and `scratch` two doubles per member, reused within a range. Both kinds
/// of members give the body the same values in the same order, so the results are the same bits.
/// The bases of the inputs are cast from const: the body only loads through them.
template <size_t Layouts, typename Body>
void forEachGroup(const SoftmaxLayout (&layouts)[Layouts], void *const (&bases)[Layouts], cudnnSoftmaxMode_t mode,
                  const Body &body) {
    const SoftmaxGroups first{layouts[0], mode};
    const int64_t groups = first.count(), size = first.size();
    const int64_t grain = std::max<int64_t>(1, kElementsPerRange / std::max<int64_t>(1, size));
    const bool packed = std::all_of(layouts, layouts + Layouts, packedFloatRows);
    KernelWorkerPool::instance().runHostLoop(groups, grain, [&](int64_t firstGroup, int64_t endGroup) {
        std::vector<double> scratch(2 * static_cast<size_t>(size));
        if (packed) {
            PackedMembers members[Layouts];
            for (int64_t g = firstGroup; g < endGroup; ++g) {
                for (size_t i = 0; i < Layouts; ++i) members[i].row = static_cast<float *>(bases[i]) + g * size;
                body(members, size, scratch.data());
            }
            return;
        }
        StridedMembers members[Layouts];
        for (size_t i = 0; i < Layouts; ++i) members[i].layout = &layouts[i], members[i].base = bases[i];
        for (int64_t g = firstGroup; g < endGroup; ++g) {
            for (size_t i = 0; i < Layouts; ++i) SoftmaxGroups{layouts[i], mode}.offsetsOf(g, members[i].offsets);
            body(members, size, scratch.data());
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
        void *const bases[2] = {const_cast<void *>(x), y};
        forEachGroup(layouts, bases, mode, [&](const auto &members, int64_t size, double *scratch) {
            const auto &xm = members[0], &ym = members[1];
            double maximum = -INFINITY;
            for (int64_t i = 0; i < size; ++i) maximum = std::max<double>(maximum, xm.load(i));
            // Each member's shifted value and its exponential, computed once and reused below.
            double *shifted = scratch, *exponentials = scratch + size;
            double sum = 0;
            for (int64_t i = 0; i < size; ++i) {
                shifted[i] = xm.load(i) - maximum;
                exponentials[i] = std::exp(shifted[i]);
                sum += exponentials[i];
            }
            const double logSum = algo == CUDNN_SOFTMAX_LOG ? std::log(sum) : 0.0;
            for (int64_t i = 0; i < size; ++i) {
                const double result = algo == CUDNN_SOFTMAX_LOG ? shifted[i] - logSum : exponentials[i] / sum;
                const float previous = b == 0.0f ? 0.0f : ym.load(i);
                ym.store(i, static_cast<float>(a * result + b * previous));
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
        void *const bases[3] = {const_cast<void *>(y), const_cast<void *>(dy), dx};
        forEachGroup(layouts, bases, mode, [&](const auto &members, int64_t size, double *) {
            const auto &ym = members[0], &dym = members[1], &dxm = members[2];
            double reduction = 0;  // sum of y * dy, or of dy for the log form
            for (int64_t i = 0; i < size; ++i)
                reduction += algo == CUDNN_SOFTMAX_LOG ? dym.load(i) : ym.load(i) * dym.load(i);
            for (int64_t i = 0; i < size; ++i) {
                const double yv = ym.load(i), gv = dym.load(i);
                const double result = algo == CUDNN_SOFTMAX_LOG ? gv - std::exp(yv) * reduction : yv * (gv - reduction);
                const float previous = b == 0.0f ? 0.0f : dxm.load(i);
                dxm.store(i, static_cast<float>(a * result + b * previous));
            }
        });
        return cudaSuccess;
    });
    return submitted == cudaSuccess ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
}
