// The short poll every emulated runtime thread makes before it sleeps (Note [Worker spinning]).
#pragma once

#include <chrono>
#include <thread>

namespace VexaEmulation {

/// Polls `ready` for at most `window` and returns whether it became true: with a few pause
/// instructions between looks for the first microseconds (a hand-off that comes at once is seen
/// at once), then yielding between looks (on a loaded machine the processor goes to a thread that
/// has work, maybe the one this poll waits for).
template <typename Ready>
bool pollBriefly(std::chrono::nanoseconds window, Ready ready) {
    if (ready()) return true;
    constexpr auto pausing = std::chrono::microseconds(4);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        if (ready()) return true;
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= window) return false;
        if (spent >= pausing) std::this_thread::yield();
    }
}

}  // namespace VexaEmulation
