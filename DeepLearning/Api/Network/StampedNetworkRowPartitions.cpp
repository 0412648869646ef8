// Row partitions of a stamped network per batch: ragged batch values bound to their values inputs,
// the host offsets of the partitions that slices and concatenations derive, the concatenations'
// copy plans, and the carrier inputs that bring offsets and active counts to the GPU.
#include "DeepLearning/Api/Network/StampedNetwork.h"

#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceConcatenate.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

/// The host offsets of a batch's ragged value: its published state, else a host offsets tensor.
std::vector<uint64_t> hostOffsetsOf(const std::string &name, const RaggedTensor &ragged) {
    // Published host offsets come first because they need no look at the offsets tensor; only
    // without them is the placement checked. A device partition with nothing published ends in the
    // throw below, so this helper does not copy offsets back from the GPU.
    const RowPartitionRuntime &partition = ragged.getRowPartitionRuntime();
    if (std::optional<std::vector<uint64_t>> published = partition.getHostOffsetsIfAvailable())
        return *published;
    if (partition.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU) {
        const Tensor &offsets = partition.getOffsets();
        // A partition of n rows has n + 1 offsets, so 3 rows are read as 4 entries, the last being
        // the total number of values.
        const uint64_t count = partition.getBatchSize() + 1;
        std::vector<uint64_t> hostOffsets(count);
        // The tensor's element type must match the pointer type it is read through; 32-bit offsets
        // are widened here so that the code downstream works on 64-bit values only.
        if (partition.getOffsetsDataType() == DataType::UINT32)
            std::copy_n(offsets.getMemPtr<uint32_t>(), count, hostOffsets.begin());
        else
            std::copy_n(offsets.getMemPtr<uint64_t>(), count, hostOffsets.begin());
        // Offsets read straight from a tensor are validated before they are returned, since
        // callers use them as row boundaries.
        partition.validateHostOffsets(hostOffsets);
        return hostOffsets;
    }
    throw std::runtime_error("Ragged batch value '" + name +
                             "' has device row offsets without published host offsets for this batch.");
}

/// Row j of the slice keeps positions start .. start + length - 1 of source row j.
std::vector<uint64_t> sliceOffsets(const std::vector<uint64_t> &source, uint64_t start, uint64_t length) {
    // The leading 0 is the start of row 0, so the result has as many offsets as the source. With
    // source {0, 5, 7, 7}, start 2 and length 2, the rows keep 2, 0 and 0 positions and the result
    // is {0, 2, 2, 2}.
    std::vector<uint64_t> derived{0};
    derived.reserve(source.size());
    for (size_t row = 0; row + 1 < source.size(); ++row) {
        // A decreasing pair would make the unsigned subtraction below wrap to a huge row length.
        VEXA_CHECK(source[row] <= source[row + 1]);
        const uint64_t rowLength = source[row + 1] - source[row];
        // The comparison with start guards rowLength - start against wrapping. A row that ends at
        // or before start stays in the partition as an empty row, so row numbers still match the
        // source.
        const uint64_t kept = rowLength > start ? std::min(length, rowLength - start) : 0;
        VEXA_CHECK(derived.back() <= std::numeric_limits<uint64_t>::max() - kept);
        derived.push_back(derived.back() + kept);
    }
    return derived;
}

