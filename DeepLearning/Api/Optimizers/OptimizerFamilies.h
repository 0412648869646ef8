// The hyper-parameters that families of named optimizers share, with their accessors and builder
// steps: the Adam family's leading alpha, beta1, beta2 and epsilon, and the running-square family's
// alpha, rho and epsilon. A member's row lists these first, then its own.
#pragma once

#include "DeepLearning/Api/Optimizers/StandardOptimizer.h"

namespace Vexa {

/// The Adam family's leading rows with their defaults (alpha 0.001, beta1 0.9, beta2 0.999, epsilon
/// 1e-7), then `own`.
template <typename State>
std::vector<FloatHyperParameter<State>> adamFamilyFloats(std::vector<FloatHyperParameter<State>> own = {}) {
    // These rows must keep the order of AdamFloatIndex, which addresses them by position: BETA2 is
    // 2 and so reaches the third row.
    std::vector<FloatHyperParameter<State>> rows{{"alpha", "alpha", 0.001f, {Bounds::positive}, &State::alpha},
                                                 {"beta1", "beta1", 0.9f, {Bounds::decayRate}, &State::beta1},
                                                 {"beta2", "beta2", 0.999f, {Bounds::decayRate}, &State::beta2},
                                                 {"epsilon", "epsilon", 1e-7f, {Bounds::positive}, &State::epsilon}};
    // Appending leaves the shared positions unchanged, so a member's first own row lands at index
    // 4, the value of FIRST_OWN_FLOAT.
    rows.insert(rows.end(), own.begin(), own.end());
    return rows;
}

/// The running-square family's rows with a member's defaults.
template <typename State>
std::vector<FloatHyperParameter<State>> runningSquareFloats(float alpha, float rho, float epsilon) {
    // Only the defaults vary between members; names, bounds and order are fixed here. The order
    // must match RunningSquareFloatIndex.
    return {{"alpha", "alpha", alpha, {Bounds::positive}, &State::alpha},
            {"rho", "rho", rho, {Bounds::decayRate}, &State::rho},
            {"epsilon", "epsilon", epsilon, {Bounds::positive}, &State::epsilon}};
}

// Gives a member the shared accessors by index into its row, so Traits must supply a table that
// starts with the rows of adamFamilyFloats.
template <typename Derived, typename Traits>
class AdamFamilyOptimizer : public StandardOptimizer<Derived, Traits> {
   public:
    // FIRST_OWN_FLOAT equals the number of shared rows, and a member with extra floats can start
    // its own enum from it. A new shared setting needs its entry before this one and its row at
    // the same position.
    enum AdamFloatIndex : size_t { ALPHA, BETA1, BETA2, EPSILON, FIRST_OWN_FLOAT };

    // The explicit this-> is required in these accessors: the base class depends on template
    // parameters, so an unqualified setFloat would not be looked up there.
    virtual void setAlpha(float value, PlacedNetwork *placedNetwork = nullptr) { this->setFloat(ALPHA, value, placedNetwork); }
    virtual float getAlpha() const { return this->getFloat(ALPHA); }
    virtual void setBeta1(float value, PlacedNetwork *placedNetwork = nullptr) { this->setFloat(BETA1, value, placedNetwork); }
    virtual float getBeta1() const { return this->getFloat(BETA1); }
    virtual void setBeta2(float value, PlacedNetwork *placedNetwork = nullptr) { this->setFloat(BETA2, value, placedNetwork); }
    virtual float getBeta2() const { return this->getFloat(BETA2); }
    virtual void setEpsilon(float value, PlacedNetwork *placedNetwork = nullptr) {
        this->setFloat(EPSILON, value, placedNetwork);
    }
    virtual float getEpsilon() const { return this->getFloat(EPSILON); }
    /// The step count the next stamp starts from.
    float getT() const { return this->t; }

   protected:
    using StandardOptimizer<Derived, Traits>::StandardOptimizer;
};

// Each step returns Self, so a chain can go on with steps that only the member's builder has.
// Product may still be incomplete when a nested Builder derives from this class, because the
// bodies naming Product::ALPHA are instantiated only when used.
template <typename Product, typename Self>
class AdamFamilyBuilder : public StandardOptimizerBuilder<Product, Self> {
   public:
    Self &alpha(float value) { return this->setFloat(Product::ALPHA, value); }
    Self &beta1(float value) { return this->setFloat(Product::BETA1, value); }
    Self &beta2(float value) { return this->setFloat(Product::BETA2, value); }
    Self &epsilon(float value) { return this->setFloat(Product::EPSILON, value); }
};

// The counterpart for members whose row starts with the output of runningSquareFloats; the
// accessors are valid only with that layout.
template <typename Derived, typename Traits>
class RunningSquareOptimizer : public StandardOptimizer<Derived, Traits> {
   public:
    // Positions 0, 1 and 2 of the row. Unlike the Adam family's enum it has no end marker, so a
    // member adding floats must start its own indices at 3.
    enum RunningSquareFloatIndex : size_t { ALPHA, RHO, EPSILON };

    virtual void setAlpha(float value, PlacedNetwork *placedNetwork = nullptr) { this->setFloat(ALPHA, value, placedNetwork); }
    virtual float getAlpha() const { return this->getFloat(ALPHA); }
    virtual void setRho(float value, PlacedNetwork *placedNetwork = nullptr) { this->setFloat(RHO, value, placedNetwork); }
    virtual float getRho() const { return this->getFloat(RHO); }
    virtual void setEpsilon(float value, PlacedNetwork *placedNetwork = nullptr) {
        this->setFloat(EPSILON, value, placedNetwork);
    }
    virtual float getEpsilon() const { return this->getFloat(EPSILON); }

   protected:
    using StandardOptimizer<Derived, Traits>::StandardOptimizer;
};

// Takes its indices from Product, so it fits only products that expose ALPHA, RHO and EPSILON, as
// those derived from RunningSquareOptimizer do.
template <typename Product, typename Self>
class RunningSquareBuilder : public StandardOptimizerBuilder<Product, Self> {
   public:
    Self &alpha(float value) { return this->setFloat(Product::ALPHA, value); }
    Self &rho(float value) { return this->setFloat(Product::RHO, value); }
    Self &epsilon(float value) { return this->setFloat(Product::EPSILON, value); }
};

}  // namespace Vexa
