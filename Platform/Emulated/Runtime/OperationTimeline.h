// The recorder behind VexaEmulation::startOperationTimeline (TestHooks.h): when it records, every
// stream operation that runs leaves its submission, start and end times, so that a profile can tell
// the work itself from the hand-offs and gaps between it. Off, it costs a relaxed load per operation.
#pragma once

#include "Runtime/StreamOperation.h"

#include <VexaEmulation/TestHooks.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace VexaEmulation {

struct StreamState;

/// Whether the timeline records right now.
bool operationTimelineRecording();
/// A copy of `name` that lives as long as the process, for StreamOperation::label.
const char *timelineLabel(std::string_view name);
/// The steady clock in nanoseconds, the timeline's time base.
uint64_t timelineNow();
/// Appends one operation's entry; the caller filled everything but `thread`.
void appendTimelineEntry(OperationTimelineEntry entry);

}  // namespace VexaEmulation
