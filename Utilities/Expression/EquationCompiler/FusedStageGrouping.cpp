// Fused regions of the planner and the terminal fused groups that let several requested outputs
// over the same outside values and ragged extents share one kernel; and the one stage that serves
// every output of a user CUDA kernel.
#include "Utilities/Expression/EquationCompiler/ExecutionPlanner.h"

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/FusedStageBuilder.h"
#include "Utilities/Expression/EquationCompiler/ValueAliases.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Plans fused nodes and CUDA kernel nodes into stages of one shared plan. Planning a fused node
// first materializes what its region reads, then records a value id and either builds a stage or
// leaves the request in a terminal group for later outputs to join. A CUDA kernel call gets one
// stage for all its output nodes. The methods share valueIdByNode, terminalGroups and plan.stages,
// and producers must be pushed before the stages that read them. Node sets are sorted before they
// are materialized because unordered sets have no fixed order and the plan should not depend on
// it.
std::vector<uint32_t> sorted(const std::unordered_set<uint32_t> &nodes) {
    std::vector<uint32_t> list(nodes.begin(), nodes.end());
    std::sort(list.begin(), list.end());
    return list;
}

// Looks up the smaller set's members in the larger one. An empty set shares nothing, so the result
// is then false.
bool sharesAny(const std::unordered_set<uint32_t> &a, const std::unordered_set<uint32_t> &b) {
    const auto &smaller = a.size() <= b.size() ? a : b;
    const auto &larger = a.size() <= b.size() ? b : a;
    return std::any_of(smaller.begin(), smaller.end(), [&](uint32_t id) { return larger.count(id) != 0; });
}

// Accepts tensor leaves as well as runtime scalars. What rules a leaf out is a type conversion: if
// its input and output types are both known and differ, it must be materialized first. An
// unresolved type counts as no conversion.
bool isScalarLeaf(const ExprNode &node) {
    return (node.op == ExprOp::IN || node.op == ExprOp::RIN || node.op == ExprOp::TRIN) &&
           (!node.input_tensor_dtype.has_value() || !node.output_dtype.has_value() ||
            *node.input_tensor_dtype == *node.output_dtype);
}

NamedInput::Kind inputKindOf(ExprOp op) {
    if (op == ExprOp::RIN)
        return NamedInput::Kind::RUNTIME_SCALAR;
    if (op == ExprOp::TRIN)
        return NamedInput::Kind::TENSOR_RUNTIME_SCALAR;
    return NamedInput::Kind::TENSOR;
}

}  // namespace

// Requested outputs may wait in a group, so that later ones can share their kernel; a node needed
// as an intermediate value gets its stage before this method returns.
void ExecutionPlanner::planFusedNode(uint32_t node, const std::string &name, bool requestedOutput) {
    std::unordered_set<uint32_t> visited;
    std::unordered_set<uint32_t> transposeBoundaries;
    collectUnsupportedLogicalTransposeBoundaries(expr, node, visited, transposeBoundaries);
    // These transposes become values of their own first, so that the region below can stop at them
    // and read them as inputs.
    for (const uint32_t transpose : sorted(transposeBoundaries))
        materialize(transpose);

    // True only when the requested node is itself the extent, not when an extent sits deeper in
    // the region.
    const bool extentOutput = requestedOutput && expr.nodes[node].op == ExprOp::RAGGED_VALUEWISE_EXTENT;
    std::unordered_set<uint32_t> region;
    collectFusableRegionStoppingAt(expr, node, transposeBoundaries, region, extentOutput);
    std::unordered_set<uint32_t> dependencies;
    collectBoundaryDependencies(expr, region, dependencies);
    for (const uint32_t dependency : sorted(dependencies))
        materialize(dependency);
    // Checked only now because the materialize calls above can plan further stages, and one of
    // them may already have covered this node.
    if (hasValueId(node))
        return;

    const RequestedStageOutput request{name, node, recordNewValueId(node), 0};
    // A region cut at a transpose gets its own stage at once and never enters a terminal group.
    if (!transposeBoundaries.empty()) {
        plan.stages.push_back(buildFusedStage(expr, region, {request}, valueIdByNode));
        return;
    }
    std::unordered_set<uint32_t> externalIds;
    // Must follow the materialize calls, since it looks up the ids that they record.
    collectExternalValueIds(expr, region, valueIdByNode, externalIds);
    const std::set<TerminalRaggedExtentKey> keys = collectTerminalRaggedExtentKeys(expr, region);
    uint64_t target = 0;
    const bool joined = tryJoinTerminalGroup(region, externalIds, request, keys, target);
    if (requestedOutput) {
        // The new group's index stays valid because groups are emptied in place and not erased.
        if (!joined) {
            terminalGroups.push_back(TerminalFusedGroup{region, externalIds, {request}, keys, false});
            terminalGroupByNode[node] = terminalGroups.size() - 1;
        }
        return;
    }
    // The caller needs this value now, so a group it joined is built immediately, together with
    // the outputs already waiting there. That also closes the group to later requests.
    if (joined)
        materializeTerminalGroup(target);
    else
        plan.stages.push_back(buildFusedStage(expr, region, {request}, valueIdByNode));
}

