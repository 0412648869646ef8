/*
 * Gives each node of an expression its output type, its compute type and the matching backward
 * types. A first pass walks the nodes in index order and puts each result in a list of value types
 * that later nodes read through their parent indices, so a parent must have a lower index than its
 * users. A second pass walks back from the outputs and raises the compute types of producers whose
 * consumers need more precision, keeping those the caller had set. For one operation, the output
 * rule and the logical-input rule are separate functions that share their operand checks. The
 * remaining functions query resolved nodes or check single types.
 */
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Typing/ExpressionDTypes.h"
#include "Utilities/Expression/Typing/OpFamilies.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace VexaImplementation {
namespace {

// Note [Resolution messages]
// The index messages name the function that found the fault; the same check made while computing
// the logical input type names resolveNodeLogicalInputDType instead of resolveNodeOutputDType.
enum class Stage { Output, LogicalInput };

const char *stageName(Stage stage) {
    return stage == Stage::Output ? "resolveNodeOutputDType" : "resolveNodeLogicalInputDType";
}

using TypingFamilies::isConvolutionFamily;
using TypingFamilies::isIntegerOrBool;
using TypingFamilies::isLayoutPassthrough;
using TypingFamilies::isRaggedConv1d;

[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error(message); }

std::string dtypeName(DataType t) {
    const auto code = static_cast<int32_t>(t);
    // Only codes from FP16 to TF32 are looked up by name. Any other code is printed as a number,
    // so a refusal message can be built even for a value outside the enumeration.
    if (code >= static_cast<int32_t>(DataType::FP16) && code <= static_cast<int32_t>(DataType::TF32))
        return TensorDescriptor::getElementTypeName(t);
    return "unknown dtype code " + std::to_string(code);
}

bool isOffsetType(DataType t) { return t == DataType::UINT32 || t == DataType::UINT64; }

bool isInputOp(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }
// Scalar leaves take no part in promotion, so an fp16 tensor plus an F32 constant stays fp16. FILL
// is not among them: its type is promoted like that of a tensor.
bool isScalarLeaf(ExprOp op) { return op == ExprOp::RIN || op == ExprOp::TRIN || op == ExprOp::F32; }

bool isSegmentedReduction(ExprOp op) {
    return op == ExprOp::SEGMENTED_REDUCE_SUM || op == ExprOp::SEGMENTED_REDUCE_MIN ||
           op == ExprOp::SEGMENTED_REDUCE_MAX || op == ExprOp::SEGMENTED_REDUCE_MEAN;
}

bool isScanMinMaxBackward(ExprOp op) {
    return op == ExprOp::SCAN_MIN_BW || op == ExprOp::SCAN_MAX_BW || op == ExprOp::SEG_SCAN_MIN_BW ||
           op == ExprOp::SEG_SCAN_MAX_BW;
}

bool isAttentionBackward(ExprOp op) {
    // Depends on the attention backward operations being numbered contiguously from ATTN_BW_Q to
    // ATTN_BW_BIAS.
    const auto v = static_cast<uint16_t>(op);
    return v >= static_cast<uint16_t>(ExprOp::ATTN_BW_Q) && v <= static_cast<uint16_t>(ExprOp::ATTN_BW_BIAS);
}

// lhs unless a leaf, rhs for two and three operands, aux for three, then the attention side inputs;
// every index is checked against the node count.
std::vector<uint32_t> collectGeneralParents(const ExprNode &n, size_t nodeCount, const char *message) {
    std::vector<uint32_t> parents;
    parents.reserve(4);
    const ExprOp op = n.op;
    if (!exprOpIsLeaf(op))
        parents.push_back(n.lhs);
    if (exprOpIsBinary(op) || exprOpIsTernary(op))
        parents.push_back(n.rhs);
    if (exprOpIsTernary(op))
        parents.push_back(n.aux);
    // The optional bias sits in alpha_node for the forward operation but in beta_node for the
    // backward ones, where alpha_node is a parent with or without a bias.
    if (op == ExprOp::ATTENTION && n.attention_use_bias)
        parents.push_back(n.alpha_node);
    if (isAttentionBackward(op)) {
        parents.push_back(n.alpha_node);
        if (n.attention_use_bias)
            parents.push_back(n.beta_node);
    }
    // Checked once after collecting, so a caller may use the returned indices without a test of
    // its own.
    for (const uint32_t parent : parents)
        if (parent >= nodeCount)
            refuse(message);
    return parents;
}

// Reads value types of a node's parents, checking each index against the node count first.
class ParentTypes {
   public:
    // Keeps references to both vectors, so an instance must not outlive them. The resolvers below
    // create one per call on the stack.
    ParentTypes(const std::vector<ExprNode> &nodes, const std::vector<DataType> &valueDTypes)
        : nodes_(nodes), valueDTypes_(valueDTypes) {}

    void requireInRange(uint32_t index, const std::string &message) const {
        // Tests both vectors because nodes_ and valueDTypes_ come from the caller separately and
        // need not have the same length.
        if (index >= nodes_.size() || index >= valueDTypes_.size())
            refuse(message);
    }
    DataType type(uint32_t index, const std::string &message) const {
        requireInRange(index, message);
        return valueDTypes_[index];
    }
    void requireOffsetType(uint32_t index, const std::string &rangeMessage, const std::string &typeMessage,
                           bool appendName = true) const {
        // The index is checked before the type, so an invalid index gives the range message and
        // never reaches the type list.
        const DataType t = type(index, rangeMessage);
        if (!isOffsetType(t))
            refuse(appendName ? typeMessage + dtypeName(t) : typeMessage);
    }
    // Does no check of its own; call requireInRange for the index first.
    const ExprNode &node(uint32_t index) const { return nodes_[index]; }

    // The general parents (see collectGeneralParents) without the scalar leaves, which broadcast
    // and never promote a type.
    std::vector<uint32_t> generalParents(const ExprNode &n, const char *message) const {
        std::vector<uint32_t> kept;
        // The smaller of the two sizes is the limit, which makes the unchecked reads of nodes_
        // here and of valueDTypes_ in typesOf valid for the indices that are kept.
        for (const uint32_t parent : collectGeneralParents(n, std::min(nodes_.size(), valueDTypes_.size()), message))
            if (!isScalarLeaf(nodes_[parent].op))
                kept.push_back(parent);
        return kept;
    }

