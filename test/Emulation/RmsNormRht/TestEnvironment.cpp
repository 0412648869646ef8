// Settings of the emulation for this test program: a GPU that reports compute capability 10.0.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool configured = [] {
    setenv("VEXA_EMULATED_GPU_COMPUTE_CAPABILITY", "10.0", 0);
    return true;
}();

}  // namespace
