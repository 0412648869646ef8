// The states of a training run as the training-runs layer and the run reporters show them.
#pragma once

#include <cstdint>

namespace Vexa {

/// Start-up reports WAITING_TO_START, STARTING, WAITING_FOR_MEMORY and RUNNING through a request's
/// status callback; a finished run's result holds one of COMPLETED .. OUT_OF_MEMORY.
enum class TrainingRunStatus : uint32_t {
    NOT_STARTED = 0,
    RUNNING = 1,
    COMPLETED = 2,
    FAILED = 3,
    CANCELLED = 4,
    INTERRUPTED = 5,
    OUT_OF_MEMORY = 6,
    STARTING = 7,
    WAITING_TO_START = 8,
    WAITING_FOR_MEMORY = 9,
};

}  // namespace Vexa
