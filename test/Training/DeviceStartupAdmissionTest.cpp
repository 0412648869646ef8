// Device start-up admission without a GPU: every completion passes its own measured free bytes, and
// each test works on device numbers that no other test uses, since the admission state of a device
// lives for the whole process.
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Training/DeviceStartupCoordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace VexaImplementation;

namespace {

// 2^40 bytes, far above the 2^31 that the safety reserve test below finds to be enough, so a
// completion passing this value is not refused for lack of memory.
constexpr uint64_t plentyOfFreeBytes = 1ull << 40;

// The counter never hands out the same number twice in a process, so a test that is repeated in
// one run also starts on a device with no models and no tickets.
int32_t unusedDevice() {
    static std::atomic<int32_t> next{1000};
    return next++;
}

/// The what() text when `function` throws an `Exception`; otherwise a marker that says what happened.
template <typename Exception>
std::string textOf(const std::function<void()> &function) {
    // Turning every outcome into a string lets one comparison check both the type and the text.
    // The handler takes a reference to the base, so derived exceptions match as well.
    try {
        function();
    } catch (const Exception &error) {
        return error.what();
    } catch (...) {
        return "<another exception>";
    }
    return "<no exception>";
}

// The turn ends with the completion, but the model stays counted as loaded for as long as the
// returned lease is held. A caller that drops the result has no model left.
std::shared_ptr<DeviceModelResidencyLease> startModel(int32_t device) {
    return acquireDeviceStartupGuard(device).completeAndTrackModel(plentyOfFreeBytes);
}

// Takes a turn just to read the count and gives it back at the end of the statement. It therefore
// waits for a turn held by another thread, and throws if the calling thread holds one for this
// device. Used at the end of a test, it also shows that no turn or ticket was left behind.
uint64_t loadedModels(int32_t device) { return acquireDeviceStartupGuard(device).getLoadedModelCount(); }

// The first text belongs to a reservation whose ticket is gone, the other two to a guard whose
// turn has ended.
const std::string consumed = "Device startup reservation has already been consumed.";
const std::string released = "Device startup transaction has already been released.";
const std::string countInactive = "Loaded-model count requires an active device startup transaction.";

// Both ways in, taking a ticket and acquiring at once, have to check the number themselves.
TEST(DeviceStartupAdmission, NegativeDeviceNumbersAreRejected) {
    const std::string expected = "Device startup requires a non-negative CUDA device number.";
    EXPECT_EQ(textOf<std::invalid_argument>([] { reserveDeviceStartupTurn(-1); }), expected);
    EXPECT_EQ(textOf<std::invalid_argument>([] { acquireDeviceStartupGuard(-7); }), expected);
}

TEST(DeviceStartupAdmission, TicketsAreServedInReservationOrderWhateverOrderTheThreadsRunIn) {
    const int32_t device = unusedDevice();
    constexpr int startUps = 8;
    // All tickets are taken here, one after another on this thread, so index i is also the
    // position in the queue.
    std::vector<DeviceStartupReservation> reservations;
    for (int i = 0; i < startUps; ++i)
        reservations.push_back(reserveDeviceStartupTurn(device));

    // Guards servedOrder, holders and mostHolders while the threads run; after the joins they are
    // read without it.
    std::mutex orderMutex;
    std::vector<int> servedOrder;
    int holders = 0;
    int mostHolders = 0;
    std::vector<std::thread> threads;
    // The threads start in reverse, the last ticket first, so an implementation that served
    // threads by arrival would tend to record the wrong order.
    for (int i = startUps - 1; i >= 0; --i)
        threads.emplace_back([&, i, reservation = std::move(reservations[i])]() mutable {
            // Blocks until every earlier ticket has been served or given up.
            DeviceStartupGuard guard = reservation.acquire();
            {
                std::lock_guard<std::mutex> lock(orderMutex);
                servedOrder.push_back(i);
                // If two threads ever held the turn together, holders would reach 2 here and
                // mostHolders would keep that value.
                mostHolders = std::max(mostHolders, ++holders);
            }
            std::this_thread::yield();  // room for an overlapping turn to show
            {
                std::lock_guard<std::mutex> lock(orderMutex);
                // Must come before complete(): that call passes the turn on, and the next thread
                // could otherwise count itself in while this one is still counted.
                --holders;
            }
            guard.complete(plentyOfFreeBytes);
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(servedOrder, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(mostHolders, 1);
}

TEST(DeviceStartupAdmission, PendingReservationsThatAreGivenUpAreSkipped) {
    const int32_t device = unusedDevice();
    {  // abandoned while it is the serving ticket
        DeviceStartupReservation first = reserveDeviceStartupTurn(device);
        DeviceStartupReservation second = reserveDeviceStartupTurn(device);
        first.abandon();
        // Giving up a ticket twice must have no further effect; in particular it may not skip the
        // second ticket.
        first.abandon();
        second.acquire().complete(plentyOfFreeBytes);
    }
    {  // abandoned ahead of the serving ticket, then skipped when the serving ticket reaches it
        DeviceStartupReservation first = reserveDeviceStartupTurn(device);
        DeviceStartupReservation ahead = reserveDeviceStartupTurn(device);
        DeviceStartupReservation third = reserveDeviceStartupTurn(device);
        ahead.abandon();
        // Passing the turn on has to step over the abandoned ticket, or the third acquire would
        // wait forever.
        first.acquire().complete(plentyOfFreeBytes);
        third.acquire().complete(plentyOfFreeBytes);
    }
    {  // destroyed, and assigned over, while pending
        DeviceStartupReservation first = reserveDeviceStartupTurn(device);
        DeviceStartupReservation second = reserveDeviceStartupTurn(device);
        DeviceStartupReservation third = reserveDeviceStartupTurn(device);
        DeviceStartupReservation fourth = reserveDeviceStartupTurn(device);
        { DeviceStartupReservation dropped = std::move(first); }
        second = std::move(fourth);  // gives the second ticket up and takes the fourth
        // After the assignment `second` holds the fourth ticket, so `third` is now ahead of it.
        // Acquiring them the other way round would make this thread wait for a ticket that only it
        // can serve.
        third.acquire().releaseTurn();
        second.acquire().releaseTurn();
    }
    // Destroying the acquired reservations above changed nothing: the next ticket is served at once.
    EXPECT_EQ(loadedModels(device), 0u);
}

TEST(DeviceStartupAdmission, AReservationIsAcquiredAtMostOnce) {
    const int32_t device = unusedDevice();
    DeviceStartupReservation acquired = reserveDeviceStartupTurn(device);
    // The temporary guard is released at once, so the second acquire fails because the ticket is
    // used up, not because a turn is still held.
    acquired.acquire().releaseTurn();
    EXPECT_EQ(textOf<std::logic_error>([&] { acquired.acquire(); }), consumed);

    DeviceStartupReservation abandoned = reserveDeviceStartupTurn(device);
    abandoned.abandon();
    EXPECT_EQ(textOf<std::logic_error>([&] { abandoned.acquire(); }), consumed);

    // Moving transfers the ticket: the source behaves as consumed, while the target can still be
    // acquired. It has to be, or given up, before later tickets are served.
    DeviceStartupReservation movedFrom = reserveDeviceStartupTurn(device);
    DeviceStartupReservation movedTo = std::move(movedFrom);
    EXPECT_EQ(textOf<std::logic_error>([&] { movedFrom.acquire(); }), consumed);
    movedTo.acquire().releaseTurn();
}

TEST(DeviceStartupAdmission, AnAbandonGoesThroughWhileTheTurnHolderWaitsForAModelRelease) {
    const int32_t device = unusedDevice();
    // Gives the holder something to wait for; a wait with no retryable model throws instead of
    // blocking.
    std::shared_ptr<DeviceModelResidencyLease> otherModel = startModel(device);
    DeviceStartupGuard holder = acquireDeviceStartupGuard(device);
    // Both tickets queue behind the holder's turn, so the abandon concerns a ticket that is not
    // being served yet.
    DeviceStartupReservation ahead = reserveDeviceStartupTurn(device);
    DeviceStartupReservation next = reserveDeviceStartupTurn(device);

    std::latch abandoned(1);
    std::thread abandoner([&] {
        ahead.abandon();
        abandoned.count_down();
    });
    // The model goes only after the abandon has gone through, so the wait below can end only if the
    // abandon got the device's mutex while the holder waited.
    std::thread releaser([&] {
        abandoned.wait();
        otherModel.reset();
    });
    // An empty callback is allowed, and the null placement means that no loaded model is left out
    // as the caller's own.
    holder.waitForModelRelease({}, nullptr);
    abandoner.join();
    releaser.join();

    // Needs a thread of its own: acquiring on this one, which holds the turn, would throw. It is
    // served once the holder completes and the abandoned ticket has been skipped.
    std::thread starter([&] { next.acquire().complete(plentyOfFreeBytes); });
    holder.complete(plentyOfFreeBytes);
    starter.join();
    EXPECT_EQ(loadedModels(device), 0u);
}

TEST(DeviceStartupAdmission, AGuardGivesItsTurnBackWhenDestroyedMovedFromOrAssignedOver) {
    const int32_t device = unusedDevice();
    { DeviceStartupGuard guard = acquireDeviceStartupGuard(device); }

    DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
    DeviceStartupGuard movedTo = std::move(guard);
    // The moved-from guard no longer has a turn, so asking it for the count throws.
    EXPECT_EQ(textOf<std::logic_error>([&] { guard.getLoadedModelCount(); }), countInactive);
    // Releasing an empty guard does nothing. If it ended the turn now owned by `movedTo`, the next
    // count would throw.
    guard.releaseTurn();
    EXPECT_EQ(movedTo.getLoadedModelCount(), 0u);
    movedTo.releaseTurn();
    movedTo.releaseTurn();
    // Releasing may be repeated, but completing after a release is an error, because the turn may
    // already belong to someone else.
    EXPECT_EQ(textOf<std::logic_error>([&] { movedTo.complete(plentyOfFreeBytes); }), released);

    DeviceStartupGuard assignedOver = acquireDeviceStartupGuard(device);
    // The right side is acquired first, so for a moment this thread holds the turns of two
    // devices; the assignment then gives the first one back.
    assignedOver = acquireDeviceStartupGuard(unusedDevice());
    EXPECT_EQ(assignedOver.getLoadedModelCount(), 0u);
    assignedOver.releaseTurn();  // turns of two devices are never held in both orders
    // Would throw on this thread if the assignment had left the first device's turn held.
    EXPECT_EQ(loadedModels(device), 0u);
}

TEST(DeviceStartupAdmission, ACompletionRecordsTheModelOnlyWhenTheSafetyReserveHolds) {
    const int32_t device = unusedDevice();
    Vexa::PlacedNetwork placed;
    DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
    // One byte below 2^31 is refused and exactly 2^31 is accepted further down, so the limit
    // itself is enough.
    EXPECT_THROW(guard.complete(placed, 2147483647ull), DeviceStartupSafetyReserveError);
    EXPECT_THROW(guard.completeAndTrackModel(0), DeviceStartupSafetyReserveError);
    // The turn is kept and nothing was recorded, so a retry with the same guard completes normally.
    EXPECT_EQ(guard.getLoadedModelCount(), 0u);
    EXPECT_FALSE(guard.tracksPlacement(placed));
    // On success the placement takes over the lease, and the turn ends with this call.
    guard.complete(placed, 2147483648ull);
    EXPECT_TRUE(guard.tracksPlacement(placed));

    // The placement's lease is checked before the guard's activity.
    EXPECT_EQ(textOf<std::logic_error>([&] { guard.complete(placed, plentyOfFreeBytes); }),
              "PlacedNetwork already owns a device model residency lease.");
    // With no placement involved, the ended turn is what gets reported, for both forms of
    // completion.
    EXPECT_EQ(textOf<std::logic_error>([&] { guard.complete(plentyOfFreeBytes); }), released);
    EXPECT_EQ(textOf<std::logic_error>([&] { guard.completeAndTrackModel(plentyOfFreeBytes); }), released);
    EXPECT_EQ(textOf<std::logic_error>([&] { guard.getRetryableLoadedModelCount(nullptr); }), countInactive);
    EXPECT_EQ(textOf<std::logic_error>([&] { guard.waitForModelRelease({}, nullptr); }),
              "Device startup wait requires an active startup transaction.");

    // A new turn can be taken although `guard` is still in scope, because its completion already
    // ended its own.
    std::shared_ptr<DeviceModelResidencyLease> secondModel = startModel(device);
    EXPECT_EQ(loadedModels(device), 2u);
    // Releasing the placement's resources ends its lease, taking the count from 2 to 1. The
    // finished guard can still be asked whether it tracks the placement.
    placed.releaseGpuResources();
    EXPECT_FALSE(guard.tracksPlacement(placed));
    EXPECT_EQ(loadedModels(device), 1u);
    secondModel.reset();
    EXPECT_EQ(loadedModels(device), 0u);
    {
        // Destroying a placement must drop its lease too, without an explicit release.
        Vexa::PlacedNetwork destroyed;
        acquireDeviceStartupGuard(device).complete(destroyed, plentyOfFreeBytes);
        EXPECT_EQ(loadedModels(device), 1u);
    }
    EXPECT_EQ(loadedModels(device), 0u);
    // Completing without a placement or a returned lease records no model, so the count stays 0.
    acquireDeviceStartupGuard(device).complete(plentyOfFreeBytes);
    EXPECT_EQ(loadedModels(device), 0u);
}

TEST(DeviceStartupAdmission, TheRetryableCountLeavesOutOnlyTheCallersOwnModelOfThisDevice) {
    const int32_t device = unusedDevice();
    const int32_t otherDevice = unusedDevice();
    // `unplaced` is never completed on a device and so holds no lease.
    Vexa::PlacedNetwork own, elsewhere, unplaced;
    acquireDeviceStartupGuard(device).complete(own, plentyOfFreeBytes);
    acquireDeviceStartupGuard(otherDevice).complete(elsewhere, plentyOfFreeBytes);
    {
        // The scope ends this turn before startModel() below asks for another on the same thread,
        // which would throw otherwise.
        DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
        EXPECT_EQ(guard.getLoadedModelCount(), 1u);
        EXPECT_EQ(guard.getRetryableLoadedModelCount(nullptr), 1u);
        // A placement that has no model on this device takes nothing off the count.
        EXPECT_EQ(guard.getRetryableLoadedModelCount(&unplaced), 1u);
        EXPECT_EQ(guard.getRetryableLoadedModelCount(&elsewhere), 1u);
        // One loaded model minus the caller's own leaves 0 that another start-up could wait for.
        EXPECT_EQ(guard.getRetryableLoadedModelCount(&own), 0u);
        EXPECT_TRUE(guard.tracksPlacement(own));
        EXPECT_FALSE(guard.tracksPlacement(elsewhere));
        EXPECT_FALSE(guard.tracksPlacement(unplaced));
        // The only resident model is the caller's own: nothing can make room.
        EXPECT_EQ(decideDeviceStartupMemoryFailureDisposition(guard.getLoadedModelCount(),
                                                              guard.getRetryableLoadedModelCount(&own), false),
                  DeviceStartupMemoryFailureDisposition::Fail);
        int calls = 0;
        // The refusal comes before the first callback, as the zero count of calls confirms.
        EXPECT_EQ(textOf<std::logic_error>([&] { guard.waitForModelRelease([&] { ++calls; }, &own); }),
                  "Device startup cannot wait because no retryable loaded model remains.");
        EXPECT_EQ(calls, 0);
    }
    // With a second model loaded, 2 minus the caller's own leaves 1, so waiting would make sense
    // again.
    std::shared_ptr<DeviceModelResidencyLease> another = startModel(device);
    DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
    EXPECT_EQ(guard.getRetryableLoadedModelCount(&own), 1u);
}

TEST(DeviceStartupAdmission, AWaitEndsOnlyOnAReleaseOfItsOwnDevice) {
    const int32_t device = unusedDevice();
    const int32_t otherDevice = unusedDevice();
    std::shared_ptr<DeviceModelResidencyLease> ownDeviceModel = startModel(device);
    std::shared_ptr<DeviceModelResidencyLease> otherDeviceModel = startModel(otherDevice);

    // Guards calls and returned, which the waiter writes and this thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool returned = false;
    // Keeps this thread back until the waiter has the turn, so the ticket reserved further down
    // queues behind it.
    std::latch holdingTurn(1);
    std::thread waiting([&] {
        DeviceStartupGuard waiter = acquireDeviceStartupGuard(device);
        holdingTurn.count_down();
        waiter.waitForModelRelease(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                ++calls;
                changed.notify_all();
            },
            nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex);
            returned = true;
        }
        changed.notify_all();
        waiter.complete(plentyOfFreeBytes);
    });
    // Whether the waiter called back at least `count` times and is still waiting; returns as soon
    // as the waiter returns instead.
    const auto stillWaitingAfterCalls = [&](int count) {
        // Also wakes when the waiter has returned; waiting for calls alone would hang if the wait
        // ended too early.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return calls >= count || returned; });
        return !returned;
    };
    holdingTurn.wait();
    // With nothing happening, the bounded waits alone keep the callback coming.
    EXPECT_TRUE(stillWaitingAfterCalls(3));

    // A release on another device and a ticket given up on this one wake the waiter, but it waits on.
    otherDeviceModel.reset();
    // The temporary reservation is taken and given up while the waiter holds the turn.
    reserveDeviceStartupTurn(device).abandon();
    int callsBefore = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Read after both events, so the two further calls expected next show that the waiter went
        // on in spite of them.
        callsBefore = calls;
    }
    EXPECT_TRUE(stillWaitingAfterCalls(callsBefore + 2));

    // This is the one event that may end the wait. The join then makes it fine to read `returned`
    // without the mutex.
    ownDeviceModel.reset();
    waiting.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(loadedModels(device), 0u);
}

TEST(DeviceStartupAdmission, ACallbackThatThrowsEndsTheWaitWithTheTurnStillHeld) {
    const int32_t device = unusedDevice();
    // Stays loaded throughout, so only the exception can end the wait.
    std::shared_ptr<DeviceModelResidencyLease> model = startModel(device);
    DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
    int calls = 0;
    EXPECT_EQ(textOf<std::runtime_error>([&] {
                  guard.waitForModelRelease(
                      [&] {
                          // The first call returns normally and the second throws, which shows
                          // that the exception leaves the wait at once and no third call follows.
                          if (++calls == 2)
                              throw std::runtime_error("Training was cancelled.");
                      },
                      nullptr);
              }),
              "Training was cancelled.");
    EXPECT_EQ(calls, 2);
    // Would throw if the exception had ended the turn; the guard can still be completed
    // afterwards.
    EXPECT_EQ(guard.getLoadedModelCount(), 1u);
    guard.complete(plentyOfFreeBytes);
}

// The thread that holds a device's turn holds its mutex; these paths lock that mutex too and must not
// wait on their own thread.
TEST(DeviceStartupOnTheTurnHoldersThread, ReleasingAModelOfTheSameDeviceDoesNotWaitOnItself) {
    const int32_t device = unusedDevice();
    // Held by pointer so that it can be destroyed in the middle of the test, while this thread has
    // the turn.
    auto earlier = std::make_unique<Vexa::PlacedNetwork>();
    acquireDeviceStartupGuard(device).complete(*earlier, plentyOfFreeBytes);
    std::shared_ptr<DeviceModelResidencyLease> earlierLease = startModel(device);
    {
        DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
        EXPECT_EQ(guard.getLoadedModelCount(), 2u);
        // The count drops from 2 to 1 immediately, seen through the same guard. Destroying the
        // placement afterwards finds its lease already gone.
        earlier->releaseGpuResources();
        EXPECT_EQ(guard.getLoadedModelCount(), 1u);
        earlier.reset();
    }
    // A failed start-up whose unwinding drops an earlier model of the device before its guard.
    const auto failingStartUp = [&] {
        DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
        // Declared after the guard and so destroyed before it: the lease is released while this
        // thread still holds the turn.
        std::shared_ptr<DeviceModelResidencyLease> droppedOnUnwind = std::move(earlierLease);
        // 1024 bytes are below the reserve, so this throws and starts the unwinding.
        guard.complete(1024);
    };
    EXPECT_THROW(failingStartUp(), DeviceStartupSafetyReserveError);
    // Shows that the dropped model was uncounted and that the unwinding gave the turn back.
    EXPECT_EQ(loadedModels(device), 0u);
}

TEST(DeviceStartupOnTheTurnHoldersThread, ACallbackThatReleasesAModelOfTheDeviceEndsTheWait) {
    const int32_t device = unusedDevice();
    std::shared_ptr<DeviceModelResidencyLease> model = startModel(device);
    DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
    int calls = 0;
    guard.waitForModelRelease(
        [&] {
            ++calls;
            // Resets the only loaded model in the first call; in the second the pointer is already
            // empty and nothing happens.
            model.reset();
        },
        nullptr);
    // The release happens in call 1, and the callback runs once more before the wait returns.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(guard.getLoadedModelCount(), 0u);
}

TEST(DeviceStartupOnTheTurnHoldersThread, GivingUpATicketWorksAndWaitingForASecondTurnThrows) {
    const int32_t device = unusedDevice();
    DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
    { DeviceStartupReservation dropped = reserveDeviceStartupTurn(device); }
    DeviceStartupReservation next = reserveDeviceStartupTurn(device);
    // The device number is part of the text, so the expectation is put together at run time.
    const std::string selfWait =
        "Device startup turn requested on a thread that already holds a startup turn of device " +
        std::to_string(device) + "; the new turn could only be served after the held one ends, so it would wait forever.";
    EXPECT_EQ(textOf<std::logic_error>([&] { next.acquire(); }), selfWait);
    // Acquiring directly is refused in the same way. A ticket left pending by this failed call
    // would block the final count.
    EXPECT_EQ(textOf<std::logic_error>([&] { acquireDeviceStartupGuard(device); }), selfWait);
    // Another device is independent.
    acquireDeviceStartupGuard(unusedDevice()).releaseTurn();
    // The held turn has to end first, otherwise the acquire below would be refused again.
    guard.complete(plentyOfFreeBytes);
    // The dropped ticket is skipped, and the failed acquire left `next` pending.
    next.acquire().releaseTurn();
    EXPECT_EQ(loadedModels(device), 0u);
}

}  // namespace

