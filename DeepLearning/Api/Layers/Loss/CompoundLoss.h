// The frame of the compound losses over named input tensors (pair distances, embeddings, overlap
// and ranking scores, adversarial scores): one template over a small trait per loss (its class
// name, input roles, parameters, checks and expressions).
#pragma once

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

/// The element types a compound loss accepts for one input.
enum class CompoundDTypes {
    /// FP16 or FP32.
    FLOATING,
    /// FP16, FP32, UINT8, UINT16, UINT32 or BOOL (pair labels, overlap targets).
    UNSIGNED_LABELS,
    /// FP16, FP32, INT8, INT16, INT32 or INT64 (signed ranking and similarity targets).
    SIGNED_TARGETS,
    /// FP16, FP32, UINT8 or BOOL (masks of padded documents).
    PADDING_MASK,
    /// Checked by the trait itself.
    BY_TRAIT,
};

/// One input of a compound loss.
struct CompoundInputRole {
    /// The expression input; a differentiable input's gradient output is this name + "_grad".
    const char *name;
    /// The builder setter, for its once-only check text ("!this->_<setter>.has_value()").
    const char *setter;
    /// The key of its tensor in the architecture JSON.
    const char *jsonKey;
    bool differentiable;
    CompoundDTypes dtypes;
    /// The role in "Unsupported <Class> <role> dtype: <type>".
    const char *dtypeRole;
    /// Set for an optional input: the JSON flag that says whether it is present.
    const char *presenceKey = nullptr;
};

/// A float parameter: its JSON key (and builder field) and its default. Its range is the trait's
/// check, so a bad value is refused the same way from the builder and from JSON.
struct CompoundParameter {
    const char *name;
    float defaultValue;
};

/// The accurate softmax over the expressions' axis 1 (the class, candidate or document axis).
inline VexaImplementation::Expression softmaxOverClasses(const VexaImplementation::Expression &x) {
    return x.softmax(CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL);
}

/// What getLabels() answers for a loss that has no labels input.
inline constexpr int kCompoundNoLabels = -1;
inline constexpr int kCompoundLabelsRefused = -2;

/// The settings most traits share: no inputs that must share a type, the loss type left to the
/// builder setter and the support loss, labels as the second input, dense tensors only.
struct CompoundTraitDefaults {
    /// Whether the predictions and labels may also be ragged class scores on one row partition.
    static constexpr bool kAcceptsRaggedPair = false;
    /// Whether ragged values are class scores (one trailing axis of more than one class) rather than
    /// element-wise values of any trailing shape.
    static constexpr bool kRaggedPairHasClassAxis = true;
    /// Whether the loss may report one value per output (the builder refuses it otherwise).
    static constexpr bool kAllowsPerOutput = true;
    static constexpr size_t kSameDTypeInputs = 0;
    static constexpr const char *kSameDTypeMessage = "";
    static constexpr const char *kLossDTypeRole = nullptr;
    static constexpr int kLabelsInput = 1;
};

/// The predictions and labels of a loss over one prediction tensor and its labels.
inline constexpr CompoundInputRole kPredictionsRole{"predictions", "predictions", "predictions_tensor", true,
                                                    CompoundDTypes::FLOATING, "predictions"};
constexpr CompoundInputRole labelsRole(CompoundDTypes dtypes) {
    return {"labels", "labels", "labels_tensor", false, dtypes, "label"};
}
/// A differentiable score or embedding input whose dtype role is its own name.
constexpr CompoundInputRole scoreRole(const char *name, const char *setter, const char *jsonKey) {
    return {name, setter, jsonKey, true, CompoundDTypes::FLOATING, name};
}

/// The inputs and parameters of a loss being expanded, as the trait's checks and expressions see
/// them.
class CompoundLossView {
   public:
    CompoundLossView(std::string className, std::vector<const CompoundInputRole *> roles, std::vector<std::optional<Tensor>> tensors,
                     std::vector<float> parameters);

