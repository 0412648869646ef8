// See ScaledDotProductAttentionExpression.h.
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttentionExpression.h"

#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/AttentionRuntimeTensors.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace Vexa {

using VexaImplementation::AttentionTensorLayout;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using DeviceTensor = VexaImplementation::Tensor;
using TensorMap = std::unordered_map<std::string, DeviceTensor>;

namespace {

const std::string kScaledDotProductAttentionExpressionOwner = "ScaledDotProductAttention";
// Ports that buildFor() fills itself rather than taking them from the caller. attentionGraph()
// declares them and buildFor() binds them by the same names, so both must use these constants.
constexpr const char *kUniformQueryOffsets = "__sdpa_uniform_query_ragged_offsets";
constexpr const char *kUniformKeyValueOffsets = "__sdpa_uniform_key_value_ragged_offsets";
constexpr const char *kDropoutSeed = "__sdpa_dropout_seed";
constexpr const char *kDropoutOffset = "__sdpa_dropout_offset";
// The order is significant: attentionGraph() turns the names into expressions and passes them on
// by index, from descale Q at 0 to amax O at 7.
constexpr const char *kFp8Names[8] = {"fp8_descale_q", "fp8_descale_k", "fp8_descale_v", "fp8_descale_s",
                                      "fp8_scale_s",   "fp8_scale_o",   "fp8_amax_s",    "fp8_amax_o"};

// Raises runtime_error, since its callers check tensors bound at run time. No owner is added here,
// so each caller must put it in the message.
[[noreturn]] void refuseScaledDotProductAttentionExpression(const std::string &message) {
    throw std::runtime_error(message);
}

Expression typedInput(const std::string &name, DataType type) { return Expression::input(name, type, type); }

// Translates the configuration into the options of the attention node. One layout is applied to
// query, key, value and output alike.
VexaImplementation::AttentionOptions optionsOf(const ScaledDotProductAttentionExpressionConfig &c) {
    VexaImplementation::AttentionOptions options;
    options.q_layout = options.k_layout = options.v_layout = options.o_layout = c.layout;
    options.mask_kind = c.maskKind;
    options.diagonal_left_bound = c.diagonalLeftBound;
    options.diagonal_right_bound = c.diagonalRightBound;
    // When no scale is configured, the default held by AttentionOptions stays in force.
    if (c.attentionScale.has_value())
        options.scale = static_cast<float>(*c.attentionScale);
    options.use_alibi_mask = c.useAlibiMask;
    // Both maxima are set even if only one side is ragged, because the ragged node takes row
    // offsets for both sides.
    if (c.queryRagged || c.keyValueRagged) {
        options.ragged_query_max_sequence_length = c.maxQuerySequence;
        options.ragged_kv_max_sequence_length = c.maxKeyValueSequence;
    }
    options.dropout_probability = c.dropoutProbability;
    options.compute_dtype = c.computeType;
    options.output_dtype = c.outputType;
    return options;
}

/// The single attention node over the ports, as the configuration selects it.
Expression attentionGraph(const ScaledDotProductAttentionExpressionConfig &c) {
    // Key and value are declared with the query's dtype; the configuration carries one dtype for
    // all three.
    const Expression q = typedInput("query", c.queryType);
    const Expression k = typedInput("key", c.queryType);
    const Expression v = typedInput("value", c.queryType);
    const std::optional<Expression> bias =
        c.hasBias ? std::optional<Expression>(typedInput("bias", c.biasType)) : std::nullopt;
    const VexaImplementation::AttentionOptions options = optionsOf(c);
    // The lengths, seed and offset expressions are created in every case, but they enter the graph
    // only on the branches below that pass them to the node.
    const Expression qLengths = typedInput("query_sequence_lengths", DataType::INT32);
    const Expression kvLengths = typedInput("key_value_sequence_lengths", DataType::INT32);
    const bool dropout = c.dropoutProbability > 0.0f;
    const Expression seed = Expression::tensorRuntimeScalar(kDropoutSeed, DataType::INT64, DataType::INT64);
    const Expression offset = Expression::tensorRuntimeScalar(kDropoutOffset, DataType::INT64, DataType::INT64);

    // FP8 is decided first and takes neither a bias nor dropout; the optional inputs it does not
    // use are passed as null pointers.
    if (c.fp8) {
        // The node receives pointers to the elements, so the vector must be complete before any
        // address is taken; a later push_back could reallocate and leave them dangling.
        std::vector<Expression> scales;
        for (const char *name : kFp8Names)
            scales.push_back(typedInput(name, DataType::FP32));
        return Expression::attentionWithOptionalMetadata(
            q, k, v, nullptr, c.hasSequenceLengths ? &qLengths : nullptr, c.hasSequenceLengths ? &kvLengths : nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, options, &scales[0], &scales[1], &scales[2],
            &scales[3], &scales[4], &scales[5], &scales[6], &scales[7]);
    }
    // The ragged node needs offsets for both sides. A dense side reads an internal port instead,
    // for which buildFor() generates a partition with equal rows, so a dense query can attend to
    // ragged keys.
    if (c.queryRagged || c.keyValueRagged) {
        const Expression qOffsets =
            typedInput(c.queryRagged ? "query_ragged_offsets" : kUniformQueryOffsets, c.queryOffsetsType);
        const Expression kvOffsets =
            typedInput(c.keyValueRagged ? "key_value_ragged_offsets" : kUniformKeyValueOffsets, c.keyValueOffsetsType);
        if (bias.has_value())
            return dropout ? Expression::scaledDotProductAttentionRagged(q, k, v, *bias, qOffsets, kvOffsets, seed, offset,
                                                                         options)
                           : Expression::scaledDotProductAttentionRagged(q, k, v, *bias, qOffsets, kvOffsets, options);
        return dropout ? Expression::scaledDotProductAttentionRagged(q, k, v, qOffsets, kvOffsets, seed, offset, options)
                       : Expression::scaledDotProductAttentionRagged(q, k, v, qOffsets, kvOffsets, options);
    }
    // Reached only when neither side is ragged, so explicit lengths never meet row offsets in one
    // node.
    if (c.hasSequenceLengths) {
        if (bias.has_value())
            return dropout ? Expression::scaledDotProductAttention(q, k, v, *bias, qLengths, kvLengths, seed, offset,
                                                                   options)
                           : Expression::scaledDotProductAttention(q, k, v, *bias, qLengths, kvLengths, options);
        return dropout ? Expression::scaledDotProductAttention(q, k, v, qLengths, kvLengths, seed, offset, options)
                       : Expression::scaledDotProductAttention(q, k, v, qLengths, kvLengths, options);
    }
    // Dropout without lengths or offsets uses a separately named node, whereas the branches above
    // select dropout through the extra seed and offset arguments.
    if (dropout)
        return bias.has_value() ? Expression::scaledDotProductAttentionWithDropout(q, k, v, *bias, seed, offset, options)
                                : Expression::scaledDotProductAttentionWithDropout(q, k, v, seed, offset, options);
    return bias.has_value() ? Expression::scaledDotProductAttention(q, k, v, *bias, options)
                            : Expression::scaledDotProductAttention(q, k, v, options);
}

/// [batch] is bound as it is, [batch, 1] as a [batch] view.
DeviceTensor sequenceLengthsOf(const TensorMap &inputs, const std::string &port, uint64_t batch) {
    DeviceTensor lengths = inputs.at(port);
    if (lengths.getDataType() != DataType::INT32)
        refuseScaledDotProductAttentionExpression(kScaledDotProductAttentionExpressionOwner + " " + port +
                                                  " dtype must be INT32.");
    // With a batch of 4, [4] passes unchanged, [4, 1] is reshaped to [4], and [4, 2] or [5] is
    // refused.
    const std::vector<uint64_t> dims = lengths.getDimensions();
    if (dims == std::vector<uint64_t>{batch, 1})
        lengths.reshape({batch});
    else if (dims != std::vector<uint64_t>{batch})
        refuseScaledDotProductAttentionExpression(kScaledDotProductAttentionExpressionOwner + " " + port +
                                                  " shape must be [batch] or [batch, 1].");
    return lengths;
}

// The dtype must be the one recorded when the layer was configured, because the graph port was
// declared with it; a uint64 partition does not fit a uint32 port even if its values would.
void checkBoundRowPartition(const DeviceTensor &offsets, const std::string &port, DataType apiType, uint64_t batch) {
    if ((offsets.getDataType() != DataType::UINT32 && offsets.getDataType() != DataType::UINT64) ||
        offsets.getDataType() != apiType)
        refuseScaledDotProductAttentionExpression(
            kScaledDotProductAttentionExpressionOwner + " " + port +
            " dtype must match its canonical UINT32/UINT64 API row-partition dtype.");
    if (offsets.getDimensions() != std::vector<uint64_t>{batch + 1})
        refuseScaledDotProductAttentionExpression(kScaledDotProductAttentionExpressionOwner + " " + port +
                                                  " must have canonical shape [batch+1].");
    // The data must be packed and start at the beginning of its allocation, so a slice taken from
    // a larger offsets tensor is refused even when its shape is right.
    if (!offsets.isDenseContiguous() || offsets.getMemPtr<void>() != offsets.getBaseMemPtr())
        refuseScaledDotProductAttentionExpression(kScaledDotProductAttentionExpressionOwner + " " + port +
                                                  " must be a canonical contiguous row-partition tensor, not a view.");
}

// Turns one set of bound tensors into a runnable build: it checks them, derives the batch size,
// adds the inputs the caller does not supply, sets up dropout state and compiles the equations.
// The batch must be settled early, as the lengths, partitions and dropout advance all depend on
// it.
VexaImplementation::DynamicExpressionBuild buildFor(const ScaledDotProductAttentionExpressionConfig &c,
                                                    const VexaImplementation::Outputs &graph,
                                                    const std::optional<VexaImplementation::Outputs> &evaluation,
                                                    const TensorMap &inputs,
                                                    const TensorMap &outputs, VexaImplementation::Stream &stream) {
    const DeviceTensor &query = inputs.at("query");
    const DeviceTensor &key = inputs.at("key");
    const DeviceTensor &value = inputs.at("value");
    VexaImplementation::checkScaledDotProductAttentionRuntimeTensor(query, c.queryRagged, "query");
    VexaImplementation::checkScaledDotProductAttentionRuntimeTensor(key, c.keyValueRagged, "key");
    VexaImplementation::checkScaledDotProductAttentionRuntimeTensor(value, c.keyValueRagged, "value");

    // Packed ragged values have no batch dimension, so the batch comes from the offsets: 5 offsets
    // delimit 4 rows. A dense query gives it as its first dimension.
    uint64_t batch = 0;
    if (c.queryRagged) {
        const DeviceTensor &offsets = inputs.at("query_ragged_offsets");
        if (offsets.getDataType() != DataType::UINT32 && offsets.getDataType() != DataType::UINT64)
            refuseScaledDotProductAttentionExpression(
                "ScaledDotProductAttention query_ragged_offsets dtype must be UINT32 or UINT64.");
        // At least two offsets are required, which keeps the batch at 1 or more. This test
        // precedes the stricter one in checkBoundRowPartition(), which itself needs the batch
        // computed here.
        if (offsets.getDimensions().size() != 1 || offsets.getTotalNumElements() < 2)
            refuseScaledDotProductAttentionExpression(
                "ScaledDotProductAttention query_ragged_offsets must have canonical shape [batch+1].");
        batch = offsets.getTotalNumElements() - 1;
    } else {
        batch = query.getDimensions()[0];
        if (batch == 0)
            refuseScaledDotProductAttentionExpression("ScaledDotProductAttention runtime batch size must be non-zero.");
    }
    // Only dense key and value tensors have a batch dimension to compare. For ragged ones the
    // agreement is tested further down, through the number of offsets.
    if (!c.keyValueRagged) {
        if (key.getDimensions()[0] != batch)
            refuseScaledDotProductAttentionExpression(
                "ScaledDotProductAttention dense key/value batch size must match the query batch size.");
        if (value.getDimensions()[0] != batch)
            refuseScaledDotProductAttentionExpression(
                "ScaledDotProductAttention dense value batch size must match the query batch size.");
    }
    // Used below with heads at index 0 and sequence length at index 1. On a ragged side the
    // sequence entry is not used; the configured maximum takes its place.
    const auto queryDims = VexaImplementation::attentionRuntimeLogicalDims(query.getDimensions(), c.layout);
    const auto keyDims = VexaImplementation::attentionRuntimeLogicalDims(key.getDimensions(), c.layout);

    VexaImplementation::DynamicExpressionBuild build;
    // Starts from the caller's tensors; later steps replace the lengths with their [batch] form
    // and add the generated partitions under the internal names.
    build.stampInputs = inputs;
    if (c.hasSequenceLengths) {
        build.stampInputs["query_sequence_lengths"] = sequenceLengthsOf(inputs, "query_sequence_lengths", batch);
        build.stampInputs["key_value_sequence_lengths"] = sequenceLengthsOf(inputs, "key_value_sequence_lengths", batch);
    }
    // Rows of a dense side all have the same length, so its partition follows from batch and
    // length alone: 3 rows of 5 positions correspond to offsets 0, 5, 10, 15. It uses the query's
    // placement and the dtype its port was declared with.
    if (c.queryRagged || c.keyValueRagged) {
        const auto placement = query.getPlacement();
        if (c.queryRagged)
            checkBoundRowPartition(inputs.at("query_ragged_offsets"), "query_ragged_offsets", c.queryOffsetsType, batch);
        else
            build.stampInputs[kUniformQueryOffsets] = makeUniformAttentionRowPartition(
                kScaledDotProductAttentionExpressionOwner, "uniform row partition capacity", placement,
                c.queryOffsetsType, batch, queryDims[1], stream);
        if (c.keyValueRagged)
            checkBoundRowPartition(inputs.at("key_value_ragged_offsets"), "key_value_ragged_offsets",
                                   c.keyValueOffsetsType, batch);
        else
            build.stampInputs[kUniformKeyValueOffsets] = makeUniformAttentionRowPartition(
                kScaledDotProductAttentionExpressionOwner, "uniform row partition capacity", placement,
                c.keyValueOffsetsType, batch, keyDims[1], stream);
    }
    if (c.dropoutProbability > 0.0f) {
        // Repeats the builder's rule at the point of use, and like the builder it raises
        // invalid_argument rather than the runtime_error used for tensor checks.
        if (c.dropoutOffset < 0)
            throw std::invalid_argument("ScaledDotProductAttention dropoutOffset must be non-negative when dropout is enabled.");
        // The dropout advance is computed from sequence lengths on both sides; a ragged side has
        // no single length, so its configured maximum is used.
        const uint64_t sq = c.queryRagged ? c.maxQuerySequence : queryDims[1];
        const uint64_t skv = c.keyValueRagged ? c.maxKeyValueSequence : keyDims[1];
        // Shared ownership lets the hook below keep this state alive after buildFor() returns, for
        // as long as the hook itself exists.
        auto state = std::make_shared<AttentionDropoutRuntimeState>(
            kScaledDotProductAttentionExpressionOwner, c.dropoutSeed, c.dropoutOffset,
            AttentionDropoutRuntimeState::offsetAdvance(kScaledDotProductAttentionExpressionOwner, batch, queryDims[0],
                                                        sq, skv));
        // The buffer is set up before the seed and offset bindings are taken from the state.
        state->ensureBuffer(query.getPlacement());
        build.tensorScalarInputs.emplace(kDropoutSeed, state->seedBinding());
        build.tensorScalarInputs.emplace(kDropoutOffset, state->offsetBinding());
        // Receives the stream of the run itself, which need not be the one used for building.
        build.preForwardHook = [state](VexaImplementation::Stream &runStream) { state->prepareRun(runStream); };
    }
    build.equation = std::make_shared<VexaImplementation::FusedEquation>(VexaImplementation::FusedEquation::compileWithOptions(
        graph.physicalOutputs(), stream.getGpuNum(), false));
    // Present only with dropout. The variant comes from a graph without the seed and offset ports,
    // is stored under its own name and is then selected by that name for evaluation.
    if (evaluation.has_value()) {
        VexaImplementation::DynamicExpressionVariant variant;
        variant.equation = std::make_shared<VexaImplementation::FusedEquation>(
            VexaImplementation::FusedEquation::compileWithOptions(evaluation->physicalOutputs(), stream.getGpuNum(), false));
        variant.supportsBackward = true;
        build.executionVariants.emplace(kScaledDotProductAttentionEvaluationVariant, std::move(variant));
        build.evaluationVariant = kScaledDotProductAttentionEvaluationVariant;
    }
    build.preallocatedOutputs = outputs;
    return build;
}

}  // namespace

