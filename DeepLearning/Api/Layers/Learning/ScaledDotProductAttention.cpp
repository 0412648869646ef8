// The scaled-dot-product attention layer: its ports, construction over the custom-layer base and the
// step shared by the builder and the loader that turns resolved settings into a layer.
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"

#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttentionExpression.h"
#include "DeepLearning/Api/Network/Network.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::AttentionTensorLayout;
using VexaImplementation::DataType;

namespace {

// Turns attention settings and tensors into a custom layer inside a network. create() copies the
// settings into an expression config, derives the output shape, and pairs a list of port names
// with a map from those names to tensors; the constructor then tells the base which ports are
// ragged. The name list follows the config flags while the map follows the optional tensors, so
// both must describe the same set of inputs. The FP8 names below are matched to the settings' FP8
// tensors by index, so the two orders must stay equal.
constexpr const char *kFp8PortNames[8] = {"fp8_descale_q", "fp8_descale_k", "fp8_descale_v", "fp8_descale_s",
                                          "fp8_scale_s",   "fp8_scale_o",   "fp8_amax_s",    "fp8_amax_o"};

// A ragged side marks its data ports together with the port that carries its row offsets. With
// neither side ragged the set is empty.
std::set<std::string> raggedInputPorts(const ScaledDotProductAttention::Settings &settings) {
    std::set<std::string> ports;
    if (settings.raggedQuery.has_value())
        ports.insert({"query", "query_ragged_offsets"});
    // Key and value share one partition, so a ragged key marks the value port too; raggedValue is
    // not consulted.
    if (settings.raggedKey.has_value())
        ports.insert({"key", "value", "key_value_ragged_offsets"});
    return ports;
}

// The query's batch size wins when both sides are ragged, and the key's is used only when the
// query is dense. With two dense sides there is no ragged batch to report.
std::optional<uint32_t> raggedBatch(const ScaledDotProductAttention::Settings &settings) {
    if (settings.raggedQuery.has_value())
        return static_cast<uint32_t>(settings.raggedQuery->getBatchSize());
    if (settings.raggedKey.has_value())
        return static_cast<uint32_t>(settings.raggedKey->getBatchSize());
    return std::nullopt;
}

}  // namespace

// The base is initialized before _settings, so the helpers read settings before it is moved from;
// the move must stay in the member initializer. The output is ragged exactly when the query is,
// since it has one entry per query position.
ScaledDotProductAttention::ScaledDotProductAttention(VexaImplementation::DynamicExpression expression,
                                                     std::vector<std::string> inputNames,
                                                     std::vector<std::string> outputNames,
                                                     const std::vector<Interface> &inputInterfaces,
                                                     const std::vector<Interface> &outputInterfaces, Settings settings)
    : CustomLayer(std::move(expression), std::move(inputNames), std::move(outputNames), inputInterfaces,
                  outputInterfaces, {}, 1, false, false, raggedInputPorts(settings),
                  settings.raggedQuery.has_value() ? std::set<std::string>{"output"} : std::set<std::string>{},
                  raggedBatch(settings)),
      _settings(std::move(settings)) {}

// Tensors are matched by original id against the two offset tensors held in the settings. Any
// other input, or a layer with no offsets, gets 0.
int ScaledDotProductAttention::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    for (const std::optional<Tensor> &partition : {_settings.queryRaggedOffsets, _settings.keyValueRaggedOffsets})
        if (partition.has_value() && partition->getOriginalId() == tensor.getOriginalId())
            return kAttentionDeviceOffsetsRequirement;
    return 0;
}

// Optional names are appended in a fixed order, so a port's index depends on which earlier ones
// are present: with a bias and a ragged query, "query_ragged_offsets" is at index 4, without the
// bias at index 3.
std::vector<std::string> ScaledDotProductAttention::attentionInputNames(bool hasBias, bool hasSequenceLengths,
                                                                        bool queryRagged, bool keyValueRagged, bool fp8) {
    std::vector<std::string> names{"query", "key", "value"};
    if (hasBias)
        names.emplace_back("bias");
    if (hasSequenceLengths)
        names.insert(names.end(), {"query_sequence_lengths", "key_value_sequence_lengths"});
    if (queryRagged)
        names.emplace_back("query_ragged_offsets");
    if (keyValueRagged)
        names.emplace_back("key_value_ragged_offsets");
    if (fp8)
        names.insert(names.end(), std::begin(kFp8PortNames), std::end(kFp8PortNames));
    return names;
}

CustomLayer::Interface ScaledDotProductAttention::attentionInputInterface(const Tensor &query, const Tensor &key,
                                                                          const Tensor &value,
                                                                          const std::optional<Tensor> &bias,
                                                                          const Settings &settings) {
    Interface interface{{"query", query}, {"key", key}, {"value", value}};
    if (bias.has_value())
        interface.emplace("bias", *bias);
    if (settings.querySequenceLengths.has_value()) {
        interface.emplace("query_sequence_lengths", *settings.querySequenceLengths);
        // Query lengths stand for the pair: if they are set without the key/value lengths, value()
        // throws std::bad_optional_access.
        interface.emplace("key_value_sequence_lengths", settings.keyValueSequenceLengths.value());
    }
    if (settings.queryRaggedOffsets.has_value())
        interface.emplace("query_ragged_offsets", *settings.queryRaggedOffsets);
    if (settings.keyValueRaggedOffsets.has_value())
        interface.emplace("key_value_ragged_offsets", *settings.keyValueRaggedOffsets);
    // The first tensor decides for all eight; a gap among the others throws from value() instead
    // of leaving a port unbound.
    if (settings.fp8[0].has_value())
        for (size_t i = 0; i < settings.fp8.size(); ++i)
            interface.emplace(kFp8PortNames[i], settings.fp8[i].value());
    return interface;
}

