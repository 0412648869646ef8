// Names of training event phases.
#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"

namespace Vexa {

// Maps a phase to a fixed text; the default branch takes UNKNOWN and any value outside the enum,
// so the result is never null.
const char *trainingPhaseName(TrainingEventPhase phase) {
    switch (phase) {
        case TrainingEventPhase::TRAIN:
            return "train";
        case TrainingEventPhase::VALIDATE:
            return "validate";
        case TrainingEventPhase::TEST:
            return "test";
        default:
            return "unknown";
    }
}

}  // namespace Vexa
