// See KLDivLoss.h.
#include "DeepLearning/Api/Layers/Loss/KLDivLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
const bool klDivLossRegistered = (Loss::register_layer("kl_div_loss", KLDivLoss::deserialize), true);
}  // namespace

// The class axis is the expressions' axis 1, which is the last one only for one dimension per example.
void KLDivLossTrait::check(const CompoundLossView &view) {
    view.require(view.dims(0).size() == 1, "predictionsTensor.getDimensions().size() == 1");
    view.require(view.dims(0) == view.dims(1), "predictionsTensor.getDimensions() == labelsTensor.getDimensions()");
}

Expression KLDivLossTrait::loss(const CompoundLossView &view) {
    const Expression y = view.input(1);
    return y * (y.max(1e-36).ln() - view.input(0).logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL));
}

// The derivative of the class-summed loss, s sum(y) - y, which is s - y for labels that sum to 1.
std::vector<Expression> KLDivLossTrait::gradients(const CompoundLossView &view) {
    const Expression y = view.input(1);
    return {softmaxOverClasses(view.input(0)) * y.reduce_sum({1}) - y};
}

template class CompoundLoss<KLDivLossTrait>;

}  // namespace Vexa
