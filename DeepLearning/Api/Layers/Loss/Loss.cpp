// See Loss.h.
#include "DeepLearning/Api/Layers/Loss/Loss.h"

#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Implementation/Layers/Layer.h"

#include <stdexcept>

namespace Vexa {

namespace {
// Hooks the whole loss family into Layer with two callbacks: one loads a loss from its JSON,
// leaving the archive reader unused, and the other tells whether a layer type is a registered
// loss.
const bool lossRegistered =
    (Layer::registerFamily(
         "loss",
         [](std::shared_ptr<vexa_file::TarReader> &, const nlohmann::json &j, Network *network) {
             Loss::deserialize(j, network);
         },
         [](const std::string &layerType) { return Loss::get_registry().count(layerType) != 0; }),
     true);
}  // namespace

// The raw loss is handed out only once every input has been connected. With predictions, labels
// and example weights, the counts 1 and 2 yield an empty list and 3 yields the raw loss.
std::vector<Tensor> Loss::getOutputsFromInput(Tensor) {
    if (numInputConnectionsMade == getLossInputTensors().size())
        return {getRawLoss()};
    return {};
}

// Only the number of connections is kept, not which tensor arrived, so each input must be reported
// exactly once.
void Loss::informThatInputConnectionMade(Tensor) {
    numInputConnectionsMade += 1;
    VEXA_CHECK(numInputConnectionsMade <= getLossInputTensors().size());
}

namespace {
constexpr const char *kMemoryOverflow = "Loss first-instance memory estimate overflows uint64_t.";

// The builtin returns true when the exact product does not fit in 64 bits. Throwing then keeps a
// wrapped, far too small estimate from being used.
uint64_t checkedProduct(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::overflow_error(kMemoryOverflow);
    return product;
}

uint64_t checkedSum(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::overflow_error(kMemoryOverflow);
    return sum;
}
}  // namespace

// Computes batchSize * (labels + 2 * predictions + weights + raw loss) + 4 bytes, whatever the
// placement. With 4-byte labels, predictions and raw loss, no weights and a batch of 8, that is 8
// * 16 + 4 = 132. The raw loss must already be set, since getRawLoss checks it.
uint64_t Loss::getFirstInstanceMemRequirementInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement) const {
    const uint64_t weightsBytes = exampleWeights.has_value() ? exampleWeights->getTotalSizeInBytes() : 0;
    uint64_t perExample = checkedSum(labelsTensor.getTotalSizeInBytes(), checkedProduct(2, predictionsTensor.getTotalSizeInBytes()));
    perExample = checkedSum(checkedSum(perExample, weightsBytes), getRawLoss().getTotalSizeInBytes());
    return checkedSum(checkedProduct(batchSize, perExample), 4);
}

// Note [Shaper memory of built-in losses]
// The shaper reduces the raw loss, so its estimate is taken on the raw loss (a BATCH shaper's output
// [1] would understate the reduction's workspace). The shaper refuses a batch of 0, which needs no
// reduction: it counts 0 there.
uint64_t Loss::builtInLossMemoryInBytes(uint32_t batchSize, VexaImplementation::TensorPlacement placement,
                                        bool countsShaper) const {
    uint64_t shaperBytes = 0;
    // The builder is only asked for an estimate; it gets no network and build() is not called.
    if (countsShaper && batchSize > 0)
        shaperBytes = LossShaper::Builder()
                          .lossInput(getRawLoss())
                          .reportsBatchLoss()
                          .getFirstInstanceMemRequirementInBytes(batchSize, placement);
    // The qualified call selects this class's own formula, so an override that calls this helper
    // does not recurse into itself.
    return checkedSum(shaperBytes, Loss::getFirstInstanceMemRequirementInBytes(batchSize, placement));
}

