// oneDNN as the emulated graph library reaches it: its row-major single-precision product, which
// the convolutions lower to. The library is opened on the first convolution, not when the emulation
// loads (loading the emulation starts no thread: Note [Emulation lifetime]).
#pragma once

#include <oneapi/dnnl/dnnl.h>

namespace VexaEmulation {

struct FrontendDnnl {
    decltype(&dnnl_sgemm) sgemm = nullptr;
};

/// The oneDNN entry points, opened once; null when the library cannot be opened (the failure is
/// reported once on standard error).
const FrontendDnnl *frontendDnnl();

}  // namespace VexaEmulation
