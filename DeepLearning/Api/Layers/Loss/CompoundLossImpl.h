// The members of CompoundLoss; included by the source file of each compound loss, which
// instantiates the template for its trait and registers its deserialiser.
//
// A trait provides: kClassName and kLayerType; kInputs (CompoundInputRole per input, the first one
// the loss's predictions) and kParameters; kSameDTypeInputs (how many leading inputs must share
// one type) with kSameDTypeMessage; kLossDTypeRole (the role under which the loss type is refused,
// or nullptr to leave the FP16/FP32 rule to the builder setter and the support loss); kLabelsInput
// (an input index, kCompoundNoLabels or kCompoundLabelsRefused); Setters<B> (the named builder
// setters over CompoundSetters<B>); and check(view), loss(view) and gradients(view) (one gradient
// per present differentiable input, in role order).
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Loss.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

// Turns a trait's tables and expressions into a working loss, starting from either the Builder or
// saved JSON. Both routes fill the same fields of a local loss object and end in
// buildSupportLayersAndAddToNetwork, which validates them, builds the named loss and gradient
// expressions and passes these to the ragged or the dense support helper. The inputs and
// parameters arrays follow the order of the trait's tables, so one index means the same input in
// building, validation, gradients and JSON. The network, inputs, parameters, loss type and weight
// must be set before that last step, which reads them.
template <typename Trait>
typename CompoundLoss<Trait>::Parameters CompoundLoss<Trait>::defaultParameters() {
    Parameters values{};
    for (size_t i = 0; i < kNumParameters; ++i)
        values[i] = Trait::kParameters[i].defaultValue;
    return values;
}

// Packs the inputs and parameters into the form the trait's functions take. An absent input stays
// in the list as an empty optional, so index i of the view still matches Trait::kInputs[i].
template <typename Trait>
CompoundLossView CompoundLoss<Trait>::view() const {
    // The roles are pointers into the trait's static table, so they stay valid however long the
    // view is kept.
    std::vector<const CompoundInputRole *> roles;
    for (const CompoundInputRole &role : Trait::kInputs)
        roles.push_back(&role);
    return CompoundLossView(Trait::kClassName, std::move(roles), std::vector<std::optional<Tensor>>(inputs.begin(), inputs.end()),
                            std::vector<float>(parameters.begin(), parameters.end()));
}

// Runs inside the support step, so a loss from the Builder and one from JSON meet the same checks.
// Their order decides which message a loss with several faults gets: the type of each input, then
// matching types, then the trait's own check, then the loss type.
template <typename Trait>
void CompoundLoss<Trait>::validate() const {
    const CompoundLossView v = view();
    for (size_t i = 0; i < kNumInputs; ++i)
        if (v.has(i))
            CompoundLossDetail::validateDType(Trait::kClassName, Trait::kInputs[i].dtypeRole, Trait::kInputs[i].dtypes,
                                              v.tensor(i).getDataType());
    // Input 0 is the reference: with kSameDTypeInputs at 3, inputs 1 and 2 are each compared with
    // it, and at 0 or 1 the loop makes no pass. Presence is not tested here, so the leading inputs
    // a trait counts must be required ones.
    for (size_t i = 1; i < Trait::kSameDTypeInputs; ++i)
        if (v.tensor(i).getDataType() != v.tensor(0).getDataType()) {
            // The message is a sentence; the types of the two tensors that differ go before its stop.
            const std::string sentence = Trait::kSameDTypeMessage;
            // Cuts the last character and puts the detail in its place, so "Types must match."
            // becomes "Types must match: ... ." and kSameDTypeMessage has to end with its full
            // stop.
            throw std::runtime_error(sentence.substr(0, sentence.size() - 1) + ": " +
                                     dataTypeMismatchDetail(Trait::kInputs[0].name, v.tensor(0).getDataType(),
                                                            Trait::kInputs[i].name, v.tensor(i).getDataType()) +
                                     ".");
        }
    // A ragged pair skips the trait's check; checkRaggedPair has already run on it in build or
    // deserialize.
    if (!isRagged())
        Trait::check(v);
    // Tested on the final value, because build may have taken the loss type from the predictions
    // without any setter call.
    if (Trait::kLossDTypeRole != nullptr)
        CompoundLossDetail::validateDType(Trait::kClassName, Trait::kLossDTypeRole, CompoundDTypes::FLOATING, lossDataType);
}