// Joining can also connect groups that had nothing in common before. Say groups 0, 1 and 2 read
// ids {1,2}, {3} and {4}, and a request with equal extent keys reads {2,3}: it joins group 0,
// group 1 is folded in and emptied, and group 2 is untouched.
bool ExecutionPlanner::tryJoinTerminalGroup(const std::unordered_set<uint32_t> &region,
                                            const std::unordered_set<uint32_t> &externalValueIds,
                                            const RequestedStageOutput &request,
                                            const std::set<TerminalRaggedExtentKey> &keys, uint64_t &target) {
    std::vector<uint64_t> candidates;
    for (uint64_t index = 0; index < terminalGroups.size(); ++index) {
        const std::optional<TerminalFusedGroup> &group = terminalGroups[index];
        // A region with no outside values can never match, as the sets must have an id in common.
        if (group.has_value() && !group->materialized && sharesAny(group->externalValueIds, externalValueIds))
            candidates.push_back(index);
    }
    // The lowest matching index wins. Extent keys must be equal as whole sets, so a group without
    // ragged extents does not take in a request that has one.
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](uint64_t index) { return terminalGroups[index]->raggedExtentKeys == keys; });
    // Nothing has been changed up to here, so on false the caller may open a new group with the
    // same data.
    if (found == candidates.end())
        return false;
    target = *found;
    TerminalFusedGroup &into = *terminalGroups[target];
    into.region.insert(region.begin(), region.end());
    into.externalValueIds.insert(externalValueIds.begin(), externalValueIds.end());
    into.requests.push_back(request);
    terminalGroupByNode[request.node] = target;
    for (const uint64_t other : candidates) {
        // A candidate with other extent keys stays separate even though it shares outside values.
        if (other == target || !terminalGroups[other].has_value() || terminalGroups[other]->raggedExtentKeys != keys)
            continue;
        TerminalFusedGroup &from = *terminalGroups[other];
        into.region.insert(from.region.begin(), from.region.end());
        into.externalValueIds.insert(from.externalValueIds.begin(), from.externalValueIds.end());
        for (const RequestedStageOutput &moved : from.requests) {
            into.requests.push_back(moved);
            // Moved nodes must be pointed at the target before their old group is emptied, or
            // their lookup would lead to an empty slot.
            terminalGroupByNode[moved.node] = target;
        }
        // Emptying the slot instead of erasing it keeps the indices held in terminalGroupByNode
        // correct.
        terminalGroups[other].reset();
    }
    return true;
}

