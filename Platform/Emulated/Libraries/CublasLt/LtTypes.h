// Which element, compute and scale types the emulated cuBLASLt multiplies, and the epilogues it knows.
#pragma once

#include <cublasLt.h>

#include <cstddef>
#include <cstdint>

namespace VexaEmulation {

/// Bytes of one element of `type`, or 0 for a type the emulated cuBLASLt does not store.
size_t ltElementSize(int32_t type);

bool isLtFp8Type(int32_t type);

/// Whether cublasLtMatmul accepts this combination of compute, scale and matrix types.
bool ltOperationSupported(int32_t compute, int32_t scale, int32_t a, int32_t b, int32_t c, int32_t d);

/// Whether `epilogue` is one of the toolkit's epilogues.
bool isKnownLtEpilogue(uint32_t epilogue);

}  // namespace VexaEmulation
