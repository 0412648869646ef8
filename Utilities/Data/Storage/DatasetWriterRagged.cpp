// The dataset writer's ragged values and window sources: the writes that take ragged views, the
// sidecar appends, source-window references, writeWindowSource and the key text.
//
// Ragged values sidecar: the tensor's logical values, example after example, no header. A record's
// reference is {start_value, value_count}, counted in values. Window source file: the sequences in
// the order written, back to back, no header; step t of a sequence lies at
// offset_bytes + (t - start_index) × step bytes.
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "Utilities/Data/CheckedArithmetic.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

using VexaImplementation::DataType;

namespace {

// Being noreturn lets readOffset and readStartIndex end in a call to it without a return value.
[[noreturn]] void failDatasetWriterRagged(const std::string &message) { throw std::runtime_error(message); }

std::string quotedDatasetWriterRagged(const std::string &name) { return "'" + name + "'"; }

// Held as unsigned so that comparisons with uint64_t values involve no signed conversion.
constexpr uint64_t INT64_LIMIT = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Reads entry i of an offsets array and widens it to 64 bits. There is no bounds check: a batch of
// n examples needs n + 1 entries, and the caller has to provide them.
uint64_t readOffset(const void *offsets, DataType offsetsDataType, uint64_t i) {
    if (offsets == nullptr)
        failDatasetWriterRagged("DatasetWriter ragged offsets pointer is null.");
    if (offsetsDataType == DataType::UINT32)
        return static_cast<const uint32_t *>(offsets)[i];
    if (offsetsDataType == DataType::UINT64)
        return static_cast<const uint64_t *>(offsets)[i];
    failDatasetWriterRagged("DatasetWriter ragged offsets dtype must be UINT32 or UINT64.");
}

// A start index of any integer type as a signed 64-bit number; `label` names it in failures.
int64_t readStartIndex(const void *start, DataType dataType, const std::string &label) {
    if (start == nullptr)
        failDatasetWriterRagged(label + " pointer is null.");
    // The pointer is read as the type the dtype names, so the caller must have matched the dtype
    // with the layout before; the value is then widened to int64_t with its sign kept.
    switch (dataType) {
        case DataType::INT8: return *static_cast<const int8_t *>(start);
        case DataType::INT16: return *static_cast<const int16_t *>(start);
        case DataType::INT32: return *static_cast<const int32_t *>(start);
        case DataType::INT64: return *static_cast<const int64_t *>(start);
        case DataType::UINT8: return *static_cast<const uint8_t *>(start);
        case DataType::UINT16: return *static_cast<const uint16_t *>(start);
        case DataType::UINT32: return *static_cast<const uint32_t *>(start);
        // The one integer type whose values may not fit into int64_t, hence the range check before
        // the cast. The smaller unsigned types fit in full.
        case DataType::UINT64: {
            const uint64_t value = *static_cast<const uint64_t *>(start);
            if (value > INT64_LIMIT)
                failDatasetWriterRagged(label + " is outside the supported int64 index range.");
            return static_cast<int64_t>(value);
        }
        default:
            failDatasetWriterRagged(label + " dtype must be integer.");
    }
}

}  // namespace

