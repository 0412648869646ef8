// Plan and tensor checks of the padded ragged conversions; see PaddedRaggedSequenceChecks.h. They read
// only metadata and all run before anything is enqueued, so a refused call changes no tensor.
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceChecks.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <vector>

namespace VexaImplementation::PaddedRaggedDetail {
namespace {

// Compares a prepared launch plan with the tensors it is about to run on and throws
// std::invalid_argument through refuse at the first mismatch. Both validators judge the plan's own
// geometry first, then its derived counts and fit flags, and then the tensors' placement, layout,
// types and shapes, so later tests can build on earlier ones. The error word is handled apart from
// them, because checkedErrorWord enqueues work and so belongs after the validators have passed.
[[noreturn]] void refuse(const char *message) { throw std::invalid_argument(message); }

bool isOffsetType(DataType type) { return type == DataType::UINT32 || type == DataType::UINT64; }

bool samePlacement(const Tensor &a, const Tensor &b) {
    return a.getPlacement().getMemDevice() == b.getPlacement().getMemDevice() &&
           a.getPlacement().getDeviceNum() == b.getPlacement().getDeviceNum();
}

bool onStreamGpu(const Tensor &tensor, Stream &stream) {
    // The memory kind is tested as well because a device number identifies a GPU only for GPU
    // memory.
    return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU &&
           tensor.getPlacement().getDeviceNum() == stream.getGpuNum();
}

/// The tensor's storage in bytes by its own data type.
uint64_t storageBytes(const Tensor &tensor) { return tensor.getArraySizeInBytes(); }

}  // namespace

void validatePackedToPaddedTensors(const Tensor &packedValues, const Tensor &rowOffsets, const Tensor &paddedValues,
                                   const PaddedRaggedPackLaunchPlan &plan, Stream &stream) {
    // A zero maxLength is refused, so callers must skip empty-width batches themselves, as
    // packFrom and unpackTo do. The direct-copy flag must be set exactly when there is one
    // channel.
    if (plan.rows == 0 || plan.channels == 0 || plan.maxLength == 0 ||
        plan.useChannelOneDirectCopy != (plan.channels == 1))
        refuse("Padded ragged pack launch plan geometry is invalid.");
    // The two paths use separate groups of fields, and each branch requires the other group to be
    // zero or false. A new field for one path therefore needs a matching test in the other branch.
    if (plan.useChannelOneDirectCopy) {
        const uint32_t w = valueElementBytes(
            plan.valueDataType, "Padded ragged pack supports whole-byte value element sizes of 1, 2, 4, or 8 bytes.");
        uint64_t rowBytes;
        // A maxLength of 2^62 with 4-byte elements would need 2^64 bytes and is refused here,
        // before the product is compared with the plan.
        if (__builtin_mul_overflow(plan.maxLength, uint64_t{w}, &rowBytes))
            refuse("Padded ragged pack geometry overflows uint64_t.");
        // launchChannelOneDirectCopyRows has a compile-time variant for each power of two from 1
        // to 256, hence the limits on rowsPerBlock. The row byte flag is separate from the extent
        // flags: 2^29 positions of 8 bytes fit as a length, but their 2^32 bytes do not fit 32
        // bits.
        if (plan.channelTileCount != 0 || plan.lengthTileCount != 0 || plan.rowGridDimension != 0 ||
            plan.elementBytes != w || plan.elementShift != paddedElementShift(w) || plan.rowBytes != rowBytes ||
            !isPowerOfTwo(plan.rowsPerBlock) || plan.rowsPerBlock > 256 || plan.directCopyBlockCount == 0 ||
            plan.directCopyBlockCount > kMaxGridDimension || plan.rowCountFitsUint32 != (plan.rows <= kLargest32) ||
            plan.rowBytesFitUint32 != (rowBytes <= kLargest32))
            refuse("Padded ragged C==1 direct-copy launch plan geometry is invalid.");
    } else if (plan.channelTileCount == 0 || plan.lengthTileCount == 0 || plan.rowGridDimension == 0 ||
               plan.channelTileCount > kMaxGridDimension || plan.lengthTileCount > kMaxGridDimension ||
               plan.rowGridDimension > kMaxGridDimension || plan.elementBytes != 0 || plan.elementShift != 0 ||
               plan.rowBytes != 0 || plan.rowsPerBlock != 0 || plan.directCopyBlockCount != 0 ||
               plan.rowCountFitsUint32 || plan.rowBytesFitUint32) {
        refuse("Padded ragged tiled launch plan geometry is invalid.");
    }
    constexpr const char *kPolicy = "Padded ragged pack launch plan index/byte extent policy is inconsistent.";
    const bool extentsFit = plan.rows <= kLargest32 && plan.maxTotalValues <= kLargest32 &&
                            plan.channels <= kLargest32 && plan.maxLength <= kLargest32;
    // Extents can fit while their product does not: 70000 rows of one channel and length 70000
    // give 4900000000 padded elements, above 4294967295. Both flags must match exactly, so a plan
    // that is merely too cautious is refused too.
    const bool countsFit =
        extentsFit && plan.paddedElementCount <= kLargest32 && plan.packedElementCount <= kLargest32;
    if (plan.extentsFitUint32 != extentsFit || plan.elementCountsFitUint32 != countsFit)
        refuse(kPolicy);
    // The padded side may be larger because its storage is reserved for the widest batch: 2 x 3 x
    // 8 four-byte elements take 192 bytes and also serve width 5, which needs 120. The packed side
    // must match exactly.
    if (storageBytes(paddedValues) < plan.paddedBytes || storageBytes(packedValues) != plan.packedBytes)
        refuse(kPolicy);
    // Only the packed tensor is compared with the stream; the other two are compared with it and
    // so land on the same GPU.
    if (!onStreamGpu(packedValues, stream) || !samePlacement(packedValues, rowOffsets) ||
        !samePlacement(packedValues, paddedValues))
        refuse("Padded ragged pack tensors must share the execution GPU.");
    if (!packedValues.isDenseContiguous() || !rowOffsets.isDenseContiguous() || !paddedValues.isDenseContiguous())
        refuse("Padded ragged pack requires dense contiguous backing tensors.");
    // The byte comparison above measured each tensor by its own data type, so it stands for an
    // element count only once the types are known to match.
    if (packedValues.getDataType() != plan.valueDataType || paddedValues.getDataType() != plan.valueDataType ||
        rowOffsets.getDataType() != plan.offsetsDataType || !isOffsetType(plan.offsetsDataType))
        refuse("Padded ragged pack tensor dtypes do not match the launch plan.");
    // The UINT64_MAX test comes first because rows + 1 would wrap to 0. The padded tensor must be
    // the flat buffer; the four-dimensional view from paddedTensorForWidth is refused.
    if (plan.rows == UINT64_MAX || rowOffsets.getDimensions() != std::vector<uint64_t>{plan.rows + 1} ||
        packedValues.getDimensions() != std::vector<uint64_t>{plan.maxTotalValues, plan.channels} ||
        paddedValues.getDimensions().size() != 1 || paddedValues.getTotalNumElements() < plan.paddedElementCount)
        refuse("Padded ragged pack tensor shapes do not match the launch plan.");
}

void validatePaddedTailZeroTensors(const Tensor &paddedValues, const Tensor &rowOffsets,
                                   const PaddedRaggedTailZeroLaunchPlan &plan, Stream &stream) {
    const uint32_t lanes = plan.lanesPerChannel;
    // The order of tests matters: a zero lane count fails isPowerOfTwo before 256 / lanes divides
    // by it, and laneShift is bounded before it shifts a 32-bit value. With 64 lanes the shift
    // must be 6 and a block holds at most 4 channels, which need all 256 threads. Threads may
    // exceed channels times lanes, since 5 channels of one lane still need a multiple of 32.
    if (plan.rows == 0 || plan.channels == 0 || plan.maxLength == 0 || plan.channelBlockCount == 0 ||
        plan.rowGridDimension == 0 || plan.threadsPerBlock == 0 || plan.channelsPerBlock == 0 ||
        !isPowerOfTwo(lanes) || lanes > 256 || plan.laneShift > 31 || (1u << plan.laneShift) != lanes ||
        plan.channelsPerBlock > 256 / lanes || plan.channelBlockCount > kMaxGridDimension ||
        plan.rowGridDimension > kMaxGridDimension || plan.threadsPerBlock > 256 ||
        plan.threadsPerBlock < plan.channelsPerBlock * lanes || plan.threadsPerBlock % 32 != 0)
        refuse("Padded ragged tail-zero launch plan geometry is invalid.");
    uint64_t rowChannels, elements, bytes, stripeBytes;
    // Each product is checked before it feeds the next, so the comparisons below never work on a
    // wrapped count.
    if (__builtin_mul_overflow(plan.rows, plan.channels, &rowChannels) ||
        __builtin_mul_overflow(rowChannels, plan.maxLength, &elements) ||
        __builtin_mul_overflow(elements, uint64_t{plan.elementBytes}, &bytes) ||
        __builtin_mul_overflow(plan.maxLength, uint64_t{plan.elementBytes}, &stripeBytes))
        refuse("Padded ragged tail-zero geometry overflows uint64_t.");
    const bool extentsFit = plan.rows <= kLargest32 && plan.channels <= kLargest32 && plan.maxLength <= kLargest32;
    // The stripe flag is judged in bytes: a maxLength of 2^30 fits 32 bits, but with 4-byte
    // elements the stripe is 2^32 bytes and its flag must be false.
    if (plan.paddedElementCount != elements || plan.paddedBytes != bytes || plan.stripeBytes != stripeBytes ||
        plan.extentsFitUint32 != extentsFit || plan.elementCountsFitUint32 != (extentsFit && elements <= kLargest32) ||
        plan.stripeBytesFitUint32 != (stripeBytes <= kLargest32))
        refuse("Padded ragged tail-zero launch plan selected extent is inconsistent.");
    if (!onStreamGpu(paddedValues, stream) || !samePlacement(paddedValues, rowOffsets))
        refuse("Padded ragged tail-zero tensors must share the execution GPU.");
    if (!paddedValues.isDenseContiguous() || !rowOffsets.isDenseContiguous())
        refuse("Padded ragged tail zeroing requires dense contiguous storage.");
    if (paddedValues.getDataType() != plan.valueDataType || rowOffsets.getDataType() != plan.offsetsDataType ||
        !isOffsetType(plan.offsetsDataType))
        refuse("Padded ragged tail-zero tensor dtypes do not match the launch plan.");
    if (plan.rows == UINT64_MAX || rowOffsets.getDimensions() != std::vector<uint64_t>{plan.rows + 1})
        refuse("Padded ragged tail-zero offsets do not match the launch plan.");
    // Storage beyond the selected rows x channels x maxLength prefix is allowed, so a buffer
    // reserved for a wider batch passes.
    if (paddedValues.getDimensions().size() != 1 || paddedValues.getTotalNumElements() < plan.paddedElementCount)
        refuse("Padded ragged tail-zero storage is smaller than the selected dense prefix.");
    // Width and shift must describe the same size. With 4-byte elements index 5 starts at byte 5
    // << 2 = 20, while a shift of 3 would put it at byte 40.
    const bool sizeMatches = (plan.elementBytes == 1 && plan.elementShift == 0) ||
                             (plan.elementBytes == 2 && plan.elementShift == 1) ||
                             (plan.elementBytes == 4 && plan.elementShift == 2) ||
                             (plan.elementBytes == 8 && plan.elementShift == 3);
    if (!sizeMatches)
        refuse("Padded ragged tail-zero launch plan element size is invalid.");
}

uint32_t *checkedErrorWord(Tensor *errorWord, Stream &stream) {
    // Null means the caller wants no error report, so nothing is enqueued.
    if (errorWord == nullptr)
        return nullptr;
    if (!onStreamGpu(*errorWord, stream) || errorWord->getDataType() != DataType::UINT32 ||
        errorWord->getTotalNumElements() != 1 || !errorWord->isDenseContiguous())
        refuse("Padded ragged error word must be one dense UINT32 element on the execution GPU.");
    auto *word = static_cast<uint32_t *>(errorWord->getMemPtr<void>());
    // The zeroing takes its place in stream order, so a kernel launched later on the same stream
    // ORs its bits into a cleared word. The host must not expect the word to be zero when this
    // returns.
    VEXA_CHECK_STATUS(cudaMemsetAsync(word, 0, sizeof(uint32_t), stream.getStream()));
    return word;
}

}  // namespace VexaImplementation::PaddedRaggedDetail
