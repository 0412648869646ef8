// The kernel engine's switch between fiber stacks, and the first context of a fresh fiber stack.
#pragma once

#if !defined(__x86_64__)
#error "The emulated kernel engine's fiber stack switch is written for x86-64 (System V calling convention)"
#endif

namespace VexaEmulation {

// Note [Stack switch by a jump]: a fiber switch costs little in itself; what costs is the
// processor's prediction of the branches around it. A switch that is a function entered by a call
// and left by a jump leaves that call on the return-address predictor's stack, so every return
// afterwards on the stack entered is predicted one frame off; a switch left by a return predicts
// that return from the caller's own call, which is wrong whenever the two sides stand at different
// call sites (a finished thread's runner resuming a thread at a barrier, a waiting thread starting
// a runner). So the switch is not a function at all: it is written into each place that switches
// (switchFiber, always inlined), saves where the stack left continues as an address next to that
// place, and enters the other side with an indirect jump. Nothing is pushed on or popped off the
// predictor's stack, and the jump of each place learns where it usually goes (the threads of a block
// waiting at one barrier all continue at the same instruction). The registers the calling convention
// makes a callee keep (rbx, rbp, r12 to r15, the stack pointer) are saved in the context, one cache
// line; every other register is declared clobbered, so the compiler keeps nothing live in one. The
// floating-point control words (MXCSR, the x87 control word) are callee-saved as well but not
// switched: every fiber of an OS thread runs under that thread's settings, and device code that
// changes them (a rounding mode for one operation) restores them before it can be suspended.

/// Where a switched-out fiber continues: its stack pointer, the address to jump to and the
/// callee-saved registers. One cache line.
struct alignas(64) FiberContext {
    void *stackPointer = nullptr;
    const void *resumeAddress = nullptr;
    void *rbx = nullptr;
    void *rbp = nullptr;
    void *r12 = nullptr;
    void *r13 = nullptr;
    void *r14 = nullptr;
    void *r15 = nullptr;
};

/// Saves the running fiber in `from` and continues the one saved in `to` (by an earlier switch away
/// from it, or by prepareFiberContext). Returns, once a later switch continues `from`, the `value`
/// that switch passed.
[[gnu::always_inline]] inline void *switchFiber(FiberContext &from, const FiberContext &to, void *value) {
    FiberContext *fromPointer = &from;
    const FiberContext *toPointer = &to;
    asm volatile(
        "leaq 1f(%%rip), %%rcx\n\t"
        "movq %%rsp, 0(%%rdi)\n\t"
        "movq %%rcx, 8(%%rdi)\n\t"
        "movq %%rbx, 16(%%rdi)\n\t"
        "movq %%rbp, 24(%%rdi)\n\t"
        "movq %%r12, 32(%%rdi)\n\t"
        "movq %%r13, 40(%%rdi)\n\t"
        "movq %%r14, 48(%%rdi)\n\t"
        "movq %%r15, 56(%%rdi)\n\t"
        "movq 16(%%rsi), %%rbx\n\t"
        "movq 24(%%rsi), %%rbp\n\t"
        "movq 32(%%rsi), %%r12\n\t"
        "movq 40(%%rsi), %%r13\n\t"
        "movq 48(%%rsi), %%r14\n\t"
        "movq 56(%%rsi), %%r15\n\t"
        "movq 0(%%rsi), %%rsp\n\t"
        "movq %%rax, %%rdi\n\t"  // a fresh fiber's entry takes the value as its argument
        "jmp *8(%%rsi)\n"
        "1:"
        : "+a"(value), "+D"(fromPointer), "+S"(toPointer)
        :
        : "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
          "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "st", "st(1)",
          "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
    return value;
}

/// A context that, switched to, calls `entry(value)` on the fresh stack whose highest usable address
/// is `stackTop`, `value` being the one that switch passed. `entry` must never return (it leaves its
/// stack by switching away for good).
FiberContext prepareFiberContext(void *stackTop, void (*entry)(void *value));

}  // namespace VexaEmulation
