// Serialization of an emulated graph: the whole graph (types, tensors, nodes) and the plan it
// executes, as JSON bytes; deserializing them into an empty graph gives a graph ready to execute.
#include "Libraries/Frontend/FrontendEngines.h"
#include "Libraries/Frontend/FrontendGraphState.h"
#include "Libraries/LibraryHandles.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

namespace cudnn_frontend::graph {

using VexaEmulation::FrontendGraphState;
using VexaEmulation::FrontendNode;
using VexaEmulation::FrontendNodeKind;
using VexaEmulation::FrontendPlan;
using Json = nlohmann::json;

namespace {

// Turns a graph with a built plan into JSON bytes and back. Tensors are written once in a table
// and named elsewhere by uid, so loading first creates the tensors and then links ragged offsets,
// graph inputs and node operands through a uid map. The loader fills a separate state, checks the
// plan against the engines, validates the graph and replaces the current state only at the end, so
// a refused load leaves the graph as it was. Both directions must agree on keys and on the integer
// values of the enums.
constexpr const char *formatName = "vexa-emulated-graph";
// Compared for equality on load, so data of version 2 is refused. Raise it when a required key is
// added, since the loader throws on a missing one, or when stored enum values change meaning.
constexpr int formatVersion = 3;  // 3: nodes record their reduction mode

// `scalar` and `ragged_offset` are written only when set, and the loader tests for their presence.
// The ragged offset is stored as a uid because it is itself a tensor of the table.
Json tensorJson(const Tensor_attributes &t) {
    Json j{{"name", t.name}, {"uid", t.uid},           {"dim", t.dim},
           {"stride", t.stride}, {"type", static_cast<int>(t.data_type)}, {"virtual", t.is_virtual},
           {"by_value", t.is_pass_by_value}};
    if (t.scalar) j["scalar"] = *t.scalar;
    if (t.ragged_offset) j["ragged_offset"] = t.ragged_offset->uid;
    return j;
}

// An absent operand becomes null instead of being skipped, so the later ones keep their positions:
// a, none, c gives [1, null, 3] for uids 1 and 3.
Json uidList(const std::vector<TensorPointer> &tensors) {
    // An explicit array keeps an empty list as [] rather than null.
    Json list = Json::array();
    for (const auto &t : tensors) list.push_back(t ? Json(t->uid) : Json(nullptr));
    return list;
}

}  // namespace

// Needs both a validated graph and a built plan. Only the executed plan is stored; the other
// candidates are lost in the round trip.
error_t Graph::serialize(std::vector<uint8_t> &data) const {
    if (!state->validated) return {error_code_t::INVALID_VALUE, "Only a validated graph can be serialized."};
    const FrontendPlan *executed = state->executedPlan >= 0 ? &state->plans[state->executedPlan] : nullptr;
    if (executed == nullptr) return {error_code_t::INVALID_VALUE, "Only a graph with a built plan can be serialized."};
    Json j;
    j["format"] = formatName;
    j["version"] = formatVersion;
    j["name"] = state->name;
    j["io"] = static_cast<int>(state->ioType);
    j["intermediate"] = static_cast<int>(state->intermediateType);
    j["compute"] = static_cast<int>(state->computeType);
    Json tensors = Json::array();
    // Each tensor that a node, an input or a ragged offset refers to must be in this table,
    // because the loader rejects a uid it cannot find here.
    for (const auto &t : VexaEmulation::frontendAllTensors(*state)) tensors.push_back(tensorJson(*t));
    j["tensors"] = std::move(tensors);
    Json inputs = Json::array();
    // The entries are dereferenced, so `state->tensors` must hold no null pointer, unlike the
    // operand lists of the nodes.
    for (const auto &t : state->tensors) inputs.push_back(t->uid);
    j["inputs"] = std::move(inputs);
    Json nodes = Json::array();
    for (const auto &node : state->nodes) {
        const auto &a = node.attention;
        // The optional bounds and key-value length are always written, as null when unset, so that
        // zero stays distinct from no value.
        const Json attention{{"scale", a.scale},
                             {"scale_set", a.scaleSet},
                             {"alignment", static_cast<int>(a.alignment)},
                             {"left", a.leftBound ? Json(*a.leftBound) : Json(nullptr)},
                             {"right", a.rightBound ? Json(*a.rightBound) : Json(nullptr)},
                             {"alibi", a.alibi},
                             {"padding", a.padding},
                             {"max_kv", a.maxSeqLenKv ? Json(*a.maxSeqLenKv) : Json(nullptr)},
                             {"dropout", a.dropoutProbability}};
        nodes.push_back({{"kind", static_cast<int>(node.kind)},
                         {"name", node.name},
                         {"in", uidList(node.inputs)},
                         {"out", uidList(node.outputs)},
                         {"phase", static_cast<int>(node.phase)},
                         {"mode", static_cast<int>(node.mode)},
                         {"reduction", static_cast<int>(node.reductionMode)},
                         {"convolution", static_cast<int>(node.convolutionMode)},
                         {"pre", node.prePadding},
                         {"post", node.postPadding},
                         {"stride", node.stride},
                         {"dilation", node.dilation},
                         {"compute", static_cast<int>(node.computeType)},
                         {"attention", attention}});
    }
    j["nodes"] = std::move(nodes);
    // The workspace size could be derived from the engine and knobs; storing it lets the loader
    // detect an engine whose requirements have changed.
    j["plan"] = {{"engine", executed->engineId}, {"knobs", executed->knobs}, {"workspace", executed->workspaceBytes}};
    const std::string text = j.dump();
    data.assign(text.begin(), text.end());
    return {};
}

// Errors come in three groups: a bad handle or non-empty target, malformed or mismatched data, and
// a plan whose engine is absent or fails to build.
error_t Graph::deserialize(cudnnHandle_t handle, const std::vector<uint8_t> &data) {
    if (handle == nullptr || VexaEmulation::cudnnHandles().find(handle) == nullptr)
        return {error_code_t::HANDLE_ERROR, "The cuDNN handle is null or destroyed."};
    if (!state->nodes.empty() || !state->tensors.empty())
        return {error_code_t::INVALID_VALUE, "A serialized graph can only be loaded into an empty graph."};
    // Everything is read into this local, so each early return below discards a partial load
    // without touching `*state`.
    FrontendGraphState loaded;
    try {
        const Json j = Json::parse(data.begin(), data.end());
        // Checked before the other fields, so data of another version gets this message rather
        // than one about a missing key.
        if (j.at("format").get<std::string>() != formatName || j.at("version").get<int>() != formatVersion)
            return {error_code_t::UNSUPPORTED_GRAPH_FORMAT, "The data is not a serialized graph of this version."};
        loaded.name = j.at("name").get<std::string>();
        loaded.ioType = static_cast<DataType_t>(j.at("io").get<int>());
        loaded.intermediateType = static_cast<DataType_t>(j.at("intermediate").get<int>());
        loaded.computeType = static_cast<DataType_t>(j.at("compute").get<int>());
        std::unordered_map<int64_t, TensorPointer> byUid;
        for (const auto &t : j.at("tensors")) {
            auto tensor = std::make_shared<Tensor_attributes>();
            tensor->set_name(t.at("name").get<std::string>()).set_uid(t.at("uid").get<int64_t>());
            tensor->dim = t.at("dim").get<std::vector<int64_t>>();
            tensor->stride = t.at("stride").get<std::vector<int64_t>>();
            tensor->data_type = static_cast<DataType_t>(t.at("type").get<int>());
            tensor->is_virtual = t.at("virtual").get<bool>();
            tensor->is_pass_by_value = t.at("by_value").get<bool>();
            if (t.contains("scalar")) tensor->scalar = t.at("scalar").get<float>();
            // Uids are the only links between nodes and tensors, so a repeated one would make
            // those links ambiguous. `emplace` keeps the first entry and reports the second as not
            // inserted.
            if (!byUid.emplace(tensor->uid, tensor).second)
                return {error_code_t::UNSUPPORTED_GRAPH_FORMAT, "The serialized graph repeats a tensor uid."};
        }
        // Null yields an empty pointer, restoring an absent operand. An unknown uid throws, and
        // the handler below turns that into a format error. Shared pointers from one map make all
        // users of a uid share a single tensor.
        auto find = [&](const Json &uid) -> TensorPointer {
            if (uid.is_null()) return nullptr;
            auto it = byUid.find(uid.get<int64_t>());
            if (it == byUid.end()) throw std::out_of_range("unknown tensor uid " + uid.dump());
            return it->second;
        };
        // A second pass is needed because a tensor may name a ragged offset that comes later in
        // the table.
        for (const auto &t : j.at("tensors"))
            if (t.contains("ragged_offset")) byUid.at(t.at("uid").get<int64_t>())->ragged_offset = find(t.at("ragged_offset"));
        for (const auto &uid : j.at("inputs")) loaded.tensors.push_back(find(uid));
        for (const auto &n : j.at("nodes")) {
            FrontendNode node;
            const int kind = n.at("kind").get<int>();
            // The check relies on Reduction being the last kind; one added after it would be
            // refused here until the bound is moved.
            if (kind < 0 || kind > static_cast<int>(FrontendNodeKind::Reduction))
                return {error_code_t::UNSUPPORTED_GRAPH_FORMAT, "The serialized graph holds an unknown node kind."};
            node.kind = static_cast<FrontendNodeKind>(kind);
            node.name = n.at("name").get<std::string>();
            for (const auto &uid : n.at("in")) node.inputs.push_back(find(uid));
            for (const auto &uid : n.at("out")) node.outputs.push_back(find(uid));
            node.phase = static_cast<NormFwdPhase_t>(n.at("phase").get<int>());
            node.mode = static_cast<PointwiseMode_t>(n.at("mode").get<int>());
            node.reductionMode = static_cast<cudnn_frontend::ReductionMode_t>(n.at("reduction").get<int>());
            node.convolutionMode = static_cast<ConvolutionMode_t>(n.at("convolution").get<int>());
            node.prePadding = n.at("pre").get<std::vector<int64_t>>();
            node.postPadding = n.at("post").get<std::vector<int64_t>>();
            node.stride = n.at("stride").get<std::vector<int64_t>>();
            node.dilation = n.at("dilation").get<std::vector<int64_t>>();
            node.computeType = static_cast<DataType_t>(n.at("compute").get<int>());
            const Json &a = n.at("attention");
            node.attention.scale = a.at("scale").get<float>();
            node.attention.scaleSet = a.at("scale_set").get<bool>();
            node.attention.alignment = static_cast<DiagonalAlignment_t>(a.at("alignment").get<int>());
            // Null leaves the optional unset, mirroring the writer; reading null as an int would
            // throw and reject the graph.
            if (!a.at("left").is_null()) node.attention.leftBound = a.at("left").get<int>();
            if (!a.at("right").is_null()) node.attention.rightBound = a.at("right").get<int>();
            node.attention.alibi = a.at("alibi").get<bool>();
            node.attention.padding = a.at("padding").get<bool>();
            if (!a.at("max_kv").is_null()) node.attention.maxSeqLenKv = a.at("max_kv").get<int>();
            node.attention.dropoutProbability = a.at("dropout").get<float>();
            loaded.nodes.push_back(std::move(node));
        }
        FrontendPlan plan;
        const Json &p = j.at("plan");
        plan.engineId = p.at("engine").get<int64_t>();
        plan.knobs = p.at("knobs").get<VexaEmulation::FrontendKnobChoices>();
        plan.workspaceBytes = p.at("workspace").get<int64_t>();
        loaded.plans.push_back(std::move(plan));
    } catch (const std::exception &error) {
        return {error_code_t::UNSUPPORTED_GRAPH_FORMAT, std::string("The serialized graph is malformed: ") + error.what()};
    }
    // The recorded configuration must still be one the engines offer, with the same workspace.
    FrontendPlan &plan = loaded.plans.front();
    const VexaEmulation::FrontendEngine *engine = VexaEmulation::frontendEngine(plan.engineId);
    if (engine == nullptr)
        return {error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED, "No engine has id " + std::to_string(plan.engineId) + "."};
    // Completion works on a copy so that the stored knobs stay available for comparison. If it
    // adds or changes a choice, the stored plan was not a complete configuration and is refused,
    // as is one with a different workspace size.
    VexaEmulation::FrontendKnobChoices knobs = plan.knobs;
    if (auto e = VexaEmulation::completeFrontendKnobs(*engine, knobs); e.is_bad()) return e;
    if (knobs != plan.knobs || VexaEmulation::frontendWorkspaceBytes(*engine, knobs) != plan.workspaceBytes)
        return {error_code_t::UNSUPPORTED_GRAPH_FORMAT, "The serialized plan does not match its engine's configuration."};
    // Stored shapes and node settings go through the same validation function as a graph built by
    // calls, before any of them reaches the live state.
    if (auto e = validateFrontendGraph(loaded); e.is_bad()) return e;
    if (VexaEmulation::frontendEngineFault(plan.engineId) == VexaEmulation::FrontendEngineFault::FailsToBuild)
        return {error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED,
                "Engine " + std::to_string(plan.engineId) + " failed to build its plan."};
    // These flags put the graph where the plan calls would have left it, so workspace queries work
    // without creating or building plans again.
    plan.built = true;
    loaded.operationGraphBuilt = true;
    loaded.plansCreated = true;
    loaded.executedPlan = 0;
    *state = std::move(loaded);
    return {};
}

}  // namespace cudnn_frontend::graph
