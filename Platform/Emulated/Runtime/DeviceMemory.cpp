// Device and page-locked host memory of the emulated runtime, and the classification of pointers.
//
// Note [Device address ranges]
// Each device reserves twice its capacity of address space (MAP_NORESERVE, so no memory is committed
// until touched) when it is first used. Reserving more than the capacity lets fragmentation never
// fail an allocation that the accounting allows; the accounting alone decides "out of memory", so
// cudaMemGetInfo and allocation failures agree exactly. Blocks are 256-byte aligned and sized in
// multiples of 256 bytes.
//
// Note [Guarded device blocks]
// Every block ends where its pages end and is followed by a page that faults, so that device code
// reading or writing past the end of an allocation fails its launch with cudaErrorIllegalAddress, as
// it would on a GPU; a freed block's pages fault too (Note [Freed blocks closed before device work]).
// Made with page protections, that costs each live block two memory mappings (its accessible pages and
// the inaccessible page after them), and the system's limit on mappings (vm.max_map_count, 65530 by
// default) then ended a process holding some 30,000 small blocks: a matrix product's tuning alone
// holds up to 20,000 at once, and a second GPU's tuning, or a model with many small parameters, ran
// out. So blocks of up to `slabLargestBlockBytes` are placed in slabs: regions of the device range,
// made accessible as a whole, that are cut into slots of one size class (a block's pages and the page
// after them). Inside a slab the pages that must fault carry guard markers (MADV_GUARD_INSTALL, Linux
// 6.13), which fault like inaccessible pages but live in the page tables and split no mapping: every
// page of a new slab starts guarded, a slot's pages lose their markers when device work is first queued
// after a block took it (Note [Slab slots opened before device work]) and get them back when its freed
// block is closed. The guarantees are those of a block of its own pages:
// the page after each block faults, a freed block faults in the next kernel that uses it, and a slot
// never handed out faults. What differs is what a freed small block leaves behind: closing it gives
// its pages back, so the next block there starts zeroed and faults its pages in again (a few pages at
// most, against the large blocks' retained pages, Note [Retained free pages]). A slab whose blocks are
// all freed and closed goes back to the range, but for one spare of each size class.
// A system without guard markers (the first slab's madvise says so) keeps pages of its own for every
// block, with all the guarantees, until `ownPagesBlockBudget` such blocks are live (two mappings each,
// a quarter of the default limit); past that, further small blocks go to unguarded slabs, and a
// warning says that reads past them and uses of them once freed no longer fault, rather than let a
// long-running process run out of mappings.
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
// that takes pages of the range (a block of its own pages, a new slab) first closes the listed
// blocks, so that nothing placed over them leaves a freed block's pages open beside it. A closed slot
// of a slab borders on no listed block but through a guard page, so taking it closes nothing. Listed blocks that lie side by side close in one change (closeFreedBlocksOf).
// Nor may the list grow without bound while no device work is queued (a matrix product's tuning on
// one GPU frees 20,000 blocks, and the next allocations may be another GPU's, which would not close
// them): past `openFreedBlockLimit` listed blocks over all devices, the next allocation closes them.
// The range asks for transparent huge pages. A block gets them only for the aligned 2 MiB extents
// within its own pages (protection differs on either side), so small blocks stay on small pages;
// a large one then takes a fault per 2 MiB instead of per 4 KiB, and making it accessible or not, on
// every allocation and free, changes a few page-table entries instead of thousands (and interrupts
// the other processors for far fewer of them).
//
// Note [Slab slots opened before device work]
// A slot's markers used to go when a block took it, one madvise per allocation: a matrix product's
// tuning allocates some 20,000 operands of a few pages each, and a first fit made 174,000 such calls.
// The freed blocks' argument holds for new ones too: nothing but device work touches a block, and it
// cannot run before it is queued. So a block that takes a closed slot leaves its markers on and is
// listed; queueing any stream operation that may touch memory first opens every listed slot, in one
// process_madvise call per 1024 slots (one madvise each where the system refuses that). A listed
// block freed before such work goes back closed as it is, with no call at all. And a listed block is
// untouched: its markers took its pages away, so it reads as zeros once opened. A set of zeros over
// it changes nothing, so it runs as an operation that touches no memory and leaves the block listed
// (the tuning zeroes every operand it allocates, and used to fault in some 160 MiB that way for a few
// hundred runs that touch a few MiB).
// Slabs grow with their size class: each new one is as large as the class's slabs together, from
// 2 MiB up to 64 MiB, so that the tuning's thousands of slots take a few slabs rather than a
// thousand, each made and given back with two calls.

