// The setters that the builders of the expression-defined losses share: network, expressions, loss
// name and tensor, weight, type, reporting shape and the batch-validity choice.
#pragma once

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <memory>
#include <optional>
#include <string>

namespace Vexa {

/// `Derived` is the loss's own Builder, which every setter returns. Each setter may be called once
/// (a failed check names the field); a weight of exactly 1 is no weight.
template <typename Derived>
class ExpressionLossBuilder {
   public:
    using LossShape = Loss::LossShape;

    virtual ~ExpressionLossBuilder() = default;
    virtual Derived &network(Network &network) {
        VEXA_CHECK(!this->_network.has_value());
        this->_network = &network;
        return self();
    }
    virtual Derived &lossExpression(VexaImplementation::DynamicExpression expression) {
        VEXA_CHECK(this->_lossExpression == nullptr);
        this->_lossExpression = std::make_shared<VexaImplementation::DynamicExpression>(std::move(expression));
        return self();
    }
    virtual Derived &gradientExpression(VexaImplementation::DynamicExpression expression) {
        VEXA_CHECK(this->_gradientExpression == nullptr);
        this->_gradientExpression = std::make_shared<VexaImplementation::DynamicExpression>(std::move(expression));
        return self();
    }
    virtual Derived &lossName(std::string name) {
        VEXA_CHECK(!this->_lossName.has_value());
        this->_lossName = std::move(name);
        return self();
    }
    /// The raw loss tensor to use; it must match the inferred one.
    virtual Derived &lossTensor(Tensor tensor) {
        VEXA_CHECK(!this->_lossTensor.has_value());
        VEXA_CHECK(tensor.isInitialized());
        this->_lossTensor = tensor;
        return self();
    }
    virtual Derived &lossWeight(float lossWeight) {
        VEXA_CHECK(!this->_lossWeight.has_value());
        VexaImplementation::validateLossWeight(lossWeight);
        if (lossWeight != 1.0f)
            this->_lossWeight = lossWeight;
        return self();
    }
    /// FP16 or FP32; must match the loss expression's output type.
    virtual Derived &lossDataType(VexaImplementation::DataType lossDataType) {
        VEXA_CHECK(!this->_lossDataType.has_value());
        VEXA_CHECK(lossDataType == VexaImplementation::DataType::FP32 || lossDataType == VexaImplementation::DataType::FP16);
        this->_lossDataType = lossDataType;
        return self();
    }
    virtual Derived &reportsBatchLoss() { return reports(LossShape::BATCH); }
    virtual Derived &reportsPerExampleLoss() { return reports(LossShape::PER_EXAMPLE); }
    virtual Derived &reportsPerOutputLoss() { return reports(LossShape::PER_OUTPUT); }
    virtual Derived &reportsNoLoss() { return reports(LossShape::NONE); }
    virtual Derived &reportsRawLoss() { return reports(LossShape::RAW); }
    /// The expressions also read the batch-validity mask.
    virtual Derived &usesBatchValidity() {
        VEXA_CHECK(!_usesBatchValidity);
        VEXA_CHECK(!_requiresFullBatch);
        _usesBatchValidity = true;
        return self();
    }
    /// The loss refuses partial batches.
    virtual Derived &requiresFullBatch() {
        VEXA_CHECK(!_requiresFullBatch);
        VEXA_CHECK(!_usesBatchValidity);
        _requiresFullBatch = true;
        return self();
    }

   protected:
    Derived &self() { return static_cast<Derived &>(*this); }
    Derived &reports(LossShape shape) {
        VEXA_CHECK(!this->_lossShape.has_value());
        this->_lossShape = shape;
        return self();
    }

    std::optional<Network *> _network;
    std::shared_ptr<VexaImplementation::DynamicExpression> _lossExpression;
    std::shared_ptr<VexaImplementation::DynamicExpression> _gradientExpression;
    std::optional<std::string> _lossName;
    std::optional<Tensor> _lossTensor;
    std::optional<LossShape> _lossShape;
    std::optional<VexaImplementation::DataType> _lossDataType;
    std::optional<float> _lossWeight;
    bool _usesBatchValidity = false;
    bool _requiresFullBatch = false;
};

}  // namespace Vexa