// Gives two lowercase digits per byte, in memory order: the bytes 0x3F 0x0A become "3f0a". The
// text is the key's identity in the writer's maps and in the manifest, so an int32 key 258 reads
// "02010000" on a little-endian machine. Equal numbers of different widths give different texts,
// which is why the key dtype is checked before a lookup.
std::string DatasetWriter::bytesToHex(const void *data, uint64_t n) {
    if (data == nullptr)
        failDatasetWriterRagged("DatasetWriter cannot hex encode a null byte pointer.");
    static constexpr char digits[] = "0123456789abcdef";
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    std::string text;
    text.reserve(2 * n);
    for (uint64_t i = 0; i < n; ++i) {
        // The high four bits come first, so the text reads like the usual hex notation of the
        // byte.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Adds n bytes to the end of a file, creating the file and its folders when needed. It throws on
// failure and does not touch the manifest counters; callers advance those after it returns.
void DatasetWriter::appendFileBytes(const std::filesystem::path &path, const void *data, uint64_t n,
                                    const std::string &label) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream output(path, std::ios::binary | std::ios::app);
    if (!output.is_open())
        failDatasetWriterRagged(label + " failed to open sidecar: " + path.string());
    // Comes after the open on purpose: an append of zero bytes still leaves an existing file
    // behind, and null data is accepted in this case.
    if (n == 0)
        return;
    if (data == nullptr)
        failDatasetWriterRagged(label + " received null data for non-empty sidecar append.");
    const char *bytes = static_cast<const char *>(data);
    while (n > 0) {
        // write() takes a signed length, so a larger request is split into pieces that fit into
        // int64_t.
        const uint64_t chunk = std::min<uint64_t>(n, INT64_LIMIT);
        output.write(bytes, static_cast<std::streamsize>(chunk));
        if (!output.good())
            failDatasetWriterRagged(label + " failed while writing sidecar: " + path.string());
        bytes += chunk;
        n -= chunk;
    }
    // Forces the buffered bytes out while an error can still be seen. Left to the stream's
    // destructor, a failed write would go unnoticed and the caller would advance its counters.
    output.flush();
    if (!output.good())
        failDatasetWriterRagged(label + " failed while writing sidecar: " + path.string());
}

// Checks one example's ragged views against the layout before anything is written. For source
// windows it looks at the kind, the pointers and the dtypes; whether the key exists and the range
// fits is decided later in resolveRaggedWindowReference.
void DatasetWriter::validateRaggedTensorMapExact(const RaggedViews &ragged) const {
    const auto &specs = layout.raggedTensors();
    // Equal counts, together with finding each spec's name below, mean that the map holds no extra
    // names.
    if (ragged.size() != specs.size())
        failDatasetWriterRagged("DatasetWriter ragged tensor count " + std::to_string(ragged.size()) +
                                " does not match layout ragged tensor count " + std::to_string(specs.size()) + ".");
    for (const auto &spec : specs) {
        const auto found = ragged.find(spec.name);
        if (found == ragged.end())
            failDatasetWriterRagged("DatasetWriter missing ragged tensor: " + spec.name);
        const RaggedTensorView &view = found->second;
        if (spec.source.has_value()) {
            if (view.kind != RaggedTensorViewKind::SourceWindow)
                failDatasetWriterRagged("DatasetWriter ragged tensor " + quotedDatasetWriterRagged(spec.name) +
                                        " requires a source-window reference.");
            const auto &source = layout.windowedTensorSource(*spec.source);
            // A lambda, so the message text is built only when a check fails and not for each
            // example written.
            const auto prefix = [&] {
                return std::string("DatasetWriter ragged window reference " + quotedDatasetWriterRagged(spec.name));
            };
            if (view.key == nullptr || view.start == nullptr || view.length == nullptr)
                failDatasetWriterRagged(prefix() + " requires key, start, and length.");
            if (view.keyDataType != source.key_data_type)
                failDatasetWriterRagged(prefix() + " has wrong key dtype.");
            // resolveRaggedWindowReference later reads the start through the layout's index dtype,
            // so a view of another width would be misread.
            if (view.indexDataType != spec.index_data_type)
                failDatasetWriterRagged(prefix() + " has wrong index dtype.");
            // A source window carries no values, so the shape and byte checks below do not apply
            // to it.
            continue;
        }
        const auto prefix = [&] {
            return std::string("DatasetWriter ragged tensor " + quotedDatasetWriterRagged(spec.name));
        };
        if (view.kind != RaggedTensorViewKind::Values)
            failDatasetWriterRagged(prefix() + " requires explicit ragged values.");
        if (view.dataType != spec.data_type)
            failDatasetWriterRagged(prefix() + " has wrong dtype.");
        // The first dimension is the number of values in the row: a value shape of [3] and a row
        // of 5 values need [5, 3]. The rank must be checked before std::equal, which reads
        // value_shape.size() entries from the second dimension on.
        if (view.shape.size() != spec.value_shape.size() + 1)
            failDatasetWriterRagged(prefix() + " shape " + shapeToString(view.shape) +
                                    " must be [row_values, *value_shape].");
        if (!std::equal(spec.value_shape.begin(), spec.value_shape.end(), view.shape.begin() + 1))
            failDatasetWriterRagged(prefix() + " value shape does not match layout.");
        // Ties the byte count to the shape: 5 values of 12 bytes must come with numBytes 60.
        // appendRaggedValues relies on this when it advances the value and byte counters
        // separately.
        if (view.numBytes != VexaImplementation::checkedMul(view.shape[0], spec.valueNumBytes(), "DatasetWriter ragged row bytes"))
            failDatasetWriterRagged(prefix() + " byte count does not match row length.");
        // An empty row may have null data, since nothing is read from it.
        if (view.numBytes != 0 && view.data == nullptr)
            failDatasetWriterRagged(prefix() + " has null data for a non-empty row.");
    }
}

// The batch form of the check above. It returns the example count shared by the ragged tensors, or
// 0 when the layout has none; the callers use that 0 to tell the case apart.
uint64_t DatasetWriter::validateRaggedTensorBatchMapExact(const RaggedBatchViews &ragged) const {
    const auto &specs = layout.raggedTensors();
    if (ragged.size() != specs.size())
        failDatasetWriterRagged("DatasetWriter ragged tensor batch count " + std::to_string(ragged.size()) +
                                " does not match layout ragged tensor count " + std::to_string(specs.size()) + ".");
    uint64_t count = 0;
    for (const auto &spec : specs) {
        const auto found = ragged.find(spec.name);
        if (found == ragged.end())
            failDatasetWriterRagged("DatasetWriter missing ragged tensor batch: " + spec.name);
        const RaggedTensorBatchView &view = found->second;
        // An empty batch is refused, which keeps 0 free to mean "no tensor seen yet" in count.
        if (view.numExamples == 0)
            failDatasetWriterRagged("DatasetWriter ragged tensor batch " + quotedDatasetWriterRagged(spec.name) +
                                    " must contain at least one example.");
        // The first tensor sets the count and the later ones have to match it.
        if (count != 0 && view.numExamples != count)
            failDatasetWriterRagged("DatasetWriter ragged tensor batches must have the same example count.");
        count = view.numExamples;
        if (spec.source.has_value()) {
            if (view.kind != RaggedTensorViewKind::SourceWindow)
                failDatasetWriterRagged("DatasetWriter ragged tensor batch " + quotedDatasetWriterRagged(spec.name) +
                                        " requires source-window references.");
            const auto &source = layout.windowedTensorSource(*spec.source);
            const auto prefix = [&] {
                return std::string("DatasetWriter ragged window reference batch " +
                                   quotedDatasetWriterRagged(spec.name));
            };
            // Only the array pointers can be checked here; each array must hold numExamples
            // entries, which the view cannot prove.
            if (view.keys == nullptr || view.starts == nullptr || view.lengths == nullptr)
                failDatasetWriterRagged(prefix() + " requires key, start, and length arrays.");
            if (view.keyDataType != source.key_data_type)
                failDatasetWriterRagged(prefix() + " has wrong key dtype.");
            if (view.indexDataType != spec.index_data_type)
                failDatasetWriterRagged(prefix() + " has wrong index dtype.");
            continue;
        }
        const auto prefix = [&] {
            return std::string("DatasetWriter ragged tensor batch " + quotedDatasetWriterRagged(spec.name));
        };
        if (view.kind != RaggedTensorViewKind::Values)
            failDatasetWriterRagged(prefix() + " requires explicit ragged values.");
        if (view.dataType != spec.data_type)
            failDatasetWriterRagged(prefix() + " has wrong dtype.");
        // Settled before the first readOffset call below, so a wrong dtype is reported with the
        // tensor's name.
        if (view.offsetsDataType != DataType::UINT32 && view.offsetsDataType != DataType::UINT64)
            failDatasetWriterRagged(prefix() + " offsets dtype must be UINT32 or UINT64.");
        if (view.offsets == nullptr)
            failDatasetWriterRagged(prefix() + " has null offsets.");
        if (view.shape.size() != spec.value_shape.size() + 1)
            failDatasetWriterRagged(prefix() + " shape " + shapeToString(view.shape) +
                                    " must be [total_values, *value_shape].");
        if (!std::equal(spec.value_shape.begin(), spec.value_shape.end(), view.shape.begin() + 1))
            failDatasetWriterRagged(prefix() + " value shape does not match layout.");
        if (view.numBytes != VexaImplementation::checkedMul(view.shape[0], spec.valueNumBytes(), "DatasetWriter ragged batch bytes"))
            failDatasetWriterRagged(prefix() + " byte count does not match total values.");
        if (view.numBytes != 0 && view.data == nullptr)
            failDatasetWriterRagged(prefix() + " has null data for non-empty values.");
        // Offsets count values from the start of this batch, not from the start of the sidecar;
        // appendRaggedValues adds the sidecar position itself.
        if (readOffset(view.offsets, view.offsetsDataType, 0) != 0)
            failDatasetWriterRagged(prefix() + " offsets[0] must be zero.");
        // Offsets [0, 2, 2, 5] describe three rows of 2, 0 and 3 values; equal neighbours are an
        // empty row. Without this check the later end - begin could wrap around to a huge count.
        for (uint64_t i = 0; i < view.numExamples; ++i)
            if (readOffset(view.offsets, view.offsetsDataType, i + 1) < readOffset(view.offsets, view.offsetsDataType, i))
                failDatasetWriterRagged(prefix() + " offsets must be monotonic.");
        // With a zero start and no decrease, a last offset equal to shape[0] puts each row inside
        // the data and leaves no value without a row.
        if (readOffset(view.offsets, view.offsetsDataType, view.numExamples) != view.shape[0])
            failDatasetWriterRagged(prefix() + " final offset does not match total_values.");
    }
    return count;
}

// Turns a key, a start index and a length into a {start, count} reference measured in values of
// the source file. No bytes are copied, so the sequence must have been written by
// writeWindowSource before an example can refer to it.
DatasetWriter::RaggedTensorReference DatasetWriter::resolveRaggedWindowReference(
    const DatasetLayout::RaggedTensorSpec &spec, const void *key, const void *start, uint64_t length) const {
    if (!spec.source.has_value())
        failDatasetWriterRagged("DatasetWriter internal error: ragged source reference has no source.");
    const auto &source = layout.windowedTensorSource(*spec.source);
    const auto entry = windowSourceEntries.find(source.name);
    if (entry == windowSourceEntries.end())
        failDatasetWriterRagged("DatasetWriter ragged source " + quotedDatasetWriterRagged(source.name) +
                                " was not registered.");
    // Must be the same encoding that writeWindowSource used for the key, as the lookup compares
    // the texts.
    const std::string hex = bytesToHex(key, source.keyNumBytes());
    const auto position = entry->second.sequence_index.find(hex);
    if (position == entry->second.sequence_index.end())
        failDatasetWriterRagged("DatasetWriter ragged tensor " + quotedDatasetWriterRagged(spec.name) +
                                " references a key that was not written to source " +
                                quotedDatasetWriterRagged(source.name) + ".");
    const int64_t startIndex = readStartIndex(
        start, spec.index_data_type, "DatasetWriter ragged tensor " + quotedDatasetWriterRagged(spec.name) + " start");
    // sequence_index holds positions in the sequences vector, not pointers, so growth of the
    // vector does not invalidate them.
    const DatasetLayout::WindowedTensorSourceSequence &sequence = entry->second.sequences[position->second];
    // A start equal to the exclusive end is let through; the length check below then accepts
    // nothing but length 0, so an empty window at the very end is valid.
    if (startIndex < sequence.start_index || startIndex > sequence.end_index_exclusive)
        failDatasetWriterRagged("DatasetWriter ragged tensor " + quotedDatasetWriterRagged(spec.name) +
                                " start is outside source sequence bounds.");
    // Both lie in [start_index, end_index_exclusive], whose width the writer keeps below 2^63.
    if (static_cast<uint64_t>(sequence.end_index_exclusive - startIndex) < length)
        failDatasetWriterRagged("DatasetWriter ragged tensor " + quotedDatasetWriterRagged(spec.name) +
                                " length extends past the source sequence.");
    const uint64_t valueBytes = spec.valueNumBytes();
    // Converting a byte offset into a value index is exact only when a step has the size of a
    // value and the sequence starts on a value boundary.
    if (source.stepNumBytes() != valueBytes || sequence.offset_bytes % valueBytes != 0)
        failDatasetWriterRagged("DatasetWriter ragged tensor " + quotedDatasetWriterRagged(spec.name) +
                                " source storage is not aligned to logical values.");
    // The sequence's first value plus the distance into it. With offset_bytes 96, 8-byte values,
    // start_index 100 and a start of 103, the result is 96 / 8 + 3 = 15. Indexes may be negative,
    // so the distance is taken from start_index and not from zero.
    return {VexaImplementation::checkedAdd(sequence.offset_bytes / valueBytes, static_cast<uint64_t>(startIndex - sequence.start_index),
                       "DatasetWriter ragged source start"),
            length};
}

// Stores one example's ragged values and returns the reference each tensor's record needs. It
// expects views that passed validateRaggedTensorMapExact. Tensors with a source write nothing; the
// others add to the end of their sidecar.
std::map<std::string, DatasetWriter::RaggedTensorReference> DatasetWriter::appendRaggedValues(const RaggedViews &ragged) {
    std::map<std::string, RaggedTensorReference> references;
    for (const auto &spec : layout.raggedTensors()) {
        const RaggedTensorView &view = ragged.at(spec.name);
        if (spec.source.has_value()) {
            if (view.length == nullptr)
                failDatasetWriterRagged("DatasetWriter ragged length pointer is null.");
            references[spec.name] = resolveRaggedWindowReference(spec, view.key, view.start, *view.length);
            continue;
        }
        RaggedTensorManifestEntry &entry = raggedTensorEntries.at(spec.name);
        // Taken before the counters move: with 12 values already stored, a row of 5 gets {12, 5}
        // and the next row starts at 17.
        const RaggedTensorReference reference{entry.num_values, view.shape[0]};
        // Both new totals are computed before the file is touched, so an overflow leaves the
        // sidecar and the counters as they were.
        const uint64_t values = VexaImplementation::checkedAdd(entry.num_values, view.shape[0], "DatasetWriter ragged value count");
        const uint64_t bytes = VexaImplementation::checkedAdd(entry.num_bytes, view.numBytes, "DatasetWriter ragged sidecar byte count");
        appendFileBytes(directory / entry.file, view.data, view.numBytes,
                        "DatasetWriter ragged tensor " + quotedDatasetWriterRagged(spec.name));
        // Advanced only once the append has returned. If it throws, the counters still describe
        // the values known to be stored.
        entry.num_values = values;
        entry.num_bytes = bytes;
        references[spec.name] = reference;
    }
    return references;
}

// The batch form: each tensor with its own values gets a single append for the whole batch, and
// the row references are worked out from the offsets.
std::map<std::string, std::vector<DatasetWriter::RaggedTensorReference>> DatasetWriter::appendRaggedValues(
    const RaggedBatchViews &ragged, uint64_t count) {
    std::map<std::string, std::vector<RaggedTensorReference>> references;
    for (const auto &spec : layout.raggedTensors()) {
        const RaggedTensorBatchView &view = ragged.at(spec.name);
        // The loops below index by count, so a view with fewer examples would be read past its
        // end.
        if (view.numExamples != count)
            failDatasetWriterRagged("DatasetWriter ragged batch count changed after validation.");
        std::vector<RaggedTensorReference> &tensorReferences = references[spec.name];
        tensorReferences.reserve(count);
        if (spec.source.has_value()) {
            // Tested before the element size is asked for, as that size is the stride through the
            // starts array.
            if (!isDatasetIntegerDataType(spec.index_data_type))
                failDatasetWriterRagged("DatasetWriter ragged tensor " + quotedDatasetWriterRagged(spec.name) +
                                        " index dtype must be integer.");
            const uint64_t keyBytes = layout.windowedTensorSource(*spec.source).keyNumBytes();
            const uint64_t indexBytes = checkedWholeByteElementSizeBytes(spec.index_data_type);
            if (view.lengths == nullptr)
                failDatasetWriterRagged("DatasetWriter ragged length pointer is null.");
            // Keys and starts are packed arrays of raw bytes, so row i lies at i times the element
            // size. With 4-byte starts, row 3 begins at byte 12.
            for (uint64_t i = 0; i < count; ++i) {
                const uint8_t *key = static_cast<const uint8_t *>(view.keys) +
                                     VexaImplementation::checkedMul(i, keyBytes, "DatasetWriter ragged key row offset");
                const uint8_t *start = static_cast<const uint8_t *>(view.starts) +
                                       VexaImplementation::checkedMul(i, indexBytes, "DatasetWriter ragged start row offset");
                // The product is not used; the call is there for its overflow check on the 8-byte
                // lengths, which are then read by plain indexing.
                VexaImplementation::checkedMul(i, 8, "DatasetWriter ragged length row offset");
                tensorReferences.push_back(resolveRaggedWindowReference(spec, key, start, view.lengths[i]));
            }
            continue;
        }
        RaggedTensorManifestEntry &entry = raggedTensorEntries.at(spec.name);
        const uint64_t values = VexaImplementation::checkedAdd(entry.num_values, view.shape[0], "DatasetWriter ragged value count");
        const uint64_t bytes = VexaImplementation::checkedAdd(entry.num_bytes, view.numBytes, "DatasetWriter ragged sidecar byte count");
        // Shifts the batch offsets by the values already stored. With 12 stored and offsets [0, 2,
        // 2, 5], the references are {12, 2}, {14, 0} and {14, 3}. This has to happen before
        // entry.num_values is advanced below.
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t begin = readOffset(view.offsets, view.offsetsDataType, i);
            const uint64_t end = readOffset(view.offsets, view.offsetsDataType, i + 1);
            tensorReferences.push_back(
                {VexaImplementation::checkedAdd(entry.num_values, begin, "DatasetWriter ragged reference start"), end - begin});
        }
        // Rows lie back to back in the batch exactly as the sidecar wants them, so the data goes
        // out in one piece.
        appendFileBytes(directory / entry.file, view.data, view.numBytes,
                        "DatasetWriter ragged tensor batch " + quotedDatasetWriterRagged(spec.name));
        entry.num_values = values;
        entry.num_bytes = bytes;
    }
    return references;
}

