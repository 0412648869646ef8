// The callback thread and the host-function entry points (cudaLaunchHostFunc, cudaStreamAddCallback).
#include "Runtime/HostFunctions.h"

#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"
#include "Runtime/OperationDescriptions.h"
#include "Runtime/Streams.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace VexaEmulation {

namespace {

thread_local bool runningHostFunction = false;

struct CallbackTask {
    const std::function<void()> *work;
    std::atomic<bool> done{false};
};

struct CallbackThread {
    std::mutex mutex;
    std::condition_variable workAvailable;
    std::deque<CallbackTask *> tasks;
    bool started = false;
};

// Leaked on purpose (Note [Emulation lifetime]).
CallbackThread &callbackThread() {
    static auto *instance = new CallbackThread;
    return *instance;
}

void runCallbacks(CallbackThread *thread) {
    for (;;) {
        CallbackTask *task = nullptr;
        {
            std::unique_lock lock(thread->mutex);
            thread->workAvailable.wait(lock, [&] { return !thread->tasks.empty(); });
            task = thread->tasks.front();
            thread->tasks.pop_front();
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
        task->done.store(true);
        task->done.notify_all();
    }
}

}  // namespace

bool insideHostFunction() { return runningHostFunction; }

void runOnCallbackThread(const std::function<void()> &work) {
    CallbackThread &thread = callbackThread();
    CallbackTask task{&work};
    {
        std::lock_guard lock(thread.mutex);
        if (!thread.started) {
            std::thread(runCallbacks, &thread).detach();
            thread.started = true;
        }
        thread.tasks.push_back(&task);
    }
    thread.workAvailable.notify_one();
    while (!task.done.load()) task.done.wait(false);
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
