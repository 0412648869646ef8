// Building an emulated graph: global types, tensors and the nodes that produce new tensors.
#include "Libraries/Frontend/FrontendGraphState.h"

#include <memory>
#include <unordered_set>

namespace cudnn_frontend::graph {

using VexaEmulation::FrontendGraphState;
using VexaEmulation::FrontendNode;
using VexaEmulation::FrontendNodeKind;

namespace {

// Joins node name and role, so a node named "ln1" with role "Y" gives "ln1::Y", while an unnamed
// node gives just "Y"; such names can therefore repeat within one graph and are no key for looking
// a tensor up. The tensor is not put into state.tensors as Graph::tensor does: the node's output
// list and the handle returned to the caller keep it alive.
TensorPointer newOutput(FrontendGraphState &state, const std::string &nodeName, const char *role) {
    auto output = std::make_shared<Tensor_attributes>();
    output->set_name(nodeName.empty() ? std::string(role) : nodeName + "::" + role);
    // Results start out virtual, that is, internal to the graph. A caller who wants the values in
    // its own memory clears the flag on the returned handle, which is the same object the node
    // holds.
    output->set_is_virtual(true);
    (void)state;
    return output;
}

// Appends a node with the fields every kind shares and hands it back for the caller to fill in the
// rest. The reference points into state.nodes, so the builders finish with it before another node
// is added; holding it across a second call would rely on the container never moving its elements.
FrontendNode &addNode(FrontendGraphState &state, FrontendNodeKind kind, const std::string &name,
                      std::vector<TensorPointer> inputs, DataType_t computeType) {
    // A new node changes the graph, so an earlier successful validation no longer counts.
    state.validated = false;
    FrontendNode node;
    node.kind = kind;
    node.name = name;
    // Inputs are told apart only by position. Absent optional tensors stay in the list as null
    // pointers so that the ones behind them keep their index.
    node.inputs = std::move(inputs);
    node.computeType = computeType;
    state.nodes.push_back(std::move(node));
    return state.nodes.back();
}

// Records a missing tensor instead of throwing, because the builders return plain handles and have
// no error result. The caller carries on and still adds the node, with a null input, so
// constructionError has to be consulted before the inputs are dereferenced.
void requireInput(FrontendGraphState &state, const TensorPointer &tensor, const char *node, const char *role) {
    // Only the first problem is kept. A later one is often a consequence of it, and overwriting
    // the text would hide the call that went wrong first.
    if (!tensor && state.constructionError.empty())
        state.constructionError = std::string(node) + " node needs its " + role + " tensor.";
}

// Layer, instance and adaptive layer norm share one node shape: forward reads x, scale, bias and
// epsilon and gives y, plus mean and inverse variance when training; backward reads dy, x, scale
// and both saved statistics and gives dx, dscale and dbias.
template <typename Attributes>
std::array<TensorPointer, 3> addStatisticsNormForward(FrontendGraphState &state, FrontendNodeKind kind, const char *label,
                                                      TensorPointer x, TensorPointer scale, TensorPointer bias,
                                                      const Attributes &attributes) {
    // The checks run in argument order, so with both X and scale missing the message names X.
    // Epsilon arrives through the attributes but is as mandatory as the three direct arguments.
    requireInput(state, x, label, "X");
    requireInput(state, scale, label, "scale");
    requireInput(state, bias, label, "bias");
    requireInput(state, attributes.epsilon, label, "epsilon");
    // Input positions are 0 x, 1 scale, 2 bias, 3 epsilon for all three norm kinds; code that
    // reads the node depends on this order.
    auto &node = addNode(state, kind, attributes.name, {x, scale, bias, attributes.epsilon}, attributes.compute_data_type);
    node.phase = attributes.forward_phase;
    // Slots 1 and 2 stay null outside training, which tells the caller that no statistics are
    // produced.
    std::array<TensorPointer, 3> outputs{newOutput(state, attributes.name, "Y"), nullptr, nullptr};
    if (attributes.forward_phase == NormFwdPhase_t::TRAINING) {
        outputs[1] = newOutput(state, attributes.name, "MEAN");
        outputs[2] = newOutput(state, attributes.name, "INV_VARIANCE");
    }
    // All three slots are stored, null ones included, so the mean is output 1 and the inverse
    // variance output 2 in either phase.
    node.outputs.assign(outputs.begin(), outputs.end());
    return outputs;
}

// Counterpart of addStatisticsNormForward for the gradients. Epsilon is not asked for, since the
// saved inverse variance already contains it, and the phase is left at its default because a
// backward pass implies training. Both statistics must come from a forward node built with the
// TRAINING phase; an inference one returns null for them, which is reported here as a missing
// tensor.
template <typename Attributes>
std::array<TensorPointer, 3> addStatisticsNormBackward(FrontendGraphState &state, FrontendNodeKind kind,
                                                       const char *label, TensorPointer dy, TensorPointer x,
                                                       TensorPointer scale, const Attributes &attributes) {
    requireInput(state, dy, label, "DY");
    requireInput(state, x, label, "X");
    requireInput(state, scale, label, "scale");
    requireInput(state, attributes.mean, label, "saved mean");
    requireInput(state, attributes.inv_variance, label, "saved inverse variance");
    // The incoming gradient comes first, so x and scale sit one position later than in the forward
    // node: 0 dy, 1 x, 2 scale, 3 mean, 4 inverse variance.
    auto &node = addNode(state, kind, attributes.name, {dy, x, scale, attributes.mean, attributes.inv_variance},
                         attributes.compute_data_type);
    std::array<TensorPointer, 3> outputs{newOutput(state, attributes.name, "DX"),
                                         newOutput(state, attributes.name, "DSCALE"),
                                         newOutput(state, attributes.name, "DBIAS")};
    node.outputs.assign(outputs.begin(), outputs.end());
    return outputs;
}

// Shared by the three convolution builders, whose attribute types differ but use the same field
// names. Values are copied as given, with no check of their length or range at this point.
template <typename Attributes>
void copyConvolution(FrontendNode &node, const Attributes &attributes) {
    node.prePadding = attributes.pre_padding;
    node.postPadding = attributes.post_padding;
    node.stride = attributes.stride;
    node.dilation = attributes.dilation;
    node.convolutionMode = attributes.math_mode;
}

}  // namespace

// The state exists from construction on, so the methods dereference it without a null check.
Graph::Graph() : state(std::make_unique<FrontendGraphState>()) {}
// Defaulted in this file, where FrontendGraphState is a complete type, as destroying the owned
// state requires.
Graph::~Graph() = default;
// Moving transfers the state and leaves the source without one. A moved-from graph may be
// destroyed or assigned to, but calling its builder methods would dereference null.
Graph::Graph(Graph &&) noexcept = default;
Graph &Graph::operator=(Graph &&) noexcept = default;

// These setters return the graph itself so that calls can be chained.
Graph &Graph::set_io_data_type(DataType_t type) { state->ioType = type; return *this; }
Graph &Graph::set_intermediate_data_type(DataType_t type) { state->intermediateType = type; return *this; }
Graph &Graph::set_compute_data_type(DataType_t type) { state->computeType = type; return *this; }
Graph &Graph::set_name(std::string name) { state->name = std::move(name); return *this; }

// Stores a copy of the attributes: later edits to the caller's object have no effect on the graph,
// whereas edits through the returned handle do, because the graph holds the same object.
TensorPointer Graph::tensor(const Tensor_attributes &attributes) {
    auto added = std::make_shared<Tensor_attributes>(attributes);
    // A tensor declared by the caller is backed by the caller's memory, so the flag is forced off
    // even when the copied attributes had it set.
    added->is_virtual = false;
    state->tensors.push_back(added);
    state->validated = false;
    return added;
}

// A constant known while the graph is built, such as the epsilon of a norm. The value travels in
// the attributes themselves, and the handle can be used wherever a node takes a tensor.
TensorPointer Graph::tensor(float value) {
    auto added = std::make_shared<Tensor_attributes>(value);
    state->tensors.push_back(added);
    state->validated = false;
    return added;
}

std::array<TensorPointer, 3> Graph::layernorm(TensorPointer x, TensorPointer scale, TensorPointer bias,
                                              Layernorm_attributes attributes) {
    // The label serves only for error texts; the node kind is what selects the arithmetic later.
    return addStatisticsNormForward(*state, FrontendNodeKind::LayerNormForward, "Layernorm", x, scale, bias, attributes);
}

std::array<TensorPointer, 3> Graph::layernorm_backward(TensorPointer dy, TensorPointer x, TensorPointer scale,
                                                       Layernorm_backward_attributes attributes) {
    return addStatisticsNormBackward(*state, FrontendNodeKind::LayerNormBackward, "Layernorm backward", dy, x, scale, attributes);
}

// Same pattern as the statistics norms, but without a mean and with an optional bias, hence its
// own body rather than the shared template.
std::array<TensorPointer, 2> Graph::rmsnorm(TensorPointer x, TensorPointer scale, Rmsnorm_attributes attributes) {
    requireInput(*state, x, "Rmsnorm", "X");
    requireInput(*state, scale, "Rmsnorm", "scale");
    requireInput(*state, attributes.epsilon, "Rmsnorm", "epsilon");
    // The bias goes last and is not checked: position 3 is null when the caller gave none, and x,
    // scale and epsilon keep positions 0 to 2 either way.
    auto &node = addNode(*state, FrontendNodeKind::RmsNormForward, attributes.name,
                         {x, scale, attributes.epsilon, attributes.bias}, attributes.compute_data_type);
    node.phase = attributes.forward_phase;
    std::array<TensorPointer, 2> outputs{newOutput(*state, attributes.name, "Y"), nullptr};
    // Despite the output's name, the value frontendRmsNormForward saves per row is the reciprocal
    // root mean square; no mean is subtracted.
    if (attributes.forward_phase == NormFwdPhase_t::TRAINING) outputs[1] = newOutput(*state, attributes.name, "INV_VARIANCE");
    node.outputs.assign(outputs.begin(), outputs.end());
    return outputs;
}

// Needs the inverse saved by a training rmsnorm. Neither a mean nor epsilon is passed: the first
// plays no part and the second is already inside the saved value.
std::array<TensorPointer, 3> Graph::rmsnorm_backward(TensorPointer dy, TensorPointer x, TensorPointer scale,
                                                     Rmsnorm_backward_attributes attributes) {
    requireInput(*state, dy, "Rmsnorm backward", "DY");
    requireInput(*state, x, "Rmsnorm backward", "X");
    requireInput(*state, scale, "Rmsnorm backward", "scale");
    requireInput(*state, attributes.inv_variance, "Rmsnorm backward", "saved inverse variance");
    auto &node = addNode(*state, FrontendNodeKind::RmsNormBackward, attributes.name,
                         {dy, x, scale, attributes.inv_variance}, attributes.compute_data_type);
    std::array<TensorPointer, 3> outputs{newOutput(*state, attributes.name, "DX"),
                                         newOutput(*state, attributes.name, "DSCALE"), nullptr};
    // The bias gradient is produced only on request, matching the optional bias of the forward.
    // Otherwise slot 2 is null both in the node and in the returned array.
    if (attributes.with_dbias) outputs[2] = newOutput(*state, attributes.name, "DBIAS");
    node.outputs.assign(outputs.begin(), outputs.end());
    return outputs;
}

std::array<TensorPointer, 3> Graph::instancenorm(TensorPointer x, TensorPointer scale, TensorPointer bias,
                                              Instancenorm_attributes attributes) {
    return addStatisticsNormForward(*state, FrontendNodeKind::InstanceNormForward, "Instancenorm", x, scale, bias, attributes);
}

std::array<TensorPointer, 3> Graph::instancenorm_backward(TensorPointer dy, TensorPointer x, TensorPointer scale,
                                                       Instancenorm_backward_attributes attributes) {
    return addStatisticsNormBackward(*state, FrontendNodeKind::InstanceNormBackward, "Instancenorm backward", dy, x, scale, attributes);
}

std::array<TensorPointer, 3> Graph::adalayernorm(TensorPointer x, TensorPointer scale, TensorPointer bias,
                                              AdaLayernorm_attributes attributes) {
    return addStatisticsNormForward(*state, FrontendNodeKind::AdaLayerNormForward, "AdaLayernorm", x, scale, bias, attributes);
}

std::array<TensorPointer, 3> Graph::adalayernorm_backward(TensorPointer dy, TensorPointer x, TensorPointer scale,
                                                       AdaLayernorm_backward_attributes attributes) {
    return addStatisticsNormBackward(*state, FrontendNodeKind::AdaLayerNormBackward, "AdaLayernorm backward", dy, x, scale, attributes);
}

// Unary form, for modes that read one operand.
TensorPointer Graph::pointwise(TensorPointer a, Pointwise_attributes attributes) {
    requireInput(*state, a, "Pointwise", "IN_0");
    // The second input is stored as an explicit null, so unary and binary nodes both have two
    // entries and the evaluator can test position 1 instead of the list's length.
    auto &node = addNode(*state, FrontendNodeKind::Pointwise, attributes.name, {a, nullptr}, attributes.compute_data_type);
    node.mode = attributes.mode;
    auto output = newOutput(*state, attributes.name, "OUT_0");
    node.outputs = {output};
    return output;
}

// Binary form. A null b is an error here, unlike in the unary overload, where it is the normal
// case. Whether the mode really takes two operands is not examined by either overload.
TensorPointer Graph::pointwise(TensorPointer a, TensorPointer b, Pointwise_attributes attributes) {
    requireInput(*state, a, "Pointwise", "IN_0");
    requireInput(*state, b, "Pointwise", "IN_1");
    auto &node = addNode(*state, FrontendNodeKind::Pointwise, attributes.name, {a, b}, attributes.compute_data_type);
    node.mode = attributes.mode;
    auto output = newOutput(*state, attributes.name, "OUT_0");
    node.outputs = {output};
    return output;
}

// Only the mode is recorded. Which axes are folded is not an argument: it follows from the
// output's extents, which are 1 on each reduced axis, and newOutput sets no extents, so the caller
// has to give them on the returned handle.
TensorPointer Graph::reduction(TensorPointer input, Reduction_attributes attributes) {
    requireInput(*state, input, "Reduction", "X");
    auto &node = addNode(*state, FrontendNodeKind::Reduction, attributes.name, {input}, attributes.compute_data_type);
    node.reductionMode = attributes.mode;
    auto output = newOutput(*state, attributes.name, "Y");
    node.outputs = {output};
    return output;
}

// Takes data, then filter, and keeps that order as inputs 0 and 1.
TensorPointer Graph::conv_fprop(TensorPointer x, TensorPointer w, Conv_fprop_attributes attributes) {
    requireInput(*state, x, "Conv fprop", "X");
    requireInput(*state, w, "Conv fprop", "W");
    auto &node = addNode(*state, FrontendNodeKind::ConvFprop, attributes.name, {x, w}, attributes.compute_data_type);
    copyConvolution(node, attributes);
    auto output = newOutput(*state, attributes.name, "Y");
    node.outputs = {output};
    return output;
}

// Gradient with respect to the data. Its extents cannot be derived from dy and w alone once the
// stride exceeds 1: with kernel 3, stride 2 and no padding, inputs of length 7 and 8 both give an
// output of length 3. The result tensor therefore leaves here without extents.
TensorPointer Graph::conv_dgrad(TensorPointer dy, TensorPointer w, Conv_dgrad_attributes attributes) {
    requireInput(*state, dy, "Conv dgrad", "DY");
    requireInput(*state, w, "Conv dgrad", "W");
    auto &node = addNode(*state, FrontendNodeKind::ConvDgrad, attributes.name, {dy, w}, attributes.compute_data_type);
    copyConvolution(node, attributes);
    auto output = newOutput(*state, attributes.name, "DX");
    node.outputs = {output};
    return output;
}

// Gradient with respect to the filter. Input 1 is the data x here, whereas conv_dgrad has the
// filter in that place, so code reading the inputs must go by the node kind.
TensorPointer Graph::conv_wgrad(TensorPointer dy, TensorPointer x, Conv_wgrad_attributes attributes) {
    requireInput(*state, dy, "Conv wgrad", "DY");
    requireInput(*state, x, "Conv wgrad", "X");
    auto &node = addNode(*state, FrontendNodeKind::ConvWgrad, attributes.name, {dy, x}, attributes.compute_data_type);
    copyConvolution(node, attributes);
    auto output = newOutput(*state, attributes.name, "DW");
    node.outputs = {output};
    return output;
}

// Only Q, K and V are mandatory. The nine tensors taken from the attributes may be null and still
// occupy their positions, from bias at 3 to the dropout scale at 11, so a new optional input
// belongs at the end of the list.
std::array<TensorPointer, 2> Graph::sdpa(TensorPointer q, TensorPointer k, TensorPointer v, SDPA_attributes attributes) {
    requireInput(*state, q, "SDPA", "Q");
    requireInput(*state, k, "SDPA", "K");
    requireInput(*state, v, "SDPA", "V");
    auto &node = addNode(*state, FrontendNodeKind::SdpaForward, attributes.name,
                         {q, k, v, attributes.bias, attributes.seq_len_q, attributes.seq_len_kv, attributes.page_table_k,
                          attributes.page_table_v, attributes.dropout_seed, attributes.dropout_offset, attributes.dropout_mask,
                          attributes.dropout_scale},
                         attributes.compute_data_type);
    auto &a = node.attention;
    // Remembers whether a scale was given at all, because the fallback of 1.0 stored next to it
    // cannot be told from an explicit 1.0.
    a.scaleSet = attributes.attn_scale.has_value();
    a.scale = attributes.attn_scale.value_or(1.0f);
    a.alignment = attributes.diagonal_alignment;
    a.leftBound = attributes.left_bound;
    a.rightBound = attributes.right_bound;
    a.alibi = attributes.alibi_mask;
    a.padding = attributes.padding_mask;
    a.maxSeqLenKv = attributes.max_seq_len_kv;
    a.dropoutProbability = attributes.dropout_probability;
    std::array<TensorPointer, 2> outputs{newOutput(*state, attributes.name, "O"), nullptr};
    // Stats has to be requested here if gradients are wanted later, since sdpa_backward reports an
    // error when it is missing.
    if (attributes.generate_stats) outputs[1] = newOutput(*state, attributes.name, "Stats");
    node.outputs.assign(outputs.begin(), outputs.end());
    return outputs;
}

// Takes the forward's inputs again together with its O and Stats. Bias, sequence lengths, masks
// and dropout settings are not remembered from the forward node, so the caller must repeat them
// here or the gradients belong to a different function.
std::array<TensorPointer, 3> Graph::sdpa_backward(TensorPointer q, TensorPointer k, TensorPointer v, TensorPointer o, TensorPointer dO,
                                                  TensorPointer stats, SDPA_backward_attributes attributes) {
    requireInput(*state, q, "SDPA backward", "Q");
    requireInput(*state, k, "SDPA backward", "K");
    requireInput(*state, v, "SDPA backward", "V");
    requireInput(*state, o, "SDPA backward", "O");
    requireInput(*state, dO, "SDPA backward", "dO");
    requireInput(*state, stats, "SDPA backward", "Stats");
    // The positions differ from the forward node: O, dO and Stats take 3 to 5, which moves the
    // bias to 6, the sequence lengths to 7 and 8, and the dropout seed and offset to 9 and 10.
    auto &node = addNode(*state, FrontendNodeKind::SdpaBackward, attributes.name,
                         {q, k, v, o, dO, stats, attributes.bias, attributes.seq_len_q, attributes.seq_len_kv, attributes.dropout_seed,
                          attributes.dropout_offset},
                         attributes.compute_data_type);
    auto &a = node.attention;
    a.scaleSet = attributes.attn_scale.has_value();
    a.scale = attributes.attn_scale.value_or(1.0f);
    a.alignment = attributes.diagonal_alignment;
    a.leftBound = attributes.left_bound;
    a.rightBound = attributes.right_bound;
    a.alibi = attributes.alibi_mask;
    a.padding = attributes.padding_mask;
    // Probability, seed and offset must equal the forward's, because the kept elements are
    // recomputed from them rather than stored.
    a.dropoutProbability = attributes.dropout_probability;
    std::array<TensorPointer, 3> outputs{newOutput(*state, attributes.name, "dQ"), newOutput(*state, attributes.name, "dK"),
                                         newOutput(*state, attributes.name, "dV")};
    // The bias gradient is a tensor the caller created and passed in the attributes. It becomes
    // the node's fourth output, null when not wanted, and is not part of the returned array.
    node.outputs = {outputs[0], outputs[1], outputs[2], attributes.dbias};
    // The caller supplied this tensor to receive values, so it must be written to memory and
    // cannot remain internal to the graph.
    if (attributes.dbias) attributes.dbias->set_is_virtual(false);
    return outputs;
}

// Attention on quantised tensors: besides Q, K and V it needs a descale factor for each of them
// and for the scores, plus scale factors for the scores and the output.
std::array<TensorPointer, 4> Graph::sdpa_fp8(TensorPointer q, TensorPointer k, TensorPointer v, TensorPointer descale_q,
                                             TensorPointer descale_k, TensorPointer descale_v, TensorPointer descale_s,
                                             TensorPointer scale_s, TensorPointer scale_o, SDPA_fp8_attributes attributes) {
    const char *label = "SDPA FP8";
    // Holds pointers to the parameters, which avoids copying nine shared pointers, and pairs each
    // with its name. The order decides which missing tensor gets reported.
    const std::pair<const TensorPointer *, const char *> required[] = {
        {&q, "Q"}, {&k, "K"}, {&v, "V"}, {&descale_q, "descale_q"}, {&descale_k, "descale_k"}, {&descale_v, "descale_v"},
        {&descale_s, "descale_s"}, {&scale_s, "scale_s"}, {&scale_o, "scale_o"}};
    for (const auto &[tensor, role] : required) requireInput(*state, *tensor, label, role);
    // The sequence lengths are the only optional inputs and sit at 3 and 4, ahead of the scaling
    // factors at 5 to 10.
    auto &node = addNode(*state, FrontendNodeKind::SdpaFp8Forward, attributes.name,
                         {q, k, v, attributes.seq_len_q, attributes.seq_len_kv, descale_q, descale_k, descale_v, descale_s, scale_s,
                          scale_o},
                         attributes.compute_data_type);
    auto &a = node.attention;
    a.scaleSet = attributes.attn_scale.has_value();
    a.scale = attributes.attn_scale.value_or(1.0f);
    a.alignment = attributes.diagonal_alignment;
    // Just the right bound is taken over; left bound, ALiBi and dropout keep the node's defaults
    // in this variant.
    a.rightBound = attributes.right_bound;
    a.padding = attributes.padding_mask;
    // The two Amax outputs are always produced, and only Stats at slot 1 depends on the
    // attributes. Keeping that slot when it is null leaves Amax_S at 2 and Amax_O at 3.
    std::array<TensorPointer, 4> outputs{newOutput(*state, attributes.name, "O"), nullptr, newOutput(*state, attributes.name, "Amax_S"),
                                         newOutput(*state, attributes.name, "Amax_O")};
    if (attributes.generate_stats) outputs[1] = newOutput(*state, attributes.name, "Stats");
    node.outputs.assign(outputs.begin(), outputs.end());
    return outputs;
}

std::array<TensorPointer, 7> Graph::sdpa_fp8_backward(TensorPointer q, TensorPointer k, TensorPointer v, TensorPointer o,
                                                      TensorPointer dO, TensorPointer stats, TensorPointer descale_q,
                                                      TensorPointer descale_k, TensorPointer descale_v, TensorPointer descale_o,
                                                      TensorPointer descale_dO, TensorPointer descale_s, TensorPointer descale_dP,
                                                      TensorPointer scale_s, TensorPointer scale_dQ, TensorPointer scale_dK,
                                                      TensorPointer scale_dV, TensorPointer scale_dP,
                                                      SDPA_fp8_backward_attributes attributes) {
    const char *label = "SDPA FP8 backward";
    // This list and the roles below run in parallel, 18 entries each in the same order; an input
    // added to one must be added to the other at the same place. The order is also the node's
    // input layout.
    std::vector<TensorPointer> inputs{q,         k,         v,          o,         dO,       stats,    descale_q, descale_k, descale_v,
                                      descale_o, descale_dO, descale_s, descale_dP, scale_s, scale_dQ, scale_dK,  scale_dV,  scale_dP};
    const char *roles[] = {"Q",         "K",          "V",         "O",          "dO",      "Stats",    "descale_q", "descale_k", "descale_v",
                           "descale_o", "descale_dO", "descale_s", "descale_dP", "scale_s", "scale_dQ", "scale_dK",  "scale_dV",  "scale_dP"};
    // Every input is mandatory here, Stats included. The loop has to come before the node is
    // added, because the list is moved into it afterwards.
    for (size_t i = 0; i < inputs.size(); ++i) requireInput(*state, inputs[i], label, roles[i]);
    auto &node = addNode(*state, FrontendNodeKind::SdpaFp8Backward, attributes.name, std::move(inputs), attributes.compute_data_type);
    auto &a = node.attention;
    a.scaleSet = attributes.attn_scale.has_value();
    a.scale = attributes.attn_scale.value_or(1.0f);
    a.alignment = attributes.diagonal_alignment;
    a.rightBound = attributes.right_bound;
    // Three gradients followed by four Amax values, one for each gradient and one for dP, all of
    // them produced unconditionally.
    std::array<TensorPointer, 7> outputs{newOutput(*state, attributes.name, "dQ"),      newOutput(*state, attributes.name, "dK"),
                                         newOutput(*state, attributes.name, "dV"),      newOutput(*state, attributes.name, "Amax_dQ"),
                                         newOutput(*state, attributes.name, "Amax_dK"), newOutput(*state, attributes.name, "Amax_dV"),
                                         newOutput(*state, attributes.name, "Amax_dP")};
    node.outputs.assign(outputs.begin(), outputs.end());
    return outputs;
}

}  // namespace cudnn_frontend::graph
