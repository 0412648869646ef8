// The frame of the distribution losses (negative log-likelihoods and the Tweedie deviance): one
// template over a small trait per loss, which names its tensor roles, flags and scalars and writes
// its loss and gradient expressions.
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

/// One tensor of a distribution loss. Role 0 is the prediction (the distribution's first parameter),
/// role 1 the target; further roles are further parameters of the distribution.
struct DistributionRole {
    /// The builder field, named by the failed checks ("_variance").
    const char *field;
    /// The expression input's name ("variance").
    const char *inputName;
    /// The word of the role's dtype message ("Unsupported GaussianNLLLoss variance dtype: ...").
    const char *dtypeWord;
    /// The gradient output of a differentiable role; nullptr for the target.
    const char *gradientName;
    /// The input port name ("variance"; "predictions" and "labels" for roles 0 and 1).
    const char *portName;
    /// JSON keys of a further role's tensor and ragged tensor (the base writes roles 0 and 1).
    const char *jsonKey;
    const char *raggedJsonKey;
    bool required;
    /// The role also takes counts (UINT8, UINT16, UINT32, BOOL) besides FP16 and FP32.
    bool acceptsCounts;
    /// An optional role's own ragged partition and geometry messages (nullptr: the group's).
    const char *raggedPartitionMessage;
    const char *raggedGeometryMessage;
};

/// A boolean option: its JSON key, builder field and default.
struct DistributionFlag {
    const char *name;
    const char *field;
    bool defaultValue;
};

/// A float option: JSON key, builder field, default and valid range.
struct DistributionScalar {
    const char *name;
    const char *field;
    float defaultValue;
    bool (*isValid)(float);
    /// Failed-check texts of the setter and of build() and the support step.
    const char *setterCheck;
    const char *buildCheck;
    /// The role that, when given, replaces this scalar (a learned value instead of a fixed one); -1
    /// for none. The two setters exclude each other.
    int replacedByRole;
    /// May be set any number of times; the last call wins.
    bool repeatable;
};

/// The configuration a trait's hooks see: which roles are given (by default the required ones), the flags and the scalars, in the
/// trait's table order.
struct DistributionValues {
    std::vector<bool> present;
    std::vector<bool> flags;
    std::vector<float> scalars;
};

/// What a trait may leave out: no checks beyond its scalars' ranges.
struct DistributionTraitDefaults {
    static void validate(const DistributionValues &) {}
};

/// max(x, eps): the clamp of a positive parameter (also reached as safePositive and
/// clampedVariance).
VexaImplementation::Expression safeScale(const VexaImplementation::Expression &x, float eps);
/// x itself for a log-parameterised input, else ln(max(x, eps)).
VexaImplementation::Expression logPositiveValue(const VexaImplementation::Expression &x, bool isLog, float eps);

/// Note [Distribution losses are compound]
/// The returned handle never enters the network. Dense roles expand into one expression-defined
/// loss (a CustomLoss when only prediction and target are given, else a MultiInputCustomLoss with
/// every further role as an input and the weights as an auxiliary input) followed by the reporting
/// layer of the shape. Ragged roles expand into a RaggedCustomLoss (further roles as its secondary
/// inputs; the one weight per row converted to fp32 and spread over the row's values) followed by a
/// RaggedLossShaper or a Stub. The loss weight goes to that support loss, the only layer that applies it.
/// Everything the expansion can refuse (types, weights, scalars, both expressions) is checked
/// before the first layer is added, so a refused loss leaves the network as it was.
template <typename Trait>
class DistributionLoss : public Loss {
   public:
    class Builder;
    static constexpr size_t kNumRoles = Trait::kRoles.size();
    static constexpr size_t kNumFlags = Trait::kFlags.size();
    static constexpr size_t kNumScalars = Trait::kScalars.size();

    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    /// Further differentiable roles take the predictions' code, the target and the weights the
    /// labels'.
    int getConnectionType(Tensor connectingTensor) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<DistributionLoss>(*this); }
    std::string getLayerType() const override { return Trait::kClassWord; }
    nlohmann::json architectureJson() const override;
    /// Always refuses (Note [Distribution losses are compound]).
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// Every given role's tensor, then the example weights.
    std::vector<Tensor> getLossInputTensors() const override;

    virtual void buildSupportLayersAndAddToNetwork();

    bool isRagged() const { return raggedTensors[0].has_value(); }
    /// The tensor of role `role`, when given (ragged: its values).
    std::optional<Tensor> getRoleTensor(size_t role) const { return tensors[role]; }
    bool getFlag(size_t index) const { return values.flags[index]; }
    float getScalar(size_t index) const { return values.scalars[index]; }
    std::optional<RaggedTensor> getRaggedRawLoss() const { return raggedRawLoss; }

    /// Rebuilds the loss's support layers in `network` through the builder, so a document passes
    /// the same checks as a built loss.
    static void deserialize(const nlohmann::json &j, Network *network);

    /// The raw loss under "loss" in `lossDataType`. `weighted` multiplies it by "example_weights":
    /// one per packed value with `valuesDimensions` (ragged values [capacity, ...]), else widened over
    /// `denseWeightTrailingAxes` axes.
    static VexaImplementation::DynamicExpression makeLossExpression(
        VexaImplementation::DataType lossDataType, const DistributionValues &values, bool weighted,
        const std::optional<std::vector<uint64_t>> &valuesDimensions = std::nullopt, uint32_t denseWeightTrailingAxes = 0);
    /// One gradient output per given differentiable role, each in that role's type
    /// (`gradientDataTypes`, indexed by role; the target's entry is ignored).
    static VexaImplementation::DynamicExpression makeGradientExpression(
        const std::array<VexaImplementation::DataType, kNumRoles> &gradientDataTypes, const DistributionValues &values,
        bool weighted, const std::optional<std::vector<uint64_t>> &valuesDimensions = std::nullopt,
        uint32_t denseWeightTrailingAxes = 0);
    static DistributionValues defaultValues();

   private:
    void validateForSupport() const;
    /// A RaggedCustomLoss over the ragged roles (the weights spread over the prediction's rows),
    /// then the ragged reporting of the shape.
    void buildRaggedSupportLayers(const std::array<VexaImplementation::DataType, kNumRoles> &gradientTypes);
    static std::vector<VexaImplementation::Expression> declaredInputs(const DistributionValues &values);

    std::array<std::optional<Tensor>, kNumRoles> tensors;
    std::array<std::optional<RaggedTensor>, kNumRoles> raggedTensors;
    std::optional<RaggedTensor> raggedRawLoss;
    DistributionValues values = defaultValues();
};

