// The kernel registry: runtime kernels by host function address (registered by static initialisers
// of kernel source files or on first launch) and module kernels of the emulated driver by name.
#include "Kernel/KernelLaunchEngine.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace VexaEmulation {

namespace {

// Holds the registered kernels and finds them by function address, entry handle, or module and
// name; the free functions below forward to its single instance. The entries live in one list and
// three maps point into it, so a registration or removal changes list and maps together under the
// exclusive lock, while lookups share it. The KernelArguments members further down copy a launch's
// parameter values into one block, laid out by the sizes and alignments an entry was registered
// with.
class KernelRegistry {
public:
    static KernelRegistry &instance() {
        // Leaked on purpose: kernels may be launched from static destructors of other libraries.
        static KernelRegistry *registry = new KernelRegistry;
        return *registry;
    }

    // Tries function addresses before handles. The lock covers only the search: the returned
    // pointer stays good afterwards because list nodes do not move, but a module kernel's dangles
    // once removeModule has dropped it.
    const KernelEntry *find(const void *key) {
        std::shared_lock lock(mutex_);
        if (auto it = byFunction_.find(key); it != byFunction_.end()) return it->second;
        if (auto it = byHandle_.find(key); it != byHandle_.end()) return it->second;
        return nullptr;
    }

    const KernelEntry &add(const void *function, KernelTrampoline trampoline, std::vector<size_t> sizes,
                           std::vector<size_t> alignments, const char *name) {
        std::unique_lock lock(mutex_);
        // Checked under the exclusive lock, so two threads registering one function at the same
        // time both get the first entry. The later call's trampoline, sizes and name are dropped.
        if (auto it = byFunction_.find(function); it != byFunction_.end()) return *it->second;
        KernelEntry &entry = entries_.emplace_back();
        entry.function = function;
        entry.trampoline = trampoline;
        entry.parameterSizes = std::move(sizes);
        entry.parameterAlignments = std::move(alignments);
        if (name != nullptr) entry.knownName = name;
        byFunction_[function] = &entry;
        byHandle_[&entry] = &entry;
        return entry;
    }

    const KernelEntry *findByName(const std::string &name) {
        std::shared_lock lock(mutex_);
        const KernelEntry *match = nullptr;
        for (const KernelEntry &entry : entries_) {
            // Module kernels are skipped because two modules may each have an entry of the same
            // name; they are found through their module instead.
            if (entry.module) continue;
            // This may resolve the entry's name for the first time while only the shared lock is
            // held; the call_once in name() keeps parallel searches from writing it together.
            const std::string &entryName = entry.name();
            if (entryName == name) return &entry;
            // "fillKernel" matches "fillKernel(float*, int)" and "ns::fillKernel<float>(...)" when unique.
            const size_t cut = entryName.find_first_of("<(");
            // For "ns::scale(float*, int)" this leaves "ns::scale", and the step below leaves
            // "scale". Without a '<' or '(' the cut is npos and the whole name is kept.
            std::string bare = entryName.substr(0, cut);
            const size_t colon = bare.rfind("::");
            if (colon != std::string::npos) bare = bare.substr(colon + 2);
            if (bare == name) {
                // A second entry with the same bare name makes the request ambiguous, which is
                // answered like an unknown name.
                if (match) return nullptr;
                match = &entry;
            }
        }
        return match;
    }

    const KernelEntry *addModuleKernel(const void *module, const char *name, const void *function,
                                       KernelTrampoline trampoline, std::vector<size_t> sizes,
                                       std::vector<size_t> alignments, KernelThreadLoopFunction threadLoop,
                                       KernelThreadLoopFunction blockLoop) {
        std::unique_lock lock(mutex_);
        // The module's first kernel creates its name map here. Names need to be unique only within
        // one module.
        auto &names = modules_[module];
        if (names.count(name)) return nullptr;
        KernelEntry &entry = entries_.emplace_back();
        entry.function = function;
        entry.trampoline = trampoline;
        entry.parameterSizes = std::move(sizes);
        entry.parameterAlignments = std::move(alignments);
        entry.threadLoop.store(threadLoop, std::memory_order_relaxed);
        entry.blockLoop.store(blockLoop, std::memory_order_relaxed);
        entry.knownName = name;
        entry.module = module;
        names[name] = &entry;
        byHandle_[&entry] = &entry;
        // A module's entry address may also be passed where a function is expected (cudaLaunchKernel
        // with a driver function); keep the first registration if two modules share an address.
        byFunction_.emplace(function, &entry);
        return &entry;
    }