// Writes each tensor's reference into the record: 16 bytes at the layout's reference offset, first
// the start and then the count, in the machine's byte order. It runs after packRecord, since the
// record must already have its full size.
void DatasetWriter::packRaggedReferences(std::vector<uint8_t> &record,
                                         const std::map<std::string, RaggedTensorReference> &references) const {
    if (record.size() != layout.recordSizeBytes())
        failDatasetWriterRagged("DatasetWriter ragged reference record has wrong byte size.");
    for (const auto &spec : layout.raggedTensors()) {
        const RaggedTensorReference &reference = references.at(spec.name);
        // memcpy sets no alignment demand on the reference offset inside the record.
        std::memcpy(record.data() + spec.reference_offset_bytes, &reference.start, 8);
        std::memcpy(record.data() + spec.reference_offset_bytes + 8, &reference.count, 8);
    }
}

// The batch form, for records lying back to back in one buffer; references must hold count entries
// for each ragged tensor.
void DatasetWriter::packRaggedReferences(std::vector<uint8_t> &records,
                                         const std::map<std::string, std::vector<RaggedTensorReference>> &references,
                                         uint64_t count) const {
    if (records.size() != VexaImplementation::checkedMul(count, layout.recordSizeBytes(), "DatasetWriter ragged reference records"))
        failDatasetWriterRagged("DatasetWriter ragged reference batch has wrong byte size.");
    for (const auto &spec : layout.raggedTensors()) {
        const std::vector<RaggedTensorReference> &tensorReferences = references.at(spec.name);
        for (uint64_t i = 0; i < count; ++i) {
            // Row i's record plus the tensor's place in it: with 64-byte records and a reference
            // offset of 40, row 2 is written at byte 168.
            uint8_t *target = records.data() +
                              VexaImplementation::checkedMul(i, layout.recordSizeBytes(), "DatasetWriter ragged record offset") +
                              spec.reference_offset_bytes;
            std::memcpy(target, &tensorReferences[i].start, 8);
            std::memcpy(target + 8, &tensorReferences[i].count, 8);
        }
    }
}

