// The set-once setters that the loss builders share, in four layers a builder picks from: network,
// loss weight and type; the reporting shape; dense predictions and labels; ragged ones.
#pragma once

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Layers/Loss.h"

#include <optional>

namespace Vexa {

/// Note [Shared loss builder setters]
/// `Derived` is the loss's own Builder, which every setter returns, so a builder keeps its own
/// covariant return type and may override a setter once more with a narrower one. Each setter may
/// be called once (a failed check names the field); a weight of exactly 1 is no weight and may be
/// followed by another. The accepted loss types are a hook: a builder that refuses others with a
/// sentence of its own, or settles the type at build(), overrides checkLossDataType.
template <typename Derived>
class LossSetters {
   public:
    virtual ~LossSetters() = default;
    virtual Derived &network(Network &network) {
        VEXA_CHECK(!this->_network.has_value());
        this->_network = &network;
        return self();
    }
    /// Must be finite (std::invalid_argument).
    virtual Derived &lossWeight(float lossWeight) {
        VEXA_CHECK(!this->_lossWeight.has_value());
        VexaImplementation::validateLossWeight(lossWeight);
        if (lossWeight != 1.0f)
            this->_lossWeight = lossWeight;
        return self();
    }
    /// FP16 or FP32 unless the builder says otherwise.
    virtual Derived &lossDataType(VexaImplementation::DataType lossDataType) {
        VEXA_CHECK(!this->_lossDataType.has_value());
        checkLossDataType(lossDataType);
        this->_lossDataType = lossDataType;
        return self();
    }

   protected:
    Derived &self() { return static_cast<Derived &>(*this); }
    virtual void checkLossDataType(VexaImplementation::DataType _lossDataType) const {
        using VexaImplementation::DataType;
        VEXA_CHECK(_lossDataType == DataType::FP16 || _lossDataType == DataType::FP32);
    }

    std::optional<Network *> _network;
    std::optional<VexaImplementation::DataType> _lossDataType;
    std::optional<float> _lossWeight;
};

/// Adds the reporting shape.
template <typename Derived>
class ShapedLossSetters : public LossSetters<Derived> {
   public:
    using LossShape = Loss::LossShape;

    virtual Derived &reportsBatchLoss() { return reports(LossShape::BATCH); }
    virtual Derived &reportsPerExampleLoss() { return reports(LossShape::PER_EXAMPLE); }
    virtual Derived &reportsPerOutputLoss() { return reports(LossShape::PER_OUTPUT); }
    virtual Derived &reportsNoLoss() { return reports(LossShape::NONE); }
    virtual Derived &reportsRawLoss() { return reports(LossShape::RAW); }

   protected:
    Derived &reports(LossShape shape) {
        VEXA_CHECK(!_lossShape.has_value());
        _lossShape = shape;
        return this->self();
    }

    std::optional<LossShape> _lossShape;
};

/// Adds dense predictions and labels.
template <typename Derived>
class DenseInputLossSetters : public ShapedLossSetters<Derived> {
   public:
    virtual Derived &predictions(Tensor _predictions) {
        VEXA_CHECK(!this->_predictions.has_value());
        VEXA_CHECK(!_predictions.getDimensions().empty());
        this->_predictions = _predictions;
        return this->self();
    }
    virtual Derived &labels(Tensor _labels) {
        VEXA_CHECK(!this->_labels.has_value());
        VEXA_CHECK(!_labels.getDimensions().empty());
        this->_labels = _labels;
        return this->self();
    }

   protected:
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
};

/// Adds ragged predictions and labels besides the dense ones.
template <typename Derived>
class InputLossSetters : public DenseInputLossSetters<Derived> {
   public:
    using DenseInputLossSetters<Derived>::predictions;
    using DenseInputLossSetters<Derived>::labels;

    virtual Derived &predictions(RaggedTensor predictions) {
        VEXA_CHECK(!this->_raggedPredictions.has_value());
        VEXA_CHECK(predictions.isInitialized());
        this->_raggedPredictions = predictions;
        return this->self();
    }
    virtual Derived &labels(RaggedTensor labels) {
        VEXA_CHECK(!this->_raggedLabels.has_value());
        VEXA_CHECK(labels.isInitialized());
        this->_raggedLabels = labels;
        return this->self();
    }

   protected:
    std::optional<RaggedTensor> _raggedPredictions;
    std::optional<RaggedTensor> _raggedLabels;
};

}  // namespace Vexa
