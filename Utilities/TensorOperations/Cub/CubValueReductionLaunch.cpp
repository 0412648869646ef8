// Launchers and workspace queries of the value reductions; see CubValueReductionLaunch.h.
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionRowSplit.h"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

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

uint64_t queryBytes(DataType inputType, DataType outputType, const CubReductionGeometry &geometry,
                    const Stream &stream) {
    requireStorageTypes(inputType, outputType);
    if (isRowSplitEligible(geometry, inputType))
        return queryRowSplitWorkspaceBytes(geometry, stream.getGpuNum());
    return valuePlan(geometry).workspaceBytes;
}

void launchWith(const CubReductionStageSemantics &semantics, void *workspace, uint64_t workspaceBytes,
                const Tensor &input, const Tensor &output, const CubReductionGeometry &geometry, float scale,
                const Stream &stream) {
    const DataType inputType = input.getDataType(), outputType = output.getDataType();
    requireStorageTypes(inputType, outputType);
    ValueReductionLaunch launch{};
    launch.input = input.getMemPtr<void>();
    launch.output = const_cast<void *>(output.getMemPtr<void>());
    launch.outputCode = static_cast<int32_t>(outputType);
    launch.semantics = semantics;
    launch.scale = scale;
    launch.walk = makeReductionWalk(geometry);
    launch.plan = planReductionLaunch(launch.walk, sizeof(float));
    VEXA_REDUCTION_CHECK(workspace != nullptr && workspaceBytes >= launch.plan.workspaceBytes,
                         "workspace_bytes >= planned_workspace_bytes");
    launch.workspace = workspace;
    launch.workspaceBytes = workspaceBytes;
    launch.stream = stream.getStream();
    launch.geometry = &geometry;
    launch.rowSplit = isRowSplitEligible(geometry, inputType);
    switch (inputType) {
        case DataType::FP16:
            launchValueReductionTyped<__half>(launch);
            break;
        case DataType::FP32:
            launchValueReductionTyped<float>(launch);
            break;
        case DataType::FP8_E4M3:
            launchValueReductionTyped<__nv_fp8_e4m3>(launch);
            break;
        case DataType::FP8_E5M2:
            launchValueReductionTyped<__nv_fp8_e5m2>(launch);
            break;
        default:
            launchValueReductionTyped<__nv_bfloat16>(launch);
            break;
    }
}

CubReductionStageSemantics semantics(T t, C c, F f = F::None, uint64_t divisor = 1) {
    return CubReductionStageSemantics{t, c, f, divisor};
}

}  // namespace

#define VEXA_VALUE_QUERY(name)                                                                                     \
    uint64_t name(DataType inputType, const void *, uint64_t, DataType outputType, const void *,                  \
                  const CubReductionGeometry &geometry, float, const Stream &stream) {                            \
        return queryBytes(inputType, outputType, geometry, stream);                                               \
    }
VEXA_VALUE_QUERY(querySumReductionBytes)
VEXA_VALUE_QUERY(querySumSqrtReductionBytes)
VEXA_VALUE_QUERY(queryL1NormReductionBytes)
VEXA_VALUE_QUERY(querySumSquaresReductionBytes)
VEXA_VALUE_QUERY(queryL2NormReductionBytes)
VEXA_VALUE_QUERY(queryMinReductionBytes)
VEXA_VALUE_QUERY(queryMaxReductionBytes)
VEXA_VALUE_QUERY(queryProductReductionBytes)
#undef VEXA_VALUE_QUERY

uint64_t querySumDivideReductionBytes(DataType inputType, const void *, uint64_t, DataType outputType, const void *,
                                      const CubReductionGeometry &geometry, uint64_t, float, const Stream &stream) {
    return queryBytes(inputType, outputType, geometry, stream);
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