// For example, BSHD dimensions [128, 8, 64] become {8, 128, 64}. Fewer than three dimensions throw
// std::out_of_range through at().
std::array<uint64_t, 3> ScaledDotProductAttention::logicalDims(const std::vector<uint64_t> &dims,
                                                              AttentionTensorLayout layout) {
    switch (layout) {
        case AttentionTensorLayout::BHSD:
            return {dims.at(0), dims.at(1), dims.at(2)};
        case AttentionTensorLayout::BSHD:
            return {dims.at(1), dims.at(0), dims.at(2)};
    }
    throw std::invalid_argument("ScaledDotProductAttention API layer only supports BHSD or BSHD tensor layouts.");
}

ScaledDotProductAttention ScaledDotProductAttention::create(Network &network, const Tensor &query, const Tensor &key,
                                                            const Tensor &value, const std::optional<Tensor> &bias,
                                                            const Settings &settings,
                                                            const std::optional<Tensor> &output) {
    const auto [qH, qS, qD] = logicalDims(query.getDimensions(), settings.layout);
    const auto [kH, kS, kD] = logicalDims(key.getDimensions(), settings.layout);
    // Only the last dimension of the value is needed, because it sets the width of the output.
    const auto vD = logicalDims(value.getDimensions(), settings.layout)[2];
    (void)qD;
    (void)kH;
    (void)kD;

    ScaledDotProductAttentionExpressionConfig config;
    config.hasBias = bias.has_value();
    config.hasSequenceLengths = settings.querySequenceLengths.has_value();
    config.queryRagged = settings.raggedQuery.has_value();
    config.keyValueRagged = settings.raggedKey.has_value();
    // For packed BSHD values qS is the total over all rows, so the longest row is preferred when
    // known: rows of 3, 5 and 2 give 5 rather than 10. Otherwise the total serves as an upper
    // bound for any row.
    config.maxQuerySequence =
        config.queryRagged && settings.raggedQuery->hasMaxValuesPerRow() ? settings.raggedQuery->getMaxValuesPerRow() : qS;
    config.maxKeyValueSequence =
        config.keyValueRagged && settings.raggedKey->hasMaxValuesPerRow() ? settings.raggedKey->getMaxValuesPerRow() : kS;
    config.fp8 = settings.fp8[0].has_value();
    config.layout = settings.layout;
    config.maskKind = settings.maskKind;
    config.diagonalLeftBound = settings.diagonalLeftBound;
    config.diagonalRightBound = settings.diagonalRightBound;
    config.useAlibiMask = settings.useAlibiMask;
    config.attentionScale = settings.attentionScale;
    config.dropoutProbability = settings.dropoutProbability;
    config.dropoutSeed = settings.dropoutSeed;
    config.dropoutOffset = settings.dropoutOffset;
    config.queryType = query.getDataType();
    // Without a bias or an offsets tensor, the type fields still get a value: the compute type
    // here, UINT32 for the offsets below.
    config.biasType = bias.has_value() ? bias->getDataType() : settings.computeDataType;
    config.queryOffsetsType =
        settings.queryRaggedOffsets.has_value() ? settings.queryRaggedOffsets->getDataType() : DataType::UINT32;
    config.keyValueOffsetsType =
        settings.keyValueRaggedOffsets.has_value() ? settings.keyValueRaggedOffsets->getDataType() : DataType::UINT32;
    config.computeType = settings.computeDataType;
    config.outputType = settings.outputDataType;

    // The output keeps the query's heads, sequence and axis order but takes the value's width. In
    // BHSD, a query [8, 128, 64] with a value [8, 256, 32] gives [8, 128, 32]; in BSHD the same
    // sizes give [128, 8, 32].
    const std::vector<uint64_t> outputDims = settings.layout == AttentionTensorLayout::BHSD
                                                 ? std::vector<uint64_t>{qH, qS, vD}
                                                 : std::vector<uint64_t>{qS, qH, vD};
    // A supplied output tensor is bound as it is; the type and dimensions worked out above apply
    // only to a new one.
    const Interface outputs{{"output", output.has_value() ? *output : Tensor(settings.outputDataType, outputDims)}};
    ScaledDotProductAttention layer(
        makeScaledDotProductAttentionExpression(config),
        attentionInputNames(config.hasBias, config.hasSequenceLengths, config.queryRagged, config.keyValueRagged,
                            config.fp8),
        {"output"}, {attentionInputInterface(query, key, value, bias, settings)}, {outputs}, settings);
    // The network is touched only here, so an exception in any earlier step leaves it unchanged.
    layer.addToNetwork(&network);
    return layer;
}

}  // namespace Vexa