    const KernelEntry *findModuleKernel(const void *module, const char *name) {
        std::shared_lock lock(mutex_);
        auto it = modules_.find(module);
        if (it == modules_.end()) return nullptr;
        auto found = it->second.find(name);
        return found == it->second.end() ? nullptr : found->second;
    }

    void removeModule(const void *module) {
        std::unique_lock lock(mutex_);
        auto it = modules_.find(module);
        // A null module ends here too, because registerModuleKernel refuses null owners. Runtime
        // kernels, whose module is null, therefore cannot be removed below.
        if (it == modules_.end()) return;
        for (auto &[name, entry] : it->second) {
            byHandle_.erase(entry);
            auto f = byFunction_.find(entry->function);
            // The address may map to another entry that was registered with it first; that mapping
            // has to stay.
            if (f != byFunction_.end() && f->second == entry) byFunction_.erase(f);
        }
        modules_.erase(it);
        // Destroys the entries, so the maps must have let go of their raw pointers by the end of
        // this locked section.
        entries_.remove_if([module](const KernelEntry &entry) { return entry.module == module; });
    }

    /// The symbol's own name when the dynamic symbol table has it (shared libraries), else the name
    /// the registration spelled.
    static std::string symbolName(const void *function, const char *spelled) {
        Dl_info info{};
        // dladdr reports the nearest symbol at or below the address. Without the equality test, a
        // kernel missing from the dynamic symbol table would take the name of a neighbour.
        if (dladdr(function, &info) && info.dli_sname && info.dli_saddr == function) {
            int status = 0;
            char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            // A symbol that does not demangle, such as an extern "C" name, is used as it stands.
            std::string name = status == 0 && demangled ? demangled : info.dli_sname;
            std::free(demangled);
            return name;
        }
        if (spelled && *spelled) return spelled;
        // Large enough for the prefix and a 64-bit address: 7 characters, "0x", 16 digits and the
        // terminator make 26.
        char buffer[32];
        std::snprintf(buffer, sizeof(buffer), "kernel@%p", function);
        return buffer;
    }

private:
    std::shared_mutex mutex_;
    std::list<KernelEntry> entries_;  // stable addresses
    std::unordered_map<const void *, const KernelEntry *> byFunction_;
    std::unordered_map<const void *, const KernelEntry *> byHandle_;
    std::unordered_map<const void *, std::map<std::string, const KernelEntry *>> modules_;
};

}  // namespace

