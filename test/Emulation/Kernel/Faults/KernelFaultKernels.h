// Kernels that fault on purpose: a trap, a warp collective whose lanes exit, mismatched barriers, a
// failed device assertion, an invalid shuffle width, a write one element past the buffer and a
// float4 load 4 bytes off its alignment.
#pragma once

namespace KernelFault {
enum class Kind { Trap, ExitedLane, MismatchedBarrier, Assertion, BadWidth, PastTheEnd, MisalignedVector };
/// Launches the kernel of `kind` on the legacy stream with `buffer` (64 ints, a whole allocation).
void launch(Kind kind, int *buffer);
}  // namespace KernelFault
