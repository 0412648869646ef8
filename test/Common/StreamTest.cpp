/*
 * Exercises stream handles on GPU 0, from creation and identity to the events that order one
 * stream after another. A default-constructed handle can only be asked whether it is initialized
 * and for its id; the other members tried here fail a check. Copies refer to the same underlying
 * CUDA stream, and the waiting functions rely on this to skip a stream that would wait for itself.
 * Library handles belong to the stream, with cuDNN handles further divided by calling thread.
 */
#include "Utilities/Common/Stream.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <barrier>
#include <thread>

using namespace VexaImplementation;
using namespace VexaTest;

TEST(Stream, IdentityAndPlacement) {
    const Stream uninitialized;
    EXPECT_FALSE(uninitialized.isInitialized());
    EXPECT_EQ(uninitialized.getId(), 0u);

    Stream first(0);
    // A CPU placement still yields a stream on a GPU, here number 0.
    Stream second(TensorPlacement(TensorPlacement::MemDevices::CPU));
    EXPECT_GE(first.getId(), 1u);
    // Ids are handed out consecutively, with 0 kept for uninitialized handles. Creating another
    // stream between these two would break the comparison.
    EXPECT_EQ(second.getId(), first.getId() + 1);
    EXPECT_EQ(second.getGpuNum(), 0);
    EXPECT_EQ(Stream(TensorPlacement(TensorPlacement::MemDevices::GPU, 0)).getGpuNum(), 0);
    EXPECT_STREQ(first.getObjectName(), "Stream");

    const Stream copy = first;
    EXPECT_TRUE(copy == first);
    EXPECT_FALSE(copy == second);
    // The copy converts to the same CUDA stream, so work queued through either handle lands in one
    // queue.
    EXPECT_EQ((cudaStream_t)copy, first.getStream());
    EXPECT_NE(first.getStream(), second.getStream());
}

TEST(Stream, UninitializedHandleFailsItsChecks) {
    Stream stream;
    Event event;
    // Each entry calls one member on the uninitialized stream. `waitEvent` is given an initialized
    // event, so that the stream is the only thing wrong with the call.
    const std::function<void()> members[] = {
        [&] { (void)stream.getGpuNum(); },       [&] { (void)stream.getStream(); },
        [&] { (void)(cudaStream_t)stream; },     [&] { stream.informIsStatic(); },
        [&] { (void)stream.getCudnnHandle(); },  [&] { (void)stream.getCublasHandle(); },
        [&] { (void)stream.getCublasLtHandle(); }, [&] { (void)stream.putEvent(); },
        [&] { stream.putEvent(event, false, false); }, [&] { stream.waitEvent(Event(0, false, false)); },
        [&] { stream.synchronize(); },           [&] { stream.rethrowHostFunctionFailure(); },
    };
    for (const auto &member : members) {
        const std::string text = thrownText(member);
        EXPECT_TRUE(isFailedCheck(text, "!uninitialized()")) << text;
    }
}

TEST(Stream, PutEventCreatesOrChecksTheEvent) {
    Stream stream(0);
    Event created;
    // The event is passed in uninitialized, so the call creates it with the requested flags and
    // stores it in the caller's variable.
    stream.putEvent(created, true, false);
    ASSERT_TRUE(created.isInitialized());
    EXPECT_TRUE(created.usesTiming());
    EXPECT_FALSE(created.usesBlockingSync());
    const uint64_t id = created.getId();
    stream.putEvent(created, true, false);
    EXPECT_EQ(created.getId(), id) << "an initialized event is recorded again, not recreated";

    struct Case {
        bool eventTiming, eventBlocking, timing, blocking;
        const char *condition;
    };
    // Each case differs from its event in one flag only, so the reported condition can come from
    // that flag alone. An existing event keeps its flags; a request for others is refused, not met
    // by a new event.
    const Case cases[] = {
        {false, false, true, false, "event.usesTiming() == enableTiming"},
        {false, false, false, true, "event.usesBlockingSync() == expectingHostToWaitOnThisOne"},
    };
    for (const Case &c : cases) {
        Event event(0, c.eventTiming, c.eventBlocking);
        const std::string text = thrownText([&] { stream.putEvent(event, c.timing, c.blocking); });
        EXPECT_TRUE(isFailedCheck(text, c.condition)) << text;
    }
    // This overload takes only the flags, timing first and blocking second, and returns the event
    // it recorded.
    const Event fresh = stream.putEvent(false, true);
    EXPECT_FALSE(fresh.usesTiming());
    EXPECT_TRUE(fresh.usesBlockingSync());
}

TEST(Stream, WaitForItselfRecordsNothing) {
    Stream stream(0);
    // A copy equals its original, so waiting for it would be the stream waiting for itself. The
    // event staying uninitialized shows that nothing was recorded.
    Stream copy = stream;
    Event event;
    stream.waitFor(copy, event);
    EXPECT_FALSE(event.isInitialized());

    Stream producer(0);
    stream.waitFor(producer, event);
    ASSERT_TRUE(event.isInitialized());
    const uint64_t id = event.getId();
    // The second wait finds the event already initialized and records into it again, so one
    // variable can serve repeated waits.
    stream.waitFor(producer, event);
    EXPECT_EQ(event.getId(), id) << "the caller's event is reused";
    EXPECT_TRUE(isFailedCheck(thrownText([&] { stream.waitFor(Stream(), event); }), "producer.isInitialized()"));
    stream.synchronize();
}

