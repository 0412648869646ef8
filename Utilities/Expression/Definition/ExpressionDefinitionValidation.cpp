/*
 * Checks a bundle and throws at the first fault. validateAt() bounds the nesting and picks the
 * ordinary or the conditional path. The ordinary path checks the inputs, each node by its
 * operation, the order and depth of references, the outputs and the expected names, and ends with
 * a trial import. The conditional path wants a root without nodes or kernels, validates the three
 * children one level deeper and compares the root's outputs and inputs with theirs. The order of
 * the steps matters, since later ones index lists with values that earlier ones have checked.
 */
#include "Utilities/Expression/Definition/ExpressionDefinition.h"

#include "Utilities/Expression/Builders/ConvolutionSpatial.h"
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/Definition/DefinitionSupport.h"
#include "Utilities/Expression/Logical/LogicalDependency.h"
#include "Utilities/Expression/Logical/LogicalExpressionImporter.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace VexaImplementation {
namespace {

// The checks here report through this one function, so their faults have the std::runtime_error
// type the header promises.
[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error(message); }

/// The reference check: present and inside the node list.
void checkReference(uint32_t reference, size_t nodeCount, const std::string &role) {
    // The sentinel is tested first so that an absent reference gets its own message. With 5 nodes,
    // reference 4 passes and 5 is refused; whether the node is also an earlier one is left to the
    // caller.
    if (reference == kNoExprNode)
        refuse("ExpressionDefinition node field '" + role + "' is missing.");
    if (reference >= nodeCount)
        refuse("ExpressionDefinition node field '" + role + "' is out of range.");
}

bool isAttentionOp(ExprOp op) {
    // The backward operations use the same attention fields as the forward one, so all five go
    // through validateAttention().
    return op == ExprOp::ATTENTION || op == ExprOp::ATTN_BW_Q || op == ExprOp::ATTN_BW_K || op == ExprOp::ATTN_BW_V ||
           op == ExprOp::ATTN_BW_BIAS;
}

bool isRaggedConv1dOp(ExprOp op) {
    return op == ExprOp::RAGGED_CONV1D_CAUSAL || op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA ||
           op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER;
}

/// Checks the named inputs: non-empty unique names, unique slots 0..n-1, and each slot equal to its
/// position. Returns nothing; the first fault throws.
void validateInputs(const std::vector<NamedInput> &inputs) {
    // Three rules narrow the table step by step. Slots {0, 0} fail as duplicates, {0, 2} fail
    // because 1 is missing, and {1, 0} are unique and contiguous but fail in the last loop, where
    // position 0 holds slot 1.
    std::unordered_set<uint32_t> slots;
    std::unordered_set<std::string> names;
    for (const NamedInput &input : inputs) {
        if (input.name.empty())
            refuse("ExpressionDefinition input name cannot be empty.");
        if (!slots.insert(input.slot).second)
            refuse("ExpressionDefinition has duplicate input slot " + std::to_string(input.slot) + ".");
        if (!names.insert(input.name).second)
            refuse("ExpressionDefinition has duplicate input name '" + input.name + "'.");
    }
    // The position loop below would refuse a gap as well; this one names the cause more clearly.
    for (uint32_t slot = 0; slot < inputs.size(); ++slot)
        if (!slots.contains(slot))
            refuse("ExpressionDefinition input slots must be contiguous starting at 0.");
    // Input nodes find their input by position, and importing refuses a table whose slots are not
    // their positions; a definition that passed here would fail later or bind the wrong input.
    for (uint32_t position = 0; position < inputs.size(); ++position)
        if (inputs[position].slot != position)
            refuse("ExpressionDefinition input '" + inputs[position].name + "' has slot " +
                   std::to_string(inputs[position].slot) + " at position " + std::to_string(position) +
                   " of the input table; input slots must equal their positions.");
}

void validateExpectedNames(const std::vector<std::string> &expected, const std::vector<std::string> &actual,
                           const char *role, const char *serialized) {
    // An empty list means that no names were recorded, and it passes. Otherwise the names are
    // compared as sets, so expected {b, a} matches actual {a, b}.
    if (expected.empty())
        return;
    const std::unordered_set<std::string> expectedSet(expected.begin(), expected.end());
    // Must come before the set comparison, which would hide a repeat: {a, a} and {a} make the same
    // set.
    if (expectedSet.size() != expected.size())
        refuse(std::string("ExpressionDefinition expected_") + role + "_names contains duplicates.");
    const std::unordered_set<std::string> actualSet(actual.begin(), actual.end());
    if (expectedSet != actualSet)
        refuse(std::string("ExpressionDefinition expected_") + role + "_names do not match the serialized " +
               serialized + ".");
}

void validateRaggedConv1dMetadata(const ExprNode &n) {
    // The backward-data operation is measured in input channels, the other two in output channels.
    // With 64 input and 128 output channels, the elements per value must be 64 for backward data
    // and 128 otherwise.
    const uint64_t channelsPerValue =
        n.op == ExprOp::RAGGED_CONV1D_CAUSAL_BWD_DATA ? n.ragged_conv1d_input_channels : n.ragged_conv1d_output_channels;
    // Only stride 1 is accepted, and sizes and capacities must be non-zero. The values per row
    // must lie between 1 and the number of active values, since one row cannot hold more than the
    // whole batch.
    const bool valid = n.ragged_conv_stride == 1 && n.ragged_conv_dilation >= 1 &&
                       n.ragged_conv1d_input_channels != 0 && n.ragged_conv1d_output_channels != 0 &&
                       n.ragged_conv1d_kernel_width != 0 && n.ragged_runtime_batch_size != 0 &&
                       n.ragged_runtime_max_active_values != 0 && n.ragged_runtime_max_values_per_row >= 1 &&
                       n.ragged_runtime_max_values_per_row <= n.ragged_runtime_max_active_values &&
                       n.ragged_runtime_elements_per_value == channelsPerValue;
    if (!valid)
        refuse("ExpressionDefinition ragged causal Conv1D metadata is invalid.");
    // The padding is derived again from kernel width and dilation, and the stored value must
    // agree. It runs after the test above, so the width and dilation passed in are not zero.
    const int32_t prePadding =
        ConvolutionSpatial1d::causal(n.ragged_conv1d_kernel_width, 1, n.ragged_conv_dilation).pre_padding;
    if (n.ragged_conv_pre_padding != prePadding || n.ragged_conv_post_padding != 0)
        refuse("ExpressionDefinition ragged Conv1D must use stride-1 causal padding.");
}

// This message and the two after it are each used in two places, so they are shared to keep the
// wording equal.
const char *const kForwardEpilogueAux =
    "ExpressionDefinition forward matmul epilogue auxiliary state requires a forward GELU MATMUL/GEMM with no "
    "backward epilogue.";
const char *const kRaggedMaxOnlyOnAttention =
    "ExpressionDefinition ragged attention max-sequence metadata is valid only on attention nodes.";
const char *const kPackedRowAnnotation =
    "ExpressionDefinition packed-row matmul annotation requires a MATMUL node and non-zero capacity.";

// Looks only at the fields that the node's flags turn on; a reference behind a flag that is off is
// not required here. If it is set all the same, validateReferenceOrderAndDepth() deals with it
// later.
void validateAttention(const ExprNode &n, uint32_t j, size_t count) {
    const auto earlier = [j](uint32_t reference) { return reference < j; };
    // Zero stands for "not specified" in both capacities.
    const bool hasRaggedMax =
        n.attention_ragged_query_max_sequence_length != 0 || n.attention_ragged_kv_max_sequence_length != 0;
    if (n.attention_use_ragged_offsets) {
        // Compares two truth values, so the capacities must be given together: 0 and 0 or 128 and
        // 64 pass, while 128 and 0 are refused.
        if ((n.attention_ragged_query_max_sequence_length == 0) != (n.attention_ragged_kv_max_sequence_length == 0))
            refuse("ExpressionDefinition packed-ragged q/kv max-sequence capacities must either both be specified or "
                   "both use legacy inference.");
    } else if (hasRaggedMax) {
        refuse("ExpressionDefinition attention max-sequence metadata requires ragged offsets.");
    }
    // The forward operation keeps its bias in alpha_node, the backward ones in beta_node; the last
    // check of this function covers those.
    if (n.op == ExprOp::ATTENTION && n.attention_use_bias) {
        checkReference(n.alpha_node, count, "attention bias");
        if (!earlier(n.alpha_node))
            refuse("ExpressionDefinition ATTENTION bias node must reference an earlier node.");
    }
    // Both references are checked for presence and range before either is checked for order, so a
    // missing second node is reported ahead of a misplaced first one.
    const auto pair = [&](uint32_t a, const char *roleA, uint32_t b, const char *roleB, const char *message) {
        checkReference(a, count, roleA);
        checkReference(b, count, roleB);
        if (!earlier(a) || !earlier(b))
            refuse(message);
    };
    if (n.attention_use_padding_mask)
        pair(n.attention_seq_len_q_node, "attention q_seq_len", n.attention_seq_len_kv_node, "attention kv_seq_len",
             "ExpressionDefinition ATTENTION padding-mask sequence length nodes must reference earlier nodes.");
    if (n.attention_use_ragged_offsets)
        pair(n.attention_ragged_offset_q_node, "attention q ragged offset", n.attention_ragged_offset_kv_node,
             "attention kv ragged offset", "ExpressionDefinition ATTENTION ragged offset nodes must reference earlier nodes.");
    if (n.attention_use_paged_kv_cache)
        pair(n.attention_page_table_k_node, "attention page_table_k", n.attention_page_table_v_node,
             "attention page_table_v",
             "ExpressionDefinition ATTENTION paged KV page-table nodes must reference earlier nodes.");
    // A probability of 0 draws nothing at random, so seed and offset may then be absent.
    if (n.attention_dropout_probability > 0.0f)
        pair(n.attention_dropout_seed_node, "attention dropout seed", n.attention_dropout_offset_node,
             "attention dropout offset",
             "ExpressionDefinition ATTENTION dropout seed/offset nodes must reference earlier nodes.");
    // Applies to the forward operation only, and once the flag is set all eight nodes are
    // required.
    if (n.op == ExprOp::ATTENTION && n.attention_use_fp8_forward_scaling) {
        const std::pair<uint32_t, const char *> scales[] = {
            {n.attention_descale_q_node, "attention descale_q"}, {n.attention_descale_k_node, "attention descale_k"},
            {n.attention_descale_v_node, "attention descale_v"}, {n.attention_descale_s_node, "attention descale_s"},
            {n.attention_scale_s_node, "attention scale_s"},     {n.attention_scale_o_node, "attention scale_o"},
            {n.attention_amax_s_node, "attention amax_s"},       {n.attention_amax_o_node, "attention amax_o"},
        };
        // Two loops on purpose: a missing or out-of-range node is reported by its own role name,
        // and the shared message about order comes only once all eight are in range.
        for (const auto &[reference, role] : scales)
            checkReference(reference, count, role);
        for (const auto &[reference, role] : scales)
            if (!earlier(reference))
                refuse("ExpressionDefinition ATTENTION FP8 scale/descale/amax nodes must reference earlier nodes.");
    }
    if (n.op != ExprOp::ATTENTION && n.attention_use_bias) {
        checkReference(n.beta_node, count, "attention backward bias");
        if (!earlier(n.beta_node))
            refuse("ExpressionDefinition ATTENTION_BACKWARD bias node must reference an earlier node.");
    }
}

// A CUDA_KERNEL node stands for one output of one kernel: the spec index picks the kernel and the
// output index picks its output. A kernel with two outputs is thus named by two nodes with the
// same spec index and output indices 0 and 1.
void validateCudaKernelOutput(const PhysicalExpression &expression, const ExprNode &n, uint32_t j) {
    const size_t count = expression.nodes.size();
    // The range test must stay in front of the null test, which indexes the list.
    if (n.cuda_kernel_spec_index >= expression.cuda_kernels.size() ||
        expression.cuda_kernels[n.cuda_kernel_spec_index] == nullptr)
        refuse("ExpressionDefinition CudaKernelExpression node references an invalid kernel spec.");
    const CudaKernelExpression &kernel = *expression.cuda_kernels[n.cuda_kernel_spec_index];
    if (n.cuda_kernel_output_index >= kernel.outputs().size())
        refuse("ExpressionDefinition CudaKernelExpression node references an invalid output spec.");
    // Tested before the optional is dereferenced in the comparison below. Other kinds of node may
    // leave the dtype out, but this one must state it.
    if (!n.output_dtype.has_value())
        refuse("ExpressionDefinition CudaKernelExpression output node is missing output dtype.");
    if (*n.output_dtype != kernel.outputs()[n.cuda_kernel_output_index].dtype)
        refuse("ExpressionDefinition CudaKernelExpression output node dtype does not match the kernel output spec.");
    // Equal counts are what make kernel.inputs()[k] valid in the loop below.
    if (n.cuda_kernel_input_nodes.size() != kernel.inputs().size())
        refuse("ExpressionDefinition CudaKernelExpression input node count does not match the kernel input spec.");
    for (size_t k = 0; k < n.cuda_kernel_input_nodes.size(); ++k) {
        const uint32_t reference = n.cuda_kernel_input_nodes[k];
        checkReference(reference, count, "cuda kernel input");
        // After this test the wired node is one that validateOrdinary() has already passed through
        // validateNode(), as it goes through the nodes in ascending order.
        if (reference >= j)
            refuse("ExpressionDefinition CudaKernelExpression input nodes must reference earlier nodes.");
        const ExprNode &wired = expression.nodes[reference];
        const CudaKernelExpression::TensorParamSpec &abi = kernel.inputs()[k];
        // Pairs each parameter kind with the node that can feed it: a tensor takes any node except
        // RIN and TRIN, a tensor runtime scalar takes only TRIN, and a host runtime scalar only
        // RIN.
        const bool wiredToRuntimeScalar = wired.op == ExprOp::RIN || wired.op == ExprOp::TRIN;
        if (abi.kind == CudaKernelExpression::TensorParamSpec::TENSOR && wiredToRuntimeScalar)
            refuse("ExpressionDefinition CudaKernelExpression tensor input is wired to a runtime scalar node.");
        if (abi.kind == CudaKernelExpression::TensorParamSpec::TENSOR_RUNTIME_SCALAR && wired.op != ExprOp::TRIN)
            refuse("ExpressionDefinition CudaKernelExpression tensor runtime scalar input is wired to the wrong node "
                   "kind.");
        if (abi.kind == CudaKernelExpression::TensorParamSpec::HOST_RUNTIME_SCALAR && wired.op != ExprOp::RIN)
            refuse("ExpressionDefinition CudaKernelExpression host runtime scalar input is wired to the wrong node "
                   "kind.");
        // A wired node that states no output dtype is not compared here.
        if (wired.output_dtype.has_value() && *wired.output_dtype != abi.dtype)
            refuse("ExpressionDefinition CudaKernelExpression input node dtype does not match the kernel input spec.");
    }
}

// Applies the rules that depend on the operation. It overlaps with
// validateReferenceOrderAndDepth(), but that function skips absent references, so an operand that
// an operation cannot do without is demanded only here, with a message that fits the operation.
void validateNode(const PhysicalExpression &expression, uint32_t j) {
    const ExprNode &n = expression.nodes[j];
    const size_t count = expression.nodes.size();
    const ExprOp op = n.op;

    if (op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN) {
        // validateInputs() has run by now, so slots equal positions and a slot below the table
        // size names an existing input.
        if (n.input_slot == kNoExprNode || n.input_slot >= expression.inputs.size())
            refuse("ExpressionDefinition input node has invalid input slot.");
    } else if (exprOpIsUnary(op)) {
        checkReference(n.lhs, count, "lhs");
        if (n.lhs >= j)
            refuse("ExpressionDefinition unary node must reference an earlier node.");
    }

    // The target dimensions and the operation belong together: a BROADCAST_TO node needs them, and
    // any other node that carries them is refused.
    if (op == ExprOp::BROADCAST_TO) {
        if (n.broadcast_dims.empty())
            refuse("ExpressionDefinition BROADCAST_TO requires non-empty target dimensions.");
        // Both ends of the range are refused, so {4, 0} fails, and so does a dimension holding the
        // largest 64-bit value, which the message counts as not concrete.
        for (const uint64_t dim : n.broadcast_dims)
            if (dim == 0 || dim == std::numeric_limits<uint64_t>::max())
                refuse("ExpressionDefinition BROADCAST_TO target dimensions must be concrete and non-zero.");
    } else if (!n.broadcast_dims.empty()) {
        refuse("ExpressionDefinition broadcast_dims metadata is valid only for BROADCAST_TO nodes.");
    }

    if (op == ExprOp::ROPE) {
        // Both extra RoPE operands are optional, with the sentinel for "not used". Only a set
        // reference is checked.
        if (n.rope_effective_sequence_length_node != kNoExprNode) {
            checkReference(n.rope_effective_sequence_length_node, count, "RoPE effective sequence length");
            if (n.rope_effective_sequence_length_node >= j)
                refuse("ExpressionDefinition RoPE effective sequence length must reference an earlier node.");
        }
        if (n.rope_position_ids_node != kNoExprNode) {
            checkReference(n.rope_position_ids_node, count, "RoPE position ids");
            if (n.rope_position_ids_node >= j)
                refuse("ExpressionDefinition RoPE position ids must reference an earlier node.");
        }
    }

    // Both operands are required. Comparing with the node's own index also refuses a node that
    // refers to itself.
    if (exprOpIsBinary(op)) {
        checkReference(n.lhs, count, "lhs");
        checkReference(n.rhs, count, "rhs");
        if (n.lhs >= j || n.rhs >= j)
            refuse("ExpressionDefinition binary node must reference earlier nodes.");
    }
    if (exprOpIsTernary(op)) {
        checkReference(n.lhs, count, "lhs");
        checkReference(n.rhs, count, "rhs");
        checkReference(n.aux, count, "aux");
        if (n.lhs >= j || n.rhs >= j || n.aux >= j)
            refuse("ExpressionDefinition ternary node must reference earlier nodes.");
    }

    // Both scale factors are optional. No separate range check is needed, since a reference below
    // the node's own index is inside the list.
    if (op == ExprOp::GEMM) {
        if (n.alpha_node != kNoExprNode && n.alpha_node >= j)
            refuse("ExpressionDefinition GEMM alpha_node must reference an earlier node.");
        if (n.beta_node != kNoExprNode && n.beta_node >= j)
            refuse("ExpressionDefinition GEMM beta_node must reference an earlier node.");
        // A packed-row binding is accepted on MATMUL only, so a GEMM must have none.
        if (n.matmul_packed_row_binding != MatmulPackedRowBinding::None)
            refuse(kPackedRowAnnotation);
    } else {
        if (isRaggedConv1dOp(op))
            validateRaggedConv1dMetadata(n);
        // Binding and capacity must come together on a MATMUL. A binding with capacity 0 is
        // refused here, and a capacity without a binding by the next test.
        if (n.matmul_packed_row_binding != MatmulPackedRowBinding::None &&
            (op != ExprOp::MATMUL || n.matmul_packed_row_capacity == 0))
            refuse(kPackedRowAnnotation);
        if (n.matmul_packed_row_capacity != 0 && n.matmul_packed_row_binding == MatmulPackedRowBinding::None)
            refuse("ExpressionDefinition packed-row capacity requires a packed-row binding.");
    }

    if (op == ExprOp::MATMUL || op == ExprOp::GEMM) {
        // Without a backward epilogue, the forward auxiliary state needs the GELU epilogue and an
        // unset auxiliary node. With one, that node is an operand and is required below.
        if (n.matmul_backward_epilogue == MatmulBackwardEpilogue::Default) {
            if (n.matmul_forward_epilogue_aux &&
                (n.matmul_epilogue != MatmulEpilogue::Gelu || n.matmul_epilogue_aux != kNoExprNode))
                refuse(kForwardEpilogueAux);
            if (n.attention_ragged_query_max_sequence_length != 0 || n.attention_ragged_kv_max_sequence_length != 0)
                refuse(kRaggedMaxOnlyOnAttention);
            // Needed, not just a shortcut: the test after this block refuses any node with forward
            // auxiliary state, including the GELU case just accepted. The capacity rule for
            // attention is repeated above because this return skips it.
            return;
        }
        // Reached only with a backward epilogue, which reads its extra operand from this node.
        checkReference(n.matmul_epilogue_aux, count, "matmul backward epilogue aux");
        if (n.matmul_epilogue_aux >= j)
            refuse("ExpressionDefinition matmul backward epilogue aux must reference an earlier node.");
    }

    // Gets here for operations other than MATMUL and GEMM, and for those two with a backward
    // epilogue. Forward auxiliary state is invalid in both cases.
    if (n.matmul_forward_epilogue_aux)
        refuse(kForwardEpilogueAux);

    if (isAttentionOp(op))
        validateAttention(n, j, count);
    else if (n.attention_ragged_query_max_sequence_length != 0 || n.attention_ragged_kv_max_sequence_length != 0)
        refuse(kRaggedMaxOnlyOnAttention);

    if (op == ExprOp::CUDA_KERNEL)
        validateCudaKernelOutput(expression, n, j);
}

// Every node reference, whatever the operation, must point to an earlier node: the order the
// lowering produces and every walk over the graph relies on, and it rules out cycles. Then the
// longest reference chain is bounded, since importing and lowering walk it recursively.
void validateReferenceOrderAndDepth(const PhysicalExpression &expression) {
    const size_t count = expression.nodes.size();
    // Holds the number of nodes on the longest chain ending at each node. For an input 0, a unary
    // node 1 on 0 and a binary node 2 on 0 and 1, the depths are 1, 2 and 3. One forward pass is
    // enough because references point back to finished entries.
    std::vector<uint32_t> depth(count, 1);
    for (uint32_t j = 0; j < count; ++j) {
        const ExprNode &n = expression.nodes[j];
        uint32_t deepest = 0;
        const auto visit = [&](uint32_t reference, const char *role) {
            checkReference(reference, count, role);
            // Must precede the read of depth[reference], which for a later node would still hold
            // its starting value of 1.
            if (reference >= j)
                refuse("ExpressionDefinition node field '" + std::string(role) + "' must reference an earlier node.");
            deepest = std::max(deepest, depth[reference]);
        };
        // Follows the fields this table lists, where the sentinel means "not used". A new
        // reference field must be added to the table, or its order goes unchecked and its chain
        // uncounted.
        for (const ScalarDependencyDescriptor &row : kScalarDependencyDescriptors)
            if (n.*row.field != kNoExprNode)
                visit(n.*row.field, row.fieldName);
        // Entries of this list have no "not used" value, so a sentinel among them is refused as
        // missing.
        for (const uint32_t input : n.cuda_kernel_input_nodes)
            visit(input, "cuda_kernel_input_nodes");
        depth[j] = deepest + 1;
        // A chain of exactly kMaxExpressionNodeDepth nodes is accepted; the first node past it is
        // refused.
        if (depth[j] > kMaxExpressionNodeDepth)
            refuse("ExpressionDefinition expression graph is more than " + std::to_string(kMaxExpressionNodeDepth) +
                   " nodes deep along one chain of operands; such graphs are refused.");
    }
}

}  // namespace

