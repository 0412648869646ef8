// The stamped execution variants of a custom layer and the choice among them per pass.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include <stdexcept>

namespace VexaImplementation {

// Finds the stamped variant of an application and decides which one a pass may use. The backward
// lookup follows the variant recorded by the application's forward pass, not the active training
// setting, so both halves of a pass use the same one. The active setting may change freely before
// compilation, but afterwards only between passes and only to a variant every application can run
// backward.
const CustomLayer::StampedExecutionVariant &CustomLayer::stampedVariant(uint32_t application, uint32_t variant) const {
    if (application >= applications.size())
        throw std::runtime_error("CustomLayer execution variant requested for an invalid application index.");
    const auto found = applications[application].stampedVariants.find(variant);
    if (found == applications[application].stampedVariants.end())
        throw std::runtime_error("CustomLayer application " + std::to_string(application) +
                                 " has no stamped execution variant " + std::to_string(variant) + ".");
    return found->second;
}

CustomLayer::StampedExecutionVariant &CustomLayer::stampedVariant(uint32_t application, uint32_t variant) {
    return const_cast<StampedExecutionVariant &>(static_cast<const CustomLayer *>(this)->stampedVariant(application, variant));
}

// Throws when no forward variant is recorded for the pass, or when the recorded one was stamped
// without backward support.
const CustomLayer::StampedExecutionVariant &CustomLayer::backwardVariantForApplication(uint32_t application) const {
    const ApplicationState &state = applications.at(application);
    if (!state.passForwardVariant.has_value())
        throw std::runtime_error("CustomLayer backward requires a forward execution variant for the current pass.");
    const StampedExecutionVariant &variant = stampedVariant(application, *state.passForwardVariant);
    if (!variant.supportsBackward)
        throw std::runtime_error("CustomLayer execution variant " + std::to_string(*state.passForwardVariant) +
                                 " does not support backward execution.");
    return variant;
}

CustomLayer::StampedExecutionVariant &CustomLayer::backwardVariantForApplication(uint32_t application) {
    return const_cast<StampedExecutionVariant &>(
        static_cast<const CustomLayer *>(this)->backwardVariantForApplication(application));
}

void CustomLayer::setActiveTrainingExecutionVariant(uint32_t variant) {
    // Nothing is stamped yet, so the number is stored without checking that such a variant exists.
    if (!isCompiled()) {
        activeTrainingExecutionVariant = variant;
        return;
    }
    // Unless a new batch start is pending, a recorded forward variant means that application is
    // still inside a pass.
    if (!batchStartPending)
        for (const ApplicationState &state : applications)
            if (state.passForwardVariant.has_value())
                throw std::runtime_error(
                    "CustomLayer training execution variant may only change between drained execution passes.");
    // All applications are checked before the assignment, so a missing or unsuitable variant
    // throws and leaves the old setting in place.
    for (uint32_t a = 0; a < applications.size(); ++a)
        if (!stampedVariant(a, variant).supportsBackward)
            throw std::runtime_error("CustomLayer execution variant " + std::to_string(variant) +
                                     " does not support training backward execution.");
    activeTrainingExecutionVariant = variant;
}

}  // namespace VexaImplementation
