// Ordering the streams of a loss with several inputs: after its launch, the producers of inputs it
// read wait for it, so that they do not overwrite those inputs too early.
#pragma once

#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"

#include <initializer_list>
#include <vector>

namespace VexaImplementation {

/// Records `completionEvent` on `producer` once, before the first target that differs from it, and
/// makes each distinct target other than `producer` wait for it. Nothing without such a target.
void recordCompletionAndWaitOnDistinctTargetStreams(Stream producer, const std::vector<Stream> &targets,
                                                    Event &completionEvent);

}  // namespace VexaImplementation