// The output type is set on the finished expression, so a trait's formula need not know
// lossDataType.
template <typename Trait>
VexaImplementation::DynamicExpression CompoundLoss<Trait>::makeLossExpression() const {
    return CompoundLossDetail::namedOutputs({{"loss", Trait::loss(view()).withOutputDType(lossDataType)}});
}

// Matches the trait's gradient list to the inputs that are present and differentiable. Each output
// is named after its input plus "_grad" and takes that input's type, not the loss type.
template <typename Trait>
VexaImplementation::DynamicExpression CompoundLoss<Trait>::makeGradientExpression() const {
    const std::vector<VexaImplementation::Expression> gradients = Trait::gradients(view());
    std::vector<std::pair<std::string, VexaImplementation::Expression>> outputs;
    // outputs.size() counts the gradients already placed, so it is also the next index into the
    // trait's list, which has no gaps for skipped inputs. If inputs 0 and 2 are differentiable and
    // input 1 is a label, gradients[0] goes to input 0 and gradients[1] to input 2.
    for (size_t i = 0; i < kNumInputs; ++i)
        if (inputs[i].has_value() && Trait::kInputs[i].differentiable)
            outputs.emplace_back(std::string(Trait::kInputs[i].name) + "_grad",
                                 gradients.at(outputs.size()).withOutputDType(inputs[i]->getDataType()));
    // at() above throws when the trait returns too few gradients; this catches too many, which
    // would otherwise be dropped unnoticed.
    VEXA_CHECK(outputs.size() == gradients.size());
    return CompoundLossDetail::namedOutputs(outputs);
}

template <typename Trait>
void CompoundLoss<Trait>::buildSupportLayersAndAddToNetwork() {
    VEXA_CHECK(network != nullptr);
    // Comes before either helper is given the network, so a loss refused here has not yet added
    // support layers to it.
    validate();
    // The ragged helper returns both the raw and the reported loss, so lossTensor is set directly
    // and this path leaves before finalizeLossReporting.
    if (isRagged()) {
        auto [raw, reported] = CompoundLossDetail::addRaggedSupportLoss(*network, raggedPredictions.value(), raggedLabels.value(),
                                                                        makeLossExpression(), makeGradientExpression(), lossDataType,
                                                                        lossWeight, lossShape);
        raggedRawLoss = raw;
        // The flat values of the raw loss fill the same field as on the dense path, so
        // architectureJson can write lossShaperInput in both cases.
        lossShaperInput = raw.getValues();
        lossTensor = reported;
        return;
    }
    // Each tensor travels with its role because leaving out absent inputs shifts the positions:
    // with inputs 0 and 2 present, input 2 sits at position 1.
    std::vector<std::pair<const CompoundInputRole *, Tensor>> present;
    for (size_t i = 0; i < kNumInputs; ++i)
        if (inputs[i].has_value())
            present.emplace_back(&Trait::kInputs[i], inputs[i].value());
    lossShaperInput = CompoundLossDetail::addSupportLoss(*network, present, makeLossExpression(), makeGradientExpression(),
                                                         lossDataType, lossWeight);
    finalizeLossReporting();
}

// Gathers the present inputs for the memory helper, each with a flag that says whether it is
// differentiable, and passes them on with the raw loss.
template <typename Trait>
uint64_t CompoundLoss<Trait>::getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                                    VexaImplementation::TensorPlacement placement) const {
    std::vector<std::pair<Tensor, bool>> counted;
    for (size_t i = 0; i < kNumInputs; ++i)
        if (inputs[i].has_value())
            counted.emplace_back(inputs[i].value(), Trait::kInputs[i].differentiable);
    return CompoundLossDetail::memoryInBytes(batchSize, placement, getRawLoss(), counted);
}

