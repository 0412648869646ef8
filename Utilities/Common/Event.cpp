// CUDA events; see Event.h.
#include "Utilities/Common/Event.h"

#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"

#include <atomic>

namespace VexaImplementation {

namespace {
// Ids start at 1 so that getId can return 0 for a handle without state; fetch_add keeps them
// distinct when several threads create events at once.
std::atomic<uint64_t> nextEventId{1};
}  // namespace

// The one owner of the CUDA event, held by shared_ptr from every copy of a handle. It cannot be
// copied, because two States with the same cudaEvent would destroy it twice.
struct Event::State {
    State(int32_t gpuNum, bool timing, bool blockingSync, uint64_t id)
        : gpuNum(gpuNum), timing(timing), blockingSync(blockingSync), id(id) {}
    ~State();
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    int32_t gpuNum;
    cudaEvent_t cudaEvent = nullptr;
    bool timing;
    bool blockingSync;
    uint64_t id;
};

// Teardown never throws and never leaves another GPU active: the event is destroyed on its own GPU
// with direct device calls, and every failure becomes one cleanup line.
Event::State::~State() {
    SharedOwnership::releaseReportingFailure("Event", "release CUDA event", [this] {
        // The State exists before its event does, so this is null when creation failed in
        // construct.
        if (cudaEvent == nullptr)
            return;
        int previousGpu = 0;
        if (!VEXA_CHECK_STATUS_NOTHROW(cudaGetDevice(&previousGpu), "Event", "cudaGetDevice before cudaEventDestroy"))
            return;
        if (previousGpu == gpuNum) {
            VEXA_CHECK_STATUS_NOTHROW(cudaEventDestroy(cudaEvent), "Event", "cudaEventDestroy");
            return;
        }
        if (!VEXA_CHECK_STATUS_NOTHROW(cudaSetDevice(gpuNum), "Event", "cudaSetDevice before cudaEventDestroy"))
            return;
        // Both calls run before either status is checked, so a failed destroy still puts the
        // caller's GPU back.
        const cudaError_t destroyStatus = cudaEventDestroy(cudaEvent);
        const cudaError_t restoreStatus = cudaSetDevice(previousGpu);
        VEXA_CHECK_STATUS_NOTHROW(destroyStatus, "Event", "cudaEventDestroy");
        VEXA_CHECK_STATUS_NOTHROW(restoreStatus, "Event", "cudaSetDevice after cudaEventDestroy");
    });
}

Event::Event(int32_t gpuNum, bool enableTiming, bool expectingHostToWaitOnThisOne) {
    construct(gpuNum, enableTiming, expectingHostToWaitOnThisOne);
}

void Event::construct(int32_t gpuNum, bool enableTiming, bool expectingHostToWaitOnThisOne) {
    ScopedGpu scopedGpu(gpuNum);
    unsigned int flags = 0;
    if (expectingHostToWaitOnThisOne)
        flags |= cudaEventBlockingSync;
    // CUDA events record timing by default, so the flag is set for the negative case. With
    // enableTiming false and a waiting host, both flags are passed.
    if (!enableTiming)
        flags |= cudaEventDisableTiming;
    // The event is created into a local State and swapped in last. If creation fails, the local
    // State is dropped and the handle's member is untouched.
    auto newState = std::make_shared<State>(gpuNum, enableTiming, expectingHostToWaitOnThisOne, nextEventId.fetch_add(1));
    VEXA_CHECK_STATUS(cudaEventCreateWithFlags(&newState->cudaEvent, flags));
    state = std::move(newState);
}

uint64_t Event::getId() const { return state != nullptr ? state->id : 0; }

cudaEvent_t Event::getEvent() const {
    VEXA_CHECK(isInitialized());
    return state->cudaEvent;
}

Event::operator cudaEvent_t() const {
    VEXA_CHECK(isInitialized());
    return state->cudaEvent;
}

int32_t Event::getGpuNum() const {
    VEXA_CHECK(isInitialized());
    return state->gpuNum;
}

bool Event::usesTiming() const {
    VEXA_CHECK(isInitialized());
    return state->timing;
}

bool Event::usesBlockingSync() const {
    VEXA_CHECK(isInitialized());
    return state->blockingSync;
}

void Event::record(const Stream &stream) {
    // The stream's own check comes first, then this event's.
    (void)static_cast<cudaStream_t>(stream);
    VEXA_CHECK_STATUS(cudaEventRecord(getEvent(), stream));
}

void Event::synchronize() {
    VEXA_CHECK(isInitialized());
    ScopedGpu scopedGpu(state->gpuNum);
    VEXA_CHECK_STATUS(cudaEventSynchronize(state->cudaEvent));
}

float Event::synchronizeAndReportElapsedTimeInMilliseconds(const Event &startEvent) {
    VEXA_CHECK(isInitialized());
    // Only this event is waited for. The start event must already be recorded and complete by
    // then, as it is when recorded earlier on the same stream; otherwise CUDA reports an error and
    // the check fails.
    synchronize();
    float milliseconds = 0.0f;
    VEXA_CHECK_STATUS(cudaEventElapsedTime(&milliseconds, startEvent, *this));
    return milliseconds;
}

}  // namespace VexaImplementation
