// The scaled-dot-product attention layer's architecture JSON and its loader.
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"

#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"
#include "DeepLearning/Api/Layers/StoredFileCheck.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::AttentionTensorLayout;
using VexaImplementation::DataType;
using json = nlohmann::json;

namespace {

// Converts a scaled-dot-product attention layer to JSON and rebuilds it from that JSON. Saving
// reads the layer's settings together with input interface 0. Loading fills a Builder field by
// field, looks up the input tensors by id in the network, applies its own checks, runs the
// Builder's configuration rules and hands the result to create() last. The input tensors must
// therefore be in the network before the layer is loaded. The key strings are shared by convention
// between the two directions, so renaming one means changing both.
constexpr const char *kDocument = "Saved ScaledDotProductAttention layer document";

// The comma expression registers the loader as a side effect of initialising this constant, then
// yields true. The string has to equal the layer_type that architectureJson() writes and
// deserialize() compares.
const bool registered =
    (TrainableLayer::register_layer("scaled_dot_product_attention", ScaledDotProductAttention::deserialize), true);

// The position is the contract: index i here, in kFp8SetterNames, in the settings' fp8 array and
// in the pointer array of deserialize() means the same scalar. Reordering one of them alone would
// load a scale into another one's slot.
constexpr const char *kFp8JsonKeys[8] = {"fp8_descale_q_input", "fp8_descale_k_input", "fp8_descale_v_input",
                                         "fp8_descale_s_input", "fp8_scale_s_input",   "fp8_scale_o_input",
                                         "fp8_amax_s_input",    "fp8_amax_o_input"};
// Used just for the error text when a loaded scalar has the wrong type or shape.
constexpr const char *kFp8SetterNames[8] = {"fp8DescaleQInput", "fp8DescaleKInput", "fp8DescaleVInput",
                                            "fp8DescaleSInput", "fp8ScaleSInput",   "fp8ScaleOInput",
                                            "fp8AmaxSInput",    "fp8AmaxOInput"};

[[noreturn]] void refuseScaledDotProductAttentionJson(const std::string &message) {
    throw std::runtime_error("ScaledDotProductAttention deserialize " + message);
}

// Reads nothing but the "id" of the saved reference. Shape and type come from the tensor the
// network holds, not from the description stored beside the id.
Tensor tensorById(Network *network, const json &reference) {
    return network->getApiTensorByOriginalId(VexaImplementation::checkedJsonMember<uint64_t>(
        reference, "id", kDocument));
}

// Rebuilds a ragged tensor from two tensor ids, its values and its row offsets. The key must
// exist, because at() throws before the friendlier check below can run; deserialize() tests for it
// first.
RaggedTensor raggedTensorFrom(Network *network, const json &j, const std::string &key) {
    const json &entry = j.at(key);
    if (!entry.is_object() || !entry.contains("values") || !entry.contains("offsets"))
        refuseScaledDotProductAttentionJson("malformed " + key + ".");
    const Tensor values = tensorById(network, entry.at("values"));
    const Tensor offsets = tensorById(network, entry.at("offsets"));
    // The row bound is optional in the file; when it is absent the tensor is built from values and
    // offsets alone.
    if (entry.contains("max_values_per_row"))
        return RaggedTensor(values, offsets,
                            VexaImplementation::checkedJsonMember<uint64_t>(
                                entry, "max_values_per_row", kDocument));
    return RaggedTensor(values, offsets);
}

}  // namespace

