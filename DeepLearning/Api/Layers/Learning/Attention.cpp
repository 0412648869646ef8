// The attention layer: epilogue rules, ports, construction over the custom-layer base, build() and
// the implementation layer it stamps.
#include "DeepLearning/Api/Layers/Learning/Attention.h"

#include "DeepLearning/Api/Layers/Learning/AttentionExpression.h"
#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Attention.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"

#include <set>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

namespace {

/// Operations that change the shape of their result or read across elements: an epilogue of the
/// output projection may hold none of them.
const std::set<std::string> &shapeChangingOperations() {
    // Entries are compared as whole strings with the text opName returns, so the spelling must
    // match it exactly. This is a deny list: an operation that is not named here passes the
    // epilogue check, so a new shape-changing operation has to be added.
    static const std::set<std::string> names = {
        "FILL", "RESHAPE", "VIEW", "VIEW_BWD", "UNSQ", "SQZ", "TRANSPOSE", "TAKE_ALONG_AXIS", "MATMUL", "GEMM",
        "CONV2D", "CONV2D_BWD_DATA", "CONV2D_BWD_FILTER", "CONV3D", "CONV3D_BWD_DATA", "CONV3D_BWD_FILTER", "RSUM",
        "RPROD", "RMIN", "RMAX", "RARGMIN", "RARGMAX", "RMIN_BW", "RMAX_BW", "SCAN_MIN_BW", "SCAN_MAX_BW",
        "SEG_SCAN_MIN_BW", "SEG_SCAN_MAX_BW", "RAVG", "RNORM1", "RNORM2", "SCAN", "ATTENTION", "ATTN_BW_Q",
        "ATTN_BW_K", "ATTN_BW_V", "ATTN_BW_BIAS", "EMBEDDING_LOOKUP", "CUDA_KERNEL", "SEGMENTED_SCAN",
        "SEGMENTED_REDUCE_SUM", "SEGMENTED_REDUCE_MIN", "SEGMENTED_REDUCE_MAX", "RAGGED_VALUEWISE_EXTENT",
        "SEGMENTED_REDUCE_MEAN", "RSUMSQ"};
    return names;
}

// Collects the ports whose dimensions already count the batch, for the base constructor. The query
// side and the key/value side are decided separately, so a layer with only one ragged side marks
// only that side's ports. With both sides dense the set is empty.
std::set<std::string> batchIncludedInputs(const Attention::Settings &s) {
    std::set<std::string> names;
    if (s.raggedQuery.has_value()) {
        names.insert({"query_input", "query_row_partition"});
        // This only marks the port. The port itself is declared from `residual` in
        // publicAttentionInputNames, so a ragged residual needs both settings.
        if (s.raggedResidual.has_value())
            names.insert("residual_input");
        // Epilogue inputs follow the query side: they are marked when the query is ragged,
        // whatever the key is.
        for (const Attention::EpilogueBinding &binding : s.epilogueInputs)
            names.insert(binding.first);
    }
    // Key and value share one row partition port, and raggedKey alone decides for both.
    if (s.raggedKey.has_value())
        names.insert({"key_input", "value_input", "key_value_row_partition"});
    return names;
}

// The query's batch size wins when both sides are ragged, the same precedence create() uses for
// raggedBatch. A layer with two dense sides gets nullopt, so no batch size is fixed. The result is
// narrowed to 32 bits.
std::optional<uint32_t> raggedBatchOf(const Attention::Settings &s) {
    if (s.raggedQuery.has_value()) {
        VEXA_CHECK(s.raggedQuery->isInitialized());
        return static_cast<uint32_t>(s.raggedQuery->getBatchSize());
    }
    if (s.raggedKey.has_value()) {
        VEXA_CHECK(s.raggedKey->isInitialized());
        return static_cast<uint32_t>(s.raggedKey->getBatchSize());
    }
    return std::nullopt;
}

}  // namespace

// ---- Epilogue rules ----

void Attention::validateEpilogueExpression(const VexaImplementation::Expression &expression,
                                           const std::vector<std::string> &auxiliaryInputNames) {
    // Works in two stages: makeDefinition checks the output name and the exact set of inputs, then
    // the node walk looks for operations that would alter the shape.
    validateEpilogueShapePreserving(epilogueNames().makeDefinition(expression, auxiliaryInputNames));
}

