// See SoftTargetCrossEntropy.h.
#include "DeepLearning/Api/Layers/Loss/SoftTargetCrossEntropy.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the deserializer and builds the cross entropy of logits (input 0) against soft targets
// (input 1). The loss keeps one value per class, while the gradient already assumes those values
// are summed.
const bool softTargetCrossEntropyRegistered =
    (Loss::register_layer("soft_target_cross_entropy", SoftTargetCrossEntropy::deserialize), true);
}  // namespace

void SoftTargetCrossEntropyTrait::check(const CompoundLossView &view) {
    view.require(view.tensor(0) != view.tensor(1), "_predictions.value() != _labels.value()");
    // A single feature dimension puts the classes on axis 1, the axis that the label sum in
    // gradients reduces.
    view.require(view.dims(0).size() == 1, "_predictions.value().getDimensions().size() == 1");
    view.require(view.dims(0) == view.dims(1), "_predictions.value().getDimensions() == _labels.value().getDimensions()");
}

Expression SoftTargetCrossEntropyTrait::loss(const CompoundLossView &view) {
    return -(view.input(1) * view.input(0).logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL));
}

// The derivative of the class-summed loss, s sum(y) - y, which is s - y for targets that sum to 1.
std::vector<Expression> SoftTargetCrossEntropyTrait::gradients(const CompoundLossView &view) {
    const Expression y = view.input(1);
    // Softmax (0.7, 0.3) with targets (1, 1) gives 2s - y = (0.4, -0.4).
    return {softmaxOverClasses(view.input(0)) * y.reduce_sum({1}) - y};
}

template class CompoundLoss<SoftTargetCrossEntropyTrait>;

}  // namespace Vexa
