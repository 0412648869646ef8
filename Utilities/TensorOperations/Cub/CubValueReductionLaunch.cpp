// Launchers and workspace queries of the value reductions; see CubValueReductionLaunch.h.
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubReductionDevicePaths.h"
#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionRowSplit.h"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace VexaImplementation::CubReductionInternal {

namespace {

using T = CubReductionTransform;
using C = CubReductionCombine;
using F = CubReductionFinalize;

const char *const unsupportedCombination = "Unsupported CUB value-reduction stage semantic combination.";

bool isStorageType(DataType t) {
    return t == DataType::FP16 || t == DataType::FP32 || t == DataType::FP8_E4M3 || t == DataType::FP8_E5M2 ||
           t == DataType::BF16;
}

void requireStorageTypes(DataType inputType, DataType outputType) {
    if (!isStorageType(inputType))
        throw std::invalid_argument("Unsupported CUB tensor reduction input dtype value " +
                                    std::to_string(static_cast<int>(inputType)) + ".");
    // The kernels' typed store writes nothing for other types, so a reduction into one would
    // report success with no result.
    if (!isStorageType(outputType))
        throw std::invalid_argument("CUB value-reduction launcher received an unsupported storage dtype (input " +
                                    TensorDescriptor::getElementTypeName(inputType) + ", output " +
                                    TensorDescriptor::getElementTypeName(outputType) + ").");
}

/// Every value launcher and query shares this plan: split partials are fp32.
ReductionLaunchPlan valuePlan(const CubReductionGeometry &geometry) {
    return planReductionLaunch(makeReductionWalk(geometry), sizeof(float));
}

/// Calls `run(type)` with a value of the input's element type; the caller has checked the type.
template <typename Run>
decltype(auto) withInputType(DataType inputType, Run &&run) {
    switch (inputType) {
        case DataType::FP16:
            return run(__half{});
        case DataType::FP32:
            return run(float{});
        case DataType::FP8_E4M3:
            return run(__nv_fp8_e4m3{});
        case DataType::FP8_E5M2:
            return run(__nv_fp8_e5m2{});
        default:
            return run(__nv_bfloat16{});
    }
}

constexpr uint8_t noWorkPath = 3, offsetSegmentedPath = 4;

/// Refuses the paths no direct launcher runs; false for the path that has no work here.
bool requireLaunchablePath(CubReductionPath path, bool query) {
    const uint8_t value = static_cast<uint8_t>(path);
    if (value == offsetSegmentedPath)
        throw std::logic_error("Dense CUB reduction received offset-segmented geometry.");
    if (path == CubReductionPath::ComposedDense)
        throw std::logic_error(query ? "Composed dense reduction must be queried by the stamped composition wrapper."
                                     : "Composed dense reduction must be launched by the stamped composition wrapper.");
    // A value past the known paths would otherwise silently do nothing.
    if (value > static_cast<uint8_t>(CubReductionPath::ComposedDense))
        throw std::logic_error("Unsupported CUB reduction path value " + std::to_string(value) + ".");
    return value != noWorkPath;
}

bool runsOnDevicePath(CubReductionPath path) {
    return path == CubReductionPath::Full || path == CubReductionPath::FixedSegment;
}

uint64_t queryBytes(const CubReductionStageSemantics &semantics, DataType inputType, const void *input,
                    uint64_t inputElements, DataType outputType, const void *output,
                    const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    requireStorageTypes(inputType, outputType);
    if (!requireLaunchablePath(geometry.path, true))
        return 1;
    if (runsOnDevicePath(geometry.path)) {
        ValueReductionLaunch query{};
        query.input = input;
        query.inputElements = inputElements;
        query.output = const_cast<void *>(output);
        query.outputCode = static_cast<int32_t>(outputType);
        query.semantics = semantics;
        query.scale = scale;
        query.stream = stream.getStream();
        query.geometry = &geometry;
        return withInputType(inputType, [&](auto type) { return queryDevicePathBytes<decltype(type)>(query); });
    }
    if (isRowSplitEligible(geometry, inputType))
        return queryRowSplitWorkspaceBytes(geometry, stream.getGpuNum());
    return std::max<uint64_t>(valuePlan(geometry).workspaceBytes, 1);
}

void launchWith(const CubReductionStageSemantics &semantics, void *workspace, uint64_t workspaceBytes,
                const Tensor &input, const Tensor &output, const CubReductionGeometry &geometry, float scale,
                const Stream &stream) {
    const DataType inputType = input.getDataType(), outputType = output.getDataType();
    requireStorageTypes(inputType, outputType);
    if (!requireLaunchablePath(geometry.path, false))
        return;
    ValueReductionLaunch launch{};
    launch.input = input.getMemPtr<void>();
    launch.inputElements = input.getTotalNumElements();
    launch.output = const_cast<void *>(output.getMemPtr<void>());
    launch.outputCode = static_cast<int32_t>(outputType);
    launch.semantics = semantics;
    launch.scale = scale;
    launch.workspace = workspace;
    launch.workspaceBytes = workspaceBytes;
    launch.stream = stream.getStream();
    launch.geometry = &geometry;
    if (runsOnDevicePath(geometry.path)) {
        withInputType(inputType, [&](auto type) { launchDevicePath<decltype(type)>(launch); });
        return;
    }
    launch.walk = makeReductionWalk(geometry);
    launch.plan = planReductionLaunch(launch.walk, sizeof(float));
    VEXA_REDUCTION_CHECK(workspace != nullptr && workspaceBytes >= launch.plan.workspaceBytes,
                         "workspace_bytes >= planned_workspace_bytes");
    launch.rowSplit = isRowSplitEligible(geometry, inputType);
    withInputType(inputType, [&](auto type) { launchValueReductionTyped<decltype(type)>(launch); });
}

CubReductionStageSemantics semantics(T t, C c, F f = F::None, uint64_t divisor = 1) {
    return CubReductionStageSemantics{t, c, f, divisor};
}

}  // namespace

