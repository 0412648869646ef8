// The argument block of a host function enqueued on a stream.
#pragma once

#include <atomic>
#include <exception>
#include <condition_variable>
#include <mutex>

namespace VexaImplementation {

/// Where a stream records the first exception thrown by one of its host functions.
struct HostFunctionFailureSlot {
    std::mutex mutex;
    std::exception_ptr failure;
};

/// Base of every host function's argument block. A derived block adds the function's inputs and
/// whatever must stay alive until the function has run (tensor handles, for example); it is
/// destroyed on a worker of the HostFunctionCleanupQueue after the function has returned or thrown,
/// so its destructor may call CUDA. The base members are filled by Stream::enqueueHostFunction.
class HostFunctionArgsBase {
   public:
    HostFunctionArgsBase() = default;
    virtual ~HostFunctionArgsBase() = default;
    HostFunctionArgsBase(const HostFunctionArgsBase &) = delete;
    HostFunctionArgsBase &operator=(const HostFunctionArgsBase &) = delete;

   private:
    friend class Stream;
    friend class HostFunctionCleanupQueue;

    void (*function)(void *) = nullptr;
    HostFunctionFailureSlot *failureSlot = nullptr;
    std::atomic<bool> completed{false};
    std::mutex completionMutex;
    /// Signalled under completionMutex once `completed` is set.
    std::condition_variable completion;
};

}  // namespace VexaImplementation
