// See BatchReleaseReaper.h.
#include "DeepLearning/Implementation/Data/Sessions/BatchReleaseReaper.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace VexaImplementation {

namespace {

// Runs posted jobs on one background thread. post() queues a job under the mutex and wakes run(),
// which executes it with the mutex released; the destructor sets stopping and joins. Since run()
// returns only when the queue is empty, jobs still queued at shutdown are finished first.
class Reaper {
   public:
    Reaper() : thread([this] { run(); }) {}
    ~Reaper() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

   private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            if (jobs.empty())
                return;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
            }
            // Destroys the job's captures while the mutex is free, so a destructor they trigger
            // may call post() without deadlock.
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    // Declared last, so the mutex, queue and flag exist before run() starts using them.
    std::thread thread;
};

}  // namespace

void runOnBatchReleaseReaper(std::function<void()> job) {
    static Reaper reaper;
    reaper.post(std::move(job));
}

}  // namespace VexaImplementation
