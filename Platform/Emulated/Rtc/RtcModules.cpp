// Loading, lookup and unloading of run-time modules; see Note [Driver module handles].
#include "Rtc/RtcModules.h"

#include "Rtc/RtcImage.h"
#include "Rtc/RtcModuleSupport.h"
#include "Runtime/EmulatedDevices.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <dlfcn.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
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
    LoadedModule(void *library, int device) : library_(library), device_(device) {}
    ~LoadedModule() {
        unregisterModuleKernels(this);
        ::dlclose(library_);
    }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    int device() const { return device_; }
    std::vector<const KernelEntry *> kernels;

  private:
    void *library_;
    int device_;
};

namespace {

std::mutex registryMutex;
std::unordered_map<CUmodule, std::unique_ptr<CUmod_st>> modules;
// Every kernel of a loaded module, by its handle.
std::unordered_map<const KernelEntry *, std::weak_ptr<LoadedModule>> kernels;

// Opens `object` from an anonymous in-memory file: a fresh file per load, so that no path can be
// swapped underneath and nothing is left on disk.
// The loader recognises an object it already has by its path name before it looks at the file, and
// a closed descriptor's number is reused, so "/proc/self/fd/5" may already name an earlier module
// (one still loaded, or one closed but kept resident by its thread-local destructors: those stay
// for the life of the process). Every load therefore spells its path uniquely: the load's sequence
// number is written in binary between "fd/" and the descriptor, "./" for a set bit and "/" for a
// clear one (a prefix-free code, so no two numbers give the same text), and the kernel
// resolves every spelling to the same file. Otherwise the second load would silently be the first
// module again, sharing its __device__ variables, or fail once the spellings ran out.
void *openPrivateCopy(const std::vector<char> &object) {
    static std::atomic<uint64_t> loadSequence{0};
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
    const uint64_t sequence = loadSequence.fetch_add(1, std::memory_order_relaxed);
    std::string path = "/proc/self/fd/";
    for (int bit = 0; bit < 64; ++bit) path += ((sequence >> bit) & 1u) != 0 ? "./" : "/";
    path += std::to_string(fd);
    void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
    // From here on the module's destructor unregisters whatever was registered and closes the object.
    auto loaded = std::make_shared<LoadedModule>(library, device);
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
