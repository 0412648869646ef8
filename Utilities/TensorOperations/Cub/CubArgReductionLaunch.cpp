// Launchers of the arg-reductions; see CubArgReductionLaunch.h.
#include "Utilities/TensorOperations/Cub/CubArgReductionLaunch.h"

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

/// Split partials are 16-byte candidates (fp32 value, 64-bit index).
constexpr uint64_t candidateBytes = 16;

// Every query in this file ends here. The type check comes first, so a bad input type is refused
// before any planning. After that the byte count depends on the geometry alone, because the
// partials are fixed-size candidates rather than input elements: fp8 and fp32 inputs of one
// geometry need the same workspace.
uint64_t queryBytes(DataType inputType, const CubReductionGeometry &geometry) {
    CubReductionChecks::requireSupportedFloatingStorageDType(inputType, "input");
    return planReductionLaunch(makeReductionWalk(geometry), candidateBytes).workspaceBytes;
}

// Common body of the four launchers: gathers pointers, run-time type codes and the plan into one
// descriptor, then picks the template for the input's element type. `isMax` selects the combining
// rule; `carried` is null for a direct reduction.
void launch(bool isMax, void *workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor *carried,
            DataType carriedType, uint64_t stride, const Tensor *valueOutput, const Tensor *indexOutput,
            const CubReductionGeometry &geometry, const Stream &stream) {
    VEXA_REDUCTION_CHECK(valueOutput != nullptr || indexOutput != nullptr, "value_output || index_output");
    // Value-initialised because the fields of an absent output are never assigned below; they must
    // not hold garbage when the descriptor is passed on.
    ArgReductionLaunch l{};
    l.input = input.getMemPtr<void>();
    l.walk = makeReductionWalk(geometry);
    // The plan is recomputed, not taken from the query. It matches the queried size only while
    // both use the same geometry and `candidateBytes`, so change the two calls together.
    l.plan = planReductionLaunch(l.walk, candidateBytes);
    VEXA_REDUCTION_CHECK(workspace != nullptr && workspaceBytes >= l.plan.workspaceBytes,
                         "workspace_bytes >= planned_workspace_bytes");
    l.isMax = isMax;
    // For a null `carried`, the type code and stride below are still filled in, with whatever the
    // caller passed.
    l.carried = carried != nullptr ? carried->getMemPtr<void>() : nullptr;
    l.carriedCode = static_cast<int32_t>(carriedType);
    l.originalIndexStride = stride;
    if (valueOutput != nullptr) {
        // Outputs arrive as const tensors, so the cast is needed to get a pointer the reduction
        // can write through.
        l.valueOutput = const_cast<void *>(valueOutput->getMemPtr<void>());
        l.valueCode = static_cast<int32_t>(valueOutput->getDataType());
    }
    if (indexOutput != nullptr) {
        l.indexOutput = const_cast<void *>(indexOutput->getMemPtr<void>());
        l.indexCode = static_cast<int32_t>(indexOutput->getDataType());
    }
    l.workspace = workspace;
    l.stream = stream.getStream();
    // Only the input type becomes a template argument here; the output and carried types travel as
    // integer codes.
    switch (input.getDataType()) {
        case DataType::FP16:
            return launchArgReductionTyped<__half>(l);
        case DataType::FP32:
            return launchArgReductionTyped<float>(l);
        case DataType::FP8_E4M3:
            return launchArgReductionTyped<__nv_fp8_e4m3>(l);
        case DataType::FP8_E5M2:
            return launchArgReductionTyped<__nv_fp8_e5m2>(l);
        case DataType::BF16:
            return launchArgReductionTyped<__nv_bfloat16>(l);
        default:
            // No launch is made on this path. The type goes to the same check that `queryBytes`
            // applies, so both report a refused type in the same way.
            CubReductionChecks::requireSupportedFloatingStorageDType(input.getDataType(), "input");
    }
}

}  // namespace

// The output types and the stream are accepted for the common signature but do not influence the
// size.
uint64_t queryArgMaxReductionBytes(DataType inputType, std::optional<DataType>, std::optional<DataType>,
                                   const CubReductionGeometry &geometry, const Stream &) {
    return queryBytes(inputType, geometry);
}
uint64_t queryArgMinReductionBytes(DataType inputType, std::optional<DataType>, std::optional<DataType>,
                                   const CubReductionGeometry &geometry, const Stream &) {
    return queryBytes(inputType, geometry);
}
void launchArgMaxReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor *valueOutput,
                           const Tensor *indexOutput, const CubReductionGeometry &geometry, const Stream &stream) {
    // A direct reduction has no carried indices, and a stride of 1 leaves a local position
    // unscaled: 5 * 1 = 5.
    launch(true, workspace, bytes, input, nullptr, DataType::UINT32, 1, valueOutput, indexOutput, geometry, stream);
}
void launchArgMinReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor *valueOutput,
                           const Tensor *indexOutput, const CubReductionGeometry &geometry, const Stream &stream) {
    launch(false, workspace, bytes, input, nullptr, DataType::UINT32, 1, valueOutput, indexOutput, geometry, stream);
}

// Before tensors exist, only the type of the values matters; whether indices are carried, their
// type and the stride leave the size unchanged.
uint64_t queryComposedArgMaxReductionStageBytes(DataType valuesType, bool, std::optional<DataType>,
                                                std::optional<DataType>, const CubReductionGeometry &geometry,
                                                uint64_t, DataType, const Stream &) {
    return queryBytes(valuesType, geometry);
}
uint64_t queryComposedArgMinReductionStageBytes(DataType valuesType, bool, std::optional<DataType>,
                                                std::optional<DataType>, const CubReductionGeometry &geometry,
                                                uint64_t, DataType, const Stream &) {
    return queryBytes(valuesType, geometry);
}
// The tensor form reads nothing but the data type of `values`, so the three pointers may be null.
uint64_t queryComposedArgMaxReductionStageBytes(const Tensor &values, const Tensor *, const Tensor *, const Tensor *,
                                                const CubReductionGeometry &geometry, uint64_t, DataType,
                                                const Stream &) {
    return queryBytes(values.getDataType(), geometry);
}
uint64_t queryComposedArgMinReductionStageBytes(const Tensor &values, const Tensor *, const Tensor *, const Tensor *,
                                                const CubReductionGeometry &geometry, uint64_t, DataType,
                                                const Stream &) {
    return queryBytes(values.getDataType(), geometry);
}
void launchComposedArgMaxReductionStage(void *workspace, uint64_t bytes, const Tensor &values, const Tensor *carried,
                                        const Tensor *valueOutput, const Tensor *indexOutput,
                                        const CubReductionGeometry &geometry, uint64_t stride, DataType carriedType,
                                        const Stream &stream) {
    // Note the swapped order: this signature ends with stride then carried type, while `launch`
    // takes carried type then stride. With carried index 3, local position 2 and stride 4, the
    // recorded index is 3 + 2 * 4 = 11.
    launch(true, workspace, bytes, values, carried, carriedType, stride, valueOutput, indexOutput, geometry, stream);
}
void launchComposedArgMinReductionStage(void *workspace, uint64_t bytes, const Tensor &values, const Tensor *carried,
                                        const Tensor *valueOutput, const Tensor *indexOutput,
                                        const CubReductionGeometry &geometry, uint64_t stride, DataType carriedType,
                                        const Stream &stream) {
    launch(false, workspace, bytes, values, carried, carriedType, stride, valueOutput, indexOutput, geometry, stream);
}

}  // namespace VexaImplementation::CubReductionInternal