// Calling it again for a group already built does nothing, whereas an index whose group was merged
// away throws.
void ExecutionPlanner::materializeTerminalGroup(uint64_t groupIndex) {
    if (groupIndex >= terminalGroups.size() || !terminalGroups[groupIndex].has_value())
        throw std::runtime_error("materializeTerminalGroup group_idx out of range or inactive.");
    TerminalFusedGroup &group = *terminalGroups[groupIndex];
    if (group.materialized)
        return;
    if (group.requests.empty())
        throw std::runtime_error("materializeTerminalGroup found empty terminal group.");
    plan.stages.push_back(buildFusedStage(expr, group.region, group.requests, valueIdByNode));
    // The group keeps its slot so that its nodes still resolve to it, while the flag stops
    // tryJoinTerminalGroup from adding requests its stage would lack.
    group.materialized = true;
}

// Serves every output of the call at once, so whichever output is planned first brings in the
// others and a later call for one of them returns early.
void ExecutionPlanner::planCudaKernelStage(uint32_t root) {
    if (root >= expr.nodes.size())
        throw std::runtime_error("emitCudaKernelStage root index out of range.");
    const ExprNode &rootNode = expr.nodes[root];
    if (rootNode.op != ExprOp::CUDA_KERNEL)
        throw std::runtime_error("emitCudaKernelStage called on non-CUDA-kernel output node.");
    const uint32_t spec = rootNode.cuda_kernel_spec_index;
    if (spec >= expr.cuda_kernels.size() || expr.cuda_kernels[spec] == nullptr)
        throw std::runtime_error("emitCudaKernelStage references missing CUDA kernel spec.");

    std::vector<uint32_t> kernelOutputs;
    // The same spec with a different input list is another call of the kernel and is left out. The
    // root always matches itself, so the list is not empty.
    for (uint32_t index = 0; index < expr.nodes.size(); ++index) {
        const ExprNode &node = expr.nodes[index];
        if (node.op == ExprOp::CUDA_KERNEL && node.cuda_kernel_spec_index == spec &&
            node.cuda_kernel_input_nodes == rootNode.cuda_kernel_input_nodes)
            kernelOutputs.push_back(index);
    }
    // One output without an id is enough to go on, and the stage then covers all outputs,
    // including those already known.
    if (std::all_of(kernelOutputs.begin(), kernelOutputs.end(), [&](uint32_t n) { return hasValueId(n); }))
        return;
    const std::vector<uint32_t> inputNodes = rootNode.cuda_kernel_input_nodes;
    for (const uint32_t input : inputNodes) {
        if (input >= expr.nodes.size())
            throw std::runtime_error("CudaKernelExpression input dependency node index out of range.");
        // A leaf without conversion is bound straight to the expression's input below, so it needs
        // no stage of its own.
        if (!isScalarLeaf(expr.nodes[input]))
            materialize(input);
    }
    // Outputs follow the kernel's output index and not node order: if node 7 has index 1 and node
    // 9 has index 0, the order is 9, 7. Nodes with equal indices stay in node order.
    std::stable_sort(kernelOutputs.begin(), kernelOutputs.end(), [&](uint32_t a, uint32_t b) {
        return expr.nodes[a].cuda_kernel_output_index < expr.nodes[b].cuda_kernel_output_index;
    });
    std::vector<RequestedStageOutput> requests;
    for (const uint32_t output : kernelOutputs) {
        const auto known = valueIdByNode.find(output);
        // An id already recorded is reused, so anything that refers to it still finds the value.
        const uint32_t valueId = known != valueIdByNode.end() ? known->second : recordNewValueId(output);
        const auto name = outputNameByNode.find(output);
        requests.push_back({name != outputNameByNode.end() ? name->second : "", output, valueId, 0});
    }

    // The stage: one local input per kernel input, then a copy of each output node reading them.
    if (requests.empty())
        throw std::runtime_error("buildCudaKernelStage requires at least one requested output.");
    const ExprNode &first = expr.nodes[requests.front().node];
    if (first.op != ExprOp::CUDA_KERNEL)
        throw std::runtime_error("buildCudaKernelStage called on non-CUDA-kernel output node.");
    if (first.cuda_kernel_spec_index >= expr.cuda_kernels.size() || expr.cuda_kernels[first.cuda_kernel_spec_index] == nullptr)
        throw std::runtime_error("buildCudaKernelStage references missing CUDA kernel spec.");
    PhysicalExecutionStage stage;
    stage.kind = static_cast<uint32_t>(CompiledExecutionStageKind::CudaKernel);
    stage.expr.cuda_kernels = {expr.cuda_kernels[first.cuda_kernel_spec_index]};
    std::vector<uint32_t> localInputs;
    // Each position gets its own slot, even when the same node appears twice, so local inputs
    // match the kernel's argument list one to one. Leaves on root slots 5 and 2 become local slots
    // 0 and 1 with inputValueIds {5, 2}.
    for (const uint32_t input : first.cuda_kernel_input_nodes) {
        if (input >= expr.nodes.size())
            throw std::runtime_error("buildCudaKernelStage input node index out of range.");
        const ExprNode &source = expr.nodes[input];
        const auto slot = static_cast<uint32_t>(stage.expr.inputs.size());
        ExprNode local;
        NamedInput::Kind kind = NamedInput::Kind::TENSOR;
        if (isScalarLeaf(source)) {
            if (source.input_slot >= expr.inputs.size())
                throw std::runtime_error("buildCudaKernelStage root input slot out of range.");
            local = source;
            kind = inputKindOf(source.op);
            // A root input's slot number serves directly as its value id.
            stage.inputValueIds.push_back(source.input_slot);
        } else {
            const auto found = valueIdByNode.find(input);
            if (found == valueIdByNode.end())
                throw std::runtime_error("buildCudaKernelStage missing value id for kernel input dependency.");
            // The stored value already has its final type, so both types are set to the producer's
            // output type and no conversion takes place.
            local.op = ExprOp::IN;
            local.input_tensor_dtype = source.output_dtype;
            local.output_dtype = source.output_dtype;
            stage.inputValueIds.push_back(found->second);
        }
        // Has to come after the leaf copy above, which brings the root slot number with it.
        local.input_slot = slot;
        stage.expr.inputs.push_back(NamedInput{"__arg" + std::to_string(slot), slot, kind});
        stage.expr.nodes.push_back(local);
        localInputs.push_back(static_cast<uint32_t>(stage.expr.nodes.size() - 1));
    }
    for (const RequestedStageOutput &request : requests) {
        const ExprNode &output = expr.nodes[request.node];
        if (output.op != ExprOp::CUDA_KERNEL || output.cuda_kernel_spec_index != first.cuda_kernel_spec_index)
            throw std::runtime_error("buildCudaKernelStage requested output does not belong to the same CUDA kernel spec.");
        if (output.cuda_kernel_input_nodes != first.cuda_kernel_input_nodes)
            throw std::runtime_error("buildCudaKernelStage requested outputs have mismatched input ABI nodes.");
        ExprNode copy = output;
        // The stage holds just this one kernel spec, so the copied node must point at index 0 and
        // at the local inputs instead of the planner's indices.
        copy.cuda_kernel_spec_index = 0;
        copy.cuda_kernel_input_nodes = localInputs;
        stage.expr.nodes.push_back(copy);
        const auto local = static_cast<uint32_t>(stage.expr.nodes.size() - 1);
        // Only the first output, the one with the lowest output index, becomes output_node.
        if (stage.expr.output_node == kNoExprNode)
            stage.expr.output_node = local;
        stage.outputs.push_back({request.name, local, request.valueId, 0});
    }
    plan.stages.push_back(std::move(stage));
}

}  // namespace VexaImplementation
