// The L1 norm (sum of absolute values): combine plus, pre-operation absolute value, post-operation
// identity, identity 0.
#include "Utilities/TensorOperations/Cub/CubReductionOperation.cuh"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

namespace VexaImplementation::CubReductionInternal {

void launchL1NormReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                           const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchOperationReduction(workspace, workspaceBytes, input, output, geometry, PlusFp32{}, 0.0f, AbsoluteValueFp32{},
                             IdentityFp32{}, scale, stream);
}

uint64_t queryL1NormReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                   const void *output, const CubReductionGeometry &geometry, float scale,
                                   const Stream &stream) {
    return queryOperationReductionBytes(inputType, input, inputElements, outputType, output, geometry, PlusFp32{}, 0.0f,
                                        AbsoluteValueFp32{}, IdentityFp32{}, scale, stream);
}

}  // namespace VexaImplementation::CubReductionInternal
