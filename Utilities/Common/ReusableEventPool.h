// Per-thread pools of reusable events, and lease sets that return their events automatically.
#pragma once

#include "Utilities/Common/Event.h"

#include <array>
#include <cstddef>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// Free events by GPU and flags, handed out last released first. Belongs to one thread: no lock.
class ReusableEventPool {
   public:
    /// An event of `gpuNum` with exactly these flags: a released one when there is one, else a new one.
    Event acquire(int32_t gpuNum, bool enableTiming, bool expectingHostToWaitOnThisOne);
    /// Puts an event back into the list of its own GPU and flags. Does not wait for its last record:
    /// a later acquire may record it again at once.
    void release(Event event);
    size_t freeEventCountForTests(int32_t gpuNum, bool enableTiming, bool expectingHostToWaitOnThisOne) const;

   private:
    // Indexed [timing][blocking sync].
    using FreeLists = std::array<std::array<std::vector<Event>, 2>, 2>;
    std::unordered_map<int32_t, FreeLists> freeEvents;
};

/// The calling thread's pool, built on first use and released when the thread ends.
ReusableEventPool &threadLocalReusableEventPool();

/// Events leased from the constructing thread's pool; all of them go back when the set ends. Use and
/// destroy it on the thread that constructed it.
class ReusableEventLeases {
   public:
    explicit ReusableEventLeases(size_t expectedCount = 0);
    ~ReusableEventLeases();
    ReusableEventLeases(const ReusableEventLeases &) = delete;
    ReusableEventLeases &operator=(const ReusableEventLeases &) = delete;

    /// An event from the pool, also kept in this set until it ends.
    Event acquire(int32_t gpuNum, bool enableTiming, bool expectingHostToWaitOnThisOne);

   private:
    ReusableEventPool *pool;
    std::vector<Event> leasedEvents;
};

}  // namespace VexaImplementation
