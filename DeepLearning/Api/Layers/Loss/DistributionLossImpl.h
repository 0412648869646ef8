// The members of DistributionLoss; included by the source file of each distribution loss, which
// instantiates the template for its trait and registers its deserialiser.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/DistributionLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossExampleWeights.h"
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Api/Layers/Loss/MultiInputCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedLossShaper.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Losses/FloatingDTypeCheck.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <cctype>
#include <stdexcept>
#include <utility>

namespace Vexa {

namespace DistributionLossDetail {

using VexaImplementation::DataType;

/// The name of a builder field without its underscore ("_logScale" -> "logScale").
inline std::string bare(const char *field) { return std::string(field).substr(1); }
/// "_logScale" -> "LogScale".
inline std::string capitalized(const char *field) {
    std::string word = bare(field);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // The word must hold at least one character after its underscore.
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}
/// The builder field of a role's ragged tensor ("_variance" -> "_raggedVariance").
inline std::string raggedField(const char *field) { return "_ragged" + capitalized(field); }
/// The condition of a setter's check that `field` was not set before: "!this-><field>.has_value()".
/// Appended in place: on the temporaries a chain of operator+ moves, GCC 12 reports a false
/// -Wstringop-overflow (a copy into the small-string buffer on a path where the text is longer).
inline std::string unsetCondition(const std::string &field) {
    std::string condition = "!this->";
    condition.append(field).append(".has_value()");
    return condition;
}

}  // namespace DistributionLossDetail

template <typename Trait>
DistributionValues DistributionLoss<Trait>::defaultValues() {
    DistributionValues v;
    // Entries are appended in table order, so index i of each vector belongs to row i of the
    // trait's table. Optional roles start as absent, which leaves the scalars they could replace
    // in force until build() records the roles really given.
    for (const DistributionRole &role : Trait::kRoles)
        v.present.push_back(role.required);
    for (const DistributionFlag &flag : Trait::kFlags)
        v.flags.push_back(flag.defaultValue);
    for (const DistributionScalar &scalar : Trait::kScalars)
        v.scalars.push_back(scalar.defaultValue);
    return v;
}

namespace DistributionLossDetail {

/// A failed check naming the loss's own header.
template <typename Trait>
[[noreturn]] void failCheck(const std::string &condition, const char *function) {
    const std::string file = std::string("DeepLearning/Api/Layers/Loss/") + Trait::kClassWord;
    VexaImplementation::VexaError::throwFailedCheck(condition.c_str(), file.c_str(), 0, function);
}

template <typename Trait>
void check(bool condition, const std::string &text, const char *function) {
    // The text is an ordinary argument, so callers build it even when the condition holds; it may
    // therefore use only values that exist on the passing path.
    if (!condition)
        failCheck<Trait>(text, function);
}

/// The scalars that apply (a scalar replaced by a given role does not) must be valid.
template <typename Trait>
void checkScalars(const DistributionValues &values, const char *function) {
    for (size_t i = 0; i < Trait::kScalars.size(); ++i) {
        const DistributionScalar &scalar = Trait::kScalars[i];
        // With replacedByRole = 2 and role 2 present, this scalar still holds its default or set
        // value but is not range-checked, because the tensor stands in for it. If role 2 is
        // absent, the scalar must pass.
        if (scalar.replacedByRole >= 0 && values.present[scalar.replacedByRole])
            continue;
        check<Trait>(scalar.isValid(values.scalars[i]), scalar.buildCheck, function);
    }
    // The trait's own rules run last, after each scalar that applies has passed its range. The
    // hook still receives the replaced scalars, so it has to look at `present` before relying on
    // one.
    Trait::validate(values);
}

inline VexaImplementation::DynamicExpression fromOutputs(
    const std::vector<std::pair<std::string, VexaImplementation::Expression>> &outputs) {
    return VexaImplementation::DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(VexaImplementation::Expression::outputs(outputs)));
}

template <typename Trait>
std::string packedCapacityMessage() {
    return std::string(Trait::kClassWord) + " ragged " + Trait::kPredictionWord +
           " values must have a packed-capacity dimension.";
}

template <typename Trait>
void checkRoleDType(const DistributionRole &role, DataType type) {
    // Counts leave early for roles that take them. For other roles the same types fall through to
    // the floating check, so a UINT8 target may pass where a UINT8 prediction goes on to be judged
    // as a floating type.
    if (role.acceptsCounts && (type == DataType::UINT8 || type == DataType::UINT16 || type == DataType::UINT32 ||
                               type == DataType::BOOLEAN))
        return;
    validateFloatingDType(Trait::kClassWord, role.dtypeWord, type);
}

}  // namespace DistributionLossDetail

// ---- Expressions ----

template <typename Trait>
std::vector<VexaImplementation::Expression> DistributionLoss<Trait>::declaredInputs(const DistributionValues &v) {
    std::vector<VexaImplementation::Expression> inputs;
    // The result has one entry per role so that a trait can index it by role number. An absent
    // role gets the constant 0 as filler and declares no input, since a declared input would have
    // to be fed by the support loss. Present roles are declared as FP32 whatever their tensor's
    // type; the result types are set on the outputs.
    for (size_t role = 0; role < kNumRoles; ++role)
        inputs.push_back(v.present[role] ? VexaImplementation::Expression::input(Trait::kRoles[role].inputName,
                                                                                  VexaImplementation::DataType::FP32,
                                                                                  VexaImplementation::DataType::FP32)
                                         : VexaImplementation::Expression(0.0));
    return inputs;
}

