// The runtime's symbol entry points. Device globals (__device__, __constant__) are ordinary host
// globals in the emulation, so a symbol's address is its device address and copies to and from it
// are ordinary copies in stream order.
#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"

#include <cuda_runtime_api.h>

using namespace VexaEmulation;

namespace {
bool validSymbolKind(cudaMemcpyKind kind, bool toSymbol) {
    if (kind == cudaMemcpyDefault || kind == cudaMemcpyDeviceToDevice) return true;
    return toSymbol ? kind == cudaMemcpyHostToDevice : kind == cudaMemcpyDeviceToHost;
}
}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaGetSymbolAddress(void **devPtr, const void *symbol) {
    VEXA_CUDA_ENTRY_POINT();
    if (!devPtr) return recordError(cudaErrorInvalidValue);
    if (!symbol) return recordError(cudaErrorInvalidSymbol);
    *devPtr = const_cast<void *>(symbol);
    return cudaSuccess;
}

cudaError_t CUDARTAPI cudaGetSymbolSize(size_t *size, const void *symbol) {
    VEXA_CUDA_ENTRY_POINT();
    if (!size) return recordError(cudaErrorInvalidValue);
    // Only the C++ form (which knows the symbol's type) can answer; an address alone has no size here.
    (void)symbol;
    return recordError(cudaErrorInvalidSymbol);
}

cudaError_t CUDARTAPI cudaMemcpyToSymbolAsync(const void *symbol, const void *src, size_t count, size_t offset,
                                              enum cudaMemcpyKind kind, cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    if (!symbol) return recordError(cudaErrorInvalidSymbol);
    if (!validSymbolKind(kind, true)) return recordError(cudaErrorInvalidMemcpyDirection);
    return cudaMemcpyAsync(static_cast<char *>(const_cast<void *>(symbol)) + offset, src, count, kind, stream);
}

cudaError_t CUDARTAPI cudaMemcpyFromSymbolAsync(void *dst, const void *symbol, size_t count, size_t offset,
                                                enum cudaMemcpyKind kind, cudaStream_t stream) {
    VEXA_CUDA_ENTRY_POINT();
    if (!symbol) return recordError(cudaErrorInvalidSymbol);
    if (!validSymbolKind(kind, false)) return recordError(cudaErrorInvalidMemcpyDirection);
    return cudaMemcpyAsync(dst, static_cast<const char *>(symbol) + offset, count, kind, stream);
}

cudaError_t CUDARTAPI cudaMemcpyToSymbol(const void *symbol, const void *src, size_t count, size_t offset,
                                         enum cudaMemcpyKind kind) {
    VEXA_CUDA_ENTRY_POINT();
    if (!symbol) return recordError(cudaErrorInvalidSymbol);
    if (!validSymbolKind(kind, true)) return recordError(cudaErrorInvalidMemcpyDirection);
    return cudaMemcpy(static_cast<char *>(const_cast<void *>(symbol)) + offset, src, count, kind);
}

cudaError_t CUDARTAPI cudaMemcpyFromSymbol(void *dst, const void *symbol, size_t count, size_t offset,
                                           enum cudaMemcpyKind kind) {
    VEXA_CUDA_ENTRY_POINT();
    if (!symbol) return recordError(cudaErrorInvalidSymbol);
    if (!validSymbolKind(kind, false)) return recordError(cudaErrorInvalidMemcpyDirection);
    return cudaMemcpy(dst, static_cast<const char *>(symbol) + offset, count, kind);
}

}  // extern "C"
