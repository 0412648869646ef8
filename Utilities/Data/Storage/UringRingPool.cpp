// See UringRingPool.h.
#include "Utilities/Data/Storage/UringRingPool.h"

#include <mutex>
#include <vector>

#include <unistd.h>

namespace VexaImplementation::UringRingPool {

namespace {

/// Enough for the load workers of a few batch sessions; each kept ring holds a few pages and a
/// descriptor.
constexpr size_t kMaxIdleRings = 32;

struct IdleRing {
    uint32_t entries = 0;
    /// A child forked after the ring was kept shares it with its parent: it must never use it.
    pid_t owner = 0;
    io_uring ring{};
};

struct Pool {
    std::mutex mutex;
    std::vector<IdleRing> idle;
};

Pool &pool() {
    // Never destroyed: engines may end during static destruction; kept rings go with the process.
    static Pool *const instance = new Pool;
    return *instance;
}

}  // namespace

bool take(uint32_t entries, io_uring &ring) {
    Pool &rings = pool();
    std::lock_guard<std::mutex> lock(rings.mutex);
    const pid_t self = getpid();
    for (auto it = rings.idle.begin(); it != rings.idle.end();) {
        if (it->owner != self) {
            // Unmaps and closes only this process's copy; the parent's ring lives on.
            io_uring_queue_exit(&it->ring);
            it = rings.idle.erase(it);
            continue;
        }
        if (it->entries != entries) {
            ++it;
            continue;
        }
        ring = it->ring;
        rings.idle.erase(it);
        return true;
    }
    return false;
}

void give(uint32_t entries, io_uring &ring) {
    // A ring with requests queued or completions unread would hand them to its next user.
    if (io_uring_sq_ready(&ring) == 0 && io_uring_cq_ready(&ring) == 0) {
        Pool &rings = pool();
        std::lock_guard<std::mutex> lock(rings.mutex);
        if (rings.idle.size() < kMaxIdleRings) {
            rings.idle.push_back(IdleRing{entries, getpid(), ring});
            return;
        }
    }
    io_uring_queue_exit(&ring);
}

}  // namespace VexaImplementation::UringRingPool
