// The product: combine MultipliesFp32, pre- and post-operation identity, identity 1.
#include "Utilities/TensorOperations/Cub/CubReductionOperation.cuh"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

#include <limits>

namespace VexaImplementation::CubReductionInternal {

void launchProductReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                            const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchOperationReduction(workspace, workspaceBytes, input, output, geometry, MultipliesFp32{},
                             1.0f, IdentityFp32{}, IdentityFp32{}, scale, stream);
}

uint64_t queryProductReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                    const void *output, const CubReductionGeometry &geometry, float scale,
                                    const Stream &stream) {
    return queryOperationReductionBytes(inputType, input, inputElements, outputType, output, geometry, MultipliesFp32{},
                                        1.0f, IdentityFp32{}, IdentityFp32{}, scale, stream);
}

}  // namespace VexaImplementation::CubReductionInternal
