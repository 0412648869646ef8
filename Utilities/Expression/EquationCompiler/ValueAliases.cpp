// Value aliases, alias layout kinds, forwarding nodes, compute types and outside values of regions.
#include "Utilities/Expression/EquationCompiler/ValueAliases.h"

#include "Utilities/Expression/EquationCompiler/FusionRegions.h"
#include "Utilities/Expression/Typing/ExpressionDTypes.h"

#include <cmath>
#include <stdexcept>

namespace VexaImplementation {

namespace {

constexpr uint64_t kInferDimension = ~uint64_t{0};

bool isInputLeafValueAliases(ExprOp op) { return op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN; }

// Row-major strides of `dims` (rank 0: none).
std::vector<uint64_t> contiguousStrides(const std::vector<uint64_t> &dims) {
    std::vector<uint64_t> strides(dims.size(), 1);
    for (size_t d = dims.size(); d-- > 1;)
        strides[d - 1] = strides[d] * dims[d];
    return strides;
}

// The constant value of an operand, when it is one.
std::optional<double> constantOf(const PhysicalExpression &expr, uint32_t node) {
    if (node >= expr.nodes.size() || expr.nodes[node].op != ExprOp::F32)
        return std::nullopt;
    return expr.nodes[node].scalar_fp;
}

bool isConstant(const PhysicalExpression &expr, uint32_t node, double value) {
    const std::optional<double> constant = constantOf(expr, node);
    return constant.has_value() && *constant == value;  // NaN never matches
}

}  // namespace

std::vector<uint64_t> resolveDynamicAliasDims(const std::vector<uint64_t> &source, const std::vector<uint64_t> &requested,
                                              bool allowInfer, const std::string &context) {
    if (requested.empty())
        throw std::runtime_error(context + " requires non-empty dimensions.");
    std::vector<uint64_t> dims = requested;
    std::optional<size_t> inferred;
    for (size_t d = 0; d < dims.size(); ++d) {
        if (dims[d] == 0) {
            if (d >= source.size())
                throw std::runtime_error(context + " copy-dimension marker is out of range for source rank.");
            dims[d] = source[d];
            if (dims[d] == 0)
                throw std::runtime_error(context + " resolved copy dimension must be non-zero.");
        } else if (dims[d] == kInferDimension) {
            if (!allowInfer)
                throw std::runtime_error(context + " does not support infer-dimension markers.");
            if (inferred.has_value())
                throw std::runtime_error(context + " supports at most one infer-dimension marker.");
            inferred = d;
        }
    }
    if (inferred.has_value()) {
        const auto product = [&context](const std::vector<uint64_t> &values, std::optional<size_t> skip) {
            uint64_t total = 1;
            for (size_t d = 0; d < values.size(); ++d) {
                if (skip.has_value() && d == *skip)
                    continue;
                if (values[d] != 0 && total > ~uint64_t{0} / values[d])
                    throw std::runtime_error(context + " resolved dimensions overflow uint64_t.");
                total *= values[d];
            }
            return total;
        };
        const uint64_t known = product(dims, inferred);
        const uint64_t total = product(source, std::nullopt);
        if (known == 0 || total % known != 0)
            throw std::runtime_error(context + " cannot infer a dimension from " + std::to_string(total) +
                                     " elements.");
        dims[*inferred] = total / known;
    }
    return dims;
}

void applyAvailableValueAliases(const std::vector<CompiledValueAlias> &aliases,
                                std::unordered_map<uint32_t, RuntimeInput> &values,
                                std::unordered_map<uint32_t, uint32_t> *valueIds) {
    bool applied = true;
    while (applied) {
        applied = false;
        for (const CompiledValueAlias &alias : aliases) {
            if (values.count(alias.aliasValueId) != 0)
                continue;
            const auto source = values.find(alias.sourceValueId);
            if (source == values.end())
                continue;
            Tensor view = runtimeInputTensor(source->second);
            if (!alias.strides.empty() && alias.strides.size() != alias.dims.size())
                throw std::runtime_error("Runtime strided alias dimensions and strides must have the same rank.");
            const std::vector<uint64_t> dims = resolveDynamicAliasDims(view.getDimensions(), alias.dims,
                                                                       alias.strides.empty(), "Runtime storage alias");
            if (alias.strides.empty()) {
                if (!view.isDenseContiguous())
                    throw std::runtime_error(
                        "Runtime dense reshape alias cannot be applied to a non-dense tensor view; materialize the "
                        "view or use an explicit strided/unsqueeze/squeeze alias.");
                view.reshape(dims);
            } else {
                view = view.aliasView(dims, alias.strides, alias.elementOffset);
            }
            values.emplace(alias.aliasValueId, std::move(view));
            if (valueIds != nullptr)
                (*valueIds)[alias.aliasValueId] = alias.sourceValueId;
            applied = true;
        }
    }
}

uint32_t runtimeAliasLayoutKindForNode(const PhysicalExpression &expr, const std::vector<std::vector<uint64_t>> &nodeDims,
                                       uint32_t node, const std::vector<RuntimeInput> &inputsBySlot) {
    while (true) {
        if (node >= expr.nodes.size() || node >= nodeDims.size())
            throw std::runtime_error("Runtime alias-layout node index out of range.");
        const ExprNode &current = expr.nodes[node];
        switch (current.op) {
            case ExprOp::IN: {
                if (current.input_slot >= inputsBySlot.size())
                    throw std::runtime_error("Runtime alias-layout input slot out of range.");
                const RuntimeInput &input = inputsBySlot[current.input_slot];
                if (const Tensor *tensor = std::get_if<Tensor>(&input))
                    return tensor->isDenseContiguous() ? 1 : 2;
                return 1;
            }
            case ExprOp::RESHAPE:
            case ExprOp::UNSQ:
            case ExprOp::SQZ:
                node = current.lhs;
                continue;
            case ExprOp::VIEW:
                if (current.view_dims.size() != current.view_strides.size())
                    throw std::runtime_error("Strided-view alias dimensions and strides must have the same rank.");
                return current.view_strides == contiguousStrides(current.view_dims) ? 1 : 2;
            default:
                return 0;
        }
    }
}

bool tryGetEmitterAliasSource(const PhysicalExpression &expr, uint32_t node, uint32_t &source) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Node index out of range in emitter alias query.");
    const ExprNode &n = expr.nodes[node];
    const auto forward = [&source](uint32_t operand) {
        source = operand;
        return true;
    };
    switch (n.op) {
        case ExprOp::ADD:
            if (isConstant(expr, n.lhs, 0.0))
                return forward(n.rhs);
            if (isConstant(expr, n.rhs, 0.0))
                return forward(n.lhs);
            return false;
        case ExprOp::SUB:
            return isConstant(expr, n.rhs, 0.0) && forward(n.lhs);
        case ExprOp::MUL:
            if (isConstant(expr, n.lhs, 1.0))
                return forward(n.rhs);
            if (isConstant(expr, n.rhs, 1.0))
                return forward(n.lhs);
            return false;
        case ExprOp::DIV:
            return isConstant(expr, n.rhs, 1.0) && forward(n.lhs);
        case ExprOp::RESHAPE:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
            return forward(n.lhs);
        default:
            return false;
    }
}

