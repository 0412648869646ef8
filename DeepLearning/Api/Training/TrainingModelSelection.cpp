// The default model-selection score.
#include "DeepLearning/Api/Training/TrainingModelSelection.h"

namespace Vexa {

std::optional<double> TrainingModelSelectionScore::evaluate(const TrainingModelSelectionContext &context) const {
    // A set function has the last word: when it returns empty, the epoch has no score and the
    // losses are not consulted.
    if (scoreFunction)
        return scoreFunction(context);
    if (context.validation.loss.has_value())
        return context.validation.loss;
    return context.training.loss;
}

}  // namespace Vexa
