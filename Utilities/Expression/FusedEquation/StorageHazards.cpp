// Storage hazards of in-place outputs: which stamped stages read and write a caller tensor that is
// also an input, the anti-dependencies that make every reader of the old contents run before the
// writer, and the stage reorder those edges may need.
#include "Utilities/Expression/FusedEquation/StampingContext.h"

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <stdexcept>

namespace VexaImplementation {

// Note [Storage hazards]
// A caller may pass one tensor as an input and as a preallocated output. The stage writing the
// output then overwrites contents other stages still read. Stamping records, per stamped stage, the
// in-place storage it reads (root-input arguments) and writes (outputs written into the caller's
// tensor), then makes each writer depend on every other reader of that storage, wherever the reader
// sits in stage order, and re-sorts the stages topologically, smallest ready index first. A reader
// that also needs the writer's result cannot be served: stamping fails. A stage reading and writing
// the same storage is its own reader; the handlers allow that only for a same-index element-wise
// kernel and compute any other stage into a tensor of its own.

namespace {

void appendOnce(std::vector<uint64_t> &list, uint64_t id) {
    if (std::find(list.begin(), list.end(), id) == list.end())
        list.push_back(id);
}

}  // namespace

void recordStageStorageAccess(StampingContext &context, const CompiledExecutionStage &stage, size_t firstNewStage,
                              const std::vector<uint64_t> &readStorageIds) {
    context.storageReads.resize(context.stages.size());
    context.storageWrites.resize(context.stages.size());
    for (size_t index = firstNewStage; index < context.stages.size(); ++index)
        for (const uint64_t id : readStorageIds)
            appendOnce(context.storageReads[index], id);
    for (const CompiledStageOutput &output : stage.outputs) {
        const std::optional<Tensor> caller = context.callerTensorForOutput(output);
        if (!caller.has_value())
            continue;
        const uint64_t callerStorage = storageIdOf(*caller);
        if (!context.inPlaceOutputIds.contains(callerStorage))
            continue;
        const auto value = context.values.find(output.valueId);
        const auto producer = context.producers.find(output.valueId);
        if (value == context.values.end() || producer == context.producers.end())
            continue;
        const std::optional<uint64_t> written = storageIdOfValue(value->second);
        if (!written.has_value() || *written != callerStorage)
            continue;
        if (producer->second >= context.storageWrites.size())
            throw std::runtime_error("Preallocated Expression output writer stage index is out of range.");
        appendOnce(context.storageWrites[producer->second], callerStorage);
    }
}

void resolveStorageHazards(StampingContext &context) {
    std::vector<StampedExecutionStage> &stages = context.stages;
    const size_t count = stages.size();
    // Stages appended after the last recording (none today) read and write nothing.
    if (context.storageReads.size() > count || context.storageWrites.size() > count)
        throw std::runtime_error("Expression storage-hazard metadata does not match the stamped stage count.");
    context.storageReads.resize(count);
    context.storageWrites.resize(count);

    std::unordered_map<uint64_t, std::vector<uint32_t>> readers;
    for (uint32_t stage = 0; stage < count; ++stage)
        for (const uint64_t id : context.storageReads[stage])
            readers[id].push_back(stage);

    bool added = false;
    for (uint32_t writer = 0; writer < count; ++writer) {
        std::vector<uint32_t> &dependencies = stages[writer].dependency_stage_indices;
        for (const uint64_t id : context.storageWrites[writer])
            for (const uint32_t reader : readers[id])
                if (reader != writer && std::find(dependencies.begin(), dependencies.end(), reader) == dependencies.end()) {
                    dependencies.push_back(reader);
                    added = true;
                }
    }
    if (!added)
        return;

    std::vector<std::vector<uint32_t>> dependents(count);
    std::vector<size_t> pending(count);
    for (uint32_t stage = 0; stage < count; ++stage) {
        std::vector<uint32_t> &dependencies = stages[stage].dependency_stage_indices;
        std::sort(dependencies.begin(), dependencies.end());
        dependencies.erase(std::unique(dependencies.begin(), dependencies.end()), dependencies.end());
        for (const uint32_t dependency : dependencies) {
            if (dependency >= count || dependency == stage)
                throw std::runtime_error("Expression storage anti-dependency referenced an invalid stamped stage.");
            dependents[dependency].push_back(stage);
        }
        pending[stage] = dependencies.size();
    }
    std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> ready;
    for (uint32_t stage = 0; stage < count; ++stage)
        if (pending[stage] == 0)
            ready.push(stage);
    std::vector<uint32_t> order;
    while (!ready.empty()) {
        const uint32_t stage = ready.top();
        ready.pop();
        order.push_back(stage);
        for (const uint32_t dependent : dependents[stage])
            if (--pending[dependent] == 0)
                ready.push(dependent);
    }
    if (order.size() != count)
        throw std::runtime_error(
            "A caller-provided Expression output aliases an input whose old value remains live across a dependent "
            "write; the requested in-place output cannot preserve Expression value semantics.");
    bool reordered = false;
    for (uint32_t position = 0; position < count; ++position)
        reordered = reordered || order[position] != position;
    if (!reordered)
        return;
    std::vector<uint32_t> newPosition(count);
    for (uint32_t position = 0; position < count; ++position)
        newPosition[order[position]] = position;
    std::vector<StampedExecutionStage> sorted;
    sorted.reserve(count);
    for (const uint32_t stage : order) {
        sorted.push_back(std::move(stages[stage]));
        for (uint32_t &dependency : sorted.back().dependency_stage_indices)
            dependency = newPosition[dependency];
        std::sort(sorted.back().dependency_stage_indices.begin(), sorted.back().dependency_stage_indices.end());
    }
    stages = std::move(sorted);
    for (auto &[valueId, producer] : context.producers)
        producer = newPosition[producer];
}

}  // namespace VexaImplementation
