// The stamp-time check of the partition carriers that ragged valuewise extent markers read.
#include "Utilities/Expression/FusedEquation/StampingContext.h"

#include "Utilities/Expression/FusedEquation/StageOutputDims.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// Checks at stamp time that each RAGGED_VALUEWISE_EXTENT node of a fused kernel reads its row
// partition from a bound stage input of the right shape. Such a node is followed through its rhs
// to a carrier node, then through the carrier's input slot to a value id and the bound value,
// whose dims are compared with what the extent source calls for. Other stage kinds pass at once,
// and the first mismatch throws.
void validateRaggedValuewiseExtentCarriersForStamp(const CompiledExecutionStage &stage,
                                                   const std::unordered_map<uint32_t, RuntimeInput> &values) {
    if (stage.kind != CompiledExecutionStageKind::FusedKernel)
        return;
    const std::vector<ExprNode> &nodes = stage.expr.nodes;
    for (const ExprNode &node : nodes) {
        if (node.op != ExprOp::RAGGED_VALUEWISE_EXTENT)
            continue;
        if (node.rhs >= nodes.size())
            throw std::runtime_error("ragged valuewise extent partition carrier node is out of range while stamping.");
        const ExprNode &carrier = nodes[node.rhs];
        if (carrier.op != ExprOp::IN && carrier.op != ExprOp::TRIN)
            throw std::runtime_error("ragged valuewise extent requires a direct partition input while stamping.");
        // A slot past the end of inputValueIds maps to end(), so it gives the same error as an
        // unbound value id and is never used as an index.
        const auto value = carrier.input_slot < stage.inputValueIds.size()
                               ? values.find(stage.inputValueIds[carrier.input_slot])
                               : values.end();
        if (value == values.end())
            throw std::runtime_error("ragged valuewise extent partition carrier is unavailable while stamping.");
        const std::vector<uint64_t> dims = runtimeInputDims(value->second);
        switch (node.ragged_runtime_extent_source) {
            case RaggedRuntimeExtentSource::DEVICE_OFFSETS:
                // The largest uint64_t would wrap to 0 in the addition below and be compared as
                // shape [0].
                if (node.ragged_runtime_batch_size == std::numeric_limits<uint64_t>::max())
                    throw std::runtime_error("ragged valuewise extent batch size overflows offsets carrier shape.");
                // A batch of 4 rows needs 5 offsets, so dims must be [5].
                if (dims != std::vector<uint64_t>{node.ragged_runtime_batch_size + 1})
                    throw std::runtime_error("ragged valuewise extent DEVICE_OFFSETS carrier must have shape [batch+1].");
                break;
            case RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT:
                if (dims != std::vector<uint64_t>{1})
                    throw std::runtime_error("ragged valuewise extent DEVICE_ACTIVE_COUNT carrier must have shape [1].");
                break;
            case RaggedRuntimeExtentSource::HOST_EXTENT: break;
            default: throw std::runtime_error("ragged valuewise extent encountered an unknown physical source.");
        }
    }
}

}  // namespace VexaImplementation