// The tests run in order, so a tensor used as both predictions and labels is reported as
// predictions.
int Loss::getConnectionType(Tensor connectingTensor) const {
    if (connectingTensor == predictionsTensor)
        return kPredictionsConnectionType;
    if (connectingTensor == labelsTensor)
        return kLabelsConnectionType;
    // Example weights share the labels' connection type, so the type alone cannot tell the two
    // apart.
    if (exampleWeights.has_value() && connectingTensor == *exampleWeights)
        return kLabelsConnectionType;
    // Called for its check alone: any other tensor gets type 0, but only once the raw loss is set.
    getRawLoss();
    return 0;
}

// The isInitialized tests keep a tensor that is not set yet from being compared. An unknown tensor
// yields nullopt, not an error.
std::optional<std::string> Loss::getInputPortName(const Tensor &tensor) const {
    if (predictionsTensor.isInitialized() && predictionsTensor == tensor)
        return "predictions";
    if (labelsTensor.isInitialized() && labelsTensor == tensor)
        return "labels";
    if (exampleWeights.has_value() && *exampleWeights == tensor)
        return "example_weights";
    return std::nullopt;
}

// Only the raw loss has a port name here; a loss tensor produced by a separate shaper yields
// nullopt.
std::optional<std::string> Loss::getOutputPortName(const Tensor &tensor) const {
    if (lossShaperInput.isInitialized() && lossShaperInput == tensor)
        return "raw_loss";
    return std::nullopt;
}

Tensor Loss::getLoss() const {
    // finalizeLossReporting stores a tensor even for NONE, so this test is what keeps callers from
    // reading it as a reported loss.
    if (lossShape == LossShape::NONE)
        throw std::runtime_error(getLayerType() +
                                 " was configured with LossShape::NONE and does not expose a reported loss tensor.");
    // Fails until finalizeLossReporting has run.
    VEXA_CHECK(lossTensor.isInitialized());
    return lossTensor;
}

Tensor Loss::getRawLoss() const {
    VEXA_CHECK(lossShaperInput.isInitialized());
    return lossShaperInput;
}

// The size of this list is also the number of connections that getOutputsFromInput waits for, so
// an input added here must be reported as connected too.
std::vector<Tensor> Loss::getLossInputTensors() const {
    std::vector<Tensor> inputs{predictionsTensor, labelsTensor};
    if (exampleWeights.has_value())
        inputs.push_back(*exampleWeights);
    return inputs;
}

// Call this after both the network and the raw loss are set; it may add a layer to the network.
void Loss::finalizeLossReporting() {
    VEXA_CHECK(network != nullptr);
    VEXA_CHECK(lossShaperInput.isInitialized());
    lossTensor = reportRawLoss(*network, lossShaperInput, lossShape);
}

Tensor Loss::reportRawLoss(Network &network, const Tensor &rawLoss, LossShape lossShape) {
    switch (lossShape) {
        case LossShape::NONE:
            // No loss is reported, so a Stub takes the raw loss as its input instead of a shaper.
            Stub::Builder().network(network).inputTensor(rawLoss).build();
            return rawLoss;
        case LossShape::BATCH:
        case LossShape::PER_EXAMPLE:
        case LossShape::PER_OUTPUT: {
            LossShaper::Builder builder;
            builder.network(network).lossInput(rawLoss);
            if (lossShape == LossShape::BATCH)
                builder.reportsBatchLoss();
            else if (lossShape == LossShape::PER_EXAMPLE)
                builder.reportsPerExampleLoss();
            else
                builder.reportsPerOutputLoss();
            // The result is the shaper's output, a different tensor from rawLoss.
            return builder.build().getLossOutput();
        }
        // RAW adds no layer, so the reported loss and the raw loss are the same tensor.
        case LossShape::RAW:
            return rawLoss;
    }
    // Reached only by a value outside the enumerators handled above, for which this check fails.
    VEXA_CHECK(lossShape == LossShape::RAW);
    return rawLoss;
}

void Loss::connectStampedLoss(const std::shared_ptr<VexaImplementation::Layer> &drivingLayer,
                              const std::shared_ptr<VexaImplementation::Layer> &physicalLoss,
                              const std::shared_ptr<Layer> &drivingApiLayer, const Tensor &connectingApiTensor) const {
    VEXA_CHECK(drivingLayer != nullptr);
    // Without an API layer for the driving side its connection type falls back to 0. The loss's
    // own side comes from getConnectionType, which tells predictions from labels.
    const int drivingConnectionType =
        drivingApiLayer != nullptr ? drivingApiLayer->getConnectionType(connectingApiTensor) : 0;
    drivingLayer->connectToNextLayer(physicalLoss.get(), drivingConnectionType, getConnectionType(connectingApiTensor));
}