template <typename Trait>
VexaImplementation::DynamicExpression DistributionLoss<Trait>::makeLossExpression(
    VexaImplementation::DataType lossDataType, const DistributionValues &v, bool weighted,
    const std::optional<std::vector<uint64_t>> &valuesDimensions, uint32_t denseWeightTrailingAxes) {
    validateFloatingDType(Trait::kClassWord, "loss", lossDataType);
    DistributionLossDetail::checkScalars<Trait>(v, "makeLossExpression");
    VexaImplementation::Expression loss = Trait::loss(declaredInputs(v), v);
    // The weights multiply the raw loss before the output type is set, so the requested type
    // applies to the weighted result. The gradient expression applies the same factor, which keeps
    // the two consistent.
    if (weighted)
        loss = loss * exampleWeightsExpression(valuesDimensions, denseWeightTrailingAxes,
                                               DistributionLossDetail::packedCapacityMessage<Trait>());
    return DistributionLossDetail::fromOutputs({{"loss", loss.withOutputDType(lossDataType)}});
}

template <typename Trait>
VexaImplementation::DynamicExpression DistributionLoss<Trait>::makeGradientExpression(
    const std::array<VexaImplementation::DataType, kNumRoles> &gradientDataTypes, const DistributionValues &v,
    bool weighted, const std::optional<std::vector<uint64_t>> &valuesDimensions, uint32_t denseWeightTrailingAxes) {
    // Only types that become gradient outputs are checked. The target's entry may be a count type
    // and an absent role's entry is filler, so testing those would refuse valid losses.
    for (size_t role = 0; role < kNumRoles; ++role)
        if (v.present[role] && Trait::kRoles[role].gradientName != nullptr)
            validateFloatingDType(Trait::kClassWord, Trait::kRoles[role].dtypeWord, gradientDataTypes[role]);
    DistributionLossDetail::checkScalars<Trait>(v, "makeGradientExpression");
    const std::vector<VexaImplementation::Expression> gradients = Trait::gradients(declaredInputs(v), v);
    std::optional<VexaImplementation::Expression> weights;
    if (weighted)
        weights = exampleWeightsExpression(valuesDimensions, denseWeightTrailingAxes,
                                           DistributionLossDetail::packedCapacityMessage<Trait>());
    std::vector<std::pair<std::string, VexaImplementation::Expression>> outputs;
    for (size_t role = 0; role < kNumRoles; ++role) {
        if (Trait::kRoles[role].gradientName == nullptr)
            continue;
        // The trait must return an entry for a differentiable role even when that role is absent,
        // because this runs before the presence test. With roles prediction, target and an
        // optional third one that has a gradient, the vector needs three entries; the target's
        // entry is a slot that is skipped.
        VEXA_CHECK(role < gradients.size());
        if (!v.present[role])
            continue;
        VexaImplementation::Expression gradient = gradients[role];
        // One weight expression is built before the loop and shared by the outputs, so each role's
        // gradient is scaled by the same weights as the loss.
        if (weights.has_value())
            gradient = gradient * weights.value();
        // Each output takes its own role's type: an FP16 prediction beside an FP32 further role
        // yields one FP16 and one FP32 gradient. Output names come from the role table, the same
        // source the support layer's builder is given.
        outputs.emplace_back(Trait::kRoles[role].gradientName, gradient.withOutputDType(gradientDataTypes[role]));
    }
    return DistributionLossDetail::fromOutputs(outputs);
}

// ---- The loss ----

template <typename Trait>
uint64_t DistributionLoss<Trait>::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                        VexaImplementation::TensorPlacement placement) const {
    // The extra shaper memory is asked for only on dense roles with a shaped loss; RAW, NONE and
    // ragged losses pass false.
    const bool shaped = lossShape == LossShape::BATCH || lossShape == LossShape::PER_EXAMPLE || lossShape == LossShape::PER_OUTPUT;
    return builtInLossMemoryInBytes(batchSize, placement, shaped && !isRagged());
}

template <typename Trait>
int DistributionLoss<Trait>::getConnectionType(Tensor connectingTensor) const {
    // The search starts at 2 because the base class knows the prediction and the target. It
    // matches by tensor equality, so the roles must hold distinct tensors for the answer to be
    // unambiguous; the builder enforces that.
    for (size_t role = 2; role < kNumRoles; ++role)
        if (tensors[role].has_value() && tensors[role].value() == connectingTensor)
            return Trait::kRoles[role].gradientName != nullptr ? kPredictionsConnectionType : kLabelsConnectionType;
    return Loss::getConnectionType(connectingTensor);
}

template <typename Trait>
std::optional<std::string> DistributionLoss<Trait>::getInputPortName(const Tensor &tensor) const {
    // Further roles are matched first and anything else goes to the base class. With two roles the
    // loop body does not run.
    for (size_t role = 2; role < kNumRoles; ++role)
        if (tensors[role].has_value() && tensors[role].value() == tensor)
            return std::string(Trait::kRoles[role].portName);
    return Loss::getInputPortName(tensor);
}

