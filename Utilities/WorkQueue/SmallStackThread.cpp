// See SmallStackThread.h.
#include "Utilities/WorkQueue/SmallStackThread.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace VexaImplementation {

// Note [Parked data threads]
// A batch session starts sixteen threads when it opens and joins them when it closes, and a fit
// opens a session each time. Starting a thread clones it and fills its static thread-local storage
// (the library's is large); ending one hands the unused part of its stack back to the kernel, which
// flushes the TLB of every processor running a thread of the process, and the next thread faults
// those pages in again. So a thread whose body has returned waits a while for the next body instead
// of ending: the pool keeps up to kMaxParkedThreads such threads, each ends after kParkedSeconds
// without a body. A body sees a thread as a new one would leave it except for its thread-local
// objects, which the data path uses only as caches. The pool is never destroyed (parked threads may
// still wait on it while the process exits), and a forked child, which has none of the parent's
// threads, starts with an empty pool.
struct SmallStackThread::Run {
    std::function<void()> body;
    pthread_t thread{};
    std::mutex mutex;
    std::condition_variable doneCondition;
    bool done = false;
};

namespace {

/// One operating-system thread of the pool. Its own mutex hands it the next body, so that waking it
/// never makes the starting thread and the woken one contend for the pool's lock.
struct PooledThread {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<SmallStackThread::Run> next;
};

struct ThreadPark {
    std::mutex mutex;
    std::vector<PooledThread *> idle;
};

ThreadPark &park();

void lockParkBeforeFork() { park().mutex.lock(); }
void unlockParkAfterFork() { park().mutex.unlock(); }
void emptyParkInChild() {
    // The parked threads stayed in the parent; their records are left behind, unreachable.
    ThreadPark &p = park();
    new (&p.mutex) std::mutex();
    new (&p.idle) std::vector<PooledThread *>();
}

ThreadPark &park() {
    static ThreadPark *const instance = [] {
        auto *created = new ThreadPark();
        (void)pthread_atfork(lockParkBeforeFork, unlockParkAfterFork, emptyParkInChild);
        return created;
    }();
    return *instance;
}

void runAndRelease(const std::shared_ptr<SmallStackThread::Run> &run) noexcept {
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->thread = pthread_self();
    }
    run->body();
    run->body = nullptr;
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->done = true;
    }
    run->doneCondition.notify_all();
}

/// Parks `self` until a starter hands it a body (true) or kParkedSeconds pass untaken (false).
bool parkUntilNextBody(ThreadPark &p, PooledThread *self) {
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.idle.size() >= SmallStackThread::kMaxParkedThreads)
            return false;
        p.idle.push_back(self);
    }
    std::unique_lock<std::mutex> lock(self->mutex);
    if (self->wake.wait_for(lock, std::chrono::seconds(SmallStackThread::kParkedSeconds),
                            [&] { return self->next != nullptr; }))
        return true;
    lock.unlock();
    {
        std::lock_guard<std::mutex> parkLock(p.mutex);
        const auto found = std::find(p.idle.begin(), p.idle.end(), self);
        if (found != p.idle.end()) {
            p.idle.erase(found);
            return false;
        }
    }
    // A starter took this thread from the list just as the wait ended: its body is on the way.
    lock.lock();
    self->wake.wait(lock, [&] { return self->next != nullptr; });
    return true;
}

void *threadMain(void *argument) noexcept {
    auto *self = static_cast<PooledThread *>(argument);
    ThreadPark &p = park();
    do {
        std::shared_ptr<SmallStackThread::Run> run;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            run = std::move(self->next);
        }
        runAndRelease(run);
    } while (parkUntilNextBody(p, self));
    delete self;
    return nullptr;
}

/// Starts a detached pool thread with a stack of `stackBytes`, or the default stack when 0.
int startThread(PooledThread *thread, size_t stackBytes) {
    pthread_attr_t attributes;
    int status = pthread_attr_init(&attributes);
    if (status != 0)
        return status;
    if (stackBytes != 0)
        status = pthread_attr_setstacksize(&attributes, stackBytes);
    if (status == 0)
        status = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    if (status == 0)
        status = pthread_create(&handle, &attributes, threadMain, thread);
    pthread_attr_destroy(&attributes);
    return status;
}

}  // namespace

SmallStackThread::SmallStackThread(std::function<void()> body) : run(std::make_shared<Run>()) {
    run->body = std::move(body);
    ThreadPark &p = park();
    PooledThread *parked = nullptr;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!p.idle.empty()) {
            parked = p.idle.back();
            p.idle.pop_back();
        }
    }
    if (parked != nullptr) {
        {
            std::lock_guard<std::mutex> lock(parked->mutex);
            parked->next = run;
        }
        parked->wake.notify_one();
        return;
    }
    auto *fresh = new PooledThread();
    fresh->next = run;
    int status = startThread(fresh, kStackBytes);
    // The static thread-local storage is carved from the stack; should it ever outgrow the small
    // stack, the default one still starts the thread.
    if (status == EINVAL)
        status = startThread(fresh, 0);
    if (status != 0) {
        delete fresh;
        run.reset();
        throw std::system_error(status, std::generic_category(), "SmallStackThread could not start a thread");
    }
}

SmallStackThread::~SmallStackThread() { joinIfStarted(); }

SmallStackThread::SmallStackThread(SmallStackThread &&other) noexcept : run(std::move(other.run)) {}

SmallStackThread &SmallStackThread::operator=(SmallStackThread &&other) noexcept {
    if (this != &other) {
        joinIfStarted();
        run = std::move(other.run);
    }
    return *this;
}

void SmallStackThread::join() {
    VEXA_CHECK(run != nullptr);
    VEXA_CHECK(!isCurrentThread());
    std::unique_lock<std::mutex> lock(run->mutex);
    run->doneCondition.wait(lock, [&] { return run->done; });
    lock.unlock();
    run.reset();
}

void SmallStackThread::joinIfStarted() noexcept {
    // A body that ends its own owner cannot wait for itself: it is left to return on its own.
    if (run != nullptr && !isCurrentThread()) {
        std::unique_lock<std::mutex> lock(run->mutex);
        run->doneCondition.wait(lock, [&] { return run->done; });
    }
    run.reset();
}

bool SmallStackThread::isCurrentThread() const {
    if (run == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(run->mutex);
    return !run->done && pthread_equal(run->thread, pthread_self()) != 0;
}

size_t SmallStackThread::parkedThreadCountForTesting() {
    std::lock_guard<std::mutex> lock(park().mutex);
    return park().idle.size();
}

}  // namespace VexaImplementation
