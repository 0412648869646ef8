/*
 * Holds arithmetic shared by several optimizers: some functions compute numbers on the host,
 * others only build expressions for an update plan. The two sides meet by scalar name, so the
 * names read here must match those the host builders supply.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

namespace VexaImplementation {

float inverseBatchLossScale(uint32_t batchSize) {
    return 1.0f / static_cast<float>(batchSize);
}

AdamMoments updateAdamMoments(const OptimizerUpdateTerms &terms, const Expression &g, const std::string &secondMoment) {
    const Expression m = terms.scalar("beta1") * terms.state("m") + terms.scalar("oneMinusBeta1") * g;
    const Expression v = terms.scalar("beta2") * terms.state(secondMoment) + (terms.scalar("oneMinusBeta2") * g) * g;
    return AdamMoments{m, v};
}

}  // namespace VexaImplementation

#include <cmath>
#include <limits>

namespace VexaImplementation {

// Double keeps digits that matter in 1 - base^t when base is close to 1 and t is small.
double powerOfStep(float base, float t) { return std::pow(static_cast<double>(base), static_cast<double>(t)); }

std::vector<CustomOptimizerStateSpec> lambStateSpecs() {
    return {CustomOptimizerStateSpec{"m", DataType::FP32, std::nullopt, false},
            CustomOptimizerStateSpec{"v", DataType::FP32, std::nullopt, false}};
}

Expression l2Norm(const Expression &x) {
    return x.reduce_norm2({}, {std::numeric_limits<uint64_t>::max()}, DataType::FP32);
}

Expression trustRatioOrOne(const Expression &weightsNorm, const Expression &updateNorm, const Expression &ratio) {
    const Expression bothPositive = (weightsNorm > Expression(0.0)).logicalAnd(updateNorm > Expression(0.0));
    // The caller builds ratio without guarding its division, since its value is dropped here when
    // either norm is 0.
    return Expression::where(bothPositive, ratio, Expression(1.0));
}

}  // namespace VexaImplementation
