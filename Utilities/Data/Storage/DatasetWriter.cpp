// The dataset writer: construction, the shard policy, indexed writes of dense tensors and indexed
// window references, record packing, the checks of the caller's views, and close.
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "Utilities/Data/CheckedArithmetic.h"
#include "Utilities/Data/Storage/DatasetFileNames.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>


namespace {

// Packs a caller's tensors and window references into fixed-size records and appends them to
// numbered shard files in a new or empty directory. Each public write first checks that the layout
// suits the overload, that the writer is open and that the views match the layout, and only then
// packs into the shared packedRecords buffer, or passes a lone tensor through uncopied.
// writePackedIndexedRecords splits the run over shards; while a shard is open, the last entry of
// shards describes it. close() comes last, finalising the open shard before the manifest is
// written.
[[noreturn]] void failDatasetWriter(const std::string &message) { throw std::runtime_error(message); }

std::string quotedDatasetWriter(const std::string &name) { return "'" + name + "'"; }

// Returns a pointer into the caller's map, valid only as long as that map is unchanged, or null
// for an absent name. Null lets each check report the missing name in its own words, where at()
// would throw a generic error.
template <typename Map>
const typename Map::mapped_type *findView(const Map &views, const std::string &name) {
    const auto found = views.find(name);
    return found == views.end() ? nullptr : &found->second;
}

}  // namespace

// The check must precede the subtraction: both values are unsigned, so a count above the capacity
// would wrap to a huge remainder and the write loop would overfill the shard. With a capacity of
// 100 and 97 examples written, 3 remain.
uint64_t DatasetWriter::ShardManifestEntry::remainingCapacity() const {
    if (num_examples > capacity_examples)
        failDatasetWriter("DatasetWriter shard entry exceeded its capacity.");
    return capacity_examples - num_examples;
}

// Counts the examples written so far, not the reserved capacity: 97 records of 64 bytes give 6208
// bytes even if the shard was created for 100. The multiplication is checked for overflow.
uint64_t DatasetWriter::ShardManifestEntry::numBytes(uint64_t recordSizeBytes) const {
    return VexaImplementation::checkedMul(num_examples, recordSizeBytes, "DatasetWriter shard byte count");
}

// Settles everything that can be rejected early: the layout, the shard size, the preallocation
// rule and the target directory. No shard is created here; the first write does that, so a writer
// that never gets an example creates no shard file.
DatasetWriter::DatasetWriter(std::filesystem::path directoryPath, DatasetLayout datasetLayout, uint64_t examplesPerShard,
                             std::optional<uint64_t> expectedNumExamples, bool preallocate)
    : directory(std::move(directoryPath)),
      datasetId(Vexa::DatasetId::generate()),
      layout(std::move(datasetLayout)),
      examplesPerShard(examplesPerShard),
      expectedNumExamples(expectedNumExamples),
      preallocate(preallocate) {
    layout.validate();
    if (examplesPerShard == 0)
        failDatasetWriter("DatasetWriter examples_per_shard must be non-zero.");
    // Preallocation reserves the full capacity of a shard at creation. Without an expected total,
    // the last shard could not be sized to the examples that are still to come.
    if (preallocate && !expectedNumExamples.has_value())
        failDatasetWriter("DatasetWriter preallocate=true requires expected_num_examples.");
    const std::filesystem::file_status status = std::filesystem::status(directory);
    if (std::filesystem::exists(status)) {
        if (!std::filesystem::is_directory(status))
            failDatasetWriter("DatasetWriter path exists but is not a directory: " + directory.string());
        // Shard names restart at the same number for each writer and creating a shard truncates
        // its file, so a directory with content is refused rather than partly overwritten.
        if (!std::filesystem::is_empty(directory))
            failDatasetWriter("DatasetWriter dataset directory must be empty: " + directory.string());
    } else {
        std::filesystem::create_directories(directory);
    }
    // File names follow the layout's order of sources, so the same layout gives the same
    // numbering. Entries are keyed by source name, and only the names are settled here; nothing is
    // written yet.
    uint64_t sourceIndex = 0;
    for (const auto &source : layout.windowedTensorSources())
        windowSourceEntries[source.name].file =
            VexaImplementation::datasetNumberedFileName("window_sources/window_source_", sourceIndex++, ".bin");
    // Only ragged tensors without a source get a values file of their own, and only they advance
    // the index. Of three ragged tensors where the second names a source, the first gets index 0
    // and the third index 1.
    uint64_t sidecarIndex = 0;
    for (const auto &spec : layout.raggedTensors())
        if (!spec.source.has_value())
            raggedTensorEntries[spec.name].file =
                VexaImplementation::datasetNumberedFileName("ragged_values/ragged_values_", sidecarIndex++, ".bin");
}