// Writes one example of a layout without windowed tensors. The order matters: the checks run first
// because the sidecar append cannot be undone here, the append comes next because it yields the
// references, and the packed record goes out last.
void DatasetWriter::writeIndexedExample(const TensorViews &tensors, const RaggedViews &ragged) {
    if (layout.hasWindowedTensors())
        failDatasetWriterRagged(
            "DatasetWriter writeIndexedExample for a layout with windowed tensors requires windowed tensor "
            "references.");
    validateWritable();
    validateTensorMapExact(tensors);
    validateRaggedTensorMapExact(ragged);
    // Stands before the append, so an example beyond the expected count adds no values to a
    // sidecar.
    if (expectedNumExamples.has_value() && numExamplesWritten >= *expectedNumExamples)
        failDatasetWriterRagged("DatasetWriter write would exceed expected_num_examples.");
    const auto references = appendRaggedValues(ragged);
    // packedRecords is a member used as a working buffer, so its memory can be reused between
    // writes; its content matters only until the records are written.
    std::vector<uint8_t> &record = packedRecords;
    packRecord(tensors, record);
    packRaggedReferences(record, references);
    writePackedIndexedRecords(record.data(), 1);
}

// The same sequence for layouts whose windowed tensors are given as one reference per example.
// Layouts with affine windows are turned away to writeAffineExamples.
void DatasetWriter::writeIndexedExample(const TensorViews &tensors, const WindowedReferenceViews &windowed,
                                        const RaggedViews &ragged) {
    if (layout.hasAffineWindowedTensors())
        failDatasetWriterRagged("DatasetWriter affine window layouts require writeAffineExamples.");
    validateWritable();
    validateTensorMapExact(tensors);
    validateWindowedTensorReferenceMapExact(windowed);
    validateRaggedTensorMapExact(ragged);
    if (expectedNumExamples.has_value() && numExamplesWritten >= *expectedNumExamples)
        failDatasetWriterRagged("DatasetWriter write would exceed expected_num_examples.");
    // The windowed references have been checked by now as well, so a bad one is found before
    // ragged values reach the disk.
    const auto references = appendRaggedValues(ragged);
    std::vector<uint8_t> &record = packedRecords;
    packRecord(tensors, windowed, record);
    packRaggedReferences(record, references);
    writePackedIndexedRecords(record.data(), 1);
}

