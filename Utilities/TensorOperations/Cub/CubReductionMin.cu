// The minimum, NaN-propagating (the first NaN met stays in the accumulator): combine
// PropagatingMinimumFp32, pre- and post-operation identity, identity positive infinity.
#include "Utilities/TensorOperations/Cub/CubReductionOperation.cuh"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

#include <limits>

namespace VexaImplementation::CubReductionInternal {

void launchMinReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                        const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    launchOperationReduction(workspace, workspaceBytes, input, output, geometry, PropagatingMinimumFp32{},
                             std::numeric_limits<float>::infinity(), IdentityFp32{}, IdentityFp32{}, scale, stream);
}

uint64_t queryMinReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                const void *output, const CubReductionGeometry &geometry, float scale,
                                const Stream &stream) {
    return queryOperationReductionBytes(inputType, input, inputElements, outputType, output, geometry, PropagatingMinimumFp32{},
                                        std::numeric_limits<float>::infinity(), IdentityFp32{}, IdentityFp32{}, scale, stream);
}

}  // namespace VexaImplementation::CubReductionInternal
