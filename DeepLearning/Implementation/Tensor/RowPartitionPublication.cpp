// Publication of a batch's host offsets: one row pass that validates them, derives the counts and
// fills the registered logical-work summaries; see Note [Row partition host state].
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <utility>

namespace VexaImplementation {

/// The registered summaries' share of one publication: prepared before the row pass, fed every row,
/// finished against the new generation, or abandoned when the offsets are refused.
struct RowPartitionRuntime::SummaryPass {
    // Decides once, before the row loop, which summaries this publication can fill. A null record
    // switches the whole pass off. Tables are written in place, so from here on the pass must end
    // in finish or abandon.
    SummaryPass(LogicalWorkState *record, uint64_t batchSize) : record(record), tableSize(batchSize + 1) {
        if (record == nullptr)
            return;
        dropPairSummariesOfReleasedPartners(*record);
        partnerStates.resize(record->pairSummaries.size());
        for (size_t i = 0; i < record->pairSummaries.size(); ++i) {
            LogicalWorkState::PairSummary &summary = record->pairSummaries[i];
            // Cleared for each summary first, so one that is skipped below does not keep values
            // from an earlier pass.
            clearScratch(summary);
            const std::shared_ptr<Tensor::BackingMemory> partner = summary.partner.lock();
            // Without partner offsets of the same row count there is nothing to multiply by. The
            // summary then does not accumulate, and finish marks it stale.
            if (partner == nullptr || partner->rowPartitionHostState == nullptr ||
                partner->rowPartitionHostState->offsets.size() != tableSize)
                continue;
            // The shared pointer keeps the partner's offsets alive during the pass, which makes
            // the raw pointer stored in the summary usable in addRow even if the partner publishes
            // again.
            partnerStates[i] = partner->rowPartitionHostState;
            summary.scratchPartnerState = partnerStates[i].get();
            summary.scratchPartnerGeneration = partnerStates[i]->generation;
            summary.scratchAccumulating = true;
            if (writesTable(summary))
                (*summary.productSumPrefix)[0] = 0;
        }
        countNonEmpty = record->nonEmptyRowCountRequested;
        // A table reserved for another batch size is left unwritten, but the total is still
        // counted.
        writeNonEmptyTable = countNonEmpty && record->nonEmptyRowCountPrefix.size() == tableSize;
        if (writeNonEmptyTable)
            record->nonEmptyRowCountPrefix[0] = 0;
        countSquares = record->sumSquaredRowLengthsRequested;
        writeSquaresTable = countSquares && record->sumSquaredRowLengthPrefix.size() == tableSize;
        if (writeSquaresTable)
            record->sumSquaredRowLengthPrefix[0] = 0;
    }

    // Rows must arrive in order from 0, because each table entry is the running sum so far. Row r
    // fills entry r + 1, leaving entry 0 as the empty prefix.
    void addRow(uint64_t row, uint64_t length) {
        if (record == nullptr)
            return;
        if (countNonEmpty) {
            nonEmptyRows += length > 0 ? 1 : 0;
            if (writeNonEmptyTable)
                record->nonEmptyRowCountPrefix[row + 1] = nonEmptyRows;
        }
        // After an overflow the squares stop for the rest of the pass, while the other summaries
        // carry on.
        if (countSquares && !squaresOverflowed) {
            uint64_t square = 0;
            if (length > 0 && (__builtin_mul_overflow(length, length, &square) ||
                               __builtin_add_overflow(squares, square, &squares)))
                squaresOverflowed = true;
            else if (writeSquaresTable)
                record->sumSquaredRowLengthPrefix[row + 1] = squares;
        }
        for (LogicalWorkState::PairSummary &summary : record->pairSummaries) {
            if (!summary.scratchAccumulating)
                continue;
            const std::vector<uint64_t> &partnerOffsets = summary.scratchPartnerState->offsets;
            uint64_t product = 0;
            // The partner's row length comes from its own offsets. A row of length 3 against
            // partner offsets 2 and 5 adds 3 * 3 = 9 to the running sum.
            if (length > 0 && (__builtin_mul_overflow(length, partnerOffsets[row + 1] - partnerOffsets[row], &product) ||
                               __builtin_add_overflow(summary.scratchRunningSum, product, &summary.scratchRunningSum))) {
                // Only this pair gives up; finish later records its sum as invalid.
                summary.scratchAccumulating = false;
                continue;
            }
            if (writesTable(summary))
                (*summary.productSumPrefix)[row + 1] = summary.scratchRunningSum;
        }
    }

