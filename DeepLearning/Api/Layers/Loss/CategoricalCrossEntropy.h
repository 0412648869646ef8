// The cross-entropy loss over class scores, with labels in the predictions' shape or as one class
// index per prediction row, dense or ragged.
#pragma once

#include "DeepLearning/Api/Layers/Loss/LossBuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <optional>

namespace Vexa {

/// Note [One layer or support layers]
/// Three configurations are computed by one implementation loss and the object itself enters the
/// network: dense labels over predictions that already are a softmax's output, and class-index
/// labels over logits (dense or ragged) for the fused logits loss, each reporting the raw loss.
/// Every other configuration expands into support layers (a softmax, an inner one-layer loss, the
/// shaping) and the returned object only carries their tensors; it never enters the network and
/// refuses to be stamped.
class SparseCategoricalCrossEntropy;

class CategoricalCrossEntropy : public Loss {
   public:
    class Builder;

    static constexpr int kMaskConnectionType = 9341;
    static constexpr int kActiveCountConnectionType = 9342;

    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    int getConnectionType(Tensor connectingTensor) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;
    bool outputTensorDimensionsIncludeBatch(const Tensor &outputTensor) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<CategoricalCrossEntropy>(*this); }
    std::string getLayerType() const override { return "CategoricalCrossEntropy"; }
    nlohmann::json architectureJson() const override;
    /// The implementation loss of a one-layer configuration, connected through
    /// `connectingApiTensor`, which must be one of its inputs.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// The softmax output when the loss has one (the probabilities), else the predictions.
    Tensor getPredictions() const override;
    /// Predictions, labels, the mask when present and, for ragged class-index labels, the
    /// predictions' row-partition token.
    std::vector<Tensor> getLossInputTensors() const override;

    /// False exactly for the three one-layer configurations (Note [One layer or support layers]).
    virtual bool isMultiLayer() const;
    /// Builds the support layers of a multi-layer configuration and reports the loss through them.
    virtual void buildSupportLayersAndAddToNetwork();

    bool isRagged() const { return raggedPredictionsTensor.has_value(); }
    LabelType getLabelType() const { return labelType; }
    uint32_t getNumClasses() const { return numClasses; }
    std::optional<uint32_t> getIgnoreIndex() const { return ignoreIndex; }
    std::optional<Tensor> getMask() const { return maskTensor; }
    std::optional<RaggedTensor> getRaggedRawLoss() const { return raggedRawLossTensor; }

    static void deserialize(const nlohmann::json &j, Network *network);
    /// Rebuilds a loss of `labelType` saved under `expectedLayerType`; a one-layer form is filled
    /// into `templateLoss` and added to the network.
    static void deserializeInto(const nlohmann::json &j, Network *network, CategoricalCrossEntropy &templateLoss,
                                LabelType labelType, const std::string &expectedLayerType);

   protected:
    std::optional<RaggedTensor> raggedPredictionsTensor;
    std::optional<RaggedTensor> raggedLabelsTensor;
    std::optional<RaggedTensor> raggedMaskTensor;
    std::optional<RaggedTensor> raggedRawLossTensor;
    LabelType labelType = LabelType::DENSE;
    uint32_t numClasses = 0;
    bool softmaxAddedToNetwork = false;
    bool logitsNativeLossAddedToNetwork = false;
    Tensor softmaxOutputTensor;
    std::optional<uint32_t> ignoreIndex;
    std::optional<Tensor> maskTensor;

   private:
    bool isLogitsNativeSparse() const { return labelType == LabelType::SPARSE && logitsNativeLossAddedToNetwork; }
    bool isRaggedLogitsNativeSparse() const { return isLogitsNativeSparse() && isRagged(); }
    /// The class word of messages: the sparse class's name for class-index labels.
    std::string classWord() const;
    /// The ragged forms of deserializeInto.
    static void deserializeRagged(const nlohmann::json &j, Network *network, CategoricalCrossEntropy &templateLoss,
                                  LabelType labelType);
    /// The support loss of ragged one-hot labels; returns its ragged raw loss.
    RaggedTensor buildRaggedOneHotRawLoss(float innerWeight) const;
    /// The fused class-index loss over the logits, dense or ragged, added to the network.
    SparseCategoricalCrossEntropy buildClassIndexSupportLoss(float innerWeight) const;
};

/// Labels are one class index (UINT8, UINT16 or UINT32) per prediction row.
class SparseCategoricalCrossEntropy : public CategoricalCrossEntropy {
   public:
    class Builder;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<SparseCategoricalCrossEntropy>(*this); }
    std::string getLayerType() const override { return "SparseCategoricalCrossEntropy"; }

    static void deserialize(const nlohmann::json &j, Network *network);
};

