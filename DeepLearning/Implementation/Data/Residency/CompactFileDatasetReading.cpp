// Host reading of a file dataset for its compact device copy; see CompactFileDatasetReading.h.
#include "DeepLearning/Implementation/Data/Residency/CompactFileDatasetReading.h"

#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Data/CheckedArithmetic.h"
#include "Utilities/Data/Storage/DatasetShard.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Loads a file dataset into host memory and works out where each row's window data lies. Field
// selection yields pointers into the layout; readCompactRecords joins the shards into one buffer
// of fixed-size rows, which the ragged count check and the indexed window plans then parse. Affine
// plans skip the records and derive their window starts from manifest segments. Both plan builders
// find a source sequence by its key bits and end in resolveWindowRowPlan, which clips the window
// and checks its byte range. The functions share no mutable state, and bad input ends in an
// exception.
constexpr const char *kManifestContext = "Compact resident dataset manifest";
constexpr const char *kSegmentContext = "Compact resident affine reference segment";

// Passed as the message builder to the checked arithmetic helpers. The label comes first, so
// "Compact resident shard coverage" yields a text starting "Compact resident shard coverage
// overflow while".
std::string compactOverflowMessage(std::string_view operation, std::string_view label) {
    std::string text(label);
    text += " overflow while ";
    text += operation;
    text += '.';
    return text;
}

// The label says which quantity overflowed; sizes from a manifest go through these wrappers so
// that they cannot wrap to a small number and pass a later bounds check.
uint64_t compactAdd(uint64_t a, uint64_t b, std::string_view label) { return checkedAdd(a, b, label, compactOverflowMessage); }
uint64_t compactMul(uint64_t a, uint64_t b, std::string_view label) { return checkedMul(a, b, label, compactOverflowMessage); }

constexpr int64_t INT64_MAXIMUM = std::numeric_limits<int64_t>::max();

// The test is on the enum's numeric value, so renumbering DataType changes which key types are
// accepted. Refusal comes before the width is asked for.
uint64_t compactScalarByteWidth(DataType dataType) {
    const uint32_t code = static_cast<uint32_t>(dataType);
    if (code < 10 || code > 24) throw std::runtime_error("Unsupported compact resident scalar data type.");
    return checkedWholeByteElementSizeBytes(dataType);
}

// The width must not exceed 8, since a larger shift is undefined for uint64_t. Going byte by byte
// works at unaligned record offsets and on hosts of either byte order: bytes 34 12 with width 2
// give 0x1234.
uint64_t readLittleEndian(const uint8_t *bytes, uint64_t width) {
    uint64_t value = 0;
    for (uint64_t b = 0; b < width; ++b) value |= static_cast<uint64_t>(bytes[b]) << (8 * b);
    return value;
}

// Narrow signed values are cast to their own width first so that the sign is extended: INT16 bytes
// FF FF read as 65535, become -1 as int16_t and stay -1 as int64_t. The same bytes as UINT16 stay
// 65535.
int64_t readWindowStart(const uint8_t *bytes, DataType indexType) {
    switch (indexType) {
        case DataType::INT8: return static_cast<int8_t>(bytes[0]);
        case DataType::INT16: return static_cast<int16_t>(readLittleEndian(bytes, 2));
        case DataType::INT32: return static_cast<int32_t>(readLittleEndian(bytes, 4));
        case DataType::INT64: return static_cast<int64_t>(readLittleEndian(bytes, 8));
        case DataType::UINT8: return bytes[0];
        case DataType::UINT16: return static_cast<int64_t>(readLittleEndian(bytes, 2));
        case DataType::UINT32: return static_cast<int64_t>(readLittleEndian(bytes, 4));
        case DataType::UINT64: {
            const uint64_t value = readLittleEndian(bytes, 8);
            // Without this test a start of 2^63 or more would turn negative in the cast and select
            // the wrong steps.
            if (value > static_cast<uint64_t>(INT64_MAXIMUM))
                throw std::runtime_error("Compact resident window start is outside int64 range.");
            return static_cast<int64_t>(value);
        }
        default: throw std::runtime_error("Compact resident window index dtype must be integer.");
    }
}