// Goes over the parameters twice: first to add up the offsets and size the block, then to fill in
// the pointers and copy the values. Both passes use alignedOffset, so the copies stay within the
// size computed.
KernelArguments::KernelArguments(const KernelEntry &entry, void *const *kernelParams)
    : count_(entry.parameterSizes.size()) {
    if (count_ == 0) return;
    // Each value at the next offset its alignment allows, as a kernel's parameter block lays it out.
    size_t offset = 0;
    const auto alignedOffset = [&](size_t i) {
        size_t alignment = i < entry.parameterAlignments.size() ? entry.parameterAlignments[i] : alignof(std::max_align_t);
        // The block itself is aligned only for max_align_t, so larger alignments are capped there;
        // a zero or absent one gets the same value.
        if (alignment == 0 || alignment > alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
        return (offset + alignment - 1) / alignment * alignment;
    };
    // An int followed by a double: the int takes bytes 0 to 3, the double's offset is rounded from
    // 4 up to 8, and the total is 16.
    for (size_t i = 0; i < count_; ++i) offset = alignedOffset(i) + entry.parameterSizes[i];
    // The view is rounded up to whole units, so the values start at a max_align_t boundary and
    // offsets counted from zero are aligned in memory too.
    blockUnits_ = viewUnits() + (offset + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    block_ = std::make_unique<std::max_align_t[]>(blockUnits_);
    void **view = pointers();
    unsigned char *bytes = values();
    offset = 0;
    for (size_t i = 0; i < count_; ++i) {
        offset = alignedOffset(i);
        view[i] = bytes + offset;
        if (entry.parameterSizes[i]) std::memcpy(bytes + offset, kernelParams[i], entry.parameterSizes[i]);
        offset += entry.parameterSizes[i];
    }
}

KernelArguments::KernelArguments(const KernelArguments &other) { *this = other; }

KernelArguments &KernelArguments::operator=(const KernelArguments &other) {
    if (this == &other) return *this;
    if (other.count_ == 0) {
        block_.reset();
        blockUnits_ = count_ = 0;
        return *this;
    }
    // The new block is allocated before anything here changes, so a failed allocation leaves this
    // object as it was.
    auto block = std::make_unique<std::max_align_t[]>(other.blockUnits_);
    std::memcpy(block.get(), other.block_.get(), other.blockUnits_ * sizeof(std::max_align_t));
    block_ = std::move(block);
    blockUnits_ = other.blockUnits_;
    count_ = other.count_;
    // The view points into this block at the offsets it had in the other's.
    void **view = pointers();
    // The copied pointers still point into the other block, so each is rebuilt from its distance
    // to the other's values. count_ must already be set, as pointers() and values() depend on it.
    for (size_t i = 0; i < count_; ++i)
        view[i] = values() + (static_cast<unsigned char *>(other.pointers()[i]) - other.values());
    return *this;
}

// The heap block changes owner without moving, so the pointers in its view stay valid. The source
// is left with a count of zero and hands out a null view.
KernelArguments::KernelArguments(KernelArguments &&other) noexcept
    : block_(std::move(other.block_)),
      blockUnits_(std::exchange(other.blockUnits_, 0)),
      count_(std::exchange(other.count_, 0)) {}

KernelArguments &KernelArguments::operator=(KernelArguments &&other) noexcept {
    block_ = std::move(other.block_);
    blockUnits_ = std::exchange(other.blockUnits_, 0);
    count_ = std::exchange(other.count_, 0);
    return *this;
}

const KernelEntry &registerKernel(const void *function, KernelTrampoline trampoline, std::vector<size_t> parameterSizes,
                                  std::vector<size_t> parameterAlignments, const char *name) {
    return KernelRegistry::instance().add(function, trampoline, std::move(parameterSizes),
                                          std::move(parameterAlignments), name);
}

const KernelEntry *findKernel(const void *functionOrHandle) {
    if (!functionOrHandle) return nullptr;
    return KernelRegistry::instance().find(functionOrHandle);
}

const std::string &KernelEntry::name() const {
    // A module kernel keeps the name it was registered with. For a runtime kernel, symbolName must
    // not take the registry's lock, since findByName gets here while holding it.
    if (module == nullptr)
        std::call_once(nameLookup, [this] { knownName = KernelRegistry::symbolName(function, knownName.c_str()); });
    return knownName;
}

const KernelEntry *findKernelByName(const std::string &name) { return KernelRegistry::instance().findByName(name); }

const KernelEntry *registerModuleKernel(const void *module, const char *name, const void *function,
                                        KernelTrampoline trampoline, const size_t *parameterSizes,
                                        const size_t *parameterAlignments, size_t parameterCount,
                                        KernelThreadLoopFunction threadLoop, KernelThreadLoopFunction blockLoop) {
    // Missing sizes are refused only when there are parameters; missing alignments are accepted
    // and derived below.
    if (!module || !name || !function || !trampoline || (parameterCount && !parameterSizes)) return nullptr;
    std::vector<size_t> sizes(parameterSizes, parameterSizes + parameterCount);
    std::vector<size_t> alignments;
    if (parameterAlignments) alignments.assign(parameterAlignments, parameterAlignments + parameterCount);
    else
        // Without alignments, assume the largest power of two dividing the size (at most 16), which
        // is never less than the type's true alignment.
        for (size_t size : sizes) alignments.push_back(size == 0 ? 1 : std::min<size_t>(size & (~size + 1), 16));
    return KernelRegistry::instance().addModuleKernel(module, name, function, trampoline, std::move(sizes),
                                                      std::move(alignments), threadLoop, blockLoop);
}

const KernelEntry *findModuleKernel(const void *module, const char *name) {
    if (!module || !name) return nullptr;
    return KernelRegistry::instance().findModuleKernel(module, name);
}

void unregisterModuleKernels(const void *module) { KernelRegistry::instance().removeModule(module); }

}  // namespace VexaEmulation
