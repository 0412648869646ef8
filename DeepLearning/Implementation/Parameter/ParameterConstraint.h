// Bounds that keep a parameter's values in range after every optimizer update.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"

#include <memory>
#include <optional>
#include <string>

namespace VexaImplementation {

/// A clamp of a parameter's values, applied either as a kernel over the storage on the
/// gradient-update stream after the update, or folded into the optimizer's dense update expression.
/// Immutable; copied through clone().
class ParameterConstraint {
   public:
    virtual ~ParameterConstraint() = default;
    /// Enqueues the in-place clamp of `storage` (a GPU tensor of a floating type) on `stream`, which
    /// must be on the storage's GPU. Every check runs before anything is enqueued.
    virtual void apply(Tensor &storage, Stream &stream) const = 0;
    virtual bool supportsDenseExpressionFusion() const = 0;
    /// `expression` with this clamp applied to its values.
    virtual Expression applyDenseExpressionConstraint(const Expression &expression,
                                                      const std::string &constraintName) const = 0;
    virtual std::shared_ptr<ParameterConstraint> clone() const = 0;
    /// "non_negative", "non_positive", "min", "max" or "min_max".
    virtual std::string getConstraintType() const = 0;
};

namespace detail {

/// The shared body of the five clamps: optional lower and upper bounds, `className` naming every
/// error.
void applyParameterClamp(const char *className, Tensor &storage, Stream &stream, std::optional<double> lowerBound,
                         std::optional<double> upperBound);
/// MIN(MAX(e, lower), upper), leaving out an absent bound.
Expression denseParameterClamp(const Expression &expression, std::optional<double> lowerBound,
                               std::optional<double> upperBound);

/// One constraint kind: `Kind` supplies className, constraintType and lower()/upper() bounds.
template <typename Kind>
class BoundedParameterConstraint : public ParameterConstraint {
   public:
    void apply(Tensor &storage, Stream &stream) const override {
        const Kind &kind = static_cast<const Kind &>(*this);
        applyParameterClamp(Kind::className, storage, stream, kind.lower(), kind.upper());
    }
    bool supportsDenseExpressionFusion() const override { return true; }
    Expression applyDenseExpressionConstraint(const Expression &expression,
                                              const std::string &constraintName) const override {
        (void)constraintName;
        const Kind &kind = static_cast<const Kind &>(*this);
        return denseParameterClamp(expression, kind.lower(), kind.upper());
    }
    std::shared_ptr<ParameterConstraint> clone() const override {
        return std::make_shared<Kind>(static_cast<const Kind &>(*this));
    }
    std::string getConstraintType() const override { return Kind::constraintType; }
};

}  // namespace detail

class NonNegativeParameterConstraint : public detail::BoundedParameterConstraint<NonNegativeParameterConstraint> {
   public:
    static constexpr const char *className = "NonNegativeParameterConstraint";
    static constexpr const char *constraintType = "non_negative";
    std::optional<double> lower() const { return 0.0; }
    std::optional<double> upper() const { return std::nullopt; }
};

class NonPositiveParameterConstraint : public detail::BoundedParameterConstraint<NonPositiveParameterConstraint> {
   public:
    static constexpr const char *className = "NonPositiveParameterConstraint";
    static constexpr const char *constraintType = "non_positive";
    std::optional<double> lower() const { return std::nullopt; }
    std::optional<double> upper() const { return 0.0; }
};

class MinParameterConstraint : public detail::BoundedParameterConstraint<MinParameterConstraint> {
   public:
    static constexpr const char *className = "MinParameterConstraint";
    static constexpr const char *constraintType = "min";
    explicit MinParameterConstraint(double minValue) : minValue(minValue) {}
    double getMinValue() const { return minValue; }
    std::optional<double> lower() const { return minValue; }
    std::optional<double> upper() const { return std::nullopt; }

   private:
    double minValue;
};

class MaxParameterConstraint : public detail::BoundedParameterConstraint<MaxParameterConstraint> {
   public:
    static constexpr const char *className = "MaxParameterConstraint";
    static constexpr const char *constraintType = "max";
    explicit MaxParameterConstraint(double maxValue) : maxValue(maxValue) {}
    double getMaxValue() const { return maxValue; }
    std::optional<double> lower() const { return std::nullopt; }
    std::optional<double> upper() const { return maxValue; }

   private:
    double maxValue;
};

class MinMaxParameterConstraint : public detail::BoundedParameterConstraint<MinMaxParameterConstraint> {
   public:
    static constexpr const char *className = "MinMaxParameterConstraint";
    static constexpr const char *constraintType = "min_max";
    /// std::runtime_error when minValue > maxValue (equal bounds are accepted).
    MinMaxParameterConstraint(double minValue, double maxValue);
    double getMinValue() const { return minValue; }
    double getMaxValue() const { return maxValue; }
    std::optional<double> lower() const { return minValue; }
    std::optional<double> upper() const { return maxValue; }

   private:
    double minValue;
    double maxValue;
};

}  // namespace VexaImplementation
