// Fault handlers of device code; see Note [Device fault signals] in DeviceFaultSignals.h.
#include "Kernel/DeviceFaultSignals.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <mutex>

namespace VexaEmulation {

__thread DeviceFaultLanding *currentDeviceFaultLanding __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

constexpr int caughtSignals[] = {SIGSEGV, SIGBUS, SIGILL};
struct sigaction previousActions[3];

int slotOf(int signal) {
    for (int i = 0; i < 3; ++i)
        if (caughtSignals[i] == signal) return i;
    return -1;
}

void onFault(int signal, siginfo_t *info, void *context) {
    if (DeviceFaultLanding *landing = currentDeviceFaultLanding) {
        currentDeviceFaultLanding = nullptr;
        landing->signal = signal;
        landing->code = info ? info->si_code : 0;
        landing->address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
        // Leaving by a jump skips the mask restore of a normal return, and the landing keeps no mask.
        // Our own handlers block nothing, but a handler reached through a wrapper (ThreadSanitizer's
        // runs ours with every signal blocked) would leave this thread's signals blocked, and a later
        // fault of device code here would then end the process: restore the interrupted mask.
        if (context) pthread_sigmask(SIG_SETMASK, &static_cast<const ucontext_t *>(context)->uc_sigmask, nullptr);
        siglongjmp(landing->jump, 1);
    }
    // Not device code: what happened before us happens now.
    const int slot = slotOf(signal);
    const struct sigaction &previous = previousActions[slot < 0 ? 0 : slot];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: returning re-runs the faulting instruction, which then ends the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
}

}  // namespace

void installDeviceFaultHandlers() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        for (int i = 0; i < 3; ++i) {
            struct sigaction action {};
            action.sa_sigaction = onFault;
            action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            if (sigaction(caughtSignals[i], &action, &previousActions[i]) != 0)
                std::fprintf(stderr, "Vexa warning: the emulated kernel engine could not install its handler of "
                                     "signal %d; faults of device code will end the process\n",
                             caughtSignals[i]);
        }
    });
}

cudaError_t deviceFaultError(const DeviceFaultLanding &landing) {
    // Device code traps on a misaligned typed access (its alignment check, cmake/PlatformEmulated.cmake).
    if (landing.signal == SIGILL || (landing.signal == SIGBUS && landing.code == BUS_ADRALN))
        return cudaErrorMisalignedAddress;
    return cudaErrorIllegalAddress;
}

std::string deviceFaultMessage(const DeviceFaultLanding &landing) {
    char address[32];
    std::snprintf(address, sizeof(address), "0x%llx", static_cast<unsigned long long>(landing.address));
    switch (deviceFaultError(landing)) {
    case cudaErrorMisalignedAddress: return "misaligned memory access (a trapped alignment check)";
    default:
        // A general-protection fault (an address the processor refuses outright) carries no address.
        if (landing.signal == SIGSEGV && landing.code == SI_KERNEL) return "invalid memory access";
        return std::string("invalid memory access at address ") + address;
    }
}

}  // namespace VexaEmulation
