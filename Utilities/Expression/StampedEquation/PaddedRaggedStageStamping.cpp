// Stamping pieces of padded ragged values; see PaddedRaggedStageStamping.h.
#include "Utilities/Expression/StampedEquation/PaddedRaggedStageStamping.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/FusedEquation/WorkCountArithmetic.h"
#include "Utilities/Expression/StampedEquation/StampedSanitizePaddedRaggedTail.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Turns compiled padded ragged representations into runtime pieces for stamping. One half reserves
// a sequence big enough for the widest width capacity; the other makes sure a consumer depends on
// a stage that clears the padded tail. The clearing half works through the caller's lists: it
// searches the records for a stage already made for the same storage and producer, and otherwise
// appends a stage and a record together. Layouts are rebuilt from the sequence's plan here, so a
// physical value can be compared with what the compiler described. Validation comes before the
// first append, so a rejected request leaves the lists as they were.
CompiledPaddedRaggedSequenceLayout layoutOf(const PaddedRaggedSequencePlan &plan) {
    return {static_cast<uint32_t>(plan.valueDataType), static_cast<uint32_t>(plan.offsetsDataType), plan.batchSize,
            plan.maxTotalValues, plan.maxValuesPerRow, plan.channels};
}

/// Offsets of the layout's type and exactly [batchSize + 1].
bool offsetsFitLayout(const Tensor &offsets, const CompiledPaddedRaggedSequenceLayout &layout) {
    // The UINT64_MAX test guards the addition: batchSize + 1 would wrap to 0 and an empty offsets
    // tensor would then match.
    return static_cast<uint32_t>(offsets.getDataType()) == layout.offsetsDType && layout.batchSize != UINT64_MAX &&
           offsets.getDimensions() == std::vector<uint64_t>{layout.batchSize + 1};
}

}  // namespace

std::shared_ptr<PaddedRaggedSequence> makePaddedRaggedSequence(
    const CompiledPaddedRaggedValueRepresentation &representation, const Tensor &offsets,
    const TensorPlacement &placement) {
    if (representation.widthCapacities.empty())
        throw std::runtime_error("T8A padded ragged representation has no placement-time width capacities.");
    const CompiledPaddedRaggedSequenceLayout &layout = representation.layout;
    if (!offsetsFitLayout(offsets, layout))
        throw std::runtime_error("T8A padded ragged representation offsets do not match its compiled layout.");
    // Takes the last capacity as the widest, so the family has to be ascending. With B = 4, C = 8
    // and W = 128 the reservation is 4 * 8 * 128 = 4096 elements, or 8192 bytes for a two-byte
    // type.
    const uint64_t width = representation.widthCapacities.back();
    const uint64_t reservedElements =
        checkedMulU64(checkedMulU64(layout.batchSize, layout.channelsPerValue, "T8A padded-ragged reserved B*C"), width,
                      "T8A padded-ragged reserved B*C*W");
    const DataType valueDataType = static_cast<DataType>(layout.valueDType);
    const double elementSize = TensorDescriptor::getElementSizeInBytes(valueDataType);
    // The size is a double, so fractional sizes have to be refused before the cast below; 0.5
    // would be truncated to 0 bytes and 1.5 to 1.
    if (elementSize < 1.0 || std::floor(elementSize) != elementSize)
        throw std::runtime_error("T8A padded ragged representation requires a whole-byte value dtype.");
    const uint64_t reservedBytes =
        checkedMulU64(reservedElements, static_cast<uint64_t>(elementSize), "T8A padded-ragged reserved value bytes");

    PaddedRaggedSequencePlan plan;
    plan.valueDataType = valueDataType;
    plan.offsetsDataType = static_cast<DataType>(layout.offsetsDType);
    plan.batchSize = layout.batchSize;
    plan.maxTotalValues = layout.maxTotalValues;
    plan.maxValuesPerRow = layout.maxValuesPerRow;
    plan.channels = layout.channelsPerValue;
    // No batch has been loaded yet. The width, element count and bytes below describe the full
    // reservation, while the active count starts at zero.
    plan.activeValueCount = 0;
    plan.widthCapacity = width;
    plan.paddedElementCount = reservedElements;
    plan.valueBytes = reservedBytes;
    return std::make_shared<PaddedRaggedSequence>(plan, offsets, placement, width);
}

