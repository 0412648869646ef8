// The run-time tuning of training: in-flight batches, statistics reporting and profiler captures.
// Carried by the trainer's builder, the trainer and every training run request.
#pragma once

#include "DeepLearning/Api/Training/LineStatsModes.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Vexa {

/// One profiler capture window: epochs startEpoch .. startEpoch + epochCount - 1 of the training
/// phase `phaseName` (counted from 1 within the phase), written to `outputPath` (".nsys-rep").
struct NsightSystemsProfileCaptureConfig {
    std::string phaseName;
    uint64_t startEpoch = 0;
    uint64_t epochCount = 0;
    std::string outputPath;
};

/// Copies are member-wise.
struct TrainingRuntimeConfig {
    /// The in-flight limit the local executor passes to the run.
    uint64_t maxInFlightBatches = 32;
    /// Interval of the default statistics reporter.
    double statsIntervalSeconds = 10.0;
    LineStatsOutputMode outputMode = LineStatsOutputMode::Stdout;
    LineStatsColorMode colorMode = LineStatsColorMode::Auto;
    /// The aggregate statistics the user asked to see.
    std::set<std::string> requestedStatNames = {"loss"};
    /// How long a start-up that ran out of memory waits, in all, for another resident model to be
    /// released before it gives up with the memory failure (it holds GPU 0's start-up turn meanwhile).
    double modelReleaseWaitSeconds = 600.0;
    /// Profiler capture windows; absent means no profiling.
    std::optional<std::vector<NsightSystemsProfileCaptureConfig>> nsightSystemsProfile;
};

}  // namespace Vexa
