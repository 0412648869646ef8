// The threads that run the emulated streams' work: one pool for every stream of every device, grown
// when a stream has work to run and no runner is free. See Note [Stream ownership] in Streams.h.
#pragma once

#include <cstdint>
#include <memory>

namespace VexaEmulation {

struct StreamState;

/// Makes sure a runner will be free for a stream about to get work: false when none is idle and no
/// thread could be started (the submission then fails with cudaErrorOperatingSystem).
bool reserveStreamRunner();

/// Gives `stream`, which the caller owns, to an idle runner (starting one when none is idle); the
/// runner drains it and what it hands on (drainOwnedStream). Returns at once.
void dispatchStream(std::shared_ptr<StreamState> stream);

/// Polls briefly for new work on `stream`, which the calling runner owns and has drained, unless a
/// few threads poll already (Note [Worker spinning]); whether work came. The poll ends early when a
/// submitter takes the stream over, clearing its `ownerPoll` token `poll`.
bool pollForMoreWork(const StreamState &stream, uint64_t poll);

/// Counts of the scheduling events behind the test hooks' streamRunCounts().
void countStreamInherited();
void countStreamParked();
void countRanBySubmitter();

}  // namespace VexaEmulation