/// Reads exactly `numBytes` bytes of `path` into `destination`; false when fewer arrive.
bool readFileBytes(const std::filesystem::path &path, uint8_t *destination, uint64_t numBytes, bool &opened) {
    std::ifstream input(path, std::ios::binary);
    // Reported apart from the result, because both a failed open and a short read return false and
    // the callers word their errors differently.
    opened = static_cast<bool>(input);
    if (!opened) return false;
    input.read(reinterpret_cast<char *>(destination), static_cast<std::streamsize>(numBytes));
    // Only a short file is noticed here; a longer one still delivers numBytes. Both callers
    // therefore compare the size with fileHasSize first.
    return static_cast<uint64_t>(input.gcount()) == numBytes;
}

// Uses the error_code overloads, so a missing or unreadable path gives false and the caller throws
// its own message naming the field or source instead of a filesystem_error.
bool fileHasSize(const std::filesystem::path &path, uint64_t numBytes) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return false;
    const uintmax_t size = std::filesystem::file_size(path, error);
    // On failure file_size returns the largest uintmax_t, so the error is tested before the size
    // is compared.
    return !error && size == numBytes;
}

}  // namespace

// Builds a table of every name the layout offers, then copies the requested entries out of it, so
// an empty request and an explicit one share the same name rules.
std::map<std::string, RequestedCompactField> resolveRequestedCompactFields(
    const Vexa::DatasetMaterializationDescription &description, const std::set<std::string> &requestedFieldNames) {
    if (description.source != Vexa::DatasetMaterializationSource::File)
        throw std::runtime_error("Compact device residency currently requires a file dataset.");
    // Held by reference because the entries store addresses of its specs; pointers into a local
    // copy would dangle after the return.
    const DatasetLayout &layout = description.layout;
    if (!layout.hasWindowedTensors() && !layout.hasRaggedTensors())
        throw std::runtime_error("Compact device residency requires at least one windowed or ragged field.");

    std::map<std::string, RequestedCompactField> available;
    for (const DatasetLayout::TensorSpec &tensor : layout.tensors())
        available.emplace(tensor.name, RequestedCompactField{RequestedCompactField::Kind::Direct, &tensor, nullptr, nullptr, false});
    for (const DatasetLayout::RaggedTensorSpec &ragged : layout.raggedTensors())
        available.emplace(ragged.name, RequestedCompactField{RequestedCompactField::Kind::Ragged, nullptr, nullptr, &ragged, false});
    for (const DatasetLayout::WindowedTensorSpec &windowed : layout.windowedTensors()) {
        available.emplace(windowed.name,
                          RequestedCompactField{RequestedCompactField::Kind::Windowed, nullptr, &windowed, nullptr, false});
        // The mask entry points at the same spec as its tensor and differs only in the flag, so a
        // caller can select either one without the other.
        if (windowed.mask_name.has_value())
            available.emplace(*windowed.mask_name,
                              RequestedCompactField{RequestedCompactField::Kind::Windowed, nullptr, &windowed, nullptr, true});
    }

    std::map<std::string, RequestedCompactField> selected;
    if (requestedFieldNames.empty()) {
        selected = available;
    } else {
        for (const std::string &name : requestedFieldNames) {
            const auto found = available.find(name);
            // An unknown name is an error rather than a skip, so a misspelt request cannot
            // silently produce a copy that lacks the field.
            if (found == available.end())
                throw std::runtime_error("Compact device residency requested unknown field '" + name + "'.");
            selected.insert(*found);
        }
    }
    if (selected.empty()) throw std::runtime_error("Compact device residency requested no fields.");
    // The layout check above is not enough: a dataset with windowed fields passes it, yet a
    // request naming just one fixed-size field selects nothing windowed or ragged and must fail
    // here.
    const bool exposesReference = std::any_of(selected.begin(), selected.end(), [](const auto &entry) {
        return entry.second.kind != RequestedCompactField::Kind::Direct;
    });
    if (!exposesReference)
        throw std::runtime_error("Compact device residency must expose at least one windowed or ragged field.");
    return selected;
}