    const std::string &className() const { return _className; }
    bool has(size_t input) const { return _tensors.at(input).has_value(); }
    const Tensor &tensor(size_t input) const;
    /// The interface dimensions (no batch axis).
    std::vector<uint64_t> dims(size_t input) const { return tensor(input).getDimensions(); }
    float parameter(size_t index) const { return _parameters.at(index); }
    /// The input's expression, declared FP32 for storage and compute.
    VexaImplementation::Expression input(size_t input) const;
    /// A failed check with `condition` as its text, under the loss's own source file.
    [[noreturn]] void failCheck(const char *condition, const char *function = "buildSupportLayersAndAddToNetwork") const;
    void require(bool holds, const char *condition) const {
        if (!holds)
            failCheck(condition);
    }

   private:
    std::string _className;
    std::vector<const CompoundInputRole *> _roles;
    std::vector<std::optional<Tensor>> _tensors;
    std::vector<float> _parameters;
};

/// Note [Compound losses]
/// The loss object never enters the network. buildSupportLayersAndAddToNetwork checks the inputs'
/// element types (by role, then the shared type of the first kSameDTypeInputs inputs), the trait's
/// shape and parameter checks, and the loss type; only then does it add anything: a CustomLoss when
/// the inputs are exactly differentiable "predictions" and auxiliary "labels", otherwise a
/// MultiInputCustomLoss, computing the raw loss and its gradients from the trait's expressions,
/// then the reporting layer of the loss shape. Each gradient takes its own input's type; the raw
/// loss takes the loss type. The architecture JSON and deserialize go through the same roles and
/// parameters, and deserialize re-runs every check. A trait that accepts a ragged pair takes ragged
/// predictions and labels of class scores instead: their values are the inputs, the trait's own
/// (dense) checks give way to the ragged pair's, and the support loss is a RaggedCustomLoss
/// reported by a RaggedLossShaper, a Stub or nothing, by shape (PER_OUTPUT is refused).
template <typename Trait>
class CompoundLoss : public Loss {
   public:
    class Builder;
    static constexpr size_t kNumInputs = Trait::kInputs.size();
    static constexpr size_t kNumParameters = Trait::kParameters.size();
    using Inputs = std::array<std::optional<Tensor>, kNumInputs>;
    using Parameters = std::array<float, kNumParameters>;

    /// A batch shaper's estimate over the raw loss plus, per example, the raw loss and each input
    /// (twice for a differentiable one), plus 4 bytes.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    std::shared_ptr<Layer> clone() const override { return std::make_shared<CompoundLoss>(*this); }
    std::string getLayerType() const override { return Trait::kClassName; }
    nlohmann::json architectureJson() const override;
    /// Always std::runtime_error: the support layers are what the network places.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// 4289 for a differentiable input, 4290 for an auxiliary one, else 0.
    int getConnectionType(Tensor connectingTensor) const override;
    std::optional<std::string> getInputPortName(const Tensor &tensor) const override;
    /// The first input.
    Tensor getPredictions() const override;
    /// The trait's labels input; an uninitialized tensor, or std::runtime_error, for losses without.
    Tensor getLabels() const override;
    /// Every present input, in role order.
    std::vector<Tensor> getLossInputTensors() const override;

    bool isMultiLayer() const { return true; }
    /// Note [Compound losses].
    void buildSupportLayersAndAddToNetwork();

    const Inputs &getInputs() const { return inputs; }
    bool isRagged() const { return raggedPredictions.has_value(); }
    const Parameters &getParameters() const { return parameters; }
    /// The raw loss under "loss", in the loss type.
    VexaImplementation::DynamicExpression makeLossExpression() const;
    /// One output per differentiable input, under its gradient name, in that input's type.
    VexaImplementation::DynamicExpression makeGradientExpression() const;

    /// Rebuilds the loss's support layers in `network`.
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    static Parameters defaultParameters();
    CompoundLossView view() const;
    void validate() const;
    /// The labels input for the Loss base's fields; uninitialized for losses without one.
    Tensor getLabelsOrEmpty() const;

    Inputs inputs;
    Parameters parameters = defaultParameters();
    std::optional<RaggedTensor> raggedPredictions;
    std::optional<RaggedTensor> raggedLabels;
    std::optional<RaggedTensor> raggedRawLoss;
};

