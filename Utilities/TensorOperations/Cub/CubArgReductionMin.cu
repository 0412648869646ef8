// The arg-min reduction entry points: the shared arg-reduction templates with the minimum rule.
#include "Utilities/TensorOperations/Cub/CubArgReductionLaunch.h"

#include "Utilities/TensorOperations/Cub/CubArgReductionOperation.cuh"

namespace VexaImplementation::CubReductionInternal {

const ArgReductionEntryPoints &argMinReductionEntryPoints() {
    static const OperationArgReductionEntryPoints<ArgMinimumCandidateFp32> entryPoints;
    return entryPoints;
}

}  // namespace VexaImplementation::CubReductionInternal
