// Device and page-locked host memory of the emulated runtime, and the classification of pointers.
//
// Note [Device address ranges]
// Each device reserves twice its capacity of address space (MAP_NORESERVE, so no memory is committed
// until touched) when it is first used. Reserving more than the capacity lets fragmentation never
// fail an allocation that the accounting allows; the accounting alone decides "out of memory", so
// cudaMemGetInfo and allocation failures agree exactly. Blocks are 256-byte aligned and sized in
// multiples of 256 bytes.
//
// Note [Retained free pages]
// A GPU's memory is always backed, so a framework that allocates its temporaries on every call pays
// only the allocator's bookkeeping. Here a freed block's pages would have to be faulted in again by
// whoever touches the next block placed there, and when a kernel's workers do that together they
// queue on the page-table lock: a 16 MiB temporary then cost more than the kernel that used it. So
// freed pages stay committed (still inaccessible) and the next block of that size, placed best-fit,
// usually lands on them again. The heap estimates how many freed bytes it holds (a free adds its
// span, an allocation takes its span off, as if it reused them); when that passes
// `retainedFreeBytesLimit`, every free range gives its pages back to the system at once. Since an
// allocation that lands on fresh pages still takes its span off the estimate, the free ranges also
// give their pages back after every `trimEveryFreedBytes` freed in all. A new block may start with a
// dead block's contents, as on a GPU.
// Note [Freed blocks closed before device work]
// A freed block's pages become inaccessible, so that device code that uses it faults. But making
// pages inaccessible interrupts every processor that runs a thread of the process (the kernel
// workers poll there between launches) to flush its translations, some 50 microseconds each on a
// virtual machine, and an operation that allocates its temporaries at every call and frees them on
// return paid that for each of them, as much as its kernels on small tensors. Only device work can
// use a freed block, and it cannot run before it is queued: cudaFree first waits for the device's
// work. So a free leaves the block's pages open and lists them; queueing any stream operation that
// may touch memory (a launch, a copy, a library call, a host function: all but the events' records
// and waits) first closes every listed block. An allocation whose pages
// are as many as a listed block's, as the same temporary at the next call, takes that block's pages
// as they are (before the best fit), without a protection change either way; any other allocation
// first closes the listed blocks, so that no block placed over them leaves a freed block's pages
// open beside it. Listed blocks that lie side by side close in one change (closeFreedBlocksOf).
// The range asks for transparent huge pages. A block gets them only for the aligned 2 MiB extents
// within its own pages (protection differs on either side), so small blocks stay on small pages;
// a large one then takes a fault per 2 MiB instead of per 4 KiB, and making it accessible or not, on
// every allocation and free, changes a few page-table entries instead of thousands (and interrupts
// the other processors for far fewer of them).

#include "Runtime/DeviceMemory.h"

#include "Runtime/EmulatedDevices.h"
#include "Runtime/PointerClassification.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace VexaEmulation {

namespace {

constexpr size_t allocationAlignment = 256;
constexpr size_t releaseThreshold = 64 * 1024;
constexpr size_t retainedFreeBytesLimit = size_t(256) << 20;
constexpr size_t trimEveryFreedBytes = size_t(16) << 30;
constexpr int maxDevices = 16;
/// Live blocks whose guard pages the reservation holds beyond twice the capacity.
constexpr size_t guardedBlockAllowance = 65536;
constexpr size_t largestPoisonedFreeBlock = size_t(64) << 20;

size_t pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t roundUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void poison(const void *pointer, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    if (bytes) ASAN_POISON_MEMORY_REGION(pointer, bytes);
#endif
    (void)pointer, (void)bytes;
}

void unpoison(const void *pointer, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    if (bytes) ASAN_UNPOISON_MEMORY_REGION(pointer, bytes);
#endif
    (void)pointer, (void)bytes;
}

/// The pages a block of `rounded` bytes occupies, and its span with the guard page after them.
size_t blockPagesBytes(size_t rounded) { return roundUp(rounded, pageSize()); }
size_t blockSpanBytes(size_t rounded) { return blockPagesBytes(rounded) + pageSize(); }

struct DeviceHeap {
    std::once_flag initialised;
    std::atomic<char *> base{nullptr};
    size_t reservedBytes = 0;
    size_t capacity = 0;

