// The shape of a tensor: element type, dimensions, element count and dense row-major strides.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// A plain value, copied freely. Dimensions are never empty and never 0; strides are always the
/// dense row-major strides of the dimensions, in elements. A view with other strides keeps them
/// outside the descriptor. The data type is not checked here: a failure surfaces when a size or a
/// name is asked for.
class TensorDescriptor {
   public:
    /// The empty descriptor of an uninitialized tensor: data type 0, no dimensions, no elements.
    TensorDescriptor() = default;
    /// Fails a check for empty dimensions or a 0 dimension; an element count beyond 64 bits throws
    /// std::overflow_error (dimensions can come from archives and datasets).
    TensorDescriptor(DataType dataType, const std::vector<uint64_t> &dimensions);

    DataType getDataType() const { return dataType; }
    std::vector<uint64_t> getDimensions() const { return dimensions; }
    uint32_t getNumDimensions() const { return static_cast<uint32_t>(dimensions.size()); }
    uint64_t getTotalNumElements() const { return totalNumElements; }
    const std::vector<uint64_t> &getStrides() const { return strides; }

    /// Bytes per element of this descriptor's type; TF32 and unknown codes are unreachable.
    double getElementSizeInBytes() const { return getElementSizeInBytes(dataType); }
    /// Bytes per element of `dataType` (codes 10 to 24); TF32 and unknown codes are unreachable.
    static double getElementSizeInBytes(DataType dataType);
    /// Element count times the whole-byte element size; a size beyond 64 bits throws
    /// std::overflow_error.
    uint64_t getArraySizeInBytes() const;
    /// Lower-case name of `dataType` ("fp16" ... "tf32"); codes outside 10 to 25 are unreachable.
    static std::string getElementTypeName(DataType dataType);

    /// Replaces the dimensions by ones with the same element count and recomputes the strides.
    void reshape(const std::vector<uint64_t> &newDimensions);

    /// "DataType <name>\nDimensions [<d0> <d1> ...]\n", the form used in messages.
    std::string toString() const;

    bool operator==(const TensorDescriptor &other) const = default;

   private:
    void construct(DataType dataType, const std::vector<uint64_t> &dimensions);

    DataType dataType = static_cast<DataType>(0);
    std::vector<uint64_t> dimensions;
    uint64_t totalNumElements = 0;
    std::vector<uint64_t> strides;
};

/// Dense row-major strides of `dimensions`, refusing a product beyond 64 bits with
/// std::runtime_error. A 0 dimension is not refused; it yields zero strides to its left.
std::vector<uint64_t> denseStridesForDims(const std::vector<uint64_t> &dimensions);

/// "[d0, d1, ...]": a dimension list as messages and Tensor::dimensionsToString write it.
std::string dimensionsText(const std::vector<uint64_t> &dimensions);

}  // namespace VexaImplementation