// Takes a definition rather than an expression, so it can be called without makeDefinition having
// run; that is why it repeats the null test before walking the nodes.
void Attention::validateEpilogueShapePreserving(const VexaImplementation::ExpressionDefinition &definition) {
    if (definition.physical_outputs.expression == nullptr)
        throw std::invalid_argument("Attention epilogue expression must have a backing expression graph.");
    // Every node is judged by its operation alone, not by the net effect of the graph: two
    // TRANSPOSE nodes that cancel each other out are still refused.
    for (const VexaImplementation::ExprNode &node : definition.physical_outputs.expression->nodes)
        if (shapeChangingOperations().count(VexaImplementation::opName(node.op)) != 0)
            throw std::invalid_argument(
                "Attention epilogue must preserve the output projection shape; shape-changing operations are not "
                "supported.");
}

// Returns the one annotation pair that all uses of the input agree on. An input read twice with
// different annotations has no single answer and is an error, as is a name the expression does not
// use.
std::pair<std::optional<DataType>, std::optional<DataType>> Attention::epilogueInputDataTypes(
    const VexaImplementation::Expression &epilogue, const std::string &name) {
    const auto annotations = VexaImplementation::ExpressionInternalAccess::inputAnnotations(epilogue, name);
    // Must come before the calls to front(), which need a non-empty list.
    if (annotations.empty())
        throw std::runtime_error("Attention epilogue expression does not contain expected input '" + name + "'.");
    for (const auto &annotation : annotations)
        if (annotation != annotations.front())
            throw std::runtime_error("Attention epilogue input '" + name + "' is used with inconsistent dtype annotations.");
    return annotations.front();
}

// ---- Ports ----

int Attention::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    // The tensor is matched by original id against the row partition token of each ragged side.
    // Value tensors, and the ports of a dense side, fall through to 0.
    for (const std::optional<RaggedTensor> &side : {_settings.raggedQuery, _settings.raggedKey})
        if (side.has_value() && side->getRowPartitionToken().getOriginalId() == tensor.getOriginalId())
            return kAttentionDeviceOffsetsRequirement;
    return 0;
}

// The conditions here have to stay in step with those in publicAttentionInputInterface: create()
// passes both results to the same constructor, so a port added to one function must be added to
// the other under the same name and condition. Epilogue inputs come last, in binding order.
std::vector<std::string> Attention::publicAttentionInputNames(const Settings &s) {
    std::vector<std::string> names{"query_input", "key_input", "value_input"};
    if (s.scoreBias.has_value())
        names.emplace_back("score_bias_input");
    // The two length ports come as a pair, and the query's lengths decide for both.
    if (s.querySequenceLengths.has_value())
        names.insert(names.end(), {"query_sequence_lengths", "key_value_sequence_lengths"});
    if (s.raggedQuery.has_value())
        names.emplace_back("query_row_partition");
    if (s.raggedKey.has_value())
        names.emplace_back("key_value_row_partition");
    if (s.queryRopePositionOffsets.has_value())
        names.emplace_back("query_rope_position_offsets");
    if (s.keyRopePositionOffsets.has_value())
        names.emplace_back("key_rope_position_offsets");
    if (s.residual.has_value())
        names.emplace_back("residual_input");
    for (const EpilogueBinding &binding : s.epilogueInputs)
        names.push_back(binding.first);
    return names;
}

CustomLayer::Interface Attention::publicAttentionInputInterface(const Tensor &query, const Settings &s) {
    Interface interface{{"query_input", query}, {"key_input", s.key}, {"value_input", s.value}};
    if (s.scoreBias.has_value())
        interface["score_bias_input"] = *s.scoreBias;
    if (s.querySequenceLengths.has_value()) {
        interface["query_sequence_lengths"] = *s.querySequenceLengths;
        // value() throws std::bad_optional_access if the query lengths were set without the
        // key/value lengths, so the two must be set together.
        interface["key_value_sequence_lengths"] = s.keyValueSequenceLengths.value();
    }
    if (s.raggedQuery.has_value())
        interface["query_row_partition"] = s.raggedQuery->getRowPartitionToken();
    if (s.raggedKey.has_value())
        interface["key_value_row_partition"] = s.raggedKey->getRowPartitionToken();
    if (s.queryRopePositionOffsets.has_value())
        interface["query_rope_position_offsets"] = *s.queryRopePositionOffsets;
    if (s.keyRopePositionOffsets.has_value())
        interface["key_rope_position_offsets"] = *s.keyRopePositionOffsets;
    if (s.residual.has_value())
        interface["residual_input"] = *s.residual;
    // Binding names have to differ from the fixed port names above, since assigning through []
    // would replace the tensor already stored under that name.
    for (const EpilogueBinding &binding : s.epilogueInputs)
        interface[binding.first] = binding.second;
    return interface;
}

