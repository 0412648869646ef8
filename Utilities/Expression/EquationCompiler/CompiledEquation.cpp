// Releasing the module of a compiled equation.
#include "Utilities/Expression/EquationCompiler/CompiledEquation.h"

#include "Utilities/CudaDriver/CudaDriverStatus.h"

#include <exception>

namespace VexaImplementation {

CompiledEquation::~CompiledEquation() {
    if (module == nullptr)
        return;
    try {
        const CUresult status = CudaDriverApi::instance().cuModuleUnload(module);
        // At process exit the real driver may already be shut down; the module went with it.
        if (status != CUDA_ERROR_DEINITIALIZED)
            (void)VEXA_CHECK_STATUS_NOTHROW(status, "CompiledEquation", "cuModuleUnload(module)");
    } catch (const std::exception &failure) {
        reportStatusFailure("CompiledEquation", "cuModuleUnload(module)", failure.what());
    }
}

}  // namespace VexaImplementation