DataType propagateMaterializedOutputComputeDType(uint32_t parent, DataType computeDType,
                                                 std::vector<std::optional<DataType>> &recordedComputeDTypes) {
    if (parent >= recordedComputeDTypes.size())
        throw std::runtime_error("Parent node index out of range in propagateMaterializedOutputComputeDTypes.");
    const bool floating = computeDType == DataType::FP16 || computeDType == DataType::FP32 ||
                          computeDType == DataType::FP8_E4M3 || computeDType == DataType::FP8_E5M2 ||
                          computeDType == DataType::BF16;
    if (!floating)
        return computeDType;
    std::optional<DataType> &recorded = recordedComputeDTypes[parent];
    recorded = recorded.has_value() ? promoteTensorValueDTypes(*recorded, computeDType) : computeDType;
    return *recorded;
}

void collectExternalValueIds(const PhysicalExpression &expr, const std::unordered_set<uint32_t> &region,
                             const std::unordered_map<uint32_t, uint32_t> &valueIdByNode,
                             std::unordered_set<uint32_t> &out) {
    const auto visit = [&](uint32_t operand) {
        if (operand == kNoExprNode || region.count(operand) != 0)
            return;
        if (operand >= expr.nodes.size())
            throw std::runtime_error("External dependency node index out of range.");
        const ExprNode &node = expr.nodes[operand];
        if (isInputLeafValueAliases(node.op)) {
            out.insert(node.input_slot);
            return;
        }
        if (!isStageBoundaryOp(node.op))
            throw std::runtime_error("Found non-boundary dependency outside fusable region.");
        const auto found = valueIdByNode.find(operand);
        if (found == valueIdByNode.end())
            throw std::runtime_error("Missing value id for boundary dependency.");
        out.insert(found->second);
    };
    for (const uint32_t index : region) {
        const ExprNode &node = expr.nodes.at(index);
        if (isInputLeafValueAliases(node.op)) {
            out.insert(node.input_slot);
            continue;
        }
        visit(node.lhs);
        if (node.op == ExprOp::ROPE) {
            visit(node.rope_effective_sequence_length_node);
            visit(node.rope_position_ids_node);
        }
        if (exprOpIsBinary(node.op) || exprOpIsTernary(node.op))
            visit(node.rhs);
        if (exprOpIsTernary(node.op))
            visit(node.aux);
        if (node.op == ExprOp::CUDA_KERNEL) {
            for (const uint32_t input : node.cuda_kernel_input_nodes)
                visit(input);
        }
        const bool attention = node.op == ExprOp::ATTENTION;
        const bool attentionBackward = node.op >= ExprOp::ATTN_BW_Q && node.op <= ExprOp::ATTN_BW_BIAS;
        if (!attention && !attentionBackward)
            continue;
        if (attentionBackward)
            visit(node.alpha_node);  // dO
        if (node.attention_use_bias)
            visit(attention ? node.alpha_node : node.beta_node);
        if (node.attention_use_padding_mask) {
            visit(node.attention_seq_len_q_node);
            visit(node.attention_seq_len_kv_node);
        }
        if (node.attention_use_ragged_offsets) {
            visit(node.attention_ragged_offset_q_node);
            visit(node.attention_ragged_offset_kv_node);
        }
        if (node.attention_use_paged_kv_cache) {
            visit(node.attention_page_table_k_node);
            visit(node.attention_page_table_v_node);
        }
        if (node.attention_dropout_probability > 0.0f) {
            visit(node.attention_dropout_seed_node);
            visit(node.attention_dropout_offset_node);
        }
        if (node.attention_use_fp8_forward_scaling) {
            for (const uint32_t scaling :
                 {node.attention_descale_q_node, node.attention_descale_k_node, node.attention_descale_v_node,
                  node.attention_descale_s_node, node.attention_scale_s_node, node.attention_scale_o_node,
                  node.attention_amax_s_node, node.attention_amax_o_node})
                visit(scaling);
        }
    }
}

}  // namespace VexaImplementation
