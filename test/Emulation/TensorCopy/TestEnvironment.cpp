// Settings of the emulation for this test program, applied before its first CUDA call: three devices,
// for copies between GPUs and streams of an uninvolved GPU.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool configured = [] {
    setenv("VEXA_EMULATED_GPU_COUNT", "3", 0);
    return true;
}();

}  // namespace
