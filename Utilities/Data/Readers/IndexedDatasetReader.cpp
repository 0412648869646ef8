// Opening a dataset: the manifest checked against the layout and turned into the read plan.
#include "Utilities/Data/Readers/IndexedDatasetReaderImpl.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Data/Storage/DatasetFileNames.h"
#include "Utilities/Common/SavedJsonDocument.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <unistd.h>

using nlohmann::json;

namespace VexaImplementation::IndexedReading {

// Callers compare the running sums built here with totals from the manifest, so a wrapped sum
// could match by accident and hide a bad dataset. The label starts the error message and tells
// which total overflowed.
uint64_t checkedAdd(uint64_t a, uint64_t b, const char *label) {
    uint64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::runtime_error(std::string(label) + " overflow while adding byte offsets.");
    return sum;
}

// A zero first factor returns before the multiplication. A zero second factor needs no such
// branch, because its product is zero and cannot overflow.
uint64_t checkedMul(uint64_t a, uint64_t b, const char *label) {
    if (a == 0)
        return 0;
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::runtime_error(std::string(label) + " overflow while multiplying byte offsets.");
    return product;
}

// Computes base + stride × row + fieldOffset in 128 bits, so an intermediate value may leave the
// int64 range as long as the final one fits. With base 10, stride 4, fieldOffset -2 and row 3 the
// result is 10 + 12 - 2 = 20.
int64_t checkedAffineStart(int64_t base, int64_t stride, int64_t fieldOffset, uint64_t row, const std::string &name) {
    const __int128 value = __int128(base) + __int128(stride) * __int128(row) + __int128(fieldOffset);
    if (value < __int128(std::numeric_limits<int64_t>::min()) || value > __int128(std::numeric_limits<int64_t>::max()))
        throw std::runtime_error("IndexedDatasetReader affine window reference '" + name + "' overflows int64.");
    return int64_t(value);
}

// Reads exactly n bytes or throws; there is no partial success to handle. pread takes the offset
// as an argument and leaves the descriptor's file position alone, so concurrent calls on one
// descriptor do not disturb each other. A null destination is refused even when n is 0.
void preadExact(int fd, void *destination, uint64_t n, uint64_t offset, const std::string &what) {
    if (destination == nullptr)
        throw std::runtime_error(what + " has null destination.");
    uint8_t *out = static_cast<uint8_t *>(destination);
    while (n > 0) {
        // Checked on each pass because offset advances; a larger value would turn negative in the
        // cast to off_t.
        if (offset > uint64_t(std::numeric_limits<int64_t>::max()))
            throw std::runtime_error(what + " offset is outside off_t range.");
        const ssize_t got = ::pread(fd, out, n, off_t(offset));
        if (got < 0) {
            // A signal interrupted the call before any byte was transferred, so the same request
            // is repeated with nothing advanced.
            if (errno == EINTR)
                continue;
            throw std::runtime_error(what + " failed: " + std::strerror(errno));
        }
        // Zero means end of file. Without this throw, n would never shrink and the loop would not
        // end.
        if (got == 0)
            throw std::runtime_error(what + " ended before requested bytes were read.");
        // A short read is normal and the rest is asked for again: if 100 bytes at offset 1000
        // yield 60, the next pass asks for 40 bytes at offset 1060.
        out += got;
        offset += uint64_t(got);
        n -= uint64_t(got);
    }
}

bool diagnosticsTimingEnabled() {
    // Evaluated once, on the first call, and kept for the life of the process; changing the
    // environment later has no effect.
    static const bool enabled = [] {
        for (const char *name : {"VEXA_INDEXED_DATASET_READER_DIAGNOSTICS", "VEXA_TRAINING_QUEUE_DIAGNOSTICS"}) {
            const char *value = std::getenv(name);
            // The first variable with a non-empty value decides alone, and an empty one counts as
            // unset. With the reader's own variable at "0" and the queue's at "1", the result is
            // false.
            if (value != nullptr && *value != '\0')
                return std::strcmp(value, "0") != 0;
        }
        return false;
    }();
    return enabled;
}

}  // namespace VexaImplementation::IndexedReading

