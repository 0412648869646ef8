// The dataset writer's affine examples: runs of rows whose windows start at
// base + stride × i + field_offset in one key's sequence, kept as merged reference segments.
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "Utilities/Data/CheckedArithmetic.h"

#include <algorithm>
#include <stdexcept>


namespace {

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

std::string quoted(const std::string &name) { return "'" + name + "'"; }

// base + stride × i + fieldOffset, exactly; false when it leaves the int64 range.
bool affinePositionFits(int64_t base, int64_t stride, uint64_t i, int64_t fieldOffset) {
    // The sum is taken in 128 bits because base plus stride × i can leave the int64 range before a
    // negative fieldOffset brings it back. With stride at least 1, which the caller checks first,
    // even the largest stride and i stay below 2^127, so the sum itself cannot overflow.
    const __int128 position =
        static_cast<__int128>(base) + static_cast<__int128>(stride) * static_cast<__int128>(i) + fieldOffset;
    return position >= INT64_MIN && position <= INT64_MAX;
}

}  // namespace

// Requires count >= 1, since the last row is taken as count - 1; writeAffineExamples rejects zero
// before calling this.
void DatasetWriter::validateAffineWindowedTensorReferenceMapExact(const AffineReferenceViews &references,
                                                                  uint64_t count) const {
    const auto &specs = layout.windowedTensors();
    // Equal sizes, together with finding every spec's name below, rule out unknown extra names as
    // well as missing ones.
    if (references.size() != specs.size())
        fail("DatasetWriter affine window reference count does not match layout.");
    for (const auto &spec : specs) {
        if (spec.reference_mode != DatasetLayout::WindowedTensorReferenceMode::Affine)
            fail("DatasetWriter affine write encountered a non-affine field: " + spec.name);
        const auto found = references.find(spec.name);
        if (found == references.end())
            fail("DatasetWriter missing affine window reference: " + spec.name);
        const AffineWindowedTensorReferenceView &view = found->second;
        const auto prefix = [&] { return std::string("DatasetWriter affine window reference " + quoted(spec.name)); };
        if (view.key == nullptr)
            fail(prefix() + " has null key.");
        if (view.keyDataType != spec.key_data_type)
            fail(prefix() + " has wrong key dtype.");
        if (view.stride < 1)
            fail(prefix() + " stride must be >= 1.");
        // With a positive stride the positions only rise with i, so checking the first and last
        // row covers the whole run. For base 10, stride 4, field offset -2 and count 3 the
        // positions are 8, 12 and 16, and only 8 and 16 are tested.
        if (!affinePositionFits(view.base, view.stride, 0, view.fieldOffset) ||
            !affinePositionFits(view.base, view.stride, count - 1, view.fieldOffset))
            fail(prefix() + " overflows int64.");
    }
}

void DatasetWriter::writeAffineExamples(uint64_t count, const TensorBatchViews &tensors,
                                        const AffineReferenceViews &references) {
    if (layout.hasRaggedTensors())
        fail("DatasetWriter writeAffineExamples for a ragged layout requires ragged tensor values.");
    writeAffineExamples(count, tensors, references, {});
}

