// Loading, lookup and unloading of run-time modules; see Note [Driver module handles].
#include "Rtc/RtcModules.h"

#include "Rtc/RtcImage.h"
#include "Rtc/RtcModuleFile.h"
#include "Rtc/RtcModuleSupport.h"
#include "Runtime/EmulatedDevices.h"

#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaEmulation {
class LoadedModule;
}

// The module handle: what cuModuleLoadData returns, owned by the registry until cuModuleUnload.
struct CUmod_st {
    std::shared_ptr<VexaEmulation::LoadedModule> module;
};

namespace VexaEmulation {

static_assert(std::is_same_v<decltype(RtcModuleEntry::trampoline), KernelTrampoline>,
              "modules hand their entries to the kernel engine as they are");

// The opened shared object and its registered kernels.
class LoadedModule {
  public:
    LoadedModule(std::unique_ptr<RtcModuleFile> file, void *library, int device)
        : file_(std::move(file)), library_(library), device_(device) {}
    ~LoadedModule() {
        unregisterModuleKernels(this);
        ::dlclose(library_);
        // file_ goes after the object: Note [Run-time module files].
    }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    int device() const { return device_; }
    std::vector<const KernelEntry *> kernels;

  private:
    std::unique_ptr<RtcModuleFile> file_;
    void *library_;
    int device_;
};

namespace {

std::mutex registryMutex;
std::unordered_map<CUmodule, std::unique_ptr<CUmod_st>> modules;
// Every kernel of a loaded module, by its handle.
std::unordered_map<const KernelEntry *, std::weak_ptr<LoadedModule>> kernels;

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

    std::unique_ptr<RtcModuleFile> file = RtcModuleFile::write(decoded->sharedObject);
    if (file == nullptr) return CUDA_ERROR_INVALID_IMAGE;
    void *library = ::dlopen(file->path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return CUDA_ERROR_INVALID_IMAGE;
    // From here on the module's destructor unregisters whatever was registered and closes the object.
    auto loaded = std::make_shared<LoadedModule>(std::move(file), library, device);
    const auto entriesOf = reinterpret_cast<RtcModuleEntriesFunction>(::dlsym(library, rtcModuleEntriesSymbol));
    if (entriesOf == nullptr) return CUDA_ERROR_INVALID_IMAGE;
    unsigned count = 0;
    const RtcModuleEntry *entries = entriesOf(&count);
    // The object must describe exactly the kernels its image announces.
    if (count != decoded->entryNames.size() || (count > 0 && entries == nullptr)) return CUDA_ERROR_INVALID_IMAGE;
    for (unsigned i = 0; i < count; ++i) {
        const RtcModuleEntry &entry = entries[i];
        if (entry.name == nullptr || decoded->entryNames[i] != entry.name) return CUDA_ERROR_INVALID_IMAGE;
        const KernelEntry *registered =
            registerModuleKernel(loaded.get(), entry.name, entry.function, entry.trampoline, entry.parameterSizes,
                                 entry.parameterAlignments, entry.parameterCount, entry.threadLoop,
                                 entry.blockLoop);
        if (registered == nullptr) return CUDA_ERROR_INVALID_IMAGE;
        loaded->kernels.push_back(registered);
    }

    auto handle = std::make_unique<CUmod_st>();
    handle->module = loaded;
    const std::lock_guard<std::mutex> lock(registryMutex);
    for (const KernelEntry *kernel : loaded->kernels) kernels[kernel] = loaded;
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
        for (const KernelEntry *kernel : handle->module->kernels) kernels.erase(kernel);
    }
    // Released outside the lock: the last release closes the object and runs its destructors.
    handle.reset();
    return CUDA_SUCCESS;
}

CUresult getRtcModuleFunction(CUmodule module, const char *name, CUfunction *function) {
    if (function == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const std::lock_guard<std::mutex> lock(registryMutex);
    const auto found = modules.find(module);
    if (found == modules.end()) return CUDA_ERROR_INVALID_HANDLE;
    const KernelEntry *entry = findModuleKernel(found->second->module.get(), name);
    if (entry == nullptr) return CUDA_ERROR_NOT_FOUND;
    *function = reinterpret_cast<CUfunction>(const_cast<KernelEntry *>(entry));
    return CUDA_SUCCESS;
}

ModuleKernel acquireModuleKernel(CUfunction function) {
    const auto *entry = reinterpret_cast<const KernelEntry *>(function);
    const std::lock_guard<std::mutex> lock(registryMutex);
    const auto found = kernels.find(entry);
    if (found == kernels.end()) return {};
    std::shared_ptr<LoadedModule> owner = found->second.lock();
    if (!owner) return {};
    const int device = owner->device();
    return ModuleKernel{std::shared_ptr<const KernelEntry>(std::move(owner), entry), device};
}

}  // namespace VexaEmulation
