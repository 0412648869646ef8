// Hardware faults of device code become faults of the running block: an access to unmapped or
// protected memory (a guard page after a device allocation, freed device memory) and a trapped
// alignment check end the CUDA thread, and the launch fails as it would on a GPU.
#pragma once

#include <cuda_runtime.h>

#include <csetjmp>
#include <cstdint>
#include <string>

namespace VexaEmulation {

// Note [Device fault signals]: a runner arms its landing (sigsetjmp, no signal mask) while it runs
// CUDA threads and points `currentDeviceFaultLanding` at it whenever its stack is the one running;
// the scheduler's stack never has one. SIGSEGV, SIGBUS and SIGILL raised while a landing is current
// jump back to it (the handlers run with SA_NODEFER and restore the interrupted signal mask before
// the jump, so no signal stays blocked); any other signal of these kinds goes to the handler
// installed before (the sanitizers', or the default action).
struct DeviceFaultLanding {
    sigjmp_buf jump;
    int signal = 0;
    int code = 0;
    uintptr_t address = 0;
};

/// The landing of the CUDA thread running on this OS thread, or null outside device code.
extern __thread DeviceFaultLanding *currentDeviceFaultLanding __attribute__((tls_model("initial-exec")));

/// Installs the fault handlers once per process.
void installDeviceFaultHandlers();

/// The launch error a fault caught at `landing` stands for, and its description.
cudaError_t deviceFaultError(const DeviceFaultLanding &landing);
std::string deviceFaultMessage(const DeviceFaultLanding &landing);

}  // namespace VexaEmulation
