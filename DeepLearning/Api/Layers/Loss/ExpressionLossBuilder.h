// The setters that the builders of the expression-defined losses share: the common loss setters,
// the expressions, loss name and tensor, and the batch-validity choice.
#pragma once

#include "DeepLearning/Api/Layers/Loss/LossBuilderSetters.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <memory>
#include <optional>
#include <string>

namespace Vexa {

/// `Derived` is the loss's own Builder, which every setter returns (Note [Shared loss builder
/// setters]).
template <typename Derived>
class ExpressionLossBuilder : public ShapedLossSetters<Derived> {
   public:
    virtual Derived &lossExpression(VexaImplementation::DynamicExpression expression) {
        VEXA_CHECK(this->_lossExpression == nullptr);
        this->_lossExpression = std::make_shared<VexaImplementation::DynamicExpression>(std::move(expression));
        return this->self();
    }
    virtual Derived &gradientExpression(VexaImplementation::DynamicExpression expression) {
        VEXA_CHECK(this->_gradientExpression == nullptr);
        this->_gradientExpression = std::make_shared<VexaImplementation::DynamicExpression>(std::move(expression));
        return this->self();
    }
    virtual Derived &lossName(std::string name) {
        VEXA_CHECK(!this->_lossName.has_value());
        this->_lossName = std::move(name);
        return this->self();
    }
    /// The raw loss tensor to use; it must match the inferred one.
    virtual Derived &lossTensor(Tensor tensor) {
        VEXA_CHECK(!this->_lossTensor.has_value());
        VEXA_CHECK(tensor.isInitialized());
        this->_lossTensor = tensor;
        return this->self();
    }
    /// The expressions also read the batch-validity mask.
    virtual Derived &usesBatchValidity() {
        VEXA_CHECK(!_usesBatchValidity);
        VEXA_CHECK(!_requiresFullBatch);
        _usesBatchValidity = true;
        return this->self();
    }
    /// The loss refuses partial batches.
    virtual Derived &requiresFullBatch() {
        VEXA_CHECK(!_requiresFullBatch);
        VEXA_CHECK(!_usesBatchValidity);
        _requiresFullBatch = true;
        return this->self();
    }

   protected:
    std::shared_ptr<VexaImplementation::DynamicExpression> _lossExpression;
    std::shared_ptr<VexaImplementation::DynamicExpression> _gradientExpression;
    std::optional<std::string> _lossName;
    std::optional<Tensor> _lossTensor;
    bool _usesBatchValidity = false;
    bool _requiresFullBatch = false;
};

}  // namespace Vexa
