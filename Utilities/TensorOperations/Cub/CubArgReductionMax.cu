// The arg-max reduction entry points: the shared arg-reduction templates with the maximum rule.
#include "Utilities/TensorOperations/Cub/CubArgReductionLaunch.h"

#include "Utilities/TensorOperations/Cub/CubArgReductionOperation.cuh"

namespace VexaImplementation::CubReductionInternal {

const ArgReductionEntryPoints &argMaxReductionEntryPoints() {
    static const OperationArgReductionEntryPoints<ArgMaximumCandidateFp32> entryPoints;
    return entryPoints;
}

}  // namespace VexaImplementation::CubReductionInternal