/// Each setter may be called once (a weight of exactly 1 is no weight and may be followed by
/// another). Defaults: shape BATCH, the trait's flags and scalars, the loss type of the prediction.
template <typename Trait>
class DistributionLoss<Trait>::Builder : public ShapedLossSetters<typename DistributionLoss<Trait>::Builder>,
                                         public Trait::template Setters<typename DistributionLoss<Trait>::Builder> {
   public:
    virtual DistributionLoss build();
    virtual Builder &predictions(Tensor predictions);
    virtual Builder &predictions(RaggedTensor predictions);
    virtual Builder &labels(Tensor labels);
    virtual Builder &labels(RaggedTensor labels);
    /// One weight per example ([1]) or per element (the prediction's dimensions); one per row on
    /// ragged roles.
    virtual Builder &exampleWeights(Tensor exampleWeights);

   private:
    friend typename Trait::template Setters<Builder>;
    friend class DistributionLoss;
    using Setters = ShapedLossSetters<Builder>;
    using Setters::_lossDataType, Setters::_lossShape, Setters::_lossWeight, Setters::_network;
    /// The hooks of the trait's named setters.
    Builder &setTensor(size_t role, Tensor tensor);
    Builder &setRaggedTensor(size_t role, RaggedTensor tensor);
    Builder &setFlag(size_t index, bool value);
    Builder &setScalar(size_t index, float value);
    void buildDense(DistributionLoss &loss);
    void buildRagged(DistributionLoss &loss);

    std::array<std::optional<Tensor>, kNumRoles> _tensors;
    std::array<std::optional<RaggedTensor>, kNumRoles> _raggedTensors;
    std::array<std::optional<bool>, kNumFlags> _flags;
    std::array<std::optional<float>, kNumScalars> _scalars;
    std::optional<Tensor> _exampleWeights;
};

/// The aliases of the prediction and the target: mean(...) and target(...) call the virtual
/// predictions(...) and labels(...).
template <typename B>
struct MeanAndTargetAliases {
    virtual ~MeanAndTargetAliases() = default;
    virtual B &mean(Tensor t) { return static_cast<B &>(*this).predictions(t); }
    virtual B &mean(RaggedTensor t) { return static_cast<B &>(*this).predictions(t); }
    virtual B &target(Tensor t) { return static_cast<B &>(*this).labels(t); }
    virtual B &target(RaggedTensor t) { return static_cast<B &>(*this).labels(t); }
};

/// location(...) is the prediction, target(...) the labels.
template <typename B>
struct LocationAndTargetAliases {
    virtual ~LocationAndTargetAliases() = default;
    virtual B &location(Tensor t) { return static_cast<B &>(*this).predictions(t); }
    virtual B &location(RaggedTensor t) { return static_cast<B &>(*this).predictions(t); }
    virtual B &target(Tensor t) { return static_cast<B &>(*this).labels(t); }
    virtual B &target(RaggedTensor t) { return static_cast<B &>(*this).labels(t); }
};

}  // namespace Vexa