VexaImplementation::Tensor Attention::uniformRowPartition(const VexaImplementation::TensorPlacement &placement,
                                                          DataType offsetsType, uint64_t batchSize,
                                                          uint64_t sequenceLength, VexaImplementation::Stream &stream) {
    return makeUniformAttentionRowPartition("Attention", "uniform attention row partition capacity", placement,
                                            offsetsType, batchSize, sequenceLength, stream);
}

// ---- Construction ----

Attention::Attention(VexaImplementation::DynamicExpression expression, std::vector<std::string> inputNames,
                     const std::vector<Interface> &inputInterfaces, const std::vector<Interface> &outputInterfaces,
                     std::vector<std::shared_ptr<ParameterSpecification>> parameters, Settings settings)
    : CustomLayer(std::move(expression), std::move(inputNames), {"feature_output"}, inputInterfaces, outputInterfaces,
                  std::move(parameters), 1, false, false, batchIncludedInputs(settings),
                  settings.raggedQuery.has_value() ? std::set<std::string>{"feature_output"} : std::set<std::string>{},
                  raggedBatchOf(settings)),
      _settings(std::move(settings)) {
    // The base class is initialized before `_settings`, so the helpers in the initializer list
    // read `settings` while it is still whole. It has been moved from by now, and the body must
    // read `_settings` instead. The ragged output reuses the query's ragged structure with the
    // layer's output as its values.
    if (_settings.raggedQuery.has_value())
        raggedOutput = _settings.raggedQuery->withValues(getOutput("feature_output", 0));
}

// Translates the settings into an expression config, builds the layer from the expression and its
// matching ports, and adds it to the network before returning it. It reads dimensions 0 and 1 of
// query, key and value without a check, so each must have at least two; build() runs verifyConfig
// before coming here.
Attention Attention::create(Network &network, const Tensor &query,
                            std::vector<std::shared_ptr<ParameterSpecification>> parameters, const Settings &s,
                            const std::optional<Tensor> &featureOutput) {
    const std::vector<uint64_t> queryDims = query.getDimensions(), keyDims = s.key.getDimensions(),
                                valueDims = s.value.getDimensions();
    AttentionExpressionConfig c;
    // Dimension 0 is read as the length and dimension 1 as the feature count. The key's length
    // stands for the value as well.
    c.queryLength = queryDims[0];
    c.keyValueLength = keyDims[0];
    // A ragged side that knows its longest row supplies that as the maximum sequence; otherwise
    // the full length is used. A query of length 4096 with at most 128 values per row gives
    // queryLength 4096 and queryMaxSequence 128, while without that limit both are 4096.
    c.queryMaxSequence =
        s.raggedQuery.has_value() && s.raggedQuery->hasMaxValuesPerRow() ? s.raggedQuery->getMaxValuesPerRow() : queryDims[0];
    c.keyValueMaxSequence =
        s.raggedKey.has_value() && s.raggedKey->hasMaxValuesPerRow() ? s.raggedKey->getMaxValuesPerRow() : keyDims[0];
    c.queryFeatures = queryDims[1];
    c.keyFeatures = keyDims[1];
    c.valueFeatures = valueDims[1];
    c.outputFeatures = s.outputFeatures;
    c.numHeads = s.numHeads;
    c.numKeyValueHeads = s.numKeyValueHeads;
    c.headDim = s.headDim;
    c.valueDim = s.valueDim;
    c.hasBias = s.hasBias;
    c.useRope = s.useRope;
    c.ropeInPlace = s.ropeInPlace;
    c.ropeOptions = s.ropeOptions;
    c.queryRopePositionOffset = s.queryRopePositionOffset;
    c.keyRopePositionOffset = s.keyRopePositionOffset;
    c.maskKind = s.maskKind;
    c.diagonalLeftBound = s.diagonalLeftBound;
    c.diagonalRightBound = s.diagonalRightBound;
    c.useAlibiMask = s.useAlibiMask;
    c.attentionScale = s.attentionScale;
    c.sdpaDropoutProbability = s.sdpaDropoutProbability;
    c.sdpaDropoutSeed = s.sdpaDropoutSeed;
    c.sdpaDropoutOffset = s.sdpaDropoutOffset;
    c.outputDropoutProbability = s.outputDropoutProbability;
    c.outputDropoutSeed = s.outputDropoutSeed;
    // The config carries only the presence of the optional inputs. The tensors themselves reach
    // the layer through publicAttentionInputInterface, which tests the same settings.
    c.hasResidual = s.residual.has_value();
    c.hasScoreBias = s.scoreBias.has_value();
    c.hasSequenceLengths = s.querySequenceLengths.has_value();
    c.queryRagged = s.raggedQuery.has_value();
    c.keyValueRagged = s.raggedKey.has_value();
    c.hasQueryRopePositionOffsets = s.queryRopePositionOffsets.has_value();
    c.hasKeyRopePositionOffsets = s.keyRopePositionOffsets.has_value();
    // The query's batch size takes precedence, as in raggedBatchOf, and 0 stands for a layer with
    // no ragged side. The partition types fall back to UINT32 on a dense side, which has no
    // offsets to ask.
    c.raggedBatch = c.queryRagged ? s.raggedQuery->getBatchSize() : (c.keyValueRagged ? s.raggedKey->getBatchSize() : 0);
    c.queryPartitionType = c.queryRagged ? s.raggedQuery->getOffsetsDataType() : DataType::UINT32;
    c.keyValuePartitionType = c.keyValueRagged ? s.raggedKey->getOffsetsDataType() : DataType::UINT32;
    // The input type is taken from the query alone; the key and value types are not consulted
    // here.
    c.inputType = query.getDataType();
    c.weightsType = s.weightsDataType;
    c.computeType = s.computeDataType;
    c.outputType = s.outputDataType;
    c.epilogue = s.epilogue;
    // Keeps the binding order, which is also the order in which publicAttentionInputNames appends
    // these names.
    for (const EpilogueBinding &binding : s.epilogueInputs)
        c.epilogueInputNames.push_back(binding.first);

    // A given output tensor is used as it is. Otherwise a new one keeps the query's length and
    // takes the configured feature count: a {10, 64} query with 32 output features gives {10, 32}.
    const Tensor output = featureOutput.has_value() ? *featureOutput
                                                    : Tensor(s.outputDataType, {queryDims[0], s.outputFeatures});
    // Expression, port names and interface all derive from the same settings, which keeps the
    // graph's inputs and the declared ports in agreement.
    Attention layer(makeAttentionExpression(c), publicAttentionInputNames(s), {publicAttentionInputInterface(query, s)},
                    {{{"feature_output", output}}}, std::move(parameters), s);
    layer.addToNetwork(&network);
    return layer;
}