template <typename Trait>
std::shared_ptr<VexaImplementation::Layer> DistributionLoss<Trait>::stamp(VexaImplementation::TensorPlacement,
                                                                          std::shared_ptr<VexaImplementation::Layer>,
                                                                          std::shared_ptr<Layer>, Tensor, bool) const {
    throw std::runtime_error(std::string(Trait::kClassWord) + " is a compound API loss and should not be stamped directly.");
}

template <typename Trait>
std::vector<Tensor> DistributionLoss<Trait>::getLossInputTensors() const {
    std::vector<Tensor> inputs;
    // Ragged roles are covered too, since buildRagged stores each one's values tensor in
    // `tensors`. Absent optional roles are skipped, so a position in the result is not a role
    // number.
    for (const std::optional<Tensor> &tensor : tensors)
        if (tensor.has_value())
            inputs.push_back(tensor.value());
    if (exampleWeights.has_value())
        inputs.push_back(exampleWeights.value());
    return inputs;
}

template <typename Trait>
void DistributionLoss<Trait>::validateForSupport() const {
    using namespace DistributionLossDetail;
    const std::string word = Trait::kClassWord;
    // Checks what the support layers depend on, before the first of them is added. The order
    // decides which error a caller sees: role types, then weights, then dimensions, scalars and
    // shape. Failures are reported under the support step's name rather than build().
    for (size_t role = 0; role < kNumRoles; ++role)
        if (tensors[role].has_value())
            checkRoleDType<Trait>(Trait::kRoles[role], tensors[role]->getDataType());
    if (exampleWeights.has_value()) {
        // A tensor serving both as a role and as the weights would be connected twice under
        // different input names, and lookups by tensor could not tell the two uses apart.
        for (const std::optional<Tensor> &tensor : tensors)
            if (tensor.has_value() && tensor.value() == exampleWeights.value())
                throw std::runtime_error(word + " example_weights tensor must be distinct from " + Trait::kWeightsDistinctWords + ".");
        validateFloatingDType(word, "example_weights", exampleWeights->getDataType());
        const std::vector<uint64_t> dimensions = exampleWeights->getDimensions();
        // For predictions of dimensions [8], weights of [1] or [8] pass and [4] is refused. On
        // ragged roles the prediction's tensor is its packed values, so weights shaped like the
        // values get past this test and are stopped by the next one.
        if (dimensions != std::vector<uint64_t>{1} && dimensions != predictionsTensor.getDimensions())
            throw std::runtime_error(word + " example_weights dimensions must be [1] for per-example weights or match " +
                                     Trait::kPredictionWord + " dimensions.");
        if (isRagged() && dimensions != std::vector<uint64_t>{1})
            throw std::invalid_argument(word + " ragged example_weights must have dimensions [1] for one scalar weight per logical row.");
    }
    // Equal dimensions are required of each given role, because the expressions combine the roles
    // element by element. Role 0 is the reference and is left out.
    for (size_t role = 1; role < kNumRoles; ++role)
        if (tensors[role].has_value())
            check<Trait>(predictionsTensor.getDimensions() == tensors[role]->getDimensions(),
                         std::string("predictionsTensor.getDimensions() == ") + bare(Trait::kRoles[role].field) +
                             "Tensor.getDimensions()",
                         "buildSupportLayersAndAddToNetwork");
    checkScalars<Trait>(values, "buildSupportLayersAndAddToNetwork");
    // Rows of a ragged batch differ in length, so there is no fixed set of output positions to
    // report over.
    if (isRagged() && lossShape == LossShape::PER_OUTPUT)
        throw std::invalid_argument(word + " LossShape::PER_OUTPUT is undefined for ragged sequences.");
}

