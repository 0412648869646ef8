// SparseRowGradient::validate.
#include "Utilities/TensorOperations/Embedding/SparseRowGradient.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// Checks that the three tensors and the scalar fields of a sparse gradient describe one consistent
// layout, and throws at the first rule that fails. It reads only descriptors and fields, so the
// row count held on the device is not compared with the capacity. The order matters:
// initialisation comes before any tensor property is read, and the overflow test before capacity +
// 1 is formed.
void SparseRowGradient::validate() const {
    if (!rows.isInitialized() || !values.isInitialized() || !numRows.isInitialized())
        throw std::invalid_argument("SparseRowGradient tensors must all be initialized.");
    if (capacity == 0 || vocabularySize == 0 || embeddingDim == 0)
        throw std::invalid_argument(
            "SparseRowGradient capacity, vocabulary size, and embedding dimension must be non-zero.");
    // The rows are distinct ids from the vocabulary, so there can be no more of them than
    // vocabulary entries.
    if (capacity > vocabularySize)
        throw std::invalid_argument("SparseRowGradient capacity cannot exceed the embedding vocabulary size.");
    if (rowDataType != DataType::UINT16 && rowDataType != DataType::UINT32 && rowDataType != DataType::UINT64)
        throw std::invalid_argument("SparseRowGradient row dtype must be uint16, uint32, or uint64. Got " +
                                    TensorDescriptor::getElementTypeName(rowDataType) + ".");
    // The vocabulary size itself must fit the row type, since it marks an invalid row. With
    // uint16, a size of 65535 passes (ids 0 to 65534, sentinel 65535) and 65536 is refused. A
    // uint64 row needs no test, as the size is itself a uint64.
    if ((rowDataType == DataType::UINT16 && vocabularySize > 65535) ||
        (rowDataType == DataType::UINT32 && vocabularySize > 4294967295ull))
        throw std::invalid_argument("SparseRowGradient row dtype " + TensorDescriptor::getElementTypeName(rowDataType) +
                                    " cannot represent vocabulary_size as the invalid-row sentinel.");
    if (accumulationDataType != DataType::FP32)
        throw std::invalid_argument("SparseRowGradient accumulation dtype must be fp32. Got " +
                                    TensorDescriptor::getElementTypeName(accumulationDataType) + ".");
    for (const Tensor *tensor : {&rows, &values, &numRows}) {
        if (tensor->getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
            throw std::invalid_argument("SparseRowGradient tensors must all live on GPU.");
    }
    const int32_t gpu = rows.getPlacement().getDeviceNum();
    if (values.getPlacement().getDeviceNum() != gpu || numRows.getPlacement().getDeviceNum() != gpu)
        throw std::invalid_argument("SparseRowGradient tensors must all live on the same GPU placement.");
    // The row count shares the row type, not a fixed integer width.
    if (rows.getDataType() != rowDataType || numRows.getDataType() != rowDataType)
        throw std::invalid_argument("SparseRowGradient rows and numRows tensors must match rowDataType.");
    if (values.getDataType() != accumulationDataType)
        throw std::invalid_argument("SparseRowGradient values tensor must match accumulationDataType.");
    // At the maximum value, capacity + 1 would wrap to 0 and the shape test below would compare
    // against [0].
    if (capacity == std::numeric_limits<uint64_t>::max())
        throw std::overflow_error("SparseRowGradient row storage capacity exceeds uint64_t range.");
    // Rows have one entry more than values: capacity 100 with dimension 64 needs rows [101] and
    // values [100, 64]. The sentinel run has a key but no gradient row.
    if (rows.getDimensions() != std::vector<uint64_t>{capacity + 1})
        throw std::invalid_argument(
            "SparseRowGradient rows tensor must have shape [capacity + 1] for direct CUB RLE sentinel staging.");
    if (values.getDimensions() != std::vector<uint64_t>{capacity, embeddingDim})
        throw std::invalid_argument("SparseRowGradient values tensor must have shape [capacity, embedding_dim].");
    if (numRows.getDimensions() != std::vector<uint64_t>{1})
        throw std::invalid_argument("SparseRowGradient numRows tensor must have shape [1].");
    // The shape alone does not rule out gaps between elements, so strides are tested separately.
    for (const Tensor *tensor : {&rows, &values, &numRows}) {
        if (tensor->hasCustomStrides() || !tensor->isDenseContiguous())
            throw std::invalid_argument("SparseRowGradient tensors must be dense contiguous.");
    }
}

}  // namespace VexaImplementation
