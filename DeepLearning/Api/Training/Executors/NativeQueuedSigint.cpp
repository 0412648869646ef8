// Note [One SIGINT handler for all runs]
// Several runs may train at once on different threads. If each saved, replaced and restored the
// SIGINT disposition on its own, and each cleared one shared flag at its start, a run ending first
// would restore the default action while another still trains, and a run starting would wipe a
// Ctrl-C meant for one already training. So the disposition is owned by a counted installer under a
// mutex (first run in installs, last run out restores), and the handler never clears anything: it
// bumps a generation counter, and each run compares the counter with the value it saw at its start.
#include "DeepLearning/Api/Training/Executors/NativeQueuedSigint.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Vexa {

namespace {

std::atomic<uint64_t> gNativeQueuedSigintGeneration{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the SIGINT handler needs a lock-free counter");

struct SigintInstallation {
    std::mutex mutex;
    uint64_t activeRuns = 0;
    struct sigaction previous {};
};

SigintInstallation &sigintInstallation() {
    // Never destroyed: a run may still end while static objects are torn down at exit.
    static SigintInstallation *installation = new SigintInstallation();
    return *installation;
}

}  // namespace

extern "C" void handleNativeQueuedSigint(int) { gNativeQueuedSigintGeneration.fetch_add(1, std::memory_order_relaxed); }

uint64_t nativeQueuedSigintGeneration() { return gNativeQueuedSigintGeneration.load(std::memory_order_acquire); }

NativeQueuedSigintScope::NativeQueuedSigintScope() {
    SigintInstallation &installation = sigintInstallation();
    std::lock_guard<std::mutex> lock(installation.mutex);
    if (installation.activeRuns == 0) {
        struct sigaction action {};
        action.sa_handler = &handleNativeQueuedSigint;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (sigaction(SIGINT, &action, &installation.previous) != 0)
            throw std::runtime_error(std::string("Failed to install the training SIGINT handler: ") + std::strerror(errno));
    }
    ++installation.activeRuns;
    startGeneration = nativeQueuedSigintGeneration();
}

NativeQueuedSigintScope::~NativeQueuedSigintScope() {
    SigintInstallation &installation = sigintInstallation();
    std::lock_guard<std::mutex> lock(installation.mutex);
    if (--installation.activeRuns == 0)
        sigaction(SIGINT, &installation.previous, nullptr);
}

bool NativeQueuedSigintScope::interruptRequested() const { return nativeQueuedSigintGeneration() != startGeneration; }

uint64_t detail::activeNativeQueuedSigintScopesForTests() {
    SigintInstallation &installation = sigintInstallation();
    std::lock_guard<std::mutex> lock(installation.mutex);
    return installation.activeRuns;
}

}  // namespace Vexa
