// The attention layer's architecture JSON (schema "2.0.0") and its loader.
#include "DeepLearning/Api/Layers/Learning/Attention.h"

#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"
#include "DeepLearning/Api/Layers/StoredFileCheck.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <array>
#include <cmath>
#include <set>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::RotaryPositionEmbeddingOptions;
using VexaImplementation::RotaryScalingKind;
using json = nlohmann::json;

namespace {

// Turns an attention layer's settings into a JSON description and rebuilds the layer from one.
// Saving copies the settings into flat keys and stores tensors through their own descriptions.
// Loading goes the other way: it resolves tensor ids against the network, fills a Builder,
// cross-checks the fields, runs the builder's own rules, reads the parameters from the archive and
// hands everything to create. The two directions share the key names and the scaling-kind table,
// so a change on one side needs its counterpart on the other. A static initializer registers the
// loader under the name "attention".
constexpr const char *kDocument = "Saved Attention layer document";
constexpr const char *kRopeDocument = "Saved Attention layer document's rope_options";

// The comma expression runs the registration for its side effect and yields true, so it happens
// during static initialization, without an explicit call. The registered name is the same text
// that architectureJson writes as layer_type and deserialize checks.
const bool attentionJsonRegistered = (TrainableLayer::register_layer("attention", Attention::deserialize), true);

// Puts the layer's name in front of the message, so callers pass only the rest of the sentence.
// Because it never returns, code after a refusing branch may rely on the condition that branch
// tested.
[[noreturn]] void refuseAttentionJson(const std::string &message) { throw std::runtime_error("Attention " + message); }

// Read in both directions: value to name when saving, name to value when loading. A new enumerator
// needs a row here, or saving it throws and loading its name is refused. The array size must equal
// the number of rows, because an unfilled row would hold a null name that the loader compares with
// text.
const std::array<std::pair<RotaryScalingKind, const char *>, 6> kScalingKindNames{{
    {RotaryScalingKind::None, "none"},
    {RotaryScalingKind::Linear, "linear"},
    {RotaryScalingKind::DynamicNtk, "dynamic_ntk"},
    {RotaryScalingKind::Yarn, "yarn"},
    {RotaryScalingKind::LongRope, "longrope"},
    {RotaryScalingKind::Llama3, "llama3"},
}};

// An unset type becomes an explicit JSON null, which ropeOptionsFrom turns back into an unset
// type. Leaving the key out would mean something else there: keep the default.
json optionalDataType(const std::optional<DataType> &type) {
    return type.has_value() ? dataTypeToJson(*type) : json(nullptr);
}

// Writes every key that ropeOptionsFrom reads. The keys must stay in step by hand: the reader
// treats an absent key as "use the default", so a name changed only here would load without an
// error and lose the stored value.
json ropeOptionsJson(const RotaryPositionEmbeddingOptions &o) {
    const char *kind = nullptr;
    for (const auto &[value, name] : kScalingKindNames)
        if (value == o.scaling_kind)
            kind = name;
    // Reached when the enum holds a value with no row in the table. Throwing here keeps a document
    // from being written that the loader could not map back.
    if (kind == nullptr)
        throw std::runtime_error("Unknown RotaryScalingKind value.");
    return json{{"sequence_axis", static_cast<uint32_t>(o.sequence_axis)},
                {"head_dim_axis", static_cast<uint32_t>(o.head_dim_axis)},
                {"rotary_dim", o.rotary_dim},
                {"base", o.base},
                {"position_offset", o.position_offset},
                {"interleaved", o.interleaved},
                {"inverse", o.inverse},
                {"scaling_kind", kind},
                {"scaling_factor", o.scaling_factor},
                {"original_max_position_embeddings", o.original_max_position_embeddings},
                {"attention_factor", o.attention_factor.has_value() ? json(*o.attention_factor) : json(nullptr)},
                {"yarn_beta_fast", o.yarn_beta_fast},
                {"yarn_beta_slow", o.yarn_beta_slow},
                {"llama3_low_freq_factor", o.llama3_low_freq_factor},
                {"llama3_high_freq_factor", o.llama3_high_freq_factor},
                {"long_rope_short_factors", o.long_rope_short_factors},
                {"long_rope_long_factors", o.long_rope_long_factors},
                {"output_dtype", optionalDataType(o.output_dtype)},
                {"compute_dtype", optionalDataType(o.compute_dtype)},
                {"allow_in_place_materialization", o.allow_in_place_materialization}};
}

// Starts from default-constructed options and overwrites only what the document holds, so a
// partial rope_options object is accepted. For example, a document with nothing but "base" changes
// the base and keeps the default for the rest.
RotaryPositionEmbeddingOptions ropeOptionsFrom(const json &j) {
    RotaryPositionEmbeddingOptions o;
    o.sequence_axis = VexaImplementation::checkedJsonMemberOr(j, "sequence_axis", o.sequence_axis, kRopeDocument);
    o.head_dim_axis = VexaImplementation::checkedJsonMemberOr(j, "head_dim_axis", o.head_dim_axis, kRopeDocument);
    o.rotary_dim = VexaImplementation::checkedJsonMemberOr(j, "rotary_dim", o.rotary_dim, kRopeDocument);
    o.base = VexaImplementation::checkedJsonMemberOr(j, "base", o.base, kRopeDocument);
    o.position_offset = VexaImplementation::checkedJsonMemberOr(j, "position_offset", o.position_offset, kRopeDocument);
    // The library's value() falls back only when the key is absent. A key that is present with a
    // non-boolean value, null included, raises a JSON type error instead of taking the default.
    o.interleaved = j.value("interleaved", o.interleaved);
    o.inverse = j.value("inverse", o.inverse);
    // The name must match a table entry exactly, including case: "yarn" is accepted and "Yarn" is
    // refused. An unknown name is an error rather than a fallback to the default, since a
    // different scaling would change the rotation the weights were trained with.
    if (j.contains("scaling_kind")) {
        const std::string text = j.at("scaling_kind").get<std::string>();
        bool known = false;
        for (const auto &[value, name] : kScalingKindNames)
            if (text == name) {
                o.scaling_kind = value;
                known = true;
            }
        if (!known)
            throw std::runtime_error("Unknown Attention RoPE scaling kind: " + text);
    }
    o.scaling_factor = VexaImplementation::checkedJsonMemberOr(j, "scaling_factor", o.scaling_factor, kRopeDocument);
    o.original_max_position_embeddings = VexaImplementation::checkedJsonMemberOr(j, "original_max_position_embeddings", o.original_max_position_embeddings, kRopeDocument);
    // Null and absent are treated alike here: both leave the factor as the default options have
    // it.
    if (j.contains("attention_factor") && !j.at("attention_factor").is_null())
        o.attention_factor = VexaImplementation::checkedJsonMember<double>(j, "attention_factor", kRopeDocument);
    o.yarn_beta_fast = VexaImplementation::checkedJsonMemberOr(j, "yarn_beta_fast", o.yarn_beta_fast, kRopeDocument);
    o.yarn_beta_slow = VexaImplementation::checkedJsonMemberOr(j, "yarn_beta_slow", o.yarn_beta_slow, kRopeDocument);
    o.llama3_low_freq_factor = VexaImplementation::checkedJsonMemberOr(j, "llama3_low_freq_factor", o.llama3_low_freq_factor, kRopeDocument);
    o.llama3_high_freq_factor = VexaImplementation::checkedJsonMemberOr(j, "llama3_high_freq_factor", o.llama3_high_freq_factor, kRopeDocument);
    o.long_rope_short_factors = VexaImplementation::checkedJsonRealListOr(j, "long_rope_short_factors", o.long_rope_short_factors, kRopeDocument);
    o.long_rope_long_factors = VexaImplementation::checkedJsonRealListOr(j, "long_rope_long_factors", o.long_rope_long_factors, kRopeDocument);
    // Pointers to the two fields let one loop body fill both. Three cases differ: an absent key
    // keeps the default, null clears the type, and a value replaces it.
    for (const auto &[key, field] : {std::pair{"output_dtype", &o.output_dtype}, std::pair{"compute_dtype", &o.compute_dtype}})
        if (j.contains(key)) {
            if (j.at(key).is_null())
                field->reset();
            else
                *field = dataTypeFromJson(j.at(key));
        }
    o.allow_in_place_materialization = j.value("allow_in_place_materialization", o.allow_in_place_materialization);
    return o;
}

// Only the "id" of the stored reference is used. Shape and data type come from the tensor the
// network holds under that original id, which is why the loader compares those again later on.
Tensor tensorById(Network *network, const json &reference) {
    return network->getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(reference, "id", kDocument));
}