/// Writes the concatenation's spans (row-major, one per non-empty (row, input) pair of the valid
/// rows) into `spans` and returns (span count, derived offsets). Invalid rows write no span but
/// still advance the offsets.
template <typename Span>
std::pair<uint64_t, std::vector<uint64_t>> concatenationPlan(const std::vector<const std::vector<uint64_t> *> &sources,
                                                              uint32_t validExampleCount, Span *spans,
                                                              uint64_t maxActiveSpans) {
    // The span type is recognised by its size alone, so the 32-bit and 64-bit span structs must
    // differ in size for the right branch to be compiled.
    constexpr bool narrow = sizeof(Span) == sizeof(RaggedSequenceCopySpan32);
    constexpr uint64_t narrowMax = std::numeric_limits<uint32_t>::max();
    // The row count comes from the first source and indexes all of them, so there must be at least
    // one source and the others need as many rows.
    const size_t rows = sources.front()->size() - 1;
    std::vector<uint64_t> derived{0};
    derived.reserve(rows + 1);
    // Example with sources {0, 2, 3} and {0, 1, 1} and two valid rows: the spans are input 0 from
    // 0 to 0 length 2, input 1 from 0 to 2 length 1, and input 0 from 2 to 3 length 1. The offsets
    // are {0, 3, 4}. With one valid row the third span is dropped and the offsets stay the same.
    uint64_t spanCount = 0;
    uint64_t destination = 0;
    for (size_t row = 0; row < rows; ++row) {
        for (uint32_t k = 0; k < sources.size(); ++k) {
            const uint64_t begin = (*sources[k])[row];
            const uint64_t end = (*sources[k])[row + 1];
            VEXA_CHECK(begin <= end);
            const uint64_t length = end - begin;
            if (row < validExampleCount && length > 0) {
                // Checked before the write, because spans points to a buffer with room for
                // maxActiveSpans entries.
                VEXA_CHECK(spanCount < maxActiveSpans);
                if constexpr (narrow) {
                    // The narrow span stores 32-bit fields, so each value is checked before its
                    // cast; a silent truncation would copy from or to the wrong position.
                    VEXA_CHECK(begin <= narrowMax);
                    VEXA_CHECK(destination <= narrowMax);
                    VEXA_CHECK(length <= narrowMax);
                    spans[spanCount++] = {k, static_cast<uint32_t>(begin), static_cast<uint32_t>(destination),
                                          static_cast<uint32_t>(length)};
                } else {
                    spans[spanCount++] = {k, 0, begin, destination, length};
                }
            }
            // The destination advances for empty and invalid rows too, which keeps the derived
            // offsets complete for the full row count.
            VEXA_CHECK(destination <= std::numeric_limits<uint64_t>::max() - length);
            destination += length;
        }
        derived.push_back(destination);
    }
    return {spanCount, std::move(derived)};
}

}  // namespace

// The map is keyed by the ragged name, so finding the owner of a values input takes a scan. The
// returned pointer refers to the map's own key and is valid only while that entry exists; nullptr
// means no ragged input owns the name.
const std::string *StampedNetwork::raggedInputOwningValuesInput(const std::string &name) const {
    for (const auto &[raggedName, binding] : raggedInputNamed)
        if (binding.valuesInputName == name)
            return &raggedName;
    return nullptr;
}

// Values sent alone would arrive without row offsets, so the error names the ragged input to use
// instead. Names that are not values inputs pass through without effect.
void StampedNetwork::refuseDenseRaggedValues(const std::string &name) const {
    if (const std::string *ragged = raggedInputOwningValuesInput(name))
        throw std::invalid_argument("Batch input '" + name + "' holds the values of ragged input '" + *ragged +
                                    "'; send the ragged tensor under '" + *ragged + "' in a Batch.");
}

// Turns one ragged batch value into a physical input under the name of its values input. Shape,
// row count and offsets are checked before the batch's maps change, and the offsets are left in
// partitionOffsets, where addRowPartitionCarrierInputs later finds them as sources.
void StampedNetwork::bindRaggedBatchValue(const std::string &name, const RaggedTensor &ragged,
                                          std::optional<Vexa::BatchSourceReference> sourceReference,
                                          std::map<std::string, PhysicalBatchInput> &physical,
                                          std::map<uint64_t, std::vector<uint64_t>> &partitionOffsets) {
    const auto binding = raggedInputNamed.find(name);
    if (binding == raggedInputNamed.end())
        throw std::invalid_argument("Batch value '" + name + "' is ragged, but '" + name +
                                    "' is not a ragged input of the stamped network.");
    VEXA_CHECK(ragged.isInitialized());
    const RowPartitionDescriptor &descriptor = binding->second.descriptor.getRowPartition();
    if (ragged.getValues().getDescriptor().getDimensions() != binding->second.descriptor.getValuesDescriptor().getDimensions())
        throw std::invalid_argument("Ragged batch value '" + name + "' has values of another shape than its ragged input.");
    std::vector<uint64_t> hostOffsets = hostOffsetsOf(name, ragged);
    // The row count must equal the placed batch size exactly: an input placed for 4 rows needs 5
    // offsets, and a value with fewer rows is refused rather than padded.
    if (hostOffsets.size() != descriptor.getBatchSize() + 1)
        throw std::invalid_argument("Ragged batch value '" + name + "' has " + std::to_string(hostOffsets.size() - 1) +
                                    " rows; the ragged input was placed for " + std::to_string(descriptor.getBatchSize()) +
                                    ".");
    // Checked against the placed descriptor now: a refusal once inputs move would leave the layers
    // that already received part of the batch waiting for the rest.
    RowPartitionRuntime::validateHostOffsets(descriptor, hostOffsets);
    const uint64_t rowPartitionId = binding->second.rowPartitionId;
    // Inputs that share a partition must agree on every offset. The first one inserts its offsets
    // and later ones are compared: {0, 2, 5} twice is accepted, {0, 2, 5} and {0, 3, 5} is
    // refused. The map takes a copy because hostOffsets is still needed below.
    if (auto [known, inserted] = partitionOffsets.emplace(rowPartitionId, hostOffsets); !inserted && known->second != hostOffsets)
        throw std::invalid_argument("Ragged batch value '" + name +
                                    "' shares its row partition with another ragged input of the batch but has other "
                                    "row offsets.");
    // Records which tensor carries the partition's host state. When inputs share a partition, the
    // one bound last becomes the carrier, which is harmless to the offsets since they were found
    // equal above.
    batchPartitionHostCarriers[rowPartitionId] = inputNamed.at(binding->second.valuesInputName)->getFeatureOutput().value();
    physical.emplace(binding->second.valuesInputName,
                     PhysicalBatchInput{ragged.getValues(), std::move(sourceReference), std::move(hostOffsets), descriptor,
                                        rowPartitionId});
}

