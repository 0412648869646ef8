/*
 * Walks a physical node table depth first and replaces index references with shared pointers to
 * logical nodes. importOutputs starts one walk per named output, and importNode creates a node
 * only after its scalar operands and kernel inputs exist. The memo vectors belong to the importer,
 * so a node or kernel application reached again, from another output or a later call, is the same
 * object. Nodes that no requested index reaches are not imported.
 */
#include "Utilities/Expression/Logical/LogicalExpressionImporter.h"

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace VexaImplementation {
namespace {

// Keeps the input's name and kind but drops the slot number, which has meaning only inside this
// physical expression; lowering assigns slots anew.
LogicalInputBinding importInputBinding(const PhysicalExpression &expression, uint32_t slot, const char *what) {
    if (slot >= expression.inputs.size())
        throw std::runtime_error(std::string("Physical expression ") + what + " references an invalid input slot.");
    const NamedInput &input = expression.inputs[slot];
    // An entry must sit at its own slot: one stored at position 2 that says slot 5 is refused,
    // since the name could then belong to another input.
    if (input.slot != slot)
        throw std::runtime_error(std::string("Physical expression ") + what + " input table is not self-consistent.");
    return LogicalInputBinding{input.name, input.kind};
}

}  // namespace

// The memo vectors take their sizes here, while importNode checks indices against the current node
// count, so the expression must not grow while the importer is in use.
LogicalExpressionImporter::LogicalExpressionImporter(const PhysicalExpression &expression)
    : expression(expression),
      imported(expression.nodes.size()),
      visitState(expression.nodes.size(), NotStarted),
      applications(expression.cuda_kernels.size()),
      applicationInputs(expression.cuda_kernels.size()) {}

LogicalNodePtr LogicalExpressionImporter::importNode(uint32_t index) {
    const size_t nodeCount = expression.nodes.size();
    if (index >= nodeCount)
        throw std::out_of_range("LogicalExpressionImporter node index is out of range.");
    if (imported[index] != nullptr)
        return imported[index];
    // Done is set only after the memo entry is stored, so Done with an empty entry means this
    // bookkeeping was broken.
    if (visitState[index] == Done)
        throw std::runtime_error("Logical importer memoization invariant was violated.");
    // The index is still open further up the recursion, as when node 4 has lhs 2 and node 2 has
    // rhs 4.
    if (visitState[index] == InProgress)
        throw std::runtime_error("Physical expression graph contains a cycle.");
    visitState[index] = InProgress;

    const ExprNode &node = expression.nodes[index];

    // Table order is kind order, so a node with alpha_node 7 and lhs 3 gives (Lhs, 3), then
    // (Alpha, 7), whichever field was set first.
    std::vector<std::pair<LogicalDependencyKind, uint32_t>> noted;
    for (const ScalarDependencyDescriptor &row : kScalarDependencyDescriptors)
        if (node.*row.field != kNoExprNode)
            noted.emplace_back(row.kind, node.*row.field);
    std::vector<LogicalDependency> dependencies;
    dependencies.reserve(noted.size());
    for (const auto &[kind, operand] : noted) {
        if (operand >= nodeCount)
            throw std::runtime_error(std::string("Physical expression dependency '") + logicalDependencyKindName(kind) +
                                     "' is out of range.");
        dependencies.push_back(LogicalDependency{kind, 0, importNode(operand)});
    }

    std::optional<LogicalInputBinding> inputBinding;
    // Only these three operations have their input_slot turned into a binding.
    if (node.op == ExprOp::IN || node.op == ExprOp::RIN || node.op == ExprOp::TRIN)
        inputBinding = importInputBinding(expression, node.input_slot, "input node");
    std::optional<LogicalInputBinding> raggedBinding;
    // This field holds an input slot, not a node index, so it becomes a second binding instead of
    // an edge.
    if (node.ragged_runtime_offset_slot != kNoExprNode)
        raggedBinding = importInputBinding(expression, node.ragged_runtime_offset_slot, "ragged runtime-offset metadata");

    std::shared_ptr<const LogicalCudaKernelApplication> application;
    if (node.op == ExprOp::CUDA_KERNEL) {
        const uint32_t spec = node.cuda_kernel_spec_index;
        if (spec >= expression.cuda_kernels.size() || expression.cuda_kernels[spec] == nullptr)
            throw std::runtime_error(
                "Physical CUDA kernel output references an invalid kernel application/specification index.");
        // Output nodes of one kernel launch share a spec index and must share one application
        // object, because lowering identifies applications by address. The raw input indices are
        // compared, so the same inputs in another order are refused.
        if (applications[spec] != nullptr) {
            if (node.cuda_kernel_input_nodes != applicationInputs[spec])
                throw std::runtime_error(
                    "Physical CUDA outputs sharing one application index must have identical ABI input nodes.");
            application = applications[spec];
        } else {
            std::vector<LogicalNodePtr> inputs;
            inputs.reserve(node.cuda_kernel_input_nodes.size());
            for (const uint32_t input : node.cuda_kernel_input_nodes) {
                if (input >= nodeCount)
                    throw std::runtime_error(
                        "Physical CUDA kernel application references an out-of-range ABI input node.");
                inputs.push_back(importNode(input));
            }
            application = LogicalCudaKernelApplication::create(expression.cuda_kernels[spec], std::move(inputs));
            applications[spec] = application;
            applicationInputs[spec] = node.cuda_kernel_input_nodes;
        }
    } else if (node.cuda_kernel_spec_index != kNoExprNode || !node.cuda_kernel_input_nodes.empty()) {
        throw std::runtime_error("Non-CUDA physical expression node unexpectedly references CUDA application state.");
    }

    // Lowering starts from this payload and writes only the fields that have an edge or binding,
    // so an old index left here would reappear in the new expression and point at an unrelated
    // node.
    ExprNode payload = node;
    for (const ScalarDependencyDescriptor &row : kScalarDependencyDescriptors)
        payload.*row.field = kNoExprNode;
    payload.input_slot = kNoExprNode;
    payload.cuda_kernel_spec_index = kNoExprNode;
    payload.ragged_runtime_offset_slot = kNoExprNode;
    payload.cuda_kernel_input_nodes.clear();

    LogicalNodePtr result = LogicalExpressionNode::create(std::move(payload), std::move(dependencies),
                                                          std::move(inputBinding), std::move(raggedBinding),
                                                          std::move(application));
    imported[index] = result;
    visitState[index] = Done;
    return result;
}

std::vector<LogicalNamedOutput> LogicalExpressionImporter::importOutputs(const std::vector<NamedOutput> &outputs) {
    if (outputs.empty())
        throw std::invalid_argument("LogicalExpressionImporter requires at least one named output.");
    std::vector<LogicalNamedOutput> result;
    result.reserve(outputs.size());
    std::unordered_set<std::string> names;
    for (const NamedOutput &output : outputs) {
        // Only names must differ; two outputs may refer to one node and then share its logical
        // root.
        if (output.name.empty() || !names.insert(output.name).second)
            throw std::invalid_argument("Physical output names must be non-empty and unique while importing.");
        result.push_back(LogicalNamedOutput{output.name, importNode(output.node), output.materialization});
    }
    return result;
}

}  // namespace VexaImplementation
