// Definitions of the value-reduction templates (CubReductionOperation.h), included only by the
// operation entry units. The kernels they reach are instantiated once per input type and functor
// triple in the strategy instance files (CubReduction<Family><Type>.cu), so including this header
// compiles host code only.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubReductionDevicePaths.h"
#include "Utilities/TensorOperations/Cub/CubReductionInputTypeDispatch.h"
#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperation.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationFunctors.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowSplit.h"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace VexaImplementation::CubReductionInternal {

namespace EntryDetail {

inline bool isStorageType(DataType t) {
    return t == DataType::FP16 || t == DataType::FP32 || t == DataType::FP8_E4M3 || t == DataType::FP8_E5M2 ||
           t == DataType::BF16;
}

/// The typed store writes nothing for other output types, so a reduction into one would report
/// success with no result.
inline void requireStorableOutput(DataType inputType, DataType outputType) {
    if (!isStorageType(outputType))
        throw std::invalid_argument("CUB value-reduction launcher received an unsupported storage dtype (input " +
                                    TensorDescriptor::getElementTypeName(inputType) + ", output " +
                                    TensorDescriptor::getElementTypeName(outputType) + ").");
}

constexpr uint8_t inertPath = 3, offsetSegmentedPath = 4;

/// Refuses the paths no direct launcher runs; false for the path that has no work.
inline bool requireLaunchablePath(CubReductionPath path, bool query) {
    const uint8_t value = static_cast<uint8_t>(path);
    if (value == offsetSegmentedPath)
        throw std::logic_error("Dense CUB reduction received offset-segmented geometry.");
    if (path == CubReductionPath::ComposedDense)
        throw std::logic_error(query ? "Composed dense reduction must be queried by the stamped composition wrapper."
                                     : "Composed dense reduction must be launched by the stamped composition wrapper.");
    // A value past the known paths would otherwise silently do nothing.
    if (value > static_cast<uint8_t>(CubReductionPath::ComposedDense))
        throw std::logic_error("Unsupported CUB reduction path value " + std::to_string(value) + ".");
    return value != inertPath;
}

inline bool runsOnDevicePath(CubReductionPath path) {
    return path == CubReductionPath::Full || path == CubReductionPath::FixedSegment;
}

template <typename T>
constexpr DataType dataTypeOf() {
    if constexpr (std::is_same_v<T, float>)
        return DataType::FP32;
    else if constexpr (std::is_same_v<T, __half>)
        return DataType::FP16;
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return DataType::BF16;
    else if constexpr (std::is_same_v<T, __nv_fp8_e4m3>)
        return DataType::FP8_E4M3;
    else
        return DataType::FP8_E5M2;
}

}  // namespace EntryDetail

template <typename T, typename Op, typename Pre, typename Post>
void launchReductionForInput(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input,
                             const Tensor &output, const CubReductionGeometry &geometry, Op op, float initial, Pre pre,
                             Post post, float runtimeOutputScale, cudaStream_t stream) {
    using namespace EntryDetail;
    const DataType outputType = output.getDataType();
    requireStorableOutput(dataTypeOf<T>(), outputType);
    if (!requireLaunchablePath(geometry.path, false))
        return;
    ValueReductionLaunch launch{};
    launch.input = input.getMemPtr<void>();
    launch.inputElements = input.getTotalNumElements();
    launch.output = const_cast<void *>(output.getMemPtr<void>());
    launch.outputCode = static_cast<int32_t>(outputType);
    launch.scale = runtimeOutputScale;
    launch.workspace = const_cast<void *>(workspace.getMemPtr<void>());
    launch.workspaceBytes = workspaceBytes;
    launch.stream = stream;
    launch.geometry = &geometry;
    if (runsOnDevicePath(geometry.path))
        return launchDevicePath<T>(launch, op, initial, pre, post);
    launch.walk = makeReductionWalk(geometry);
    launch.plan = planReductionLaunch(launch.walk, sizeof(float));
    VEXA_REDUCTION_CHECK(launch.workspace != nullptr && workspaceBytes >= launch.plan.workspaceBytes,
                         "workspace_bytes >= planned_workspace_bytes");
    launch.rowSplit = isRowSplitEligible(geometry, dataTypeOf<T>());
    launchValueReductionTyped<T>(launch, op, initial, pre, post);
}

template <typename T, typename Op, typename Pre, typename Post>
uint64_t queryReductionBytesForInput(const T *input, uint64_t inputElements, void *output, DataType outputType,
                                     const CubReductionGeometry &geometry, Op op, float initial, Pre pre, Post post,
                                     float runtimeOutputScale, int gpuNum, cudaStream_t stream) {
    using namespace EntryDetail;
    requireStorableOutput(dataTypeOf<T>(), outputType);
    if (!requireLaunchablePath(geometry.path, true))
        return 1;
    if (runsOnDevicePath(geometry.path)) {
        ValueReductionLaunch query{};
        query.input = input;
        query.inputElements = inputElements;
        query.output = output;
        query.outputCode = static_cast<int32_t>(outputType);
        query.scale = runtimeOutputScale;
        query.stream = stream;
        query.geometry = &geometry;
        return queryDevicePathBytes<T>(query, op, initial, pre, post);
    }
    if (isRowSplitEligible(geometry, dataTypeOf<T>()))
        return queryRowSplitWorkspaceBytes(geometry, gpuNum);
    return std::max<uint64_t>(planReductionLaunch(makeReductionWalk(geometry), sizeof(float)).workspaceBytes, 1);
}

template <typename Op, typename Pre, typename Post>
void launchOperationReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input,
                              const Tensor &output, const CubReductionGeometry &geometry, Op op, float initial,
                              Pre pre, Post post, float runtimeOutputScale, const Stream &stream) {
    dispatchReductionInputDType(input.getDataType(), [&](auto element) {
        using T = typename decltype(element)::type;
        launchReductionForInput<T>(workspace, workspaceBytes, input, output, geometry, op, initial, pre, post,
                                   runtimeOutputScale, stream.getStream());
    });
}

template <typename Op, typename Pre, typename Post>
uint64_t queryOperationReductionBytes(DataType inputType, const void *input, uint64_t inputElements,
                                      DataType outputType, const void *output, const CubReductionGeometry &geometry,
                                      Op op, float initial, Pre pre, Post post, float runtimeOutputScale,
                                      const Stream &stream) {
    return dispatchReductionInputDType(inputType, [&](auto element) -> uint64_t {
        using T = typename decltype(element)::type;
        return queryReductionBytesForInput<T>(static_cast<const T *>(input), inputElements, const_cast<void *>(output),
                                              outputType, geometry, op, initial, pre, post, runtimeOutputScale,
                                              stream.getGpuNum(), stream.getStream());
    });
}

}  // namespace VexaImplementation::CubReductionInternal
