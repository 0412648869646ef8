// The frame of the regression losses: one template over a small trait per loss (its class word,
// parameters, expressions, data-type rule, JSON shape policy and stamp rule).
#pragma once

#include "DeepLearning/Api/Layers/Loss/LossBuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/Expression.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// A float parameter of a regression loss: its JSON key, default and valid range, and how a bad
/// value is refused at each step.
struct RegressionParameter {
    const char *name;
    float defaultValue;
    bool (*isValid)(float);
    /// Failed-check texts of the builder setter and of build().
    const char *setterCheck;
    const char *buildCheck;
    /// When set, the support step, the expression makers and the dense reader throw this
    /// std::runtime_error; otherwise the support step fails the check `supportCheck`.
    const char *invalidMessage;
    const char *supportCheck;
    /// The dense reader's failed check when there is no invalidMessage (none: the support step's).
    const char *readCheck;
};

/// How a regression loss checks and defaults its data types.
enum class RegressionDTypeRule {
    /// RegressionLossDType throughout; the loss type defaults from the predictions' type.
    REGRESSION,
    /// FP16 or FP32 predictions and loss, labels FP16, FP32, UINT8, UINT16, UINT32 or BOOL; the loss
    /// type defaults to the predictions' own type.
    HALF_OR_SINGLE,
};

/// What stamp() does: every regression loss but a dense raw MAPE is compound.
enum class RegressionStampRule { COMPOUND, DENSE_RAW_LAYER };

/// Note [Regression losses are compound]
/// The returned handle never enters the network: a dense loss adds a CustomLoss (a
/// MultiInputCustomLoss with example weights) computing the raw loss and its gradient from the
/// trait's expressions, then the reporting layer of its shape. The only exception is a dense MAPE
/// reporting the raw loss, which is its own implementation layer. A ragged loss adds a
/// RaggedCustomLoss (behind a TypeConverter and a SegmentedBroadcast of its per-row weights) and a
/// RaggedLossShaper (BATCH, PER_EXAMPLE) or a Stub (NONE).
template <typename Trait>
class RegressionLoss : public Loss {
   public:
    class Builder;
    static constexpr size_t kNumParameters = Trait::kParameters.size();
    using Parameters = std::array<float, kNumParameters>;

    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<RegressionLoss>(*this); }
    std::string getLayerType() const override { return Trait::kClassWord; }
    nlohmann::json architectureJson() const override;
    /// Compound losses refuse; a dense raw MAPE stamps its implementation layer.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;

    virtual bool isMultiLayer() const;
    /// Adds the support loss and its reporting layer (Note [Regression losses are compound]).
    virtual void buildSupportLayersAndAddToNetwork();

    bool isRagged() const { return raggedPredictions.has_value(); }
    const Parameters &getParameters() const { return parameters; }

    /// Rebuilds the loss's support layers (a dense raw MAPE: the layer itself) in `network`.
    static void deserialize(const nlohmann::json &j, Network *network);

    /// The raw loss under "loss", in `lossDataType`. `weighted` multiplies it by "example_weights";
    /// with `valuesDimensions` (ragged values [capacity, ...]) the weights are one per packed value,
    /// with `denseWeightTrailingAxes` dense per-example weights are widened over that many axes (Note
    /// [Per-example weights over several dimensions]).
    static VexaImplementation::DynamicExpression makeLossExpression(
        VexaImplementation::DataType lossDataType, const Parameters &parameters, bool weighted,
        const std::optional<std::vector<uint64_t>> &valuesDimensions = std::nullopt, uint32_t denseWeightTrailingAxes = 0);
    /// The gradient with respect to the predictions under "predictions_grad", in the predictions'
    /// type (which must be one the loss accepts).
    static VexaImplementation::DynamicExpression makeGradientExpression(
        VexaImplementation::DataType predictionsDataType, const Parameters &parameters, bool weighted,
        const std::optional<std::vector<uint64_t>> &valuesDimensions = std::nullopt, uint32_t denseWeightTrailingAxes = 0);

   private:
    static Parameters defaultParameters();
    static void checkParametersForSupport(const Parameters &parameters);
    static void validatePredictionsDType(VexaImplementation::DataType type);
    static void validateLabelsDType(VexaImplementation::DataType type);
    static void validateLossDType(VexaImplementation::DataType type, const char *failedCheck);
    void validateExampleWeights() const;
    bool reportsItselfAsOneLayer() const;
    void addDenseRawLayer(std::optional<Tensor> lossTensor);
    void buildRaggedSupportLayers();

    std::optional<RaggedTensor> raggedPredictions;
    std::optional<RaggedTensor> raggedLabels;
    std::optional<RaggedTensor> raggedRawLoss;
    Parameters parameters = defaultParameters();
};

/// Each setter may be called once (a weight of exactly 1 is no weight and may be followed by
/// another). Defaults: shape BATCH, the trait's parameters and loss type.
template <typename Trait>
class RegressionLoss<Trait>::Builder : public InputLossSetters<typename RegressionLoss<Trait>::Builder>,
                                       public Trait::template ParameterSetters<typename RegressionLoss<Trait>::Builder> {
   public:
    virtual RegressionLoss build();
    /// One weight per example ([1]) or per element (the predictions' dimensions).
    Builder &exampleWeights(Tensor exampleWeights)
        requires Trait::kExampleWeights;

   protected:
    /// The trait's loss types, refused with its own sentence where it has one.
    void checkLossDataType(VexaImplementation::DataType lossDataType) const override;

   private:
    friend typename Trait::template ParameterSetters<Builder>;
    friend class RegressionLoss;
    using Setters = InputLossSetters<Builder>;
    using Setters::_labels, Setters::_lossDataType, Setters::_lossShape, Setters::_lossWeight, Setters::_network,
        Setters::_predictions, Setters::_raggedLabels, Setters::_raggedPredictions;
    /// The hook of the trait's named parameter setters.
    Builder &setParameter(size_t index, float value);

    std::optional<Tensor> _exampleWeights;
    std::array<std::optional<float>, kNumParameters> _parameters;
};

/// For traits without parameters.
template <typename B>
struct NoParameterSetters {};

/// The sign of x as an expression: 1, -1, and 0 at 0 (and for NaN).
VexaImplementation::Expression signOf(const VexaImplementation::Expression &x);

}  // namespace Vexa
