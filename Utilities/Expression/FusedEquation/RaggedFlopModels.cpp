// Flop models of fused stages over active values (Note [Work models]).
#include "Utilities/Expression/FusedEquation/RaggedFlopModels.h"

#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/FusedEquation/FlopAndByteModels.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Splits the flops of a fused stage with a ragged extent into a fixed part and a part per active
// packed value, so that the total can be scaled by the active count later. The extent spec found
// in the stage expression gives the carrier slot, row count and capacity. Once the carrier's shape
// is confirmed, each node's flops go to one part or the other, depending on whether the node is
// computed from the extent.
void requireCarrierShape(const std::vector<std::vector<uint64_t>> &inputDims, uint32_t slot,
                         const std::vector<uint64_t> &expected, const char *message) {
    if (slot >= inputDims.size() || inputDims[slot] != expected)
        throw std::runtime_error(message);
}

}  // namespace

std::optional<RaggedFusedStageFlopModel> computeRaggedFusedStageFlopModel(
    const CompiledExecutionStage &stage, const std::vector<std::vector<uint64_t>> &inputDims, bool countMultiplicities) {
    const char *label = "computeFusedStageFlops";
    const std::optional<RaggedValuewiseExtentEmissionSpec> spec = findRaggedValuewiseExtentSpec(stage.expr);
    if (!spec.has_value())
        return std::nullopt;
    // The capacity divides the flops of ragged nodes below, so zero has to be turned away first.
    if (spec->batchSize == 0 || spec->maxActiveValues == 0)
        throw std::runtime_error("Ragged fused FLOP accounting requires a non-zero row count and value capacity.");
    const uint32_t carrier = spec->partitionInputSlot;
    if (spec->extentSource == RaggedRuntimeExtentSource::DEVICE_OFFSETS)
        requireCarrierShape(inputDims, carrier, {checkedAddU64(spec->batchSize, 1, label)},
                            "Ragged fused FLOP accounting DEVICE_OFFSETS carrier shape mismatch.");
    else
        requireCarrierShape(inputDims, carrier, {1}, "Ragged fused FLOP accounting DEVICE_ACTIVE_COUNT carrier shape mismatch.");

    RaggedFusedStageFlopModel model;
    model.carrierSlot = carrier;
    model.rowCount = spec->batchSize;
    model.valueCapacity = spec->maxActiveValues;
    // One entry per expression node, shared by all the dependency queries in the loop.
    std::vector<int8_t> memo(stage.expr.nodes.size(), -1);
    for (const FusedStageNodeFlops &node : fusedStageNodeFlops(stage, inputDims, countMultiplicities)) {
        // With a capacity of 100, a ragged node of 300 flops adds 3 per value, while one of 250
        // throws because 50 are left over.
        if (!nodeDependsOnRaggedExtent(stage.expr, node.node, memo)) {
            model.fixedFlops = checkedAddU64(model.fixedFlops, node.flops, label);
        } else if (node.flops % model.valueCapacity != 0) {
            throw std::runtime_error(
                "Ragged fused FLOP accounting found a node whose flops are not a whole number per packed value.");
        } else {
            model.flopsPerValue = checkedAddU64(model.flopsPerValue, node.flops / model.valueCapacity, label);
        }
    }
    return model;
}

}  // namespace VexaImplementation
