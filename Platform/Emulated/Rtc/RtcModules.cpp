// Loading, lookup and unloading of run-time modules; see RtcModules.h.
#include "Rtc/RtcModules.h"

#include "Rtc/RtcImage.h"
#include "Runtime/EmulatedDevices.h"

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>

struct CUfunc_st {
    VexaEmulation::ModuleKernel kernel;
};

namespace VexaEmulation {
class LoadedModule;
}

struct CUmod_st {
    std::shared_ptr<VexaEmulation::LoadedModule> module;
};

namespace VexaEmulation {

// The opened shared object and its kernels. Destroyed, and the object closed, when the last holder
// (the module handle, a submitted launch or a graph node) lets go.
class LoadedModule {
  public:
    explicit LoadedModule(void *library) : library_(library) {}
    ~LoadedModule() {
        if (library_ != nullptr) ::dlclose(library_);
    }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    std::vector<std::unique_ptr<CUfunc_st>> functions;

  private:
    void *library_;
};

namespace {

std::mutex registryMutex;
std::unordered_map<CUmodule, std::unique_ptr<CUmod_st>> modules;
std::unordered_map<CUfunction, std::weak_ptr<LoadedModule>> functions;

// Opens `object` from an anonymous in-memory file: a fresh file per load, so the loader never
// shares one load's globals with another's, and no path can be swapped underneath.
void *openPrivateCopy(const std::vector<char> &object) {
    const int fd = ::memfd_create("vexa-rtc-module", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    size_t written = 0;
    while (written < object.size()) {
        const ssize_t count = ::write(fd, object.data() + written, object.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ::close(fd);
            return nullptr;
        }
        written += static_cast<size_t>(count);
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    void *library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    return library;
}

}  // namespace

CUresult loadRtcModule(const void *image, int device, CUmodule *module) {
    if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::string reason;
    const std::optional<RtcImage> decoded = decodeRtcImageAt(image, reason);
    // A compiled program that was never linked is not loadable, as LTO-IR is not on real hardware.
    if (!decoded || decoded->kind != RtcImageKind::LinkedModule) return CUDA_ERROR_INVALID_IMAGE;
    const cudaDeviceProp &properties = emulatedDeviceProperties(device);
    if (decoded->architecture > static_cast<uint32_t>(properties.major * 10 + properties.minor)) {
        return CUDA_ERROR_NO_BINARY_FOR_GPU;
    }

    void *library = openPrivateCopy(decoded->sharedObject);
    if (library == nullptr) return CUDA_ERROR_INVALID_IMAGE;
    auto loaded = std::make_shared<LoadedModule>(library);
    const auto entriesOf = reinterpret_cast<RtcModuleEntriesFunction>(::dlsym(library, rtcModuleEntriesSymbol));
    if (entriesOf == nullptr) return CUDA_ERROR_INVALID_IMAGE;
    unsigned count = 0;
    const RtcModuleEntry *entries = entriesOf(&count);
    // The object must describe exactly the kernels its image announces.
    if (count != decoded->entryNames.size() || (count > 0 && entries == nullptr)) return CUDA_ERROR_INVALID_IMAGE;
    for (unsigned i = 0; i < count; ++i) {
        if (entries[i].name == nullptr || decoded->entryNames[i] != entries[i].name || entries[i].invoke == nullptr) {
            return CUDA_ERROR_INVALID_IMAGE;
        }
        auto function = std::make_unique<CUfunc_st>();
        function->kernel = ModuleKernel{entries[i].name, entries[i], device, function.get()};
        loaded->functions.push_back(std::move(function));
    }

    auto handle = std::make_unique<CUmod_st>();
    handle->module = loaded;
    const std::lock_guard<std::mutex> lock(registryMutex);
    for (const auto &function : loaded->functions) functions[function.get()] = loaded;
    *module = handle.get();
    modules.emplace(handle.get(), std::move(handle));
    return CUDA_SUCCESS;
}

CUresult unloadRtcModule(CUmodule module) {
    std::unique_ptr<CUmod_st> handle;
    {
        const std::lock_guard<std::mutex> lock(registryMutex);
        const auto found = modules.find(module);
        if (found == modules.end()) return CUDA_ERROR_INVALID_HANDLE;
        handle = std::move(found->second);
        modules.erase(found);
        for (const auto &function : handle->module->functions) functions.erase(function.get());
    }
    // Dropped outside the lock: closing the object runs its destructors.
    handle.reset();
    return CUDA_SUCCESS;
}

CUresult getRtcModuleFunction(CUmodule module, const char *name, CUfunction *function) {
    if (function == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const std::lock_guard<std::mutex> lock(registryMutex);
    const auto found = modules.find(module);
    if (found == modules.end()) return CUDA_ERROR_INVALID_HANDLE;
    for (const auto &candidate : found->second->module->functions) {
        if (candidate->kernel.name == name) {
            *function = candidate.get();
            return CUDA_SUCCESS;
        }
    }
    return CUDA_ERROR_NOT_FOUND;
}

std::shared_ptr<const ModuleKernel> acquireModuleKernel(CUfunction function) {
    const std::lock_guard<std::mutex> lock(registryMutex);
    const auto found = functions.find(function);
    if (found == functions.end()) return nullptr;
    std::shared_ptr<LoadedModule> owner = found->second.lock();
    if (!owner) return nullptr;
    return std::shared_ptr<const ModuleKernel>(owner, &function->kernel);
}

}  // namespace VexaEmulation
