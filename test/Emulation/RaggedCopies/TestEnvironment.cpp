// Settings of the emulation for this test program: two devices, for the cases on a second GPU.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool configured = [] {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 0);
    return true;
}();

}  // namespace
