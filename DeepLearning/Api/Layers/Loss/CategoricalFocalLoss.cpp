// See CategoricalFocalLoss.h.
#include "DeepLearning/Api/Layers/Loss/CategoricalFocalLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
const bool categoricalFocalLossRegistered =
    (Loss::register_layer("categorical_focal_loss", CategoricalFocalLoss::deserialize), true);

/// The frame checks the dense shapes only, so the parameters are checked where both roads pass.
void checkParameters(const CompoundLossView &view) {
    view.require(view.parameter(0) >= 0.0f, "gamma >= 0.0f");
    view.require(view.parameter(1) >= 0.0f, "alpha >= 0.0f");
}
}  // namespace

// The softmax normalises axis 1, which is the class axis only for one dimension per example.
void CategoricalFocalLossTrait::check(const CompoundLossView &view) {
    view.require(view.dims(0).size() == 1, "_predictions.value().getDimensions().size() == 1");
    view.require(view.dims(0) == view.dims(1), "_predictions.value().getDimensions() == _labels.value().getDimensions()");
}

Expression CategoricalFocalLossTrait::loss(const CompoundLossView &view) {
    checkParameters(view);
    const float gamma = view.parameter(0);
    const Expression z = view.input(0), y = view.input(1);
    const Expression p = softmaxOverClasses(z);
    const Expression focus = gamma == 0.0f ? Expression(1.0) : (Expression(1.0) - p).pow(Expression(static_cast<double>(gamma)));
    return Expression(0.0) - Expression(static_cast<double>(view.parameter(1))) * y * focus * z.logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL);
}

// With g_c the derivative of a class's loss with respect to p_c, the gradient is p_j g_j - p_j s,
// s = sum_c p_c g_c; the clamps (1e-7) are the gradient's only.
std::vector<Expression> CategoricalFocalLossTrait::gradients(const CompoundLossView &view) {
    checkParameters(view);
    const float gamma = view.parameter(0);
    const Expression alpha(static_cast<double>(view.parameter(1)));
    const Expression z = view.input(0), y = view.input(1);
    const Expression p = softmaxOverClasses(z);
    const Expression q = p.max(Expression(1e-7));
    Expression g = Expression(0.0) - alpha * y / q;
    if (gamma != 0.0f) {
        const Expression m = (Expression(1.0) - p).max(Expression(1e-7));
        g = alpha * y *
            (Expression(static_cast<double>(gamma)) * m.pow(Expression(static_cast<double>(gamma - 1.0f))) *
                 z.logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL) -
             m.pow(Expression(static_cast<double>(gamma))) / q);
    }
    const Expression s = (p * g).reduce_sum({1});
    return {(p * g - p * s) * 1.0};
}

template class CompoundLoss<CategoricalFocalLossTrait>;

}  // namespace Vexa
