// Initial values uniform between a minimum and a maximum.
#pragma once

#include "DeepLearning/Api/Initializers/Initializer.h"

#include <optional>

namespace Vexa {

/// Equal bounds fill the parameter with that value.
class UniformRandom : public Initializer {
   public:
    class Builder;

    UniformRandom(float minValue, float maxValue) : minValue(minValue), maxValue(maxValue) {}

    std::shared_ptr<Initializer> clone() const override { return std::make_shared<UniformRandom>(*this); }
    /// The twin refuses non-finite bounds and max < min (failed checks).
    std::shared_ptr<VexaImplementation::Initializer> stamp() const override;
    nlohmann::json architectureJson() const override;
    float getMinValue() const { return minValue; }
    float getMaxValue() const { return maxValue; }

    /// The bounds are not validated here: the twin's checks apply at stamping.
    static std::shared_ptr<Initializer> deserialize(const nlohmann::json &j);

   private:
    float minValue;
    float maxValue;
};

class UniformRandom::Builder {
   public:
    virtual ~Builder() = default;
    virtual std::shared_ptr<Initializer> build();
    virtual std::shared_ptr<Builder> clone() const { return std::make_shared<Builder>(*this); }
    virtual Builder &minValue(float _minValue);
    virtual Builder &maxValue(float _maxValue);

   private:
    std::optional<float> _minValue;
    std::optional<float> _maxValue;
};

}  // namespace Vexa
