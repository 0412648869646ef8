// The gated linear units: the first half of the last dimension times a gate function of the second
// half, so the output has half the last dimension. Five variants differ only in the gate.
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vexa {

/// Constructed directly (no builder) and connected with addToNetwork. No epilogue; a learning layer
/// cannot fuse one, since the split needs the configured input.
class GatedLinearUnitActivation : public Activation {
   public:
    explicit GatedLinearUnitActivation(uint32_t gateKind);

    uint32_t getGateKind() const { return gateKind; }
    /// The input with its last dimension halved; failed checks unless the dimensions are non-empty
    /// and non-zero and the last is even.
    static std::vector<uint64_t> outputDimensionsForInput(const std::vector<uint64_t> &inputDims);

    std::string getLayerType() const override;
    Tensor standaloneOutputTensorForInput(const Tensor &input) const override;
    /// Split by the configured feature input's dimensions (a failed check without one).
    VexaImplementation::Expression toExpression(const VexaImplementation::Expression &x) const override;
    VexaImplementation::RaggedExpression toRaggedExpression(const VexaImplementation::RaggedExpression &x) const override;
    bool supportsLearningLayerFusion() const override { return false; }
    using Activation::addToNetwork;
    /// An epilogue or epilogue inputs are refused with std::invalid_argument.
    Tensor addToNetwork(Tensor input, Network *network, std::optional<VexaImplementation::Expression> epilogue,
                        EpilogueInputs epilogueInputs) override;
    RaggedTensor addToNetwork(RaggedTensor input, Network *network, std::optional<VexaImplementation::Expression> epilogue,
                              EpilogueInputs epilogueInputs) override;
    /// Dense: a CustomLayer over the gated-linear-unit expression of the bound input shape, named
    /// "<Type>#<layer id>". Ragged: the expression-backed path.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    /// The reader of every variant: `kind` names the class expected in j.
    static void deserializeKind(uint32_t kind, const nlohmann::json &j, Network *network);

   private:
    uint32_t gateKind;
};

/// One variant: 0 Glu (sigmoid), 1 Reglu (max(b, 0)), 2 Geglu (exact GELU), 3 Swiglu (swish), 4
/// BilinearGlu (b).
template <uint32_t Kind>
class GatedLinearUnit : public GatedLinearUnitActivation {
   public:
    GatedLinearUnit() : GatedLinearUnitActivation(Kind) {}
    std::shared_ptr<Layer> clone() const override { return std::make_shared<GatedLinearUnit>(*this); }
    static void deserialize(const nlohmann::json &j, Network *network) { deserializeKind(Kind, j, network); }
};

using Glu = GatedLinearUnit<0>;
using Reglu = GatedLinearUnit<1>;
using Geglu = GatedLinearUnit<2>;
using Swiglu = GatedLinearUnit<3>;
using BilinearGlu = GatedLinearUnit<4>;

}  // namespace Vexa