// close() throws, for example, when fewer examples were written than expected, and an exception
// leaving a destructor would end the program. A caller who needs to learn of such a failure must
// therefore call close() itself beforehand.
DatasetWriter::~DatasetWriter() {
    if (!closed) {
        try {
            close();
        } catch (...) {
            // A destructor never throws; without a manifest the directory is simply not a dataset.
        }
    }
}

void DatasetWriter::validateWritable() const {
    if (closed)
        failDatasetWriter("DatasetWriter is closed.");
}

// Limits the last shard to what is still expected. With 100 examples per shard and 250 expected,
// the capacities are 100, 100 and 50, and then 0. The comparison before the subtraction keeps the
// unsigned difference from wrapping.
uint64_t DatasetWriter::nextShardCapacity() const {
    if (!expectedNumExamples.has_value())
        return examplesPerShard;
    if (numExamplesWritten >= *expectedNumExamples)
        return 0;
    return std::min(examplesPerShard, *expectedNumExamples - numExamplesWritten);
}

// Guarantees on return that currentShard is open, that shards.back() describes it and that it has
// room for at least one example. A full shard is finalised here, when the next example needs
// space, or in close(), not at the moment it fills up.
void DatasetWriter::ensureCurrentShard() {
    if (currentShard) {
        const ShardManifestEntry &last = shards.back();
        if (last.num_examples > last.capacity_examples)
            failDatasetWriter("DatasetWriter shard entry exceeded its capacity.");
        if (last.num_examples < last.capacity_examples)
            return;
        finalizeCurrentShard();
    }
    const char *reached = "DatasetWriter cannot create another shard because expected_num_examples has been reached.";
    if (expectedNumExamples.has_value() && numExamplesWritten >= *expectedNumExamples)
        failDatasetWriter(reached);
    const uint64_t capacity = nextShardCapacity();
    if (capacity == 0)
        failDatasetWriter(reached);
    const std::string name = VexaImplementation::datasetNumberedFileName("dataset_records_", nextShardIndex++, ".shard");
    auto shard = std::make_unique<DatasetShard>();
    // The whole capacity goes to the train set and the other two sets stay at 0, since this writer
    // keeps one sequence of examples. The element type is UINT8 because a record is a packed run
    // of bytes that may mix several tensor types; their real types stay in the layout.
    shard->createCompactShard((directory / name).string(), capacity, 0, 0, layout.recordSizeBytes(), DataType::UINT8, {},
                              preallocate);
    currentShard = std::move(shard);
    // The entry is added only after the shard was created, so a failed creation leaves none
    // behind. It stores the global index of the shard's first example, which is the running total
    // at this point, and starts with zero examples.
    shards.push_back({name, numExamplesWritten, capacity, 0});
}

void DatasetWriter::finalizeCurrentShard() {
    if (!currentShard)
        return;
    // shrinkToFit() writes the shard's metadata and final header, so it must run before the object
    // is released. If it throws, currentShard stays set.
    currentShard->shrinkToFit();
    currentShard.reset();
}

