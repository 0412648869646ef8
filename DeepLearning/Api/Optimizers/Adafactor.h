// Adafactor: steps over the root of a second-moment average that the implementation keeps factored
// into row and column averages for matrices (when allowed) and whole otherwise. The interface of the
// implementation Adafactor; a save records which kind of state was used, and a load refuses a stamp
// that selected the other kind.
#pragma once

#include "DeepLearning/Api/Optimizers/StandardOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adafactor.h"

namespace Vexa {

struct AdafactorTraits {
    using Implementation = VexaImplementation::Adafactor;
    static constexpr OptimizerProgress progress = OptimizerProgress::NONE;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
    /// "factored" or "unfactored": the compiled stamp's selection.
    static const char *selectedKind(const Implementation &physical);
    static std::shared_ptr<VexaImplementation::CustomOptimizer> stateHolder(const Implementation &physical) {
        return OptimizerScheme::selectedStateHolder(physical);
    }
};

/// Defaults: alpha 0.001, beta2 0.999, epsilon 1e-8, no weight decay, factoring allowed (files saved
/// without "weight_decay" or "factor_second_moment" read these too). Setters and the builder check
/// their values, and a setter given a placed network is refused before storing.
class Adafactor : public StandardOptimizer<Adafactor, AdafactorTraits> {
   public:
    enum FloatIndex : size_t { ALPHA, BETA2, EPSILON, WEIGHT_DECAY };
    enum FlagIndex : size_t { FACTOR_SECOND_MOMENT };

    class Builder : public StandardOptimizerBuilder<Adafactor, Builder> {
       public:
        Builder &alpha(float value) { return setFloat(ALPHA, value); }
        Builder &beta2(float value) { return setFloat(BETA2, value); }
        Builder &epsilon(float value) { return setFloat(EPSILON, value); }
        Builder &weightDecay(float value) { return setFloat(WEIGHT_DECAY, value); }
        Builder &factorSecondMoment(bool value) { return setFlag(FACTOR_SECOND_MOMENT, value); }
    };

    Adafactor() = default;
    explicit Adafactor(uint64_t originalId) : StandardOptimizer(originalId) {}

    virtual void setAlpha(float value, PlacedNetwork *placedNetwork = nullptr) { setFloat(ALPHA, value, placedNetwork); }
    virtual float getAlpha() const { return getFloat(ALPHA); }
    virtual void setBeta2(float value, PlacedNetwork *placedNetwork = nullptr) { setFloat(BETA2, value, placedNetwork); }
    virtual float getBeta2() const { return getFloat(BETA2); }
    virtual void setEpsilon(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(EPSILON, value, placedNetwork);
    }
    virtual float getEpsilon() const { return getFloat(EPSILON); }
    virtual void setWeightDecay(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(WEIGHT_DECAY, value, placedNetwork);
    }
    virtual float getWeightDecay() const { return getFloat(WEIGHT_DECAY); }
    virtual void setFactorSecondMoment(bool value, PlacedNetwork *placedNetwork = nullptr) {
        setFlag(FACTOR_SECOND_MOMENT, value, placedNetwork);
    }
    virtual bool getFactorSecondMoment() const { return getFlag(FACTOR_SECOND_MOMENT); }
};

}  // namespace Vexa
