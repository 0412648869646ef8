// compileEmbeddingSparseGradientCudaKernel (see the header).
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradientCudaCompile.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <vector>

namespace VexaImplementation {

CompiledEmbeddingSparseGradientKernel compileEmbeddingSparseGradientCudaKernel(const std::string &source,
                                                                              const std::string &kernelName, int gpuNum) {
    ScopedGpu scopedGpu(gpuNum);
    // The runtime's primary context of the device is made current for the driver explicitly: the
    // module is loaded through the driver, which does not share the runtime's initialisation.
    ensureCudaContextCurrent(gpuNum);
    const EquationSignature signature = FusedEquation::buildSignature(0, gpuNum, false);
    const std::vector<char> cubin =
        EquationCompiler::linkToCubin(EquationCompiler::compileToLtoIr(source, kernelName, signature), signature);
    const CudaDriverApi &driver = CudaDriverApi::instance();
    CompiledEmbeddingSparseGradientKernel compiled;
    VEXA_CHECK_STATUS(driver.cuModuleLoadData(&compiled.module, cubin.data()));
    const CUresult lookup = driver.cuModuleGetFunction(&compiled.function, compiled.module, kernelName.c_str());
    if (lookup != CUDA_SUCCESS) {
        // The caller receives no handles, so nobody else could unload this module.
        (void)driver.cuModuleUnload(compiled.module);
        throwFailedStatus(lookup, __FILE__, __LINE__,
                          "cuModuleGetFunction(&compiled.function, compiled.module, kernelName.c_str())");
    }
    return compiled;
}

}  // namespace VexaImplementation