template <typename Trait>
void DistributionLoss<Trait>::buildSupportLayersAndAddToNetwork() {
    // build() assigns the network and the other fields before calling this; the method reads them
    // from the loss, not from the builder.
    VEXA_CHECK(network != nullptr);
    validateForSupport();
    std::array<VexaImplementation::DataType, kNumRoles> gradientTypes{};
    // An absent role gets FP32 only to fill the array. makeGradientExpression skips roles that
    // `values.present` marks absent, so that entry does not reach an output.
    for (size_t role = 0; role < kNumRoles; ++role)
        gradientTypes[role] = tensors[role].has_value() ? tensors[role]->getDataType() : VexaImplementation::DataType::FP32;
    const bool weighted = exampleWeights.has_value();
    // The ragged path makes its own expressions because its weights are laid out per packed value,
    // and it does its own reporting. Nothing has been added to the network at this point.
    if (isRagged()) {
        buildRaggedSupportLayers(gradientTypes);
        return;
    }
    // The axis count tells the expressions how far a per-example weight has to be widened to line
    // up with the prediction. Without weights it is 0 and unused.
    const uint32_t trailingAxes =
        weighted ? denseWeightTrailingAxes(exampleWeights->getDimensions(), predictionsTensor.getDimensions()) : 0;
    // Both expressions are made (and so checked) before any layer joins the network.
    VexaImplementation::DynamicExpression lossExpression = makeLossExpression(lossDataType, values, weighted, std::nullopt, trailingAxes);
    VexaImplementation::DynamicExpression gradientExpression =
        makeGradientExpression(gradientTypes, values, weighted, std::nullopt, trailingAxes);
    bool furtherRoles = false;
    for (size_t role = 2; role < kNumRoles; ++role)
        furtherRoles = furtherRoles || tensors[role].has_value();
    // A missing weight is passed on as 1, which leaves the support loss unscaled. The reporting
    // layer is not given the weight, so it is not applied a second time.
    const float supportWeight = lossWeight.value_or(1.0f);
    // CustomLoss reads two tensors, so this branch needs exactly prediction and target. Weights
    // alone are enough to take the other branch, because they are a third input. The names handed
    // over must equal those used in declaredInputs and the expression outputs, or the expressions
    // would not match the layer's inputs.
    if (!furtherRoles && !weighted) {
        // The support loss reports its raw loss, so no shaper is added here; its output becomes
        // the input of the reporting step below.
        lossShaperInput = CustomLoss::Builder()
                              .network(*network)
                              .lossExpression(lossExpression)
                              .gradientExpression(gradientExpression)
                              .predictions(predictionsTensor)
                              .labels(labelsTensor)
                              .predictionsName(Trait::kRoles[0].inputName)
                              .labelsName(Trait::kRoles[1].inputName)
                              .lossName("loss")
                              .gradientName(Trait::kRoles[0].gradientName)
                              .lossDataType(lossDataType)
                              .lossWeight(supportWeight)
                              .reportsRawLoss()
                              .build()
                              .getLoss();
    } else {
        MultiInputCustomLoss::Builder builder;
        builder.network(*network).lossExpression(lossExpression).gradientExpression(gradientExpression);
        // Roles are added in table order under their expression input names. A role with a
        // gradient name becomes a differentiable input; the target has none and goes in as
        // auxiliary, so no gradient output is expected for it.
        for (size_t role = 0; role < kNumRoles; ++role) {
            if (!tensors[role].has_value())
                continue;
            const DistributionRole &r = Trait::kRoles[role];
            if (r.gradientName != nullptr)
                builder.input(r.inputName, tensors[role].value(), std::string(r.gradientName));
            else
                builder.auxiliaryInput(r.inputName, tensors[role].value());
        }
        // This name must match the input that makeLossExpression and makeGradientExpression read
        // for weighted losses. Weights receive no gradient, hence the auxiliary input.
        if (weighted)
            builder.auxiliaryInput("example_weights", exampleWeights.value());
        lossShaperInput =
            builder.lossName("loss").lossDataType(lossDataType).lossWeight(supportWeight).reportsRawLoss().build().getLoss();
    }
    // Must follow either branch, since both set lossShaperInput, the raw loss that the chosen
    // shape is reported from.
    finalizeLossReporting();
}

template <typename Trait>
void DistributionLoss<Trait>::buildRaggedSupportLayers(const std::array<VexaImplementation::DataType, kNumRoles> &gradientTypes) {
    const RaggedTensor &prediction = raggedTensors[0].value();
    const bool weighted = exampleWeights.has_value();
    // Stays empty without weights. When set, it makes the expressions read one weight per packed
    // value instead of widening a per-example weight.
    std::optional<std::vector<uint64_t>> valuesDimensions;
    if (weighted)
        valuesDimensions = prediction.getValuesDimensions();
    // Both expressions are made (and so checked) before any layer joins the network.
    VexaImplementation::DynamicExpression lossExpression = makeLossExpression(lossDataType, values, weighted, valuesDimensions);
    VexaImplementation::DynamicExpression gradientExpression = makeGradientExpression(gradientTypes, values, weighted, valuesDimensions);
    RaggedCustomLoss::Builder builder;
    builder.network(*network)
        .lossExpression(lossExpression)
        .gradientExpression(gradientExpression)
        .predictions(prediction)
        .labels(raggedTensors[1].value())
        .predictionsName(Trait::kRoles[0].inputName)
        .labelsName(Trait::kRoles[1].inputName)
        .lossName("loss")
        .gradientName(Trait::kRoles[0].gradientName)
        .lossDataType(lossDataType)
        .lossWeight(lossWeight.value_or(1.0f));
    // Prediction and target have their own builder calls, so the loop begins with the further
    // roles. Each is passed with its values, expression name and gradient name from the same table
    // row.
    for (size_t role = 2; role < kNumRoles; ++role)
        if (raggedTensors[role].has_value())
            builder.secondaryInput(raggedTensors[role].value(), Trait::kRoles[role].inputName, Trait::kRoles[role].gradientName);
    // The row weights have to be spread over the packed values before they can multiply them: rows
    // of 2 and 3 values with weights 0.5 and 2 need 0.5, 0.5, 2, 2, 2. The helper works on the
    // network, so it is called only after both expressions have been made.
    if (weighted)
        builder.exampleWeights(perValueExampleWeights(*network, exampleWeights.value(), prediction)).exampleWeightsName("example_weights");
    // The raw loss is kept with its row partition, which the reporting needs to find the rows
    // again; lossShaperInput holds just the values. lossTensor is set here directly, as this path
    // does not go through finalizeLossReporting.
    raggedRawLoss = builder.build().getRaggedRawLoss();
    lossShaperInput = raggedRawLoss->getValues();
    lossTensor = addRaggedLossReporting(*network, raggedRawLoss.value(), lossShape);
}

