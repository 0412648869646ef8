// See NegativeBinomialNLLLoss.h.
#include "DeepLearning/Api/Layers/Loss/NegativeBinomialNLLLoss.h"

#include "DeepLearning/Api/Layers/Loss/DistributionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// The comma operator discards whatever register_layer returns, so the call runs during static
// initialization, before any use through the layer type string.
const bool negativeBinomialNLLLossRegistered =
    (Loss::register_layer("negative_binomial_nll_loss", NegativeBinomialNLLLoss::deserialize), true);

struct NegativeBinomialTerms {
    Expression mu, alpha, logMu, logAlpha, r;
};

// Inputs follow kRoles: mean, labels, dispersion. A log input is exponentiated, a direct one goes
// through safeScale with eps. With alpha 0.5, r is 2.
NegativeBinomialTerms terms(const std::vector<Expression> &in, const DistributionValues &v) {
    const float eps = v.scalars[0];
    NegativeBinomialTerms t;
    t.mu = v.flags[0] ? in[0].exp() : safeScale(in[0], eps);
    t.alpha = v.flags[1] ? in[2].exp() : safeScale(in[2], eps);
    t.logMu = logPositiveValue(in[0], v.flags[0], eps);
    t.logAlpha = logPositiveValue(in[2], v.flags[1], eps);
    t.r = Expression(1.0) / t.alpha;
    return t;
}
}  // namespace

// Negated log of the probability mass with r = 1/alpha. For mu = 1, alpha = 1 and y = 0 the gamma
// terms vanish and ln 2 remains.
Expression NegativeBinomialNLLLossTrait::loss(const std::vector<Expression> &in, const DistributionValues &v) {
    const NegativeBinomialTerms t = terms(in, v);
    const Expression &y = in[1];
    return t.r.lgamma() + (y + 1.0).lgamma() - (y + t.r).lgamma() + (t.r + y) * (t.alpha * t.mu).log1p() - y * t.logAlpha -
           y * t.logMu;
}

std::vector<Expression> NegativeBinomialNLLLossTrait::gradients(const std::vector<Expression> &in, const DistributionValues &v) {
    const NegativeBinomialTerms t = terms(in, v);
    const Expression &y = in[1];
    // The derivative with respect to ln mu; it is also the part of the ln alpha derivative left
    // after the terms that act through r.
    const Expression shared = (t.mu - y) / (Expression(1.0) + t.alpha * t.mu);
    const Expression dispersion =
        (Expression(0.0) - t.r) * (t.r.digamma() - (y + t.r).digamma() + (t.alpha * t.mu).log1p()) + shared;
    // Dividing by mu or alpha turns a log derivative into a direct one: mu = 2, alpha = 0.5, y = 4
    // gives shared = -1, hence -0.5 for a direct mean. The zero keeps the labels' slot.
    return {v.flags[0] ? shared : shared / t.mu, Expression(0.0), v.flags[1] ? dispersion : dispersion / t.alpha};
}

template class DistributionLoss<NegativeBinomialNLLLossTrait>;

}  // namespace Vexa