// Throws on every call: the computation belongs to the support layers added when the loss is
// built, so this object has no implementation layer of its own to create.
template <typename Trait>
std::shared_ptr<VexaImplementation::Layer> CompoundLoss<Trait>::stamp(VexaImplementation::TensorPlacement,
                                                                      std::shared_ptr<VexaImplementation::Layer>,
                                                                      std::shared_ptr<Layer>, Tensor, bool) const {
    throw std::runtime_error(std::string(Trait::kClassName) + " is a compound API loss and should not be stamped directly.");
}

// The answer depends on whether the input is differentiable, not on its name, so a differentiable
// target counts as a predictions connection. The first match wins when one tensor serves two
// inputs, and a tensor that is no input gives 0.
template <typename Trait>
int CompoundLoss<Trait>::getConnectionType(Tensor connectingTensor) const {
    for (size_t i = 0; i < kNumInputs; ++i)
        if (inputs[i].has_value() && inputs[i].value() == connectingTensor)
            return Trait::kInputs[i].differentiable ? kPredictionsConnectionType : kLabelsConnectionType;
    getRawLoss();
    return 0;
}

// Searches in the same order as getConnectionType, so both describe the same input when a tensor
// was given twice.
template <typename Trait>
std::optional<std::string> CompoundLoss<Trait>::getInputPortName(const Tensor &tensor) const {
    for (size_t i = 0; i < kNumInputs; ++i)
        if (inputs[i].has_value() && inputs[i].value() == tensor)
            return Trait::kInputs[i].name;
    return std::nullopt;
}

// Input 0 is the predictions in every trait. An empty slot gives a default Tensor instead of an
// error.
template <typename Trait>
Tensor CompoundLoss<Trait>::getPredictions() const {
    return inputs[0].value_or(Tensor());
}

// The choice is made at compile time, so the indexing branch is not instantiated for a trait whose
// kLabelsInput is one of the two markers and not an index.
template <typename Trait>
Tensor CompoundLoss<Trait>::getLabels() const {
    if constexpr (Trait::kLabelsInput == kCompoundLabelsRefused)
        throw std::runtime_error(std::string(Trait::kClassName) + " does not have labels.");
    else if constexpr (Trait::kLabelsInput == kCompoundNoLabels)
        return Tensor();
    else
        return inputs[Trait::kLabelsInput].value_or(Tensor());
}

// Keeps role order but leaves out absent inputs, so a position in the result is not a role index
// once an optional input is missing. For a ragged pair the first two entries are the flat values
// tensors.
template <typename Trait>
std::vector<Tensor> CompoundLoss<Trait>::getLossInputTensors() const {
    std::vector<Tensor> tensors;
    for (const std::optional<Tensor> &input : inputs)
        if (input.has_value())
            tensors.push_back(input.value());
    return tensors;
}

// Writes the keys that deserialize reads, plus the shaper input, the loss tensor and the raw
// ragged loss, which deserialize does not read because the support step makes them anew.
template <typename Trait>
nlohmann::json CompoundLoss<Trait>::architectureJson() const {
    nlohmann::json j;
    j["factory"] = Layer::Factory::Loss.value();
    j["version"] = getLayerVersion();
    j["layer_type"] = Trait::kLayerType;
    j["layer_name"] = "layer" + std::to_string(getId());
    j["loss_shape"] = lossShape;
    j["loss_data_type"] = dataTypeToJson(lossDataType);
    VexaImplementation::addLossWeightToJson(j, lossWeight);
    for (size_t i = 0; i < kNumInputs; ++i) {
        const CompoundInputRole &role = Trait::kInputs[i];
        // An optional input records its flag even when absent, while its tensor is written only
        // when there is one.
        if (role.presenceKey != nullptr)
            j[role.presenceKey] = inputs[i].has_value();
        if (inputs[i].has_value())
            j[role.jsonKey] = inputs[i]->architectureJson();
    }
    // Widening to double loses nothing: 0.1f is stored as about 0.10000000149 and narrows back to
    // the same float.
    for (size_t i = 0; i < kNumParameters; ++i)
        j[Trait::kParameters[i].name] = static_cast<double>(parameters[i]);
    j["loss_shaper_input_tensor"] = lossShaperInput.architectureJson();
    j["loss_tensor"] = lossTensor.architectureJson();
    // The pair is saved in addition to its values tensors, which the loop above wrote under the
    // role keys. The key ragged_predictions is what makes deserialize take the ragged path.
    if (isRagged()) {
        j["ragged_predictions"] = raggedPredictions->architectureJson();
        j["ragged_labels"] = raggedLabels->architectureJson();
        j["ragged_raw_loss"] = raggedRawLoss->architectureJson();
    }
    return j;
}