#include "Runtime/DeviceMemory.h"

#include "Runtime/EmulatedDevices.h"
#include "Runtime/PointerClassification.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace VexaEmulation {

namespace {

// Guard markers (Note [Guarded device blocks]); older C libraries do not name them yet.
#ifndef MADV_GUARD_INSTALL
constexpr int MADV_GUARD_INSTALL = 102;
constexpr int MADV_GUARD_REMOVE = 103;
#endif
/// process_madvise's name for the calling process (Linux 6.15); older C libraries do not name it.
constexpr int pidfdSelfProcess = -10001;
/// Ranges given to one process_madvise call (the system's IOV_MAX).
constexpr size_t rangesPerAdvice = 1024;

constexpr size_t allocationAlignment = 256;
constexpr size_t releaseThreshold = 64 * 1024;
constexpr size_t retainedFreeBytesLimit = size_t(256) << 20;
constexpr size_t trimEveryFreedBytes = size_t(16) << 30;
constexpr int maxDevices = 16;
/// Live blocks whose guard pages the reservation holds beyond twice the capacity.
constexpr size_t guardedBlockAllowance = 65536;
constexpr size_t largestPoisonedFreeBlock = size_t(64) << 20;
/// Blocks of up to this many bytes of pages live in slabs; a slab is at least `slabRegionBytes` and
/// holds at least `slabLeastSlots` slots (Note [Guarded device blocks]).
constexpr size_t slabLargestBlockBytes = 64 * 1024;
constexpr size_t slabRegionBytes = size_t(2) << 20;
constexpr size_t slabLeastSlots = 8;
/// A size class's next slab is as large as its slabs together, up to this (Note [Slab slots opened
/// before device work]).
constexpr size_t slabLargestRegionBytes = size_t(64) << 20;
/// Freed blocks left open over every device past which the next allocation closes them (Note [Freed
/// blocks closed before device work]).
constexpr size_t openFreedBlockLimit = 4096;
/// Empty slabs kept per size class rather than given back to the range.
constexpr size_t spareSlabsPerClass = 1;
/// Without guard markers, live blocks of their own pages (two mappings each) past which small blocks
/// share unguarded slabs (Note [Guarded device blocks]).
constexpr size_t ownPagesBlockBudget = 8192;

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

/// Whether the system has guard markers: unknown until the first slab is made, then settled.
enum class GuardMarkers { Unknown, Usable, Missing };
std::atomic<GuardMarkers> guardMarkers{GuardMarkers::Unknown};
/// Blocks of their own pages over every device, live or freed and still open.
std::atomic<size_t> ownPagesBlocks{0};

void warnMappingLimitReached() {
    static std::once_flag warned;
    std::call_once(warned, [] {
        std::fprintf(stderr, "Vexa warning: emulated device allocations fail: the system's limit on memory mappings "
                             "(vm.max_map_count) is reached; %s\n",
                     guardMarkers.load() == GuardMarkers::Missing
                         ? "without guard markers (Linux 6.13) every live device block takes two"
                         : "every live device block larger than 64 KiB takes two");
    });
}

void warnUnguardedSlabs() {
    static std::once_flag warned;
    std::call_once(warned, [] {
        std::fprintf(stderr, "Vexa warning: the system has no guard markers (Linux 6.13), and %zu live emulated device "
                             "blocks take two memory mappings each; further blocks of up to 64 KiB share pages without "
                             "guards: device code that reads past them, or uses them once freed, no longer faults\n",
                     ownPagesBlockBudget);
    });
}

struct LiveBlock {
    size_t requested;
    size_t rounded;
    bool inSlab;
};

/// A slab of one size class: its slots that are free and closed, and how many are live or open.
struct Slab {
    size_t bytes = 0;
    size_t slotPages = 0;
    bool guarded = true;
    std::vector<size_t> closedSlots;  // offsets, the next one to hand out last
    size_t taken = 0;
};

/// The slabs of blocks of `pages` pages: freed slots still open, and the slabs with closed slots.
struct SlabClass {
    std::vector<size_t> openSlots;
    std::set<size_t> slabsWithRoom;
    size_t emptySlabs = 0;
    /// Bytes of all its slabs, which size the next one (Note [Slab slots opened before device work]).
    size_t slabBytes = 0;
};

struct DeviceHeap {
    std::once_flag initialised;
    std::atomic<char *> base{nullptr};
    size_t reservedBytes = 0;
    size_t capacity = 0;

