// The terms the built-in update expressions and host scalar builders are written with: fp32 reads
// of the weights, states and scalars through the update context, the batch-mean gradient, the final
// conversion to the weights' type, and the host side of the step counter and of the batch scale.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cstdint>
#include <memory>
#include <string>

namespace VexaImplementation {

/// Reads of one update's inputs, all in fp32.
class OptimizerUpdateTerms {
   public:
    explicit OptimizerUpdateTerms(const CustomOptimizerUpdateContext &context) : context(context) {}

    Expression weights() const { return context.weights(DataType::FP32, DataType::FP32); }
    Expression state(const std::string &name) const { return context.state(name, DataType::FP32, DataType::FP32); }
    Expression scalar(const std::string &name) const {
        return context.runtimeScalar(name, DataType::FP32, DataType::FP32);
    }
    /// The gradient, which sums over the batch's examples, scaled by the runtime scalar
    /// "invBatchLossScale" to the per-example mean.
    Expression meanGradient() const { return context.gradient() * scalar("invBatchLossScale"); }
    /// The new weights, written in the weights' own element type.
    Expression asWeights(const Expression &newWeights) const {
        return newWeights.withOutputDType(context.weightsTensor().getDataType());
    }
    const Tensor &weightsTensor() const { return context.weightsTensor(); }

   private:
    const CustomOptimizerUpdateContext &context;
};

/// 1 / batchSize in fp32; every runtime-scalar builder checks "batchSize > 0" itself, first.
float inverseBatchLossScale(uint32_t batchSize);

/// "alpha", "alphaWeightDecay" (alpha times the decoupled weight decay) and "invBatchLossScale",
/// with the caller's prefix, from a record with alpha and weightDecay.
template <typename State>
Optimizer::ScalarMap decoupledDecayStepScalars(const State &state, uint32_t batchSize, const std::string &prefix) {
    return {{prefix + "alpha", state.alpha},
            {prefix + "alphaWeightDecay", state.alpha * state.weightDecay},
            {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
}

/// A runtime-scalar builder of decoupledDecayStepScalars over the shared state.
template <typename State>
CustomOptimizerRuntimeScalarBuilder makeDecoupledDecayStepScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        VEXA_CHECK(batchSize > 0);
        return decoupledDecayStepScalars(*state, batchSize, prefix);
    };
}

// Note [Moment constants as runtime scalars]
// The Adam family's decay rates and epsilon are passed as runtime scalars ("beta1", "beta2",
// "oneMinusBeta1", "oneMinusBeta2", "epsilon", with the caller's prefix) rather than baked into the
// built expression. A setter then changes the host bias correction and the compiled moment update
// together at the next step, for standalone and fused updates alike; baked constants would mix the
// new correction with the old decay until the next rebuild.

/// The moment scalars above, from a record with beta1, beta2 and epsilon.
template <typename State>
void addMomentScalars(const State &state, const std::string &prefix, Optimizer::ScalarMap &scalars) {
    scalars[prefix + "beta1"] = state.beta1;
    scalars[prefix + "beta2"] = state.beta2;
    scalars[prefix + "oneMinusBeta1"] = 1.0f - state.beta1;
    scalars[prefix + "oneMinusBeta2"] = 1.0f - state.beta2;
    scalars[prefix + "epsilon"] = state.epsilon;
}

/// The hyper-parameter snapshot every Adam-family optimizer starts from: "t", "alpha", "beta1",
/// "beta2" and "epsilon" of a record with those fields; a member adds its own keys.
template <typename State>
Optimizer::ScalarMap adamFamilySnapshot(const State &state) {
    return {{"t", state.t},
            {"alpha", state.alpha},
            {"beta1", state.beta1},
            {"beta2", state.beta2},
            {"epsilon", state.epsilon}};
}

/// m' = beta1 m + (1 - beta1) g and v' = beta2 v + ((1 - beta2) g) g over the moment scalars.
struct AdamMoments {
    Expression m;
    Expression v;
};
AdamMoments updateAdamMoments(const OptimizerUpdateTerms &terms, const Expression &g, const std::string &secondMoment);

}  // namespace VexaImplementation

namespace VexaImplementation {

/// Advances a step counter by one in fp32 (it stops at 2^24, where adding 1 no longer changes it).
inline float advanceStepCounter(float &t) {
    t = t + 1.0f;
    return t;
}

/// base^t in double from the fp32 fields.
double powerOfStep(float base, float t);

/// The state specs "m" and "v" (fp32, the weights' shape) of AdamW, NAdam, RAdam and Lamb.
std::vector<CustomOptimizerStateSpec> lambStateSpecs();

/// The L2 norm over every element, as an fp32 scalar.
Expression l2Norm(const Expression &x);

// Note [Trust ratio of a zero norm]
// A layer-wise trust ratio ||w|| / ||u|| is 0 for a zero weight tensor (a freshly zeroed bias
// matrix, say), which would then never move. When either norm is 0 the trust ratio is 1, so the
// plain step applies. One-dimensional weights always take 1.

/// where(||w|| > 0 and ||u|| > 0, ratio, 1) over the two scalar norms.
Expression trustRatioOrOne(const Expression &weightsNorm, const Expression &updateNorm, const Expression &ratio);

}  // namespace VexaImplementation