void ExpressionDefinition::validate() const { validateAt(0); }

void ExpressionDefinition::validateAt(size_t nesting) const {
    // Checked before the recursion, since validateConditional() comes back here for each child
    // with nesting + 1.
    DefinitionSupport::requireConditionalNesting(nesting);
    if (physical_outputs.conditional == nullptr)
        validateOrdinary();
    else
        validateConditional(nesting);
}

void ExpressionDefinition::validateOrdinary() const {
    if (physical_outputs.expression == nullptr)
        refuse("ExpressionDefinition requires a non-null PhysicalExpression.");
    const PhysicalExpression &expression = *physical_outputs.expression;
    if (physical_outputs.outputs.empty())
        refuse("ExpressionDefinition requires at least one named output.");
    // Inputs come before nodes because the slot check of input nodes relies on a table that is
    // already in order.
    validateInputs(expression.inputs);
    for (uint32_t j = 0; j < expression.nodes.size(); ++j)
        validateNode(expression, j);
    // Must stay ahead of the trial import below, which recurses along reference chains and relies
    // on the depth limit. It follows the node loop so that messages specific to an operation come
    // first.
    validateReferenceOrderAndDepth(expression);

    std::unordered_set<std::string> outputNames;
    for (const NamedOutput &output : physical_outputs.outputs) {
        if (output.name.empty())
            refuse("ExpressionDefinition output name cannot be empty.");
        if (!outputNames.insert(output.name).second)
            refuse("ExpressionDefinition has duplicate output name '" + output.name + "'.");
        // Outputs may name any node, and two outputs may name the same one; only the names must
        // differ.
        if (output.node >= expression.nodes.size())
            refuse("ExpressionDefinition output node index out of range.");
    }

    std::vector<std::string> inputNames;
    for (const NamedInput &input : expression.inputs)
        inputNames.push_back(input.name);
    validateExpectedNames(expected_input_names, inputNames, "input", "inputs");
    validateExpectedNames(expected_output_names, DefinitionSupport::physicalOutputsNamedOutputNames(physical_outputs),
                          "output", "outputs");

    // Whatever the checks above let through must also import into an expression graph, which is
    // how a loaded definition is used.
    try {
        // A trial run whose result is dropped. Whatever it throws is rethrown with a prefix as
        // std::runtime_error, so callers of validate() see one exception type for graph faults
        // too.
        LogicalExpressionImporter importer(expression);
        importer.importOutputs(physical_outputs.outputs);
    } catch (const std::exception &error) {
        refuse(std::string("ExpressionDefinition does not form a valid expression graph: ") + error.what());
    }
}

