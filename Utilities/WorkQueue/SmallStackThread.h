// A joinable thread with a small stack, for the many short-lived threads of the data path.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace VexaImplementation {

/// The C runtime keeps the stacks of ended threads for reuse only up to a fixed total (40 MiB):
/// with the default 8 MiB stack, a batch session's sixteen threads find no kept stack, so each
/// start maps a new one and touches its pages, the static thread-local storage carved from it
/// included, and each end unmaps one, which holds the address-space lock and flushes the TLB of
/// every processor running a thread of the process. Threads that only move data need far less; at
/// `kStackBytes` a whole session's threads are kept between sessions.
///
/// Like std::thread, except that the body must not throw (the data path's thread bodies catch
/// everything and report it themselves) and that destroying or assigning over a joinable thread joins it (or, from that thread itself,
/// detaches it).
class SmallStackThread {
   public:
    static constexpr size_t kStackBytes = size_t(2) << 20;

    SmallStackThread() = default;
    /// Starts `body` on a new thread; throws std::system_error when no thread can be started.
    explicit SmallStackThread(std::function<void()> body);
    ~SmallStackThread();
    SmallStackThread(SmallStackThread &&other) noexcept;
    SmallStackThread &operator=(SmallStackThread &&other) noexcept;
    SmallStackThread(const SmallStackThread &) = delete;
    SmallStackThread &operator=(const SmallStackThread &) = delete;

    bool joinable() const { return started; }
    void join();
    /// Whether the calling thread is this one.
    bool isCurrentThread() const;

   private:
    void joinIfStarted() noexcept;

    pthread_t handle{};
    bool started = false;
};

}  // namespace VexaImplementation
