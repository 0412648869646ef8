// Which thread of a kernel's thread loop a hardware fault came from; see Note [The thread of a fault
// in a thread loop].
#include "Kernel/DeviceFaultSignals.h"
#include "Kernel/FiberSanitizer.h"
#include "Kernel/KernelBlockExecutor.h"

#include <csetjmp>

namespace VexaEmulation {

// Note [The thread of a fault in a thread loop]
// A kernel's thread loop writes the engine's record of the running thread before each thread. Where
// the kernel makes no call that could read the record, the compiler may keep that write out of the
// loop and run the threads side by side (Note [Built-in variables alias nothing] in the kernel
// compiler's BuiltinAliasPass.cpp): a hardware fault there, which the compiler cannot see coming,
// leaves the record naming an earlier thread, typically the loop's first. So a fault that lands while
// a thread loop runs starts a search: the loop's threads run again from its first, one at a time
// through the kernel's plain entry, each with its own record, until one faults. That thread and its
// fault are the ones reported. The block has faulted already, and a faulted launch's results are lost
// as on a GPU (the device's error stays until it is reset), so running some threads twice changes
// nothing a program can see.
// The search ends without a thread when one calls into the engine (a loop with such a call writes the
// record before each thread, as the call may read it, so the record is right), throws, or when every
// thread runs again without a fault (device code whose fault depends on what the first run left). The
// record and the first fault's report then stand.

namespace {

void recordThread(unsigned thread, uint3 dimension) {
    ::threadIdx.x = thread % dimension.x;
    ::threadIdx.y = thread / dimension.x % dimension.y;
    ::threadIdx.z = thread / dimension.x / dimension.y;
    Device::currentThreadState.linearThread = thread;
}

}  // namespace

void BlockExecutor::findThreadOfLoopFault(DeviceFaultLanding &faultLanding, const SanitizedFiber &fiber) {
    if (!threadLoopAttached_) return;
    const unsigned recorded = Device::currentThreadState.linearThread;
    DeviceFaultLanding *const landingBefore = currentDeviceFaultLanding;
    DeviceFaultLanding landing;
    faultSearchLanding_ = &landing;
    faultSearchThread_ = nextThread_;  // the loop's first thread: every thread before it had finished
    currentDeviceFaultLanding = &landing;
    const int outcome = sigsetjmp(landing.jump, 0);
    if (outcome == 0) {
        searchingLoopFault_ = true;
        const KernelTrampoline trampoline = entry_->trampoline;
        for (; faultSearchThread_ < threadCount_; ++faultSearchThread_) {
            recordThread(faultSearchThread_, blockDimension_);
            try {
                trampoline(entry_->function, parameters_);
            } catch (...) {
                break;
            }
        }
    } else {
        forgetAbandonedFrames(fiber);
    }
    searchingLoopFault_ = false;
    faultSearchLanding_ = nullptr;
    currentDeviceFaultLanding = landingBefore;
    if (outcome == faultSearchFaulted) {
        faultLanding.signal = landing.signal;
        faultLanding.code = landing.code;
        faultLanding.address = landing.address;
        recordThread(faultSearchThread_, blockDimension_);
    } else {
        recordThread(recorded, blockDimension_);
    }
}

void BlockExecutor::abandonFaultSearch() { siglongjmp(faultSearchLanding_->jump, faultSearchCalledTheEngine); }

}  // namespace VexaEmulation
