// A joinable thread with a small stack, for the many short-lived threads of the data path.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace VexaImplementation {

/// The C runtime keeps the stacks of ended threads for reuse only up to a fixed total (40 MiB):
/// with the default 8 MiB stack, a batch session's sixteen threads find no kept stack, so each
/// start maps a new one and touches its pages, the static thread-local storage carved from it
/// included, and each end unmaps one, which holds the address-space lock and flushes the TLB of
/// every processor running a thread of the process. Threads that only move data need far less; at
/// `kStackBytes` a whole session's threads are kept between sessions.
///
/// The C library carves a thread's static thread-local storage from the top of its stack, and bodies
/// have the rest. The library's is some 180 KB, nearly all of it the emulated device's static shared
/// memory: every kernel's __shared__ arrays are thread-local objects of every thread of the process
/// (Note [Static shared memory]), kept small by keying them by use (Note [Shared arrays keyed by
/// use]). A ThreadSanitizer build adds the tool's own, some 790 KB.
///
/// Like std::thread, except that the body must not throw (the data path's thread bodies catch
/// everything and report it themselves), that destroying or assigning over a joinable thread joins
/// it (or, from that thread itself, lets it go), and that the thread a body ran on may run later
/// bodies (Note [Parked data threads]): join waits for the body to return and be destroyed, not for
/// the operating-system thread to end, and thread-local objects outlive the body.
class SmallStackThread {
   public:
    static constexpr size_t kStackBytes = size_t(2) << 20;
    /// Idle threads kept for later bodies, and how long one waits for a body before it ends.
    static constexpr size_t kMaxParkedThreads = 48;
    static constexpr int kParkedSeconds = 10;

    SmallStackThread() = default;
    /// Runs `body` on a parked thread or a new one; throws std::system_error when no thread can be
    /// started.
    explicit SmallStackThread(std::function<void()> body);
    ~SmallStackThread();
    SmallStackThread(SmallStackThread &&other) noexcept;
    SmallStackThread &operator=(SmallStackThread &&other) noexcept;
    SmallStackThread(const SmallStackThread &) = delete;
    SmallStackThread &operator=(const SmallStackThread &) = delete;

    bool joinable() const { return run != nullptr; }
    /// Waits until the body has returned and been destroyed.
    void join();
    /// Whether the calling thread is running this body.
    bool isCurrentThread() const;

    /// Test hook: how many idle threads wait for a body now.
    static size_t parkedThreadCountForTesting();

    struct Run;

   private:
    void joinIfStarted() noexcept;

    std::shared_ptr<Run> run;
};

}  // namespace VexaImplementation