// Tests the whole run before any of it is written, so a batch that is too large is refused
// entirely instead of being cut off at the limit. With 10 expected and 8 written, a count of 3
// fails because only 2 fit. The first comparison protects the unsigned subtraction in the second.
void DatasetWriter::checkExpectedRoom(uint64_t count, const char *message) const {
    if (expectedNumExamples.has_value() &&
        (*expectedNumExamples < numExamplesWritten || *expectedNumExamples - numExamplesWritten < count))
        failDatasetWriter(message);
}

// Takes count records lying back to back, each recordSizeBytes() long, and spreads them over as
// many shards as needed. With 4 examples per shard, no expected total and 3 already in the open
// shard, a run of 6 is written as 1, 4 and 1.
void DatasetWriter::writePackedIndexedRecords(const uint8_t *records, uint64_t count) {
    if (count == 0)
        failDatasetWriter("DatasetWriter writeIndexedExamples requires at least one example.");
    if (records == nullptr)
        failDatasetWriter("DatasetWriter writeIndexedExamples received null records.");
    checkExpectedRoom(count, "DatasetWriter write would exceed expected_num_examples.");
    uint64_t consumed = 0;
    while (consumed < count) {
        ensureCurrentShard();
        // Fetch this reference anew on each pass: ensureCurrentShard() may append to shards, and a
        // reallocation would leave an older reference dangling.
        ShardManifestEntry &entry = shards.back();
        const uint64_t take = std::min(entry.remainingCapacity(), count - consumed);
        const uint64_t offset = VexaImplementation::checkedMul(consumed, layout.recordSizeBytes(), "DatasetWriter chunk offset");
        currentShard->writeExamplesContiguous(records + offset, take, ExampleType::TRAIN);
        // The counters advance only after the shard write returned, so a chunk that throws is not
        // counted. Chunks written earlier in the same call remain written and counted.
        entry.num_examples = VexaImplementation::checkedAdd(entry.num_examples, take, "DatasetWriter shard example count");
        numExamplesWritten = VexaImplementation::checkedAdd(numExamplesWritten, take, "DatasetWriter total example count");
        consumed = VexaImplementation::checkedAdd(consumed, take, "DatasetWriter consumed example count");
    }
}

// Relies on validateTensorMapExact() having run: the copy length comes from the layout, and
// neither the view's size nor its pointer is checked here. Zeroing the record first gives bytes
// that no tensor covers a fixed value instead of leftovers from the previous write.
void DatasetWriter::packRecord(const TensorViews &tensors, std::vector<uint8_t> &record) const {
    record.assign(layout.recordSizeBytes(), 0);
    for (const auto &spec : layout.tensors())
        std::memcpy(record.data() + spec.offset_bytes, tensors.at(spec.name).data, spec.num_bytes);
}

void DatasetWriter::packRecord(const TensorViews &tensors, const WindowedReferenceViews &windowed,
                               std::vector<uint8_t> &record) const {
    // The dense part must be packed first, because it resets the whole record to zero and would
    // erase references already placed.
    packRecord(tensors, record);
    for (const auto &spec : layout.windowedTensors()) {
        const WindowedTensorReferenceView &view = windowed.at(spec.name);
        const uint64_t keyBytes = spec.keyNumBytes();
        // A reference is the key followed directly by the start index, without a gap. At reference
        // offset 16 with an 8-byte key and a 4-byte index, the key fills bytes 16 to 23 and the
        // start bytes 24 to 27.
        std::memcpy(record.data() + spec.reference_offset_bytes, view.key, keyBytes);
        std::memcpy(record.data() + spec.reference_offset_bytes + keyBytes, view.start, spec.indexNumBytes());
    }
}