    std::shared_mutex mutex;
    std::map<size_t, size_t> freeByOffset;          // offset -> size
    std::set<std::pair<size_t, size_t>> freeBySize;  // (size, offset)
    std::map<uintptr_t, LiveBlock> live;            // address -> block
    size_t used = 0;
    /// Freed bytes still committed, estimated, and all bytes freed, since the free ranges last gave
    /// their pages back (Note [Retained free pages]).
    size_t retainedEstimate = 0, freedSinceTrim = 0;
    /// Freed blocks of their own pages whose pages are still open: offset and bytes of their pages
    /// (Note [Freed blocks closed before device work]).
    std::vector<std::pair<size_t, size_t>> openFreed;
    /// Slabs by offset, and their size classes by pages per block (Note [Guarded device blocks]).
    std::map<size_t, Slab> slabs;
    std::vector<SlabClass> slabClasses;
    size_t openSlabSlots = 0;
    /// Slots taken since device work was last queued, guard markers still on: offset -> bytes of pages
    /// (Note [Slab slots opened before device work]).
    std::map<size_t, size_t> unopenedSlots;

    void addFree(size_t offset, size_t size) {
        freeByOffset.emplace(offset, size);
        freeBySize.emplace(size, offset);
    }
    void removeFree(std::map<size_t, size_t>::iterator it) {
        freeBySize.erase({it->second, it->first});
        freeByOffset.erase(it);
    }
    /// Takes [offset, offset + span) out of the free range `fit`, which starts at offset.
    void takeFromFree(std::set<std::pair<size_t, size_t>>::iterator fit, size_t span) {
        const auto [size, offset] = *fit;
        removeFree(freeByOffset.find(offset));
        if (size > span) addFree(offset + span, size - span);
    }
    /// Gives [offset, offset + size) back, merged with the free neighbours on both sides.
    void giveBack(size_t offset, size_t size) {
        auto next = freeByOffset.lower_bound(offset);
        if (next != freeByOffset.end() && next->first == offset + size) {
            size += next->second;
            removeFree(next);
        }
        auto following = freeByOffset.lower_bound(offset);
        if (following != freeByOffset.begin()) {
            auto previous = std::prev(following);
            if (previous->first + previous->second == offset) {
                offset = previous->first;
                size += previous->second;
                removeFree(previous);
            }
        }
        addFree(offset, size);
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

/// Freed blocks left open, and slots taken but not opened yet, over every device; changed under the
/// heaps' locks.
std::atomic<size_t> openFreedBlocks{0};
std::atomic<size_t> unopenedSlabSlots{0};

/// Applies `advice` to every range of `ranges` (offset from `base`, bytes): one process_madvise call
/// for up to `rangesPerAdvice` of them, or one madvise each on a system that refuses that (before
/// Linux 6.15, which lets a process name itself without a descriptor).
void adviseRanges(char *base, const std::vector<std::pair<size_t, size_t>> &ranges, int advice) {
    static std::atomic<bool> batched{true};
    std::vector<iovec> vectors;
    for (size_t first = 0; first < ranges.size(); first += rangesPerAdvice) {
        vectors.clear();
        size_t bytes = 0;
        for (size_t i = first; i < std::min(ranges.size(), first + rangesPerAdvice); ++i) {
            vectors.push_back(iovec{base + ranges[i].first, ranges[i].second});
            bytes += ranges[i].second;
        }
        if (batched.load(std::memory_order_relaxed)) {
            const long advised =
                syscall(SYS_process_madvise, pidfdSelfProcess, vectors.data(), vectors.size(), advice, 0u);
            if (advised == static_cast<long>(bytes)) continue;
            if (advised < 0 && (errno == EINVAL || errno == EBADF || errno == ENOSYS || errno == EPERM))
                batched.store(false, std::memory_order_relaxed);
        }
        // Both markers' advice may be given twice: a short batch is given again range by range.
        for (const iovec &range : vectors) madvise(range.iov_base, range.iov_len, advice);
    }
}

/// Calls `change(start, bytes)` once for each run of the page ranges `ranges` (offset, bytes) that
/// lie side by side with only one page between them: the guard page after a block, never open, so
/// that a pool of small blocks freed together changes once, not once a block.
template <class Change>
void forEachRunOf(std::vector<std::pair<size_t, size_t>> &ranges, Change change) {
    if (ranges.empty()) return;
    std::sort(ranges.begin(), ranges.end());
    size_t start = ranges.front().first, end = start + ranges.front().second;
    for (size_t i = 1; i < ranges.size(); ++i) {
        const auto [offset, bytes] = ranges[i];
        if (offset != end + pageSize()) {
            change(start, end - start);
            start = offset;
        }
        end = offset + bytes;
    }
    change(start, end - start);
}

/// Gives slab `it` back to the range: its guard markers go, and its pages become inaccessible.
void releaseSlab(DeviceHeap &h, std::map<size_t, Slab>::iterator it) {
    char *const start = h.base.load() + it->first;
    // A guarded slab's closed slots hold no pages; an unguarded one's still do.
    if (it->second.guarded)
        madvise(start, it->second.bytes, MADV_GUARD_REMOVE);
    else
        h.releasePages(it->first, it->second.bytes);
    mprotect(start, it->second.bytes, PROT_NONE);
    SlabClass &slabClass = h.slabClasses[it->second.slotPages - 1];
    slabClass.slabsWithRoom.erase(it->first);
    slabClass.slabBytes -= it->second.bytes;
    h.giveBack(it->first, it->second.bytes);
    h.slabs.erase(it);
}

/// Gives `slot` of `slabClass`, guarded, back to its slab as a closed slot; an empty slab goes back to
/// the range, but for the class's spares.
void returnClosedSlot(DeviceHeap &h, SlabClass &slabClass, size_t slot) {
    const auto it = std::prev(h.slabs.upper_bound(slot));
    Slab &slab = it->second;
    slab.closedSlots.push_back(slot);
    slabClass.slabsWithRoom.insert(it->first);
    if (--slab.taken > 0) return;
    if (slabClass.emptySlabs < spareSlabsPerClass)
        ++slabClass.emptySlabs;
    else
        releaseSlab(h, it);
}

/// Closes the freed slab slots `h` left open: their pages are guarded again and the slots free.
void closeFreedSlotsOf(DeviceHeap &h) {
    if (h.openSlabSlots == 0) return;
    std::vector<std::pair<size_t, size_t>> pages;
    pages.reserve(h.openSlabSlots);
    for (size_t c = 0; c < h.slabClasses.size(); ++c)
        for (const size_t slot : h.slabClasses[c].openSlots)
            if (std::prev(h.slabs.upper_bound(slot))->second.guarded) pages.emplace_back(slot, (c + 1) * pageSize());
    std::vector<std::pair<size_t, size_t>> runs;
    forEachRunOf(pages, [&runs](size_t start, size_t bytes) { runs.emplace_back(start, bytes); });
    adviseRanges(h.base.load(), runs, MADV_GUARD_INSTALL);
    for (SlabClass &slabClass : h.slabClasses) {
        for (const size_t slot : slabClass.openSlots) returnClosedSlot(h, slabClass, slot);
        slabClass.openSlots.clear();
    }
    openFreedBlocks.fetch_sub(h.openSlabSlots, std::memory_order_seq_cst);
    h.openSlabSlots = 0;
}

/// Opens the slots `h` handed out since device work was last queued: their guard markers go (Note [Slab
/// slots opened before device work]); the caller holds its lock.
void openTakenSlotsOf(DeviceHeap &h) {
    if (h.unopenedSlots.empty()) return;
    const std::vector<std::pair<size_t, size_t>> pages(h.unopenedSlots.begin(), h.unopenedSlots.end());
    adviseRanges(h.base.load(), pages, MADV_GUARD_REMOVE);
    unopenedSlabSlots.fetch_sub(h.unopenedSlots.size(), std::memory_order_seq_cst);
    h.unopenedSlots.clear();
}

/// Closes the freed blocks `h` left open; the caller holds its lock.
void closeFreedBlocksOf(DeviceHeap &h) {
    closeFreedSlotsOf(h);
    if (h.openFreed.empty()) return;
    char *const base = h.base.load();
    forEachRunOf(h.openFreed, [base](size_t start, size_t bytes) { mprotect(base + start, bytes, PROT_NONE); });
    openFreedBlocks.fetch_sub(h.openFreed.size(), std::memory_order_seq_cst);
    ownPagesBlocks.fetch_sub(h.openFreed.size());
    h.openFreed.clear();
}

/// Makes a slab for blocks of `slotPages` pages; false when the range has no room for one or the
/// system has no guard markers.
bool addSlab(DeviceHeap &h, size_t slotPages) {
    const size_t slotBytes = (slotPages + 1) * pageSize();
    // A slab over other pages may border on listed blocks, which must not stay open beside it.
    closeFreedBlocksOf(h);
    SlabClass &slabClass = h.slabClasses[slotPages - 1];
    if (!slabClass.slabsWithRoom.empty()) return true;  // closing gave the class a slot
    // As large as the class's slabs together, or smaller where the range has no room for that.
    size_t slots = 0, bytes = 0;
    auto fit = h.freeBySize.end();
    for (size_t region = std::clamp(slabClass.slabBytes, slabRegionBytes, slabLargestRegionBytes);
         fit == h.freeBySize.end(); region /= 2) {
        slots = std::max(slabLeastSlots, roundUp(region, slotBytes) / slotBytes);
        bytes = slots * slotBytes;
        fit = h.freeBySize.lower_bound({bytes, 0});
        if (region <= slabRegionBytes) break;
    }
    if (fit == h.freeBySize.end()) return false;
    const size_t offset = fit->second;
    char *const start = h.base.load() + offset;
    // Guarded before it opens: no page of the slab is accessible until a block takes it.
    const bool guarded = madvise(start, bytes, MADV_GUARD_INSTALL) == 0;
    if (!guarded) {
        if (errno != EINVAL) return false;
        // A system older than guard markers: unguarded slabs only once the blocks of their own pages
        // would take a large share of the mappings.
        guardMarkers.store(GuardMarkers::Missing);
        if (ownPagesBlocks.load() < ownPagesBlockBudget) return false;
        warnUnguardedSlabs();
    } else {
        guardMarkers.store(GuardMarkers::Usable);
    }
    if (mprotect(start, bytes, PROT_READ | PROT_WRITE) != 0) {
        if (guarded) madvise(start, bytes, MADV_GUARD_REMOVE);
        if (errno == ENOMEM) warnMappingLimitReached();
        return false;
    }
    h.takeFromFree(fit, bytes);
    h.noteAllocated(bytes);
    Slab slab;
    slab.bytes = bytes;
    slab.slotPages = slotPages;
    slab.guarded = guarded;
    for (size_t slot = slots; slot-- > 0;) slab.closedSlots.push_back(offset + slot * slotBytes);
    h.slabs.emplace(offset, std::move(slab));
    slabClass.slabsWithRoom.insert(offset);
    slabClass.slabBytes += bytes;
    ++slabClass.emptySlabs;
    return true;
}

/// A slot for a block of `pagesBytes` bytes of pages, accessible; nullopt when none can be made.
std::optional<size_t> takeSlabSlot(DeviceHeap &h, size_t pagesBytes) {
    SlabClass &slabClass = h.slabClasses[pagesBytes / pageSize() - 1];
    if (!slabClass.openSlots.empty()) {
        // Freed but not closed yet: taken back as it is (Note [Freed blocks closed before device work]).
        const size_t slot = slabClass.openSlots.back();
        slabClass.openSlots.pop_back();
        --h.openSlabSlots;
        openFreedBlocks.fetch_sub(1, std::memory_order_seq_cst);
        return slot;
    }
    if (slabClass.slabsWithRoom.empty() && !addSlab(h, pagesBytes / pageSize())) return std::nullopt;
    const auto it = h.slabs.find(*slabClass.slabsWithRoom.begin());
    Slab &slab = it->second;
    const size_t slot = slab.closedSlots.back();
    // Opened when device work is next queued (Note [Slab slots opened before device work]).
    if (slab.guarded) {
        h.unopenedSlots.emplace(slot, pagesBytes);
        unopenedSlabSlots.fetch_add(1, std::memory_order_seq_cst);
    }
    slab.closedSlots.pop_back();
    if (slab.taken++ == 0) --slabClass.emptySlabs;
    if (slab.closedSlots.empty()) slabClass.slabsWithRoom.erase(it->first);
    return slot;
}

/// Pages of their own, with the guard page after them, for a block of `pagesBytes` bytes of pages.
std::optional<size_t> takeOwnPages(DeviceHeap &h, size_t pagesBytes) {
    const size_t span = pagesBytes + pageSize();
    const auto reopened = std::find_if(h.openFreed.begin(), h.openFreed.end(),
                                       [&](const std::pair<size_t, size_t> &freed) { return freed.second == pagesBytes; });
    if (reopened != h.openFreed.end()) {
        // A block freed with pages of this size is still open: it is taken back as it is (Note [Freed
        // blocks closed before device work]). Its span lies whole in one free range, which keeps what
        // lies on either side of it.
        const size_t offset = reopened->first;
        h.openFreed.erase(reopened);
        openFreedBlocks.fetch_sub(1, std::memory_order_seq_cst);
        const auto range = std::prev(h.freeByOffset.upper_bound(offset));
        const size_t rangeOffset = range->first, rangeEnd = range->first + range->second;
        h.removeFree(range);
        if (offset > rangeOffset) h.addFree(rangeOffset, offset - rangeOffset);
        if (rangeEnd > offset + span) h.addFree(offset + span, rangeEnd - (offset + span));
        return offset;
    }
    // A block over other pages may border on listed ones, which must not stay open beside it.
    closeFreedBlocksOf(h);
    const auto fit = h.freeBySize.lower_bound({span, 0});
    if (fit == h.freeBySize.end()) return std::nullopt;
    const size_t offset = fit->second;
    if (mprotect(h.base.load() + offset, pagesBytes, PROT_READ | PROT_WRITE) != 0) {
        if (errno == ENOMEM) warnMappingLimitReached();
        return std::nullopt;
    }
    h.takeFromFree(fit, span);
    ownPagesBlocks.fetch_add(1);
    return offset;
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
        h.slabClasses.resize(std::max<size_t>(1, slabLargestBlockBytes / pageSize()));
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

void closeAllFreedBlocks() {
    for (DeviceHeap &h : heaps()) {
        if (h.base.load() == nullptr) continue;
        std::unique_lock lock(h.mutex);
        closeFreedBlocksOf(h);
    }
}

/// The heap whose range holds `address`, with its device; null for an address outside every range.
DeviceHeap *heapHolding(uintptr_t address, int &device) {
    for (int d = 0; d < emulatedDeviceCount(); ++d) {
        DeviceHeap &h = heaps()[d];
        const char *base = h.base.load();
        if (base != nullptr && address >= reinterpret_cast<uintptr_t>(base) &&
            address < reinterpret_cast<uintptr_t>(base) + h.reservedBytes) {
            device = d;
            return &h;
        }
    }
    return nullptr;
}

/// The live block of `h` that holds `address` among its requested bytes, or `h.live.end()`; the caller
/// holds `h`'s lock.
std::map<uintptr_t, LiveBlock>::const_iterator liveBlockHolding(const DeviceHeap &h, uintptr_t address) {
    auto it = h.live.upper_bound(address);
    if (it == h.live.begin()) return h.live.end();
    --it;
    return address < it->first + it->second.requested ? it : h.live.end();
}

}  // namespace

void *allocateDeviceMemory(int device, size_t bytes) {
    if (openFreedBlocks.load(std::memory_order_seq_cst) > openFreedBlockLimit) closeAllFreedBlocks();
    DeviceHeap &h = heap(device);
    if (h.base.load() == nullptr) return nullptr;
    size_t rounded = roundUp(bytes, allocationAlignment);
    if (rounded < bytes || rounded > h.capacity) return nullptr;  // overflow, or more than the device has
    const size_t pagesBytes = blockPagesBytes(rounded);
    std::unique_lock lock(h.mutex);
    if (rounded > h.capacity - h.used) return nullptr;
    const bool slabSized = pagesBytes <= slabLargestBlockBytes && (guardMarkers.load() != GuardMarkers::Missing ||
                                                                   ownPagesBlocks.load() >= ownPagesBlockBudget);
    std::optional<size_t> offset = slabSized ? takeSlabSlot(h, pagesBytes) : std::nullopt;
    const bool inSlab = offset.has_value();
    if (!inSlab) offset = takeOwnPages(h, pagesBytes);
    if (!offset) return nullptr;
    char *pages = h.base.load() + *offset;
    h.used += rounded;
    if (!inSlab) h.noteAllocated(pagesBytes + pageSize());
    // The block ends where its pages end, so that the guard page follows it at once.
    char *pointer = pages + (pagesBytes - rounded);
    poison(pages, pagesBytes - rounded);
    unpoison(pointer, bytes);
    poison(pointer + bytes, rounded - bytes);
    // The guard page faults by itself; a stale poisoning of a block freed there would turn a kernel's
    // access into a sanitizer report instead of the launch failure a GPU gives.
    unpoison(pages + pagesBytes, pageSize());
    h.live.emplace(reinterpret_cast<uintptr_t>(pointer), LiveBlock{bytes, rounded, inSlab});
    return pointer;
}

bool freeDeviceMemory(void *pointer, int &device) {
    auto address = reinterpret_cast<uintptr_t>(pointer);
    int d = -1;
    if (DeviceHeap *holding = heapHolding(address, d)) {
        DeviceHeap &h = *holding;
        char *base = h.base.load();
        std::unique_lock lock(h.mutex);
        auto it = h.live.find(address);
        if (it == h.live.end()) return false;
        const LiveBlock block = it->second;
        const size_t offset = (address - reinterpret_cast<uintptr_t>(base)) / pageSize() * pageSize();
        h.live.erase(it);
        h.used -= block.rounded;
        if (block.rounded <= largestPoisonedFreeBlock) poison(pointer, block.rounded);
        device = d;
        if (block.inSlab) {
            SlabClass &slabClass = h.slabClasses[blockPagesBytes(block.rounded) / pageSize() - 1];
            if (h.unopenedSlots.erase(offset) != 0) {
                // Never opened, so still closed (Note [Slab slots opened before device work]).
                unopenedSlabSlots.fetch_sub(1, std::memory_order_seq_cst);
                returnClosedSlot(h, slabClass, offset);
                return true;
            }
            // Closed when device work is next queued (Note [Freed blocks closed before device work]).
            openFreedBlocks.fetch_add(1, std::memory_order_seq_cst);
            slabClass.openSlots.push_back(offset);
            ++h.openSlabSlots;
            return true;
        }
        openFreedBlocks.fetch_add(1, std::memory_order_seq_cst);
        h.openFreed.emplace_back(offset, blockPagesBytes(block.rounded));
        h.giveBack(offset, blockSpanBytes(block.rounded));
        h.noteFreed(blockSpanBytes(block.rounded));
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
    for (const auto &[address, block] : h.live) ownPagesBlocks.fetch_sub(block.inSlab ? 0 : 1);
    ownPagesBlocks.fetch_sub(h.openFreed.size());
    h.live.clear();
    h.freeByOffset.clear();
    h.freeBySize.clear();
    h.used = 0;
    openFreedBlocks.fetch_sub(h.openFreed.size() + h.openSlabSlots, std::memory_order_seq_cst);
    unopenedSlabSlots.fetch_sub(h.unopenedSlots.size(), std::memory_order_seq_cst);
    h.openFreed.clear();
    h.openSlabSlots = 0;
    h.unopenedSlots.clear();
    for (const auto &[offset, slab] : h.slabs)
        if (slab.guarded) madvise(h.base.load() + offset, slab.bytes, MADV_GUARD_REMOVE);
    h.slabs.clear();
    for (SlabClass &slabClass : h.slabClasses) slabClass = SlabClass{};
    mprotect(h.base.load(), h.reservedBytes, PROT_NONE);
    h.releasePages(0, h.reservedBytes);
    h.retainedEstimate = h.freedSinceTrim = 0;
    h.addFree(0, h.reservedBytes);
}

void prepareDeviceMemoryForWork() {
    if (openFreedBlocks.load(std::memory_order_seq_cst) == 0 && unopenedSlabSlots.load(std::memory_order_seq_cst) == 0)
        return;
    for (DeviceHeap &h : heaps()) {
        if (h.base.load() == nullptr) continue;
        std::unique_lock lock(h.mutex);
        openTakenSlotsOf(h);
        closeFreedBlocksOf(h);
    }
}

bool unopenedDeviceBlock(const PointerInfo &info) {
    if (info.kind != PointerKind::Device || unopenedSlabSlots.load(std::memory_order_seq_cst) == 0) return false;
    // The caller found the block just now: only its slot is looked up again (a set of zeros over each
    // of a tuning's 20,000 operands comes here).
    DeviceHeap &h = heaps()[info.device];
    std::shared_lock lock(h.mutex);
    const uintptr_t address = reinterpret_cast<uintptr_t>(info.base);
    const size_t pagesOffset = (address - reinterpret_cast<uintptr_t>(h.base.load())) / pageSize() * pageSize();
    return h.unopenedSlots.count(pagesOffset) != 0;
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
    if (DeviceHeap *h = heapHolding(address, info.device)) {
        std::shared_lock lock(h->mutex);
        const auto it = liveBlockHolding(*h, address);
        if (it == h->live.end()) {
            info.kind = PointerKind::InvalidDevice;
            return info;
        }
        info.kind = PointerKind::Device;
        info.base = reinterpret_cast<void *>(it->first);
        info.size = it->second.requested;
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

bool insidePageLockedHostMemory(const void *pointer) {
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    int device = -1;
    if (pointer == nullptr || heapHolding(address, device) != nullptr) return false;
    HostTable &t = hostTable();
    std::shared_lock lock(t.mutex);
    auto it = t.blocks.upper_bound(address);
    if (it == t.blocks.begin()) return false;
    --it;
    return address < it->first + it->second.size;
}

bool rangeInsideAllocation(const PointerInfo &info, const void *pointer, size_t bytes) {
    switch (info.kind) {
    case PointerKind::Pageable: return true;
    case PointerKind::InvalidDevice: return false;
    default: return bytes <= info.bytesToEnd(pointer);
    }
}

}  // namespace VexaEmulation
