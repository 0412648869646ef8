// The two sides of a custom loss whose gradient is fused into the backward pass of the layer that
// drives its predictions.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Event.h"

namespace VexaImplementation {

/// The driving side: a layer that can compute a loss's gradient inside its own backward pass.
class FusedCustomLossGradientDriver {
   public:
    virtual ~FusedCustomLossGradientDriver() = default;
    /// Drops the registration for `predictions` (one of this layer's feature outputs) before
    /// compile; false when there is none to drop or it can no longer be dropped.
    virtual bool unregisterFusedCustomLossGradient(const Tensor &predictions) = 0;
};

/// The loss side; every loss is one, and only custom losses react.
class FusedCustomLossGradientConsumer {
   public:
    virtual ~FusedCustomLossGradientConsumer() = default;
    /// The driving layer dropped the registration for these predictions: the loss computes its
    /// gradient itself again.
    virtual void notifyFusedGradientUnregisteredFromDrivingLayer(const Tensor &predictions) { (void)predictions; }
    /// The driving layer's backward work that consumed the fused gradient is enqueued;
    /// `consumersDone` completes when it has run.
    virtual void notifyFusedGradientConsumptionComplete(const Event &consumersDone) { (void)consumersDone; }
};

}  // namespace VexaImplementation