    /// The optional counts of the state about to be installed.
    void fillCounts(HostState &state) const {
        if (countNonEmpty)
            state.nonEmptyRowCount = nonEmptyRows;
        // An overflowed sum is left empty, so a reader can tell it from a true total of 0.
        if (countSquares && !squaresOverflowed)
            state.sumSquaredRowLengths = squares;
    }

    // Must run after the new state is installed, because the generation it stamps is assigned
    // there. Until then the tables hold new data under old stamps.
    void finish(uint64_t generation) {
        if (record == nullptr)
            return;
        // A table that was not written in this pass gets 0, so entries from an earlier batch
        // cannot match the new state.
        record->nonEmptyRowCountPrefixGeneration = writeNonEmptyTable ? generation : 0;
        record->sumSquaredRowLengthPrefixGeneration = writeSquaresTable && !squaresOverflowed ? generation : 0;
        for (size_t i = 0; i < record->pairSummaries.size(); ++i) {
            LogicalWorkState::PairSummary &summary = record->pairSummaries[i];
            const std::shared_ptr<Tensor::BackingMemory> partner = summary.partner.lock();
            // The sum holds only if the partner still has the state it was computed from. If the
            // partner published during the pass, its pointer differs and the result is dropped.
            const bool partnerUnchanged = partner != nullptr && partnerStates[i] != nullptr &&
                                          partner->rowPartitionHostState == partnerStates[i] &&
                                          partnerStates[i]->generation == summary.scratchPartnerGeneration;
            if (partnerUnchanged) {
                summary.selfGeneration = generation;
                summary.partnerGeneration = summary.scratchPartnerGeneration;
                summary.productSumValid = summary.scratchAccumulating;
                if (summary.productSumValid)
                    summary.productSum = summary.scratchRunningSum;
            } else {
                markStale(summary);
            }
            clearScratch(summary);
        }
    }

    /// The offsets were refused: the tables written so far no longer describe the state that stays
    /// installed, so everything they back answers empty until the next publication. A shared pair
    /// table also backs the partner's summary for this side, which goes stale with it.
    void abandon(const Tensor::BackingMemory &self) noexcept {
        if (record == nullptr)
            return;
        // Limited to tables this pass wrote to; one it did not touch keeps its stamp.
        if (writeNonEmptyTable)
            record->nonEmptyRowCountPrefixGeneration = 0;
        if (writeSquaresTable)
            record->sumSquaredRowLengthPrefixGeneration = 0;
        for (LogicalWorkState::PairSummary &summary : record->pairSummaries) {
            // A pair that overflowed midway is included too: its partner state is still set and
            // part of its table was overwritten.
            if (summary.scratchPartnerState != nullptr && writesTable(summary)) {
                markStale(summary);
                markPartnerSummaryStale(summary, self);
            }
            clearScratch(summary);
        }
    }

    LogicalWorkState *record;
    uint64_t tableSize;
    // Runs parallel to record->pairSummaries by index, so that list must not change between
    // construction and finish.
    std::vector<std::shared_ptr<const HostState>> partnerStates;
    bool countNonEmpty = false;
    bool writeNonEmptyTable = false;
    uint64_t nonEmptyRows = 0;
    bool countSquares = false;
    bool writeSquaresTable = false;
    bool squaresOverflowed = false;
    uint64_t squares = 0;

   private:
    bool writesTable(const LogicalWorkState::PairSummary &summary) const {
        return summary.productSumPrefix != nullptr && summary.productSumPrefix->size() == tableSize;
    }

