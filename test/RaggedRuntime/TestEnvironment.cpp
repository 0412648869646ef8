// Settings of the emulation for this test program, applied before its first CUDA call: two devices,
// so that switching and restoring the active device can be seen. A value already set wins; the
// real platform ignores the variable.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool configured = [] {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 0);
    return true;
}();

}  // namespace