// Rebuilds a ragged tensor from two network tensors, its packed values and its row offsets. The
// stored batch size and capacity do not shape the result; they serve as a cross-check on it.
RaggedTensor raggedTensorFrom(Network *network, const json &j, const std::string &key) {
    const json &entry = j.at(key);
    if (!entry.is_object() || !entry.contains("values") || !entry.contains("offsets") || !entry.contains("batch_size") ||
        !entry.contains("max_total_values"))
        refuseAttentionJson("serialized " + key + " metadata is incomplete.");
    const Tensor values = tensorById(network, entry.at("values"));
    const Tensor offsets = tensorById(network, entry.at("offsets"));
    // The row-length limit is optional in the document. Without it the two-argument constructor is
    // used, so no limit is made up here.
    const RaggedTensor tensor = entry.contains("max_values_per_row")
                                    ? RaggedTensor(values, offsets,
                                                   VexaImplementation::checkedJsonMember<uint64_t>(
                                                       entry, "max_values_per_row", kDocument))
                                    : RaggedTensor(values, offsets);
    // The sizes derived from the resolved tensors must equal the stored ones. If the document says
    // batch_size 8 and the offsets tensor describes 4 rows, the ids point at tensors other than
    // those the layer was saved with, and loading stops.
    if (tensor.getBatchSize() !=
            VexaImplementation::checkedJsonMember<uint64_t>(entry, "batch_size", kDocument) ||
        tensor.getMaxTotalValues() != VexaImplementation::checkedJsonMember<uint64_t>(entry, "max_total_values",
                                                                                      kDocument))
        refuseAttentionJson("serialized " + key +
                            " batch/capacity metadata does not match its values/offsets tensors.");
    return tensor;
}