    // Expects indices from generalParents, which has already checked them.
    std::vector<DataType> typesOf(const std::vector<uint32_t> &parents) const {
        std::vector<DataType> types;
        types.reserve(parents.size());
        for (const uint32_t parent : parents)
            types.push_back(valueDTypes_[parent]);
        return types;
    }

   private:
    const std::vector<ExprNode> &nodes_;
    const std::vector<DataType> &valueDTypes_;
};

DataType promoteOrFp32(const std::vector<DataType> &types) {
    // The list is empty for a node without parents or with scalar leaves alone, so adding two F32
    // constants gives fp32. Without this case the list promotion would throw.
    return types.empty() ? DataType::FP32 : promoteTensorValueDTypes(types);
}

DataType whereBranchDType(const ExprNode &node, const ParentTypes &parents, Stage stage) {
    const std::string message = std::string("Where node has parent index out of range in ") + stageName(stage) + ".";
    // The condition is only checked for its index here and has no say in the result. Its boolean
    // type is tested in resolveNodeOutputDType.
    parents.requireInRange(node.lhs, message);
    std::vector<DataType> branches;
    for (const uint32_t branch : {node.rhs, node.aux}) {
        parents.requireInRange(branch, message);
        // A scalar branch takes on the type of the other one: an fp16 tensor and an F32 constant
        // give fp16. With two scalar branches the list stays empty and the result is fp32.
        if (!isScalarLeaf(parents.node(branch).op))
            branches.push_back(parents.type(branch, message));
    }
    return promoteWhereBranchDTypes(branches);
}

DataType inputSlotDType(const ExprNode &node, const std::vector<DataType> &inputDTypes, const char *message) {
    if (node.input_slot >= inputDTypes.size())
        refuse(message);
    return inputDTypes[node.input_slot];
}

// The fallback is an ordinary argument and is computed before the call, so the operand checks
// inside it run even when the preset wins.
DataType presetOr(const ExprNode &node, DataType fallback) { return node.output_dtype.value_or(fallback); }

DataType requireMatchingPreset(const ExprNode &node, DataType resolved, const char *message) {
    // For operations that cannot convert while storing: a preset may repeat the derived type but
    // not change it. An absent preset is accepted.
    if (node.output_dtype.has_value() && *node.output_dtype != resolved)
        refuse(message);
    return resolved;
}

// The operand checks that the output and the logical-input rules share for one operation.
void checkSegmentedReductionOperands(const ExprNode &node, const ParentTypes &p, Stage stage) {
    const std::string range =
        std::string("segmented-reduction node has parent index out of range in ") + stageName(stage) + ".";
    // Callers read lhs again after this check, so the range text they pass to that later read
    // cannot surface.
    p.requireInRange(node.lhs, range);
    p.requireOffsetType(node.rhs, range, "segmented-reduction offsets must have UINT32 or UINT64 dtype, received: ");
}

void checkTakeAlongAxisOperands(const ExprNode &node, const ParentTypes &p, Stage stage) {
    const std::string range = std::string("take_along_axis node has parent index out of range in ") + stageName(stage) + ".";
    p.requireInRange(node.lhs, range);
    p.requireOffsetType(node.rhs, range, "take_along_axis indices must have UINT32 or UINT64 dtype, received: ");
}

void checkSegmentedScanOperands(const ExprNode &node, const ParentTypes &p, Stage stage) {
    // For the output stage the lhs text is the one plain SCAN uses, so both kinds of scan report a
    // bad input in the same words.
    p.requireInRange(node.lhs, stage == Stage::Output
                                   ? "Scan node has input index out of range in resolveNodeOutputDType."
                                   : "segmented_scan node has parent index out of range in resolveNodeLogicalInputDType.");
    p.requireOffsetType(node.rhs,
                        stage == Stage::Output
                            ? "segmented_scan offsets node has index out of range in resolveNodeOutputDType."
                            : "segmented_scan node has parent index out of range in resolveNodeLogicalInputDType.",
                        "segmented_scan offsets must have UINT32 or UINT64 dtype, received: ");
}

void checkScanMinMaxBackwardOperands(const ExprNode &node, const ParentTypes &p, Stage stage) {
    const std::string range =
        stage == Stage::Output ? "scan min/max backward node has input index out of range in resolveNodeOutputDType."
                               : "scan min/max backward node has parent index out of range in "
                                 "resolveNodeLogicalInputDType.";
    p.requireInRange(node.lhs, range);
    p.requireInRange(node.rhs, range);
    // The unsegmented forms have no offsets operand, so aux is examined for the two segmented
    // operations alone.
    if (node.op == ExprOp::SEG_SCAN_MIN_BW || node.op == ExprOp::SEG_SCAN_MAX_BW)
        p.requireOffsetType(node.aux,
                            std::string("segmented scan min/max backward offsets node has index out of range in ") +
                                stageName(stage) + ".",
                            "segmented scan min/max backward offsets must have UINT32 or UINT64 dtype, received: ");
}

void checkRaggedValuewiseExtentOperands(const ExprNode &node, const ParentTypes &p, Stage stage) {
    const std::string range =
        std::string("ragged valuewise extent node has parent index out of range in ") + stageName(stage) + ".";
    p.requireInRange(node.lhs, range);
    p.requireInRange(node.rhs, range);
    // A host extent reads no row-partition tensor, so its carrier may have any type.
    if (node.ragged_runtime_extent_source != RaggedRuntimeExtentSource::HOST_EXTENT)
        p.requireOffsetType(node.rhs, range,
                            "device ragged valuewise extent source must use the canonical UINT32 or UINT64 "
                            "row-partition dtype, received: ");
}

void checkRaggedConv1dOperands(const ExprNode &node, const ParentTypes &p, Stage stage) {
    const std::string range = std::string("ragged Conv1D node has parent index out of range in ") + stageName(stage) + ".";
    p.requireInRange(node.lhs, range);
    // Data and kernel types are not compared here; the callers promote the two. Only the offsets
    // must have a fixed kind of type.
    p.requireInRange(node.rhs, range);
    p.requireOffsetType(node.aux, range, "ragged Conv1D offsets must have UINT32 or UINT64 dtype, received: ");
}

void checkSegmentedBroadcastOperands(const ExprNode &node, const ParentTypes &p, Stage stage) {
    const std::string range =
        std::string("segmented-broadcast node has parent index out of range in ") + stageName(stage) + ".";
    p.requireInRange(node.lhs, range);
    p.requireOffsetType(node.rhs, range, "segmented-broadcast offsets must have UINT32 or UINT64 dtype, received: ");
}

void checkSegReduceMinMaxBackwardOperands(const ExprNode &node, const ParentTypes &p, Stage stage) {
    const std::string range =
        stage == Stage::Output
            ? "segmented reduce-min/max backward node has input index out of range in resolveNodeOutputDType."
            : "segmented reduce-min/max backward node has parent index out of range in resolveNodeLogicalInputDType.";
    p.requireInRange(node.lhs, range);
    p.requireInRange(node.rhs, range);
    p.requireOffsetType(node.aux, range,
                        "segmented reduce-min/max backward offsets must have UINT32 or UINT64 dtype, received: ");
}

void checkRaggedSoftmaxBackwardOperands(const ExprNode &node, const ParentTypes &p, Stage stage) {
    const std::string range =
        std::string("ragged Softmax backward node has parent index out of range in ") + stageName(stage) + ".";
    // Equal types are required, not promoted: fp16 with bf16 is refused here, although promotion
    // would give fp32.
    if (p.type(node.rhs, range) != p.type(node.lhs, range))
        refuse("ragged Softmax backward requires Y and dY to have identical storage dtype.");
    p.requireOffsetType(node.aux, range, "ragged Softmax backward offsets must have UINT32 or UINT64 dtype.", false);
}

// Whether a MATMUL/GEMM operand is stored as FP8 (by its value type or the storage it reads).
bool fp8Operand(uint32_t index, const std::vector<ExprNode> &nodes, const std::vector<DataType> &valueDTypes) {
    if (index >= valueDTypes.size() || index >= nodes.size())
        refuse("MATMUL/GEMM parent node index out of range while resolving FP8 compute policy.");
    const std::optional<DataType> &storage = nodes[index].input_tensor_dtype;
    // The value type alone is not enough. An input stored as fp8 whose output type is preset to
    // fp32 has an fp32 value type, yet its storage is fp8 and it must still count.
    return isFp8Type(valueDTypes[index]) || (storage.has_value() && isFp8Type(*storage));
}

bool fp8MatmulFlag(const ExprNode &node, DataType outputDType, const std::vector<ExprNode> &nodes,
                   const std::vector<DataType> &valueDTypes) {
    // Other operations return before their operand indices are touched. The third operand is
    // examined for GEMM alone, as MATMUL does not use aux here.
    if (node.op != ExprOp::MATMUL && node.op != ExprOp::GEMM)
        return false;
    return fp8Operand(node.lhs, nodes, valueDTypes) || fp8Operand(node.rhs, nodes, valueDTypes) ||
           isFp8Type(outputDType) || (node.op == ExprOp::GEMM && fp8Operand(node.aux, nodes, valueDTypes));
}

void resolveInputNode(ExprNode &node, const std::vector<DataType> &inputDTypes) {
    // The input's stored type comes from the caller's list and is kept in input_tensor_dtype,
    // apart from output_dtype, which may be preset to something else.
    const DataType t = inputSlotDType(node, inputDTypes, "Input slot out of range in resolveExpressionDTypesInPlace.");
    if (!isSupportedFusionFloatingType(t) && !isIntegerOrBool(t))
        refuse("Unsupported input dtype in resolveExpressionDTypesInPlace: " + dtypeName(t));
    node.input_tensor_dtype = t;
    const DataType output = node.output_dtype.value_or(t);
    DataType compute;
    // With two floating types the compute type covers both: storage bf16 with output fp16 gives
    // fp32. If either is an integer or boolean there is nothing to promote, and the preset or the
    // output type is taken as it is.
    if (isSupportedFusionFloatingType(t) && isSupportedFusionFloatingType(output))
        compute = toSupportedComputeDType(node.op, node.compute_dtype.value_or(defaultComputeDType(t, output)));
    else
        compute = node.compute_dtype.value_or(output);
    node.output_dtype = output;
    node.compute_dtype = compute;
    if (!node.backward_output_dtype.has_value())
        node.backward_output_dtype = output;
    // A floating backward preset is brought to a type the operation supports; a preset of another
    // kind is kept. Without a preset the backward pass follows the forward compute type.
    if (node.backward_compute_dtype.has_value()) {
        if (isSupportedFusionFloatingType(*node.backward_compute_dtype))
            node.backward_compute_dtype = toSupportedComputeDType(node.op, *node.backward_compute_dtype);
    } else {
        node.backward_compute_dtype = compute;
    }
}

void resolveCudaKernelNode(ExprNode &node) {
    // The resolver cannot derive the kernel's output type from its inputs, so it has to be set
    // beforehand. The other types default from it and, unlike those of ordinary operations, do not
    // pass through toSupportedComputeDType.
    if (!node.output_dtype.has_value())
        refuse("CudaKernelExpression output node is missing output dtype.");
    if (!node.compute_dtype.has_value())
        node.compute_dtype = node.output_dtype;
    if (!node.backward_output_dtype.has_value())
        node.backward_output_dtype = node.output_dtype;
    if (!node.backward_compute_dtype.has_value())
        node.backward_compute_dtype = node.compute_dtype;
}

void resolveOperationNode(ExprNode &node, const std::vector<ExprNode> &nodes, const std::vector<DataType> &valueDTypes,
                          const std::vector<DataType> &inputDTypes) {
    const ExprOp op = node.op;
    // Both resolvers read the parents' entries in valueDTypes, so the parents must have been
    // resolved already. The first gives the type the node stores, the second the common type of
    // what it reads.
    const DataType y = resolveNodeOutputDType(node, nodes, valueDTypes, inputDTypes);
    const DataType e = resolveNodeLogicalInputDType(node, nodes, valueDTypes, inputDTypes);
    const bool fp8Matmul = fp8MatmulFlag(node, y, nodes, valueDTypes);
    // These run before the presets are used, so an fp8 product asking for bf16 compute is refused
    // and not silently changed.
    validateFp8MatmulComputeRequest(fp8Matmul, node.compute_dtype, "compute");
    validateFp8MatmulComputeRequest(fp8Matmul, node.backward_compute_dtype, "backward compute");

    // Captured before compute_dtype is overwritten, because the fp8 overrides below must know
    // whether the caller had asked for a type.
    const std::optional<DataType> preset = node.compute_dtype;
    DataType c;
    // These operations compute in their output type and disregard a compute preset. SUB joins them
    // only when both its input and output are the same unsigned offset type, which
    // defaultComputeDType would refuse.
    if (op == ExprOp::CAST || op == ExprOp::EMBEDDING_LOOKUP || isLayoutPassthrough(op) || op == ExprOp::BROADCAST_TO ||
        (op == ExprOp::SUB && isOffsetType(e) && e == y))
        c = y;
    else if (op == ExprOp::SCAN || op == ExprOp::SEGMENTED_SCAN)
        c = preset.value_or(y);
    else if (exprOpIsComparison(op))
        c = preset.has_value() ? *preset : (isSupportedFusionFloatingType(e) ? defaultComputeDType(e) : DataType::FP32);
    else if (exprOpIsLogical(op) || op == ExprOp::WHERE)
        c = preset.value_or(e);
    else
        c = preset.has_value() ? *preset : defaultComputeDType(e, y);
    // Promotion alone can pick a narrower type: fp8 with bf16 gives bf16 and MATMUL would keep it,
    // and fp8 with fp16 gives fp16 and a convolution would keep it. Both cases are forced to fp32
    // unless the caller has chosen a type.
    if (!preset.has_value()) {
        if (fp8Matmul)
            c = DataType::FP32;
        else if (isConvolutionFamily(op) && (isFp8Type(e) || isFp8Type(y)))
            c = DataType::FP32;
    }

    node.output_dtype = y;
    // The choice so far is only a request; this maps it to a type the operation can compute in.
    // For a pointwise operation on two fp8_e4m3 values the request is fp8_e4m3 and the result
    // bf16.
    node.compute_dtype = toSupportedComputeDType(op, c);
    if (!node.backward_output_dtype.has_value())
        node.backward_output_dtype = y;
    // Reads node.compute_dtype after it was set above, so without a preset the backward type is
    // the mapped one and not the raw request.
    node.backward_compute_dtype = node.backward_compute_dtype.has_value()
                                      ? toSupportedComputeDType(op, *node.backward_compute_dtype)
                                      : node.compute_dtype;
}

void seedParent(std::vector<std::optional<DataType>> &required, uint32_t parent, DataType cur, const char *message) {
    if (parent >= required.size())
        refuse(message);
    // The bounds check comes first even when cur is an integer type, which the seeding then
    // ignores.
    seedRequiredComputeDType(required[parent], cur);
}

// Note [Raising producer precision]
// See Note [Node dtype resolution]. A node other than a comparison, logical op or WHERE whose
// resolved compute type is not a floating type (an offset SUB, an integer layout op, an index scan,
// a custom kernel with an integer output) has nothing to raise and keeps its type: promoting an
// integer with a floating type is meaningless and would refuse a valid graph.
void propagateMaterializedOutputComputeDTypes(std::vector<ExprNode> &nodes, const std::vector<uint32_t> &outputNodes,
                                              const std::vector<char> &explicitCompute) {
    // For each node, the promotion of the floating types its consumers have asked for so far. An
    // empty slot means that nothing reached from the outputs has asked.
    std::vector<std::optional<DataType>> required(nodes.size());
    for (const uint32_t o : outputNodes) {
        if (o >= nodes.size())
            refuse("Output node index out of range in propagateMaterializedOutputComputeDTypes.");
        // Each output starts with its own compute type as the demand, so the type of an output
        // node is not raised on its own account. Listing a node twice changes nothing.
        const std::optional<DataType> t = nodes[o].compute_dtype.has_value() ? nodes[o].compute_dtype : nodes[o].output_dtype;
        if (t.has_value())
            seedRequiredComputeDType(required[o], *t);
    }
    const char *const parentRange = "Parent node index out of range in propagateMaterializedOutputComputeDTypes.";
    // Going backwards visits consumers before producers, because parents have lower indices. When
    // a node is reached its demand is complete, and one visit per node is enough.
    for (size_t i = nodes.size(); i-- > 0;) {
        if (!required[i].has_value())
            continue;
        ExprNode &node = nodes[i];
        const ExprOp op = node.op;
        // Inputs and constants have nothing below them to raise, and their own types stay as the
        // first pass left them. Scalar parents may therefore be seeded without effect.
        if (isInputOp(op) || op == ExprOp::F32 || op == ExprOp::FILL)
            continue;
        const DataType t = *required[i];
        DataType cur;
        // A compute type set by the caller is not raised, but it still becomes the demand on the
        // parents.
        if (explicitCompute[i]) {
            cur = *node.compute_dtype;
        } else {
            const DataType c = *node.compute_dtype;
            const bool cFloat = isSupportedFusionFloatingType(c);
            // These operations may compute in boolean, which cannot be promoted with a floating
            // type. In that case the demand is taken alone: boolean with a demand of fp32 becomes
            // fp32, while fp16 with a demand of bf16 is promoted to fp32.
            if (exprOpIsComparison(op) || exprOpIsLogical(op) || op == ExprOp::WHERE) {
                const bool tFloat = isSupportedFusionFloatingType(t);
                const DataType requested = cFloat && tFloat ? promoteTensorValueDTypes(c, t) : (tFloat ? t : c);
                node.compute_dtype = toSupportedComputeDType(op, requested);
            } else if (op != ExprOp::CAST && cFloat) {
                // Promotion can land above both types: a node in bf16 with a demand of fp16 ends
                // in fp32. The result is mapped again because the operation may not support the
                // promoted type as it is.
                node.compute_dtype = toSupportedComputeDType(op, promoteTensorValueDTypes(c, t));
            } else if (op == ExprOp::CAST) {
                node.compute_dtype = toSupportedComputeDType(op, c);
            }
            // Read back after the update, so the parents see the raised type and the demand
            // travels on through the graph.
            cur = *node.compute_dtype;
        }

        if (op == ExprOp::CUDA_KERNEL) {
            // Every input of the kernel gets the same demand. If the kernel computes in an integer
            // type, the indices are still checked but nothing is seeded.
            for (const uint32_t input : node.cuda_kernel_input_nodes)
                seedParent(required, input, cur, parentRange);
        } else if (op == ExprOp::CAST) {
            // A cast fixes the precision of everything below it.
        } else if (exprOpIsValueReduction(op) || op == ExprOp::RARGMIN || op == ExprOp::RARGMAX ||
                   isSegmentedReduction(op)) {
            // The accumulator's precision says nothing about how precisely the input must be made.
            const char *message =
                isSegmentedReduction(op)
                    ? "Segmented-reduction parent node index out of range in propagateMaterializedOutputComputeDTypes."
                    : "Reduction parent node index out of range in propagateMaterializedOutputComputeDTypes.";
            if (node.lhs >= nodes.size())
                refuse(message);
            const ExprNode &input = nodes[node.lhs];
            // Seeding the input with its own type keeps it in the walk without raising it: for a
            // sum computed in fp32 over an fp16 product, the product is asked for fp16. With no
            // seed the loop would skip the input and, through it, its parents. Another consumer
            // can still raise it.
            const std::optional<DataType> own = input.compute_dtype.has_value() ? input.compute_dtype : input.output_dtype;
            if (own.has_value())
                seedRequiredComputeDType(required[node.lhs], *own);
        } else if (op == ExprOp::WHERE) {
            // The condition is left out, as its precision does not depend on that of the selected
            // values. A branch is seeded when both its output type and the current type are
            // floating.
            for (const uint32_t branch : {node.rhs, node.aux}) {
                if (branch >= nodes.size())
                    refuse(parentRange);
                const std::optional<DataType> &branchType = nodes[branch].output_dtype;
                if (branchType.has_value() && isSupportedFusionFloatingType(*branchType) &&
                    isSupportedFusionFloatingType(cur))
                    seedParent(required, branch, cur, parentRange);
            }
        } else if (isScanMinMaxBackward(op) || isRaggedConv1d(op) || op == ExprOp::SEG_REDUCE_MIN_BW ||
                   op == ExprOp::SEG_REDUCE_MAX_BW || op == ExprOp::RAGGED_SOFTMAX_BWD) {
            // Both value operands are raised. For the operations here that carry offsets, those
            // are in aux and get no demand.
            seedParent(required, node.lhs, cur, parentRange);
            seedParent(required, node.rhs, cur, parentRange);
        } else if (op == ExprOp::RAGGED_VALUEWISE_EXTENT || op == ExprOp::SEGMENTED_BROADCAST) {
            // The second operand holds offsets or the extent's carrier, not values to be computed
            // more precisely, so the demand stops there.
            seedParent(required, node.lhs, cur, parentRange);
        } else {
            for (const uint32_t parent : collectGeneralParents(node, nodes.size(), parentRange))
                seedParent(required, parent, cur, parentRange);
        }
    }
}

}  // namespace

