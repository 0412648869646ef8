// Stream creation, ordering, synchronisation and teardown; see Stream.h.
#include "Utilities/Common/Stream.h"

#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/StreamState.h"

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {
std::atomic<uint64_t> nextStreamId{1};
}  // namespace

Stream::State::~State() {
    SharedOwnership::releaseReportingFailure("Stream", "release CUDA stream state", [this] {
        // Static streams live until process exit, when the CUDA runtime may already be gone.
        if (isStatic.load() || (cudaStream == nullptr && cudnnHandles.empty() && !cublasHandle.has_value() &&
                                !cublasLtHandle.has_value()))
            return;
        // Direct device calls: teardown must not throw, and restores the device itself.
        int previousGpu = 0;
        if (!VEXA_CHECK_STATUS_NOTHROW(cudaGetDevice(&previousGpu), "Stream", "cudaGetDevice before stream cleanup"))
            return;
        const bool switched = previousGpu != gpuNum;
        if (switched &&
            !VEXA_CHECK_STATUS_NOTHROW(cudaSetDevice(gpuNum), "Stream", "cudaSetDevice before stream cleanup"))
            return;
        StreamLibraryHandles::destroyLibraryHandles(*this);
        if (cudaStream != nullptr) {
            VEXA_CHECK_STATUS_NOTHROW(cudaStreamDestroy(cudaStream), "Stream", "cudaStreamDestroy");
            cudaStream = nullptr;
        }
        if (switched)
            VEXA_CHECK_STATUS_NOTHROW(cudaSetDevice(previousGpu), "Stream", "cudaSetDevice after stream cleanup");
    });
}

Stream::Stream(int32_t gpuNum) { construct(gpuNum); }

Stream::Stream(TensorPlacement placement)
    : Stream(placement.getMemDevice() == TensorPlacement::MemDevices::GPU ? placement.getDeviceNum() : 0) {}

void Stream::construct(int32_t gpuNum) {
    int numGpus = 0;
    VEXA_CHECK_STATUS(cudaGetDeviceCount(&numGpus));
    if (gpuNum < 0 || gpuNum >= numGpus)
        throw std::invalid_argument("Stream requires a GPU number from 0 to " + std::to_string(numGpus - 1) +
                                    " (this machine has " + std::to_string(numGpus) + " GPUs), got " +
                                    std::to_string(gpuNum) + ".");
    auto newState = std::make_shared<State>(gpuNum, nextStreamId.fetch_add(1));
    // Any failure below releases newState, whose teardown destroys what was already created.
    ScopedGpu scopedGpu(gpuNum);
    VEXA_CHECK_STATUS(cudaStreamCreateWithFlags(&newState->cudaStream, cudaStreamNonBlocking));
    StreamLibraryHandles::createCublasLtHandle(*newState);
    state = std::move(newState);
}

Stream::State &Stream::checkedState() const {
    VEXA_CHECK(!uninitialized());
    return *state;
}

uint64_t Stream::getId() const { return state != nullptr ? state->id : 0; }

int32_t Stream::getGpuNum() const {
    VEXA_CHECK(!uninitialized());
    return state->gpuNum;
}

cudaStream_t Stream::getStream() const {
    VEXA_CHECK(!uninitialized());
    return state->cudaStream;
}

Stream::operator cudaStream_t() const {
    VEXA_CHECK(!uninitialized());
    return state->cudaStream;
}

void Stream::informIsStatic() {
    VEXA_CHECK(!uninitialized());
    state->isStatic.store(true);
}

// Note [Records and waits keep the active device]
// An event is created with its GPU active (Event::construct switches to it), but recording it and
// waiting for it name an explicit stream, which carries its GPU: neither consults the calling
// thread's active device, so they do not switch it (two runtime calls each, several per batch).
Event Stream::putEvent(bool enableTiming, bool expectingHostToWaitOnThisOne) {
    VEXA_CHECK(!uninitialized());
    Event event(state->gpuNum, enableTiming, expectingHostToWaitOnThisOne);
    event.record(*this);
    return event;
}