// Rebuilds a saved loss and ends in the same support step as the Builder. Nothing is returned: the
// local object goes away, and what lasts is what that step adds to the network. Dense inputs are
// looked up by their saved ids, so their tensors must already be in the network.
template <typename Trait>
void CompoundLoss<Trait>::deserialize(const nlohmann::json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    Layer::checkSerializedVersionAndType(j, Trait::kClassName, Trait::kLayerType);
    CompoundLoss loss;
    loss.lossShape = j.at("loss_shape").get<LossShape>();
    // Per-output reporting is refused before the pair is rebuilt, with a message that speaks of
    // the serialized loss.
    if (Trait::kAcceptsRaggedPair && j.contains("ragged_predictions")) {
        if (loss.lossShape == LossShape::PER_OUTPUT)
            throw std::runtime_error(std::string("Serialized ragged ") + Trait::kClassName + " cannot use LossShape::PER_OUTPUT.");
        loss.raggedPredictions = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_predictions"), network, Trait::kClassName);
        loss.raggedLabels = SegmentedPrimitiveDetail::reconstructInput(j.at("ragged_labels"), network, Trait::kClassName);
        CompoundLossDetail::checkRaggedPair(Trait::kClassName, loss.raggedPredictions.value(), loss.raggedLabels.value(),
                                            loss.lossShape, Trait::kRaggedPairHasClassAxis);
    }
    for (size_t i = 0; i < kNumInputs; ++i) {
        // Inputs 0 and 1 come from the pair just rebuilt, not from their saved ids; inputs from
        // index 2 on are looked up as usual.
        if (loss.isRagged() && i < 2) {
            loss.inputs[i] = (i == 0 ? loss.raggedPredictions : loss.raggedLabels)->getValues();
            continue;
        }
        const CompoundInputRole &role = Trait::kInputs[i];
        // A required input, one with no presence key, always counts as present, so at() throws if
        // its tensor is missing. For an optional one either a true flag or the tensor's key is
        // enough: a document without the flag still loads, while a true flag without a tensor
        // throws.
        const bool present = role.presenceKey == nullptr || j.value(role.presenceKey, false) || j.contains(role.jsonKey);
        if (present)
            loss.inputs[i] = network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
                j.at(role.jsonKey), "id", "Saved compound loss document"));
    }
    loss.lossDataType = dataTypeFromJson(j.at("loss_data_type"));
    loss.lossWeight = VexaImplementation::lossWeightFromJson(j);
    // A document that lacks a parameter's key gets the trait's default.
    for (size_t i = 0; i < kNumParameters; ++i)
        loss.parameters[i] = j.value(Trait::kParameters[i].name, Trait::kParameters[i].defaultValue);
    // These fields mirror entries of inputs, so they can be set only once the loop above has
    // filled it.
    loss.predictionsTensor = loss.getPredictions();
    loss.labelsTensor = loss.getLabelsOrEmpty();
    loss.featureInput = loss.predictionsTensor;
    loss.network = network;
    loss.initialized = true;
    loss.buildSupportLayersAndAddToNetwork();
}

template <typename Trait>
Tensor CompoundLoss<Trait>::getLabelsOrEmpty() const {
    if constexpr (Trait::kLabelsInput >= 0)
        return inputs[Trait::kLabelsInput].value_or(Tensor());
    else
        return Tensor();
}

// ---- Builder ----

