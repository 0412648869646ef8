// Where a piece of error-output work ran and the event that completes after it.
#pragma once

#include "Utilities/Common/Event.h"

#include <cstdint>

namespace VexaImplementation {

/// Reported by layers whose backward work runs on a stream other than the connection's, so that
/// consumers join each distinct producer stream once.
struct ProducerCompletion {
    /// The id of the stream the work ran on; never 0.
    uint64_t producerStreamId = 0;
    /// Recorded on that stream after the work.
    Event completionEvent;
};

}  // namespace VexaImplementation