using namespace VexaImplementation::IndexedReading;
using VexaImplementation::checkedJsonMember;

namespace {

[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

const char *const rewriteAdvice = " Rewrite the dataset with DatasetWriter and provide splits through DatasetSplitManifest.";

std::filesystem::path datasetFile(const std::filesystem::path &directory, const std::string &file) {
    return VexaImplementation::resolveDatasetFile(directory, file, "IndexedDatasetReader");
}

// Names must be unique within one ordinal map, since lookups by name return a single position. A
// repeated name fails the open instead of silently keeping the first entry.
void insertOrdinal(std::map<std::string, uint64_t> &ordinals, const std::string &name, uint64_t ordinal) {
    const bool inserted = ordinals.emplace(name, ordinal).second;
    if (!inserted)
        VexaImplementation::VexaError::throwFailedCheck("inserted", "Utilities/Data/Readers/IndexedDatasetReader", __LINE__,
                                                        "openDataset");
}

using Impl = IndexedDatasetReader::Impl;
using Span = Impl::RecordReadSpan;

// Checks the values file of each ragged tensor and adds the span of its reference. Only the
// fixed-size reference sits in the record; the values themselves stay in the sidecar.
void openRaggedTensors(Impl &impl, const std::filesystem::path &directory) {
    const auto &ragged = impl.layout.raggedTensors();
    for (uint64_t r = 0; r < ragged.size(); ++r) {
        const DatasetLayout::RaggedTensorSpec &spec = ragged[r];
        if (!spec.file.has_value())
            fail("IndexedDatasetReader ragged tensor '" + spec.name + "' has no storage.");
        const std::filesystem::path sidecar = datasetFile(directory, *spec.file);
        std::error_code error;
        if (!std::filesystem::is_regular_file(sidecar, error))
            fail("IndexedDatasetReader ragged values sidecar is missing: " + sidecar.string());
        // file_size reports failure through error and a return value, so the error is tested after
        // the call, in the right-hand operand. The size must match exactly: a longer file is
        // refused as well as a shorter one.
        if (std::filesystem::file_size(sidecar, error) != spec.values_num_bytes || error)
            fail("IndexedDatasetReader ragged values sidecar size does not match manifest: " + sidecar.string());
        insertOrdinal(impl.raggedTensorOrdinals, spec.name, r);
        impl.raggedReadSpecs.push_back({spec, sidecar});
        // The last member is the position in the layout's ragged list, which leads from a span
        // back to its tensor after the spans have been sorted.
        impl.recordReadSpans.push_back({Span::Kind::RaggedReference, spec.reference_offset_bytes, spec.reference_num_bytes, r});
    }
}

constexpr const char *kManifestContext = "IndexedDatasetReader manifest";
constexpr const char *kSegmentContext = "IndexedDatasetReader affine reference segment";

// Opens each shard, compares it with the manifest and then proves that the shards cover the rows
// without gap or overlap. It reads the layout and numExamples, so both must be set before the
// call.
void openShards(Impl &impl, const std::filesystem::path &directory, const json &document) {
    const json &shards = document.at("shards");
    if (!shards.is_array())
        fail("IndexedDatasetReader manifest shards field must be an array.");
    for (const json &element : shards) {
        Impl::ShardInfo info;
        // The file name is read first because the error context of the two numbers below includes
        // it.
        info.file = element.at("file").get<std::string>();
        info.path = datasetFile(directory, info.file);
        info.globalStart = checkedJsonMember<uint64_t>(element, "global_start", kManifestContext, "of shard '" + info.file + "'");
        info.numExamples = checkedJsonMember<uint64_t>(element, "num_examples", kManifestContext, "of shard '" + info.file + "'");
        info.shard = std::make_shared<DatasetShard>();
        info.shard->openShard(info.path.string());
        if (info.shard->getExampleSizeInBytes() != impl.layout.recordSizeBytes())
            fail("IndexedDatasetReader shard record size does not match manifest layout for: " + info.path.string());
        if (info.shard->getNumExamples(ExampleType::TRAIN) != info.numExamples)
            fail("IndexedDatasetReader shard train example count does not match manifest for: " + info.path.string());
        impl.shards.push_back(std::move(info));
    }
    // The manifest may list shards in any order; the coverage check below needs them by first row.
    // Stable sorting keeps the manifest order for equal starts, which matters for an empty shard:
    // it passes only if listed before the non-empty shard with the same start.
    std::stable_sort(impl.shards.begin(), impl.shards.end(),
                     [](const Impl::ShardInfo &a, const Impl::ShardInfo &b) { return a.globalStart < b.globalStart; });
    // First row not yet covered. Shards of 100 and 50 examples must start at 0 and 100, which
    // leaves 150 to compare with num_examples.
    uint64_t expected = 0;
    for (const Impl::ShardInfo &info : impl.shards) {
        if (info.globalStart != expected)
            fail("IndexedDatasetReader indexed shard global_start values are not contiguous.");
        expected = checkedAdd(expected, info.numExamples, "IndexedDatasetReader shard coverage");
    }
    // Records of zero bytes have nothing to store in shards, so the row count is not compared
    // here; for an affine layout, readAffineSegments checks it against the segments.
    if (impl.layout.recordSizeBytes() != 0) {
        if (expected != impl.numExamples)
            fail("IndexedDatasetReader shard coverage does not match manifest num_examples.");
    } else if (!impl.shards.empty()) {
        fail("IndexedDatasetReader zero-record affine datasets must not contain shards.");
    }
}

// Sources are planned first, because each windowed tensor names its source and is resolved to that
// source's position. The second loop also assigns every tensor its place in a shared reference
// buffer.
void planWindows(Impl &impl, const std::filesystem::path &directory) {
    std::map<std::string, uint64_t> sourceOrdinals;
    const auto &sources = impl.layout.windowedTensorSources();
    for (uint64_t w = 0; w < sources.size(); ++w) {
        const DatasetLayout::WindowedTensorSourceSpec &spec = sources[w];
        if (!spec.file.has_value())
            fail("IndexedDatasetReader window source '" + spec.name + "' has no storage.");
        if (spec.sequences.empty())
            fail("IndexedDatasetReader window source '" + spec.name + "' has no sequences.");
        Impl::WindowedSourceReadSpec read{spec, datasetFile(directory, *spec.file), {}};
        for (const auto &sequence : spec.sequences) {
            // Sequences are found by key later, so two sequences with one key in the same source
            // would be ambiguous.
            if (!read.sequencesByKey.emplace(sequence.key_hex, sequence).second)
                fail("IndexedDatasetReader window source '" + spec.name + "' has duplicate key in manifest.");
        }
        sourceOrdinals.emplace(spec.name, w);
        impl.windowSourceReadSpecs.push_back(std::move(read));
    }
    uint64_t total = 0;
    const auto &windowed = impl.layout.windowedTensors();
    for (uint64_t k = 0; k < windowed.size(); ++k) {
        const DatasetLayout::WindowedTensorSpec &spec = windowed[k];
        const auto source = sourceOrdinals.find(spec.source);
        if (source == sourceOrdinals.end())
            fail("IndexedDatasetReader windowed tensor '" + spec.name + "' references an unknown source.");
        // total is stored before it grows, so it is this tensor's offset in the reference buffer.
        // Two indexed tensors with references of 16 and 24 bytes get offsets 0 and 16, and the
        // buffer ends up 40 bytes long.
        impl.windowedTensorReadSpecs.push_back({spec, source->second, total});
        insertOrdinal(impl.windowedTensorOrdinals, spec.name, k);
        // Only indexed tensors keep a reference inside the record. The others add no span and
        // leave total unchanged, so the offset stored for them reserves no space.
        if (spec.reference_mode == DatasetLayout::WindowedTensorReferenceMode::Indexed) {
            impl.recordReadSpans.push_back(
                {Span::Kind::WindowedReference, spec.reference_offset_bytes, spec.reference_num_bytes, k});
            total = checkedAdd(total, spec.reference_num_bytes, "IndexedDatasetReader windowed reference buffer");
        }
    }
    impl.windowedReferenceBufferBytes = total;
}

// Turns the manifest's segments into runs of rows whose window starts follow a formula. Must run
// after planWindows, whose tensor and source lists it uses, and after numExamples is set.
void readAffineSegments(Impl &impl, const json &document) {
    // The segments must be present exactly when the layout has affine windowed tensors; either
    // mismatch is an error.
    if (!impl.layout.hasAffineWindowedTensors()) {
        if (document.contains("affine_window_reference_segments"))
            fail("IndexedDatasetReader non-affine dataset contains affine reference segments.");
        return;
    }
    if (!document.contains("affine_window_reference_segments") || !document.at("affine_window_reference_segments").is_array())
        fail("IndexedDatasetReader affine dataset is missing reference segments.");
    uint64_t expectedRow = 0;
    for (const json &segment : document.at("affine_window_reference_segments")) {
        const uint64_t rowStart = checkedJsonMember<uint64_t>(segment, "row_start", kSegmentContext);
        const uint64_t count = checkedJsonMember<uint64_t>(segment, "count", kSegmentContext);
        // Refusing a zero count also keeps count - 1 below from wrapping around.
        if (rowStart != expectedRow || count == 0)
            fail("IndexedDatasetReader affine reference segments must be contiguous and non-empty.");
        const json &refs = segment.at("references");
        // Equal sizes here, together with the lookup of each name below, mean that the segment has
        // no extra fields.
        if (!refs.is_object() || refs.size() != impl.windowedTensorReadSpecs.size())
            fail("IndexedDatasetReader affine segment reference set does not match layout.");
        Impl::AffineWindowReferenceSegment parsed{rowStart, count, {}};
        // Walking the layout's list rather than the JSON object puts references in windowed tensor
        // order, so position k in a segment belongs to windowed tensor k.
        for (const Impl::WindowedTensorReadSpec &tensor : impl.windowedTensorReadSpecs) {
            const std::string &name = tensor.spec.name;
            if (!refs.contains(name))
                fail("IndexedDatasetReader affine segment is missing field '" + name + "'.");
            const json &ref = refs.at(name);
            Impl::AffineWindowReference reference{ref.at("key_hex").get<std::string>(), checkedJsonMember<int64_t>(ref, "base", kSegmentContext),
                                                  checkedJsonMember<int64_t>(ref, "stride", kSegmentContext), checkedJsonMember<int64_t>(ref, "field_offset", kSegmentContext)};
            // With a stride of at least 1 the starts rise with the row, so checking the first and
            // last row is enough for those between.
            if (reference.stride < 1)
                fail("IndexedDatasetReader affine reference stride must be >= 1.");
            // Called only for its exception; the result is dropped. Rows count from the segment's
            // beginning: base 10, stride 5, field offset 2 and count 3 give starts from 12 to 22,
            // and both ends must fit in int64.
            checkedAffineStart(reference.base, 0, reference.fieldOffset, 0, name);
            checkedAffineStart(reference.base, reference.stride, reference.fieldOffset, count - 1, name);
            if (impl.windowSourceReadSpecs.at(tensor.sourceOrdinal).sequencesByKey.count(reference.keyHex) == 0)
                fail("IndexedDatasetReader affine reference key has no source sequence for '" + name + "'.");
            parsed.references.push_back(std::move(reference));
        }
        impl.affineSegments.push_back(std::move(parsed));
        expectedRow = checkedAdd(expectedRow, count, "IndexedDatasetReader affine segment coverage");
    }
    // Catches missing rows at the end as well as too many. An empty segment list passes only for a
    // dataset with no rows.
    if (expectedRow != impl.numExamples)
        fail("IndexedDatasetReader affine reference segments do not cover dataset rows.");
}

// Proves that the spans fill the record from byte 0 to its end. They were added in groups by kind,
// so this must run after all three groups are in; it also leaves them in record order for reading.
void checkRecordTiling(Impl &impl) {
    // The tie on equal offsets is broken by kind, so the order does not depend on which group was
    // added first.
    std::stable_sort(impl.recordReadSpans.begin(), impl.recordReadSpans.end(), [](const Span &a, const Span &b) {
        return a.sourceOffset != b.sourceOffset ? a.sourceOffset < b.sourceOffset : a.kind < b.kind;
    });
    uint64_t expected = 0;
    for (const Span &span : impl.recordReadSpans) {
        // A larger offset means a gap, a smaller one an overlap. Spans of 8 and 16 bytes must
        // start at 0 and 8, and the record must then be 24 bytes.
        if (span.sourceOffset != expected)
            fail("IndexedDatasetReader layout requires dense contiguous tensor/reference records in source-offset order.");
        expected = checkedAdd(expected, span.numBytes, "IndexedDatasetReader direct-read record layout");
    }
    if (expected != impl.layout.recordSizeBytes())
        fail("IndexedDatasetReader tensor/reference specs do not cover record_size_bytes.");
}

}  // namespace

// Builds the whole plan in a fixed order, since later steps use what earlier ones stored. Any
// failure throws, and the unique_ptr then releases the partly built plan.
std::unique_ptr<Impl> Impl::openDataset(const std::filesystem::path &directory, const DatasetLayout *requested) {
    const std::filesystem::path manifestPath = directory / "manifest.json";
    json document;
    {
        std::ifstream input(manifestPath, std::ios::binary);
        if (!input.is_open())
            fail("IndexedDatasetReader failed to open manifest: " + manifestPath.string());
        document = VexaImplementation::parseSavedJson("IndexedDatasetReader manifest " + manifestPath.string(), input);
        // Reaching the end of the file can set the fail bit too, so only a failure without end of
        // file counts as a read error.
        if (input.fail() && !input.eof())
            fail("IndexedDatasetReader failed while reading manifest: " + manifestPath.string());
    }
    if (!document.is_object() || !document.contains("storage_mode"))
        fail(std::string("IndexedDatasetReader rejected a legacy split dataset manifest without storage_mode.") +
             rewriteAdvice);
    const std::string storageMode = document.at("storage_mode").get<std::string>();
    if (storageMode != "indexed")
        fail("IndexedDatasetReader rejected legacy dataset storage_mode='" + storageMode + "'." + rewriteAdvice);

    auto impl = std::make_unique<Impl>();
    impl->datasetDirectory = directory;
    impl->layout = DatasetLayout::fromJson(document);
    openRaggedTensors(*impl, directory);
    // Runs after the ragged files are checked, so a missing sidecar is reported before a layout
    // mismatch. A null pointer means that any layout is accepted.
    if (requested != nullptr)
        impl->layout.validateRequestedLayoutExact(*requested);
    // Set before openShards and readAffineSegments, which both compare their row coverage with it.
    impl->numExamples = checkedJsonMember<uint64_t>(document, "num_examples", kManifestContext);
    openShards(*impl, directory, document);
    const auto &tensors = impl->layout.tensors();
    for (uint64_t t = 0; t < tensors.size(); ++t) {
        insertOrdinal(impl->tensorOrdinals, tensors[t].name, t);
        impl->tensorSpecs.push_back(tensors[t]);
        impl->recordReadSpans.push_back({Span::Kind::Tensor, tensors[t].offset_bytes, tensors[t].num_bytes, t});
    }
    planWindows(*impl, directory);
    long limit = ::sysconf(_SC_IOV_MAX);
    // sysconf returns -1 both on error and when there is no fixed limit; 1024 is used in either
    // case.
    if (limit <= 0)
        limit = 1024;
    // Each span needs its own entry in a vectored read, so an oversized layout is refused at
    // opening instead of failing on the first record. All spans have been added by now; the affine
    // step adds none.
    if (impl->recordReadSpans.size() > uint64_t(limit))
        fail("IndexedDatasetReader layout record span count exceeds system IOV_MAX for readv.");
    readAffineSegments(*impl, document);
    checkRecordTiling(*impl);
    return impl;
}

std::shared_ptr<IndexedDatasetReader> IndexedDatasetReader::openDataset(const std::filesystem::path &directory) {
    return std::make_shared<IndexedDatasetReader>(Impl::openDataset(directory, nullptr));
}

std::shared_ptr<IndexedDatasetReader> IndexedDatasetReader::openDataset(const std::filesystem::path &directory,
                                                                        const DatasetLayout &requested) {
    return std::make_shared<IndexedDatasetReader>(Impl::openDataset(directory, &requested));
}

// Takes ownership of a finished plan and refuses null, because the accessors below dereference it
// without a check.
IndexedDatasetReader::IndexedDatasetReader(std::unique_ptr<Impl> implementation) : impl(std::move(implementation)) {
    if (impl == nullptr)
        VexaImplementation::VexaError::throwFailedCheck("this->impl != nullptr", "Utilities/Data/Readers/IndexedDatasetReader",
                                                        __LINE__, "IndexedDatasetReader");
}

// Defined here, where Impl is complete; the unique_ptr cannot delete the type from the header's
// forward declaration alone.
IndexedDatasetReader::~IndexedDatasetReader() = default;

const DatasetLayout &IndexedDatasetReader::getLayout() const { return impl->layout; }
uint64_t IndexedDatasetReader::getNumExamples() const { return impl->numExamples; }
uint64_t IndexedDatasetReader::getRecordSizeBytes() const { return impl->layout.recordSizeBytes(); }
uint64_t IndexedDatasetReader::getTensorCount() const { return impl->tensorSpecs.size(); }
uint64_t IndexedDatasetReader::getWindowedTensorCount() const { return impl->windowedTensorReadSpecs.size(); }
uint64_t IndexedDatasetReader::getRaggedTensorCount() const { return impl->raggedReadSpecs.size(); }

namespace {
// The map compares std::string keys, so the view is copied for the search. An unknown name throws,
// so callers never receive an invalid position.
uint64_t lookup(const std::map<std::string, uint64_t> &ordinals, std::string_view name, const char *what) {
    const auto found = ordinals.find(std::string(name));
    if (found == ordinals.end())
        fail(std::string("IndexedDatasetReader ") + what + " not found in layout: " + std::string(name));
    return found->second;
}
}  // namespace

uint64_t IndexedDatasetReader::getLayoutTensorOrdinal(std::string_view name) const {
    return lookup(impl->tensorOrdinals, name, "tensor");
}
uint64_t IndexedDatasetReader::getLayoutWindowedTensorOrdinal(std::string_view name) const {
    return lookup(impl->windowedTensorOrdinals, name, "windowed tensor");
}
uint64_t IndexedDatasetReader::getLayoutRaggedTensorOrdinal(std::string_view name) const {
    return lookup(impl->raggedTensorOrdinals, name, "ragged tensor");
}

// The row count itself is already outside, so an empty dataset refuses every index. A null label
// becomes empty text.
void IndexedDatasetReader::validateGlobalIndex(uint64_t index, const char *label) const {
    if (index >= impl->numExamples)
        fail(std::string("IndexedDatasetReader ") + (label == nullptr ? "" : label) + " index is outside dataset row count.");
}

// shared_from_this needs a reader already owned by a shared_ptr, as openDataset returns it;
// otherwise it throws std::bad_weak_ptr.
std::unique_ptr<IndexedDatasetReader::Session> IndexedDatasetReader::createSession(uint64_t queueDepth) {
    return std::make_unique<Session>(shared_from_this(), queueDepth);
}