// Row r occupies recordBytes bytes from r * recordBytes, whichever shard it came from. The
// functions that parse records rely on this spacing.
Tensor readCompactRecords(const Vexa::DatasetMaterializationDescription &description, const nlohmann::json &manifest) {
    const uint64_t recordBytes = description.layout.recordSizeBytes();
    const uint64_t totalBytes = compactMul(description.numExamples, recordBytes, "Compact resident record bytes");
    // Returns before the manifest is looked at, so its shards go unchecked in this case. The
    // uninitialized tensor then meets the VEXA_CHECK at the start of the functions that parse
    // records.
    if (totalBytes == 0) return Tensor();
    Tensor records = cpuByteTensor(totalBytes);
    uint8_t *destination = records.getMemPtr<uint8_t>();

    if (!manifest.is_object() || !manifest.contains("shards") || !manifest["shards"].is_array())
        throw std::runtime_error("Compact resident dataset manifest is missing shards.");
    // Rows placed so far, and therefore the global_start the next shard must have. It never
    // exceeds numExamples, which keeps the subtraction in the loop from wrapping.
    uint64_t covered = 0;
    for (const nlohmann::json &entry : manifest["shards"]) {
        const uint64_t globalStart = checkedJsonMember<uint64_t>(entry, "global_start", kManifestContext);
        const uint64_t shardExamples = checkedJsonMember<uint64_t>(entry, "num_examples", kManifestContext);
        if (globalStart != covered) throw std::runtime_error("Compact resident shard coverage is not contiguous.");
        // Rows past the dataset would land outside the records buffer.
        if (shardExamples > description.numExamples - covered)
            throw std::runtime_error("Compact resident shard coverage does not match num_examples.");
        DatasetShard shard;
        shard.openShard((description.datasetPath / entry.at("file").get<std::string>()).string());
        // The copies below are spaced by recordBytes and counted by the manifest, so the shard's
        // own example size and TRAIN count must agree with both before a row is written.
        if (shard.getExampleSizeInBytes() != recordBytes || shard.getNumExamples(ExampleType::TRAIN) != shardExamples)
            throw std::runtime_error("Compact resident shard metadata does not match the dataset layout.");
        for (uint64_t k = 0; k < shardExamples; ++k) {
            const ExampleReadRequest request = shard.getExampleReadRequest(ExampleType::TRAIN, k);
            // With 24-byte records and shards of 3 and 2 rows, the second shard's row 1 lands at
            // (3 + 1) * 24 = 96 in a 120-byte buffer.
            shard.readExamplePayloadCached(destination + (covered + k) * recordBytes, request.fileOffsetBytes);
        }
        covered = compactAdd(covered, shardExamples, "Compact resident shard coverage");
    }
    // The loop refuses too many rows; this refuses too few. Shards of 3 and 2 rows for 6 examples,
    // or an empty shard list, would otherwise leave rows that were never read.
    if (covered != description.numExamples)
        throw std::runtime_error("Compact resident shard coverage does not match num_examples.");
    return records;
}

// Returns just the counts; the first index of each reference is checked and dropped. Fields of
// other kinds are skipped, so the whole selection can be passed in.
std::map<std::string, std::vector<uint64_t>> readAndValidateRaggedValueCounts(
    const Vexa::DatasetMaterializationDescription &description,
    const std::map<std::string, RequestedCompactField> &fields, const Tensor &records) {
    VEXA_CHECK(records.isInitialized());
    const uint64_t recordBytes = description.layout.recordSizeBytes();
    const uint8_t *base = records.getMemPtr<uint8_t>();
    std::map<std::string, std::vector<uint64_t>> counts;
    for (const auto &[name, field] : fields) {
        if (field.kind != RequestedCompactField::Kind::Ragged) continue;
        const DatasetLayout::RaggedTensorSpec &ragged = *field.raggedTensor;
        const uint64_t stored = ragged.storedValueCount();
        // A reference is two 8-byte integers, first value and count. The size is tested before 16
        // is subtracted so the difference cannot wrap: a 40-byte record accepts offset 24 and
        // refuses 25.
        if (ragged.reference_num_bytes != 16 || recordBytes < 16 || recordBytes - 16 < ragged.reference_offset_bytes)
            throw std::runtime_error("Compact resident ragged reference layout is invalid for field '" + name + "'.");
        std::vector<uint64_t> rowCounts(description.numExamples);
        for (uint64_t r = 0; r < description.numExamples; ++r) {
            const uint8_t *reference = base + r * recordBytes + ragged.reference_offset_bytes;
            const uint64_t first = readLittleEndian(reference, 8);
            const uint64_t count = readLittleEndian(reference + 8, 8);
            // Comparing first with stored beforehand keeps stored - first from wrapping. With 10
            // stored values, first 7 and count 3 pass and count 4 fails; an empty row at first 10
            // passes too.
            if (first > stored || count > stored - first)
                throw std::runtime_error("Compact resident ragged reference for field '" + name + "' row " + std::to_string(r) +
                                         " is outside its values sidecar.");
            rowCounts[r] = count;
        }
        counts.emplace(name, std::move(rowCounts));
    }
    return counts;
}