// Note [Derived row partitions]
// A slice's or concatenation's output partition exists only on the host side of the batch: its
// offsets are derived from the source partitions' host offsets before any input moves, published on
// the producer's values (where the layer and later consumers read them) and uploaded through the
// partition's carriers. Sources may themselves be derived, so partitions are resolved in rounds
// until none is left; a partition whose sources have no offsets for this batch cannot run.
void StampedNetwork::addRowPartitionCarrierInputs(std::map<uint64_t, std::vector<uint64_t>> partitionOffsets,
                                                  uint32_t validExampleCount,
                                                  std::map<std::string, PhysicalBatchInput> &physical) {
    // Holds pointers into internalRowPartitions, which this method leaves unchanged, so they stay
    // valid through all rounds.
    std::vector<const InternalRowPartitionPhysicalization *> pending;
    for (const auto &[id, record] : internalRowPartitions)
        pending.push_back(&record);
    // If a concatenation of A and slice B is visited before B, it is passed over, B is derived
    // from A, and the concatenation succeeds in the next round. Results are visible at once, so a
    // chain visited in order resolves in a single round.
    while (!pending.empty()) {
        const size_t before = pending.size();
        for (auto it = pending.begin(); it != pending.end();) {
            const InternalRowPartitionPhysicalization &record = **it;
            // Sources are collected in the order of sourceRowPartitionIds, and that position
            // becomes the input index k in the copy spans. The pointers survive later insertions
            // because std::map does not move its elements.
            std::vector<const std::vector<uint64_t> *> sources;
            for (uint64_t sourceId : record.sourceRowPartitionIds)
                if (auto found = partitionOffsets.find(sourceId); found != partitionOffsets.end())
                    sources.push_back(&found->second);
            // At least one source is still unknown, so the record stays pending for a later round.
            if (sources.size() != record.sourceRowPartitionIds.size()) {
                ++it;
                continue;
            }
            VEXA_CHECK(record.producerPhysicalLayer != nullptr);
            std::vector<uint64_t> derived;
            // Kind 0 is a slice and reads only its first source; any other kind is handled as a
            // concatenation.
            if (record.kind == 0) {
                derived = sliceOffsets(*sources.front(), record.sliceStart, record.sliceLength);
            } else {
                auto *concatenate = dynamic_cast<RaggedSequenceConcatenate *>(record.producerPhysicalLayer.get());
                VEXA_CHECK(concatenate != nullptr);
                // Each pair of valid row and source gives at most one span, so 2 sources and 3
                // valid rows need room for 6. The cast makes the product 64-bit.
                const uint64_t capacity = static_cast<uint64_t>(sources.size()) * validExampleCount;
                uint64_t spanCount = 0;
                // The offsets type of the output partition decides the span width. The begin call
                // supplies the buffer that concatenationPlan fills, so it has to come before the
                // commit below.
                if (record.descriptor.getOffsetsDataType() == DataType::UINT32)
                    std::tie(spanCount, derived) =
                        concatenationPlan(sources, validExampleCount, concatenate->beginBatchCopyPlan32(capacity), capacity);
                else
                    std::tie(spanCount, derived) =
                        concatenationPlan(sources, validExampleCount, concatenate->beginBatchCopyPlan64(capacity), capacity);
                // Tested before the commit so that a plan writing past the output's value capacity
                // is not handed to the layer.
                VEXA_CHECK(derived.back() <= record.descriptor.getMaxTotalValues());
                // Indexing derived with validExampleCount gives the number of values in the valid
                // rows, leaving out the invalid rows behind them; the count must therefore not
                // exceed the number of rows.
                concatenate->commitBatchCopyPlan(spanCount, validExampleCount, derived[validExampleCount]);
            }
            // Covers slices as well, ahead of publishing the offsets as validated.
            VEXA_CHECK(derived.back() <= record.descriptor.getMaxTotalValues());
            const Tensor producedValues = record.producerPhysicalLayer->getFeatureOutput().value();
            // Publishing has to precede the move of derived into partitionOffsets two statements
            // below.
            RowPartitionRuntime::publishValidatedHostState(producedValues, record.descriptor, record.rowPartitionId, derived);
            batchPartitionHostCarriers[record.rowPartitionId] = producedValues;
            partitionOffsets.emplace(record.rowPartitionId, std::move(derived));
            it = pending.erase(it);
        }
        // A full round without progress means no later round could succeed, either because a
        // source has no offsets in this batch or because partitions depend on each other. Without
        // this test the loop would not end.
        if (pending.size() == before)
            throw std::runtime_error("Row partition " + std::to_string(pending.front()->rowPartitionId) + " of layer '" +
                                     pending.front()->producerPhysicalLayer->getName() +
                                     "' cannot be derived: a source row partition has no host offsets in this batch.");
    }

    // Runs after the rounds so that derived partitions have offsets too. A partition without
    // offsets is skipped, which happens for an external one whose ragged input is not in the
    // batch.
    auto addCarriers = [&](const RowPartitionPhysicalization &record) {
        const auto offsets = partitionOffsets.find(record.rowPartitionId);
        if (offsets == partitionOffsets.end())
            return;
        // Both carriers get the same descriptor, offsets and id; the final flag is true for the
        // active count and false for the offsets. A null input means the partition has no such
        // carrier.
        if (record.activeCountInput != nullptr)
            physical.emplace(record.activeCountInput->getName(),
                             PhysicalBatchInput{ManagedRowPartitionOffsetsInput{record.descriptor, offsets->second,
                                                                                record.rowPartitionId, true},
                                                {}, {}, {}, {}});
        if (record.offsetsInput != nullptr)
            physical.emplace(record.offsetsInput->getName(),
                             PhysicalBatchInput{ManagedRowPartitionOffsetsInput{record.descriptor, offsets->second,
                                                                                record.rowPartitionId, false},
                                                {}, {}, {}, {}});
    };
    for (const auto &[id, record] : externalRowPartitions)
        addCarriers(record);
    for (const auto &[id, record] : internalRowPartitions)
        addCarriers(record);
}

// Looks up the tensor recorded while the batch was bound or its partitions derived, so it is
// meaningful only after those steps. An id with no recorded carrier gives nullopt.
std::optional<Tensor> StampedNetwork::getRowPartitionHostStateCarrier(uint64_t rowPartitionId) const {
    const auto carrier = batchPartitionHostCarriers.find(rowPartitionId);
    if (carrier == batchPartitionHostCarriers.end())
        return std::nullopt;
    return carrier->second;
}

// Searches external partitions first, then internal ones. The result is the output of the
// partition's offsets input, and nullopt covers both an unknown id and a partition without such an
// input.
std::optional<Tensor> StampedNetwork::getRowPartitionDeviceOffsets(uint64_t rowPartitionId) const {
    const RowPartitionPhysicalization *record = nullptr;
    if (auto external = externalRowPartitions.find(rowPartitionId); external != externalRowPartitions.end())
        record = &external->second;
    else if (auto internal = internalRowPartitions.find(rowPartitionId); internal != internalRowPartitions.end())
        record = &internal->second;
    if (record == nullptr || record->offsetsInput == nullptr)
        return std::nullopt;
    return record->offsetsInput->getFeatureOutput();
}

}  // namespace VexaImplementation