/// The optional tensor under `key`: read when `flag` is true or the key is present; a true flag
/// without the key fails.
std::optional<Tensor> optionalTensor(Network *network, const json &j, const std::string &flag, const std::string &key) {
    // Either sign is enough to go on, so a document that has the tensor but not the flag still
    // loads it. Returning nullopt requires both to be missing, with an explicit false flag
    // counting as missing.
    if (!j.value(flag, false) && !j.contains(key))
        return std::nullopt;
    if (!j.contains(key))
        refuseAttentionJson("deserialize missing " + key + ".");
    return tensorById(network, j.at(key));
}

}  // namespace

// Relies on the layer being fully created: it needs the single feature output, the input interface
// and, for a ragged query, the ragged output. It is const but may fill the cached
// epilogueDefinition on the way.
json Attention::architectureJson() const {
    const Settings &s = _settings;
    json j = TrainableLayer::architectureJson();
    // The loader accepts exactly this string, so a change here must be made in deserialize as
    // well.
    j["version"] = "2.0.0";
    j["layer_type"] = "attention";
    j["num_heads"] = s.numHeads;
    j["num_key_value_heads"] = s.numKeyValueHeads;
    j["head_dim"] = s.headDim;
    j["value_dim"] = s.valueDim;
    j["output_features"] = s.outputFeatures;
    j["has_bias"] = s.hasBias;
    j["use_rope"] = s.useRope;
    j["rope_in_place"] = s.ropeInPlace;
    RotaryPositionEmbeddingOptions rope = s.ropeOptions;
    // The shared offset inside rope_options can carry only one number. With query and key offsets
    // both 5 it becomes 5; with 5 and 0 it keeps its own value, and the two separate keys below
    // hold the real offsets. Those keys take precedence when loading. The change is made on a
    // copy, so the layer's settings stay as they are.
    if (s.queryRopePositionOffset == s.keyRopePositionOffset)
        rope.position_offset = s.queryRopePositionOffset;
    j["rope_options"] = ropeOptionsJson(rope);
    j["rope_query_position_offset"] = s.queryRopePositionOffset;
    j["rope_key_position_offset"] = s.keyRopePositionOffset;
    j["mask_kind"] = attentionMaskKindName(s.maskKind, "Unknown AttentionMaskKind value.");
    j["diagonal_left_bound"] = s.diagonalLeftBound;
    j["diagonal_right_bound"] = s.diagonalRightBound;
    j["use_alibi_mask"] = s.useAlibiMask;
    j["attention_scale"] = s.attentionScale.has_value() ? json(*s.attentionScale) : json(nullptr);
    // Widening a float to double is exact, so no precision is lost before the value is written to
    // the document.
    j["sdpa_dropout_probability"] = static_cast<double>(s.sdpaDropoutProbability);
    // The dropout_* keys repeat the sdpa_dropout_* values. The loader here reads only the sdpa_
    // names, so a change to a repeated key alone has no effect on the loaded layer.
    j["dropout_probability"] = static_cast<double>(s.sdpaDropoutProbability);
    j["sdpa_dropout_seed"] = s.sdpaDropoutSeed;
    j["sdpa_dropout_offset"] = s.sdpaDropoutOffset;
    j["dropout_seed"] = s.sdpaDropoutSeed;
    j["dropout_offset"] = s.sdpaDropoutOffset;
    j["output_dropout_probability"] = static_cast<double>(s.outputDropoutProbability);
    j["output_dropout_seed"] = s.outputDropoutSeed;
    j["use_residual"] = s.residual.has_value();
    j["use_score_bias"] = s.scoreBias.has_value();
    j["use_sequence_lengths"] = s.querySequenceLengths.has_value();
    j["use_query_rope_position_offsets"] = s.queryRopePositionOffsets.has_value();
    j["use_key_rope_position_offsets"] = s.keyRopePositionOffsets.has_value();
    // Summarises the two flags that follow. The loader decides from query_ragged and
    // key_value_ragged and does not read this key.
    j["use_ragged"] = s.raggedQuery.has_value() || s.raggedKey.has_value();
    j["query_ragged"] = s.raggedQuery.has_value();
    j["key_value_ragged"] = s.raggedKey.has_value();
    j["weights_data_type"] = dataTypeToJson(s.weightsDataType);
    j["compute_data_type"] = dataTypeToJson(s.computeDataType);
    j["output_data_type"] = dataTypeToJson(s.outputDataType);
    std::vector<std::string> auxiliaryNames;
    for (const EpilogueBinding &binding : s.epilogueInputs)
        auxiliaryNames.push_back(binding.first);
    // The definition is built on the first save and reused afterwards. It is stored only after the
    // shape check has passed, so a failing epilogue leaves the cache empty and the next save
    // checks it again.
    if (s.epilogue.has_value() && !epilogueDefinition.has_value()) {
        VexaImplementation::ExpressionDefinition definition = epilogueNames().makeDefinition(*s.epilogue, auxiliaryNames);
        validateEpilogueShapePreserving(definition);
        epilogueDefinition = std::move(definition);
    }
    j["epilogue"] = epilogueDefinition.has_value() ? epilogueDefinition->architectureJson() : json(nullptr);
    j["epilogue_inputs"] = epilogueInputsJson(s.epilogueInputs);
    if (featureOutputs.size() != 1)
        throw std::runtime_error("Attention serialization requires one feature output.");
    // Guards the dereference of raggedOutput further down, where the ragged output is written next
    // to the ragged query.
    if (s.raggedQuery.has_value() && !raggedOutput.has_value())
        throw std::runtime_error("Attention ragged-query serialization requires a logical RaggedTensor output.");
    // The query is taken from the layer's input interface, whereas key and value come from the
    // settings.
    const Interface inputs = getInputInterface(0);
    j["query_input"] = inputs.at("query_input").architectureJson();
    j["key_input"] = s.key.architectureJson();
    j["value_input"] = s.value.architectureJson();
    if (s.residual.has_value())
        j["residual_input"] = s.residual->architectureJson();
    if (s.scoreBias.has_value())
        j["score_bias_input"] = s.scoreBias->architectureJson();
    // The two length tensors go together: the query's presence decides, and value() throws if the
    // key/value lengths are not set. The loader likewise refuses one without the other.
    if (s.querySequenceLengths.has_value()) {
        j["query_sequence_lengths_input"] = s.querySequenceLengths->architectureJson();
        j["key_value_sequence_lengths_input"] = s.keyValueSequenceLengths.value().architectureJson();
    }
    if (s.queryRopePositionOffsets.has_value())
        j["query_rope_position_offsets_input"] = s.queryRopePositionOffsets->architectureJson();
    if (s.keyRopePositionOffsets.has_value())
        j["key_rope_position_offsets_input"] = s.keyRopePositionOffsets->architectureJson();
    if (s.raggedQuery.has_value()) {
        j["ragged_query_input"] = s.raggedQuery->architectureJson();
        j["ragged_feature_output"] = raggedOutput->architectureJson();
    }
    // Key and value are ragged together, so the key's presence stands for both, and value() throws
    // if the ragged value is absent.
    if (s.raggedKey.has_value()) {
        j["ragged_key_input"] = s.raggedKey->architectureJson();
        j["ragged_value_input"] = s.raggedValue.value().architectureJson();
    }
    if (s.raggedResidual.has_value())
        j["ragged_residual_input"] = s.raggedResidual->architectureJson();
    j["feature_output"] = featureOutputs.front().architectureJson();
    // Only the inner "parameters" member is kept, so the entries sit directly under this key, as
    // the loader expects when it walks them.
    j["parameters"] = getParametersArchitectureJson(false).at("parameters");
    return j;
}

