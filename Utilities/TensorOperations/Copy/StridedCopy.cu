// Strided view materialisation: the flat, pitched and gather paths; see StridedCopy.h.
#include "Utilities/TensorOperations/Copy/StridedCopy.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Copy/StridedCopyKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {

namespace {

/// Launch geometry of the gather kernel.
struct StridedCopyPolicy {
    static constexpr unsigned threadsPerBlock = 256;
    /// The largest one-dimensional grid.
    static constexpr uint64_t maxBlocks = 2147483647;
};

uint64_t checkedMultiply(uint64_t a, uint64_t b, const char *message) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::runtime_error(message);
    return product;
}

/// The product of dims[begin] to dims[end - 1]; 1 for an empty range.
uint64_t checkedProduct(const std::vector<uint64_t> &dims, size_t begin, size_t end) {
    uint64_t product = 1;
    for (size_t k = begin; k < end; ++k)
        product = checkedMultiply(product, dims[k], "Tensor-view materialization dimension product overflow.");
    return product;
}

/// Enqueues one pitched copy when the view is evenly spaced dense rows; false otherwise.
bool tryMaterializePitchedView(Tensor &source, Tensor &destination, const std::vector<uint64_t> &dims,
                               const std::vector<uint64_t> &strides, uint64_t elementBytes, Stream &stream) {
    const size_t rank = dims.size();
    if (rank == 0)
        return false;
    // From the innermost dimension outward, the dimensions that are dense.
    uint64_t expectedStride = 1;
    size_t k = rank;
    while (k > 0 && strides[k - 1] == expectedStride) {
        expectedStride = checkedMultiply(expectedStride, dims[k - 1], "Tensor-view materialization stride overflow.");
        --k;
    }
    if (k == 0)
        return false;
    const size_t rowDimension = k - 1;
    // Rows that are not contiguous themselves cannot be one pitched copy.
    if (rowDimension == rank - 1)
        return false;
    for (size_t j = 1; j <= rowDimension; ++j)
        if (strides[j - 1] !=
            checkedMultiply(dims[j], strides[j], "Tensor-view materialization prefix-stride overflow."))
            return false;
    const uint64_t rowElements = checkedProduct(dims, rowDimension + 1, rank);
    const uint64_t rowCount = checkedProduct(dims, 0, rowDimension + 1);
    const uint64_t rowBytes =
        checkedMultiply(rowElements, elementBytes, "Tensor-view materialization pitched-copy size overflow.");
    const uint64_t sourcePitchBytes =
        checkedMultiply(strides[rowDimension], elementBytes, "Tensor-view materialization pitched-copy size overflow.");
    // Overlapping rows (a broadcast) need the gather kernel.
    if (sourcePitchBytes < rowBytes)
        return false;
    VEXA_CHECK_STATUS(cudaMemcpy2DAsync(destination.getMemPtr<void>(), rowBytes, source.getMemPtr<void>(),
                                        sourcePitchBytes, rowBytes, static_cast<size_t>(rowCount),
                                        cudaMemcpyDeviceToDevice, stream.getStream()));
    return true;
}

