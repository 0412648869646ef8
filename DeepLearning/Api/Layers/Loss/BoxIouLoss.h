// The bounding-box overlap losses of predicted against labelled "xyxy" boxes: IoU, generalized,
// distance and complete IoU. One frame (BoxIouLoss) and a small trait per kind.
#pragma once

#include "DeepLearning/Api/Layers/Loss/LossBuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Implementation/Layers/Loss/BoxIouLoss.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// Note [Box losses are one layer or two]
/// Predictions and labels are [4] (one box per example) or [boxes, 4], fp16 or fp32 each; the raw loss
/// is [1] or [boxes]. Reporting the raw loss, the loss is itself the network's layer and stamps the
/// implementation box loss; for any other shape it adds a raw copy of itself and the shaper (or stub)
/// of the shape, and the handle never enters the network.
class BoxIouLoss : public Loss {
   public:
    using Kind = VexaImplementation::BoxIouLoss::Kind;
    static constexpr float kDefaultEps = 1e-7f;

    std::optional<Tensor> getFeatureInput() const override { return predictionsTensor; }
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    /// Predictions 4289, labels 4290, the raw loss 0.
    int getConnectionType(Tensor connectingTensor) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    virtual Kind getKind() const = 0;
    virtual std::string getSerializedLayerType() const = 0;
    /// A default-constructed loss of the same kind.
    virtual std::shared_ptr<BoxIouLoss> makeRawSupportLoss() const = 0;
    virtual bool isMultiLayer() const { return lossShape != LossShape::RAW; }
    /// Adds the raw copy and the reporting layer (Note [Box losses are one layer or two]).
    virtual void buildSupportLayersAndAddToNetwork();

    float getEps() const { return eps; }

    /// Validates the settings, fills `loss` and adds it (RAW) or its support layers to `network`.
    static void populateAndAdd(BoxIouLoss &loss, Network *network, Tensor predictions, Tensor labels, LossShape lossShape,
                               VexaImplementation::DataType lossDataType, float eps, std::optional<float> lossWeight);
    /// [4] -> [1], [boxes, 4] -> [boxes]; anything else std::runtime_error.
    static std::vector<uint64_t> rawLossDimensionsForBoxes(const std::vector<uint64_t> &dimensions);
    /// Rebuilds a loss saved under `expectedLayerType` into `loss` and the network.
    static void deserializeInto(const nlohmann::json &j, Network *network, BoxIouLoss &loss, const std::string &expectedLayerType);

   protected:
    float eps = kDefaultEps;
};

/// One kind: its class name, JSON layer type and kernel kind.
template <typename Trait>
class BoxIouLossOf : public BoxIouLoss {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<BoxIouLossOf>(*this); }
    std::string getLayerType() const override { return Trait::kLayerType; }
    Kind getKind() const override { return Trait::kKind; }
    std::string getSerializedLayerType() const override { return Trait::kSerializedLayerType; }
    std::shared_ptr<BoxIouLoss> makeRawSupportLoss() const override { return std::make_shared<BoxIouLossOf>(); }

    static void deserialize(const nlohmann::json &j, Network *network) {
        BoxIouLossOf loss;
        deserializeInto(j, network, loss, Trait::kSerializedLayerType);
    }
};

/// Each setter may be called once (a weight of exactly 1 is no weight and may be followed by
/// another). Defaults: shape BATCH, loss type FP32, eps 1e-7.
template <typename Trait>
class BoxIouLossOf<Trait>::Builder : public DenseInputLossSetters<typename BoxIouLossOf<Trait>::Builder> {
   public:
    virtual BoxIouLossOf build();
    /// Guards the divisions; above 0.
    virtual Builder &eps(float eps);

   private:
    using Setters = DenseInputLossSetters<Builder>;
    using Setters::_labels, Setters::_lossDataType, Setters::_lossShape, Setters::_lossWeight, Setters::_network,
        Setters::_predictions;

    std::optional<float> _eps;
};

struct IoULossTrait {
    static constexpr BoxIouLoss::Kind kKind = BoxIouLoss::Kind::IOU;
    static constexpr const char *kLayerType = "IoULoss";
    static constexpr const char *kSerializedLayerType = "iou_loss";
};
struct GIoULossTrait {
    static constexpr BoxIouLoss::Kind kKind = BoxIouLoss::Kind::GIOU;
    static constexpr const char *kLayerType = "GIoULoss";
    static constexpr const char *kSerializedLayerType = "giou_loss";
};
struct DIoULossTrait {
    static constexpr BoxIouLoss::Kind kKind = BoxIouLoss::Kind::DIOU;
    static constexpr const char *kLayerType = "DIoULoss";
    static constexpr const char *kSerializedLayerType = "diou_loss";
};
struct CIoULossTrait {
    static constexpr BoxIouLoss::Kind kKind = BoxIouLoss::Kind::CIOU;
    static constexpr const char *kLayerType = "CIoULoss";
    static constexpr const char *kSerializedLayerType = "ciou_loss";
};

using IoULoss = BoxIouLossOf<IoULossTrait>;
using GIoULoss = BoxIouLossOf<GIoULossTrait>;
using DIoULoss = BoxIouLossOf<DIoULossTrait>;
using CIoULoss = BoxIouLossOf<CIoULossTrait>;
extern template class BoxIouLossOf<IoULossTrait>;
extern template class BoxIouLossOf<GIoULossTrait>;
extern template class BoxIouLossOf<DIoULossTrait>;
extern template class BoxIouLossOf<CIoULossTrait>;

}  // namespace Vexa