DataType resolveNodeOutputDType(const ExprNode &node, const std::vector<ExprNode> &nodes,
                                const std::vector<DataType> &valueDTypes, const std::vector<DataType> &inputDTypes) {
    // The result depends on the arguments alone and the node is not changed. A preset output type
    // wins for many operations, must match the derived type for those using requireMatchingPreset,
    // is mandatory for CAST and CUDA_KERNEL, and is disregarded for the arg reductions.
    const ParentTypes p(nodes, valueDTypes);
    const ExprOp op = node.op;
    if (!isKnownExprOp(op))
        refuse("Unknown ExprOp");
    if (isInputOp(op))
        return presetOr(node, inputSlotDType(node, inputDTypes, "Input slot out of range in resolveNodeOutputDType."));
    if (exprOpIsValueReduction(op)) {
        // Dense reductions store fp32 by default whatever they read, so a sum over fp16 gives fp32
        // unless fp16 is preset. The operand index is not looked at here but in the logical-input
        // rule.
        if (node.output_dtype.has_value() && !isSupportedFusionFloatingType(*node.output_dtype))
            refuse("Dense floating-point reduction requested unsupported output dtype: " + dtypeName(*node.output_dtype));
        return presetOr(node, DataType::FP32);
    }
    if (exprOpIsComparison(op) || exprOpIsLogical(op))
        return presetOr(node, DataType::BOOLEAN);
    if (isSegmentedReduction(op)) {
        checkSegmentedReductionOperands(node, p, Stage::Output);
        return presetOr(node, p.type(node.lhs, ""));
    }
    if (isScanMinMaxBackward(op)) {
        checkScanMinMaxBackwardOperands(node, p, Stage::Output);
        // The result takes the type of rhs, the gradient coming in, and not that of lhs. A preset
        // may not differ from it.
        return requireMatchingPreset(node, p.type(node.rhs, ""), "scan min/max backward output dtype must match grad-output dtype.");
    }
    if (isRaggedConv1d(op)) {
        checkRaggedConv1dOperands(node, p, Stage::Output);
        // Data and kernel are promoted together, for example fp16 with bf16 to fp32. The offsets
        // in aux were checked but do not take part.
        return presetOr(node, promoteTensorValueDTypes(p.type(node.lhs, ""), p.type(node.rhs, "")));
    }
    switch (op) {
        case ExprOp::F32:
        case ExprOp::FILL:
            return presetOr(node, DataType::FP32);
        case ExprOp::CAST:
            if (!node.output_dtype.has_value())
                refuse("Cast node is missing output dtype in resolveNodeOutputDType.");
            return *node.output_dtype;
        case ExprOp::TAKE_ALONG_AXIS:
            checkTakeAlongAxisOperands(node, p, Stage::Output);
            return presetOr(node, p.type(node.lhs, ""));
        case ExprOp::SCAN:
        case ExprOp::SEGMENTED_SCAN: {
            if (op == ExprOp::SEGMENTED_SCAN)
                checkSegmentedScanOperands(node, p, Stage::Output);
            // Read even for an arg scan, whose result does not depend on it, so that an invalid
            // input index is caught in both cases.
            const DataType lhs = p.type(node.lhs, "Scan node has input index out of range in resolveNodeOutputDType.");
            const bool arg = node.scan_op == ScanOp::ArgMin || node.scan_op == ScanOp::ArgMax;
            // Arg scans yield positions and so give uint32 for any input type. The other scans
            // store the type they read.
            return arg ? requireMatchingPreset(node, DataType::UINT32, "Expression arg scan output dtype must be UINT32.")
                       : requireMatchingPreset(node, lhs,
                                               "Expression scan currently requires output dtype to match input dtype.");
        }
        case ExprOp::RMSNORM:
        case ExprOp::LAYERNORM:
            return presetOr(node, p.type(node.lhs, "Normalization node has input index out of range in resolveNodeOutputDType."));
        case ExprOp::RMSNORM_BW_X:
        case ExprOp::RMSNORM_BW_SCALE: {
            const char *message = "RMSNorm-backward node has input index out of range in resolveNodeOutputDType.";
            const DataType lhs = p.type(node.lhs, message);
            const DataType rhs = p.type(node.rhs, message);
            p.requireInRange(node.aux, message);
            // Each gradient has the type of the operand it belongs to: lhs for the X form, rhs for
            // the SCALE form. The third operand only needs a valid index.
            return presetOr(node, op == ExprOp::RMSNORM_BW_X ? lhs : rhs);
        }
        case ExprOp::EMBEDDING_LOOKUP:
            // The type follows the weights in rhs. The indices in lhs do not influence it and are
            // not examined here.
            return presetOr(node,
                            p.type(node.rhs, "EmbeddingLookup weights node has index out of range in resolveNodeOutputDType."));
        case ExprOp::CUDA_KERNEL:
            if (!node.output_dtype.has_value())
                refuse("CudaKernelExpression output node is missing output dtype.");
            return *node.output_dtype;
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
            checkRaggedValuewiseExtentOperands(node, p, Stage::Output);
            return presetOr(node, p.type(node.lhs, ""));
        case ExprOp::SEGMENTED_BROADCAST:
            checkSegmentedBroadcastOperands(node, p, Stage::Output);
            return requireMatchingPreset(node, p.type(node.lhs, ""),
                                         "Expression segmented broadcast currently requires output dtype to match input "
                                         "dtype.");
        case ExprOp::SEG_REDUCE_MIN_BW:
        case ExprOp::SEG_REDUCE_MAX_BW:
            checkSegReduceMinMaxBackwardOperands(node, p, Stage::Output);
            return requireMatchingPreset(node, p.type(node.rhs, ""),
                                         "segmented reduce-min/max backward output dtype must match grad-output dtype.");
        case ExprOp::BROADCAST_TO:
            return requireMatchingPreset(
                node, p.type(node.lhs, "BROADCAST_TO node has parent index out of range in resolveNodeOutputDType."),
                "BROADCAST_TO preserves dtype; use CAST as a separate operation for dtype conversion.");
        case ExprOp::RAGGED_SOFTMAX_BWD:
            checkRaggedSoftmaxBackwardOperands(node, p, Stage::Output);
            return presetOr(node, p.type(node.lhs, ""));
        case ExprOp::RARGMIN:
        case ExprOp::RARGMAX:
            // Positions are uint32 and a preset is ignored. As uint32 is no fusion type,
            // defaultComputeDType would refuse it, so resolveOperationNode needs a preset compute
            // type for these two operations.
            return DataType::UINT32;
        case ExprOp::WHERE: {
            const DataType condition =
                p.type(node.lhs, "Where node has parent index out of range in resolveNodeOutputDType.");
            // Other types are not converted to a truth value. The test also runs when the output
            // type is preset.
            if (condition != DataType::BOOLEAN)
                refuse("Where condition must have BOOLEAN dtype, received: " + dtypeName(condition));
            return presetOr(node, whereBranchDType(node, p, Stage::Output));
        }
        case ExprOp::ATTN_BW_BIAS: {
            const DataType q =
                p.type(node.lhs, "Attention-backward dBias node has q input index out of range in resolveNodeOutputDType.");
            // Called for its index checks; the returned list is dropped because the type follows
            // lhs.
            p.generalParents(node, "Parent node index out of range in resolveNodeOutputDType.");
            return presetOr(node, q);
        }
        default:
            break;
    }
    // General rule for the remaining operations: promote the parents that are not scalar leaves.
    // fp16 plus bf16 gives fp32, and two uint32 operands stay uint32 because equal types are
    // accepted as they are.
    const std::vector<uint32_t> parents =
        p.generalParents(node, "Parent node index out of range in resolveNodeOutputDType.");
    return presetOr(node, promoteOrFp32(p.typesOf(parents)));
}

