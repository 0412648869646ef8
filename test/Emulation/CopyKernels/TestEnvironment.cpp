// Settings of the emulation for this test program, applied before its first CUDA call: two devices,
// for launchers that must run on their stream's GPU and give the caller's device back.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool configured = [] {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 0);
    return true;
}();

}  // namespace