std::shared_ptr<VexaImplementation::Layer> Attention::createPhysicalLayer(
    VexaImplementation::DynamicExpression expression, std::vector<std::string> inputNames,
    std::vector<std::string> outputNames, VexaImplementation::TensorPlacement placement,
    std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> parameters, bool inferenceOnly, int64_t id,
    std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor> declaredOutputs, bool usesBatchValidity,
    bool requiresFullBatch, std::vector<bool> batchIncludedInputs, std::optional<uint32_t> fixedBatchCapacity) const {
    // The implementation layer built below takes neither of these flags, so a true value would be
    // lost silently; the checks stop that from happening.
    VEXA_CHECK(!usesBatchValidity);
    VEXA_CHECK(!requiresFullBatch);
    // Either probability above zero is enough: 0.0 for attention and 0.1 for the output still
    // requests the evaluation variant. With both at zero there is no dropout to leave out during
    // evaluation, so no variant is named.
    const bool dropout = _settings.sdpaDropoutProbability > 0.0f || _settings.outputDropoutProbability > 0.0f;
    return std::make_shared<VexaImplementation::Attention>(
        std::move(expression), std::move(inputNames), std::move(outputNames), placement, parameters, inferenceOnly, id,
        std::move(declaredOutputs), std::move(batchIncludedInputs), fixedBatchCapacity,
        dropout ? std::optional<uint32_t>(kAttentionEvaluationVariant) : std::nullopt, isTrainingDropoutEnabled());
}

// ---- Builder ----