DataType resolveNodeLogicalInputDType(const ExprNode &node, const std::vector<ExprNode> &nodes,
                                      const std::vector<DataType> &valueDTypes,
                                      const std::vector<DataType> &inputDTypes) {
    const ParentTypes p(nodes, valueDTypes);
    const ExprOp op = node.op;
    if (!isKnownExprOp(op))
        refuse("Unknown ExprOp");
    // Wrapped in a lambda so that each return inside it still passes the softmax check at the end
    // of the function.
    const auto result = [&]() -> DataType {
        if (isInputOp(op))
            return inputSlotDType(node, inputDTypes, "Input slot out of range in resolveNodeLogicalInputDType.");
        if (isSegmentedReduction(op)) {
            checkSegmentedReductionOperands(node, p, Stage::LogicalInput);
            return p.type(node.lhs, "");
        }
        if (isScanMinMaxBackward(op)) {
            checkScanMinMaxBackwardOperands(node, p, Stage::LogicalInput);
            // The output takes the type of rhs alone, but the computation reads both operands, so
            // this can be wider: fp16 and bf16 give fp32.
            return promoteTensorValueDTypes(p.type(node.lhs, ""), p.type(node.rhs, ""));
        }
        if (isRaggedConv1d(op)) {
            checkRaggedConv1dOperands(node, p, Stage::LogicalInput);
            return promoteTensorValueDTypes(p.type(node.lhs, ""), p.type(node.rhs, ""));
        }
        if (exprOpIsComparison(op) || exprOpIsLogical(op)) {
            const std::vector<uint32_t> parents =
                p.generalParents(node, "Parent node index out of range in resolveNodeLogicalInputDType.");
            if (parents.empty())
                return DataType::FP32;
            // Integer and boolean operands are accepted but left out of the promotion, which would
            // refuse a mix: fp16 compared with int32 resolves to fp16.
            std::vector<DataType> floating;
            for (const DataType t : p.typesOf(parents)) {
                if (isSupportedFusionFloatingType(t))
                    floating.push_back(t);
                else if (!isIntegerOrBool(t))
                    refuse(std::string("Unsupported ") + (exprOpIsComparison(op) ? "comparison" : "logical") +
                           " expression input dtype: " + dtypeName(t));
            }
            if (!floating.empty())
                return promoteTensorValueDTypes(floating);
            // Reached when no operand is floating. A logical op then works on booleans, while a
            // comparison of integers is resolved as fp32.
            return exprOpIsLogical(op) ? DataType::BOOLEAN : DataType::FP32;
        }
        switch (op) {
            case ExprOp::F32:
            case ExprOp::FILL:
                return presetOr(node, DataType::FP32);
            case ExprOp::CAST:
                // The source type, which for a cast usually differs from the output type. This is
                // the one place where the cast's parent index is checked in the first pass.
                return p.type(node.lhs, "Cast node has parent index out of range in resolveNodeLogicalInputDType.");
            case ExprOp::TAKE_ALONG_AXIS:
                checkTakeAlongAxisOperands(node, p, Stage::LogicalInput);
                return p.type(node.lhs, "");
            case ExprOp::SEGMENTED_SCAN:
                checkSegmentedScanOperands(node, p, Stage::LogicalInput);
                return p.type(node.lhs, "");
            case ExprOp::RAGGED_VALUEWISE_EXTENT:
                checkRaggedValuewiseExtentOperands(node, p, Stage::LogicalInput);
                return p.type(node.lhs, "");
            case ExprOp::SEGMENTED_BROADCAST:
                checkSegmentedBroadcastOperands(node, p, Stage::LogicalInput);
                return p.type(node.lhs, "");
            case ExprOp::BROADCAST_TO:
                return p.type(node.lhs, "BROADCAST_TO node has parent index out of range in resolveNodeLogicalInputDType.");
            case ExprOp::EMBEDDING_LOOKUP:
                return p.type(node.rhs,
                              "EmbeddingLookup weights node has index out of range in resolveNodeLogicalInputDType.");
            case ExprOp::SEG_REDUCE_MIN_BW:
            case ExprOp::SEG_REDUCE_MAX_BW:
                checkSegReduceMinMaxBackwardOperands(node, p, Stage::LogicalInput);
                return promoteTensorValueDTypes(p.type(node.lhs, ""), p.type(node.rhs, ""));
            case ExprOp::CUDA_KERNEL:
                if (!node.output_dtype.has_value())
                    refuse("CudaKernelExpression output node is missing output dtype.");
                return *node.output_dtype;
            case ExprOp::RAGGED_SOFTMAX_BWD:
                checkRaggedSoftmaxBackwardOperands(node, p, Stage::LogicalInput);
                return presetOr(node, p.type(node.lhs, ""));
            case ExprOp::WHERE:
                return whereBranchDType(node, p, Stage::LogicalInput);
            default:
                break;
        }
        const std::vector<uint32_t> parents =
            p.generalParents(node, "Parent node index out of range in resolveNodeLogicalInputDType.");
        return promoteOrFp32(p.typesOf(parents));
    }();
    // Tests the type that is read, before any compute type is chosen, so presetting a wider
    // compute type does not get fp8 storage past it.
    if ((op == ExprOp::SOFTMAX || op == ExprOp::RAGGED_SOFTMAX_BWD) && isFp8Type(result))
        throw std::invalid_argument(
            "Softmax does not accept FP8 input storage. Cast to FP16, BF16, or FP32 before Softmax.");
    return result;
}