template <typename T>
void launchMaterializeTensorView(Tensor &source, Tensor &destination, uint64_t numElements,
                                 const TensorViewLayout &layout, Stream &stream) {
    const uint64_t blocks = (numElements + StridedCopyPolicy::threadsPerBlock - 1) / StridedCopyPolicy::threadsPerBlock;
    if (blocks > StridedCopyPolicy::maxBlocks)
        throw std::runtime_error(
            "Tensor-view materialization requires more CUDA blocks than a one-dimensional launch supports.");
    vexaLaunch(materializeTensorViewKernel<T>, dim3(static_cast<unsigned>(blocks)),
               dim3(StridedCopyPolicy::threadsPerBlock), 0, stream.getStream(),
               static_cast<const T *>(source.getMemPtr<void>()), static_cast<T *>(destination.getMemPtr<void>()),
               numElements, layout);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

TensorViewLayout viewLayout(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &strides) {
    TensorViewLayout layout{};
    layout.rank = static_cast<uint32_t>(dims.size());
    for (size_t k = 0; k < dims.size(); ++k) {
        layout.dims[k] = dims[k];
        layout.strides[k] = strides[k];
    }
    return layout;
}

template <typename T>
void launchCopyTensorView(Tensor &source, Tensor &destination, uint64_t numElements, const TensorViewLayout &from,
                          const TensorViewLayout &to, Stream &stream) {
    const uint64_t blocks = (numElements + StridedCopyPolicy::threadsPerBlock - 1) / StridedCopyPolicy::threadsPerBlock;
    if (blocks > StridedCopyPolicy::maxBlocks)
        throw std::runtime_error("Tensor-view copy requires more CUDA blocks than a one-dimensional launch supports.");
    vexaLaunch(copyTensorViewKernel<T>, dim3(static_cast<unsigned>(blocks)), dim3(StridedCopyPolicy::threadsPerBlock),
               0, stream.getStream(), static_cast<const T *>(source.getMemPtr<void>()),
               static_cast<T *>(destination.getMemPtr<void>()), numElements, from, to);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace

bool tensorViewElementsAreDistinct(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &strides) {
    if (dims.size() != strides.size())
        return false;
    // Axes by ascending stride: each must step past everything the axes inside it reach.
    std::vector<std::pair<uint64_t, uint64_t>> axes;
    for (size_t k = 0; k < dims.size(); ++k) {
        if (dims[k] == 0)
            return true;
        if (dims[k] > 1)
            axes.emplace_back(strides[k], dims[k]);
    }
    std::sort(axes.begin(), axes.end());
    uint64_t reach = 0;  // the largest offset the inner axes address
    for (const auto &[stride, extent] : axes) {
        if (stride <= reach)
            return false;
        uint64_t span = 0;
        if (__builtin_mul_overflow(stride, extent - 1, &span) || __builtin_add_overflow(reach, span, &reach))
            return false;
    }
    return true;
}

void copyIntoTensorViewAsync(Tensor source, Tensor &destination, Stream stream) {
    if (destination.isDenseContiguous()) {
        materializeTensorViewAsync(std::move(source), destination, std::move(stream));
        return;
    }
    const TensorDescriptor sourceDescriptor = source.getDescriptor();
    const TensorDescriptor destinationDescriptor = destination.getDescriptor();
    if (sourceDescriptor.getDataType() != destinationDescriptor.getDataType() ||
        sourceDescriptor.getDimensions() != destinationDescriptor.getDimensions())
        throw std::runtime_error("Tensor-view copy requires identical source and destination descriptors. Source=" +
                                 sourceDescriptor.toString() + ", destination=" + destinationDescriptor.toString() + ".");
    if (source.getPlacement() != destination.getPlacement() ||
        source.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::runtime_error("Tensor-view copy requires source and destination on the same GPU placement.");
    const std::vector<uint64_t> dims = destination.getDimensions();
    const std::vector<uint64_t> destinationStrides = destination.getStridesElements();
    const std::vector<uint64_t> sourceStrides = source.getStridesElements();
    if (dims.empty() || dims.size() != destinationStrides.size() || dims.size() != sourceStrides.size())
        throw std::runtime_error("Tensor-view copy received invalid dimensions or strides.");
    if (dims.size() > TensorViewLayout::maxRank)
        throw std::runtime_error("Tensor-view copy supports ranks up to " + std::to_string(TensorViewLayout::maxRank) +
                                 ", but received rank " + std::to_string(dims.size()) + ".");
    if (!tensorViewElementsAreDistinct(dims, destinationStrides))
        throw std::runtime_error("Tensor-view copy cannot write a destination view whose elements overlap.");
    const uint64_t numElements = source.getTotalNumElements();
    if (numElements == 0)
        return;
    const uint64_t elementBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(source.getDataType()));

    ScopedGpu scopedGpu(source.getPlacement().getDeviceNum());
    const TensorViewLayout from = viewLayout(dims, sourceStrides), to = viewLayout(dims, destinationStrides);
    switch (elementBytes) {
        case 1: launchCopyTensorView<unsigned char>(source, destination, numElements, from, to, stream); return;
        case 2: launchCopyTensorView<unsigned short>(source, destination, numElements, from, to, stream); return;
        case 4: launchCopyTensorView<unsigned int>(source, destination, numElements, from, to, stream); return;
        case 8: launchCopyTensorView<unsigned long>(source, destination, numElements, from, to, stream); return;
        default:
            throw std::runtime_error("Tensor-view copy does not support the tensor element size " +
                                     std::to_string(elementBytes) + " bytes.");
    }
}

void materializeTensorViewAsync(Tensor source, Tensor &destination, Stream stream) {
    const TensorDescriptor sourceDescriptor = source.getDescriptor();
    const TensorDescriptor destinationDescriptor = destination.getDescriptor();
    if (sourceDescriptor.getDataType() != destinationDescriptor.getDataType() ||
        sourceDescriptor.getDimensions() != destinationDescriptor.getDimensions())
        throw std::runtime_error(
            "Tensor-view materialization requires identical source and destination descriptors. Source=" +
            sourceDescriptor.toString() + ", destination=" + destinationDescriptor.toString() + ".");
    if (source.getPlacement() != destination.getPlacement() ||
        source.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::runtime_error("Tensor-view materialization requires source and destination on the same GPU placement.");
    if (!destination.isDenseContiguous())
        throw std::runtime_error("Tensor-view materialization requires a dense contiguous destination tensor.");
    const uint64_t numElements = source.getTotalNumElements();
    if (numElements == 0)
        return;

    ScopedGpu scopedGpu(source.getPlacement().getDeviceNum());
    if (source.isDenseContiguous()) {
        VEXA_CHECK_STATUS(cudaMemcpyAsync(destination.getMemPtr<void>(), source.getMemPtr<void>(),
                                          source.getArraySizeInBytes(), cudaMemcpyDeviceToDevice, stream.getStream()));
        return;
    }
    const std::vector<uint64_t> dims = source.getDimensions();
    const std::vector<uint64_t> strides = source.getStridesElements();
    if (dims.empty() || dims.size() != strides.size())
        throw std::runtime_error("Tensor-view materialization received invalid source dimensions or strides.");
    if (dims.size() > TensorViewLayout::maxRank)
        throw std::runtime_error("Tensor-view materialization supports ranks up to " +
                                 std::to_string(TensorViewLayout::maxRank) + ", but received rank " +
                                 std::to_string(dims.size()) + ".");
    const uint64_t arrayBytes = source.getArraySizeInBytes();
    if (arrayBytes % numElements != 0)
        throw std::runtime_error("Tensor-view materialization could not determine the tensor element size.");
    const uint64_t elementBytes = arrayBytes / numElements;

    if (tryMaterializePitchedView(source, destination, dims, strides, elementBytes, stream))
        return;

    TensorViewLayout layout{};
    layout.rank = static_cast<uint32_t>(dims.size());
    for (size_t k = 0; k < dims.size(); ++k) {
        layout.dims[k] = dims[k];
        layout.strides[k] = strides[k];
    }
    switch (elementBytes) {
        case 1: launchMaterializeTensorView<unsigned char>(source, destination, numElements, layout, stream); return;
        case 2: launchMaterializeTensorView<unsigned short>(source, destination, numElements, layout, stream); return;
        case 4: launchMaterializeTensorView<unsigned int>(source, destination, numElements, layout, stream); return;
        case 8: launchMaterializeTensorView<unsigned long>(source, destination, numElements, layout, stream); return;
        default:
            throw std::runtime_error("Tensor-view materialization does not support the tensor element size " +
                                     std::to_string(elementBytes) + " bytes.");
    }
}

}  // namespace VexaImplementation