template <typename Trait>
nlohmann::json DistributionLoss<Trait>::architectureJson() const {
    nlohmann::json j = Loss::architectureJson();
    j["layer_type"] = Trait::kLayerType;
    j["loss_shape"] = lossShape;
    // Prediction and target come from the base class's document. On a ragged loss these entries
    // describe the values tensors, while the partitions are written separately below.
    for (size_t role = 2; role < kNumRoles; ++role)
        if (tensors[role].has_value())
            j[Trait::kRoles[role].jsonKey] = tensors[role]->architectureJson();
    // Indexing a vector<bool> may give a proxy object instead of a bool; the cast makes sure a
    // plain JSON boolean is written.
    for (size_t i = 0; i < kNumFlags; ++i)
        j[Trait::kFlags[i].name] = static_cast<bool>(values.flags[i]);
    for (size_t i = 0; i < kNumScalars; ++i) {
        const DistributionScalar &scalar = Trait::kScalars[i];
        // A scalar replaced by a given role is left out, since its stored value has no effect.
        // deserialize skips it under the same condition. Widening float to double is exact, so
        // 0.1f is written as about 0.10000000149 and reads back as the same float.
        if (scalar.replacedByRole < 0 || !values.present[scalar.replacedByRole])
            j[scalar.name] = static_cast<double>(values.scalars[i]);
    }
    if (isRagged()) {
        // The presence of this key is what makes deserialize take the ragged path, so it must be
        // written for ragged losses and for no others.
        j["ragged_predictions"] = raggedTensors[0]->architectureJson();
        j["ragged_labels"] = raggedTensors[1]->architectureJson();
        for (size_t role = 2; role < kNumRoles; ++role)
            if (raggedTensors[role].has_value())
                j[Trait::kRoles[role].raggedJsonKey] = raggedTensors[role]->architectureJson();
        // The raw loss exists once the support layers are built. It is informative output:
        // deserialize does not read it, because building again produces a new one.
        if (raggedRawLoss.has_value())
            j["ragged_raw_loss"] = raggedRawLoss->architectureJson();
    }
    return j;
}

template <typename Trait>
void DistributionLoss<Trait>::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    const std::string word = Trait::kClassWord;
    const std::string version = j.at("version").get<std::string>();
    // Just this exact version string is accepted. Version and layer type are tested before any
    // tensor is looked up, so a foreign document fails with a clear message.
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in " + word + "::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != Trait::kLayerType)
        throw std::runtime_error("Layer type mismatch in " + word + "::deserialize: " + layerType);
    const LossShape shape = j.at("loss_shape").get<LossShape>();
    const bool ragged = j.contains("ragged_predictions");
    // The builder refuses this combination too, with std::invalid_argument; testing here gives a
    // saved document its own message and a runtime_error before the tensors are resolved.
    if (ragged && shape == LossShape::PER_OUTPUT)
        throw std::runtime_error(Trait::kSerializedRaggedPerOutputMessage);

    Builder builder;
    builder.network(*network);
    // Tensors are found by the id they had when saved, so the layers producing them must already
    // have been rebuilt in `network`. A missing key throws from at().
    auto tensorById = [&](const char *key) {
        return network->getApiTensorByOriginalId(
            VexaImplementation::checkedJsonMember<uint64_t>(j.at(key), "id", "Saved distribution loss document"));
    };
    if (ragged) {
        auto raggedInput = [&](const char *key) { return SegmentedPrimitiveDetail::reconstructInput(j.at(key), network, Trait::kClassWord); };
        builder.predictions(raggedInput("ragged_predictions"));
        builder.labels(raggedInput("ragged_labels"));
        // Optional roles are recognised by their key. The generic hooks are used instead of the
        // trait's named setters, as this template knows roles by number only.
        for (size_t role = 2; role < kNumRoles; ++role)
            if (j.contains(Trait::kRoles[role].raggedJsonKey))
                builder.setRaggedTensor(role, raggedInput(Trait::kRoles[role].raggedJsonKey));
    } else {
        builder.predictions(tensorById("predictions_tensor"));
        builder.labels(tensorById("labels_tensor"));
        for (size_t role = 2; role < kNumRoles; ++role)
            if (j.contains(Trait::kRoles[role].jsonKey))
                builder.setTensor(role, tensorById(Trait::kRoles[role].jsonKey));
    }
    // A missing flag key falls back to the trait's default, so a document without the flag still
    // loads. Each flag is set once, as setFlag demands.
    for (size_t i = 0; i < kNumFlags; ++i)
        builder.setFlag(i, j.value(Trait::kFlags[i].name, Trait::kFlags[i].defaultValue));
    for (size_t i = 0; i < kNumScalars; ++i) {
        const DistributionScalar &scalar = Trait::kScalars[i];
        // setScalar refuses a scalar whose replacing role is set, so calling it even with the
        // default would make a valid document fail. Both arrays are tested because the role may be
        // dense or ragged, and the roles must therefore be set before this loop.
        if (scalar.replacedByRole >= 0 &&
            (builder._tensors[scalar.replacedByRole].has_value() || builder._raggedTensors[scalar.replacedByRole].has_value()))
            continue;
        builder.setScalar(i, j.value(scalar.name, scalar.defaultValue));
    }
    // Weights are a plain tensor in both cases: a ragged loss has one weight per row, so there is
    // no ragged key for them.
    if (j.contains("example_weights_tensor"))
        builder.exampleWeights(tensorById("example_weights_tensor"));
    builder.lossDataType(dataTypeFromJson(j.at("loss_data_type")));
    // The setter is called only when the document carries a weight; otherwise the builder's weight
    // stays empty and build() treats the loss as unweighted.
    if (const std::optional<float> weight = VexaImplementation::lossWeightFromJson(j); weight.has_value())
        builder.lossWeight(weight.value());
    builder.reports(shape);
    // The returned handle is dropped on purpose: the support layers have joined the network by
    // then, and the handle itself is not part of it.
    builder.build();
}