/// Each setter may be called once. Defaults settled at build(): loss shape BATCH, loss type FP32.
class CategoricalCrossEntropy::Builder : public InputLossSetters<CategoricalCrossEntropy::Builder> {
   public:
    /// The predictions already are a softmax's output.
    virtual Builder &softmaxAddedToNetwork();
    /// The predictions are logits that the fused class-index loss consumes directly.
    virtual Builder &logitsNativeLossAddedToNetwork();

    /// Adds the loss (or its support layers) to the network and returns it.
    CategoricalCrossEntropy build() {
        CategoricalCrossEntropy loss;
        populateAndAdd(loss, LabelType::DENSE, std::nullopt);
        return loss;
    }

    /// Validates the configuration, fills `loss` and adds it, or its support layers, to the network.
    void populateAndAdd(CategoricalCrossEntropy &loss, LabelType labelType, std::optional<uint32_t> sparseNumClasses);

   protected:
    void checkLossDataType(VexaImplementation::DataType lossDataType) const override;

    std::optional<RaggedTensor> _raggedMask;
    std::optional<bool> _softmaxAddedToNetwork;
    std::optional<bool> _logitsNativeLossAddedToNetwork;
    std::optional<uint32_t> _ignoreIndex;
    std::optional<Tensor> _mask;
    std::optional<uint32_t> _numClasses;

   private:
    void populateDense(CategoricalCrossEntropy &loss, LabelType labelType, std::optional<uint32_t> sparseNumClasses);
    void populateRagged(CategoricalCrossEntropy &loss, LabelType labelType, std::optional<uint32_t> sparseNumClasses);
};

class SparseCategoricalCrossEntropy::Builder : public CategoricalCrossEntropy::Builder {
   public:
    Builder &network(Network &network) override { return same(CategoricalCrossEntropy::Builder::network(network)); }
    Builder &predictions(Tensor predictions) override {
        return same(CategoricalCrossEntropy::Builder::predictions(predictions));
    }
    Builder &predictions(RaggedTensor predictions) override {
        return same(CategoricalCrossEntropy::Builder::predictions(predictions));
    }
    Builder &labels(Tensor labels) override { return same(CategoricalCrossEntropy::Builder::labels(labels)); }
    Builder &labels(RaggedTensor labels) override { return same(CategoricalCrossEntropy::Builder::labels(labels)); }
    Builder &reportsBatchLoss() override { return same(CategoricalCrossEntropy::Builder::reportsBatchLoss()); }
    Builder &reportsPerOutputLoss() override { return same(CategoricalCrossEntropy::Builder::reportsPerOutputLoss()); }
    Builder &reportsPerExampleLoss() override { return same(CategoricalCrossEntropy::Builder::reportsPerExampleLoss()); }
    Builder &reportsNoLoss() override { return same(CategoricalCrossEntropy::Builder::reportsNoLoss()); }
    Builder &reportsRawLoss() override { return same(CategoricalCrossEntropy::Builder::reportsRawLoss()); }
    Builder &lossWeight(float lossWeight) override { return same(CategoricalCrossEntropy::Builder::lossWeight(lossWeight)); }
    Builder &lossDataType(VexaImplementation::DataType lossDataType) override {
        return same(CategoricalCrossEntropy::Builder::lossDataType(lossDataType));
    }
    Builder &softmaxAddedToNetwork() override { return same(CategoricalCrossEntropy::Builder::softmaxAddedToNetwork()); }
    Builder &logitsNativeLossAddedToNetwork() override {
        return same(CategoricalCrossEntropy::Builder::logitsNativeLossAddedToNetwork());
    }

    /// More than one class.
    virtual Builder &numClasses(uint32_t numClasses);
    /// Rows labelled with this class contribute no loss.
    virtual Builder &ignoreIndex(uint32_t ignoreIndex);
    /// Per-row mask (BOOLEAN, UINT8, FP16 or FP32) for dense predictions.
    virtual Builder &mask(Tensor mask);
    /// Per-token mask for ragged predictions.
    virtual Builder &mask(RaggedTensor mask);

    SparseCategoricalCrossEntropy build() {
        SparseCategoricalCrossEntropy loss;
        populateAndAdd(loss, LabelType::SPARSE, _numClasses);
        return loss;
    }

   private:
    Builder &same(CategoricalCrossEntropy::Builder &) { return *this; }
};

}  // namespace Vexa
