// The callback thread and the host-function entry points (cudaLaunchHostFunc, cudaStreamAddCallback).
#include "Runtime/HostFunctions.h"

#include "Runtime/BriefPoll.h"
#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"
#include "Runtime/OperationDescriptions.h"
#include "Runtime/ProgressCounter.h"
#include "Runtime/Streams.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace VexaEmulation {

namespace {

// Read by every entry point's gate; initial-exec like the current device (EmulatedDevices.cpp).
thread_local bool runningHostFunction __attribute__((tls_model("initial-exec"))) = false;

constexpr auto callbackPoll = std::chrono::microseconds(30);

struct CallbackTask {
    const std::function<void()> *work = nullptr;
    ProgressCounter done;  // 1 once the work has run (Note [Waking only those who sleep])
};

struct CallbackThread {
    std::mutex mutex;
    std::condition_variable workAvailable;
    std::deque<std::shared_ptr<CallbackTask>> tasks;
    std::atomic<size_t> pending{0};
    bool started = false;
    bool sleeping = false;
};

// Leaked on purpose (Note [Emulation lifetime]).
CallbackThread &callbackThread() {
    static auto *instance = new CallbackThread;
    return *instance;
}

void runCallbacks(CallbackThread *thread) {
    for (;;) {
        // Shared with the waiting runner, which may return as soon as it sees `done`.
        std::shared_ptr<CallbackTask> task;
        // Note [Worker spinning] in Streams.cpp: poll briefly before sleeping.
        pollBriefly(callbackPoll, [&] { return thread->pending.load(std::memory_order_acquire) != 0; });
        {
            std::unique_lock lock(thread->mutex);
            thread->sleeping = true;
            thread->workAvailable.wait(lock, [&] { return !thread->tasks.empty(); });
            thread->sleeping = false;
            task = thread->tasks.front();
            thread->tasks.pop_front();
            thread->pending.fetch_sub(1, std::memory_order_relaxed);
        }
        runningHostFunction = true;
        try {
            (*task->work)();
        } catch (...) {
            // A host function is a C callback: an exception escaping it has nowhere to go. It is
            // reported and dropped rather than ending the process.
            std::fprintf(stderr, "Vexa emulated GPU: an exception escaped a host function and was dropped\n");
        }
        runningHostFunction = false;
        task->done.advance();
    }
}

}  // namespace

bool insideHostFunction() { return runningHostFunction; }

void runOnCallbackThread(const std::function<void()> &work) {
    CallbackThread &thread = callbackThread();
    auto task = std::make_shared<CallbackTask>();
    task->work = &work;
    {
        std::lock_guard lock(thread.mutex);
        if (!thread.started) {
            std::thread(runCallbacks, &thread).detach();
            thread.started = true;
        }
        thread.tasks.push_back(task);
        thread.pending.fetch_add(1, std::memory_order_release);
        if (thread.sleeping) thread.workAvailable.notify_one();
    }
    if (!pollBriefly(callbackPoll, [&] { return task->done.load(std::memory_order_acquire) != 0; }))
        task->done.waitUntilAtLeast(1);
}

}  // namespace VexaEmulation

using namespace VexaEmulation;

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void *userData) {
    VEXA_CUDA_ENTRY_POINT();
    if (fn == nullptr) return recordError(cudaErrorInvalidValue);
    StreamPointer state;
    if (cudaError_t error = resolveStream(stream, state); error != cudaSuccess) return recordError(error);
    StreamOperation operation;
    operation.kind = OperationKind::HostFunction;
    operation.description = std::make_shared<HostFunctionDescription>(HostFunctionDescription{fn, userData});
    operation.execute = [fn, userData] {
        runOnCallbackThread([fn, userData] { fn(userData); });
        return cudaSuccess;
    };
    return recordError(enqueue(state, stream, std::move(operation)));
}

cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void *userData,
                                  unsigned int flags) {
    VEXA_CUDA_ENTRY_POINT();
    if (callback == nullptr || flags != 0) return recordError(cudaErrorInvalidValue);
    StreamPointer state;
    if (cudaError_t error = resolveStream(stream, state); error != cudaSuccess) return recordError(error);
    StreamOperation operation;
    operation.kind = OperationKind::HostFunction;
    operation.execute = [callback, userData, stream, device = state->device] {
        cudaError_t status = stickyError(device);
        runOnCallbackThread([&] { callback(stream, status, userData); });
        return cudaSuccess;
    };
    return recordError(enqueue(state, stream, std::move(operation)));
}
