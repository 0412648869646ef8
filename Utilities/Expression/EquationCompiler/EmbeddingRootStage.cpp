// The embedding-root fused stage: the epilogue cloned operands first, each node once.
#include "Utilities/Expression/EquationCompiler/EmbeddingRootStage.h"

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/FusionRegions.h"

#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// Builds one fused stage from an embedding lookup and the arithmetic applied to its result. The
// builder identifies the lookup, binds its two operands as the first stage inputs, then clones the
// expression recursively from the root. A map from global to local node index is shared by binding
// and cloning, so a node reached by several paths is copied once. The operands must be bound
// before cloning starts, because the lookup's copy finds them through that map.
class EmbeddingRootCloner {
   public:
    EmbeddingRootCloner(const PhysicalExpression &expr, const std::unordered_map<uint32_t, uint32_t> &valueIds,
                        PhysicalExecutionStage &stage)
        : expr(expr), valueIds(valueIds), stage(stage) {}

    // Passing kNoExprNode as the slot means "the next free one"; any other value must equal the
    // next slot. A node already bound returns early, before the slot is compared, so a lookup
    // whose two operands are the same node yields a single input and no error.
    uint32_t bindInput(uint32_t global, uint32_t slot) {
        if (const auto found = localByGlobal.find(global); found != localByGlobal.end())
            return found->second;
        if (global >= expr.nodes.size())
            throw std::runtime_error("Embedding-root fused stage input parent is out of range.");
        const ExprNode &parent = expr.nodes[global];
        if (parent.op != ExprOp::IN)
            throw std::runtime_error("Embedding-root fusion currently supports only direct tensor inputs as external operands.");
        if (!parent.input_tensor_dtype.has_value() || !parent.output_dtype.has_value())
            throw std::runtime_error("Embedding-root fusion input is missing dtype metadata.");
        const auto next = static_cast<uint32_t>(stage.expr.inputs.size());
        if (slot != kNoExprNode && slot != next)
            throw std::runtime_error("Embedding-root fusion internal input slots must be appended in order.");
        // A parent without an entry in valueIds falls back to its own input_slot as the value id.
        const auto found = valueIds.find(global);
        stage.inputValueIds.push_back(found != valueIds.end() ? found->second : parent.input_slot);
        stage.expr.inputs.push_back(NamedInput{"__arg" + std::to_string(next), next, NamedInput::Kind::TENSOR});
        ExprNode local;
        // The local input is built afresh, with missing types filled in from known ones. If the
        // parent has only an FP16 output type, the compute, backward output and backward compute
        // types all become FP16. The backward compute type falls back to local.compute_dtype, so
        // that field must be set before it.
        local.op = ExprOp::IN;
        local.input_slot = next;
        local.input_tensor_dtype = parent.input_tensor_dtype;
        local.output_dtype = parent.output_dtype;
        local.compute_dtype = parent.compute_dtype.has_value() ? parent.compute_dtype : parent.output_dtype;
        local.backward_output_dtype =
            parent.backward_output_dtype.has_value() ? parent.backward_output_dtype : parent.output_dtype;
        local.backward_compute_dtype =
            parent.backward_compute_dtype.has_value() ? parent.backward_compute_dtype : local.compute_dtype;
        return append(global, local);
    }

    // Operands are cloned before the node itself is appended, so a local operand index is always
    // lower than that of the node using it. The map lookup at the top is what keeps shared
    // subexpressions from being duplicated.
    uint32_t clone(uint32_t global, uint32_t lookup) {
        if (const auto found = localByGlobal.find(global); found != localByGlobal.end())
            return found->second;
        if (global >= expr.nodes.size())
            throw std::runtime_error("Embedding-root fusion node index out of range.");
        const ExprNode &node = expr.nodes[global];
        if (node.op == ExprOp::IN)
            return bindInput(global, kNoExprNode);
        ExprNode copy = node;
        // The lookup's operands are not cloned here; at() throws std::out_of_range if they were
        // not bound beforehand.
        if (global == lookup) {
            copy.lhs = localByGlobal.at(node.lhs);
            copy.rhs = localByGlobal.at(node.rhs);
        } else if (node.op == ExprOp::ADD || node.op == ExprOp::SUB || node.op == ExprOp::MUL || node.op == ExprOp::DIV) {
            copy.lhs = clone(node.lhs, lookup);
            copy.rhs = clone(node.rhs, lookup);
        } else if (node.op == ExprOp::NEG) {
            copy.lhs = clone(node.lhs, lookup);
            // The copy still carries the global rhs index, which would point at an unrelated node
            // in the local expression, so it is cleared.
            copy.rhs = kNoExprNode;
        } else if (node.op != ExprOp::F32) {
            // An F32 node skips every branch and is copied unchanged, as a leaf with no operands
            // to remap.
            throw std::runtime_error("Embedding-root fusion encountered an unsupported epilogue op.");
        }
        return append(global, copy);
    }

   private:
    uint32_t append(uint32_t global, const ExprNode &node) {
        stage.expr.nodes.push_back(node);
        const auto local = static_cast<uint32_t>(stage.expr.nodes.size() - 1);
        localByGlobal[global] = local;
        return local;
    }

    const PhysicalExpression &expr;
    const std::unordered_map<uint32_t, uint32_t> &valueIds;
    // The cloner writes straight into the caller's stage and holds references to all three
    // arguments, so they must outlive it.
    PhysicalExecutionStage &stage;
    std::unordered_map<uint32_t, uint32_t> localByGlobal;
};

}  // namespace

PhysicalExecutionStage buildEmbeddingRootFusedStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                    const std::string &name,
                                                    const std::unordered_map<uint32_t, uint32_t> &valueIds) {
    uint32_t lookup = kNoExprNode;
    std::unordered_set<uint32_t> fused;
    if (!collectEmbeddingRootFusionNodes(expr, node, lookup, fused))
        throw std::runtime_error("buildEmbeddingRootFusedStage called for a non-fusible embedding-root expression.");
    // The two tests on lookup come first so that the vector is not indexed with kNoExprNode. A
    // root that is itself the lookup is refused, since there would be no arithmetic to fuse.
    if (lookup == node || lookup == kNoExprNode || expr.nodes[lookup].lhs >= expr.nodes.size() ||
        expr.nodes[lookup].rhs >= expr.nodes.size())
        throw std::runtime_error("Embedding-root fused stage has malformed EmbeddingLookup inputs.");
    PhysicalExecutionStage stage;
    stage.kind = static_cast<uint32_t>(CompiledExecutionStageKind::EmbeddingLookup);
    EmbeddingRootCloner cloner(expr, valueIds, stage);
    // This order fixes the stage's input layout: the lookup's lhs takes slot 0 and its rhs slot 1,
    // with further tensors following as cloning meets them.
    cloner.bindInput(expr.nodes[lookup].lhs, 0);
    cloner.bindInput(expr.nodes[lookup].rhs, 1);
    // For an ADD of the lookup and an F32 constant, with distinct lookup operands, the local nodes
    // are 0 and 1 for the operands, 2 for the lookup, 3 for the constant and 4 for the ADD, so
    // root is 4.
    const uint32_t root = cloner.clone(node, lookup);
    stage.expr.output_node = root;
    stage.outputs.push_back({name, root, valueId, 0});
    return stage;
}

}  // namespace VexaImplementation
