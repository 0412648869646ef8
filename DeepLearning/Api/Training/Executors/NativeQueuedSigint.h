// Ctrl-C during native queued training. While at least one run is active in the process, SIGINT is
// handled by a handler that only counts the signal; each run asks whether the count moved since the
// run began. See Note [One SIGINT handler for all runs].
#pragma once

#include <cstdint>

namespace Vexa {

/// The SIGINT handler of training runs: adds 1 to the process-wide interrupt generation and returns.
/// Safe in a signal context (a lock-free atomic add).
extern "C" void handleNativeQueuedSigint(int signalNumber);

/// The process-wide count of SIGINTs received while training runs were active.
uint64_t nativeQueuedSigintGeneration();

/// One run's hold on the process's SIGINT disposition. The first hold in the process installs
/// handleNativeQueuedSigint, the last one released restores the disposition that was in force
/// before the first; holds may end in any order and on any thread.
class NativeQueuedSigintScope {
   public:
    /// Installs the handler when no other run holds it; remembers the current generation, so the
    /// run sees only interrupts raised after this point. Throws std::runtime_error when the handler
    /// cannot be installed.
    NativeQueuedSigintScope();
    /// Releases the hold; the last one restores the saved disposition (errors are not reported).
    ~NativeQueuedSigintScope();

    NativeQueuedSigintScope(const NativeQueuedSigintScope &) = delete;
    NativeQueuedSigintScope &operator=(const NativeQueuedSigintScope &) = delete;

    /// True when a SIGINT arrived since this run began.
    bool interruptRequested() const;

   private:
    uint64_t startGeneration;
};

namespace detail {
/// The number of runs that currently hold the SIGINT handler.
uint64_t activeNativeQueuedSigintScopesForTests();
}  // namespace detail

}  // namespace Vexa