// Builds the graphs once from the configuration and returns an expression whose callback runs
// buildFor() on the tensors it is given. Compilation therefore waits until real tensors and a
// stream are available.
VexaImplementation::DynamicExpression makeScaledDotProductAttentionExpression(
    const ScaledDotProductAttentionExpressionConfig &config) {
    const VexaImplementation::Outputs graph =
        Expression::outputs({{"output", attentionGraph(config).withOutputDType(config.outputType)}});
    // Evaluation and inference passes must not drop scores: with dropout the same node without it is
    // the evaluation variant.
    std::optional<VexaImplementation::Outputs> evaluation;
    if (config.dropoutProbability > 0.0f) {
        // Setting the probability to 0 on a copy is enough: attentionGraph() then takes its
        // branches without dropout, while bias, lengths, offsets and dtypes stay the same.
        ScaledDotProductAttentionExpressionConfig withoutDropout = config;
        withoutDropout.dropoutProbability = 0.0f;
        evaluation = Expression::outputs({{"output", attentionGraph(withoutDropout).withOutputDType(config.outputType)}});
    }
    // The flags passed here must agree with the ports attentionGraph() declares for the same
    // configuration, since buildFor() looks the bound tensors up by those names.
    std::vector<std::string> inputNames = ScaledDotProductAttention::attentionInputNames(
        config.hasBias, config.hasSequenceLengths, config.queryRagged, config.keyValueRagged, config.fp8);
    VexaImplementation::DynamicExpression::validateExpectedNames(inputNames, "input");
    VexaImplementation::DynamicExpression::validateExpectedNames({"output"}, "output");
    // The names are moved only after they have been validated. The callback captures the
    // configuration and both graphs by value, so it does not depend on the caller's config object
    // staying alive.
    return VexaImplementation::DynamicExpression(
        std::move(inputNames), {"output"},
        [config, graph, evaluation](const TensorMap &inputs, const TensorMap &outputs, VexaImplementation::Stream &stream) {
            return buildFor(config, graph, evaluation, inputs, outputs, stream);
        });
}

}  // namespace Vexa