// ---- Builder ----

template <typename Trait>
void DistributionLoss<Trait>::Builder::buildDense(DistributionLoss &loss) {
    using namespace DistributionLossDetail;
    std::vector<size_t> given;
    // Collects role numbers in ascending order, so the first role at fault decides the message.
    // build() has already made sure that the prediction is given, so role 0 comes first.
    for (size_t role = 0; role < kNumRoles; ++role)
        if (_tensors[role].has_value())
            given.push_back(role);
    // Compares each pair once: roles 0, 1 and 2 give 0-1, 0-2 and 1-2. Distinct tensors matter
    // because connection types and port names are looked up by tensor equality.
    for (size_t a = 0; a < given.size(); ++a)
        for (size_t b = a + 1; b < given.size(); ++b)
            check<Trait>(_tensors[given[a]].value() != _tensors[given[b]].value(),
                         std::string(Trait::kRoles[given[a]].field) + ".value() != " + Trait::kRoles[given[b]].field + ".value()",
                         "build");
    if (_exampleWeights.has_value())
        for (const size_t role : given)
            check<Trait>(_exampleWeights.value() != _tensors[role].value(),
                         std::string("_exampleWeights.value() != ") + Trait::kRoles[role].field + ".value()", "build");
    const std::vector<uint64_t> dimensions = _tensors[0]->getDimensions();
    // The prediction's dimensions are the reference for the other roles, so an empty list is
    // refused before comparing; two empty lists would otherwise count as equal.
    check<Trait>(!dimensions.empty(), std::string("!") + Trait::kRoles[0].field + ".value().getDimensions().empty()", "build");
    for (const size_t role : given)
        if (role != 0)
            check<Trait>(_tensors[role]->getDimensions() == dimensions,
                         std::string(Trait::kRoles[0].field) + ".value().getDimensions() == " + Trait::kRoles[role].field +
                             ".value().getDimensions()",
                         "build");
    // The loss is filled only after the checks above have passed.
    for (const size_t role : given)
        loss.tensors[role] = _tensors[role];
}

template <typename Trait>
void DistributionLoss<Trait>::Builder::buildRagged(DistributionLoss &loss) {
    using namespace DistributionLossDetail;
    const std::string word = Trait::kClassWord;
    std::vector<size_t> given;
    for (size_t role = 0; role < kNumRoles; ++role)
        if (_raggedTensors[role].has_value())
            given.push_back(role);
    std::string initializedText;
    bool allInitialized = true;
    // Gathers one condition over the given roles, such as "variance.isInitialized()" for the field
    // "_variance", joined with " && ". It is checked before the loops below, which read values and
    // geometry from these tensors.
    for (const size_t role : given) {
        initializedText += (initializedText.empty() ? "" : " && ") + bare(Trait::kRoles[role].field) + ".isInitialized()";
        allInitialized = allInitialized && _raggedTensors[role]->isInitialized();
    }
    check<Trait>(allInitialized, initializedText, "build");
    // Identity is judged by the values tensors. Roles are expected to share their row partition,
    // so the partition cannot tell them apart.
    for (size_t a = 0; a < given.size(); ++a)
        for (size_t b = a + 1; b < given.size(); ++b)
            check<Trait>(_raggedTensors[given[a]]->getValues() != _raggedTensors[given[b]]->getValues(),
                         bare(Trait::kRoles[given[a]].field) + ".getValues() != " + bare(Trait::kRoles[given[b]].field) +
                             ".getValues()",
                         "build");
    const RaggedTensor &prediction = _raggedTensors[0].value();
    for (const size_t role : given) {
        if (role == 0)
            continue;
        const DistributionRole &r = Trait::kRoles[role];
        const RaggedTensor &other = _raggedTensors[role].value();
        // Equal sizes are not enough: row lengths [2, 3] and [3, 2] both hold 5 values, but the
        // third value belongs to row 1 in one and row 0 in the other. Role messages take
        // precedence over the group's text where the trait supplies them.
        if (!prediction.sharesPartitionWith(other))
            throw std::invalid_argument(r.raggedPartitionMessage != nullptr
                                            ? std::string(r.raggedPartitionMessage)
                                            : word + " ragged " + Trait::kRaggedGroupWords + " must use the exact same row partition.");
        // A shared partition fixes the rows, not the shape of each value. Batch size, capacity and
        // trailing dimensions must agree as well, because the expressions pair the packed values
        // by position.
        if (prediction.getBatchSize() != other.getBatchSize() || prediction.getMaxTotalValues() != other.getMaxTotalValues() ||
            prediction.getTrailingDimensions() != other.getTrailingDimensions())
            throw std::invalid_argument(r.raggedGeometryMessage != nullptr
                                            ? std::string(r.raggedGeometryMessage)
                                            : word + " ragged " + Trait::kRaggedGroupWords + " must have identical value geometry.");
    }
    if (_exampleWeights.has_value() && _exampleWeights->getDimensions() != std::vector<uint64_t>{1})
        throw std::invalid_argument(word + " ragged example_weights must have dimensions [1] for one scalar weight per logical row.");
    if (_lossShape == LossShape::PER_OUTPUT)
        throw std::invalid_argument(word + " LossShape::PER_OUTPUT is undefined for ragged sequences.");
    // Both arrays are filled: the ragged tensors carry the partitions, and their values tensors
    // let the type, dimension and lookup code treat dense and ragged roles alike.
    for (const size_t role : given) {
        loss.raggedTensors[role] = _raggedTensors[role];
        loss.tensors[role] = _raggedTensors[role]->getValues();
    }
}