nlohmann::json Loss::architectureJson() const {
    nlohmann::json j;
    j["factory"] = Layer::Factory::Loss.value();
    j["version"] = getLayerVersion();
    // This name is what deserialize looks up, so it must match the one given to register_layer.
    j["layer_type"] = Layer::to_snake_case(getLayerType());
    j["layer_name"] = "layer" + std::to_string(getId());
    // RAW is written whatever shape was configured, which is what checkSavedRawLossShape demands
    // on loading.
    j["loss_shape"] = LossShape::RAW;
    j["loss_data_type"] = dataTypeToJson(lossDataType);
    VexaImplementation::addLossWeightToJson(j, lossWeight);
    j["labels_tensor"] = labelsTensor.architectureJson();
    j["predictions_tensor"] = predictionsTensor.architectureJson();
    // The key is left out when there are no weights, so a reader must treat it as optional.
    if (exampleWeights.has_value())
        j["example_weights_tensor"] = exampleWeights->architectureJson();
    j["loss_shaper_input_tensor"] = lossShaperInput.architectureJson();
    j["loss_tensor"] = lossTensor.architectureJson();
    return j;
}

// A function-local static is built on first use, so the loss files can register during static
// initialization in whatever order they run.
TypeRegistry<Layer::Deserializer> &Loss::get_registry() {
    static TypeRegistry<Deserializer> registry;
    return registry;
}

void Loss::register_layer(std::string name, std::function<Deserializer> deserializer) {
    get_registry().emplace(std::move(name), std::move(deserializer));
}

void Loss::deserialize(const nlohmann::json &j, Network *network) {
    // A document from another layer family is stopped here, before its type is looked up.
    VEXA_CHECK(j.at("factory").get<std::string>() == Layer::Factory::Loss.value());
    const std::string layerType = j.at("layer_type").get<std::string>();
    findRegistered(get_registry(), layerType, "Unknown loss type: ")(j, network);
}

namespace {
// Each position must equal the numeric value of its LossShape: to_json indexes by that value and
// from_json casts the position back.
constexpr const char *kLossShapeNames[] = {"none", "batch", "per_example", "per_output", "raw"};
}  // namespace

void Loss::checkSavedRawLossShape(const nlohmann::json &j, const std::string &lossName) {
    if (j.at("loss_shape").get<LossShape>() != LossShape::RAW)
        throw std::runtime_error("Saved " + lossName + " loss document field 'loss_shape' must be \"raw\", got " +
                                 j.at("loss_shape").dump() + ".");
}

void to_json(nlohmann::json &j, Loss::LossShape lossShape) {
    const auto code = static_cast<uint32_t>(lossShape);
    // Guards the array index below. It relies on RAW being the last enumerator, so a shape added
    // after it needs this bound, the loop in from_json and the name table changed together.
    if (code > static_cast<uint32_t>(Loss::LossShape::RAW))
        throw std::invalid_argument("Unsupported LossShape enum value.");
    j = kLossShapeNames[code];
}

void from_json(const nlohmann::json &j, Loss::LossShape &lossShape) {
    const std::string name = j.get<std::string>();
    // Names must match exactly, case included: "batch" is found at position 1, while "Batch" runs
    // through the loop and throws.
    for (uint32_t code = 0; code <= static_cast<uint32_t>(Loss::LossShape::RAW); ++code)
        if (name == kLossShapeNames[code]) {
            lossShape = static_cast<Loss::LossShape>(code);
            return;
        }
    throw std::runtime_error("Saved loss document field 'loss_shape' holds an unsupported loss shape '" + name +
                             "'. Expected none, batch, per_example, per_output, or raw.");
}

}  // namespace Vexa