void resolveExpressionDTypesInPlace(PhysicalExpression &expression, const std::vector<DataType> &inputDTypes,
                                    const std::vector<uint32_t> &outputNodes) {
    std::vector<ExprNode> &nodes = expression.nodes;
    // Zero only fills the slots. A slot becomes meaningful once its node has been visited, which
    // is why a node must not refer to a parent with a higher index.
    std::vector<DataType> valueDTypes(nodes.size(), static_cast<DataType>(0));
    std::vector<char> explicitCompute(nodes.size());
    // Must run before the loop below, which fills in compute_dtype for each node. Afterwards a
    // type chosen by the caller could not be told from a derived one, and the second pass would
    // have nothing to respect.
    for (size_t i = 0; i < nodes.size(); ++i)
        explicitCompute[i] = nodes[i].compute_dtype.has_value();

    for (size_t i = 0; i < nodes.size(); ++i) {
        ExprNode &node = nodes[i];
        if (isInputOp(node.op))
            resolveInputNode(node, inputDTypes);
        else if (node.op == ExprOp::CUDA_KERNEL)
            resolveCudaKernelNode(node);
        else
            resolveOperationNode(node, nodes, valueDTypes, inputDTypes);
        // Publishes the output type, not the compute type: later nodes see what this node stores.
        // The three resolvers above all set output_dtype, so the optional holds a value here.
        valueDTypes[i] = *node.output_dtype;
    }
    // Runs after the loop because it needs a resolved compute type on every node. It changes
    // compute_dtype only; output types and the backward types keep the values of the first pass.
    propagateMaterializedOutputComputeDTypes(nodes, outputNodes, explicitCompute);
}