void sanitizePaddedRaggedTail(std::vector<StampedExecutionStage> &stages,
                              std::vector<SanitizedPaddedRaggedTailRecord> &records,
                              const std::unordered_map<uint32_t, uint32_t> &producers,
                              const std::shared_ptr<PaddedRaggedSequence> &padded,
                              const CompiledPaddedRaggedValueRepresentation &representation,
                              uint32_t producerStageIndex, const Tensor &offsets, const Stream &stream,
                              std::vector<uint32_t> &dependencies) {
    if (padded == nullptr)
        throw std::runtime_error("SANITIZE_PADDED_RAGGED_TAIL requires a physical padded value.");
    if (producerStageIndex >= stages.size())
        throw std::runtime_error("SANITIZE_PADDED_RAGGED_TAIL requires the padded producer to precede sanitation.");
    if (representation.widthCapacities.empty())
        throw std::runtime_error("SANITIZE_PADDED_RAGGED_TAIL requires a placement-time width family.");
    SanitizedPaddedRaggedTailRecord request;
    request.offsets = StampedTensorIdentity::of(offsets);
    // Compared before the search, so a sequence built over other offsets is refused even if a
    // record for its storage exists.
    if (!(StampedTensorIdentity::of(padded->getRowOffsets()) == request.offsets))
        throw std::runtime_error(
            "SANITIZE_PADDED_RAGGED_TAIL padded value does not use the requested canonical offsets slice.");
    // The layout leaves out the current width and active count, so the comparison holds whatever
    // width the sequence is configured at.
    request.layout = layoutOf(padded->getPlan());
    if (!(request.layout == representation.layout))
        throw std::runtime_error("SANITIZE_PADDED_RAGGED_TAIL physical value does not match its compiler representation.");
    request.padded = StampedTensorIdentity::of(padded->getValueStorage());
    request.producerStageIndex = producerStageIndex;
    request.widthCapacities = representation.widthCapacities;
    for (const SanitizedPaddedRaggedTailRecord &record : records) {
        // Storage alone is not enough for reuse: if a later stage writes the same storage, its
        // tail needs its own clearing, so the producer index must match too.
        if (!(record.padded == request.padded) || record.producerStageIndex != producerStageIndex)
            continue;
        if (!(record.layout == request.layout) || !(record.offsets == request.offsets) ||
            record.widthCapacities != request.widthCapacities)
            throw std::runtime_error(
                "One padded physical generation cannot be sanitized against conflicting ragged representation "
                "metadata.");
        // The consumer waits on the earlier clearing stage, and nothing is appended to stages or
        // records.
        appendStageIndexOnce(dependencies, record.stageIndex);
        return;
    }

    StampedExecutionStage stage;
    stage.kind = StampedExecutionStageKind::SanitizePaddedRaggedTail;
    appendStageIndexOnce(stage.dependency_stage_indices, producerStageIndex);
    // Offsets that no stage in the map produces add no dependency.
    if (const auto offsetsProducer = producers.find(representation.offsetsValueId); offsetsProducer != producers.end())
        appendStageIndexOnce(stage.dependency_stage_indices, offsetsProducer->second);
    // Sorted after both additions, since the offsets producer may come before or after the value's
    // producer: producer 7 with offsets producer 3 gives {3, 7}.
    std::sort(stage.dependency_stage_indices.begin(), stage.dependency_stage_indices.end());
    stage.sanitize_padded_ragged_tail =
        std::make_shared<StampedSanitizePaddedRaggedTail>(padded, representation.widthCapacities, stream);
    stage.gpu_num = stage.sanitize_padded_ragged_tail->gpuNum();
    // Must be read before the push: with five stages present the new one gets index 5, which is
    // the position it then takes.
    request.stageIndex = static_cast<uint32_t>(stages.size());
    stages.push_back(std::move(stage));
    records.push_back(std::move(request));
    // The request has been moved from by now, so the index is read back from the stored record.
    appendStageIndexOnce(dependencies, records.back().stageIndex);
}

}  // namespace VexaImplementation
