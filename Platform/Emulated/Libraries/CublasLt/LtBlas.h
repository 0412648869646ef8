// OpenBLAS as the emulated cuBLASLt reaches it. The library is opened on the first product, not when
// the emulation loads: OpenBLAS starts its thread pool when it is loaded, and loading the emulation
// starts no thread (Note [Emulation lifetime]).
#pragma once

#include <cblas.h>

namespace VexaEmulation {

struct LtBlas {
    decltype(&cblas_sgemm) sgemm = nullptr;
    decltype(&cblas_dgemm) dgemm = nullptr;
};

/// The OpenBLAS entry points, opened once; null when the library cannot be opened (the failure is
/// reported once on standard error).
const LtBlas *ltBlas();

}  // namespace VexaEmulation