TEST(DeviceStartupAdmission, KeptModelsAreNotWaitedFor) {
    const int32_t device = unusedDevice();
    Vexa::PlacedNetwork own;
    acquireDeviceStartupGuard(device).complete(own, plentyOfFreeBytes);
    // Together with `own` this makes three loaded models on the device.
    std::shared_ptr<DeviceModelResidencyLease> kept = startModel(device), other = startModel(device);
    kept->markKept();
    // Marking twice must count once: 3 loaded minus 1 kept gives the 2 expected below, and leaving
    // out `own` as well gives 1.
    kept->markKept();
    {
        DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
        EXPECT_EQ(guard.getLoadedModelCount(), 3u);
        EXPECT_EQ(guard.getRetryableLoadedModelCount(nullptr), 2u);
        EXPECT_EQ(guard.getRetryableLoadedModelCount(&own), 1u);
    }
    // Now `own` is both kept and the caller's own model, and it may be subtracted only once: 2
    // loaded minus `kept` minus `own` is 0.
    own.markResidencyKept();
    other.reset();
    {
        DeviceStartupGuard guard = acquireDeviceStartupGuard(device);
        EXPECT_EQ(guard.getRetryableLoadedModelCount(&own), 0u);
        // Two models are loaded but neither can be waited for, so the failure is final.
        EXPECT_EQ(decideDeviceStartupMemoryFailureDisposition(guard.getLoadedModelCount(),
                                                              guard.getRetryableLoadedModelCount(&own), false),
                  DeviceStartupMemoryFailureDisposition::Fail);
    }
    // Kept models still count as loaded and are still released in the ordinary way, first through
    // the lease and then through the placement.
    kept.reset();
    EXPECT_EQ(loadedModels(device), 1u);
    own.releaseGpuResources();
    EXPECT_EQ(loadedModels(device), 0u);
}
