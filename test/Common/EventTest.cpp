/*
 * Exercises the CUDA event handle on GPU 0, from construction and copying to timing between two
 * records. Events are built directly or recorded through a Stream. Copies share one underlying
 * event, and an empty handle fails its checks instead of reaching CUDA. Elapsed time needs two
 * events with timing enabled, the start recorded before the end.
 */
#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

TEST(Event, FlagsAndIdentity) {
    struct Case {
        bool timing;
        bool blockingSync;
    };
    // Zero marks the first round, which has no predecessor. Later ids must rise by exactly one, so
    // nothing else may create an event during the loop.
    uint64_t previousId = 0;
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        const Event event(0, c.timing, c.blockingSync);
        EXPECT_TRUE(event.isInitialized());
        EXPECT_EQ(event.getGpuNum(), 0);
        EXPECT_EQ(event.usesTiming(), c.timing);
        EXPECT_EQ(event.usesBlockingSync(), c.blockingSync);
        EXPECT_NE(event.getEvent(), nullptr);
        EXPECT_EQ((cudaEvent_t)event, event.getEvent());
        if (previousId != 0)
            EXPECT_EQ(event.getId(), previousId + 1);
        previousId = event.getId();
    }
}

TEST(Event, CopiesShareOneEventAndConstructReplacesIt) {
    Event event(0, false, false);
    const Event copy = event;
    EXPECT_EQ(copy.getEvent(), event.getEvent());
    EXPECT_EQ(copy.getId(), event.getId());
    // Constructing again gives this handle a new event, while the copy keeps the old one with its
    // id and flags.
    event.construct(0, true, false);
    EXPECT_NE(copy.getId(), event.getId());
    EXPECT_TRUE(event.usesTiming());
    EXPECT_FALSE(copy.usesTiming());
}

TEST(Event, UninitializedHandleFailsItsChecks) {
    Event event;
    EXPECT_FALSE(event.isInitialized());
    EXPECT_EQ(event.getId(), 0u);
    // The last entry passes a valid timed event as the start, so only the empty receiver can fail
    // the check.
    const std::function<void()> members[] = {
        [&] { (void)event.getEvent(); },     [&] { (void)(cudaEvent_t)event; }, [&] { (void)event.getGpuNum(); },
        [&] { (void)event.usesTiming(); },   [&] { (void)event.usesBlockingSync(); },
        [&] { event.synchronize(); },
        [&] { event.synchronizeAndReportElapsedTimeInMilliseconds(Event(0, true, false)); },
    };
    for (const auto &member : members) {
        const std::string text = thrownText(member);
        EXPECT_TRUE(isFailedCheck(text, "isInitialized()")) << text;
    }
}

TEST(Event, ElapsedTimeBetweenTwoRecords) {
    Stream stream(0);
    Event start = stream.putEvent(true, false);
    Event end = stream.putEvent(true, true);
    EXPECT_GE(end.synchronizeAndReportElapsedTimeInMilliseconds(start), 0.0f);

    // The end event is waited for before the start event is looked at.
    const std::string uninitializedStart =
        thrownText([&] { end.synchronizeAndReportElapsedTimeInMilliseconds(Event()); });
    EXPECT_TRUE(isFailedCheck(uninitializedStart, "isInitialized()")) << uninitializedStart;

    // Both handles are valid, so the checks pass and CUDA itself refuses the start event without
    // timing. The result is a status failure naming the call, not a failed check.
    Event untimed = stream.putEvent(false, false);
    const std::string withoutTiming = thrownText([&] { end.synchronizeAndReportElapsedTimeInMilliseconds(untimed); });
    EXPECT_TRUE(isStatusFailure(withoutTiming, "cudaEventElapsedTime(&milliseconds, startEvent, *this)"))
        << withoutTiming;
}
