// The offset-segmented arg-reductions; see CubArgReductionOffsetSegmented.h. Checks the trailing value
// size and the offsets type, then runs the reduction of that offsets type
// (CubArgReductionOffsetSegmentedTyped.h).
#include "Utilities/TensorOperations/Cub/CubArgReductionOffsetSegmented.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionOffsetSegmentedTyped.h"

#include <limits>
#include <stdexcept>
#include <vector>

namespace VexaImplementation::CubReductionInternal {

namespace {

template <typename Offset>
struct OffsetTag {
    using type = Offset;
};

/// Elements of one value: 1 for rank 0 or 1, else the product of the dimensions after the first.
uint64_t vectorElementsPerValue(const Tensor &input) {
    const std::vector<uint64_t> dimensions = input.getDimensions();
    uint64_t product = 1;
    for (size_t k = 1; k < dimensions.size(); ++k) {
        if (dimensions[k] != 0 && product > std::numeric_limits<uint64_t>::max() / dimensions[k])
            throw std::invalid_argument("Vector segmented arg-reduction trailing value size overflows uint64_t.");
        product *= dimensions[k];
    }
    if (product == 0)
        throw std::invalid_argument("Vector segmented arg reduction requires a non-zero trailing value size.");
    return product;
}

template <typename F>
decltype(auto) dispatchOffsetType(DataType type, F &&f) {
    if (type == DataType::UINT32)
        return f(OffsetTag<unsigned int>{});
    if (type == DataType::UINT64)
        return f(OffsetTag<unsigned long>{});
    throw std::invalid_argument("Unsupported CUB segmented arg-reduction offset dtype.");
}

}  // namespace

uint64_t queryOffsetSegmentedArgReductionBytes(CubArgReductionOp op, const Tensor &values, const Tensor &output,
                                               const Tensor &offsets, uint64_t numSegments, const Stream &stream) {
    // Only rank-1 values take the CUB route; the vector kernels need no workspace.
    if (values.getDimensions().size() > 1)
        return 1;
    return dispatchOffsetType(offsets.getDataType(), [&](auto offsetTag) {
        using Offset = typename decltype(offsetTag)::type;
        return queryScalarOffsetSegmentedArgReductionBytes<Offset>(op, values, output, offsets, numSegments, stream);
    });
}

void launchOffsetSegmentedArgReduction(CubArgReductionOp op, void *workspace, uint64_t workspaceBytes,
                                       const Tensor &values, const Tensor &output, const Tensor &offsets,
                                       uint64_t numSegments, const Stream &stream) {
    const uint64_t V = vectorElementsPerValue(values);
    dispatchOffsetType(offsets.getDataType(), [&](auto offsetTag) {
        using Offset = typename decltype(offsetTag)::type;
        launchOffsetSegmentedArgReductionOfOffsets<Offset>(op, workspace, workspaceBytes, values, output, offsets,
                                                           numSegments, V, stream);
    });
}

}  // namespace VexaImplementation::CubReductionInternal