// Extends the base class JSON, so the assignments below add to its fields or replace them. A
// layout other than BHSD or BSHD throws instead of being saved under a wrong name.
json ScaledDotProductAttention::architectureJson() const {
    const Settings &s = _settings;
    json j = TrainableLayer::architectureJson();
    // This version carries separate query_ragged and key_value_ragged flags. For "2.0.0" the
    // loader derives both from use_ragged_input.
    j["version"] = "2.1.0";
    j["layer_type"] = "scaled_dot_product_attention";
    if (s.layout == AttentionTensorLayout::BHSD)
        j["tensor_layout"] = "bhsd";
    else if (s.layout == AttentionTensorLayout::BSHD)
        j["tensor_layout"] = "bshd";
    else
        throw std::runtime_error("Unknown ScaledDotProductAttention tensor layout value.");
    j["mask_kind"] = attentionMaskKindName(s.maskKind, "Unknown ScaledDotProductAttention mask kind value.");
    j["diagonal_left_bound"] = s.diagonalLeftBound;
    j["diagonal_right_bound"] = s.diagonalRightBound;
    j["use_alibi_mask"] = s.useAlibiMask;
    // Null records that no scale was set. The loader treats null like an absent key and leaves the
    // optional empty, which keeps "unset" distinct from any number.
    j["attention_scale"] = s.attentionScale.has_value() ? json(*s.attentionScale) : json(nullptr);
    j["dropout_probability"] = static_cast<double>(s.dropoutProbability);
    j["dropout_seed"] = s.dropoutSeed;
    j["dropout_offset"] = s.dropoutOffset;
    // Whether there is a bias is decided by the presence of its port in the interface, not by a
    // setting.
    const Interface inputs = getInputInterface(0);
    j["use_bias"] = inputs.count("bias") != 0;
    // The query lengths stand for the pair. If they are set without the key/value lengths, the
    // value() call below throws std::bad_optional_access.
    j["use_sequence_lengths"] = s.querySequenceLengths.has_value();
    // Must stay the OR of the two flags that follow, since the loader refuses a file where they
    // disagree. A ragged query with dense key and value gives true, true, false.
    j["use_ragged_input"] = s.raggedQuery.has_value() || s.raggedKey.has_value();
    j["query_ragged"] = s.raggedQuery.has_value();
    j["key_value_ragged"] = s.raggedKey.has_value();
    // The first scalar stands for all eight; the loop below calls value() on each, so a partly
    // filled set throws.
    j["use_fp8_forward_scaling"] = s.fp8[0].has_value();
    j["compute_data_type"] = dataTypeToJson(s.computeDataType);
    j["output_data_type"] = dataTypeToJson(s.outputDataType);
    j["parameters"] = json::object();
    j["query_input"] = inputs.at("query").architectureJson();
    j["key_input"] = inputs.at("key").architectureJson();
    j["value_input"] = inputs.at("value").architectureJson();
    if (inputs.count("bias") != 0)
        j["bias_input"] = inputs.at("bias").architectureJson();
    if (s.querySequenceLengths.has_value()) {
        j["query_sequence_lengths_input"] = s.querySequenceLengths->architectureJson();
        j["key_value_sequence_lengths_input"] = s.keyValueSequenceLengths.value().architectureJson();
    }
    if (s.raggedQuery.has_value())
        j["query_ragged_input"] = s.raggedQuery->architectureJson();
    if (s.raggedKey.has_value()) {
        j["key_ragged_input"] = s.raggedKey->architectureJson();
        j["value_ragged_input"] = s.raggedValue.value().architectureJson();
    }
    if (s.fp8[0].has_value())
        for (size_t i = 0; i < s.fp8.size(); ++i)
            j[kFp8JsonKeys[i]] = s.fp8[i].value().architectureJson();
    j["output"] = getOutput("output", 0).architectureJson();
    return j;
}

// The layer has no weights to put in the archive, so the writer, stream and stamped network go
// unused and the JSON is the whole saved form.
json ScaledDotProductAttention::serialize(vexa_file::TarWriter &, VexaImplementation::Stream, bool,
                                          VexaImplementation::StampedNetwork &) const {
    return architectureJson();
}