// The size on disk is compared with the layout before memory is allocated, so a wrong size in the
// manifest costs no allocation.
Tensor readRaggedValuesBytes(const Vexa::DatasetMaterializationDescription &description,
                             const DatasetLayout::RaggedTensorSpec &raggedTensor) {
    const std::string &name = raggedTensor.name;
    if (!raggedTensor.file.has_value() || raggedTensor.file->empty())
        throw std::runtime_error("Compact resident ragged field '" + name + "' has no values filename.");
    const std::filesystem::path path = description.datasetPath / *raggedTensor.file;
    const uint64_t numBytes = raggedTensor.values_num_bytes;
    if (!fileHasSize(path, numBytes))
        throw std::runtime_error("Compact resident ragged values size does not match its manifest for field '" + name + "'.");
    // Placed after the size check, so even a field without values needs its file to exist with 0
    // bytes.
    if (numBytes == 0) return Tensor();
    Tensor values = cpuByteTensor(numBytes);
    bool opened = false;
    if (!readFileBytes(path, values.getMemPtr<uint8_t>(), numBytes, opened)) {
        if (!opened) throw std::runtime_error("Failed to open compact resident ragged values for field '" + name + "'.");
        throw std::runtime_error("Compact resident ragged values were shorter than the manifest for field '" + name + "'.");
    }
    return values;
}

Tensor readSourceBytes(const Vexa::DatasetMaterializationDescription &description,
                       const DatasetLayout::WindowedTensorSourceSpec &source) {
    if (!source.file.has_value() || source.file->empty())
        throw std::runtime_error("Compact resident window source has no storage filename.");
    // Unlike a ragged values file, which may have 0 bytes, a window source must hold data.
    if (source.num_bytes == 0) throw std::runtime_error("Compact resident window source is empty.");
    // The manifest's size is compared with the file before anything is allocated for it: a damaged
    // manifest must not reserve (pinned) host memory of its own choosing.
    const std::filesystem::path path = description.datasetPath / *source.file;
    if (!fileHasSize(path, source.num_bytes))
        throw std::runtime_error("Compact resident window source size does not match its manifest: " + path.string());
    Tensor bytes = cpuByteTensor(source.num_bytes);
    bool opened = false;
    // The size was checked above, but the file may shrink before it is read, so the number of
    // bytes delivered is checked as well.
    if (!readFileBytes(path, bytes.getMemPtr<uint8_t>(), source.num_bytes, opened)) {
        if (!opened) throw std::runtime_error("Failed to open compact resident window source: " + path.string());
        throw std::runtime_error("Compact resident window source was shorter than its manifest size.");
    }
    return bytes;
}

// Indexes the sequences by the integer value of their key, so that keys read from binary records
// and keys written as hex in the manifest can be looked up in the same map.
std::map<uint64_t, HostWindowSourceSequence> hostWindowSourceSequences(const DatasetLayout::WindowedTensorSourceSpec &source) {
    std::map<uint64_t, HostWindowSourceSequence> sequences;
    for (const DatasetLayout::WindowedTensorSourceSequence &sequence : source.sequences) {
        const uint64_t key = keyBitsFromHex(sequence.key_hex, source.key_data_type);
        // Equal bounds are allowed and describe a sequence without steps; every window over it
        // resolves to the all-zero plan.
        if (sequence.end_index_exclusive < sequence.start_index)
            throw std::runtime_error("Compact resident window source sequence has decreasing bounds.");
        const bool inserted =
            sequences.emplace(key, HostWindowSourceSequence{sequence.start_index, sequence.end_index_exclusive, sequence.offset_bytes})
                .second;
        // Keys are compared after decoding, so "0A" and "0a" count as duplicates. Keeping either
        // one would make the source of a row ambiguous.
        if (!inserted) throw std::runtime_error("Compact resident window source contains duplicate keys.");
    }
    return sequences;
}

