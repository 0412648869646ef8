// Compiling a user kernel for one GPU through NVRTC and nvJitLink, and the process-wide cache of
// loaded kernels.
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"
#include "Utilities/Expression/CustomKernel/CompiledCudaKernel.h"
#include "Utilities/Expression/CustomKernel/StableSourceHash.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <cuda_runtime_api.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {
namespace {

// Note [Compiled kernel cache]
// Keyed by the text key (it holds the whole compiled source, so equal names and hashes with
// different sources never collide) and the device number; the values are weak, so a module lives
// exactly as long as some stamped kernel holds it. The mutex is held only for the lookup and the
// insertion, never while compiling: two threads missing on one key both compile, and the entry
// keeps the one inserted last.
std::mutex &compiledKernelCacheMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::pair<std::string, int32_t>, std::weak_ptr<CompiledCudaKernel>> &compiledKernelCache() {
    static auto *cache = new std::map<std::pair<std::string, int32_t>, std::weak_ptr<CompiledCudaKernel>>();
    return *cache;
}

#define VEXA_CHECK_KERNEL_DRIVER(call)                                                  \
    do {                                                                                \
        const CUresult driverStatus = driver.call;                                      \
        if (driverStatus != CUDA_SUCCESS) [[unlikely]]                                  \
            throwFailedStatus(driverStatus, __FILE__, __LINE__, #call);                 \
    } while (0)

void makeDeviceContextCurrent(int32_t device_num) {
    const CudaDriverApi &driver = CudaDriverApi::instance();
    VEXA_CHECK_KERNEL_DRIVER(cuInit(0));
    CUdevice device = 0;
    VEXA_CHECK_KERNEL_DRIVER(cuDeviceGet(&device, device_num));
    CUcontext ctx = nullptr;
    VEXA_CHECK_KERNEL_DRIVER(cuCtxGetCurrent(&ctx));
    if (ctx != nullptr) {
        CUdevice current_device = 0;
        VEXA_CHECK_KERNEL_DRIVER(cuCtxGetDevice(&current_device));
        if (current_device == device)
            return;
    }
    CUcontext primary = nullptr;
    VEXA_CHECK_KERNEL_DRIVER(cuDevicePrimaryCtxRetain(&primary, device));
    VEXA_CHECK_KERNEL_DRIVER(cuCtxSetCurrent(primary));
}

}  // namespace

CompiledCudaKernel::~CompiledCudaKernel() {
    if (module == nullptr)
        return;
    try {
        // A failed unload cannot be acted on here; the error is dropped.
        (void)CudaDriverApi::instance().cuModuleUnload(module);
    } catch (...) {
    }
}

std::shared_ptr<CompiledCudaKernel> CudaKernelExpression::compile(int32_t gpuNum) const {
    if (!loadedSourceCompilationAllowed_)
        throw std::runtime_error(
            "Refusing to compile CudaKernelExpression '" + name_ +
            "' because its CUDA source was loaded from a serialized model. Custom CUDA source in loaded models is "
            "unsafe code execution. If you will be running it, you should then load it with "
            "allow_unsafe_loaded_cuda_source=true, the trusted Ed25519 public key, and the AES-256-GCM source "
            "decryption key that were provided when the model was saved. Signature verification provides evidence of "
            "the identity of the signed CUDA manifest. You should inspect the resultant CUDA source.");
    cudaDeviceProp properties{};
    const cudaError_t queried = cudaGetDeviceProperties(&properties, gpuNum);
    if (queried != cudaSuccess)
        throw std::runtime_error(std::string("cudaGetDeviceProperties failed: ") + cudaGetErrorString(queried));

    EquationSignature signature;
    signature.inputCount = static_cast<uint32_t>(inputs_.size() + outputs_.size() + scalars_.size());
    signature.computeCapabilityMajor = properties.major;
    signature.computeCapabilityMinor = properties.minor;
    signature.deviceNum = gpuNum;
    signature.useFastMath = false;

    const std::string compiled_source = compiledSource();
    const std::string key = "cuda_kernel_expression:v4\nname=" + name_ + "\nentry=" + entry_ + "\nsm=" +
                            std::to_string(properties.major) + std::to_string(properties.minor) +
                            "\nsource_hash=" + stableSourceHash(compiled_source) + "\n" + compiled_source;
    {
        std::lock_guard lock(compiledKernelCacheMutex());
        auto &cache = compiledKernelCache();
        const auto found = cache.find({key, gpuNum});
        if (found != cache.end()) {
            if (std::shared_ptr<CompiledCudaKernel> live = found->second.lock())
                return live;
            cache.erase(found);
        }
    }

    ScopedGpu scopedGpu(gpuNum);
    makeDeviceContextCurrent(gpuNum);
    const std::vector<char> ltoir = EquationCompiler::compileToLtoIr(compiled_source, entry_, signature);
    const std::vector<char> cubin = EquationCompiler::linkToCubin(ltoir, signature);

    auto compiled = std::make_shared<CompiledCudaKernel>();
    compiled->cacheKey = key;
    compiled->entry = entry_;
    compiled->gpuNum = gpuNum;
    const CudaDriverApi &driver = CudaDriverApi::instance();
    VEXA_CHECK_KERNEL_DRIVER(cuModuleLoadData(&compiled->module, cubin.data()));
    VEXA_CHECK_KERNEL_DRIVER(cuModuleGetFunction(&compiled->kernel, compiled->module, entry_.c_str()));

    std::lock_guard lock(compiledKernelCacheMutex());
    compiledKernelCache()[{key, gpuNum}] = compiled;
    return compiled;
}

}  // namespace VexaImplementation