    std::shared_mutex mutex;
    std::map<size_t, size_t> freeByOffset;          // offset -> size
    std::set<std::pair<size_t, size_t>> freeBySize;  // (size, offset)
    std::map<uintptr_t, std::pair<size_t, size_t>> live;  // address -> (requested, reserved)
    size_t used = 0;
    /// Freed bytes still committed, estimated, and all bytes freed, since the free ranges last gave
    /// their pages back (Note [Retained free pages]).
    size_t retainedEstimate = 0, freedSinceTrim = 0;
    /// Freed blocks whose pages are still open: offset and bytes of their pages (Note [Freed blocks
    /// closed before device work]).
    std::vector<std::pair<size_t, size_t>> openFreed;

    void addFree(size_t offset, size_t size) {
        freeByOffset.emplace(offset, size);
        freeBySize.emplace(size, offset);
    }
    void removeFree(std::map<size_t, size_t>::iterator it) {
        freeBySize.erase({it->second, it->first});
        freeByOffset.erase(it);
    }
    void releasePages(size_t offset, size_t size) {
        if (size < releaseThreshold) return;
        size_t first = roundUp(offset, pageSize());
        size_t last = (offset + size) / pageSize() * pageSize();
        if (last > first) madvise(base.load() + first, last - first, MADV_DONTNEED);
    }
    void noteAllocated(size_t span) { retainedEstimate -= std::min(retainedEstimate, span); }
    void noteFreed(size_t span) {
        retainedEstimate += span;
        freedSinceTrim += span;
        if (retainedEstimate <= retainedFreeBytesLimit && freedSinceTrim <= trimEveryFreedBytes) return;
        for (const auto &[offset, bytes] : freeByOffset)
            releasePages(offset, bytes);
        retainedEstimate = freedSinceTrim = 0;
    }
};

/// Freed blocks left open over every device; changed under the heaps' locks.
std::atomic<size_t> openFreedBlocks{0};

/// Closes the freed blocks `h` left open; the caller holds its lock. Blocks that lie side by side,
/// with only the first one's guard page (free, and never open) between them, close in one change: a
/// pool of small blocks freed together (a matrix product's tuning allocates thousands) then stops the
/// other processors once, not once a block.
void closeFreedBlocksOf(DeviceHeap &h) {
    if (h.openFreed.empty()) return;
    std::sort(h.openFreed.begin(), h.openFreed.end());
    char *const base = h.base.load();
    size_t start = h.openFreed.front().first, end = start + h.openFreed.front().second;
    for (size_t i = 1; i < h.openFreed.size(); ++i) {
        const auto [offset, bytes] = h.openFreed[i];
        if (offset != end + pageSize()) {
            mprotect(base + start, end - start, PROT_NONE);
            start = offset;
        }
        end = offset + bytes;
    }
    mprotect(base + start, end - start, PROT_NONE);
    openFreedBlocks.fetch_sub(h.openFreed.size(), std::memory_order_seq_cst);
    h.openFreed.clear();
}

// Leaked on purpose (Note [Emulation lifetime]).
std::array<DeviceHeap, maxDevices> &heaps() {
    static auto *instance = new std::array<DeviceHeap, maxDevices>;
    return *instance;
}

DeviceHeap &heap(int device) {
    DeviceHeap &h = heaps()[device];
    std::call_once(h.initialised, [&] {
        h.capacity = emulatedDeviceProperties(device).totalGlobalMem;
        // Twice the capacity (Note [Device address ranges]) plus the guard pages and page rounding of
        // many small blocks (Note [Guarded device blocks]); less of the latter if the system refuses.
        void *range = MAP_FAILED;
        for (size_t allowance = std::min(guardedBlockAllowance, h.capacity / allocationAlignment);;
             allowance /= 2) {
            h.reservedBytes = roundUp(2 * h.capacity, pageSize()) + allowance * 2 * pageSize();
            range = mmap(nullptr, h.reservedBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (range != MAP_FAILED || allowance == 0) break;
        }
        if (range == MAP_FAILED) {
            h.reservedBytes = 0;  // every allocation then fails with cudaErrorMemoryAllocation
            return;
        }
        // Huge pages for large blocks (Note [Retained free pages]); a system without them ignores this.
        madvise(range, h.reservedBytes, MADV_HUGEPAGE);
        h.addFree(0, h.reservedBytes);
        h.base.store(static_cast<char *>(range));
    });
    return h;
}

struct HostBlock {
    size_t size;
    unsigned flags;
    int device;
    bool registered;
};

struct HostTable {
    std::shared_mutex mutex;
    std::map<uintptr_t, HostBlock> blocks;
};

HostTable &hostTable() {
    static auto *instance = new HostTable;
    return *instance;
}

}  // namespace

void *allocateDeviceMemory(int device, size_t bytes) {
    DeviceHeap &h = heap(device);
    if (h.base.load() == nullptr) return nullptr;
    size_t rounded = roundUp(bytes, allocationAlignment);
    if (rounded < bytes || rounded > h.capacity) return nullptr;  // overflow, or more than the device has
    const size_t pagesBytes = blockPagesBytes(rounded);
    const size_t span = blockSpanBytes(rounded);
    std::unique_lock lock(h.mutex);
    if (rounded > h.capacity - h.used) return nullptr;
    size_t offset = 0;
    const auto reopened = std::find_if(h.openFreed.begin(), h.openFreed.end(),
                                       [&](const std::pair<size_t, size_t> &freed) { return freed.second == pagesBytes; });
    if (reopened != h.openFreed.end()) {
        // A block freed with pages of this size is still open: it is taken back as it is (Note [Freed
        // blocks closed before device work]). Its span lies whole in one free range, which keeps what
        // lies on either side of it.
        offset = reopened->first;
        h.openFreed.erase(reopened);
        openFreedBlocks.fetch_sub(1, std::memory_order_seq_cst);
        const auto range = std::prev(h.freeByOffset.upper_bound(offset));
        const size_t rangeOffset = range->first, rangeEnd = range->first + range->second;
        h.removeFree(range);
        if (offset > rangeOffset) h.addFree(rangeOffset, offset - rangeOffset);
        if (rangeEnd > offset + span) h.addFree(offset + span, rangeEnd - (offset + span));
    } else {
        const auto fit = h.freeBySize.lower_bound({span, 0});
        if (fit == h.freeBySize.end()) return nullptr;
        const size_t size = fit->first;
        offset = fit->second;
        // A block over other pages may border on listed ones, which must not stay open beside it.
        closeFreedBlocksOf(h);
        if (mprotect(h.base.load() + offset, pagesBytes, PROT_READ | PROT_WRITE) != 0) {
            if (errno == ENOMEM) {
                static std::once_flag warned;
                std::call_once(warned, [] {
                    std::fprintf(stderr, "Vexa warning: emulated device allocations fail: the system's limit on memory "
                                         "mappings (vm.max_map_count) is reached; every live device block takes two\n");
                });
            }
            return nullptr;
        }
        h.removeFree(h.freeByOffset.find(offset));
        if (size > span) h.addFree(offset + span, size - span);
    }
    char *pages = h.base.load() + offset;
    h.used += rounded;
    h.noteAllocated(span);
    // The block ends where its pages end, so that the guard page follows it at once.
    char *pointer = pages + (pagesBytes - rounded);
    poison(pages, pagesBytes - rounded);
    unpoison(pointer, bytes);
    poison(pointer + bytes, rounded - bytes);
    // The guard page faults by itself; a stale poisoning of a block freed there would turn a kernel's
    // access into a sanitizer report instead of the launch failure a GPU gives.
    unpoison(pages + pagesBytes, pageSize());
    h.live.emplace(reinterpret_cast<uintptr_t>(pointer), std::make_pair(bytes, rounded));
    return pointer;
}

bool freeDeviceMemory(void *pointer, int &device) {
    auto address = reinterpret_cast<uintptr_t>(pointer);
    for (int d = 0; d < emulatedDeviceCount(); ++d) {
        DeviceHeap &h = heap(d);
        char *base = h.base.load();
        if (base == nullptr || address < reinterpret_cast<uintptr_t>(base) ||
            address >= reinterpret_cast<uintptr_t>(base) + h.reservedBytes)
            continue;
        std::unique_lock lock(h.mutex);
        auto it = h.live.find(address);
        if (it == h.live.end()) return false;
        const size_t rounded = it->second.second;
        size_t offset = (address - reinterpret_cast<uintptr_t>(base)) / pageSize() * pageSize();
        size_t size = blockSpanBytes(rounded);
        h.live.erase(it);
        h.used -= rounded;
        if (rounded <= largestPoisonedFreeBlock) poison(pointer, rounded);
        // Closed when device work is next queued (Note [Freed blocks closed before device work]).
        h.openFreed.emplace_back(offset, blockPagesBytes(rounded));
        openFreedBlocks.fetch_add(1, std::memory_order_seq_cst);
        // Coalesce with the free neighbours on both sides.
        auto next = h.freeByOffset.lower_bound(offset);
        if (next != h.freeByOffset.end() && next->first == offset + size) {
            size += next->second;
            h.removeFree(next);
        }
        auto following = h.freeByOffset.lower_bound(offset);
        if (following != h.freeByOffset.begin()) {
            auto previous = std::prev(following);
            if (previous->first + previous->second == offset) {
                offset = previous->first;
                size += previous->second;
                h.removeFree(previous);
            }
        }
        h.addFree(offset, size);
        h.noteFreed(blockSpanBytes(rounded));
        device = d;
        return true;
    }
    return false;
}

void deviceMemoryInfo(int device, size_t &freeBytes, size_t &totalBytes) {
    DeviceHeap &h = heap(device);
    std::shared_lock lock(h.mutex);
    totalBytes = h.capacity;
    freeBytes = h.base.load() == nullptr ? 0 : h.capacity - h.used;
}

void freeAllDeviceMemory(int device) {
    DeviceHeap &h = heap(device);
    if (h.base.load() == nullptr) return;
    std::unique_lock lock(h.mutex);
    h.live.clear();
    h.freeByOffset.clear();
    h.freeBySize.clear();
    h.used = 0;
    openFreedBlocks.fetch_sub(h.openFreed.size(), std::memory_order_seq_cst);
    h.openFreed.clear();
    mprotect(h.base.load(), h.reservedBytes, PROT_NONE);
    h.releasePages(0, h.reservedBytes);
    h.retainedEstimate = h.freedSinceTrim = 0;
    h.addFree(0, h.reservedBytes);
}

void closeFreedDeviceBlocks() {
    if (openFreedBlocks.load(std::memory_order_seq_cst) == 0) return;
    for (DeviceHeap &h : heaps()) {
        if (h.base.load() == nullptr) continue;
        std::unique_lock lock(h.mutex);
        closeFreedBlocksOf(h);
    }
}

void *allocatePinnedHostMemory(size_t bytes, unsigned flags, int device) {
    size_t mapped = roundUp(bytes, pageSize());
    void *pointer = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pointer == MAP_FAILED) return nullptr;
    HostTable &t = hostTable();
    std::unique_lock lock(t.mutex);
    t.blocks[reinterpret_cast<uintptr_t>(pointer)] = HostBlock{bytes, flags, device, false};
    return pointer;
}

