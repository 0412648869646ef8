// Kernels that fault on purpose: a trap, a warp collective whose lanes exit, mismatched barriers, a
// failed device assertion and an invalid shuffle width.
#pragma once

namespace KernelFault {
enum class Kind { Trap, ExitedLane, MismatchedBarrier, Assertion, BadWidth };
/// Launches the kernel of `kind` on the legacy stream with `buffer` (at least 64 ints).
void launch(Kind kind, int *buffer);
}  // namespace KernelFault