// Turns one array per tensor into one record per example. For 12-byte records and a 4-byte tensor
// at offset 8, example 2 is read from source bytes 8 to 11 and lands at bytes 32 to 35 of the
// buffer. The views must have passed the batch checks, as the copies trust the layout's sizes.
void DatasetWriter::packRecords(const TensorBatchViews &tensors, uint64_t count, std::vector<uint8_t> &records) const {
    const uint64_t recordBytes = layout.recordSizeBytes();
    records.assign(VexaImplementation::checkedMul(count, recordBytes, "DatasetWriter packed records"), 0);
    for (const auto &spec : layout.tensors()) {
        const uint8_t *source = static_cast<const uint8_t *>(tensors.at(spec.name).data);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t recordOffset = VexaImplementation::checkedMul(i, recordBytes, "DatasetWriter record offset");
            const uint64_t rowOffset = VexaImplementation::checkedMul(i, spec.num_bytes, "DatasetWriter tensor row offset");
            std::memcpy(records.data() + recordOffset + spec.offset_bytes, source + rowOffset, spec.num_bytes);
        }
    }
}

void DatasetWriter::packRecords(const TensorBatchViews &tensors, const WindowedReferenceBatchViews &windowed,
                                uint64_t count, std::vector<uint8_t> &records) const {
    // Sizes and clears the buffer for all count records and fills the dense tensors; the loops
    // below only add references. With a layout that has no dense tensors it still supplies the
    // zeroed records.
    packRecords(tensors, count, records);
    const uint64_t recordBytes = layout.recordSizeBytes();
    for (const auto &spec : layout.windowedTensors()) {
        const WindowedTensorReferenceBatchView &view = windowed.at(spec.name);
        const uint64_t keyBytes = spec.keyNumBytes();
        const uint64_t indexBytes = spec.indexNumBytes();
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t *reference =
                records.data() + VexaImplementation::checkedMul(i, recordBytes, "DatasetWriter record offset") + spec.reference_offset_bytes;
            // Keys and starts come as two separate arrays, each advancing by its own element size,
            // and are joined here so that each record holds its key and start side by side.
            std::memcpy(reference,
                        static_cast<const uint8_t *>(view.keys) + VexaImplementation::checkedMul(i, keyBytes, "DatasetWriter windowed key row offset"),
                        keyBytes);
            std::memcpy(reference + keyBytes,
                        static_cast<const uint8_t *>(view.starts) +
                            VexaImplementation::checkedMul(i, indexBytes, "DatasetWriter windowed start row offset"),
                        indexBytes);
        }
    }
}

// The size comparison matters as much as the tensor count: if a 10-byte tensor sat in a 16-byte
// record, passing a batch through unpacked would shift every example after the first.
bool DatasetWriter::recordIsOneTensor() const {
    // Such a record is the caller's tensor bytes as they stand: they are written without a packing copy.
    const auto &specs = layout.tensors();
    return specs.size() == 1 && specs[0].offset_bytes == 0 && specs[0].num_bytes == layout.recordSizeBytes() &&
           !layout.hasWindowedTensors() && !layout.hasRaggedTensors();
}

// The checks below run on every write: their message prefixes are lambdas, built only on failure.
void DatasetWriter::validateTensorMapExact(const TensorViews &tensors) const {
    const auto &specs = layout.tensors();
    if (tensors.size() != specs.size())
        failDatasetWriter("DatasetWriter tensor count " + std::to_string(tensors.size()) +
                          " does not match layout tensor count " + std::to_string(specs.size()) + ".");
    // Walks the layout's names, not the caller's. Together with the equal counts above, finding
    // each distinct layout name also rules out unknown extra entries.
    for (const auto &spec : specs) {
        const TensorView *view = findView(tensors, spec.name);
        const auto prefix = [&] { return std::string("DatasetWriter tensor " + quotedDatasetWriter(spec.name)); };
        if (view == nullptr)
            failDatasetWriter("DatasetWriter missing tensor: " + spec.name);
        if (view->data == nullptr)
            failDatasetWriter(prefix() + " has null data.");
        if (view->dataType != spec.data_type)
            failDatasetWriter(prefix() + " has wrong dtype.");
        if (view->shape != spec.shape)
            failDatasetWriter(prefix() + " shape " + shapeToString(view->shape) + " does not match layout shape " +
                              shapeToString(spec.shape) + ".");
        // packRecord() copies the layout's byte count, so this comparison is what ties the copy
        // length to the size the caller declared.
        if (view->numBytes != spec.num_bytes)
            failDatasetWriter(prefix() + " byte count " + std::to_string(view->numBytes) +
                              " does not match layout byte count " + std::to_string(spec.num_bytes) + ".");
    }
}