// For a 2-byte key, "3412" gives 0x34 + (0x12 << 8) = 0x1234, the value readLittleEndian returns
// for record bytes 34 12. The two must stay in step or indexed lookups stop matching.
uint64_t keyBitsFromHex(const std::string &keyHex, DataType keyDataType) {
    const uint64_t width = compactScalarByteWidth(keyDataType);
    // The exact length keeps the digit pairs below within the string; a prefix or a dropped
    // leading zero is refused.
    if (keyHex.size() != 2 * width) throw std::runtime_error("Compact resident window key has unexpected hex width.");
    auto digit = [](char c) -> uint64_t {
        if (c >= '0' && c <= '9') return static_cast<uint64_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint64_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint64_t>(c - 'A' + 10);
        throw std::runtime_error("Compact resident window key contains non-hex data.");
    };
    uint64_t key = 0;
    for (uint64_t b = 0; b < width; ++b) key |= (digit(keyHex[2 * b]) * 16 + digit(keyHex[2 * b + 1])) << (8 * b);
    return key;
}

// Each record holds the key bits followed directly by the window start. The key selects the
// sequence, and the start is turned into a plan against it.
std::vector<HostWindowRowPlan> buildIndexedWindowRowPlans(const Vexa::DatasetMaterializationDescription &description,
                                                          const DatasetLayout::WindowedTensorSpec &windowedTensor,
                                                          const Tensor &records) {
    VEXA_CHECK(records.isInitialized());
    const std::string &name = windowedTensor.name;
    const DatasetLayout::WindowedTensorSourceSpec &source = description.layout.windowedTensorSource(windowedTensor.source);
    const std::map<uint64_t, HostWindowSourceSequence> sequences = hostWindowSourceSequences(source);
    const uint64_t recordBytes = description.layout.recordSizeBytes();
    // Size first, then the subtraction, so a reference wider than the record cannot wrap and pass.
    // Together they keep the whole reference inside its own row.
    if (recordBytes < windowedTensor.reference_num_bytes ||
        recordBytes - windowedTensor.reference_num_bytes < windowedTensor.reference_offset_bytes)
        throw std::runtime_error("Compact resident indexed reference layout is invalid for field '" + name + "'.");
    const uint64_t keyWidth = windowedTensor.keyNumBytes();
    // The key is assembled in a uint64_t, so more than 8 bytes would not fit and would shift too
    // far.
    if (keyWidth < 1 || keyWidth > 8) throw std::runtime_error("Compact resident scalar byte width is invalid.");
    // The window start follows the key; a reference too short for both would read the next record.
    const uint64_t indexWidth = checkedWholeByteElementSizeBytes(windowedTensor.index_data_type);
    // For example, a 4-byte key with an INT64 start needs at least 12 bytes, the start taking
    // bytes 4 to 11.
    if (windowedTensor.reference_num_bytes < keyWidth + indexWidth)
        throw std::runtime_error("Compact resident indexed reference layout is invalid for field '" + name + "'.");

    const uint64_t windowLength = windowedTensor.windowLength();
    const uint64_t stepBytes = windowedTensor.sourceStepNumBytes();
    const uint8_t *base = records.getMemPtr<uint8_t>();
    std::vector<HostWindowRowPlan> plans(description.numExamples);
    for (uint64_t r = 0; r < description.numExamples; ++r) {
        const uint8_t *reference = base + r * recordBytes + windowedTensor.reference_offset_bytes;
        const auto sequence = sequences.find(readLittleEndian(reference, keyWidth));
        if (sequence == sequences.end())
            throw std::runtime_error("Compact resident indexed reference for field '" + name + "' row " + std::to_string(r) +
                                     " has no matching source sequence.");
        const int64_t start = readWindowStart(reference + keyWidth, windowedTensor.index_data_type);
        plans[r] = resolveWindowRowPlan(sequence->second, start, windowLength, stepBytes, source.num_bytes, name);
    }
    return plans;
}

