// Tells AddressSanitizer and ThreadSanitizer when the kernel engine switches between fiber stacks;
// without it they take a fiber's frames for the OS thread's and report false errors (or miss real
// ones). Every call is empty in builds without the sanitizer it serves.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace VexaEmulation {

// Note [Fiber switch annotations]: every stack switch of the engine is bracketed by
// `beforeFiberSwitch` (on the stack being left, just before the switch) and `afterFiberSwitch` (on the
// stack entered, first thing after it). A fiber that leaves for good (its function returns) says so,
// so that AddressSanitizer drops its fake stack. The OS thread's own stack learns its bounds from the
// first switch back into it.
struct SanitizedFiber {
    const void *stackBottom = nullptr;  // lowest address of the stack (AddressSanitizer)
    size_t stackSize = 0;
    void *fakeStack = nullptr;          // AddressSanitizer's state of this fiber while it is switched out
    void *threadSanitizerFiber = nullptr;
};

/// Identity of the calling OS thread's own stack (the scheduler's), for switches back to it.
inline void adoptCurrentThreadFiber(SanitizedFiber &fiber) {
#if defined(__SANITIZE_THREAD__)
    fiber.threadSanitizerFiber = __tsan_get_current_fiber();
#else
    (void)fiber;
#endif
}

/// A fiber running on [stackBottom, stackBottom + stackSize), not entered yet.
inline void createSanitizedFiber(SanitizedFiber &fiber, const void *stackBottom, size_t stackSize) {
    fiber.stackBottom = stackBottom;
    fiber.stackSize = stackSize;
#if defined(__SANITIZE_THREAD__)
    fiber.threadSanitizerFiber = __tsan_create_fiber(0);
#endif
}

/// Releases a fiber created by createSanitizedFiber, just before its stack is unmapped. The redzones
/// AddressSanitizer marked for frames that ran there are cleared too: memory mapped at those
/// addresses later (a host allocation) would otherwise be reported as a stack underflow.
inline void destroySanitizedFiber(SanitizedFiber &fiber) {
#if defined(__SANITIZE_ADDRESS__)
    if (fiber.stackBottom != nullptr) __asan_unpoison_memory_region(fiber.stackBottom, fiber.stackSize);
#endif
#if defined(__SANITIZE_THREAD__)
    if (fiber.threadSanitizerFiber) __tsan_destroy_fiber(fiber.threadSanitizerFiber);
#endif
    fiber = SanitizedFiber{};
}

inline void beforeFiberSwitch(SanitizedFiber &from, const SanitizedFiber &to, bool leavingForGood = false) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(leavingForGood ? nullptr : &from.fakeStack, to.stackBottom, to.stackSize);
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(to.threadSanitizerFiber, 0);
#endif
    (void)from, (void)to, (void)leavingForGood;
}

/// `self` is the fiber now running; `from`, when given, learns the bounds of the stack just left.
inline void afterFiberSwitch(SanitizedFiber &self, SanitizedFiber *from = nullptr) {
#if defined(__SANITIZE_ADDRESS__)
    const void *bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(self.fakeStack, &bottom, &size);
    if (from) {
        from->stackBottom = bottom;
        from->stackSize = size;
    }
#endif
    (void)self, (void)from;
}

/// First thing at a fault landing on `fiber`'s stack (Note [Device fault signals]): the jump there
/// left from the fault handler, which runs on the alternate signal stack, and AddressSanitizer's own
/// clean-up of a jump does not recognise that stack as this fiber's, so the frames the jump abandoned
/// keep their redzone markings. A frame later built at those addresses relies on finding its bytes
/// unmarked and would be reported as overflowing: clear everything below the running frame.
[[gnu::always_inline]] inline void forgetAbandonedFrames(const SanitizedFiber &fiber) {
#if defined(__SANITIZE_ADDRESS__)
    char *stackPointer;
    asm volatile("movq %%rsp, %0" : "=r"(stackPointer));
    char *bottom = static_cast<char *>(const_cast<void *>(fiber.stackBottom));
    if (bottom != nullptr && stackPointer > bottom)
        __asan_unpoison_memory_region(bottom, static_cast<size_t>(stackPointer - bottom));
#else
    (void)fiber;
#endif
}

}  // namespace VexaEmulation