namespace {

// The dense batch checks shared by the two batch validations; returns the batch's leading dimension.
uint64_t validateDenseBatch(const DatasetLayout &layout, const DatasetWriter::TensorBatchViews &tensors,
                            const char *leadingDimensionMessage) {
    const auto &specs = layout.tensors();
    if (tensors.size() != specs.size())
        failDatasetWriter("DatasetWriter tensor count " + std::to_string(tensors.size()) +
                          " does not match layout tensor count " + std::to_string(specs.size()) + ".");
    // Zero means that no leading dimension is known yet. This works because an empty batch is
    // rejected before count is compared or assigned. A layout without dense tensors returns 0,
    // which the caller has to handle.
    uint64_t count = 0;
    for (const auto &spec : specs) {
        const DatasetWriter::TensorBatchView *view = findView(tensors, spec.name);
        const auto prefix = [&] { return std::string("DatasetWriter tensor batch " + quotedDatasetWriter(spec.name)); };
        if (view == nullptr)
            failDatasetWriter("DatasetWriter missing tensor: " + spec.name);
        if (view->data == nullptr)
            failDatasetWriter(prefix() + " has null data.");
        if (view->dataType != spec.data_type)
            failDatasetWriter(prefix() + " has wrong dtype.");
        // The rank is checked before shape[0] and the elements after it are read, so even an empty
        // shape cannot be indexed. A layout shape of [3, 4] needs a batch shape of [N, 3, 4], and
        // a scalar tensor needs [N].
        if (view->shape.size() != spec.shape.size() + 1)
            failDatasetWriter(prefix() + " shape " + shapeToString(view->shape) + " must be [N, *layout_shape].");
        if (view->shape[0] == 0)
            failDatasetWriter(prefix() + " must contain at least one example.");
        if (count != 0 && view->shape[0] != count)
            failDatasetWriter(leadingDimensionMessage);
        count = view->shape[0];
        if (!std::equal(spec.shape.begin(), spec.shape.end(), view->shape.begin() + 1))
            failDatasetWriter(prefix() + " shape " + shapeToString(view->shape) + " does not match layout shape [N," +
                              shapeToString(spec.shape) + "].");
        const uint64_t expected = VexaImplementation::checkedMul(count, spec.num_bytes, "DatasetWriter tensor batch bytes");
        if (view->numBytes != expected)
            failDatasetWriter(prefix() + " byte count " + std::to_string(view->numBytes) +
                              " does not match expected byte count " + std::to_string(expected) + ".");
    }
    return count;
}

}  // namespace

// For a layout without dense tensors the result is 0, which writePackedIndexedRecords() then
// refuses as an empty write.
uint64_t DatasetWriter::validateTensorBatchMapExact(const TensorBatchViews &tensors) const {
    return validateDenseBatch(layout, tensors, "DatasetWriter tensor batches must have the same leading dimension.");
}