// The root of a conditional only describes the interface: its inputs, and its outputs in order.
// The work is done in the predicate and the branches, so most checks compare the root with its
// children.
void ExpressionDefinition::validateConditional(size_t nesting) const {
    if (physical_outputs.expression == nullptr)
        refuse("Conditional ExpressionDefinition requires a non-null root PhysicalExpression.");
    const PhysicalExpression &root = *physical_outputs.expression;
    if (!root.nodes.empty())
        refuse("Conditional ExpressionDefinition root must not contain executable expression nodes.");
    if (!root.cuda_kernels.empty())
        refuse("Conditional ExpressionDefinition root must not directly own CudaKernelExpression specs; CUDA kernels "
               "belong to executable branch expressions.");
    if (physical_outputs.outputs.empty())
        refuse("Conditional ExpressionDefinition requires at least one named output.");
    validateInputs(root.inputs);
    // Names are unique after validateInputs(), so no emplace is lost and the size of this map
    // equals the number of root inputs. The comparison with the union below depends on that.
    std::unordered_map<std::string, NamedInput::Kind> rootContract;
    for (const NamedInput &input : root.inputs)
        rootContract.emplace(input.name, input.kind);

    const PhysicalConditionalOutputs &conditional = *physical_outputs.conditional;
    const PhysicalOutputs *children[] = {&conditional.predicate, &conditional.then_branch, &conditional.else_branch};
    // Must come before the loops below that read child->expression, because validating a child is
    // what refuses a null one. No hash is requested, since validation does not look at it.
    for (const PhysicalOutputs *child : children)
        DefinitionSupport::definitionForPhysicalOutputs(*child, false).validateAt(nesting + 1);

    if (conditional.predicate.outputs.size() != 1)
        refuse("Conditional ExpressionDefinition predicate must expose exactly one output.");
    const std::vector<NamedOutput> &thenOutputs = conditional.then_branch.outputs;
    const std::vector<NamedOutput> &elseOutputs = conditional.else_branch.outputs;
    if (thenOutputs.empty() || elseOutputs.empty())
        refuse("Conditional ExpressionDefinition requires non-empty then and else branches.");
    // Compared in order, not as sets: branches with {x, y} and {y, x} are refused, because root
    // output 0 has to mean the same thing whichever branch runs.
    if (DefinitionSupport::physicalOutputsNamedOutputNames(conditional.then_branch) !=
        DefinitionSupport::physicalOutputsNamedOutputNames(conditional.else_branch))
        refuse("Conditional ExpressionDefinition then/else output names and ordering must match.");
    // The name lists were found equal, so both branches have the same number of outputs and the
    // shared index is valid.
    for (size_t i = 0; i < thenOutputs.size(); ++i)
        if (!(thenOutputs[i].materialization == elseOutputs[i].materialization))
            refuse("Conditional ExpressionDefinition then/else output materialization contracts must match.");
    // Makes thenOutputs[j] valid in the loop below.
    if (physical_outputs.outputs.size() != thenOutputs.size())
        refuse("Conditional ExpressionDefinition root output count must match the branch output count.");

    std::unordered_set<std::string> outputNames;
    for (size_t j = 0; j < physical_outputs.outputs.size(); ++j) {
        const NamedOutput &output = physical_outputs.outputs[j];
        if (output.name.empty())
            refuse("ExpressionDefinition output name cannot be empty.");
        if (!outputNames.insert(output.name).second)
            refuse("ExpressionDefinition has duplicate output name '" + output.name + "'.");
        if (output.name != thenOutputs[j].name)
            refuse("Conditional ExpressionDefinition root output names must match branch output names in order.");
        // The root has no nodes to point to, so this field holds the output's own position: the
        // third output must have node 2.
        if (output.node != j)
            refuse("Conditional ExpressionDefinition root output node indices must be branch-output ordinals.");
        // Comparing with the then branch is enough, as the else branch was found to have the same
        // names and contracts.
        if (!(output.materialization == thenOutputs[j].materialization))
            refuse("Conditional ExpressionDefinition root output materialization contract must match the branch output "
                   "contract.");
    }

    // The map finds repeats and the vector keeps the order of first appearance, so the first fault
    // reported does not depend on hash order. A predicate with {flag}, a then branch with {x} and
    // an else branch with {x, y} give flag, x, y.
    std::vector<std::pair<std::string, NamedInput::Kind>> unionInputs;
    std::unordered_map<std::string, NamedInput::Kind> unionKinds;
    for (const PhysicalOutputs *child : children) {
        for (const NamedInput &input : child->expression->inputs) {
            // An input used by several children counts once, but they must agree on its kind,
            // since the root has a single entry for it.
            const auto [found, inserted] = unionKinds.emplace(input.name, input.kind);
            if (inserted)
                unionInputs.emplace_back(input.name, input.kind);
            else if (found->second != input.kind)
                refuse("Conditional ExpressionDefinition input kind mismatch for input '" + input.name + "'.");
        }
    }
    // Equal counts of distinct names plus the lookup below prove that both sets are the same. For
    // the union flag, x, y, a root with {flag, x} fails here, and one with {flag, x, z} passes
    // here but fails when y is looked up.
    if (rootContract.size() != unionInputs.size())
        refuse("Conditional ExpressionDefinition root inputs must exactly match the union of predicate/branch inputs.");
    for (const auto &[name, kind] : unionInputs) {
        const auto found = rootContract.find(name);
        if (found == rootContract.end() || found->second != kind)
            refuse("Conditional ExpressionDefinition root input contract does not match child input '" + name + "'.");
    }

    std::vector<std::string> inputNames;
    for (const NamedInput &input : root.inputs)
        inputNames.push_back(input.name);
    // As on the ordinary path, empty expected lists pass. The root may list its inputs in another
    // order than the children do, because its inputs are matched by name throughout.
    validateExpectedNames(expected_input_names, inputNames, "input", "inputs");
    validateExpectedNames(expected_output_names, DefinitionSupport::physicalOutputsNamedOutputNames(physical_outputs),
                          "output", "outputs");
}

}  // namespace VexaImplementation
