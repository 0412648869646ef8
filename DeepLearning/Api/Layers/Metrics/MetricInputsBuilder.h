// The options every accuracy builder shares: the network and the predictions and labels, each set
// once and with at least one dimension.
#pragma once

#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <optional>

namespace Vexa {

class Network;

/// `Self` is the concrete builder, so each setter returns it for chaining.
template <typename Self>
class MetricInputsBuilder {
   public:
    virtual ~MetricInputsBuilder() = default;
    virtual Self &network(Network &network) {
        VEXA_CHECK(!this->_network.has_value());
        this->_network = &network;
        return self();
    }
    virtual Self &predictions(Tensor predictions) {
        VEXA_CHECK(!this->_predictions.has_value());
        VEXA_CHECK(!predictions.getDimensions().empty());
        this->_predictions = predictions;
        return self();
    }
    virtual Self &labels(Tensor labels) {
        VEXA_CHECK(!this->_labels.has_value());
        VEXA_CHECK(!labels.getDimensions().empty());
        this->_labels = labels;
        return self();
    }

   protected:
    Self &self() { return static_cast<Self &>(*this); }

    std::optional<Network *> _network;
    std::optional<Tensor> _predictions;
    std::optional<Tensor> _labels;
};

}  // namespace Vexa