// Row row_start + j of a segment starts its window at base + stride * j + field_offset. With
// row_start 100, count 3, base 10, stride 2 and field_offset 5, rows 100 to 102 start at 15, 17
// and 19.
std::vector<HostWindowRowPlan> buildAffineWindowRowPlans(const Vexa::DatasetMaterializationDescription &description,
                                                         const nlohmann::json &manifest,
                                                         const DatasetLayout::WindowedTensorSpec &windowedTensor) {
    if (!manifest.is_object() || !manifest.contains("affine_window_reference_segments") ||
        !manifest["affine_window_reference_segments"].is_array())
        throw std::runtime_error("Compact resident affine dataset is missing reference segments.");
    const std::string &name = windowedTensor.name;
    const DatasetLayout::WindowedTensorSourceSpec &source = description.layout.windowedTensorSource(windowedTensor.source);
    const std::map<uint64_t, HostWindowSourceSequence> sequences = hostWindowSourceSequences(source);
    const uint64_t windowLength = windowedTensor.windowLength();
    const uint64_t stepBytes = windowedTensor.sourceStepNumBytes();
    std::vector<HostWindowRowPlan> plans(description.numExamples);
    uint64_t covered = 0;
    for (const nlohmann::json &segment : manifest["affine_window_reference_segments"]) {
        const uint64_t rowStart = checkedJsonMember<uint64_t>(segment, "row_start", kSegmentContext);
        const uint64_t count = checkedJsonMember<uint64_t>(segment, "count", kSegmentContext);
        // Segments must follow one another without gaps or overlaps, so no row is planned twice.
        // Refusing a count of 0 also keeps count - 1 below from wrapping.
        if (rowStart != covered || count == 0)
            throw std::runtime_error("Compact resident affine segments must be contiguous and non-empty.");
        if (!segment.contains("references") || !segment["references"].is_object() || !segment["references"].contains(name))
            throw std::runtime_error("Compact resident affine segment is missing field '" + name + "'.");
        const nlohmann::json &reference = segment["references"][name];
        const uint64_t key = keyBitsFromHex(reference.at("key_hex").get_ref<const std::string &>(), source.key_data_type);
        const auto sequence = sequences.find(key);
        if (sequence == sequences.end())
            throw std::runtime_error("Compact resident affine reference for field '" + name + "' has no matching source sequence.");
        const int64_t base = checkedJsonMember<int64_t>(reference, "base", kSegmentContext);
        const int64_t stride = checkedJsonMember<int64_t>(reference, "stride", kSegmentContext);
        const int64_t fieldOffset = checkedJsonMember<int64_t>(reference, "field_offset", kSegmentContext);
        // A positive stride makes the starts rise with j, so checking the first and last window
        // covers the ones between them.
        if (stride <= 0) throw std::runtime_error("Compact resident affine stride must be positive.");
        int64_t firstStart = 0;
        if (__builtin_add_overflow(base, fieldOffset, &firstStart))
            throw std::runtime_error("Compact resident affine reference overflows int64 for field '" + name + "'.");
        const int64_t lastStart = checkedAffineStart(base, stride, fieldOffset, count - 1, name);
        // Done before the row loop, so a segment running past int64 fails before a plan is written
        // for it.
        validateWindowEnd(firstStart, windowLength, name);
        validateWindowEnd(lastStart, windowLength, name);
        // The first check keeps the subtraction in the second from wrapping; together they bound
        // the index into plans.
        VEXA_CHECK(rowStart <= description.numExamples);
        VEXA_CHECK(count <= description.numExamples - rowStart);
        for (uint64_t j = 0; j < count; ++j)
            plans[rowStart + j] = resolveWindowRowPlan(sequence->second, checkedAffineStart(base, stride, fieldOffset, j, name),
                                                       windowLength, stepBytes, source.num_bytes, name);
        covered = compactAdd(covered, count, "Compact resident affine coverage");
    }
    // Rows after the last segment would otherwise keep the default plan, which means a window of
    // padding alone, and the gap would go unnoticed.
    if (covered != description.numExamples)
        throw std::runtime_error("Compact resident affine segments do not cover dataset rows.");
    return plans;
}

