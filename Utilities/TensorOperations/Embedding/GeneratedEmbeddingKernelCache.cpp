// The compiled-kernel cache of the generated embedding lookup kernels: key = variant tag, compute
// capability, GPU and the whole source text; compiled through NVRTC and nvJitLink, loaded through
// the driver in the GPU's primary context.
#include "Utilities/TensorOperations/Embedding/GeneratedEmbeddingKernelCache.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <cuda_runtime.h>

#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

namespace VexaImplementation {

// Turns generated kernel source into a loaded driver function and shares it between callers that
// ask for the same thing. The two public entry points build the source text and pass it to one
// common path, which forms a key, looks in the map, and on a miss compiles, links, loads and
// inserts. The map and its holders share ownership, so a module is unloaded here only when the
// last reference goes. The null test covers an object whose load never succeeded, and the unload
// status is dropped because a destructor must not throw.
GeneratedEmbeddingKernel::~GeneratedEmbeddingKernel() {
    if (module != nullptr)
        (void)CudaDriverApi::instance().cuModuleUnload(module);
}

std::vector<char> compileEmbeddingForwardCudaKernelToCubin(const std::string &source, const std::string &kernelName,
                                                           int deviceNum, uint32_t inputCount) {
    ScopedGpu scopedGpu(deviceNum);
    // The same signature goes to both the compile and the link step, so the two agree on input
    // count and device.
    const EquationSignature signature = FusedEquation::buildSignature(inputCount, deviceNum, false);
    const std::vector<char> ltoir = EquationCompiler::compileToLtoIr(source, kernelName, signature);
    return EquationCompiler::linkToCubin(ltoir, signature);
}

namespace {

// Guards the map only. It is held for a lookup or an insertion, not during a compile, so a slow
// compile does not block hits on other keys.
std::mutex generated_embedding_kernel_cache_mutex;
std::unordered_map<std::string, std::shared_ptr<GeneratedEmbeddingKernel>> generated_embedding_kernel_cache;

std::shared_ptr<GeneratedEmbeddingKernel> lookupGeneratedEmbeddingKernel(const std::string &key) {
    std::lock_guard<std::mutex> lock(generated_embedding_kernel_cache_mutex);
    const auto found = generated_embedding_kernel_cache.find(key);
    return found == generated_embedding_kernel_cache.end() ? nullptr : found->second;
}

void insertGeneratedEmbeddingKernel(const std::string &key, const std::shared_ptr<GeneratedEmbeddingKernel> &kernel) {
    std::lock_guard<std::mutex> lock(generated_embedding_kernel_cache_mutex);
    // Assignment replaces an existing entry. The displaced kernel loses only the map's reference
    // and stays loaded while a caller still holds it.
    generated_embedding_kernel_cache[key] = kernel;
}

/// One compile path for both variants; two threads missing the same key both compile, and the
/// later insertion wins (the earlier kernel lives on in its plans).
std::shared_ptr<GeneratedEmbeddingKernel> compileGeneratedEmbeddingKernel(const char *tag, const std::string &source,
                                                                          int deviceNum,
                                                                          const std::optional<RaggedRuntimeExtent> &extent,
                                                                          const EmbeddingForwardEpilogue &epilogue) {
    cudaDeviceProp prop{};
    VEXA_CHECK_STATUS(cudaGetDeviceProperties(&prop, deviceNum));
    std::ostringstream keyText;
    // The tag and the line breaks keep the parts apart: capability 8.9 on GPU 1 gives "sm=89",
    // then "device=1", then the source. The device is part of the key because a module belongs to
    // one context, so equal GPUs do not share one.
    keyText << tag << "sm=" << prop.major << prop.minor << "\ndevice=" << deviceNum << "\n" << source;
    const std::string key = keyText.str();
    if (std::shared_ptr<GeneratedEmbeddingKernel> hit = lookupGeneratedEmbeddingKernel(key))
        return hit;

    ScopedGpu scopedGpu(deviceNum);
    ensureCudaContextCurrent(deviceNum);
    // Three base inputs, one more with a ragged extent, and one per epilogue input: an extent and
    // two epilogue inputs give 3 + 1 + 2 = 6.
    const uint32_t inputCount =
        3u + (extent.has_value() ? 1u : 0u) + static_cast<uint32_t>(epilogue.inputDataTypes.size());
    const std::vector<char> cubin =
        compileEmbeddingForwardCudaKernelToCubin(source, "embedding_lookup", deviceNum, inputCount);
    // Created before the load so that it owns the module: if the function lookup below throws, the
    // destructor unloads it.
    auto compiled = std::make_shared<GeneratedEmbeddingKernel>();
    compiled->key = key;
    compiled->deviceNum = deviceNum;
    const CudaDriverApi &driver = CudaDriverApi::instance();
    VEXA_CHECK_STATUS(driver.cuModuleLoadData(&compiled->module, cubin.data()));
    VEXA_CHECK_STATUS(driver.cuModuleGetFunction(&compiled->kernel, compiled->module, "embedding_lookup"));
    // Inserted only after both driver calls succeeded, so the map holds no half-loaded kernel.
    insertGeneratedEmbeddingKernel(key, compiled);
    return compiled;
}

}  // namespace

std::shared_ptr<GeneratedEmbeddingKernel> compileGeneratedEmbeddingExactKernel(
    const GeneratedEmbeddingShape &shape, uint32_t elementsPerLane, int deviceNum,
    const std::optional<RaggedRuntimeExtent> &raggedRuntimeExtent, const EmbeddingForwardEpilogue &epilogue) {
    // The source is generated on every call, even for a hit, because the text itself is part of
    // the key.
    const std::string source = generatedEmbeddingExactSource(shape, elementsPerLane, raggedRuntimeExtent, epilogue);
    return compileGeneratedEmbeddingKernel("embedding_lookup_generated_exact:v6\n", source, deviceNum,
                                           raggedRuntimeExtent, epilogue);
}

std::shared_ptr<GeneratedEmbeddingKernel> compileGeneratedEmbeddingTinyKernel(
    const GeneratedEmbeddingShape &shape, bool vectorAccess, int deviceNum,
    const std::optional<RaggedRuntimeExtent> &raggedRuntimeExtent, const EmbeddingForwardEpilogue &epilogue) {
    const std::string source = generatedEmbeddingTinySource(shape, vectorAccess, raggedRuntimeExtent, epilogue);
    return compileGeneratedEmbeddingKernel("embedding_lookup_generated_tiny:v4\n", source, deviceNum,
                                           raggedRuntimeExtent, epilogue);
}

}  // namespace VexaImplementation