bool freePinnedHostMemory(void *pointer) {
    HostTable &t = hostTable();
    size_t size = 0;
    {
        std::unique_lock lock(t.mutex);
        auto it = t.blocks.find(reinterpret_cast<uintptr_t>(pointer));
        if (it == t.blocks.end() || it->second.registered) return false;
        size = it->second.size;
        t.blocks.erase(it);
    }
    munmap(pointer, roundUp(size, pageSize()));
    return true;
}

cudaError_t registerHostMemory(void *pointer, size_t bytes, unsigned flags, int device) {
    auto address = reinterpret_cast<uintptr_t>(pointer);
    // Every page of the range must be mapped in this process (mincore fails with ENOMEM otherwise).
    uintptr_t firstPage = address / pageSize() * pageSize();
    size_t spanBytes = roundUp(address + bytes - firstPage, pageSize());
    std::vector<unsigned char> residency(spanBytes / pageSize());
    if (mincore(reinterpret_cast<void *>(firstPage), spanBytes, residency.data()) != 0) return cudaErrorInvalidValue;

    HostTable &t = hostTable();
    std::unique_lock lock(t.mutex);
    auto next = t.blocks.lower_bound(address);
    if (next != t.blocks.end() && next->first < address + bytes) return cudaErrorHostMemoryAlreadyRegistered;
    if (next != t.blocks.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second.size > address) return cudaErrorHostMemoryAlreadyRegistered;
    }
    t.blocks[address] = HostBlock{bytes, flags, device, true};
    return cudaSuccess;
}