template <typename Trait>
CompoundLoss<Trait> CompoundLoss<Trait>::Builder::build() {
    if (!_network.has_value())
        CompoundLossDetail::failCheck(Trait::kClassName, "_network.has_value()", "build");
    CompoundLoss loss;
    // Copied, not moved, so the builder keeps its own settings after build.
    loss.inputs = _inputs;
    loss.lossShape = _lossShape.value_or(LossShape::BATCH);
    // The default of BATCH is already in place, so a builder with no reports call passes this
    // test.
    if (!Trait::kAllowsPerOutput && loss.lossShape == LossShape::PER_OUTPUT)
        CompoundLossDetail::failCheck(Trait::kClassName,
                                      "_lossShape.value() == LossShape::NONE || _lossShape.value() == LossShape::BATCH || "
                                      "_lossShape.value() == LossShape::PER_EXAMPLE || _lossShape.value() == LossShape::RAW",
                                      "build");
    // Such a trait needs exactly one complete pair, dense or ragged. The first two tests refuse
    // half a pair.
    if constexpr (Trait::kAcceptsRaggedPair) {
        const bool hasDensePredictions = _inputs[0].has_value(), hasDenseLabels = _inputs[1].has_value();
        const bool hasRaggedPredictions = _ragged[0].has_value(), hasRaggedLabels = _ragged[1].has_value();
        if (hasDensePredictions != hasDenseLabels)
            CompoundLossDetail::failCheck(Trait::kClassName, "hasDensePredictions == hasDenseLabels", "build");
        if (hasRaggedPredictions != hasRaggedLabels)
            CompoundLossDetail::failCheck(Trait::kClassName, "hasRaggedPredictions == hasRaggedLabels", "build");
        // Each pair is now known to be whole or absent, so the predictions alone settle it: equal
        // flags mean that both pairs were given or neither was.
        if (hasDensePredictions == hasRaggedPredictions)
            CompoundLossDetail::failCheck(Trait::kClassName, "hasDensePredictions != hasRaggedPredictions", "build");
        if (hasRaggedPredictions) {
            CompoundLossDetail::checkRaggedPair(Trait::kClassName, _ragged[0].value(), _ragged[1].value(), loss.lossShape,
                                                Trait::kRaggedPairHasClassAxis);
            loss.raggedPredictions = _ragged[0];
            loss.raggedLabels = _ragged[1];
            // The flat values take places 0 and 1, so the required-input test, the default loss
            // type and the type checks need no ragged case.
            loss.inputs[0] = _ragged[0]->getValues();
            loss.inputs[1] = _ragged[1]->getValues();
        }
    }
    // Has to follow the ragged block, or inputs 0 and 1 of a ragged pair would count as missing.
    // The message is made from the setter's name: "labels" gives "_labels.has_value()".
    for (size_t i = 0; i < kNumInputs; ++i)
        if (Trait::kInputs[i].presenceKey == nullptr && !loss.inputs[i].has_value())
            CompoundLossDetail::failCheck(Trait::kClassName, std::string("_") + Trait::kInputs[i].setter + ".has_value()", "build");
    // A parameter that was not set keeps the value the loss was constructed with.
    for (size_t i = 0; i < kNumParameters; ++i)
        if (_parameters[i].has_value())
            loss.parameters[i] = _parameters[i].value();
    // value_or evaluates its argument even when a type was given, so inputs[0] must hold a tensor
    // by now; this line therefore stays below the required-input test.
    loss.lossDataType = _lossDataType.value_or(loss.inputs[0]->getDataType());
    loss.lossWeight = VexaImplementation::normalizedLossWeight(_lossWeight);
    loss.predictionsTensor = loss.getPredictions();
    loss.labelsTensor = loss.getLabelsOrEmpty();
    loss.featureInput = loss.predictionsTensor;
    loss.network = _network.value();
    loss.initialized = true;
    // Stays last because it reads the fields set above. It also fills in the loss tensors that the
    // returned object carries.
    loss.buildSupportLayersAndAddToNetwork();
    return loss;
}

// The named setters reach this through setInput. An input can be given once: a second call fails
// and does not replace the first tensor.
template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::storeInput(size_t index, Tensor tensor) {
    const std::string setter = Trait::kInputs[index].setter;
    if (_inputs[index].has_value())
        CompoundLossDetail::failCheck(Trait::kClassName, "!this->_" + setter + ".has_value()", Trait::kInputs[index].setter);
    // A tensor without dimensions is turned away here, since build and the later steps look only
    // at whether the slot is filled.
    if (tensor.getDimensions().empty())
        CompoundLossDetail::failCheck(Trait::kClassName, "!_" + setter + ".getDimensions().empty()", Trait::kInputs[index].setter);
    _inputs[index] = tensor;
    return *this;
}