// Writes a batch for a layout without windowed tensors, in the same order as the single example:
// check, append values, pack, write.
void DatasetWriter::writeIndexedExamples(const TensorBatchViews &tensors, const RaggedBatchViews &ragged) {
    if (layout.hasWindowedTensors())
        failDatasetWriterRagged(
            "DatasetWriter writeIndexedExamples for a layout with windowed tensors requires windowed tensor "
            "references.");
    validateWritable();
    const uint64_t dense = validateTensorBatchMapExact(tensors);
    const uint64_t raggedCount = validateRaggedTensorBatchMapExact(ragged);
    uint64_t count;
    // Either side may report 0, and the other then sets the count: dense 4 with ragged 0 gives 4,
    // and dense 0 with ragged 3 gives 3. Two zeros fail, and so do 4 and 3.
    if (dense != 0 && (raggedCount == 0 || raggedCount == dense))
        count = dense;
    else if (dense == 0 && raggedCount != 0)
        count = raggedCount;
    else
        failDatasetWriterRagged(
            "DatasetWriter dense and ragged tensor batches must have the same non-zero example count.");
    // Asked for the whole batch before the append, so a batch that does not fit is refused as one
    // and not cut short.
    checkExpectedRoom(count, "DatasetWriter write would exceed expected_num_examples.");
    const auto references = appendRaggedValues(ragged, count);
    std::vector<uint8_t> &records = packedRecords;
    packRecords(tensors, count, records);
    // Comes after packRecords, which fills the buffer whose size is checked here against count
    // records.
    packRaggedReferences(records, references, count);
    writePackedIndexedRecords(records.data(), count);
}

