// Offsets checks of the segmented reductions; see CubSegmentedReductionChecks.h.
#include "Utilities/TensorOperations/Cub/CubSegmentedReductionChecks.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubReductionTensorChecks.h"

#include <stdexcept>

namespace VexaImplementation::CubSegmentedReductionChecks {

// Vets the offsets tensor of a segmented reduction in two stages. The first looks at placement,
// stream, type and shape without reading an element; the second copies the offsets to the host,
// waits for the copy and checks the values. The second reads memory by the offsets' type and
// indexes the values' first dimension, so it suits tensors that already passed the first.
void requireSegmentOffsets(const Tensor &values, const Tensor &offsets, const Stream &stream) {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(offsets, "segment offsets");
    CubDevicePrimitiveSupport::requireSameGpuPlacement(values, offsets, "input", "segment offsets");
    CubReduction::requireCompatibleStream(values, stream);
    if (offsets.getDataType() != DataType::UINT32 && offsets.getDataType() != DataType::UINT64)
        throw std::invalid_argument("CUB segmented-reduction offsets must use UINT32 or an enabled UINT64 dtype.");
    const std::vector<uint64_t> dims = offsets.getDimensions();
    // Length 4 describes 3 segments; length 1 would describe none and is refused.
    if (dims.size() != 1 || dims[0] < 2)
        throw std::invalid_argument(
            "CUB segmented-reduction offsets must be rank 1 with shape [num_segments + 1] and at least one segment.");
    if (CubReductionChecks::tensorStorageOverlaps(values, offsets))
        throw std::invalid_argument("CUB segmented-reduction input and offsets storage must not overlap.");
}

void validateSegmentOffsetContentsAtStamp(const Tensor &values, const Tensor &offsets, const Stream &stream) {
    Tensor hostOffsets(TensorPlacement(TensorPlacement::MemDevices::CPU), offsets.getDescriptor());
    Stream callerStream = stream;
    hostOffsets.copyFromAsync(offsets, callerStream);
    // The copy is asynchronous, so reading hostOffsets before this wait could see unfinished data.
    callerStream.synchronize();
    const uint64_t count = offsets.getTotalNumElements();
    auto at = [&](uint64_t i) -> uint64_t {
        if (offsets.getDataType() == DataType::UINT32)
            return hostOffsets.getMemPtr<uint32_t>()[i];
        return hostOffsets.getMemPtr<uint64_t>()[i];
    };
    // Must come before the first call of at(), which reads any type but UINT32 as 64-bit elements.
    if (offsets.getDataType() != DataType::UINT32 && offsets.getDataType() != DataType::UINT64)
        throw std::invalid_argument("CUB segmented-reduction offsets must use UINT32 or UINT64.");
    const uint64_t rows = values.getDimensions().at(0);
    if (at(0) != 0)
        throw std::invalid_argument("CUB segmented-reduction offsets must begin at zero.");
    // With 10 rows, {0, 3, 3, 8} passes: segment 1 is empty and rows 8 and 9 stay unused. {0, 5,
    // 4} fails at j = 2.
    for (uint64_t j = 1; j < count; ++j) {
        if (at(j) < at(j - 1))
            throw std::invalid_argument("CUB segmented-reduction offsets must be nondecreasing.");
        if (at(j) > rows)
            throw std::invalid_argument("CUB segmented-reduction offset exceeds the values tensor row capacity.");
    }
}

}  // namespace VexaImplementation::CubSegmentedReductionChecks
