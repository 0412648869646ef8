// Device memory of the emulated GPUs: each device owns a separate reserved range of the process's
// address space, from which cudaMalloc hands out 256-byte-aligned blocks, counted against the
// device's totalGlobalMem.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

namespace VexaEmulation {

struct PointerInfo;

/// Allocates `bytes` (> 0) on `device`; null when the device's capacity would be exceeded.
void *allocateDeviceMemory(int device, size_t bytes);
/// Frees the allocation starting at `pointer`; false when `pointer` starts no live allocation.
bool freeDeviceMemory(void *pointer, int &device);
/// Free and total bytes of `device`.
void deviceMemoryInfo(int device, size_t &freeBytes, size_t &totalBytes);
/// Frees every allocation of `device` (cudaDeviceReset).
void freeAllDeviceMemory(int device);
/// Before device work is queued: makes the blocks allocated since work was last queued accessible and
/// the pages of every freed block inaccessible (Notes [Slab slots opened before device work] and
/// [Freed blocks closed before device work] in DeviceMemory.cpp).
void prepareDeviceMemoryForWork();
/// Whether the device block `info` describes (as classifyPointer gave it, for a range the caller
/// found inside it) was allocated since device work was last queued and is not opened yet, so that
/// its bytes read as zeros: no work has touched it.
bool unopenedDeviceBlock(const PointerInfo &info);

/// Page-locked host memory (cudaHostAlloc); null when the system has no memory left.
void *allocatePinnedHostMemory(size_t bytes, unsigned flags, int device);
/// Frees pinned host memory; false when `pointer` starts no pinned allocation.
bool freePinnedHostMemory(void *pointer);
/// Registers [pointer, pointer + bytes) (cudaHostRegister).
cudaError_t registerHostMemory(void *pointer, size_t bytes, unsigned flags, int device);
/// Unregisters the range starting at `pointer`.
cudaError_t unregisterHostMemory(void *pointer);

}  // namespace VexaEmulation
