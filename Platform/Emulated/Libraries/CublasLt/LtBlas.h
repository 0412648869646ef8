// OpenBLAS as the emulated cuBLASLt reaches it. The library is opened on the first product, not when
// the emulation loads: OpenBLAS starts its thread pool when it is loaded, and loading the emulation
// starts no thread (Note [Emulation lifetime]).
#pragma once

#include <cblas.h>

#include <cstdint>

namespace VexaEmulation {

struct LtBlas {
    decltype(&cblas_sgemm) sgemm = nullptr;
    decltype(&cblas_dgemm) dgemm = nullptr;
    /// Absent in a build of OpenBLAS without them; products then keep the library's own team size.
    void (*setNumThreads)(int) = nullptr;
    int (*getNumThreads)() = nullptr;
};

/// The OpenBLAS entry points, opened once; null when the library cannot be opened (the failure is
/// reported once on standard error).
const LtBlas *ltBlas();

/// Note [One product at a time through OpenBLAS]
/// Held for the length of one product: a product of fewer than `kSmallestSharedProduct`
/// multiply-adds runs on one thread, every other one on the library's whole team.
class LtBlasCall {
   public:
    static constexpr double kSmallestSharedProduct = double(int64_t(1) << 24);
    explicit LtBlasCall(double multiplyAdds);
    ~LtBlasCall();
    LtBlasCall(const LtBlasCall &) = delete;
    LtBlasCall &operator=(const LtBlasCall &) = delete;

   private:
    int restoreThreads = 0;
};

}  // namespace VexaEmulation
