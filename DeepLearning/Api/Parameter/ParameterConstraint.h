// The interface constraints a user attaches to a parameter: keep its values above a minimum, below
// a maximum, both, or of one sign after every update.
#pragma once

#include "DeepLearning/Implementation/Parameter/ParameterConstraint.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>

namespace Vexa {

/// Immutable. Parameter definitions store clones; stamping makes the implementation twin that
/// the physical parameter applies.
class ParameterConstraint {
   public:
    virtual ~ParameterConstraint() = default;
    virtual std::shared_ptr<ParameterConstraint> clone() const = 0;
    virtual std::shared_ptr<VexaImplementation::ParameterConstraint> stamp() const = 0;
    /// "min", "max", "min_max", "non_negative" or "non_positive".
    virtual std::string getConstraintType() const = 0;
    /// "version" and "constraint_type", plus the bounds of the bounded kinds.
    virtual nlohmann::json architectureJson() const;

    static std::string getVersion() { return "1.0.0"; }
    static std::shared_ptr<ParameterConstraint> deserialize(const nlohmann::json &j);
};

namespace detail {
/// One interface constraint kind over the implementation twin that holds the same bounds.
template <typename Twin>
class ParameterConstraintOver : public ParameterConstraint {
   public:
    template <typename... Bounds>
        requires std::constructible_from<Twin, Bounds...> && (std::is_arithmetic_v<Bounds> && ...)
    explicit ParameterConstraintOver(Bounds... bounds) : twin(static_cast<double>(bounds)...) {}

    std::shared_ptr<ParameterConstraint> clone() const override {
        return std::make_shared<ParameterConstraintOver>(*this);
    }
    std::shared_ptr<VexaImplementation::ParameterConstraint> stamp() const override {
        return std::make_shared<Twin>(twin);
    }
    std::string getConstraintType() const override { return Twin::constraintType; }
    nlohmann::json architectureJson() const override {
        nlohmann::json j = ParameterConstraint::architectureJson();
        if constexpr (requires { twin.getMinValue(); })
            j["min_value"] = twin.getMinValue();
        if constexpr (requires { twin.getMaxValue(); })
            j["max_value"] = twin.getMaxValue();
        return j;
    }
    double getMinValue() const
        requires requires(const Twin &t) { t.getMinValue(); }
    {
        return twin.getMinValue();
    }
    double getMaxValue() const
        requires requires(const Twin &t) { t.getMaxValue(); }
    {
        return twin.getMaxValue();
    }

   private:
    Twin twin;
};
}  // namespace detail

using MinParameterConstraint = detail::ParameterConstraintOver<VexaImplementation::MinParameterConstraint>;
using MaxParameterConstraint = detail::ParameterConstraintOver<VexaImplementation::MaxParameterConstraint>;
/// Refuses min > max with std::runtime_error "MinMaxParameterConstraint requires min_value <=
/// max_value."; equal bounds are accepted.
using MinMaxParameterConstraint = detail::ParameterConstraintOver<VexaImplementation::MinMaxParameterConstraint>;
using NonNegativeParameterConstraint =
    detail::ParameterConstraintOver<VexaImplementation::NonNegativeParameterConstraint>;
using NonPositiveParameterConstraint =
    detail::ParameterConstraintOver<VexaImplementation::NonPositiveParameterConstraint>;

}  // namespace Vexa