#define VEXA_VALUE_QUERY(name, ...)                                                                          \
    uint64_t name(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,             \
                  const void *output, const CubReductionGeometry &geometry, float scale, const Stream &stream) {  \
        return queryBytes(semantics(__VA_ARGS__), inputType, input, inputElements, outputType, output, geometry,  \
                          scale, stream);                                                                          \
    }
VEXA_VALUE_QUERY(querySumReductionBytes, T::Identity, C::Add)
VEXA_VALUE_QUERY(querySumSqrtReductionBytes, T::Identity, C::Add, F::SquareRoot)
VEXA_VALUE_QUERY(queryL1NormReductionBytes, T::AbsoluteValue, C::Add)
VEXA_VALUE_QUERY(querySumSquaresReductionBytes, T::Square, C::Add)
VEXA_VALUE_QUERY(queryL2NormReductionBytes, T::Square, C::Add, F::SquareRoot)
VEXA_VALUE_QUERY(queryMinReductionBytes, T::Identity, C::Minimum)
VEXA_VALUE_QUERY(queryMaxReductionBytes, T::Identity, C::Maximum)
VEXA_VALUE_QUERY(queryProductReductionBytes, T::Identity, C::Multiply)
#undef VEXA_VALUE_QUERY

uint64_t querySumDivideReductionBytes(DataType inputType, const void *input, uint64_t inputElements,
                                      DataType outputType, const void *output, const CubReductionGeometry &geometry,
                                      uint64_t divisor, float scale, const Stream &stream) {
    return queryBytes(semantics(T::Identity, C::Add, F::Divide, divisor), inputType, input, inputElements, outputType,
                      output, geometry, scale, stream);
}

uint64_t queryReductionBytes(const CubReductionStageSemantics &s, DataType inputType, const void *input,
                             uint64_t inputElements, DataType outputType, const void *output,
                             const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::None)
        return querySumReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::Divide)
        return querySumDivideReductionBytes(inputType, input, inputElements, outputType, output, geometry, s.divisor,
                                            scale, stream);
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::SquareRoot)
        return querySumSqrtReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    if (s.transform == T::AbsoluteValue && s.combine == C::Add && s.finalize == F::None)
        return queryL1NormReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    if (s.transform == T::Square && s.combine == C::Add && s.finalize == F::None)
        return querySumSquaresReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale,
                                             stream);
    if (s.transform == T::Square && s.combine == C::Add && s.finalize == F::SquareRoot)
        return queryL2NormReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.finalize == F::None && s.combine == C::Minimum)
        return queryMinReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.finalize == F::None && s.combine == C::Maximum)
        return queryMaxReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.finalize == F::None && s.combine == C::Multiply)
        return queryProductReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale,
                                          stream);
    throw std::logic_error(unsupportedCombination);
}

void launchSumReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor &output,
                        const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchWith(semantics(T::Identity, C::Add), workspace, bytes, input, output, geometry, scale, stream);
}
void launchSumDivideReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor &output,
                              const CubReductionGeometry &geometry, uint64_t divisor, float scale,
                              const Stream &stream) {
    launchWith(semantics(T::Identity, C::Add, F::Divide, divisor), workspace, bytes, input, output, geometry, scale,
               stream);
}
void launchSumSqrtReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor &output,
                            const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchWith(semantics(T::Identity, C::Add, F::SquareRoot), workspace, bytes, input, output, geometry, scale, stream);
}
void launchL1NormReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor &output,
                           const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchWith(semantics(T::AbsoluteValue, C::Add), workspace, bytes, input, output, geometry, scale, stream);
}
void launchSumSquaresReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor &output,
                               const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchWith(semantics(T::Square, C::Add), workspace, bytes, input, output, geometry, scale, stream);
}
void launchL2NormReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor &output,
                           const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchWith(semantics(T::Square, C::Add, F::SquareRoot), workspace, bytes, input, output, geometry, scale, stream);
}
void launchMinReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor &output,
                        const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchWith(semantics(T::Identity, C::Minimum), workspace, bytes, input, output, geometry, scale, stream);
}
void launchMaxReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor &output,
                        const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchWith(semantics(T::Identity, C::Maximum), workspace, bytes, input, output, geometry, scale, stream);
}
void launchProductReduction(void *workspace, uint64_t bytes, const Tensor &input, const Tensor &output,
                            const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchWith(semantics(T::Identity, C::Multiply), workspace, bytes, input, output, geometry, scale, stream);
}

void launchReduction(const CubReductionStageSemantics &s, void *workspace, uint64_t bytes, const Tensor &input,
                     const Tensor &output, const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    if (s.transform == T::Identity && s.combine == C::Multiply && s.finalize == F::None)
        return launchProductReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.combine == C::Minimum && s.finalize == F::None)
        return launchMinReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.combine == C::Maximum && s.finalize == F::None)
        return launchMaxReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::AbsoluteValue && s.combine == C::Add && s.finalize == F::None)
        return launchL1NormReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Square && s.combine == C::Add && s.finalize == F::None)
        return launchSumSquaresReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Square && s.combine == C::Add && s.finalize == F::SquareRoot)
        return launchL2NormReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::None)
        return launchSumReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::Divide)
        return launchSumDivideReduction(workspace, bytes, input, output, geometry, s.divisor, scale, stream);
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::SquareRoot)
        return launchSumSqrtReduction(workspace, bytes, input, output, geometry, scale, stream);
    throw std::logic_error(unsupportedCombination);
}

}  // namespace VexaImplementation::CubReductionInternal
