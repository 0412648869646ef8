// The shape of a tensor: element type, dimensions, element count and dense row-major strides.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

/// A plain value, copied freely: copies share one immutable shape (dimensions and strides), so a
/// copy costs a reference count rather than two allocations. Dimensions are never empty and never 0; strides are always the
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
    std::vector<uint64_t> getDimensions() const { return shape != nullptr ? shape->dimensions : std::vector<uint64_t>(); }
    uint32_t getNumDimensions() const { return shape != nullptr ? static_cast<uint32_t>(shape->dimensions.size()) : 0; }
    uint64_t getTotalNumElements() const { return totalNumElements; }
    /// Valid while this descriptor (or a copy of it) keeps its current dimensions.
    const std::vector<uint64_t> &getStrides() const;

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

    /// Equal data types and dimensions.
    bool operator==(const TensorDescriptor &other) const;

   private:
    /// Never changed once made: reshaping makes a new one.
    struct Shape {
        std::vector<uint64_t> dimensions;
        std::vector<uint64_t> strides;
    };

    void construct(DataType dataType, const std::vector<uint64_t> &dimensions);
    /// A new shape of `dimensions` with their dense strides.
    static std::shared_ptr<const Shape> makeShape(const std::vector<uint64_t> &dimensions);

    DataType dataType = static_cast<DataType>(0);
    /// Null for the empty descriptor.
    std::shared_ptr<const Shape> shape;
    uint64_t totalNumElements = 0;
};

/// Dense row-major strides of `dimensions`, refusing a product beyond 64 bits with
/// std::runtime_error. A 0 dimension is not refused; it yields zero strides to its left.
std::vector<uint64_t> denseStridesForDims(const std::vector<uint64_t> &dimensions);

/// "[d0, d1, ...]": a dimension list as messages and Tensor::dimensionsToString write it.
std::string dimensionsText(const std::vector<uint64_t> &dimensions);

}  // namespace VexaImplementation
