// A counter that only grows, with a wake-up for threads that sleep until it reaches a value: a
// stream's completed operations, a host function's completion.
//
// Note [Waking only those who sleep]
// std::atomic<T>::notify_all on a value that is not 32 bits wide (a 64-bit counter, a bool) goes
// through a process-wide table of 16 shared words: every call writes a shared word, and when any
// thread of the process sleeps on an address of that table row, whatever it waits for, the call
// makes a futex wake that rouses all of them. A stream worker notified after every operation, so a
// batch of one through a small network paid some 25 futex wakes for the few threads that were really
// waiting, and threads sleeping on other streams woke for nothing. A ProgressCounter keeps the
// lowest value a sleeper waits for and wakes through a 32-bit word of its own: an advance that
// reaches no sleeper's value is one load more than a plain increment, and a wake reaches only the
// threads sleeping on this counter.
//
// No wake-up is lost. A sleeper reads the wake word, then lowers `wakeAt` to its value, then looks
// at the counter; an advance increments the counter, then reads `wakeAt`; all of it sequentially
// consistent. So either the advance sees the sleeper's value (and changes the wake word, so the
// sleep returns at once), or the sleeper's look sees the advance. An advance that wakes resets
// `wakeAt` before it changes the wake word, so every sleeper it erased from `wakeAt` wakes, looks
// again, and puts its value back if it still has to wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace VexaEmulation {

class ProgressCounter {
public:
    /// The current value.
    uint64_t load(std::memory_order order = std::memory_order_seq_cst) const { return value_.load(order); }

    /// Adds one and wakes the sleepers when it reaches the lowest value one of them waits for.
    void advance() {
        const uint64_t reached = value_.fetch_add(1, std::memory_order_seq_cst) + 1;
        if (reached < wakeAt_.load(std::memory_order_seq_cst)) return;
        wakeAt_.store(nobody, std::memory_order_seq_cst);
        wakeWord_.fetch_add(1, std::memory_order_seq_cst);
        wakeWord_.notify_all();
    }

    /// Returns once the value is at least `target`, sleeping until an advance reaches it.
    void waitUntilAtLeast(uint64_t target) {
        for (;;) {
            const uint32_t seen = wakeWord_.load(std::memory_order_seq_cst);
            uint64_t lowest = wakeAt_.load(std::memory_order_seq_cst);
            while (target < lowest && !wakeAt_.compare_exchange_weak(lowest, target, std::memory_order_seq_cst)) {
            }
            if (value_.load(std::memory_order_seq_cst) >= target) return;
            wakeWord_.wait(seen, std::memory_order_seq_cst);
        }
    }

private:
    static constexpr uint64_t nobody = std::numeric_limits<uint64_t>::max();

    std::atomic<uint64_t> value_{0};
    std::atomic<uint64_t> wakeAt_{nobody};  // the lowest value a sleeper waits for
    std::atomic<uint32_t> wakeWord_{0};     // changed by every wake; sleepers wait on it
};

}  // namespace VexaEmulation
