// Reusable event pools and lease sets; see ReusableEventPool.h.
#include "Utilities/Common/ReusableEventPool.h"

#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

// Recycles events within one thread. ReusableEventLeases::acquire takes an event from the pool,
// keeps a copy in leasedEvents and returns it; the destructor releases the copies. The pool files
// free events by GPU, timing and blocking flag, and creates a new event when the matching list is
// empty. Nothing is locked, since both classes work on the constructing thread's thread_local
// pool.
Event ReusableEventPool::acquire(int32_t gpuNum, bool enableTiming, bool expectingHostToWaitOnThisOne) {
    std::vector<Event> &list = freeEvents[gpuNum][enableTiming][expectingHostToWaitOnThisOne];
    if (list.empty())
        return Event(gpuNum, enableTiming, expectingHostToWaitOnThisOne);
    Event event = std::move(list.back());
    list.pop_back();
    // A listed event must still match the key it was filed under, or the caller would get the
    // wrong GPU or flags.
    VEXA_CHECK(event.isInitialized());
    VEXA_CHECK(event.getGpuNum() == gpuNum);
    VEXA_CHECK(event.usesTiming() == enableTiming);
    VEXA_CHECK(event.usesBlockingSync() == expectingHostToWaitOnThisOne);
    return event;
}

void ReusableEventPool::release(Event event) {
    VEXA_CHECK(event.isInitialized());
    freeEvents[event.getGpuNum()][event.usesTiming()][event.usesBlockingSync()].push_back(std::move(event));
}

size_t ReusableEventPool::freeEventCountForTests(int32_t gpuNum, bool enableTiming,
                                                 bool expectingHostToWaitOnThisOne) const {
    // Uses find because operator[] would add lists for an unknown GPU and is not available on a
    // const map.
    const auto found = freeEvents.find(gpuNum);
    if (found == freeEvents.end())
        return 0;
    return found->second[enableTiming][expectingHostToWaitOnThisOne].size();
}

ReusableEventPool &threadLocalReusableEventPool() {
    thread_local ReusableEventPool pool;
    return pool;
}

ReusableEventLeases::ReusableEventLeases(size_t expectedCount) : pool(&threadLocalReusableEventPool()) {
    leasedEvents.reserve(expectedCount);
}

ReusableEventLeases::~ReusableEventLeases() {
    for (Event &event : leasedEvents) {
        // A failed release only loses the event for reuse; it is destroyed with this set instead.
        SharedOwnership::releaseReportingFailure("ReusableEventLeases", "release event into the pool",
                                                 [&] { pool->release(event); });
    }
}

Event ReusableEventLeases::acquire(int32_t gpuNum, bool enableTiming, bool expectingHostToWaitOnThisOne) {
    Event event = pool->acquire(gpuNum, enableTiming, expectingHostToWaitOnThisOne);
    try {
        // If the vector cannot grow, the destructor would never see this event, so the handler
        // returns it to the pool before rethrowing.
        leasedEvents.push_back(event);
    } catch (...) {
        pool->release(event);
        throw;
    }
    return event;
}

}  // namespace VexaImplementation