void Stream::putEvent(Event &event, bool enableTiming, bool expectingHostToWaitOnThisOne) {
    VEXA_CHECK(!uninitialized());
    // Note [Records and waits keep the active device].
    if (event.isInitialized()) {
        VEXA_CHECK(event.getGpuNum() == state->gpuNum);
        VEXA_CHECK(event.usesTiming() == enableTiming);
        VEXA_CHECK(event.usesBlockingSync() == expectingHostToWaitOnThisOne);
    } else {
        event.construct(state->gpuNum, enableTiming, expectingHostToWaitOnThisOne);
    }
    event.record(*this);
}

void Stream::waitEvent(const Event &event) {
    VEXA_CHECK(!uninitialized());
    // Note [Records and waits keep the active device].
    VEXA_CHECK_STATUS(cudaStreamWaitEvent(state->cudaStream, event.getEvent(), 0));
}

void Stream::waitFor(Stream producer, Event &event) {
    VEXA_CHECK(!uninitialized());
    VEXA_CHECK(producer.isInitialized());
    // A stream already runs in order; waiting on itself would only cost an event.
    if (producer.state == state)
        return;
    producer.putEvent(event, false, false);
    waitEvent(event);
}

void Stream::synchronize() {
    VEXA_CHECK(!uninitialized());
    // Blocking sync: the waiting thread sleeps instead of spinning.
    Event event = putEvent(false, true);
    event.synchronize();
    rethrowHostFunctionFailure();
}

void Stream::deviceSynchronize(int32_t gpuNum) {
    ScopedGpu scopedGpu(gpuNum);
    VEXA_CHECK_STATUS(cudaDeviceSynchronize());
}

namespace detail {

void waitForDistinctProducerStreams(Stream &consumer, const std::vector<Stream> &producerStreams,
                                    std::vector<Event> &reusableEvents, uint64_t firstLogicalProducer) {
    VEXA_CHECK(producerStreams.size() == reusableEvents.size());
    VEXA_CHECK(firstLogicalProducer <= producerStreams.size());
    VEXA_CHECK(consumer.isInitialized());
    for (size_t j = firstLogicalProducer; j < producerStreams.size(); ++j) {
        const Stream &producer = producerStreams[j];
        VEXA_CHECK(producer.isInitialized());
        if (producer == consumer)
            continue;
        bool seenBefore = false;
        for (size_t k = firstLogicalProducer; k < j && !seenBefore; ++k) {
            const Stream &earlierProducer = producerStreams[k];
            VEXA_CHECK(earlierProducer.isInitialized());
            seenBefore = earlierProducer == producer;
        }
        if (!seenBefore)
            consumer.waitFor(producer, reusableEvents[j]);
    }
}

void recordCompletionAndWaitOnDistinctTargetStreams(Stream &producer, std::vector<Stream> &targets,
                                                    Event &completionEvent) {
    VEXA_CHECK(producer.isInitialized());
    for (size_t k = 0; k < targets.size(); ++k) {
        const Stream &target = targets[k];
        VEXA_CHECK(target.isInitialized());
        if (target == producer)
            continue;
        producer.putEvent(completionEvent, false, false);

        VEXA_CHECK(producer.isInitialized());
        VEXA_CHECK(completionEvent.isInitialized());
        for (size_t j = 0; j < targets.size(); ++j) {
            Stream &waiter = targets[j];
            VEXA_CHECK(waiter.isInitialized());
            if (waiter == producer)
                continue;
            bool seenBefore = false;
            for (size_t i = 0; i < j && !seenBefore; ++i) {
                const Stream &earlierTarget = targets[i];
                VEXA_CHECK(earlierTarget.isInitialized());
                seenBefore = earlierTarget == waiter;
            }
            if (!seenBefore)
                waiter.waitEvent(completionEvent);
        }
        return;
    }
}

}  // namespace detail

}  // namespace VexaImplementation
