/*
 * Flattens a graph of logical nodes into a newly built physical expression. Each lower call makes
 * one LogicalLoweringState, whose lowerNode recurses through operands and kernel inputs before
 * appending the node itself, so an operand's index is smaller than its user's. The state's maps
 * are shared by all outputs of the call, which keeps shared nodes and kernel applications shared
 * in the result.
 */
#include "Utilities/Expression/Logical/LogicalExpressionLowerer.h"

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace VexaImplementation {
namespace {

struct LoweredEdge {
    uint32_t index;
    uint32_t ordinal;
    LogicalDependencyKind kind;
};

// The maps are keyed by address, so sharing goes by object identity: two equal but separate nodes
// are lowered to two entries. The caller's outputs must keep the graph alive meanwhile.
class LogicalLoweringState {
   public:
    LogicalLoweringState() : expression(std::make_shared<PhysicalExpression>()) {}

    uint32_t lowerNode(const LogicalNodePtr &node);

    std::shared_ptr<PhysicalExpression> expression;

   private:
    std::unordered_map<const LogicalExpressionNode *, uint32_t> lowered;
    std::unordered_map<const LogicalCudaKernelApplication *, uint32_t> applications;
    std::unordered_set<const LogicalExpressionNode *> inProgress;
};

uint32_t LogicalLoweringState::lowerNode(const LogicalNodePtr &node) {
    if (node == nullptr)
        throw std::invalid_argument("Cannot lower a null logical expression node.");
    if (const auto found = lowered.find(node.get()); found != lowered.end())
        return found->second;
    if (!inProgress.insert(node.get()).second)
        throw std::runtime_error("Logical expression graph contains a cycle.");

    // Operands are appended during this loop. For a new node over two new leaves, the leaves get 0
    // and 1 and the node gets 2.
    std::vector<LoweredEdge> edges;
    edges.reserve(node->dependencies.size());
    for (const LogicalDependency &dependency : node->dependencies)
        edges.push_back({lowerNode(dependency.node), dependency.ordinal, dependency.kind});

    // Runs for each output node of an application; repeated inputs come from the memo, so all its
    // outputs carry the same index list, as the importer requires.
    std::vector<uint32_t> kernelInputs;
    if (node->cudaApplication != nullptr) {
        kernelInputs.reserve(node->cudaApplication->inputs.size());
        for (const LogicalNodePtr &input : node->cudaApplication->inputs)
            kernelInputs.push_back(lowerNode(input));
    }

    ExprNode payload = node->expr;
    for (const LoweredEdge &edge : edges) {
        if (edge.ordinal != 0)
            throw std::runtime_error("Logical scalar dependency ordinal must be zero while lowering.");
        const auto kind = static_cast<size_t>(edge.kind);
        // Rejects the Count sentinel and any higher code before the table is indexed.
        if (kind >= kScalarDependencyDescriptors.size() || kScalarDependencyDescriptors[kind].kind != edge.kind)
            throw std::runtime_error("Logical dependency descriptor table is incomplete or out of order.");
        payload.*kScalarDependencyDescriptors[kind].field = edge.index;
    }

    if (node->inputBinding.has_value())
        payload.input_slot = expression->getOrCreateInputSlot(node->inputBinding->name, node->inputBinding->kind);
    if (node->raggedRuntimeOffsetBinding.has_value())
        payload.ragged_runtime_offset_slot = expression->getOrCreateInputSlot(node->raggedRuntimeOffsetBinding->name,
                                                                              node->raggedRuntimeOffsetBinding->kind);

    if (node->cudaApplication != nullptr) {
        // The candidate index is the table size before the push: 0 for the first application, 1
        // for the next. Two applications of one kernel get separate entries.
        auto [entry, inserted] = applications.try_emplace(node->cudaApplication.get(),
                                                          static_cast<uint32_t>(expression->cuda_kernels.size()));
        if (inserted)
            expression->cuda_kernels.push_back(node->cudaApplication->kernel);
        payload.cuda_kernel_spec_index = entry->second;
        payload.cuda_kernel_input_nodes = std::move(kernelInputs);
    }

    const auto index = static_cast<uint32_t>(expression->nodes.size());
    expression->nodes.push_back(std::move(payload));
    if (!lowered.emplace(node.get(), index).second)
        throw std::runtime_error("Logical lowerer attempted to lower one logical node more than once in one context.");
    // Removed only once the memo holds the node, so a later visit returns the index instead of
    // reporting a cycle.
    inProgress.erase(node.get());
    return index;
}

}  // namespace

PhysicalOutputs LogicalExpressionLowerer::lower(const std::vector<LogicalNamedOutput> &outputs) {
    if (outputs.empty())
        throw std::invalid_argument("LogicalExpressionLowerer requires at least one named output.");
    LogicalLoweringState state;
    PhysicalOutputs result;
    result.outputs.reserve(outputs.size());
    std::unordered_set<std::string> names;
    for (const LogicalNamedOutput &output : outputs) {
        if (output.name.empty())
            throw std::invalid_argument("Logical output name cannot be empty.");
        if (!names.insert(output.name).second)
            throw std::invalid_argument("Logical output names must be unique.");
        const uint32_t index = state.lowerNode(output.root);
        result.outputs.push_back(NamedOutput{output.name, index, output.materialization});
    }
    // With several outputs no single node stands for the result, so output_node stays kNoExprNode
    // and callers use the named list.
    state.expression->output_node = outputs.size() == 1 ? result.outputs.front().node : kNoExprNode;
    result.expression = std::move(state.expression);
    return result;
}

}  // namespace VexaImplementation
