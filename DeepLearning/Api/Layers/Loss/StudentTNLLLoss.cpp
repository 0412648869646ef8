// See StudentTNLLLoss.h.
#include "DeepLearning/Api/Layers/Loss/StudentTNLLLoss.h"

#include "DeepLearning/Api/Layers/Loss/DistributionLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the deserializer and builds the Student-t negative log-likelihood and its derivatives.
// Both expressions first obtain nu from one helper, which picks the fixed number or the learned
// tensor, then standardize the error with the exponential of the negated log scale. Inputs follow
// the role order: location, target, log scale, log degrees of freedom.
const bool studentTNLLLossRegistered = (Loss::register_layer("student_t_nll_loss", StudentTNLLLoss::deserialize), true);
constexpr double kLogPi = 1.1447298858494002;

struct DegreesOfFreedom {
    Expression nu;
    Expression logNu;
};

DegreesOfFreedom degreesOfFreedomExpression(const std::vector<Expression> &in, const DistributionValues &v) {
    const float minimum = v.scalars[1];
    // Without the learned tensor nu is the fixed scalar, and the floor does not enter its value;
    // validate compares the two instead.
    if (!v.present[StudentTNLLLossTrait::kLogDegreesOfFreedom]) {
        const Expression nu(static_cast<double>(v.scalars[0]));
        return {nu, nu.ln()};
    }
    const Expression &s = in[StudentTNLLLossTrait::kLogDegreesOfFreedom];
    // With a zero floor ln(nu) is s itself, so no logarithm of an exponential is needed.
    if (minimum == 0.0f)
        return {s.exp(), s};
    // A floor of 2 with s = 0 gives nu = 3, and here the logarithm no longer reduces to s.
    const Expression nu = Expression(static_cast<double>(minimum)) + s.exp();
    return {nu, nu.ln()};
}
}  // namespace

void StudentTNLLLossTrait::validate(const DistributionValues &v) {
    // Equality fails too, and the negated comparison also rejects NaN. Learned degrees are exempt
    // because exp(s) is added on top of the floor.
    if (!v.present[kLogDegreesOfFreedom] && !(v.scalars[0] > v.scalars[1]))
        VexaImplementation::VexaError::throwFailedCheck("degreesOfFreedom > _minimumDegreesOfFreedom",
                                                        "DeepLearning/Api/Layers/Loss/StudentTNLLLoss", 0, "validate");
}

Expression StudentTNLLLossTrait::loss(const std::vector<Expression> &in, const DistributionValues &v) {
    const auto [nu, logNu] = degreesOfFreedomExpression(in, v);
    const Expression z = (in[0] - in[1]) * (Expression(0.0) - in[2]).exp();
    const Expression half = nu * 0.5, halfPlus = (nu + 1.0) * 0.5;
    return in[2] + half.lgamma() - halfPlus.lgamma() + Expression(0.5) * (logNu + Expression(kLogPi)) +
           halfPlus * (z * z / nu).log1p();
}

std::vector<Expression> StudentTNLLLossTrait::gradients(const std::vector<Expression> &in, const DistributionValues &v) {
    const auto [nu, logNu] = degreesOfFreedomExpression(in, v);
    (void)logNu;
    const Expression inverseScale = (Expression(0.0) - in[2]).exp();
    const Expression z = (in[0] - in[1]) * inverseScale;
    const Expression zz = z * z;
    const Expression d = nu + zz;
    // One entry per role, in role order; the target's is zero, and the last stays zero unless the
    // degrees are learned. With nu = 3, log scale 0 and an error of 3, d is 12, so the location
    // gets 1 and the log scale gets -2.
    std::vector<Expression> gradients{(nu + 1.0) * z * inverseScale / d, Expression(0.0), Expression(1.0) - (nu + 1.0) * zz / d,
                                      Expression(0.0)};
    if (v.present[kLogDegreesOfFreedom]) {
        const Expression psi = (nu * 0.5).digamma() - ((nu + 1.0) * 0.5).digamma();
        const Expression log1p = (zz / nu).log1p();
        const Expression &s = in[kLogDegreesOfFreedom];
        // The chain rule through s multiplies by exp(s). With a zero floor that factor equals nu,
        // so it is multiplied in and cancels the divisions by nu.
        gradients[kLogDegreesOfFreedom] =
            v.scalars[1] == 0.0f ? Expression(0.5) * (nu * psi + 1.0 + nu * log1p - (nu + 1.0) * zz / d)
                                 : s.exp() * 0.5 * (psi + Expression(1.0) / nu + log1p - (nu + 1.0) * zz / (nu * d));
    }
    return gradients;
}

template class DistributionLoss<StudentTNLLLossTrait>;

}  // namespace Vexa
