// Uniformly distributed initial values, and the constant fills built on them.
#pragma once

#include "DeepLearning/Implementation/Initializers/Initializer.h"

namespace VexaImplementation {

/// Values between minValue and maxValue, drawn on the host (fp32, fp16, bf16). Equal bounds fill
/// the constant on the device instead, for any element type the device fill supports.
class UniformRandom : public Initializer {
   public:
    /// Maximum first; both finite and maxValue >= minValue.
    UniformRandom(float maxValue, float minValue);

    void initialize(Stream stream) override;
    std::shared_ptr<Initializer> clone() override { return std::make_shared<UniformRandom>(*this); }

    float getMaxValue() const { return maxValue; }
    float getMinValue() const { return minValue; }

   protected:
    float maxValue;
    float minValue;
};

/// Every element the same finite value.
class ConstantInitializer : public UniformRandom {
   public:
    explicit ConstantInitializer(float value) : UniformRandom(value, value) {}
    std::shared_ptr<Initializer> clone() override { return std::make_shared<ConstantInitializer>(*this); }
};

/// Every element 0.
class ZerosInitializer : public ConstantInitializer {
   public:
    ZerosInitializer() : ConstantInitializer(0.0f) {}
    std::shared_ptr<Initializer> clone() override { return std::make_shared<ZerosInitializer>(*this); }
};

}  // namespace VexaImplementation