// The loader checks the file's structure in its own words, then runs the builder's configuration
// rules over the settings it read (Note [Loaded attention settings are checked]).
void Attention::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    if (version != "2.0.0")
        throw std::runtime_error("Unsupported version in Attention::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != "attention")
        throw std::runtime_error("Layer type mismatch in Attention::deserialize: " + layerType);
    // Nothing below reads these keys. Without this refusal, a document that describes its rows
    // through them would load with that row information ignored.
    for (const char *removed : {"ragged_offsets_input", "use_separate_ragged_offsets", "use_ragged_offsets",
                                "query_ragged_offsets_input", "key_value_ragged_offsets_input"})
        if (j.contains(removed))
            refuseAttentionJson(std::string("schema 2.0.0 does not support removed raw ragged metadata field: ") +
                                removed + ".");
    if (!j.is_object() || !j.contains("query_input") || !j.contains("key_input") || !j.contains("value_input"))
        refuseAttentionJson("schema 2.0.0 requires query_input, key_input, and value_input.");

    Builder b;
    b._network = network;
    // Kept as a local besides the builder's field because later checks compare ids, types and
    // sizes with it, and create takes it as the layer's input.
    const Tensor query = tensorById(network, j.at("query_input"));
    b._queryInput = query;
    b._keyInput = tensorById(network, j.at("key_input"));
    b._valueInput = tensorById(network, j.at("value_input"));
    b._residualInput = optionalTensor(network, j, "use_residual", "residual_input");
    b._scoreBiasInput = optionalTensor(network, j, "use_score_bias", "score_bias_input");

    // Bindings are collected in document order. Each name is checked and must be unique, because
    // the epilogue expression finds its inputs by name and two tensors under one name would be
    // ambiguous.
    if (j.contains("epilogue_inputs")) {
        if (!j.at("epilogue_inputs").is_array())
            refuseAttentionJson("epilogue_inputs must be an array.");
        for (const json &entry : j.at("epilogue_inputs")) {
            if (!entry.is_object() || !entry.contains("name") || !entry.contains("tensor"))
                refuseAttentionJson("epilogue_inputs entries must contain name and tensor fields.");
            const std::string name = entry.at("name").get<std::string>();
            validateEpilogueAuxInputName(name);
            for (const EpilogueBinding &binding : b._epilogueInputs)
                if (binding.first == name)
                    refuseAttentionJson("serialized epilogue input name is duplicated: " + name + ".");
            b._epilogueInputs.emplace_back(name, tensorById(network, entry.at("tensor")));
        }
    }
    // Taken only after all bindings have been read, since the epilogue's definition is validated
    // against this list and converted with it.
    const std::vector<std::string> auxiliaryNames = b.epilogueInputNames();
    if (j.contains("epilogue") && !j.at("epilogue").is_null()) {
        const VexaImplementation::ExpressionDefinition definition =
            VexaImplementation::ExpressionDefinition::deserialize(j.at("epilogue"), false, "", "");
        // Validation comes before the conversion to an expression, so a definition whose input or
        // output names do not fit the layer, or that would change the output's shape, never
        // reaches the builder.
        LayerEpilogue::validateDefinition(definition, epilogueNames().primaryInputName, auxiliaryNames,
                                          epilogueNames().primaryOutputName, "Attention");
        validateEpilogueShapePreserving(definition);
        b._epilogue = epilogueNames().expressionFromDefinition(definition, auxiliaryNames);
    } else if (!auxiliaryNames.empty()) {
        // Inputs without an epilogue would have nothing to read them, so the document contradicts
        // itself.
        refuseAttentionJson("serialized epilogue_inputs require a non-null epilogue expression.");
    }
    // Any one of the three signs demands the full pair. A document with only
    // query_sequence_lengths_input is refused, even when the flag is absent.
    if (j.value("use_sequence_lengths", false) || j.contains("query_sequence_lengths_input") ||
        j.contains("key_value_sequence_lengths_input")) {
        if (!j.contains("query_sequence_lengths_input") || !j.contains("key_value_sequence_lengths_input"))
            refuseAttentionJson("deserialize missing query_sequence_lengths_input/key_value_sequence_lengths_input.");
        b._querySequenceLengthsInput = tensorById(network, j.at("query_sequence_lengths_input"));
        b._keyValueSequenceLengthsInput = tensorById(network, j.at("key_value_sequence_lengths_input"));
    }
    b._queryRopePositionOffsetsInput =
        optionalTensor(network, j, "use_query_rope_position_offsets", "query_rope_position_offsets_input");
    b._keyRopePositionOffsetsInput =
        optionalTensor(network, j, "use_key_rope_position_offsets", "key_rope_position_offsets_input");

    // For ragged inputs the flag decides, unlike the optional tensors above: a ragged_query_input
    // without query_ragged=true is an error and does not switch the mode on.
    const bool queryRagged = j.value("query_ragged", false);
    if (queryRagged) {
        if (!j.contains("ragged_query_input") || !j.contains("ragged_feature_output"))
            refuseAttentionJson("deserialize ragged query mode requires ragged_query_input and ragged_feature_output.");
        b._raggedQueryInput = raggedTensorFrom(network, j, "ragged_query_input");
        // query_input and the ragged query's values must be the same tensor, compared by id and
        // not by shape. Two tensors of equal size would otherwise pass, and the layer would have
        // two different queries.
        if (b._raggedQueryInput->getValues().getOriginalId() != query.getOriginalId())
            refuseAttentionJson("serialized ragged_query_input values do not match query_input.");
    } else if (j.contains("ragged_query_input")) {
        refuseAttentionJson("serialized ragged_query_input requires query_ragged=true.");
    }
    const bool keyValueRagged = j.value("key_value_ragged", false);
    if (!keyValueRagged && (j.contains("ragged_key_input") || j.contains("ragged_value_input")))
        refuseAttentionJson("serialized ragged key/value metadata requires key_value_ragged=true.");
    if (keyValueRagged) {
        if (!j.contains("ragged_key_input") || !j.contains("ragged_value_input"))
            refuseAttentionJson("deserialize ragged key/value mode requires ragged_key_input and ragged_value_input.");
        b._raggedKeyInput = raggedTensorFrom(network, j, "ragged_key_input");
        b._raggedValueInput = raggedTensorFrom(network, j, "ragged_value_input");
        if (b._raggedKeyInput->getValues().getOriginalId() != b._keyInput->getOriginalId() ||
            b._raggedValueInput->getValues().getOriginalId() != b._valueInput->getOriginalId())
            refuseAttentionJson("serialized ragged key/value values do not match key_input/value_input.");
        // Row r of the key has to line up with row r of the value. Equal batch size and capacity
        // do not ensure this: rows of 2 and 3 and rows of 3 and 2 both give batch 2 and total 5.
        // Hence the partition itself must be shared.
        if (b._raggedKeyInput->getBatchSize() != b._raggedValueInput->getBatchSize() ||
            b._raggedKeyInput->getMaxTotalValues() != b._raggedValueInput->getMaxTotalValues() ||
            !b._raggedKeyInput->sharesPartitionWith(*b._raggedValueInput))
            refuseAttentionJson(
                "serialized ragged key and value inputs must use the exact same row partition and capacity.");
        // Applies only when both sides are ragged. With a dense query there is no second row count
        // to compare at this point.
        if (queryRagged && b._raggedQueryInput->getBatchSize() != b._raggedKeyInput->getBatchSize())
            refuseAttentionJson("serialized ragged query and key/value inputs must have the same logical batch size.");
    }
    if (j.contains("ragged_residual_input")) {
        b._raggedResidualInput = raggedTensorFrom(network, j, "ragged_residual_input");
        // Depends on residual_input having been read earlier. The first test also protects the
        // dereference in the second, and refuses a ragged residual that has no plain counterpart.
        if (!b._residualInput.has_value() ||
            b._raggedResidualInput->getValues().getOriginalId() != b._residualInput->getOriginalId())
            refuseAttentionJson("serialized ragged_residual_input values do not match residual_input.");
    }
    // Unlike the inputs, the output is rebuilt from its stored description and not looked up in
    // the network. It is checked against the query and the output features below before create
    // receives it.
    const Tensor featureOutput = Tensor::deserialize(j.at("feature_output"));

    // Must come before the size checks, which index the dimensions directly. The pairs hold
    // pointers into the builder's fields, so no tensor is copied.
    for (const auto &[tensor, name] : {std::pair{&*b._queryInput, "query_input"}, std::pair{&*b._keyInput, "key_input"},
                                       std::pair{&*b._valueInput, "value_input"}})
        if (tensor->getDimensions().size() != 2)
            refuseAttentionJson(std::string(name) + " must have rank 2 [sequence, features] at the API level.");
    if (b._keyInput->getDimensions()[0] != b._valueInput->getDimensions()[0])
        refuseAttentionJson("serialized key_input and value_input must have the same sequence length.");
    if (b._keyInput->getDataType() != query.getDataType() || b._valueInput->getDataType() != query.getDataType())
        refuseAttentionJson("serialized query/key/value inputs must use the same dtype.");

    // The head sizes, output features and has_bias are mandatory, because no default could fit the
    // stored weights. The options from use_rope on mostly fall back to a neutral value when
    // absent.
    b._numHeads = VexaImplementation::checkedJsonMember<uint32_t>(j, "num_heads", kDocument);
    b._numKeyValueHeads =
        VexaImplementation::checkedJsonMember<uint32_t>(j, "num_key_value_heads", kDocument);
    b._headDim = VexaImplementation::checkedJsonMember<uint32_t>(j, "head_dim", kDocument);
    b._valueDim = VexaImplementation::checkedJsonMember<uint32_t>(j, "value_dim", kDocument);
    b._outputFeatures =
        VexaImplementation::checkedJsonMember<uint32_t>(j, "output_features", kDocument);
    b._hasBias = j.at("has_bias").get<bool>();
    b._useRope = j.value("use_rope", false);
    b._ropeInPlace = j.value("rope_in_place", false);
    // Must precede the two offsets, which dereference these options for their fallback. The field
    // is therefore set even when RoPE is off. With position_offset 5 and neither separate key
    // present, query and key both get 5.
    b._ropeOptions = j.contains("rope_options") ? ropeOptionsFrom(j.at("rope_options")) : RotaryPositionEmbeddingOptions{};
    b._queryRopePositionOffset = VexaImplementation::checkedJsonMemberOr(j, "rope_query_position_offset", b._ropeOptions->position_offset, kDocument);
    b._keyRopePositionOffset = VexaImplementation::checkedJsonMemberOr(j, "rope_key_position_offset", b._ropeOptions->position_offset, kDocument);
    b._maskKind = attentionMaskKindFromName(j.value("mask_kind", std::string("none")), "Unknown Attention mask kind: ");
    b._diagonalLeftBound = VexaImplementation::checkedJsonMemberOr(j, "diagonal_left_bound", int64_t{0}, kDocument);
    b._diagonalRightBound = VexaImplementation::checkedJsonMemberOr(j, "diagonal_right_bound", int64_t{0}, kDocument);
    b._useAlibiMask = j.value("use_alibi_mask", false);
    // Null or absent leaves the scale unset, which mirrors how architectureJson writes an unset
    // scale.
    if (j.contains("attention_scale") && !j.at("attention_scale").is_null())
        b._attentionScale = VexaImplementation::checkedJsonMember<double>(j, "attention_scale", kDocument);
    b._dropoutProbability = VexaImplementation::checkedJsonMemberOr(j, "sdpa_dropout_probability", 0.0f, kDocument);
    b._dropoutSeed = VexaImplementation::checkedJsonMemberOr(j, "sdpa_dropout_seed", int64_t{0}, kDocument);
    b._dropoutOffset = VexaImplementation::checkedJsonMemberOr(j, "sdpa_dropout_offset", int64_t{0}, kDocument);
    b._outputDropoutProbability = VexaImplementation::checkedJsonMemberOr(j, "output_dropout_probability", 0.0f, kDocument);
    b._outputDropoutSeed = VexaImplementation::checkedJsonMemberOr(j, "output_dropout_seed", int64_t{0}, kDocument);
    b._weightsDataType = dataTypeFromJson(j.at("weights_data_type"));
    b._computeDataType = dataTypeFromJson(j.at("compute_data_type"));
    b._outputDataType = dataTypeFromJson(j.at("output_data_type"));

    // The zero tests stand first so that the remainder is never taken by zero. Each key/value head
    // serves an equal group of query heads: 8 heads with 2 key/value heads give groups of 4, while
    // 8 with 3 leave a remainder of 2 and are refused.
    if (*b._numHeads == 0 || *b._numKeyValueHeads == 0 || *b._headDim == 0 || *b._valueDim == 0 ||
        *b._outputFeatures == 0 || *b._numHeads % *b._numKeyValueHeads != 0)
        refuseAttentionJson("serialized head/output configuration is invalid.");
    // Key and value were already found equal to the query's type, so comparing the query alone
    // covers all three. An FP16 query with BF16 weights is refused, as is FP32 storage, even
    // though the compute type has to be FP32.
    const DataType type = query.getDataType();
    if (type != *b._outputDataType || type != *b._weightsDataType || (type != DataType::FP16 && type != DataType::BF16) ||
        *b._computeDataType != DataType::FP32)
        refuseAttentionJson(
            "serialized query/key/value, weights, and output storage dtypes must match FP16/BF16 and compute dtype "
            "must be FP32.");
    // The finite test is needed because NaN makes both range comparisons false and would slip
    // through. 0.0 is accepted and 1.0 is refused.
    for (const float p : {*b._dropoutProbability, *b._outputDropoutProbability})
        if (!std::isfinite(p) || p < 0.0f || p >= 1.0f)
            refuseAttentionJson("serialized dropout probabilities must be finite and in [0, 1).");
    if (b._epilogue.has_value() && (b._residualInput.has_value() || *b._outputDropoutProbability > 0.0f))
        refuseAttentionJson("serialized custom epilogue cannot be combined with residual/output dropout.");
    // The one shape that the output, the residual and the epilogue inputs must share. A query of
    // [128, 512] with 256 output features gives [128, 256]. For a ragged query the first number is
    // the packed capacity, not the length of a row.
    const std::vector<uint64_t> outputShape{query.getDimensions()[0], *b._outputFeatures};
    if (featureOutput.getDimensions() != outputShape || featureOutput.getDataType() != *b._outputDataType)
        refuseAttentionJson("serialized feature_output does not match query length/output configuration.");
    if (b._residualInput.has_value()) {
        if (b._residualInput->getDimensions() != outputShape || b._residualInput->getDataType() != *b._outputDataType)
            refuseAttentionJson("serialized residual_input must match feature_output shape and dtype.");
        // A ragged residual without a plain one was refused earlier, so testing inside this block
        // covers every combination that can still occur.
        if (b._raggedResidualInput.has_value() != queryRagged)
            refuseAttentionJson("serialized residual_input must be ragged exactly when the query is ragged.");
    }
    for (const EpilogueBinding &binding : b._epilogueInputs)
        if (binding.second.getDimensions() != outputShape || binding.second.getDataType() != *b._outputDataType)
            refuseAttentionJson("serialized epilogue input '" + binding.first + "' must match feature_output.");
    const bool ragged = queryRagged || keyValueRagged;
    // A ragged side already carries its row lengths in its partition, so explicit lengths would be
    // a second and possibly conflicting source.
    if (ragged && b._querySequenceLengthsInput.has_value())
        refuseAttentionJson("serialized ragged inputs cannot also use explicit sequence lengths.");
    if (ragged && b._scoreBiasInput.has_value())
        refuseAttentionJson(
            "serialized ragged/mixed mode does not support score_bias_input because cuDNN ragged SDPA backward does "
            "not support additive-bias gradients.");
    // Per-row offsets need two things: RoPE to apply them and a row partition to say which
    // positions belong to which row. The two checks that follow test the partition separately for
    // query and key, because one side may be dense.
    if ((b._queryRopePositionOffsetsInput.has_value() || b._keyRopePositionOffsetsInput.has_value()) && !*b._useRope)
        refuseAttentionJson("serialized per-row RoPE position offsets require use_rope=true.");
    if (b._queryRopePositionOffsetsInput.has_value() && !queryRagged)
        refuseAttentionJson("serialized per-row query RoPE position offsets require a ragged query input.");
    if (b._keyRopePositionOffsetsInput.has_value() && !keyValueRagged)
        refuseAttentionJson("serialized per-row key RoPE position offsets require ragged key/value inputs.");
    // The output has one row of features per query row, so it must reuse the query's partition and
    // not merely an equal one. Both ids are compared: the values with feature_output and the
    // offsets with the query's partition token. The key's presence was checked when the ragged
    // query was read.
    if (queryRagged) {
        const json &output = j.at("ragged_feature_output");
        if (VexaImplementation::checkedJsonMember<uint64_t>(
                output.at("values"), "id", kDocument) != featureOutput.getOriginalId() ||
            VexaImplementation::checkedJsonMember<uint64_t>(output.at("offsets"), "id",
                                                            kDocument) !=
                b._raggedQueryInput->getRowPartitionToken().getOriginalId())
            refuseAttentionJson(
                "serialized ragged_feature_output must use feature_output values and the query row partition.");
    }
    // Has to follow every assignment to the builder, since it judges the configuration as a whole.
    // It stands before the parameter loop, so a refused configuration never gets as far as the
    // archive reader.
    runAsStoredFileCheck([&] { b.verifyConfig(); });

    if (!j.contains("parameters") || !j.at("parameters").is_object())
        refuseAttentionJson("parameters must be an object keyed by parameter name.");
    std::vector<std::shared_ptr<ParameterSpecification>> parameters;
    std::set<std::string> names;
    // The names collected are those the rebuilt specifications report, not the JSON keys. An entry
    // filed under "query_weights" does not satisfy the check below if its specification carries
    // another name.
    for (const auto &[name, entry] : j.at("parameters").items()) {
        parameters.push_back(ParameterSpecification::deserialize(entry, archiveReader));
        names.insert(parameters.back()->getName());
    }
    // Four weights are always needed, and has_bias raises the number to eight. This checks
    // presence only; parameters beyond the required ones are passed on to create with the rest.
    std::vector<std::string> required{"query_weights", "key_weights", "value_weights", "output_weights"};
    if (*b._hasBias)
        required.insert(required.end(), {"query_bias", "key_bias", "value_bias", "output_bias"});
    for (const std::string &name : required)
        if (names.count(name) == 0)
            refuseAttentionJson("deserialize did not find required parameter '" + name + "'.");
    // The parameter list is moved from and must not be used after this call. The settings are
    // resolved from the builder only now, after verifyConfig has accepted it.
    create(*network, query, std::move(parameters), b.resolvedSettings(), featureOutput);
}

}  // namespace Vexa
