// Registration for and lookups of the per-batch row-partition summaries (non-empty rows, products of
// row lengths between two partitions); see Note [Row partition host state].
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>

namespace VexaImplementation {

namespace {

using LogicalWork = Tensor::BackingMemory::RowPartitionLogicalWorkState;
using PairSummary = LogicalWork::PairSummary;

/// The element count of a rank-1 carrier, else 0: the size a summary table will need once offsets
/// are published on it.
uint64_t rankOneElementCount(const std::vector<uint64_t> &dimensions) {
    // A one-dimensional carrier of 5 elements gives 5, enough for 4 rows plus the leading zero
    // entry; a 5 by 2 carrier gives 0.
    return dimensions.size() == 1 ? dimensions[0] : 0;
}

// Matches partners by identity of their backing memory. A released partner locks to null and so
// cannot match a live one. The returned reference points into the record's list, so a caller must
// not append to or erase from that same list while using it.
PairSummary &findOrAppendPairSummary(LogicalWork &record, const std::shared_ptr<Tensor::BackingMemory> &partner) {
    for (PairSummary &summary : record.pairSummaries)
        if (summary.partner.lock() == partner)
            return summary;
    // The new summary carries no usable sum yet; it becomes current when a registration or a
    // publication fills it.
    PairSummary &appended = record.pairSummaries.emplace_back();
    appended.partner = partner;
    return appended;
}

// Lookup counterpart of findOrAppendPairSummary that does not create anything, and takes a null
// record to mean that nothing was registered. The caller must keep the record's memory alive while
// it uses the returned pointer.
const PairSummary *findLivePairSummary(const LogicalWork *record, const Tensor::BackingMemory *partner) {
    if (record == nullptr)
        return nullptr;
    for (const PairSummary &summary : record->pairSummaries) {
        const std::shared_ptr<Tensor::BackingMemory> live = summary.partner.lock();
        if (live != nullptr && live.get() == partner)
            return &summary;
    }
    return nullptr;
}

// A sum counts for exactly one pair of publications. If it was built from generations 3 and 5 and
// the partner has since moved to 6, the comparison fails and the sum is ignored, so a new
// publication needs no walk over its partners to invalidate them.
bool isCurrent(const PairSummary *summary, uint64_t selfGeneration, uint64_t partnerGeneration) {
    return summary != nullptr && summary->productSumValid && summary->selfGeneration == selfGeneration &&
           summary->partnerGeneration == partnerGeneration;
}

}  // namespace

// Creates the record on first registration. Memory without a registration keeps a null record,
// which the lookups and the publication pass both test for. The memory owns the record, so the
// reference is good for as long as the memory and its record live.
Tensor::BackingMemory::RowPartitionLogicalWorkState &RowPartitionRuntime::logicalWorkStateOf(
    Tensor::BackingMemory &memory) {
    if (memory.logicalWorkRecord == nullptr)
        memory.logicalWorkRecord = std::make_unique<LogicalWorkState>();
    return *memory.logicalWorkRecord;
}

// Summaries hold their partners weakly, so they can outlive them. Pair registration and the
// publication pass call this first, which keeps the list from growing with dead partners. It
// erases elements, so references into the list must be taken afterwards.
void RowPartitionRuntime::dropPairSummariesOfReleasedPartners(LogicalWorkState &record) {
    std::erase_if(record.pairSummaries, [](const PairSummary &summary) { return summary.partner.expired(); });
}

// Asks for non-empty row counts on this carrier, before or after its offsets are published.
// Without offsets it reserves a table for the next publication to fill; with offsets it builds the
// table at once.
void RowPartitionRuntime::registerLogicalWorkNonEmptyRowCount(const Tensor &carrier) noexcept {
    try {
        if (!carrier.isInitialized())
            return;
        const std::shared_ptr<Tensor::BackingMemory> memory = carrier.backingMemory;
        LogicalWork &record = logicalWorkStateOf(*memory);
        // Set ahead of the early returns, so later publications count non-empty rows even when no
        // table could be sized here.
        record.nonEmptyRowCountRequested = true;
        HostState *state = memory->rowPartitionHostState.get();
        if (state == nullptr) {
            const uint64_t elements = rankOneElementCount(carrier.getDimensions());
            if (elements > 1) {
                record.nonEmptyRowCountPrefix.assign(elements, 0);
                // Installed generations start at 1, so 0 keeps the zero-filled table from being
                // taken for real counts.
                record.nonEmptyRowCountPrefixGeneration = 0;
            }
            return;
        }
        const std::vector<uint64_t> &offsets = state->offsets;
        // A single offset means a batch of 0 rows, which leaves nothing to count.
        if (offsets.size() <= 1)
            return;
        // The table already describes the installed offsets, so repeated registration does not
        // scan the rows again.
        if (record.nonEmptyRowCountPrefix.size() == offsets.size() &&
            record.nonEmptyRowCountPrefixGeneration == state->generation)
            return;
        record.nonEmptyRowCountPrefix.assign(offsets.size(), 0);
        // Entry k counts the non-empty rows among the first k. Offsets {0, 3, 3, 7} give {0, 1, 1,
        // 2}: the middle row is empty and adds nothing.
        for (size_t k = 1; k < offsets.size(); ++k)
            record.nonEmptyRowCountPrefix[k] =
                record.nonEmptyRowCountPrefix[k - 1] + (offsets[k] != offsets[k - 1] ? 1 : 0);
        // The total goes into the state that is already installed, with no new generation, because
        // the offsets themselves have not changed.
        state->nonEmptyRowCount = record.nonEmptyRowCountPrefix.back();
        record.nonEmptyRowCountPrefixGeneration = state->generation;
    } catch (...) {
        // Registration is best effort: whatever is incomplete answers empty at lookup.
    }
}

// Asks for the sum over rows of lengthA * lengthB. Two carriers on the same memory reduce to a sum
// of squared lengths kept in one record; otherwise both records get a summary of the other side,
// and the two summaries share one prefix table.
void RowPartitionRuntime::registerLogicalWorkRowPartitionPair(const Tensor &carrierA, const Tensor &carrierB) noexcept {
    try {
        if (!carrierA.isInitialized() || !carrierB.isInitialized())
            return;
        const std::shared_ptr<Tensor::BackingMemory> memoryA = carrierA.backingMemory;
        const std::shared_ptr<Tensor::BackingMemory> memoryB = carrierB.backingMemory;
        // Same memory means the same offsets on both sides, so lengthA * lengthB is the square of
        // one length and no partner entry is needed.
        if (memoryA == memoryB) {
            LogicalWork &record = logicalWorkStateOf(*memoryA);
            record.sumSquaredRowLengthsRequested = true;
            HostState *state = memoryA->rowPartitionHostState.get();
            if (state == nullptr) {
                const uint64_t elements = rankOneElementCount(carrierA.getDimensions());
                if (elements > 1) {
                    record.sumSquaredRowLengthPrefix.assign(elements, 0);
                    record.sumSquaredRowLengthPrefixGeneration = 0;
                }
                return;
            }
            const std::vector<uint64_t> &offsets = state->offsets;
            std::vector<uint64_t> &table = record.sumSquaredRowLengthPrefix;
            // The offsets decide the size once they exist. A table reserved from the carrier's
            // dimensions may have a different length and is then replaced.
            if (offsets.size() > 1 && table.size() != offsets.size()) {
                table.assign(offsets.size(), 0);
                record.sumSquaredRowLengthPrefixGeneration = 0;
            }
            if (table.size() != offsets.size())
                return;
            // Both the generation and the stored total must be present, since an overflow clears
            // the total and sets the generation to 0.
            if (record.sumSquaredRowLengthPrefixGeneration == state->generation && state->sumSquaredRowLengths)
                return;
            table[0] = 0;
            uint64_t sum = 0;
            for (size_t k = 1; k < offsets.size(); ++k) {
                const uint64_t length = offsets[k] - offsets[k - 1];
                uint64_t square = 0;
                // Offsets {0, 3, 3, 7} have lengths 3, 0 and 4, giving the table {0, 9, 9, 25}.
                // Empty rows skip the arithmetic and repeat the previous sum.
                if (length > 0 &&
                    (__builtin_mul_overflow(length, length, &square) || __builtin_add_overflow(sum, square, &sum))) {
                    // On overflow neither the total nor the partly written table may be served, so
                    // the total is cleared and the table's generation becomes 0.
                    state->sumSquaredRowLengths.reset();
                    record.sumSquaredRowLengthPrefixGeneration = 0;
                    return;
                }
                table[k] = sum;
            }
            state->sumSquaredRowLengths = sum;
            // Stamped last, after the whole table is written, since this is what makes it
            // readable.
            record.sumSquaredRowLengthPrefixGeneration = state->generation;
            return;
        }

        LogicalWork &recordA = logicalWorkStateOf(*memoryA);
        LogicalWork &recordB = logicalWorkStateOf(*memoryB);
        // Pruning comes before the two references below are taken, because erasing could move the
        // summaries they refer to.
        dropPairSummariesOfReleasedPartners(recordA);
        dropPairSummariesOfReleasedPartners(recordB);
        PairSummary &summaryA = findOrAppendPairSummary(recordA, memoryB);
        // Appending here cannot disturb summaryA: the two memories differ, so each record has its
        // own list.
        PairSummary &summaryB = findOrAppendPairSummary(recordB, memoryA);

        const std::vector<uint64_t> dimensionsA = carrierA.getDimensions();
        // Sizes a table only when both carriers are one-dimensional with the same element count,
        // as the two offset lists are walked in step.
        const uint64_t tableSize =
            dimensionsA.size() == 1 && dimensionsA == carrierB.getDimensions() ? dimensionsA[0] : 0;
        std::shared_ptr<std::vector<uint64_t>> table =
            summaryA.productSumPrefix != nullptr ? summaryA.productSumPrefix : summaryB.productSumPrefix;
        if (tableSize > 1 && (table == nullptr || table->size() != tableSize))
            table = std::make_shared<std::vector<uint64_t>>(tableSize, 0);
        // With one table on both sides, a publication on either carrier writes the entries that
        // lookups through the other can read. The generations in each summary say which
        // publication the contents belong to.
        summaryA.productSumPrefix = table;
        summaryB.productSumPrefix = table;

        const HostState *stateA = memoryA->rowPartitionHostState.get();
        const HostState *stateB = memoryB->rowPartitionHostState.get();
        // Both partitions need published offsets of the table's length before a sum can be formed;
        // until then the summaries wait for a publication to fill them.
        if (stateA == nullptr || stateB == nullptr || table == nullptr || stateA->offsets.size() != table->size() ||
            stateB->offsets.size() != table->size())
            return;
        if (isCurrent(&summaryA, stateA->generation, stateB->generation))
            return;
        std::vector<uint64_t> &prefix = *table;
        const std::vector<uint64_t> &offsetsA = stateA->offsets;
        const std::vector<uint64_t> &offsetsB = stateB->offsets;
        prefix[0] = 0;
        uint64_t sum = 0;
        bool valid = true;
        for (size_t k = 1; k < prefix.size() && valid; ++k) {
            const uint64_t lengthA = offsetsA[k] - offsetsA[k - 1];
            uint64_t product = 0;
            // With lengths {3, 0, 4} and {2, 3, 1} the products are 6, 0 and 4, so the prefix
            // becomes {0, 6, 6, 10}. The first overflow ends the loop and leaves the later entries
            // as they were.
            if (lengthA > 0 && (__builtin_mul_overflow(lengthA, offsetsB[k] - offsetsB[k - 1], &product) ||
                                __builtin_add_overflow(sum, product, &sum)))
                valid = false;
            else
                prefix[k] = sum;
        }
        // The two summaries record the same result with the generations swapped, since each names
        // its own side first. After an overflow the sum is a wrapped value, which productSumValid
        // keeps from being read.
        summaryA.selfGeneration = stateA->generation;
        summaryA.partnerGeneration = stateB->generation;
        summaryA.productSum = sum;
        summaryA.productSumValid = valid;
        summaryB.selfGeneration = stateB->generation;
        summaryB.partnerGeneration = stateA->generation;
        summaryB.productSum = sum;
        summaryB.productSumValid = valid;
    } catch (...) {
        // Registration is best effort: whatever is incomplete answers empty at lookup.
    }
}

// Answers for the first `rows` rows, with 0 up to the batch size accepted. A carrier that is not
// initialized fails the check here, whereas a missing or outdated table gives an empty result.
std::optional<uint64_t> RowPartitionRuntime::getPublishedHostNonEmptyRowCountForPrefixIfAvailable(
    const Tensor &carrier, uint64_t rows) {
    VEXA_CHECK(carrier.isInitialized());
    const std::shared_ptr<Tensor::BackingMemory> memory = carrier.backingMemory;
    const std::shared_ptr<const HostState> state = memory->rowPartitionHostState;
    const LogicalWork *record = memory->logicalWorkRecord.get();
    // A generation of 0 in the record matches no installed state, so reserved and abandoned tables
    // are rejected by this comparison.
    if (state == nullptr || record == nullptr || record->nonEmptyRowCountPrefixGeneration != state->generation ||
        rows >= record->nonEmptyRowCountPrefix.size())
        return std::nullopt;
    return record->nonEmptyRowCountPrefix[rows];
}

// Reads the total for whole batches without computing anything. An empty result means the caller
// has to obtain the sum another way.
std::optional<uint64_t> RowPartitionRuntime::getPublishedHostRowLengthProductSumIfAvailable(const Tensor &carrierA,
                                                                                            const Tensor &carrierB) {
    if (!carrierA.isInitialized() || !carrierB.isInitialized())
        return std::nullopt;
    const std::shared_ptr<Tensor::BackingMemory> memoryA = carrierA.backingMemory;
    const std::shared_ptr<Tensor::BackingMemory> memoryB = carrierB.backingMemory;
    const std::shared_ptr<const HostState> stateA = memoryA->rowPartitionHostState;
    const std::shared_ptr<const HostState> stateB = memoryB->rowPartitionHostState;
    if (stateA == nullptr || stateB == nullptr)
        return std::nullopt;
    // Empty when squares were not requested for these offsets or their sum overflowed.
    if (memoryA == memoryB)
        return stateA->sumSquaredRowLengths;
    // Either side may hold the current summary: a publication refreshes its own record and leaves
    // the partner's behind. Both are tried, with the generations passed in the order each side
    // stores them.
    const PairSummary *fromA = findLivePairSummary(memoryA->logicalWorkRecord.get(), memoryB.get());
    if (isCurrent(fromA, stateA->generation, stateB->generation))
        return fromA->productSum;
    const PairSummary *fromB = findLivePairSummary(memoryB->logicalWorkRecord.get(), memoryA.get());
    if (isCurrent(fromB, stateB->generation, stateA->generation))
        return fromB->productSum;
    return std::nullopt;
}

// Prefix form of the lookup above. For the table {0, 6, 6, 10}, rows = 2 gives 6, the sum over the
// first two rows.
std::optional<uint64_t> RowPartitionRuntime::getPublishedHostRowLengthProductSumForPrefixIfAvailable(
    const Tensor &carrierA, const Tensor &carrierB, uint64_t rows) {
    if (!carrierA.isInitialized() || !carrierB.isInitialized())
        return std::nullopt;
    const std::shared_ptr<Tensor::BackingMemory> memoryA = carrierA.backingMemory;
    const std::shared_ptr<Tensor::BackingMemory> memoryB = carrierB.backingMemory;
    const std::shared_ptr<const HostState> stateA = memoryA->rowPartitionHostState;
    const std::shared_ptr<const HostState> stateB = memoryB->rowPartitionHostState;
    // Both batches must have the same number of rows, and `rows` may equal the batch size, which
    // reads the last entry.
    if (stateA == nullptr || stateB == nullptr || stateA->offsets.size() != stateB->offsets.size() ||
        rows >= stateA->offsets.size())
        return std::nullopt;
    if (memoryA == memoryB) {
        const LogicalWork *record = memoryA->logicalWorkRecord.get();
        if (record == nullptr || record->sumSquaredRowLengthPrefixGeneration != stateA->generation ||
            record->sumSquaredRowLengthPrefix.size() != stateA->offsets.size())
            return std::nullopt;
        return record->sumSquaredRowLengthPrefix[rows];
    }
    // A summary can hold a valid total without a table, so a missing or short table is a separate
    // reason for an empty result.
    auto prefixOf = [rows](const PairSummary *summary) -> std::optional<uint64_t> {
        if (summary->productSumPrefix == nullptr || rows >= summary->productSumPrefix->size())
            return std::nullopt;
        return (*summary->productSumPrefix)[rows];
    };
    const PairSummary *fromA = findLivePairSummary(memoryA->logicalWorkRecord.get(), memoryB.get());
    // When A's summary is current but has no entry for `rows`, control goes on to B's summary
    // instead of giving up.
    if (isCurrent(fromA, stateA->generation, stateB->generation))
        if (std::optional<uint64_t> entry = prefixOf(fromA))
            return entry;
    const PairSummary *fromB = findLivePairSummary(memoryB->logicalWorkRecord.get(), memoryA.get());
    if (isCurrent(fromB, stateB->generation, stateA->generation))
        return prefixOf(fromB);
    return std::nullopt;
}

}  // namespace VexaImplementation
