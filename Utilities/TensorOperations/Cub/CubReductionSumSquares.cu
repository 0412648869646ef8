// The sum of squares and the L2 norm (its square root): combine plus from 0 over the squared
// elements, finished by AdditiveFinalizeFp32 with divisor 1 and an optional square root.
#include "Utilities/TensorOperations/Cub/CubReductionOperation.cuh"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

namespace VexaImplementation::CubReductionInternal {

namespace {

void launchSquaredAdditiveReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input,
                                    const Tensor &output, const CubReductionGeometry &geometry, bool applySqrt,
                                    float scale, const Stream &stream) {
    launchOperationReduction(workspace, workspaceBytes, input, output, geometry, PlusFp32{}, 0.0f, SquareFp32{},
                             AdditiveFinalizeFp32{1.0f, applySqrt}, scale, stream);
}

uint64_t querySquaredAdditiveReductionBytes(DataType inputType, const void *input, uint64_t inputElements,
                                            DataType outputType, const void *output,
                                            const CubReductionGeometry &geometry, bool applySqrt, float scale,
                                            const Stream &stream) {
    return queryOperationReductionBytes(inputType, input, inputElements, outputType, output, geometry, PlusFp32{}, 0.0f,
                                        SquareFp32{}, AdditiveFinalizeFp32{1.0f, applySqrt}, scale, stream);
}

}  // namespace

void launchSumSquaresReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input,
                               const Tensor &output, const CubReductionGeometry &geometry, float scale,
                               const Stream &stream) {
    launchSquaredAdditiveReduction(workspace, workspaceBytes, input, output, geometry, false, scale, stream);
}

void launchL2NormReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                           const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchSquaredAdditiveReduction(workspace, workspaceBytes, input, output, geometry, true, scale, stream);
}

uint64_t querySumSquaresReductionBytes(DataType inputType, const void *input, uint64_t inputElements,
                                       DataType outputType, const void *output, const CubReductionGeometry &geometry,
                                       float scale, const Stream &stream) {
    return querySquaredAdditiveReductionBytes(inputType, input, inputElements, outputType, output, geometry, false,
                                              scale, stream);
}

uint64_t queryL2NormReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                   const void *output, const CubReductionGeometry &geometry, float scale,
                                   const Stream &stream) {
    return querySquaredAdditiveReductionBytes(inputType, input, inputElements, outputType, output, geometry, true,
                                              scale, stream);
}

}  // namespace VexaImplementation::CubReductionInternal
