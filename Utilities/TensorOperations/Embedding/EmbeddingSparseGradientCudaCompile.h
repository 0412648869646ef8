// Run-time compilation of the generated sparse embedding-gradient kernels: one source becomes a
// loaded module and its C-linkage kernel on one GPU. Nothing is cached; the caller owns the module.
#pragma once

#include <cuda.h>

#include <string>

namespace VexaImplementation {

struct CompiledEmbeddingSparseGradientKernel {
    CUmodule module = nullptr;
    CUfunction function = nullptr;
};

/// Compiles, links and loads `source` for `gpuNum` in that device's primary context (made current on
/// the calling thread) and looks `kernelName` up. The current device is restored on every
/// path. Blocking; std::runtime_error on any failure (a module loaded before the lookup failed is
/// unloaded).
CompiledEmbeddingSparseGradientKernel compileEmbeddingSparseGradientCudaKernel(const std::string &source,
                                                                              const std::string &kernelName, int gpuNum);

}  // namespace VexaImplementation
