// The cancellation token and the stop exceptions of training runs.
#include "DeepLearning/Api/Training/TrainingCancellation.h"

namespace Vexa {

TrainingCancelled::~TrainingCancelled() = default;
TrainingInterrupted::~TrainingInterrupted() = default;

void TrainingCancellationToken::throwIfCancellationRequested(const std::string &message) const {
    if (isCancellationRequested())
        throw TrainingCancelled(message);
}

}  // namespace Vexa