TEST(Stream, WaitForDistinctProducerStreamsWaitsOncePerProducer) {
    Stream consumer(0);
    Stream a(0);
    Stream b(0);
    std::vector<Event> events(4);
    // The last argument is the index where the walk begins. From index 1, the first `b` gets an
    // event, the second repeats a producer already waited for, and the consumer needs no wait for
    // its own work.
    detail::waitForDistinctProducerStreams(consumer, {a, b, b, consumer}, events, 1);
    // A is before the first logical producer; the second B and the consumer itself are skipped.
    EXPECT_FALSE(events[0].isInitialized());
    EXPECT_TRUE(events[1].isInitialized());
    EXPECT_FALSE(events[2].isInitialized());
    EXPECT_FALSE(events[3].isInitialized());

    struct Case {
        std::vector<Stream> producers;
        size_t numEvents;
        uint64_t firstLogicalProducer;
        Stream consumer;
        const char *condition;
    };
    // The range cases use index 3 with two producers and index 1 with none; an index equal to the
    // count would pass that check. In the last case the uninitialized producer sits at index 1,
    // where the walk begins, because one before it would be skipped.
    const Case cases[] = {
        {{a, b}, 1, 1, consumer, "producerStreams.size() == reusableEvents.size()"},
        {{a, b}, 2, 3, consumer, "firstLogicalProducer <= producerStreams.size()"},
        {{}, 0, 1, consumer, "firstLogicalProducer <= producerStreams.size()"},
        {{a, b}, 2, 1, Stream(), "consumer.isInitialized()"},
        {{a, Stream()}, 2, 1, consumer, "producer.isInitialized()"},
    };
    for (Case c : cases) {
        // Fresh events for each case, so none carries over from an earlier one.
        std::vector<Event> reusable(c.numEvents);
        const std::string text =
            thrownText([&] { detail::waitForDistinctProducerStreams(c.consumer, c.producers, reusable, c.firstLogicalProducer); });
        EXPECT_TRUE(isFailedCheck(text, c.condition)) << text;
    }
}

TEST(Stream, LibraryHandles) {
    Stream stream(0);
    EXPECT_NE(stream.getCublasLtHandle(), nullptr);
    // Compared after the checked getter has already returned a handle on the line above.
    EXPECT_EQ(stream.getCublasLtHandleUnchecked(), stream.getCublasLtHandle());
    const cublasHandle_t cublas = stream.getCublasHandle();
    EXPECT_NE(cublas, nullptr);
    EXPECT_EQ(stream.getCublasHandle(), cublas);

    // One cuDNN handle per calling thread, the same one on later calls.
    const cudnnHandle_t mine = stream.getCudnnHandle();
    EXPECT_EQ(stream.getCudnnHandle(), mine);
    cudnnHandle_t other = nullptr;
    cudnnHandle_t otherAgain = nullptr;
    std::thread thread([&] {
        other = stream.getCudnnHandle();
        otherAgain = stream.getCudnnHandle();
    });
    // The join makes the values written by the other thread visible here before they are compared.
    thread.join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mine);
    EXPECT_EQ(otherAgain, other);
}

TEST(Stream, ConcurrentFirstRequestsCreateOneHandlePerThread) {
    Stream stream(0);
    constexpr int numThreads = 4;
    // Holds the threads back until all four have arrived, so that their first requests overlap as
    // far as possible.
    std::barrier start(numThreads);
    // Each thread writes only the element with its own number, so the vectors need no lock; they
    // are read after the joins.
    std::vector<cudnnHandle_t> cudnn(numThreads);
    std::vector<cublasHandle_t> cublas(numThreads);
    std::vector<std::thread> threads;
    // The thread body takes `t` by value, because the loop changes it while earlier threads may
    // still be starting.
    for (int t = 0; t < numThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            cudnn[t] = stream.getCudnnHandle();
            cublas[t] = stream.getCublasHandle();
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < numThreads; ++t) {
        EXPECT_EQ(cublas[t], cublas[0]);
        // Compares every pair once, six for four threads: no two threads may share a cuDNN handle,
        // while the cuBLAS handle above is the same for all.
        for (int u = t + 1; u < numThreads; ++u)
            EXPECT_NE(cudnn[t], cudnn[u]);
    }
}

TEST(Stream, SynchronizeAndDeviceSynchronize) {
    Stream stream(0);
    stream.synchronize();
    Stream::deviceSynchronize(0);
    // The number is checked against the GPU count when the device is switched, so the request ends
    // as a failed check and not as a CUDA status.
    const std::string text = thrownText([] { Stream::deviceSynchronize(99); });
    EXPECT_TRUE(isFailedCheck(text, "newDeviceNum < numGpus")) << text;
}

TEST(Stream, AGpuNumberOutsideTheMachineIsRefused) {
    int numGpus = 0;
    ASSERT_EQ(cudaGetDeviceCount(&numGpus), cudaSuccess);
    // Covers both sides of the valid range and a number far outside it. On a machine with 2 GPUs
    // the text reads "from 0 to 1" for each, and -1 gets the same message as the numbers that are
    // too large.
    for (int gpu : {-1, numGpus, 99})
        EXPECT_EQ(thrownText([&] { Stream stream(gpu); }),
                  "Stream requires a GPU number from 0 to " + std::to_string(numGpus - 1) + " (this machine has " +
                      std::to_string(numGpus) + " GPUs), got " + std::to_string(gpu) + ".");
}
