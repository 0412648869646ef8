// A process-wide thread that finishes what release callbacks must not do themselves.
#pragma once

#include <functional>

namespace VexaImplementation {

/// Release callbacks may run on the CUDA host-function thread, where waiting for events (or any
/// CUDA call) is not allowed and destroying a session, whose destructor joins threads, could
/// deadlock. They hand such work here: waiting for a batch's events before its buffers go, and
/// dropping the last reference to a session. Jobs run in order on one thread started on first
/// use; their exceptions are swallowed.
void runOnBatchReleaseReaper(std::function<void()> job);

}  // namespace VexaImplementation
