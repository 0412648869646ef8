#include "DeepLearning/Api/Training/Executors/NativeQueuedSigint.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>

using namespace Vexa;

namespace {

volatile std::sig_atomic_t callerHandlerCalls = 0;
extern "C" void countingCallerHandler(int) { callerHandlerCalls = callerHandlerCalls + 1; }

void (*currentSigintHandler())(int) {
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    return current.sa_handler;
}

// Installs the test's own SIGINT handler for the test and puts the previous one back afterwards.
class NativeQueuedSigint : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(detail::activeNativeQueuedSigintScopesForTests(), 0u);
        callerHandlerCalls = 0;
        previous = std::signal(SIGINT, &countingCallerHandler);
    }
    void TearDown() override { std::signal(SIGINT, previous); }

    void (*previous)(int) = nullptr;
};

TEST_F(NativeQueuedSigint, OverlappingRunsKeepTheHandlerUntilTheLastEndsInAnyOrder) {
    std::optional<NativeQueuedSigintScope> first(std::in_place);
    EXPECT_EQ(currentSigintHandler(), &handleNativeQueuedSigint);
    std::optional<NativeQueuedSigintScope> second(std::in_place);

    // The first run ends before the second: the second still trains under the handler.
    first.reset();
    EXPECT_EQ(currentSigintHandler(), &handleNativeQueuedSigint);
    std::raise(SIGINT);
    EXPECT_TRUE(second->interruptRequested());
    EXPECT_EQ(callerHandlerCalls, 0);

    second.reset();
    EXPECT_EQ(currentSigintHandler(), &countingCallerHandler);
    EXPECT_EQ(detail::activeNativeQueuedSigintScopesForTests(), 0u);
    std::raise(SIGINT);
    EXPECT_EQ(callerHandlerCalls, 1);
}

TEST_F(NativeQueuedSigint, ARunSeesOnlyInterruptsAfterItsStartAndAStartingRunClearsNoOtherRunsInterrupt) {
    NativeQueuedSigintScope early;
    std::raise(SIGINT);
    // A run starting after the Ctrl-C does not see it, and does not take it from the run that does.
    NativeQueuedSigintScope late;
    EXPECT_TRUE(early.interruptRequested());
    EXPECT_FALSE(late.interruptRequested());
    std::raise(SIGINT);
    EXPECT_TRUE(late.interruptRequested());
    EXPECT_TRUE(early.interruptRequested());
}

TEST_F(NativeQueuedSigint, RunsOnManyThreadsRestoreTheCallersDisposition) {
    std::vector<std::thread> runs;
    for (int i = 0; i < 8; ++i)
        runs.emplace_back([] {
            for (int repeat = 0; repeat < 200; ++repeat) {
                NativeQueuedSigintScope scope;
                EXPECT_EQ(currentSigintHandler(), &handleNativeQueuedSigint);
            }
        });
    for (std::thread &run : runs)
        run.join();
    EXPECT_EQ(currentSigintHandler(), &countingCallerHandler);
}

}  // namespace
