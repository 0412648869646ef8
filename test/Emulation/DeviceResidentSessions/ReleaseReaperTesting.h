// What tests of batch releases on the CUDA host-function thread share: the calls that would wait or
// free memory there, and draining the release reaper.
#pragma once

#include "DeepLearning/Implementation/Data/Sessions/BatchReleaseReaper.h"
#include "VexaEmulation/TestHooks.h"

#include <cstdint>
#include <future>
#include <memory>

namespace VexaTest {

/// The calls an event wait or a tensor's release makes.
inline uint64_t memoryReleaseCalls() {
    uint64_t calls = 0;
    for (const char *call : {"cudaGetDevice", "cudaEventSynchronize", "cudaFree", "cudaFreeHost", "cudaHostUnregister"})
        calls += VexaEmulation::callCount(call);
    return calls;
}

/// Returns once every job posted to the reaper before it has run. The job owns what it signals, so
/// it may finish after the caller's frame is gone.
inline void drainReaper() {
    auto drained = std::make_shared<std::promise<void>>();
    std::future<void> done = drained->get_future();
    VexaImplementation::runOnBatchReleaseReaper([drained] { drained->set_value(); });
    done.wait();
}

}  // namespace VexaTest
