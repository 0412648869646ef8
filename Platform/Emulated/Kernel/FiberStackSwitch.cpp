// The fiber stack switch in x86-64 assembly; see Note [Stack switch that returns] in FiberStackSwitch.h.
#include "Kernel/FiberStackSwitch.h"

#include <cstdint>

#if !defined(__x86_64__)
#error "The emulated kernel engine's fiber stack switch is written for x86-64 (System V calling convention)"
#endif

// vexaEmulationSwitchStack(rdi: where to save the running stack pointer, rsi: stack pointer to
// continue on, rdx: value to hand over). The stack left holds, from its saved stack pointer up:
// r15, r14, r13, r12, rbx, rbp, the return address. The registers are read back with plain loads
// from the stack entered rather than popped: pops on a stack pointer just loaded wait for one
// another, so a stack top that has left the cache costs several misses in a row instead of one
// (a round-robin over 256 stacks measured 24 ns per switch with pops, 8 with loads).
//
// vexaEmulationFiberEntry is where the first switch to a prepared stack returns to: r12 holds the
// entry function (restored from the prepared frame) and rax the value handed over. The frame above
// it is the stack's top, so unwinders stop there (an undefined return address, rbp zero).
asm(R"(
    .text
    .p2align 4
    .globl vexaEmulationSwitchStack
    .hidden vexaEmulationSwitchStack
    .type vexaEmulationSwitchStack, @function
vexaEmulationSwitchStack:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    movq %rsp, (%rdi)
    movq 0(%rsi), %r15
    movq 8(%rsi), %r14
    movq 16(%rsi), %r13
    movq 24(%rsi), %r12
    movq 32(%rsi), %rbx
    movq 40(%rsi), %rbp
    leaq 48(%rsi), %rsp
    .cfi_def_cfa_offset 8
    movq %rdx, %rax
    ret
    .cfi_endproc
    .size vexaEmulationSwitchStack, .-vexaEmulationSwitchStack

    .p2align 4
    .hidden vexaEmulationFiberEntry
    .type vexaEmulationFiberEntry, @function
vexaEmulationFiberEntry:
    .cfi_startproc
    .cfi_undefined rip
    movq %rax, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size vexaEmulationFiberEntry, .-vexaEmulationFiberEntry
)");

extern "C" void vexaEmulationFiberEntry() __attribute__((visibility("hidden")));

namespace VexaEmulation {

void *prepareFiberStack(void *stackTop, void (*entry)(void *value)) {
    // The entry stub's call must find the stack 16-byte aligned, as after any call's return.
    auto top = reinterpret_cast<uintptr_t>(stackTop) & ~uintptr_t(15);
    void **frame = reinterpret_cast<void **>(top) - 7;
    frame[0] = nullptr;                                           // r15
    frame[1] = nullptr;                                           // r14
    frame[2] = nullptr;                                           // r13
    frame[3] = reinterpret_cast<void *>(entry);                   // r12: the entry function
    frame[4] = nullptr;                                           // rbx
    frame[5] = nullptr;                                           // rbp: the end of the frame chain
    frame[6] = reinterpret_cast<void *>(&vexaEmulationFiberEntry);  // where the first switch returns
    return frame;
}

}  // namespace VexaEmulation