void resolveExpressionDTypesInPlace(PhysicalExpression &expression, const std::vector<DataType> &inputDTypes) {
    // Checked up front, so an invalid output index is refused before any node is changed. In the
    // overload above, output indices are examined only in the second pass.
    if (expression.output_node >= expression.nodes.size())
        refuse("resolveExpressionDTypesInPlace requires a valid output_node.");
    resolveExpressionDTypesInPlace(expression, inputDTypes, {expression.output_node});
}

void resolveOutputsDTypesInPlace(PhysicalOutputs &outputs, const std::vector<DataType> &inputDTypes) {
    if (outputs.expression == nullptr)
        refuse("resolveOutputsDTypesInPlace requires non-null outputs.expr.");
    // The names are not needed, just the node indices. With an empty list the first pass still
    // resolves the nodes, but nothing is raised afterwards.
    std::vector<uint32_t> outputNodes;
    outputNodes.reserve(outputs.outputs.size());
    for (const NamedOutput &output : outputs.outputs)
        outputNodes.push_back(output.node);
    resolveExpressionDTypesInPlace(*outputs.expression, inputDTypes, outputNodes);
}

DataType toSupportedInputDType(ExprOp op, DataType t) {
    // Has to come before the general test, which accepts fp8 as a fusion type and would let it
    // through for softmax.
    if ((op == ExprOp::SOFTMAX || op == ExprOp::RAGGED_SOFTMAX_BWD) && isFp8Type(t))
        throw std::invalid_argument(
            "Softmax does not accept FP8 input storage. Cast to FP16, BF16, or FP32 before Softmax.");
    if (isSupportedFusionFloatingType(t))
        return t;
    // Offsets may be subtracted and integers or booleans broadcast, although neither is a fusion
    // type. For other operations such inputs are refused below.
    if (op == ExprOp::SUB && isOffsetType(t))
        return t;
    if (op == ExprOp::BROADCAST_TO && isIntegerOrBool(t))
        return t;
    refuse("Unsupported dtype in toSupportedInputDType.");
}