// Writes a batch with dense, windowed and ragged parts.
void DatasetWriter::writeIndexedExamples(const TensorBatchViews &tensors, const WindowedReferenceBatchViews &windowed,
                                         const RaggedBatchViews &ragged) {
    if (layout.hasAffineWindowedTensors())
        failDatasetWriterRagged("DatasetWriter affine window layouts require writeAffineExamples.");
    validateWritable();
    const uint64_t dense = validateTensorAndWindowedTensorReferenceBatchMapsExact(tensors, windowed);
    const uint64_t raggedCount = validateRaggedTensorBatchMapExact(ragged);
    // Stricter than the overload without windowed tensors: a ragged count of 0 does not match
    // here, so a layout without ragged tensors cannot use this overload.
    if (dense == 0 || dense != raggedCount)
        failDatasetWriterRagged(
            "DatasetWriter tensor, windowed, and ragged batches must have the same non-zero example count.");
    checkExpectedRoom(dense, "DatasetWriter write would exceed expected_num_examples.");
    const auto references = appendRaggedValues(ragged, dense);
    std::vector<uint8_t> &records = packedRecords;
    packRecords(tensors, windowed, dense, records);
    packRaggedReferences(records, references, dense);
    writePackedIndexedRecords(records.data(), dense);
}

// Appends one keyed sequence of steps to a source's file and records where it lies. Ragged tensors
// that use the source find it through sequence_index, and the manifest lists it from sequences.
// The shape, size and range checks come before the file is opened.
void DatasetWriter::writeWindowSource(std::string_view sourceName, const WindowedTensorSourceView &view) {
    validateWritable();
    const auto &source = layout.windowedTensorSource(sourceName);
    const auto entryFound = windowSourceEntries.find(source.name);
    if (entryFound == windowSourceEntries.end())
        failDatasetWriterRagged("DatasetWriter missing manifest entry for window source: " + source.name);
    WindowedTensorSourceManifestEntry &entry = entryFound->second;
    const auto prefix = [&] {
        return std::string("DatasetWriter window source " + quotedDatasetWriterRagged(source.name));
    };
    if (view.key == nullptr)
        failDatasetWriterRagged(prefix() + " has null key.");
    if (view.data == nullptr)
        failDatasetWriterRagged(prefix() + " has null data.");
    if (view.dataType != source.data_type)
        failDatasetWriterRagged(prefix() + " has wrong dtype.");
    // The rank is checked before shape[0] is read and before std::equal walks the step dimensions.
    if (view.shape.size() != source.step_shape.size() + 1)
        failDatasetWriterRagged(prefix() + " shape " + shapeToString(view.shape) + " must be [N, *step_shape].");
    const uint64_t steps = view.shape[0];
    if (steps == 0)
        failDatasetWriterRagged(prefix() + " must contain at least one step.");
    if (!std::equal(source.step_shape.begin(), source.step_shape.end(), view.shape.begin() + 1))
        failDatasetWriterRagged(prefix() + " shape " + shapeToString(view.shape) + " does not match step shape " +
                                shapeToString(source.step_shape) + ".");
    // Four steps of 24 bytes need exactly 96 bytes. Offsets of later sequences are built on this
    // count, so a deviation is refused.
    const uint64_t expected = VexaImplementation::checkedMul(steps, source.stepNumBytes(), "DatasetWriter window source bytes");
    if (view.numBytes != expected)
        failDatasetWriterRagged(prefix() + " byte count " + std::to_string(view.numBytes) +
                                " does not match expected byte count " + std::to_string(expected) + ".");
    const auto rangePrefix = [&] {
        return std::string("DatasetWriter windowed tensor " + quotedDatasetWriterRagged(source.name));
    };
    // Needed first: it keeps the subtraction in the next check from wrapping and the later cast of
    // steps to int64_t exact.
    if (steps > INT64_LIMIT)
        failDatasetWriterRagged(rangePrefix() + " source length is outside int64 range.");
    // Keeps the exclusive end within int64_t. With 10 steps the largest start allowed is 2^63 -
    // 11, whose end is 2^63 - 1. A negative start passes, since only the upper end can overflow.
    if (view.startIndex > static_cast<int64_t>(INT64_LIMIT - steps))
        failDatasetWriterRagged(rangePrefix() + " source index range overflows int64.");
    // Computed ahead of the write, so an overflow is reported before bytes are added to the file.
    const uint64_t totalBytes = VexaImplementation::checkedAdd(entry.num_bytes, view.numBytes, "DatasetWriter window source bytes");

    if (brokenWindowSources.count(source.name) != 0)
        failDatasetWriterRagged(prefix() + " cannot be written after a failed write.");
    const std::string hex = bytesToHex(view.key, source.keyNumBytes());
    // insert() tests and records in one call: its second result is false when the key is already
    // there. A key can thus name only one sequence in a source.
    if (!entry.keys.insert(hex).second)
        failDatasetWriterRagged(prefix() + " duplicate key.");

    const std::filesystem::path path = directory / entry.file;
    // An append-mode open creates a missing file but not a missing folder.
    std::filesystem::create_directories(directory / "window_sources");
    {
        std::ofstream output(path, std::ios::binary | std::ios::app);
        if (!output.is_open())
            failDatasetWriterRagged("DatasetWriter failed to open window source for writing: " + path.string());
        output.write(static_cast<const char *>(view.data), static_cast<std::streamsize>(view.numBytes));
        // Flushed before the state is tested, so errors held back in the buffer are seen before
        // the sequence is recorded.
        output.flush();
        if (!output.good()) {
            // Part of the bytes may be in the file: later sequences would land at wrong offsets.
            brokenWindowSources.insert(source.name);
            failDatasetWriterRagged("DatasetWriter failed while writing window source: " + path.string());
        }
    }
    // The old size of the file is where this sequence begins. If 96 bytes were stored and 24 are
    // added, the offset is 96 and the new size 120.
    const uint64_t offset = entry.num_bytes;
    entry.num_bytes = totalBytes;
    entry.sequences.push_back({hex, view.startIndex, view.startIndex + static_cast<int64_t>(steps), offset, steps,
                               view.numBytes});
    // The new sequence is the last element, so its position is size() - 1; taken before the
    // push_back, the index would have to be size() itself.
    entry.sequence_index[hex] = entry.sequences.size() - 1;
}
