// Executable plans: building them from graphs and running them on a stream worker.
#include "Graphs/GraphExecutable.h"
#include "Graphs/GraphHostWork.h"
#include "Graphs/KernelNodeWork.h"

#include <cstring>
#include <unordered_map>

namespace VexaEmulation {

namespace {

// Flattens a graph into an ordered plan and runs that plan one node at a time. buildPlan sorts the
// nodes so that dependencies come first and does the same for nested bodies; runPlan walks the
// result, and runNode sends each node to a memset, copy, host, kernel or conditional routine.
// Conditionals and child graphs call runPlan again on their bodies, so an error anywhere ends the
// whole run. Plans copy the node fields but share condition records and device slots with the
// graph, which is how changes made during a run reach later nodes.
cudaError_t runMemset(const cudaMemsetParamsV2 &p) {
    auto *row = static_cast<unsigned char *>(p.dst);
    for (size_t y = 0; y < p.height; ++y, row += p.pitch) {
        switch (p.elementSize) {
            // Only the low byte of the value is used, so 0x1234 fills with 0x34.
            case 1: std::memset(row, static_cast<int>(p.value & 0xFF), p.width); break;
            case 2: {
                const auto value = static_cast<uint16_t>(p.value);
                // Copying bytes avoids assuming that the row is aligned for the element type.
                for (size_t x = 0; x < p.width; ++x) std::memcpy(row + 2 * x, &value, 2);
                break;
            }
            // Means 4-byte elements, since makeMemsetWork admits only sizes 1, 2 and 4.
            default:
                for (size_t x = 0; x < p.width; ++x) std::memcpy(row + 4 * x, &p.value, 4);
        }
        // A single row leaves before the pitch is added; makeMemsetWork does not check the pitch
        // in that case.
        if (p.height == 1) break;
    }
    return cudaSuccess;
}

cudaError_t runMemcpy(const cudaMemcpy3DParms &p) {
    const auto &src = p.srcPtr;
    const auto &dst = p.dstPtr;
    for (size_t z = 0; z < p.extent.depth; ++z) {
        for (size_t y = 0; y < p.extent.height; ++y) {
            // Slices are ysize rows apart and rows pitch bytes apart. With ysize 16, pitch 256 and
            // position z 1, y 2, x 8, the first byte is at (1 * 16 + 2) * 256 + 8 = 4616.
            const auto *from = static_cast<const unsigned char *>(src.ptr) +
                               ((p.srcPos.z + z) * src.ysize + p.srcPos.y + y) * src.pitch + p.srcPos.x;
            auto *to = static_cast<unsigned char *>(dst.ptr) +
                       ((p.dstPos.z + z) * dst.ysize + p.dstPos.y + y) * dst.pitch + p.dstPos.x;
            // memmove keeps a row correct even when its source and destination overlap.
            std::memmove(to, from, p.extent.width);
        }
    }
    return cudaSuccess;
}

cudaError_t runConditional(const PlanNode &node, const CUgraphExec_st *executable) {
    // If and switch decide on this single reading, so a body that changes the condition does not
    // affect which branch was taken.
    const unsigned value = node.condition->value.load();
    switch (node.conditionalType) {
        case cudaGraphCondTypeIf:
            if (value != 0) return runPlan(node.bodies[0], executable);
            return node.bodies.size() == 2 ? runPlan(node.bodies[1], executable) : cudaSuccess;
        // May run the body zero times, and a failing pass ends the loop with its error.
        case cudaGraphCondTypeWhile:
            // The body sets the condition again from the device; each pass re-reads it.
            while (node.condition->value.load() != 0)
                if (cudaError_t error = runPlan(node.bodies[0], executable); error != cudaSuccess) return error;
            return cudaSuccess;
        case cudaGraphCondTypeSwitch:
            // With three bodies, values 0 to 2 select one and 3 or more succeeds without running
            // anything.
            return value < node.bodies.size() ? runPlan(node.bodies[value], executable) : cudaSuccess;
    }
    return cudaErrorInvalidValue;
}

cudaError_t runNode(const PlanNode &node, const CUgraphExec_st *executable) {
    // A disabled node counts as success, so the nodes after it still run.
    if (!node.enabled) return cudaSuccess;
    switch (node.type) {
        case cudaGraphNodeTypeConditional: return runConditional(node, executable);
        case cudaGraphNodeTypeGraph:
            // Without a body, the node falls through to whatever its work holds.
            if (!node.bodies.empty()) return runPlan(node.bodies[0], executable);
            break;
        case cudaGraphNodeTypeKernel:
            // A kernel node holding another kind of work, such as a stored operation, is handled
            // by the checks below.
            if (const auto *kernel = std::get_if<std::shared_ptr<KernelNodeWork>>(&node.work))
                return runKernelWork(**kernel, node.deviceSlot.get(), executable);
            break;
        default: break;
    }
    // From here the stored work decides, not the node type. Empty nodes hold std::monostate, match
    // nothing and succeed.
    if (const auto *memset = std::get_if<MemsetWork>(&node.work)) return runMemset(memset->params);
    if (const auto *memcpy = std::get_if<MemcpyWork>(&node.work)) return runMemcpy(memcpy->params);
    if (const auto *host = std::get_if<HostWork>(&node.work)) return runHostWork(*host);
    if (const auto *operation = std::get_if<OperationWork>(&node.work))
        return operation->operation.execute ? operation->operation.execute() : cudaSuccess;
    return cudaSuccess;
}

}  // namespace

PlanGraph buildPlan(const CUgraph_st *graph) {
    // Kahn's order over the graph's nodes, taking ready nodes in creation order.
    std::unordered_map<const CUgraphNode_st *, size_t> pending;
    // Counts the dependencies of each node that are not yet placed; a node is ready at zero.
    for (const auto &node : graph->nodes) pending[node.get()] = node->dependencies.size();
    std::vector<const CUgraphNode_st *> order;
    std::vector<bool> taken(graph->nodes.size(), false);
    while (order.size() < graph->nodes.size()) {
        bool progressed = false;
        for (size_t i = 0; i < graph->nodes.size(); ++i) {
            const CUgraphNode_st *node = graph->nodes[i].get();
            if (taken[i] || pending[node] != 0) continue;
            taken[i] = true;
            progressed = true;
            order.push_back(node);
            // Lowering the counts at once lets a dependent later in the list be placed in the same
            // sweep. For nodes A, B after A, and C, one sweep gives A, B, C.
            for (const CUgraphNode_st *dependent : node->dependents) --pending[dependent];
        }
        if (!progressed) break;  // Edges only ever point at later nodes, so this cannot happen.
    }
    PlanGraph plan;
    plan.nodes.reserve(order.size());
    for (const CUgraphNode_st *node : order) {
        PlanNode planNode;
        // Kept as an identity that findPlanNode compares, so an update naming a graph node can
        // find its copy here.
        planNode.source = node;
        planNode.type = node->type;
        // Kernel work is copied as a shared pointer, so giving the graph node new work later does
        // not alter this plan.
        planNode.work = node->work;
        // Shared rather than copied, so device-side updates recorded in the slot are seen when
        // this plan runs.
        planNode.deviceSlot = node->deviceSlot;
        planNode.condition = node->condition;
        planNode.conditionalType = node->conditionalType;
        for (const auto &body : node->bodies) planNode.bodies.push_back(buildPlan(body.get()));
        plan.nodes.push_back(std::move(planNode));
    }
    return plan;
}

// Searches bodies as well, so nodes nested in conditionals can be updated. The result points into
// the plan's vectors and must not be used after they change.
PlanNode *findPlanNode(PlanGraph &plan, const CUgraphNode_st *source) {
    for (PlanNode &node : plan.nodes) {
        if (node.source == source) return &node;
        for (PlanGraph &body : node.bodies)
            if (PlanNode *found = findPlanNode(body, source)) return found;
    }
    return nullptr;
}

// Stops at the first failing node and skips the rest; order alone enforces the dependencies, as
// nothing here runs in parallel.
cudaError_t runPlan(const PlanGraph &plan, const CUgraphExec_st *executable) {
    for (const PlanNode &node : plan.nodes)
        if (cudaError_t error = runNode(node, executable); error != cudaSuccess) return error;
    return cudaSuccess;
}

}  // namespace VexaEmulation

// Copies the plan first if anyone else holds it, so a run still using the old plan does not see
// the change. Call this before findPlanNode: a node pointer taken earlier may belong to the old
// plan.
VexaEmulation::PlanGraph &CUgraphExec_st::writablePlan() {
    if (plan.use_count() > 1) plan = std::make_shared<VexaEmulation::PlanGraph>(*plan);
    return *plan;
}