// Validates everything first, then writes the rows, then records their windows as a segment. The
// checks come before the first append, so input they reject adds neither ragged values nor
// records.
void DatasetWriter::writeAffineExamples(uint64_t count, const TensorBatchViews &tensors,
                                        const AffineReferenceViews &references, const RaggedBatchViews &ragged) {
    validateWritable();
    // A layout that also has indexed windows is refused, as this call takes no per-row keys and
    // starts.
    if (!layout.hasAffineWindowedTensors() || layout.hasIndexedWindowedTensors())
        fail("DatasetWriter writeAffineExamples requires an affine window-reference layout.");
    if (count == 0)
        fail("DatasetWriter writeAffineExamples count must be >= 1.");
    if (tensors.size() != layout.tensors().size())
        fail("DatasetWriter affine tensor count does not match layout tensor count.");
    for (const auto &spec : layout.tensors()) {
        const auto found = tensors.find(spec.name);
        if (found == tensors.end())
            fail("DatasetWriter missing affine dense tensor: " + spec.name);
        const TensorBatchView &view = found->second;
        // The rank is compared first, so reading shape[0] and the dimensions after it stays in
        // bounds. A spec shape of [3] with count 5 needs a view of [5, 3].
        const bool shapeMatches = view.shape.size() == spec.shape.size() + 1 && view.shape[0] == count &&
                                  std::equal(spec.shape.begin(), spec.shape.end(), view.shape.begin() + 1);
        if (view.data == nullptr || view.dataType != spec.data_type || !shapeMatches ||
            view.numBytes != VexaImplementation::checkedMul(count, spec.num_bytes, "DatasetWriter affine tensor bytes"))
            fail("DatasetWriter affine dense tensor " + quoted(spec.name) + " does not match layout/count.");
    }
    validateAffineWindowedTensorReferenceMapExact(references, count);
    const uint64_t raggedCount = validateRaggedTensorBatchMapExact(ragged);
    if (layout.hasRaggedTensors() && raggedCount != count)
        fail("DatasetWriter affine ragged tensor batches must match count.");
    checkExpectedRoom(count, "DatasetWriter affine write would exceed expected_num_examples.");

    // Taken before the write advances numExamplesWritten, because the segment must name the first
    // row of this run.
    const uint64_t rowStart = numExamplesWritten;
    // Ragged values are appended first because the records store the references that append
    // returns. Those references are packed after packRecords, which zeroes the buffer and would
    // otherwise erase them.
    if (layout.recordSizeBytes() > 0) {
        std::map<std::string, std::vector<RaggedTensorReference>> raggedReferences;
        if (layout.hasRaggedTensors())
            raggedReferences = appendRaggedValues(ragged, count);
        std::vector<uint8_t> &records = packedRecords;
        packRecords(tensors, count, records);
        if (!raggedReferences.empty())
            packRaggedReferences(records, raggedReferences, count);
        writePackedIndexedRecords(records.data(), count);
    } else {
        // Rows without record bytes need no shard; they exist only through the example count and
        // the segment.
        numExamplesWritten = VexaImplementation::checkedAdd(numExamplesWritten, count, "DatasetWriter affine example count");
    }

    AffineWindowReferenceSegment segment{rowStart, count, {}};
    for (const auto &spec : layout.windowedTensors()) {
        const AffineWindowedTensorReferenceView &view = references.at(spec.name);
        // The key is stored as hex text, so the segment does not depend on the caller's borrowed
        // pointer and keys can be compared as strings when merging.
        segment.references[spec.name] = {bytesToHex(view.key, spec.keyNumBytes()), view.base, view.stride,
                                         view.fieldOffset};
    }

    // Only the latest segment can be extended, and only if the rows are adjacent and every field
    // continues its own run; one field that does not is enough to start a new segment.
    if (!affineSegments.empty()) {
        AffineWindowReferenceSegment &last = affineSegments.back();
        bool merges = VexaImplementation::checkedAdd(last.row_start, last.count, "DatasetWriter affine segment row coverage") == rowStart &&
                      last.references.size() == segment.references.size();
        for (const auto &[name, reference] : segment.references) {
            if (!merges)
                break;
            const auto previous = last.references.find(name);
            if (previous == last.references.end() || previous->second.key_hex != reference.key_hex ||
                previous->second.stride != reference.stride || previous->second.field_offset != reference.field_offset) {
                merges = false;
                break;
            }
            // The run continues when the previous run's next base is exactly this base.
            const __int128 nextBase = static_cast<__int128>(previous->second.base) +
                                      static_cast<__int128>(previous->second.stride) * static_cast<__int128>(last.count);
            // The range test comes before the narrowing cast. A previous run with base 100, stride
            // 4 and count 10 continues only at base 140.
            merges = nextBase >= INT64_MIN && nextBase <= INT64_MAX && static_cast<int64_t>(nextBase) == reference.base;
        }
        if (merges) {
            // The bases stay those of the first run, so adding 5 rows to that run of 10 gives base
            // 100 and count 15.
            last.count = VexaImplementation::checkedAdd(last.count, count, "DatasetWriter coalesced affine segment count");
            return;
        }
    }
    affineSegments.push_back(std::move(segment));
}
