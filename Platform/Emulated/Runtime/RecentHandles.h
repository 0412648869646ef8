// A thread's memory of its last handle look-ups in a registry of streams or events.
//
// Note [Handle look-ups on the submission path]
// A training step of a small network resolves some sixty stream handles and as many event handles,
// each under a shared lock of a registry that every submitting and every running thread takes, so
// the lock's cache line moved between processors at nearly every call. A thread now remembers its
// last look-ups, a few slots indexed by the handle. Handles are never reused, so only a removal from
// the registry can make a remembered answer wrong: each registry counts its removals, increments
// the count after the handle is gone and before the removing call returns, and an entry answers
// only while the count is the one it was filled under. A look-up that races with a removal answers
// as if it had run just before it, as a look-up under the lock would have.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace VexaEmulation {

template <typename Handle, typename State>
class RecentHandles {
public:
    /// The state remembered for `handle` while `removals` is the registry's count, or null.
    std::shared_ptr<State> find(Handle handle, uint64_t removals) const {
        const Entry &entry = entries_[slotOf(handle)];
        return entry.handle == handle && entry.removals == removals ? entry.state : nullptr;
    }
    void remember(Handle handle, uint64_t removals, std::shared_ptr<State> state) {
        Entry &entry = entries_[slotOf(handle)];
        entry.handle = handle;
        entry.removals = removals;
        entry.state = std::move(state);
    }

    /// The calling thread's memory, or null once the thread's exit has freed it (a CUDA call from a
    /// later destructor then looks in the registry).
    static RecentHandles *ofThisThread() {
        // The pointer is trivially destructible, so calls from destructors that run after the owner's
        // find it null rather than a destroyed object.
        static thread_local RecentHandles *recent = nullptr;
        static thread_local bool freed = false;
        struct Owner {
            RecentHandles *&recent;
            bool &freed;
            ~Owner() {
                delete recent;
                recent = nullptr;
                freed = true;
            }
        };
        if (recent == nullptr && !freed) {
            static thread_local Owner owner{recent, freed};
            recent = new RecentHandles;
        }
        return recent;
    }

private:
    static constexpr size_t slots = 16;
    // Handles are a base plus sixteen times a serial number.
    static size_t slotOf(Handle handle) { return (reinterpret_cast<uintptr_t>(handle) >> 4) % slots; }

    struct Entry {
        Handle handle{};
        uint64_t removals = 0;
        std::shared_ptr<State> state;
    };
    std::array<Entry, slots> entries_;
};

}  // namespace VexaEmulation
