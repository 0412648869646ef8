// The additive reductions: the sum, the sum's square root, the sum divided by a count and the mean.
// All combine with plus from 0 over the identity pre-operation and finish with AdditiveFinalizeFp32
// (a divisor, then an optional square root).
#include "Utilities/TensorOperations/Cub/CubReductionOperation.cuh"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

namespace VexaImplementation::CubReductionInternal {

namespace {

void launchAdditiveReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input,
                             const Tensor &output, const CubReductionGeometry &geometry, float divisor, bool squareRoot,
                             float scale, const Stream &stream) {
    launchOperationReduction(workspace, workspaceBytes, input, output, geometry, PlusFp32{}, 0.0f, IdentityFp32{},
                             AdditiveFinalizeFp32{divisor, squareRoot}, scale, stream);
}

uint64_t queryAdditiveReductionBytes(DataType inputType, const void *input, uint64_t inputElements,
                                     DataType outputType, const void *output, const CubReductionGeometry &geometry,
                                     float divisor, bool squareRoot, float scale, const Stream &stream) {
    return queryOperationReductionBytes(inputType, input, inputElements, outputType, output, geometry, PlusFp32{}, 0.0f,
                                        IdentityFp32{}, AdditiveFinalizeFp32{divisor, squareRoot}, scale, stream);
}

/// The nearest float of a count (2^63 and above convert as unsigned).
float divisorOf(uint64_t count) { return static_cast<float>(count); }

}  // namespace

void launchSumReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                        const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchAdditiveReduction(workspace, workspaceBytes, input, output, geometry, 1.0f, false, scale, stream);
}

void launchSumSqrtReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                            const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchAdditiveReduction(workspace, workspaceBytes, input, output, geometry, 1.0f, true, scale, stream);
}

void launchSumDivideReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input,
                              const Tensor &output, const CubReductionGeometry &geometry, uint64_t divisor,
                              float scale, const Stream &stream) {
    launchAdditiveReduction(workspace, workspaceBytes, input, output, geometry, divisorOf(divisor), false, scale,
                            stream);
}

void launchMeanReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                         const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchAdditiveReduction(workspace, workspaceBytes, input, output, geometry, divisorOf(geometry.reduction_size),
                            false, scale, stream);
}

uint64_t querySumReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                const void *output, const CubReductionGeometry &geometry, float scale,
                                const Stream &stream) {
    return queryAdditiveReductionBytes(inputType, input, inputElements, outputType, output, geometry, 1.0f, false,
                                       scale, stream);
}

uint64_t querySumSqrtReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                    const void *output, const CubReductionGeometry &geometry, float scale,
                                    const Stream &stream) {
    return queryAdditiveReductionBytes(inputType, input, inputElements, outputType, output, geometry, 1.0f, true,
                                       scale, stream);
}

uint64_t querySumDivideReductionBytes(DataType inputType, const void *input, uint64_t inputElements,
                                      DataType outputType, const void *output, const CubReductionGeometry &geometry,
                                      uint64_t divisor, float scale, const Stream &stream) {
    return queryAdditiveReductionBytes(inputType, input, inputElements, outputType, output, geometry,
                                       divisorOf(divisor), false, scale, stream);
}

uint64_t queryMeanReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                 const void *output, const CubReductionGeometry &geometry, float scale,
                                 const Stream &stream) {
    return queryAdditiveReductionBytes(inputType, input, inputElements, outputType, output, geometry,
                                       divisorOf(geometry.reduction_size), false, scale, stream);
}

}  // namespace VexaImplementation::CubReductionInternal