// Checks presence, pointers and types. A reference view is not compared by size: the number of
// bytes copied from key and start follows from the layout's types, so a type mismatch must stop
// here.
void DatasetWriter::validateWindowedTensorReferenceMapExact(const WindowedReferenceViews &windowed) const {
    const auto &specs = layout.windowedTensors();
    if (windowed.size() != specs.size())
        failDatasetWriter("DatasetWriter windowed tensor reference count " + std::to_string(windowed.size()) +
                          " does not match layout windowed tensor count " + std::to_string(specs.size()) + ".");
    for (const auto &spec : specs) {
        const WindowedTensorReferenceView *view = findView(windowed, spec.name);
        const auto prefix = [&] {
            return std::string("DatasetWriter windowed tensor reference " + quotedDatasetWriter(spec.name));
        };
        if (view == nullptr)
            failDatasetWriter("DatasetWriter missing windowed tensor reference: " + spec.name);
        if (view->key == nullptr)
            failDatasetWriter(prefix() + " has null key.");
        if (view->start == nullptr)
            failDatasetWriter(prefix() + " has null start.");
        if (view->keyDataType != spec.key_data_type)
            failDatasetWriter(prefix() + " has wrong key dtype.");
        if (view->indexDataType != spec.index_data_type)
            failDatasetWriter(prefix() + " has wrong index dtype.");
    }
}

uint64_t DatasetWriter::validateTensorAndWindowedTensorReferenceBatchMapsExact(
    const TensorBatchViews &tensors, const WindowedReferenceBatchViews &windowed) const {
    const char *sameLeading =
        "DatasetWriter tensor batches and windowed tensor references must have the same leading dimension.";
    const auto &specs = layout.windowedTensors();
    // Both map sizes are compared before any single view is examined, so a missing or surplus
    // reference is reported ahead of faults inside the dense tensors.
    if (tensors.size() != layout.tensors().size())
        failDatasetWriter("DatasetWriter tensor count " + std::to_string(tensors.size()) +
                          " does not match layout tensor count " + std::to_string(layout.tensors().size()) + ".");
    if (windowed.size() != specs.size())
        failDatasetWriter("DatasetWriter windowed tensor reference count " + std::to_string(windowed.size()) +
                          " does not match layout windowed tensor count " + std::to_string(specs.size()) + ".");
    uint64_t count = validateDenseBatch(layout, tensors, sameLeading);
    for (const auto &spec : specs) {
        const WindowedTensorReferenceBatchView *view = findView(windowed, spec.name);
        if (view == nullptr)
            failDatasetWriter("DatasetWriter missing windowed tensor reference: " + spec.name);
        const auto prefix = [&] {
            return std::string("DatasetWriter windowed tensor reference batch " + quotedDatasetWriter(spec.name));
        };
        if (view->keys == nullptr)
            failDatasetWriter(prefix() + " has null keys.");
        if (view->starts == nullptr)
            failDatasetWriter(prefix() + " has null starts.");
        if (view->keyDataType != spec.key_data_type)
            failDatasetWriter(prefix() + " has wrong key dtype.");
        if (view->indexDataType != spec.index_data_type)
            failDatasetWriter(prefix() + " has wrong index dtype.");
        if (view->numExamples == 0)
            failDatasetWriter(prefix() + " must contain at least one example.");
        // If the layout has only windowed tensors, count is still 0 here and the first reference
        // batch sets it. Otherwise each reference batch must match the dense leading dimension: 32
        // tensor rows with 31 references are refused.
        if (count != 0 && view->numExamples != count)
            failDatasetWriter(sameLeading);
        count = view->numExamples;
    }
    if (layout.tensors().empty() && specs.empty())
        failDatasetWriter(
            "DatasetWriter writeIndexedExamples requires at least one tensor or windowed tensor reference.");
    return count;
}