// Refuses a second value but does not test the range, which is the business of the trait's check
// in the support step.
template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::storeParameter(size_t index, float value) {
    if (_parameters[index].has_value())
        CompoundLossDetail::failCheck(Trait::kClassName, std::string("!this->_") + Trait::kParameters[index].name + ".has_value()",
                                      Trait::kParameters[index].name);
    _parameters[index] = value;
    return *this;
}

// Index 0 is the predictions and 1 the labels, as in the dense array. The separate array lets
// build tell which kind of pair was given.
template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::storeRagged(size_t index, const RaggedTensor &tensor) {
    VEXA_CHECK(Trait::kAcceptsRaggedPair);
    if (_ragged[index].has_value())
        CompoundLossDetail::failCheck(Trait::kClassName, index == 0 ? "!this->_raggedPredictions.has_value()" : "!this->_raggedLabels.has_value()",
                                      Trait::kInputs[index].setter);
    if (!tensor.isInitialized())
        CompoundLossDetail::failCheck(Trait::kClassName, index == 0 ? "predictions.isInitialized()" : "labels.isInitialized()",
                                      Trait::kInputs[index].setter);
    _ragged[index] = tensor;
    return *this;
}

// Stores a pointer that build passes on to the loss, so the network must outlive both the builder
// and any use the loss makes of it.
template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::network(Network &network) {
    if (_network.has_value())
        CompoundLossDetail::failCheck(Trait::kClassName, "!this->_network.has_value()", "network");
    _network = &network;
    return *this;
}

// Shared by the reports setters, so a builder accepts one of them once; even repeating the same
// shape fails.
template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::storeLossShape(LossShape shape) {
    if (_lossShape.has_value())
        CompoundLossDetail::failCheck(Trait::kClassName, "!this->_lossShape.has_value()", "reports");
    _lossShape = shape;
    return *this;
}

template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::reportsBatchLoss() {
    return storeLossShape(LossShape::BATCH);
}

template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::reportsPerExampleLoss() {
    return storeLossShape(LossShape::PER_EXAMPLE);
}

// Accepted here for every trait; build refuses it where kAllowsPerOutput is false.
template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::reportsPerOutputLoss() {
    return storeLossShape(LossShape::PER_OUTPUT);
}

template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::reportsNoLoss() {
    return storeLossShape(LossShape::NONE);
}

template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::reportsRawLoss() {
    return storeLossShape(LossShape::RAW);
}

template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::lossWeight(float lossWeight) {
    if (_lossWeight.has_value())
        CompoundLossDetail::failCheck(Trait::kClassName, "!this->_lossWeight.has_value()", "lossWeight");
    VexaImplementation::validateLossWeight(lossWeight);
    // A weight of 1 is validated but left unset, so an explicit 1.0 and no call at all give build
    // the same empty optional.
    if (lossWeight != 1.0f)
        _lossWeight = lossWeight;
    return *this;
}

// A loss that names the loss type's role refuses a bad one in the support step, with its own
// message, both from here and from JSON; the others refuse it here.
template <typename Trait>
typename CompoundLoss<Trait>::Builder &CompoundLoss<Trait>::Builder::lossDataType(VexaImplementation::DataType lossDataType) {
    using VexaImplementation::DataType;
    if (_lossDataType.has_value())
        CompoundLossDetail::failCheck(Trait::kClassName, "!this->_lossDataType.has_value()", "lossDataType");
    if (Trait::kLossDTypeRole == nullptr && lossDataType != DataType::FP16 && lossDataType != DataType::FP32)
        CompoundLossDetail::failCheck(Trait::kClassName, "_lossDataType == DataType::FP16 || _lossDataType == DataType::FP32",
                                      "lossDataType");
    _lossDataType = lossDataType;
    return *this;
}

}  // namespace Vexa
