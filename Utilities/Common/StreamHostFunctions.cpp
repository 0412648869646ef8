// Host functions in stream order and the failures they record; see Stream.h.
#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/StreamState.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

// Note [Enqueue order of host functions]
// Once cudaLaunchHostFunc has returned, the runtime holds the block's address and will run the
// function on it; from then on the block must reach the cleanup queue, because handing it back to
// the caller would let the caller destroy memory the callback still uses. So the queue slot (and
// the list node that carries the entry) is taken before the launch, where failing is harmless, and
// the hand-over after the launch cannot fail. If the launch itself fails, the slot is given back
// and the block stays with the caller, as it was.
void Stream::enqueueHostFunctionBlock(void (*function)(void *), std::unique_ptr<HostFunctionArgsBase> &args) {
    VEXA_CHECK(function != nullptr);
    VEXA_CHECK(args != nullptr);
    VEXA_CHECK(!uninitialized());
    HostFunctionCleanupQueue &cleanup = HostFunctionCleanupQueue::instance();
    cleanup.prepareDeviceProbe(getGpuNum());
    HostFunctionCleanupQueue::Reservation reservation = cleanup.reserve();
    args->function = function;
    args->failureSlot = &state->hostFunctionFailure;
    try {
        VEXA_CHECK_STATUS(cudaLaunchHostFunc(*this, &Stream::hostFunctionTrampoline, args.get()));
    } catch (...) {
        // The block goes back to the caller as it was built, so it can be enqueued again.
        args->function = nullptr;
        args->failureSlot = nullptr;
        throw;
    }
    reservation.commit(*this, std::move(args));
    VEXA_CHECK(args == nullptr);
}

void Stream::hostFunctionTrampoline(void *userData) {
    auto *args = static_cast<HostFunctionArgsBase *>(userData);
    if (args == nullptr) {
        // Nobody can be told on this thread; nothing was run and there is no block to release.
        SharedOwnership::reportCleanupFailure("Stream", "run host function", "null argument block");
        return;
    }
    if (args->function == nullptr || args->failureSlot == nullptr) {
        SharedOwnership::reportCleanupFailure("Stream", "run host function", "argument block without function or failure slot");
        if (args->failureSlot != nullptr) {
            std::lock_guard<std::mutex> lock(args->failureSlot->mutex);
            if (!args->failureSlot->failure)
                args->failureSlot->failure =
                    std::make_exception_ptr(std::logic_error("Vexa host function ran without a function."));
        }
    } else {
        try {
            // The function receives the address of the most-derived block.
            args->function(dynamic_cast<void *>(args));
        } catch (...) {
            std::lock_guard<std::mutex> lock(args->failureSlot->mutex);
            // The first failure is kept until it is rethrown; later ones are dropped.
            if (!args->failureSlot->failure)
                args->failureSlot->failure = std::current_exception();
        }
    }
    std::lock_guard<std::mutex> lock(args->completionMutex);
    args->completed.store(true);
    args->completion.notify_all();
}

void Stream::rethrowHostFunctionFailure() {
    VEXA_CHECK(!uninitialized());
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(state->hostFunctionFailure.mutex);
        failure = std::exchange(state->hostFunctionFailure.failure, nullptr);
    }
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace VexaImplementation