// The layout checks come before the test for a closed writer, so calling the wrong overload is
// reported as such even after close(). Validation ends before the first byte is packed or written,
// so a rejected example changes no counter and no shard.
void DatasetWriter::writeIndexedExample(const TensorViews &tensors) {
    if (layout.hasWindowedTensors())
        failDatasetWriter(
            "DatasetWriter writeIndexedExample for a layout with windowed tensors requires windowed tensor "
            "references.");
    if (layout.hasRaggedTensors())
        failDatasetWriter(
            "DatasetWriter writeIndexedExample for a layout with ragged tensors requires ragged tensor values.");
    validateWritable();
    validateTensorMapExact(tensors);
    // Validation has shown that the map holds exactly the layout's one tensor, so begin() is that
    // tensor and its data is already a complete record.
    if (recordIsOneTensor()) {
        writePackedIndexedRecords(static_cast<const uint8_t *>(tensors.begin()->second.data), 1);
        return;
    }
    packRecord(tensors, packedRecords);
    writePackedIndexedRecords(packedRecords.data(), 1);
}

// A layout without windowed tensors is accepted here too, provided the reference map is empty.
// Affine window layouts are turned away because their records are written through
// writeAffineExamples.
void DatasetWriter::writeIndexedExample(const TensorViews &tensors, const WindowedReferenceViews &windowed) {
    if (layout.hasRaggedTensors())
        failDatasetWriter(
            "DatasetWriter writeIndexedExample for a layout with ragged tensors requires ragged tensor values.");
    if (layout.hasAffineWindowedTensors())
        failDatasetWriter("DatasetWriter affine window layouts require writeAffineExamples.");
    validateWritable();
    validateTensorMapExact(tensors);
    validateWindowedTensorReferenceMapExact(windowed);
    packRecord(tensors, windowed, packedRecords);
    writePackedIndexedRecords(packedRecords.data(), 1);
}

void DatasetWriter::writeIndexedExamples(const TensorBatchViews &tensors) {
    if (layout.hasWindowedTensors())
        failDatasetWriter(
            "DatasetWriter writeIndexedExamples for a layout with windowed tensors requires windowed tensor "
            "references.");
    if (layout.hasRaggedTensors())
        failDatasetWriter(
            "DatasetWriter writeIndexedExamples for a layout with ragged tensors requires ragged tensor values.");
    validateWritable();
    const uint64_t count = validateTensorBatchMapExact(tensors);
    if (recordIsOneTensor()) {
        writePackedIndexedRecords(static_cast<const uint8_t *>(tensors.begin()->second.data), count);
        return;
    }
    // packedRecords is a member so that its storage can be reused from one write to the next. Its
    // content is valid only until the next packing call, which overwrites it.
    packRecords(tensors, count, packedRecords);
    writePackedIndexedRecords(packedRecords.data(), count);
}

// The count returned by the validation is the common leading dimension of both maps, and packing
// and writing both rely on it to stay within the caller's arrays.
void DatasetWriter::writeIndexedExamples(const TensorBatchViews &tensors, const WindowedReferenceBatchViews &windowed) {
    if (layout.hasRaggedTensors())
        failDatasetWriter(
            "DatasetWriter writeIndexedExamples for a layout with ragged tensors requires ragged tensor values.");
    if (layout.hasAffineWindowedTensors())
        failDatasetWriter("DatasetWriter affine window layouts require writeAffineExamples.");
    validateWritable();
    const uint64_t count = validateTensorAndWindowedTensorReferenceBatchMapsExact(tensors, windowed);
    packRecords(tensors, windowed, count, packedRecords);
    writePackedIndexedRecords(packedRecords.data(), count);
}

void DatasetWriter::close() {
    if (closed)
        return;
    // This check precedes any finalising, so after a shortfall the writer is still open: the
    // caller can add the remaining examples and call close() again.
    if (expectedNumExamples.has_value() && numExamplesWritten != *expectedNumExamples)
        failDatasetWriter("DatasetWriter wrote " + std::to_string(numExamplesWritten) +
                          " examples but expected_num_examples was " + std::to_string(*expectedNumExamples) + ".");
    // The order matters: the manifest is written only once the last shard is finalised, and closed
    // is set only when both steps succeeded. If the manifest fails, a repeated close() finds no
    // open shard to finalise and tries the manifest again.
    finalizeCurrentShard();
    writeManifest();
    closed = true;
}
