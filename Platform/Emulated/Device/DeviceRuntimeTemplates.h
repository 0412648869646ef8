// Device prelude, part 1b: the C++ forms of the runtime API that cuda_runtime.h offers only to nvcc
// (symbol copies by reference, function attributes by kernel pointer). Declared before
// cuda_runtime.h so that its own templates (cudaOccupancyMaxPotentialBlockSize) find them. The
// kernel forms register the kernel with the engine first, so queries work before its first launch.
#pragma once

#include "VexaEmulation/KernelRegistration.h"

#include <cuda_runtime_api.h>

#include <type_traits>

namespace VexaEmulation::Device {
// Turns a kernel pointer into the untyped address the C runtime takes, registering the kernel on
// the way. Callers use it as an argument expression, so registration is finished before the C
// function runs.
template <typename T>
inline const void *registeredFunction(T *function) {
    // T is the pointed-to type, so this holds for real function pointers only. For an untyped
    // pointer, such as const void *, the branch is discarded at compile time and the address
    // passes through unregistered.
    if constexpr (std::is_function_v<T>) ::VexaEmulation::kernelRegistration(function);
    // A static_cast can't turn a function pointer into an object pointer, hence the
    // reinterpret_cast.
    return reinterpret_cast<const void *>(function);
}
}  // namespace VexaEmulation::Device

// Takes the variable itself, so the address used is that of the object named in the call. For a
// pointer variable, that is where the pointer is stored, not what it points to.
template <class T>
static inline cudaError_t cudaMemcpyToSymbol(const T &symbol, const void *src, size_t count, size_t offset = 0,
                                             enum cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    // The cast to const void * selects the C function. A plain &symbol would match this template
    // better than the C form, and the call would keep instantiating itself with one more pointer
    // level each time. The other symbol copies and cudaGetSymbolAddress rely on the same cast.
    return ::cudaMemcpyToSymbol(static_cast<const void *>(&symbol), src, count, offset, kind);
}
template <class T>
static inline cudaError_t cudaMemcpyToSymbolAsync(const T &symbol, const void *src, size_t count, size_t offset = 0,
                                                  enum cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                                  cudaStream_t stream = 0) {
    return ::cudaMemcpyToSymbolAsync(static_cast<const void *>(&symbol), src, count, offset, kind, stream);
}
// Here the symbol is the source, so the default direction is device to host, the reverse of
// cudaMemcpyToSymbol.
template <class T>
static inline cudaError_t cudaMemcpyFromSymbol(void *dst, const T &symbol, size_t count, size_t offset = 0,
                                               enum cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return ::cudaMemcpyFromSymbol(dst, static_cast<const void *>(&symbol), count, offset, kind);
}
template <class T>
static inline cudaError_t cudaMemcpyFromSymbolAsync(void *dst, const T &symbol, size_t count, size_t offset = 0,
                                                    enum cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                                    cudaStream_t stream = 0) {
    return ::cudaMemcpyFromSymbolAsync(dst, static_cast<const void *>(&symbol), count, offset, kind, stream);
}
template <class T>
static inline cudaError_t cudaGetSymbolAddress(void **devPtr, const T &symbol) {
    return ::cudaGetSymbolAddress(devPtr, static_cast<const void *>(&symbol));
}
/// The size is the symbol's type's; the C form cannot know it for an arbitrary address.
template <class T>
static inline cudaError_t cudaGetSymbolSize(size_t *size, const T &) {
    if (!size) return ::cudaGetSymbolSize(size, nullptr);
    *size = sizeof(T);
    // T keeps array bounds because the symbol is bound by reference: a float[256] reports 1024
    // bytes, not the size of a pointer. The symbol isn't looked up, so success says nothing about
    // whether the runtime knows it.
    return cudaSuccess;
}

// The argument handed on is already const void *, for which overload resolution prefers the plain
// C function to this template. The same holds for the other wrappers over T * below.
template <class T>
static inline cudaError_t cudaFuncSetCacheConfig(T *func, enum cudaFuncCache cacheConfig) {
    return ::cudaFuncSetCacheConfig(::VexaEmulation::Device::registeredFunction(func), cacheConfig);
}
template <class T>
static inline cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes *attr, T *entry) {
    return ::cudaFuncGetAttributes(attr, ::VexaEmulation::Device::registeredFunction(entry));
}
template <class T>
static inline cudaError_t cudaFuncSetAttribute(T *func, enum cudaFuncAttribute attr, int value) {
    return ::cudaFuncSetAttribute(::VexaEmulation::Device::registeredFunction(func), attr, value);
}
template <class T>
static inline cudaError_t cudaFuncGetName(const char **name, T *func) {
    return ::cudaFuncGetName(name, ::VexaEmulation::Device::registeredFunction(func));
}
template <class T>
static inline cudaError_t cudaGetKernel(cudaKernel_t *kernelPtr, T *func) {
    return ::cudaGetKernel(kernelPtr, ::VexaEmulation::Device::registeredFunction(func));
}

// More specialised than cuda_runtime.h's templates over any T: these register the kernel first.
template <typename... P>
static inline cudaError_t cudaLaunchKernel(void (*func)(P...), dim3 gridDim, dim3 blockDim, void **args,
                                           size_t sharedMem = 0, cudaStream_t stream = 0) {
    // P only makes this overload match kernel pointers. Nothing compares args with the parameter
    // list, so the caller must supply entries that fit the kernel's signature.
    return ::cudaLaunchKernel(::VexaEmulation::Device::registeredFunction(func), gridDim, blockDim, args, sharedMem,
                              stream);
}
template <typename... P>
static inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int *numBlocks, void (*func)(P...),
                                                                        int blockSize, size_t dynamicSMemSize) {
    // Goes straight to the WithFlags C form with cudaOccupancyDefault, so both occupancy templates
    // end in the same runtime call and differ only in the flags.
    return ::cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
        numBlocks, ::VexaEmulation::Device::registeredFunction(func), blockSize, dynamicSMemSize, cudaOccupancyDefault);
}
template <typename... P>
static inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int *numBlocks, void (*func)(P...),
                                                                                 int blockSize, size_t dynamicSMemSize,
                                                                                 unsigned int flags) {
    return ::cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
        numBlocks, ::VexaEmulation::Device::registeredFunction(func), blockSize, dynamicSMemSize, flags);
}
// Asks the reverse of the two queries above: the block count is an input here and the dynamic
// shared memory per block is the result.
template <typename... P>
static inline cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(size_t *dynamicSmemSize, void (*func)(P...),
                                                                    int numBlocks, int blockSize) {
    return ::cudaOccupancyAvailableDynamicSMemPerBlock(dynamicSmemSize, ::VexaEmulation::Device::registeredFunction(func),
                                                       numBlocks, blockSize);
}
