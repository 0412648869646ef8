// Sleeping on a 32-bit atomic word and waking its sleepers with the kernel's futex calls.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace VexaEmulation {

// Note [Futex words]: the kernel engine's sleeps go straight to the futex calls rather than through
// std::atomic<T>::wait and notify. The library's notify skips the wake when a process-wide table of
// waiter counts says nobody waits, and that count is read after a plain store to the word, with
// nothing ordering the two: a store followed by a load of another word, which the processor may
// reorder. Whoever sleeps here states in the word itself that it sleeps, with a read-modify-write,
// and whoever changes the word with a read-modify-write learns from the old value whether to wake.
// A futex wait returns at once when the word no longer holds the expected value, so a wake can only
// be early, never lost; every caller looks at the word again.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is a plain 32-bit word");

/// Sleeps while `word` holds `expected` (or until a wake, a signal or a spurious return).
inline void futexWait(std::atomic<uint32_t> &word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

/// Wakes up to `count` threads sleeping on `word`.
inline void futexWake(std::atomic<uint32_t> &word, int count = INT_MAX) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace VexaEmulation
