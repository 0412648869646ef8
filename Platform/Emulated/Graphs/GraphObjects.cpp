// Graph objects: creation, destruction, edges, and the registries that let every entry point turn
// a stale or foreign handle into cudaErrorInvalidValue instead of touching freed memory.
#include "Graphs/GraphObjects.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace VexaEmulation {

namespace {

// Keeps the graph structure and the sets of live graph and node addresses that handle checks
// consult. createGraph and addNode enter objects into those sets, and destroyGraph and removeNode
// take them out again, going down through conditional bodies. Nodes are owned by their graph and
// bodies by their node, while edges are plain pointers stored at both ends. The live sets have no
// lock of their own and depend on graphMutex(), whereas conditional handles sit in a separately
// locked registry.
std::unordered_set<const CUgraph_st *> &liveGraphs() {
    static std::unordered_set<const CUgraph_st *> graphs;
    return graphs;
}

std::unordered_set<const CUgraphNode_st *> &liveNodes() {
    static std::unordered_set<const CUgraphNode_st *> nodes;
    return nodes;
}

// The handle registry has its own lock: handles are created and found with or without graphMutex().
std::mutex &registryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Weak entries let a record die with its last graph, node or executable; the registry alone never
// keeps one alive.
std::unordered_map<cudaGraphConditionalHandle, std::weak_ptr<ConditionalHandleRecord>> &handleRegistry() {
    static std::unordered_map<cudaGraphConditionalHandle, std::weak_ptr<ConditionalHandleRecord>> registry;
    return registry;
}

// Releasing each body before destroyGraph deletes it keeps the unique_ptr from deleting it a
// second time. The node itself is not freed here and is left with null entries in `bodies`, so
// callers must discard it next.
void forgetNode(CUgraphNode_st *node) {
    liveNodes().erase(node);
    for (auto &body : node->bodies) destroyGraph(body.release());
}

// Visits each node before the nodes of its bodies, at any nesting depth, and stops at the first
// match.
template <typename Predicate>
bool anyNode(const CUgraph_st *graph, Predicate predicate) {
    for (const auto &node : graph->nodes) {
        if (predicate(*node)) return true;
        for (const auto &body : node->bodies)
            if (anyNode(body.get(), predicate)) return true;
    }
    return false;
}

}  // namespace

std::mutex &graphMutex() {
    static std::mutex mutex;
    return mutex;
}

// Only the address is looked up, so a stale handle can be tested without reading the memory behind
// it.
bool isLiveGraph(const CUgraph_st *graph) { return graph && liveGraphs().count(graph) != 0; }

bool isLiveNode(const CUgraphNode_st *node) { return node && liveNodes().count(node) != 0; }

CUgraph_st *createGraph() {
    auto *graph = new CUgraph_st;
    liveGraphs().insert(graph);
    return graph;
}

// Edges are not unlinked, because both ends of each edge belong to this graph and are freed
// together.
void destroyGraph(CUgraph_st *graph) {
    if (!graph) return;
    for (auto &node : graph->nodes) forgetNode(node.get());
    liveGraphs().erase(graph);
    delete graph;
}

// Dependencies must already be in the graph, so each edge runs from an older node to a newer one.
// buildPlan relies on this to find an order without cycles.
CUgraphNode_st *addNode(CUgraph_st *graph, cudaGraphNodeType type, const cudaGraphNode_t *dependencies,
                        size_t count, NodeWork work) {
    auto node = std::make_unique<CUgraphNode_st>();
    node->graph = graph;
    node->type = type;
    node->work = std::move(work);
    for (size_t i = 0; i < count; ++i) {
        node->dependencies.push_back(dependencies[i]);
        dependencies[i]->dependents.push_back(node.get());
    }
    CUgraphNode_st *raw = node.get();
    graph->nodes.push_back(std::move(node));
    liveNodes().insert(raw);
    return raw;
}

// Neighbours are not joined to each other: removing B from A -> B -> C leaves A and C with no
// order between them.
void removeNode(CUgraphNode_st *node) {
    auto unlink = [node](std::vector<CUgraphNode_st *> &edges) {
        edges.erase(std::remove(edges.begin(), edges.end(), node), edges.end());
    };
    for (CUgraphNode_st *dependency : node->dependencies) unlink(dependency->dependents);
    for (CUgraphNode_st *dependent : node->dependents) unlink(dependent->dependencies);
    // Must come before the erase below, which frees the node.
    forgetNode(node);
    auto &nodes = node->graph->nodes;
    // The search result is erased unchecked, so the node has to be present in its graph's list.
    nodes.erase(std::find_if(nodes.begin(), nodes.end(), [node](const auto &owned) { return owned.get() == node; }));
}

cudaError_t validateDependencies(const CUgraph_st *graph, const cudaGraphNode_t *dependencies, size_t count) {
    if (count != 0 && !dependencies) return cudaErrorInvalidValue;
    for (size_t i = 0; i < count; ++i) {
        // Liveness is tested first, since reading `graph` through a stale pointer would touch
        // freed memory.
        if (!isLiveNode(dependencies[i]) || dependencies[i]->graph != graph) return cudaErrorInvalidValue;
        for (size_t j = 0; j < i; ++j)
            if (dependencies[j] == dependencies[i]) return cudaErrorInvalidValue;
    }
    return cudaSuccess;
}

const CUgraph_st *rootGraph(const CUgraph_st *graph) {
    while (graph->owner) graph = graph->owner->graph;
    return graph;
}

bool containsConditionalNodes(const CUgraph_st *graph) {
    return anyNode(graph, [](const CUgraphNode_st &node) { return node.type == cudaGraphNodeTypeConditional; });
}

bool containsDeviceUpdatableNodes(const CUgraph_st *graph) {
    return anyNode(graph, [](const CUgraphNode_st &node) { return node.deviceSlot != nullptr; });
}

cudaGraphConditionalHandle createConditionalHandle(CUgraph_st *graph, unsigned defaultValue, unsigned flags) {
    static std::atomic<cudaGraphConditionalHandle> nextHandle{0x4000};
    auto record = std::make_shared<ConditionalHandleRecord>();
    record->handle = nextHandle.fetch_add(1);
    // Storing the root rather than `graph` lets a handle created on a body serve the whole tree,
    // as addConditionalNode compares roots.
    record->rootGraph = rootGraph(graph);
    record->defaultValue = defaultValue;
    record->flags = flags;
    record->value.store(defaultValue);
    // The graph's share keeps the record alive until a node takes its own; without it the weak
    // registry entry would expire on return.
    graph->handles.push_back(record);
    std::lock_guard lock(registryMutex());
    auto &registry = handleRegistry();
    // Sweeps out entries whose records have died, so the map does not grow with every handle ever
    // created.
    for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : std::next(it);
    registry[record->handle] = record;
    return record->handle;
}

std::shared_ptr<ConditionalHandleRecord> findConditionalHandle(cudaGraphConditionalHandle handle) {
    std::lock_guard lock(registryMutex());
    auto it = handleRegistry().find(handle);
    // An expired entry that has not been swept yet yields null, just like an unknown handle.
    return it == handleRegistry().end() ? nullptr : it->second.lock();
}

}  // namespace VexaEmulation