void validateFp8MatmulComputeRequest(bool fp8Involved, const std::optional<DataType> &requested, const char *what) {
    // An absent request passes, since resolveOperationNode then picks fp32 itself. The caller's
    // text in what ends up in the message to tell the forward from the backward request.
    if (fp8Involved && requested.has_value() && *requested != DataType::FP32)
        refuse(std::string("FP8 MATMUL/GEMM storage requires FP32 ") + what + "; requested " + dtypeName(*requested) +
               ".");
}

namespace {

std::optional<DataType> materializedStorage(const PhysicalExpression &expression, uint32_t index,
                                            std::unordered_set<uint32_t> &chain) {
    if (index >= expression.nodes.size())
        refuse("Materialized value dtype query node index out of range.");
    // Holds the nodes on the current path. Meeting one again means that the layout operations form
    // a loop, which would otherwise recurse without end.
    if (!chain.insert(index).second)
        refuse("Materialized value dtype query encountered a cycle.");
    const ExprNode &node = expression.nodes[index];
    std::optional<DataType> result;
    if (isLayoutPassthrough(node.op)) {
        // Caught separately so that a layout operation without a source gets its own message and
        // not the range refusal of the recursive call.
        if (node.lhs == kNoExprNode)
            refuse("Materialized value dtype passthrough node is missing its source.");
        // A layout operation stores what its source stores, so its own output type is not
        // consulted. A reshape of an input stored as fp16 but read as fp32 reports fp16.
        result = materializedStorage(expression, node.lhs, chain);
    } else if (node.op == ExprOp::IN && node.input_tensor_dtype.has_value()) {
        // The stored type of the tensor, which can differ from the type its value is given in the
        // expression. An input without a recorded storage type falls back to output_dtype.
        result = node.input_tensor_dtype;
    } else {
        result = node.output_dtype;
    }
    // Leaving the node takes it off the path, so the set describes the chain being followed and
    // not all nodes seen.
    chain.erase(index);
    return result;
}

}  // namespace

