// See InfoNCELoss.h.
#include "DeepLearning/Api/Layers/Loss/InfoNCELoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
const bool infoNCELossRegistered = (Loss::register_layer("info_nce_loss", InfoNCELoss::deserialize), true);
}  // namespace

void InfoNCELossTrait::check(const CompoundLossView &view) { view.require(view.parameter(0) > 0.0f, "temperature > 0.0f"); }

Expression InfoNCELossTrait::loss(const CompoundLossView &view) {
    const Expression scaled = view.input(0) / static_cast<double>(view.parameter(0));
    return -(view.input(1) * scaled.logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL));
}

// The derivative of the candidate-summed loss: labels that do not sum to 1 count through their sum.
std::vector<Expression> InfoNCELossTrait::gradients(const CompoundLossView &view) {
    const double temperature = view.parameter(0);
    const Expression y = view.input(1);
    return {(softmaxOverClasses(view.input(0) / temperature) * y.reduce_sum({1}) - y) / temperature};
}

template class CompoundLoss<InfoNCELossTrait>;

}  // namespace Vexa