// A length above the int64 maximum would turn negative in the cast, so it is tested first. From a
// start of maximum - 3, length 3 passes and length 4 throws.
void validateWindowEnd(int64_t start, uint64_t windowLength, const std::string &fieldName) {
    int64_t end = 0;
    if (windowLength > static_cast<uint64_t>(INT64_MAXIMUM) ||
        __builtin_add_overflow(start, static_cast<int64_t>(windowLength), &end))
        throw std::runtime_error("Compact resident window range overflows int64 for field '" + fieldName + "'.");
}

// Intersects the window with the sequence. For steps [10, 20) at byte 400, 4-byte steps and length
// 8, start 7 covers [7, 15) and gives {400, 3, 5}: three padded positions, then steps 10 to 14.
// Start 16 gives {424, 0, 4}, with padding at the end.
HostWindowRowPlan resolveWindowRowPlan(const HostWindowSourceSequence &sequence, int64_t start, uint64_t windowLength,
                                       uint64_t stepBytes, uint64_t sourceBytes, const std::string &fieldName) {
    // Must come first: the plain int64 addition on the next line relies on it.
    validateWindowEnd(start, windowLength, fieldName);
    const int64_t windowEnd = start + static_cast<int64_t>(windowLength);
    const int64_t validBegin = std::max(sequence.startIndex, start);
    const int64_t validEnd = std::min(sequence.endIndexExclusive, windowEnd);
    // No overlap, also the result for a zero-length window or an empty sequence. Returning here
    // means no byte range is computed or checked for a row that reads nothing.
    if (validBegin >= validEnd) return HostWindowRowPlan{};

    // Exact differences: each operand pair may span most of the int64 range.
    const __int128 outputBeginWide = static_cast<__int128>(validBegin) - start;
    // From a startIndex of -2^63 to step 1 the distance is 2^63 + 1, which overflows int64 but
    // still fits the uint64 it is cast to.
    const __int128 sourceStepWide = static_cast<__int128>(validBegin) - sequence.startIndex;
    const __int128 validCountWide = static_cast<__int128>(validEnd) - validBegin;
    VEXA_CHECK(outputBeginWide >= 0);
    VEXA_CHECK(sourceStepWide >= 0);
    VEXA_CHECK(validCountWide > 0);
    const uint64_t outputBegin = static_cast<uint64_t>(outputBeginWide);
    const uint64_t validCount = static_cast<uint64_t>(validCountWide);

    const char *offsetLabel = "Compact resident window source byte offset";
    const uint64_t sourceByteOffset =
        compactAdd(sequence.byteOffset, compactMul(static_cast<uint64_t>(sourceStepWide), stepBytes, offsetLabel), offsetLabel);
    const uint64_t validBytes = compactMul(validCount, stepBytes, "Compact resident window valid byte count");
    // Written as a subtraction so that offset plus length cannot wrap. In the example of start 16,
    // 424 + 16 bytes need a source of at least 440.
    if (sourceByteOffset > sourceBytes || validBytes > sourceBytes - sourceByteOffset)
        throw std::runtime_error("Compact resident window source plan is outside source storage for field '" + fieldName + "'.");
    VEXA_CHECK(outputBegin <= windowLength);
    VEXA_CHECK(validCount <= windowLength - outputBegin);
    return HostWindowRowPlan{sourceByteOffset, outputBegin, validCount};
}

// Summing in 128 bits accepts results that fit even when a partial sum does not: base at the int64
// maximum, stride 1, j 1 and fieldOffset -5 give the maximum minus 4. With the positive stride the
// caller enforces, the sum cannot overflow 128 bits for any j.
int64_t checkedAffineStart(int64_t base, int64_t stride, int64_t fieldOffset, uint64_t j, const std::string &fieldName) {
    const __int128 start = static_cast<__int128>(base) + static_cast<__int128>(stride) * static_cast<__int128>(j) + fieldOffset;
    if (start > INT64_MAXIMUM || start < std::numeric_limits<int64_t>::min())
        throw std::runtime_error("Compact resident affine reference overflows int64 for field '" + fieldName + "'.");
    return static_cast<int64_t>(start);
}

}  // namespace VexaImplementation
