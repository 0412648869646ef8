// The kernel engine's switch between fiber stacks, and the first frame of a fresh fiber stack.
#pragma once

namespace VexaEmulation {

// Note [Stack switch that returns]: a fiber switch costs little in itself; what costs is the
// processor's prediction of the returns that follow. A switch that leaves by an indirect jump leaves
// the call it was entered by on the return-address predictor's stack, so every return afterwards on
// the stack entered (out of the barrier, out of the device function, back into the kernel) is
// predicted one frame off and mispredicted: about 30 ns per suspension of a CUDA thread with the
// engine's call depth. This switch is entered by a call and leaves by a return on the stack entered,
// so the predictor's stack stays in step: when every CUDA thread of a block waits at the same barrier,
// the return is to the very address that was pushed. It saves only the registers the calling
// convention makes the callee keep (rbx, rbp, r12 to r15 and the stack pointer). The floating-point
// control words (MXCSR, the x87 control word) are callee-saved as well but not switched: every fiber
// of an OS thread runs under that thread's settings, and device code that changes them (a rounding
// mode for one operation) restores them before it can be suspended.

/// Saves the running stack's position in `*savedStackPointer` and continues on
/// `targetStackPointer` (saved there by an earlier switch away from that stack, or made by
/// prepareFiberStack). Returns, once a later switch resumes the calling stack, the `value` that
/// switch passed.
extern "C" void *vexaEmulationSwitchStack(void **savedStackPointer, void *targetStackPointer, void *value)
    __attribute__((visibility("hidden")));

/// Lays out the first frame of a fresh stack whose highest usable address is `stackTop`: the first
/// switch to the returned stack pointer calls `entry(value)` there, `value` being the one that switch
/// passed. `entry` must never return (it leaves its stack by switching away for good).
void *prepareFiberStack(void *stackTop, void (*entry)(void *value));

}  // namespace VexaEmulation
