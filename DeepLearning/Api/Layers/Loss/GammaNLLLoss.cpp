// See GammaNLLLoss.h.
#include "DeepLearning/Api/Layers/Loss/GammaNLLLoss.h"

#include "DeepLearning/Api/Layers/Loss/DistributionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Forms the gamma likelihood and its derivatives from a set of terms that gammaTerms prepares for
// both. Inputs follow the order of kRoles: mean, labels, dispersion. The flags choose whether the
// mean and dispersion arrive as logarithms, and a missing dispersion selects a shorter formula in
// both functions.
const bool gammaNLLLossRegistered = (Loss::register_layer("gamma_nll_loss", GammaNLLLoss::deserialize), true);

struct GammaTerms {
    Expression mu, logMu, phi, logPhi, alpha, logY;
};

// Without a dispersion, phi, logPhi, alpha and logY are left unassigned, so callers must branch on
// present[2] before using them.
GammaTerms gammaTerms(const std::vector<Expression> &in, const DistributionValues &v) {
    const float eps = v.scalars[0];
    GammaTerms t;
    t.mu = v.flags[0] ? in[0].exp() : safeScale(in[0], eps);
    t.logMu = logPositiveValue(in[0], v.flags[0], eps);
    if (v.present[2]) {
        t.phi = v.flags[1] ? in[2].exp() : safeScale(in[2], eps);
        t.logPhi = logPositiveValue(in[2], v.flags[1], eps);
        t.alpha = Expression(1.0) / t.phi;
        t.logY = safeScale(in[1], eps).ln();
    }
    return t;
}
}  // namespace

void GammaNLLLossTrait::validate(const DistributionValues &v) {
    if (v.flags[1] && !v.present[2])
        VexaImplementation::VexaError::throwFailedCheck(
            "!_logDispersion.value_or(false) || _dispersion.has_value() || _raggedDispersion.has_value()",
            "DeepLearning/Api/Layers/Loss/GammaNLLLoss", 0, "validate");
}

Expression GammaNLLLossTrait::loss(const std::vector<Expression> &in, const DistributionValues &v) {
    const GammaTerms t = gammaTerms(in, v);
    const Expression &y = in[1];
    if (!v.present[2])
        return t.logMu + y / t.mu;
    // With phi = 1, alpha is 1 and this reduces to ln mu + y / mu, the same as the branch above.
    return ((t.alpha.lgamma() + t.alpha * (t.logMu + t.logPhi)) - (t.alpha - 1.0) * t.logY) + y / (t.mu * t.phi);
}

std::vector<Expression> GammaNLLLossTrait::gradients(const std::vector<Expression> &in, const DistributionValues &v) {
    const GammaTerms t = gammaTerms(in, v);
    const Expression &y = in[1];
    // The clamps are not differentiated: the formulas use the clamped values as they are.
    Expression mean = Expression(1.0) / t.mu - y / (t.mu * t.mu);
    if (!v.present[2])
        return {v.flags[0] ? Expression(1.0) - y / t.mu : mean, Expression(0.0), Expression(0.0)};
    mean = t.alpha * mean;
    // Chain rule for a log mean: d mu / d ln mu is mu.
    if (v.flags[0])
        mean = mean * t.mu;
    // The -1 comes from differentiating alpha * logPhi, since logPhi is -ln alpha.
    const Expression dAlpha = ((((t.alpha.digamma() + t.logMu) + t.logPhi) - 1.0) - t.logY) + y / t.mu;
    // As alpha = exp(-ln phi), its derivative by ln phi is -alpha; dividing by phi below converts
    // to a gradient by phi itself.
    const Expression logPhiGradient = (Expression(0.0) - t.alpha) * dAlpha;
    return {mean, Expression(0.0), v.flags[1] ? logPhiGradient : logPhiGradient / t.phi};
}

template class DistributionLoss<GammaNLLLossTrait>;

}  // namespace Vexa