std::optional<DataType> materializedValueStorageDType(const PhysicalExpression &expression, uint32_t node) {
    // A fresh set for each query, so a query that ended in an exception leaves nothing behind for
    // the next one. The result is absent if the node reached has no resolved type.
    std::unordered_set<uint32_t> chain;
    return materializedStorage(expression, node, chain);
}

DataType requireNodeOutputDType(const ExprNode &node) {
    // This accessor and the two after it expect a resolved node. They refuse an empty optional,
    // since dereferencing one would be undefined behaviour.
    if (!node.output_dtype.has_value())
        refuse("Fused stage node is missing resolved output_dtype.");
    return *node.output_dtype;
}

DataType requireNodeInputTensorDType(const ExprNode &node) {
    if (!node.input_tensor_dtype.has_value())
        refuse("Fused stage INPUT node is missing resolved input_tensor_dtype.");
    return *node.input_tensor_dtype;
}

DataType requireNodeComputeDType(const ExprNode &node) {
    if (!node.compute_dtype.has_value())
        refuse("Fused stage node is missing resolved compute_dtype.");
    return *node.compute_dtype;
}

DataType emittedScalarNodeValueDType(const ExprNode &node) {
    // Inputs and constants appear as scalars in their output type, while computed nodes appear in
    // their compute type. An addition that computes in fp32 and stores fp16 therefore yields an
    // fp32 scalar here.
    if (isInputOp(node.op) || node.op == ExprOp::F32 || node.op == ExprOp::FILL)
        return requireNodeOutputDType(node);
    return requireNodeComputeDType(node);
}

size_t dataTypeSizeBytes(DataType t) {
    // Covers fewer types than DataType has: fp64 and tf32, for instance, reach the default case
    // and are refused, so a caller cannot use this for fp64 segmented values.
    switch (t) {
        case DataType::FP16:
        case DataType::INT16:
        case DataType::UINT16:
        case DataType::BF16:
            return 2;
        case DataType::FP32:
        case DataType::INT32:
        case DataType::UINT32:
            return 4;
        case DataType::INT64:
        case DataType::UINT64:
            return 8;
        case DataType::INT8:
        case DataType::UINT8:
        case DataType::BOOLEAN:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
            return 1;
        default:
            refuse("Unsupported dtype in dataTypeSizeBytes.");
    }
}

}  // namespace VexaImplementation
