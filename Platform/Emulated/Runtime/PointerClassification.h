// What an address is to the emulated runtime: device memory of some device, pinned or registered
// host memory, or ordinary pageable host memory. Copies, memsets, kernels and library calls use it
// to reject pointers of the wrong kind with the real runtime's codes.
#pragma once

#include <cstddef>

namespace VexaEmulation {

enum class PointerKind {
    /// Inside a live cudaMalloc allocation of `device`.
    Device,
    /// Inside a cudaHostAlloc/cudaMallocHost allocation.
    PinnedHost,
    /// Inside a range registered with cudaHostRegister.
    RegisteredHost,
    /// Any other host address (including null).
    Pageable,
    /// Inside a device's address range but in no live allocation (freed, or never allocated).
    InvalidDevice,
};

struct PointerInfo {
    PointerKind kind = PointerKind::Pageable;
    /// Device of Device and InvalidDevice pointers; for pinned and registered host memory, the
    /// device that was current when it was allocated or registered; -1 otherwise.
    int device = -1;
    /// Start and size of the allocation or registration holding the pointer (null/0 for pageable
    /// and invalid pointers).
    void *base = nullptr;
    size_t size = 0;
    /// cudaHostAlloc / cudaHostRegister flags of host memory.
    unsigned flags = 0;

    /// Bytes from the pointer to the end of its allocation (0 for pageable and invalid pointers).
    size_t bytesToEnd(const void *pointer) const {
        if (base == nullptr) return 0;
        return size - static_cast<size_t>(static_cast<const char *>(pointer) - static_cast<const char *>(base));
    }
    /// Whether device work may access it (device memory, or host memory that is page-locked).
    bool deviceAccessible() const {
        return kind == PointerKind::Device || kind == PointerKind::PinnedHost || kind == PointerKind::RegisteredHost;
    }
    /// Whether the host may access it directly.
    bool hostAccessible() const { return kind != PointerKind::Device && kind != PointerKind::InvalidDevice; }
};

/// Classifies `pointer`; thread-safe, takes a shared lock of the allocation tables.
PointerInfo classifyPointer(const void *pointer);

/// Whether `pointer` lies in pinned or registered host memory; takes no lock for an address in a
/// device's range, so it is cheap to ask of every pointer-sized kernel argument.
bool insidePageLockedHostMemory(const void *pointer);

/// Whether [pointer, pointer + bytes) lies inside one allocation or registration (always true for
/// pageable memory, whose extent the runtime cannot know; false for invalid device pointers).
bool rangeInsideAllocation(const PointerInfo &info, const void *pointer, size_t bytes);

}  // namespace VexaEmulation
