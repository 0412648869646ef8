// Loops over chunks of host work shared between the calling thread and a pool of helper threads.
#pragma once

#include <cstdint>
#include <functional>

namespace VexaImplementation {

// Note [Host parallel loops]: the library's host loops (conversions, fills) used to run in OpenMP
// regions. An OpenMP region ends at a barrier every team thread must reach, and the runtime's
// threads spin while they wait; when another process keeps one core busy, the team thread that
// shares its core waits for a time slice (milliseconds) while the others spin, so every region took
// a fixed stall however small its work. Here the chunks of a loop are claimed one at a time from a
// shared counter by the calling thread and by whichever helpers wake up, and the caller waits only
// for the chunks that were claimed: a helper that is not scheduled in time claims nothing, and a
// busy core costs the share of work it would have done. Idle helpers spin briefly for the next loop
// (back-to-back loops stay cheap) and then sleep, so they never hold a core a neighbour needs.
// Helpers start on the first parallel loop, never at load, and are never destroyed (loops may run
// while other libraries' static destructors run at exit).
class HostParallelLoop {
   public:
    /// The most threads a loop started by the calling thread may use: OpenMP's nthreads setting of
    /// the calling thread (OMP_NUM_THREADS, omp_set_num_threads), at most the processors it may run on.
    static unsigned maxThreads();

    /// Runs body(chunk, participant) for every chunk in [0, chunkCount) on the calling thread and up
    /// to threads - 1 helpers, and returns when every chunk has run. `participant` numbers the threads
    /// of this loop from 0 (the caller) to threads - 1; a participant runs its chunks one after another.
    /// The first exception a body throws is rethrown here after all chunks ended.
    static void run(int64_t chunkCount, unsigned threads, const std::function<void(int64_t, unsigned)> &body);
};

}  // namespace VexaImplementation