cudaError_t unregisterHostMemory(void *pointer) {
    HostTable &t = hostTable();
    std::unique_lock lock(t.mutex);
    auto it = t.blocks.find(reinterpret_cast<uintptr_t>(pointer));
    if (it == t.blocks.end() || !it->second.registered) return cudaErrorHostMemoryNotRegistered;
    t.blocks.erase(it);
    return cudaSuccess;
}

PointerInfo classifyPointer(const void *pointer) {
    PointerInfo info;
    auto address = reinterpret_cast<uintptr_t>(pointer);
    if (pointer == nullptr) return info;
    for (int d = 0; d < emulatedDeviceCount(); ++d) {
        DeviceHeap &h = heaps()[d];
        char *base = h.base.load();
        if (base == nullptr || address < reinterpret_cast<uintptr_t>(base) ||
            address >= reinterpret_cast<uintptr_t>(base) + h.reservedBytes)
            continue;
        info.device = d;
        std::shared_lock lock(h.mutex);
        auto it = h.live.upper_bound(address);
        if (it != h.live.begin()) {
            --it;
            if (address < it->first + it->second.first) {
                info.kind = PointerKind::Device;
                info.base = reinterpret_cast<void *>(it->first);
                info.size = it->second.first;
                return info;
            }
        }
        info.kind = PointerKind::InvalidDevice;
        return info;
    }
    HostTable &t = hostTable();
    std::shared_lock lock(t.mutex);
    auto it = t.blocks.upper_bound(address);
    if (it != t.blocks.begin()) {
        --it;
        if (address < it->first + it->second.size) {
            info.kind = it->second.registered ? PointerKind::RegisteredHost : PointerKind::PinnedHost;
            info.device = it->second.device;
            info.base = reinterpret_cast<void *>(it->first);
            info.size = it->second.size;
            info.flags = it->second.flags;
            return info;
        }
    }
    return info;
}

bool rangeInsideAllocation(const PointerInfo &info, const void *pointer, size_t bytes) {
    switch (info.kind) {
    case PointerKind::Pageable: return true;
    case PointerKind::InvalidDevice: return false;
    default: return bytes <= info.bytesToEnd(pointer);
    }
}

}  // namespace VexaEmulation
