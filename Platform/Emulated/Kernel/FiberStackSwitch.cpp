// The first context of a fresh fiber stack; see Note [Stack switch by a jump] in FiberStackSwitch.h.
#include "Kernel/FiberStackSwitch.h"

#include <cstdint>

namespace VexaEmulation {

FiberContext prepareFiberContext(void *stackTop, void (*entry)(void *value)) {
    // The first switch jumps straight to `entry` with the stack laid out as right after a call: the
    // stack pointer 8 bytes below a 16-byte boundary, pointing at a return address. That address and
    // rbp are zero, so unwinders and frame-pointer walks stop at this frame.
    auto top = reinterpret_cast<uintptr_t>(stackTop) & ~uintptr_t(15);
    void **returnAddress = reinterpret_cast<void **>(top) - 1;
    *returnAddress = nullptr;
    FiberContext context;
    context.stackPointer = returnAddress;
    context.resumeAddress = reinterpret_cast<const void *>(entry);
    return context;
}

}  // namespace VexaEmulation
