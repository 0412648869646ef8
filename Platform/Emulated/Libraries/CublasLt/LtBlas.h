// OpenBLAS as the emulated cuBLASLt reaches it. The library is opened on the first product, not when
// the emulation loads: OpenBLAS starts its thread pool when it is loaded, and loading the emulation
// starts no thread (Note [Emulation lifetime]).
#pragma once

#include <cblas.h>

#include <cstdint>
#include <functional>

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

/// Note [Products in row blocks on the kernel workers]
/// Runs one product as `part(first, count)` calls over [0, outer) of its result's outer dimension
/// (the rows of a row-major result, the columns of a column-major one), each an OpenBLAS call on one
/// thread. A product of fewer than `kSmallestSplitProduct` multiply-adds is one call on the calling
/// thread; a larger one is cut into blocks of a multiple of `kOuterBlock` (some `kMostBlocks` of
/// them; the last block takes the rest) that run on the calling thread and the kernel workers.
/// Products take turns: OpenBLAS's team size is one setting of the whole library, held at one thread
/// for the length of each product.
void runLtProduct(double multiplyAdds, int64_t outer, const std::function<void(int64_t first, int64_t count)> &part);

constexpr double kSmallestSplitProduct = double(int64_t(1) << 24);
constexpr int64_t kOuterBlock = 48;
constexpr int64_t kMostBlocks = 32;

}  // namespace VexaEmulation