    static void clearScratch(LogicalWorkState::PairSummary &summary) {
        summary.scratchPartnerState = nullptr;
        summary.scratchPartnerGeneration = 0;
        summary.scratchRunningSum = 0;
        summary.scratchAccumulating = false;
    }

    // Zero generations match no installed state, and the cleared flag rejects the sum on its own
    // as well.
    static void markStale(LogicalWorkState::PairSummary &summary) {
        summary.selfGeneration = 0;
        summary.partnerGeneration = 0;
        summary.productSumValid = false;
    }

    // Finds the entry in the partner's record that points back to this memory. A partner that is
    // gone or has no record has nothing to mark.
    static void markPartnerSummaryStale(const LogicalWorkState::PairSummary &summary,
                                        const Tensor::BackingMemory &self) {
        const std::shared_ptr<Tensor::BackingMemory> partner = summary.partner.lock();
        if (partner == nullptr || partner->logicalWorkRecord == nullptr)
            return;
        for (LogicalWorkState::PairSummary &other : partner->logicalWorkRecord->pairSummaries)
            if (other.partner.lock().get() == &self)
                markStale(other);
    }
};

// Common path for new offsets. The cheap shape checks come first, before a summary is touched;
// then one loop validates the rows and feeds the pass, and the state is installed only if the loop
// succeeds.
void RowPartitionRuntime::publishValidatedHostState(const Tensor &carrier, const RowPartitionDescriptor &descriptor,
                                                    uint64_t rowPartitionId, std::vector<uint64_t> hostOffsets) {
    VEXA_CHECK(carrier.isInitialized());
    VEXA_CHECK(rowPartitionId != 0);
    const uint64_t batchSize = descriptor.getBatchSize();
    VEXA_CHECK(hostOffsets.size() == batchSize + 1);
    VEXA_CHECK(!hostOffsets.empty());
    VEXA_CHECK(hostOffsets.front() == 0);

    const std::shared_ptr<Tensor::BackingMemory> memory = carrier.backingMemory;
    SummaryPass pass(memory->logicalWorkRecord.get(), batchSize);
    uint64_t maxActiveRowLength = 0;
    try {
        const uint64_t maxValuesPerRow = descriptor.getMaxValuesPerRow();
        for (uint64_t row = 0; row < batchSize; ++row) {
            // Checked before the subtraction, which would otherwise wrap: offsets {0, 5, 3} would
            // give the second row an enormous length.
            VEXA_CHECK(hostOffsets[row] <= hostOffsets[row + 1]);
            const uint64_t rowLength = hostOffsets[row + 1] - hostOffsets[row];
            if (maxValuesPerRow != 0)
                VEXA_CHECK(rowLength <= descriptor.getMaxValuesPerRow());
            maxActiveRowLength = std::max(maxActiveRowLength, rowLength);
            pass.addRow(row, rowLength);
        }
        // Offsets do not decrease, so the last one is the largest and a single comparison covers
        // the capacity.
        VEXA_CHECK(hostOffsets.back() <= descriptor.getMaxTotalValues());
    } catch (...) {
        // The previous state stays installed, but its tables may be partly overwritten, so their
        // stamps are withdrawn before the error goes on to the caller.
        pass.abandon(*memory);
        throw;
    }

    auto state = std::make_shared<HostState>();
    state->rowPartitionId = rowPartitionId;
    // Read before the vector is moved from on the next line.
    state->activeValueCount = hostOffsets.back();
    state->offsets = std::move(hostOffsets);
    state->maxActiveRowLength = maxActiveRowLength;
    // Fills the counts before installation, so the state is complete when readers first obtain it.
    pass.fillCounts(*state);
    installHostState(carrier, state);
    pass.finish(state->generation);
}

void RowPartitionRuntime::publishHostState(const Tensor &carrier, const RowPartitionDescriptor &descriptor,
                                           uint64_t rowPartitionId, std::vector<uint64_t> hostOffsets) {
    publishValidatedHostState(carrier, descriptor, rowPartitionId, std::move(hostOffsets));
}

}  // namespace VexaImplementation