// Note [Loaded attention settings are checked]
// A saved layer is trusted by nothing but its file. The loader checks what it read in its own words
// first and then runs the builder's configuration rules over the same settings, reporting a
// violation as std::runtime_error, so a hand-edited archive cannot load a configuration the builder
// would refuse (a NaN scale, a dropout of 1, a bias the attention cannot broadcast).
void ScaledDotProductAttention::deserialize(std::shared_ptr<vexa_file::TarReader> &, const json &j, Network *network) {
    VEXA_CHECK(network != nullptr);
    const std::string version = j.at("version").get<std::string>();
    if (version != "2.0.0" && version != "2.1.0")
        throw std::runtime_error("Unsupported version in ScaledDotProductAttention::deserialize: " + version);
    const std::string layerType = j.at("layer_type").get<std::string>();
    if (layerType != "scaled_dot_product_attention")
        throw std::runtime_error("Layer type mismatch in ScaledDotProductAttention::deserialize: " + layerType);

    // Settings are gathered in a Builder rather than in a layer so that verifyConfig() can judge
    // them exactly as it would a fresh build.
    Builder b;
    b._network = network;
    Tensor query = tensorById(network, j.at("query_input"));
    Tensor key = tensorById(network, j.at("key_input"));
    Tensor value = tensorById(network, j.at("value_input"));
    // Either the flag or the tensor entry turns the bias on. A flag without a tensor is refused,
    // while a tensor with use_bias=false is still loaded.
    if (j.value("use_bias", false) || j.contains("bias_input")) {
        if (!j.contains("bias_input"))
            refuseScaledDotProductAttentionJson("missing bias_input.");
        b._biasInput = tensorById(network, j.at("bias_input"));
    }
    if (j.contains("sequence_lengths_input") || j.contains("ragged_offsets_input") || j.contains("ragged_lengths_input"))
        refuseScaledDotProductAttentionJson(
            "does not support legacy single-metadata fields; use query/key-value sequence lengths or canonical "
            "RaggedTensor inputs.");
    // Any one of the three keys asks for sequence lengths, and from then on both tensors are
    // required.
    if (j.value("use_sequence_lengths", false) || j.contains("query_sequence_lengths_input") ||
        j.contains("key_value_sequence_lengths_input")) {
        if (!j.contains("query_sequence_lengths_input") || !j.contains("key_value_sequence_lengths_input"))
            refuseScaledDotProductAttentionJson(
                "missing query_sequence_lengths_input/key_value_sequence_lengths_input.");
        b._querySequenceLengthsInput = tensorById(network, j.at("query_sequence_lengths_input"));
        b._keyValueSequenceLengthsInput = tensorById(network, j.at("key_value_sequence_lengths_input"));
    }
    if (j.contains("use_ragged_offsets") || j.contains("query_ragged_offsets_input") ||
        j.contains("key_value_ragged_offsets_input") || j.contains("use_separate_ragged_offsets"))
        throw std::runtime_error("ScaledDotProductAttention archives with raw ragged-offset inputs are unsupported; use "
                                 "canonical RaggedTensor inputs.");

    // Presence of the entries supplies the defaults for the flags. Key and value count as ragged
    // only when both are there.
    bool queryRagged = j.contains("query_ragged_input");
    bool keyValueRagged = j.contains("key_ragged_input") && j.contains("value_ragged_input");
    // In "2.0.0" one flag covers both sides, so a mixed call cannot be expressed. In "2.1.0" the
    // explicit flags override the defaults taken from presence.
    if (version == "2.0.0") {
        queryRagged = keyValueRagged = j.value("use_ragged_input", false);
    } else {
        queryRagged = j.value("query_ragged", queryRagged);
        keyValueRagged = j.value("key_value_ragged", keyValueRagged);
    }
    if (queryRagged && !j.contains("query_ragged_input"))
        refuseScaledDotProductAttentionJson("missing canonical RaggedTensor query metadata.");
    if (keyValueRagged && (!j.contains("key_ragged_input") || !j.contains("value_ragged_input")))
        refuseScaledDotProductAttentionJson("missing canonical RaggedTensor key/value metadata.");
    if (j.contains("use_ragged_input") && j.at("use_ragged_input").get<bool>() != (queryRagged || keyValueRagged))
        refuseScaledDotProductAttentionJson("use_ragged_input disagrees with query/key-value ragged metadata.");
    // Ragged entries whose flag is off are refused rather than ignored. This also catches a file
    // holding key_ragged_input alone with no flag: the default is then false, yet the entry
    // exists.
    if (!queryRagged && j.contains("query_ragged_input"))
        refuseScaledDotProductAttentionJson("query_ragged_input requires query_ragged=true.");
    if (!keyValueRagged && (j.contains("key_ragged_input") || j.contains("value_ragged_input")))
        refuseScaledDotProductAttentionJson("ragged key/value metadata requires key_value_ragged=true.");
    // The limit is exclusive: a batch of 4294967295 rows passes and 4294967296 is refused.
    constexpr uint64_t kMaxRaggedBatch = uint64_t{1} << 32;
    if (queryRagged) {
        b._queryRaggedInput = raggedTensorFrom(network, j, "query_ragged_input");
        if (b._queryRaggedInput->getBatchSize() >= kMaxRaggedBatch)
            refuseScaledDotProductAttentionJson(
                "RaggedTensor query batch size exceeds the supported placement batch capacity.");
        b._queryRaggedOffsetsInput = b._queryRaggedInput->getRowPartitionToken();
    }
    if (keyValueRagged) {
        b._keyRaggedInput = raggedTensorFrom(network, j, "key_ragged_input");
        b._valueRaggedInput = raggedTensorFrom(network, j, "value_ragged_input");
        // Only the key's partition token is kept below, and it serves the value as well, so the
        // two must agree before the value's own partition is dropped.
        if (!b._keyRaggedInput->sharesPartitionWith(*b._valueRaggedInput) ||
            b._keyRaggedInput->getBatchSize() != b._valueRaggedInput->getBatchSize())
            refuseScaledDotProductAttentionJson("ragged key/value inputs do not share one logical row partition.");
        if (b._keyRaggedInput->getBatchSize() >= kMaxRaggedBatch)
            refuseScaledDotProductAttentionJson(
                "RaggedTensor key/value batch size exceeds the supported placement batch capacity.");
        b._keyValueRaggedOffsetsInput = b._keyRaggedInput->getRowPartitionToken();
        // Compared only when both sides are ragged, as a dense side has no ragged batch size to
        // compare.
        if (queryRagged && b._queryRaggedInput->getBatchSize() != b._keyRaggedInput->getBatchSize())
            refuseScaledDotProductAttentionJson(
                "ragged query and key/value inputs must have the same logical batch size.");
    }
    if (j.value("use_fp8_forward_scaling", false)) {
        // Pointers to the Builder's optionals in the order of kFp8JsonKeys, which lets one loop
        // fill them by index.
        std::optional<Tensor> *fp8[8] = {&b._fp8DescaleQInput, &b._fp8DescaleKInput, &b._fp8DescaleVInput,
                                         &b._fp8DescaleSInput, &b._fp8ScaleSInput,   &b._fp8ScaleOInput,
                                         &b._fp8AmaxSInput,    &b._fp8AmaxOInput};
        for (size_t i = 0; i < 8; ++i) {
            if (!j.contains(kFp8JsonKeys[i]))
                refuseScaledDotProductAttentionJson(std::string("missing ") + kFp8JsonKeys[i]);
            *fp8[i] = tensorById(network, j.at(kFp8JsonKeys[i]));
            const Tensor &scale = fp8[i]->value();
            if (scale.getDataType() != DataType::FP32 || scale.getDimensions() != std::vector<uint64_t>{1, 1, 1, 1})
                throw std::runtime_error(std::string("ScaledDotProductAttention ") + kFp8SetterNames[i] +
                                         " must have dtype fp32 and shape [1,1,1,1].");
        }
    }
    // Inputs are looked up in the network, but the output is rebuilt from its own description
    // because this layer produces it. It is compared with the computed shape before create()
    // receives it.
    const Tensor output = Tensor::deserialize(j.at("output"));
    const std::string layoutText = j.value("tensor_layout", std::string("bhsd"));
    if (layoutText == "bhsd")
        b._tensorLayout = AttentionTensorLayout::BHSD;
    else if (layoutText == "bshd")
        b._tensorLayout = AttentionTensorLayout::BSHD;
    else
        throw std::runtime_error("Unknown ScaledDotProductAttention tensor layout: " + layoutText);
    // An absent tensor_layout defaults to "bhsd" above, so a ragged file has to name "bshd"
    // explicitly to get past this.
    if ((queryRagged || keyValueRagged) && *b._tensorLayout != AttentionTensorLayout::BSHD)
        refuseScaledDotProductAttentionJson("mixed/ragged inputs require BSHD token-major layout.");
    b._maskKind = attentionMaskKindFromName(j.value("mask_kind", std::string("none")),
                                            "Unknown ScaledDotProductAttention mask kind: ");
    b._diagonalLeftBound = VexaImplementation::checkedJsonMemberOr(j, "diagonal_left_bound", int64_t{0}, kDocument);
    b._diagonalRightBound = VexaImplementation::checkedJsonMemberOr(j, "diagonal_right_bound", int64_t{0}, kDocument);
    b._useAlibiMask = j.value("use_alibi_mask", false);
    if (j.contains("attention_scale") && !j.at("attention_scale").is_null())
        b._attentionScale = VexaImplementation::checkedJsonMember<double>(j, "attention_scale", kDocument);
    b._dropoutProbability = VexaImplementation::checkedJsonMemberOr(j, "dropout_probability", 0.0f, kDocument);
    b._dropoutSeed = VexaImplementation::checkedJsonMemberOr(j, "dropout_seed", int64_t{0}, kDocument);
    b._dropoutOffset = VexaImplementation::checkedJsonMemberOr(j, "dropout_offset", int64_t{0}, kDocument);
    b._computeDataType = dataTypeFromJson(j.at("compute_data_type"));
    b._outputDataType = dataTypeFromJson(j.at("output_data_type"));
    b._queryInput = query;
    b._keyInput = key;
    b._valueInput = value;
    if (query.getDataType() != key.getDataType() || query.getDataType() != value.getDataType())
        refuseScaledDotProductAttentionJson("query/key/value tensors must have the same dtype.");
    // Has to come after the last Builder assignment, or the later field would escape the
    // configuration rules.
    runAsStoredFileCheck([&] { b.verifyConfig(); });
    // logicalDims() yields heads, sequence, depth for either layout, without a batch. The output
    // takes heads and sequence from the query and depth from the value. A BSHD query of 10 x 8 x
    // 64 with a value of 12 x 8 x 32 must give {10, 8, 32}; in BHSD order the same call gives {8,
    // 10, 32}.
    const auto qDims = logicalDims(query.getDimensions(), *b._tensorLayout);
    const auto vDims = logicalDims(value.getDimensions(), *b._tensorLayout);
    const std::vector<uint64_t> expected = *b._tensorLayout == AttentionTensorLayout::BHSD
                                               ? std::vector<uint64_t>{qDims[0], qDims[1], vDims[2]}
                                               : std::vector<uint64_t>{qDims[1], qDims[0], vDims[2]};
    if (output.getDataType() != *b._outputDataType || output.getDimensions() != expected)
        refuseScaledDotProductAttentionJson("output tensor does not match configured output dtype/dimensions.");

    (void)create(*network, query, key, value, b._biasInput, b.resolvedSettings(), output);
}

}  // namespace Vexa