template <typename Trait>
DistributionLoss<Trait> DistributionLoss<Trait>::Builder::build() {
    using namespace DistributionLossDetail;
    // Decides between dense and ragged roles, lets buildDense or buildRagged check and copy them,
    // settles the options and defaults, and finally adds the support layers. The network is tested
    // first because nothing can be built without it.
    check<Trait>(_network.has_value(), "_network.has_value()", "build");
    std::string denseGroup, raggedGroup;
    bool denseComplete = true, raggedComplete = true;
    // Compares the presence of required roles with that of their neighbours, separately for each
    // kind, while the failure text is put together alongside. For prediction and target, both
    // given or both missing passes; one without the other fails.
    for (size_t role = 1; role < kNumRoles; ++role) {
        if (!Trait::kRoles[role].required)
            continue;
        const std::string previous = capitalized(Trait::kRoles[role == 1 ? 0 : role - 1].field);
        const std::string current = capitalized(Trait::kRoles[role].field);
        denseGroup += (denseGroup.empty() ? "" : " && ") + ("hasDense" + previous + " == hasDense" + current);
        raggedGroup += (raggedGroup.empty() ? "" : " && ") + ("hasRagged" + previous + " == hasRagged" + current);
        const size_t before = role == 1 ? 0 : role - 1;
        denseComplete = denseComplete && _tensors[before].has_value() == _tensors[role].has_value();
        raggedComplete = raggedComplete && _raggedTensors[before].has_value() == _raggedTensors[role].has_value();
    }
    check<Trait>(denseComplete, denseGroup, "build");
    check<Trait>(raggedComplete, raggedGroup, "build");
    const std::string first = capitalized(Trait::kRoles[0].field);
    const bool dense = _tensors[0].has_value();
    // The pairing checks also pass when nothing is given or when both kinds are. This one requires
    // exactly one kind: false != false and true != true both fail.
    check<Trait>(dense != _raggedTensors[0].has_value(), "hasDense" + first + " != hasRagged" + first, "build");
    // An optional further role must be of the prediction's kind. Without this, a ragged role
    // beside a dense prediction would be ignored silently, since buildDense reads the dense array
    // alone.
    for (size_t role = 2; role < kNumRoles; ++role) {
        const std::string field = Trait::kRoles[role].field;
        if (_tensors[role].has_value())
            check<Trait>(dense, "!" + field + ".has_value() || hasDense" + first, "build");
        if (_raggedTensors[role].has_value())
            check<Trait>(!dense, "!" + raggedField(Trait::kRoles[role].field) + ".has_value() || hasRagged" + first, "build");
    }
    if (!_lossShape.has_value())
        _lossShape = LossShape::BATCH;

    DistributionLoss loss;
    // The loss starts from defaultValues(), so the vectors already have their full length and can
    // be assigned by index.
    for (size_t i = 0; i < kNumFlags; ++i)
        loss.values.flags[i] = _flags[i].value_or(Trait::kFlags[i].defaultValue);
    for (size_t i = 0; i < kNumScalars; ++i)
        loss.values.scalars[i] = _scalars[i].value_or(Trait::kScalars[i].defaultValue);
    if (dense)
        buildDense(loss);
    else
        buildRagged(loss);
    // Replaces the default presence with the roles really given, in either kind, as both helpers
    // fill `tensors`. It must come before checkScalars, which would otherwise range-check a scalar
    // that a given role replaces.
    for (size_t role = 0; role < kNumRoles; ++role)
        loss.values.present[role] = loss.tensors[role].has_value();
    checkScalars<Trait>(loss.values, "build");
    loss.predictionsTensor = loss.tensors[0].value();
    loss.labelsTensor = loss.tensors[1].value();
    // The loss type follows the prediction unless it was set. The check below covers the inherited
    // type too, so a UINT8 prediction with no explicit loss type is refused here.
    if (!_lossDataType.has_value())
        _lossDataType = loss.predictionsTensor.getDataType();
    check<Trait>(_lossDataType.value() == VexaImplementation::DataType::FP16 || _lossDataType.value() == VexaImplementation::DataType::FP32,
                 "_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32", "build");
    loss.exampleWeights = _exampleWeights;
    loss.lossDataType = _lossDataType.value();
    // Normalising lets a weight of exactly 1 count as no weight; the support step turns a missing
    // weight back into 1.
    loss.lossWeight = VexaImplementation::normalizedLossWeight(_lossWeight);
    loss.lossShape = _lossShape.value();
    loss.network = _network.value();
    loss.featureInput = loss.predictionsTensor;
    loss.initialized = true;
    // Comes last because it reads the tensors, types, shape, weight and network assigned above. It
    // also sets the loss's output, so the handle is not ready to return before this call.
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

template <typename Trait>
typename DistributionLoss<Trait>::Builder &DistributionLoss<Trait>::Builder::setTensor(size_t role, Tensor tensor) {
    using namespace DistributionLossDetail;
    const char *field = Trait::kRoles[role].field;
    // The checks come before the assignment, so a refused call leaves the builder as it was. The
    // setter's name for the message is the field without its underscore.
    check<Trait>(!_tensors[role].has_value(), unsetCondition(field), bare(field).c_str());
    // If role 2 replaces a scalar that has already been set, the role is refused. setScalar tests
    // the opposite order, so the two exclude each other whichever is called first.
    for (size_t i = 0; i < kNumScalars; ++i)
        if (Trait::kScalars[i].replacedByRole == static_cast<int>(role))
            check<Trait>(!_scalars[i].has_value(), unsetCondition(Trait::kScalars[i].field), bare(field).c_str());
    check<Trait>(!tensor.getDimensions().empty(), std::string("!") + field + ".getDimensions().empty()", bare(field).c_str());
    _tensors[role] = tensor;
    return *this;
}

template <typename Trait>
typename DistributionLoss<Trait>::Builder &DistributionLoss<Trait>::Builder::setRaggedTensor(size_t role, RaggedTensor tensor) {
    using namespace DistributionLossDetail;
    const char *field = Trait::kRoles[role].field;
    // Dense and ragged tensors have separate slots, so giving one role in both kinds is not
    // noticed here; build() refuses it.
    check<Trait>(!_raggedTensors[role].has_value(), unsetCondition(raggedField(field)), bare(field).c_str());
    for (size_t i = 0; i < kNumScalars; ++i)
        if (Trait::kScalars[i].replacedByRole == static_cast<int>(role))
            check<Trait>(!_scalars[i].has_value(), unsetCondition(Trait::kScalars[i].field), bare(field).c_str());
    // An uninitialised tensor is refused at the setter, where the message can name the single role
    // at fault.
    check<Trait>(tensor.isInitialized(), bare(field) + ".isInitialized()", bare(field).c_str());
    _raggedTensors[role] = tensor;
    return *this;
}

template <typename Trait>
typename DistributionLoss<Trait>::Builder &DistributionLoss<Trait>::Builder::setFlag(size_t index, bool value) {
    // The optional records whether the flag was set, not just its value, so a second call fails
    // even when it repeats the same value or the default.
    DistributionLossDetail::check<Trait>(!_flags[index].has_value(), DistributionLossDetail::unsetCondition(Trait::kFlags[index].field),
                                         Trait::kFlags[index].name);
    _flags[index] = value;
    return *this;
}

template <typename Trait>
typename DistributionLoss<Trait>::Builder &DistributionLoss<Trait>::Builder::setScalar(size_t index, float value) {
    using namespace DistributionLossDetail;
    const DistributionScalar &scalar = Trait::kScalars[index];
    // The replacing role may have been given in either kind, so both slots must be empty. Scalars
    // without a replacing role hold -1, which must not be used as an index.
    if (scalar.replacedByRole >= 0) {
        const char *roleField = Trait::kRoles[scalar.replacedByRole].field;
        check<Trait>(!_tensors[scalar.replacedByRole].has_value(), unsetCondition(roleField), scalar.name);
        check<Trait>(!_raggedTensors[scalar.replacedByRole].has_value(), unsetCondition(raggedField(roleField)),
                     scalar.name);
    }
    if (!scalar.repeatable)
        check<Trait>(!_scalars[index].has_value(), unsetCondition(scalar.field), scalar.name);
    // The range is tested when the value is set, with the setter's own text; build() tests again
    // because defaults do not pass through here. A rejected repeat call keeps the earlier value.
    check<Trait>(scalar.isValid(value), scalar.setterCheck, scalar.name);
    _scalars[index] = value;
    return *this;
}

template <typename Trait>
typename DistributionLoss<Trait>::Builder &DistributionLoss<Trait>::Builder::predictions(Tensor predictions) {
    // Role 0 is the prediction throughout the template. Going through the shared hook gives it the
    // same checks as the further roles, and aliases such as mean() and location() arrive here as
    // well.
    return setTensor(0, predictions);
}

template <typename Trait>
typename DistributionLoss<Trait>::Builder &DistributionLoss<Trait>::Builder::predictions(RaggedTensor predictions) {
    // The overload is chosen by the argument's type, and that choice is what later sends build()
    // down the ragged path.
    return setRaggedTensor(0, predictions);
}

template <typename Trait>
typename DistributionLoss<Trait>::Builder &DistributionLoss<Trait>::Builder::labels(Tensor labels) {
    return setTensor(1, labels);
}

template <typename Trait>
typename DistributionLoss<Trait>::Builder &DistributionLoss<Trait>::Builder::labels(RaggedTensor labels) {
    return setRaggedTensor(1, labels);
}

template <typename Trait>
typename DistributionLoss<Trait>::Builder &DistributionLoss<Trait>::Builder::exampleWeights(Tensor exampleWeights) {
    DistributionLossDetail::check<Trait>(!this->_exampleWeights.has_value(), "!this->_exampleWeights.has_value()", "exampleWeights");
    // Only initialisation is tested here. Type and dimensions depend on the prediction, which may
    // not have been given yet, so they are checked during build().
    DistributionLossDetail::check<Trait>(exampleWeights.isInitialized(), "_exampleWeights.isInitialized()", "exampleWeights");
    this->_exampleWeights = exampleWeights;
    return *this;
}

}  // namespace Vexa