Attention::Settings Attention::Builder::resolvedSettings() const {
    // Has to run after fillDefaults: the members read with * are dereferenced without a test, and
    // an empty one would be undefined behavior. Those copied without * are passed on as they
    // stand, so an optional input that was not set stays unset and create() leaves out its port.
    Settings s;
    s.numHeads = *_numHeads;
    s.numKeyValueHeads = *_numKeyValueHeads;
    s.headDim = *_headDim;
    s.valueDim = *_valueDim;
    s.outputFeatures = *_outputFeatures;
    s.hasBias = *_hasBias;
    s.useRope = *_useRope;
    s.ropeInPlace = *_ropeInPlace;
    s.ropeOptions = *_ropeOptions;
    s.queryRopePositionOffset = *_queryRopePositionOffset;
    s.keyRopePositionOffset = *_keyRopePositionOffset;
    s.maskKind = *_maskKind;
    s.diagonalLeftBound = *_diagonalLeftBound;
    s.diagonalRightBound = *_diagonalRightBound;
    s.useAlibiMask = *_useAlibiMask;
    s.attentionScale = _attentionScale;
    s.sdpaDropoutProbability = *_dropoutProbability;
    s.sdpaDropoutSeed = *_dropoutSeed;
    s.sdpaDropoutOffset = *_dropoutOffset;
    s.outputDropoutProbability = *_outputDropoutProbability;
    s.outputDropoutSeed = *_outputDropoutSeed;
    s.residual = _residualInput;
    s.raggedResidual = _raggedResidualInput;
    s.epilogue = _epilogue;
    s.epilogueInputs = _epilogueInputs;
    s.key = *_keyInput;
    s.value = *_valueInput;
    s.scoreBias = _scoreBiasInput;
    s.querySequenceLengths = _querySequenceLengthsInput;
    s.keyValueSequenceLengths = _keyValueSequenceLengthsInput;
    s.queryRopePositionOffsets = _queryRopePositionOffsetsInput;
    s.keyRopePositionOffsets = _keyRopePositionOffsetsInput;
    s.raggedQuery = _raggedQueryInput;
    s.raggedKey = _raggedKeyInput;
    s.raggedValue = _raggedValueInput;
    s.weightsDataType = *_weightsDataType;
    s.computeDataType = *_computeDataType;
    s.outputDataType = *_outputDataType;
    return s;
}

Attention Attention::Builder::build() {
    // The order matters: defaults are filled first so that verifyConfig sees the complete
    // configuration, and resolvedSettings may dereference the members only after both.
    fillDefaults();
    verifyConfig();
    const Settings s = resolvedSettings();
    const uint64_t queryFeatures = _queryInput->getDimensions()[1];
    const uint64_t keyFeatures = s.key.getDimensions()[1];
    const uint64_t valueFeatures = s.value.getDimensions()[1];
    // Query heads and key/value heads may differ in number, so each width uses its own count. With
    // 8 heads, 2 key/value heads and both head sizes 64, the query width is 512, the key and value
    // widths are 128, and the merged width is 512. The merged width counts query heads because
    // attention yields one result per query head, even when several share a key/value head.
    const uint64_t qWidth = attentionCheckedMul(s.numHeads, s.headDim, "Attention", "query projection width");
    const uint64_t kWidth = attentionCheckedMul(s.numKeyValueHeads, s.headDim, "Attention", "key projection width");
    const uint64_t vWidth = attentionCheckedMul(s.numKeyValueHeads, s.valueDim, "Attention", "value projection width");
    const uint64_t merged = attentionCheckedMul(s.numHeads, s.valueDim, "Attention", "merged head width");

    std::vector<std::shared_ptr<ParameterSpecification>> parameters;
    // Each parameter gets its own clone of the initializer, since the same one is passed in for
    // several parameters. The optimizer is set only when the builder has one; otherwise the
    // specification is left without a choice from this layer.
    const auto add = [&](const std::string &name, std::vector<uint64_t> shape, const std::shared_ptr<Initializer> &init) {
        ParameterSpecification::Builder parameter;
        parameter.name(name).shape(std::move(shape)).dtype(s.weightsDataType).initializer(init->clone()).trainable(true);
        if (_optimizer != nullptr)
            parameter.optimizer(_optimizer);
        parameters.push_back(std::make_shared<ParameterSpecification>(parameter.build()));
    };
    // Weight shapes are {input features, output width}. With the widths above and 256 query
    // features, query_weights is {512 wide} by 256 rows, that is {256, 512}, and output_weights
    // maps the merged 512 to the output features.
    add("query_weights", {queryFeatures, qWidth}, _weightsInitializer);
    add("key_weights", {keyFeatures, kWidth}, _weightsInitializer);
    add("value_weights", {valueFeatures, vWidth}, _weightsInitializer);
    add("output_weights", {merged, s.outputFeatures}, _weightsInitializer);
    // Each bias has one element per output column of its projection, so its length equals the
    // second dimension of the matching weights.
    if (s.hasBias) {
        add("query_bias", {qWidth}, _biasInitializer);
        add("key_bias", {kWidth}, _biasInitializer);
        add("value_bias", {vWidth}, _biasInitializer);
        add("output_bias", {s.outputFeatures}, _biasInitializer);
    }
    // Passing nullopt makes create() allocate the output tensor itself. `parameters` is moved from
    // here and must not be used afterwards.
    return Attention::create(**_network, *_queryInput, std::move(parameters), s, std::nullopt);
}

}  // namespace Vexa
