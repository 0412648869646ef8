// Launchers of the offset-segmented reductions; see CubSegmentedReductionLaunch.h.
#include "Utilities/TensorOperations/Cub/CubSegmentedReductionLaunch.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionTensorChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <stdexcept>

namespace VexaImplementation::CubReductionInternal {

namespace {

// Turns a segmented reduction on tensors into a typed launch. The entry point checks the workspace
// and the output type, packs raw pointers, counts and type codes into one launch record, adds the
// combine for the operation, and dispatches on the values' type to choose the template instance.
// Tensor shapes and offsets are not checked here, so callers must have done that before.
void dispatch(DataType valuesType, const SegmentedReductionLaunch &launch) {
    switch (valuesType) {
        case DataType::FP16:
            return launchSegmentedReductionTyped<__half>(launch);
        case DataType::FP32:
            return launchSegmentedReductionTyped<float>(launch);
        case DataType::FP8_E4M3:
            return launchSegmentedReductionTyped<__nv_fp8_e4m3>(launch);
        case DataType::FP8_E5M2:
            return launchSegmentedReductionTyped<__nv_fp8_e5m2>(launch);
        case DataType::BF16:
            return launchSegmentedReductionTyped<__nv_bfloat16>(launch);
        default:
            // A type without a case above starts no launch and goes to the shared type check,
            // labelled as the segmented input.
            CubReductionChecks::requireSupportedFloatingStorageDType(valuesType, "segmented input");
    }
}

SegmentedReductionLaunch launchFor(const Tensor &values, const Tensor &output, const Tensor &offsets,
                                   uint64_t numSegments, const Stream &stream) {
    SegmentedReductionLaunch launch{};
    launch.values = values.getMemPtr<void>();
    launch.offsets = offsets.getMemPtr<void>();
    // Any type but UINT64 counts as narrow, so this relies on the offsets having been limited to
    // UINT32 and UINT64 earlier.
    launch.wideOffsets = offsets.getDataType() == DataType::UINT64;
    launch.numSegments = numSegments;
    launch.elementsPerValue = CubReductionChecks::segmentedElementsPerValue(values);
    // The record takes a writable pointer, while the output arrives as a const Tensor; the cast
    // bridges the two.
    launch.output = const_cast<void *>(output.getMemPtr<void>());
    launch.outputCode = static_cast<int32_t>(output.getDataType());
    launch.stream = stream.getStream();
    return launch;
}

}  // namespace

uint64_t queryOffsetSegmentedReductionBytes(CubReductionOp, const Tensor &, const Tensor &, const Tensor &, uint64_t,
                                            uint64_t, const Stream &) {
    // One byte meets the launcher's own demand for a non-null workspace of at least one byte,
    // whatever the tensors and counts are.
    return 1;
}

void launchOffsetSegmentedReduction(CubReductionOp op, void *workspace, uint64_t workspaceBytes, const Tensor &values,
                                    const Tensor &output, const Tensor &offsets, uint64_t, uint64_t numSegments,
                                    const Stream &stream) {
    VEXA_REDUCTION_CHECK(workspace != nullptr && workspaceBytes >= 1, "workspace_bytes >= 1");
    CubReductionChecks::requireSupportedFloatingStorageDType(output.getDataType(), "segmented output");
    SegmentedReductionLaunch launch = launchFor(values, output, offsets, numSegments, stream);
    switch (op) {
        case CubReductionOp::Sum:
            launch.combine = CubReductionCombine::Add;
            break;
        case CubReductionOp::Mean:
            launch.combine = CubReductionCombine::Add;
            // Mean shares the Add combine with Sum, and this flag is all that tells them apart in
            // the record. The other operations leave it as launchFor initialised it.
            launch.mean = true;
            break;
        case CubReductionOp::Min:
            launch.combine = CubReductionCombine::Minimum;
            break;
        case CubReductionOp::Max:
            launch.combine = CubReductionCombine::Maximum;
            break;
        default:
            // Thrown before dispatch, so an unsupported operation enqueues nothing.
            throw std::invalid_argument("Offset-segmented CUB reduction supports sum, mean, min, and max.");
    }
    dispatch(values.getDataType(), launch);
}

}  // namespace VexaImplementation::CubReductionInternal