/// Base of each trait's named setters: they forward to the builder's storing hooks.
template <typename B>
class CompoundSetters {
   protected:
    B &setInput(size_t index, Tensor tensor) { return static_cast<B &>(*this).storeInput(index, tensor); }
    B &setParameter(size_t index, float value) { return static_cast<B &>(*this).storeParameter(index, value); }
    /// Ragged predictions (0) or labels (1) of a trait that accepts a ragged pair.
    B &setRagged(size_t index, const RaggedTensor &tensor) { return static_cast<B &>(*this).storeRagged(index, tensor); }
};

/// Each setter may be called once (a weight of exactly 1 is no weight and may be followed by
/// another). Defaults: shape BATCH, the loss type of the first input, the trait's parameters.
template <typename Trait>
class CompoundLoss<Trait>::Builder : public Trait::template Setters<typename CompoundLoss<Trait>::Builder> {
   public:
    virtual ~Builder() = default;
    /// Adds the support layers to the network (Note [Compound losses]) and returns the loss.
    virtual CompoundLoss build();
    virtual Builder &network(Network &network);
    virtual Builder &reportsBatchLoss();
    virtual Builder &reportsPerExampleLoss();
    virtual Builder &reportsPerOutputLoss();
    virtual Builder &reportsNoLoss();
    virtual Builder &reportsRawLoss();
    virtual Builder &lossWeight(float lossWeight);
    virtual Builder &lossDataType(VexaImplementation::DataType lossDataType);

   private:
    friend class CompoundSetters<Builder>;
    Builder &storeInput(size_t index, Tensor tensor);
    Builder &storeParameter(size_t index, float value);
    Builder &storeRagged(size_t index, const RaggedTensor &tensor);
    Builder &storeLossShape(LossShape shape);

    std::optional<Network *> _network;
    Inputs _inputs;
    std::array<std::optional<RaggedTensor>, 2> _ragged;
    std::array<std::optional<float>, kNumParameters> _parameters;
    std::optional<LossShape> _lossShape;
    std::optional<VexaImplementation::DataType> _lossDataType;
    std::optional<float> _lossWeight;
};

namespace CompoundLossDetail {

/// Throws "Unsupported <className> <role> dtype: <type>" unless `type` is one `dtypes` allows.
void validateDType(const std::string &className, const char *role, CompoundDTypes dtypes, VexaImplementation::DataType type);
/// Adds the support loss computing the raw loss of `inputs` (Note [Compound losses]) and returns
/// its raw loss tensor.
Tensor addSupportLoss(Network &network, const std::vector<std::pair<const CompoundInputRole *, Tensor>> &inputs,
                      const VexaImplementation::DynamicExpression &lossExpression,
                      const VexaImplementation::DynamicExpression &gradientExpression, VexaImplementation::DataType lossDataType,
                      std::optional<float> lossWeight);
/// The ragged pair's checks (Note [Compound losses]); std::invalid_argument for a partition or
/// geometry mismatch and for PER_OUTPUT.
void checkRaggedPair(const std::string &className, const RaggedTensor &predictions, const RaggedTensor &labels,
                     Loss::LossShape lossShape, bool classAxis = true);
/// Adds the ragged support loss and its reporting; returns the ragged raw loss and the reported loss.
std::pair<RaggedTensor, Tensor> addRaggedSupportLoss(Network &network, const RaggedTensor &predictions, const RaggedTensor &labels,
                                                     const VexaImplementation::DynamicExpression &lossExpression,
                                                     const VexaImplementation::DynamicExpression &gradientExpression,
                                                     VexaImplementation::DataType lossDataType, std::optional<float> lossWeight,
                                                     Loss::LossShape lossShape);
/// Note [Shaper memory of built-in losses], over every input (twice for a differentiable one).
uint64_t memoryInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement placement, const Tensor &rawLoss,
                       const std::vector<std::pair<Tensor, bool>> &inputs);
/// Named outputs as a dynamic expression.
VexaImplementation::DynamicExpression namedOutputs(const std::vector<std::pair<std::string, VexaImplementation::Expression>> &outputs);
/// A failed check under DeepLearning/Api/Layers/Loss/<className>.
[[noreturn]] void failCheck(const std::string &className, const std::string &condition, const char *function);

}  // namespace CompoundLossDetail

}  // namespace Vexa
