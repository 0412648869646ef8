// The dataset writer's manifest: the dataset layer on top of the layout layer, the last consistency
// checks of the writer's state, and the atomic write of manifest.json.
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "Utilities/Data/CheckedArithmetic.h"
#include "Utilities/Data/Storage/AtomicFileWrite.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

using nlohmann::json;

namespace {

// Marked noreturn, so the code after a failed check can rely on the checked condition, such as
// using an iterator once the end() case has been turned away.
[[noreturn]] void failDatasetWriterManifest(const std::string &message) { throw std::runtime_error(message); }

std::string quotedDatasetWriterManifest(const std::string &name) { return "'" + name + "'"; }

// Creates the file (and its folders) empty when it does not exist yet.
void ensureFileExists(const std::filesystem::path &path, const std::string &failure) {
    // An existing file is left as it is, so sidecars that already hold values keep their bytes.
    if (std::filesystem::exists(path))
        return;
    // A failure to create the folders is not thrown here; it shows up as the open failing below,
    // so the caller gets its own message together with the path.
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    // Append mode creates a missing file but does not truncate one that exists.
    std::ofstream output(path, std::ios::binary | std::ios::app);
    if (!output.is_open())
        failDatasetWriterManifest(failure + path.string());
}

}  // namespace

// Builds the whole document in memory, checking the writer's counters against the layout and the
// files as it goes, and writes it as the last step. A failed check therefore throws before
// manifest.json is touched. Although the method is const, it can create empty sidecar and window
// source files on disk.
void DatasetWriter::writeManifest() const {
    // The layout's JSON is the base. The sections below add a "storage" object inside its
    // per-tensor and per-source entries, so this has to come first.
    json document = layout.toJson();
    document["dataset_id"] = datasetId.toString();
    document["storage_mode"] = STORAGE_MODE_INDEXED;
    document["num_examples"] = numExamplesWritten;
    // The key is left out when no expected count was set; a reader has to treat it as optional.
    if (expectedNumExamples.has_value())
        document["expected_num_examples"] = *expectedNumExamples;
    document["preallocated"] = preallocate;
    // Set up front so that a dataset without shards still carries an empty array instead of
    // lacking the key.
    document["shards"] = json::array();

    if (layout.hasRaggedTensors()) {
        // The non-const operator[] would insert a null for a missing key, so contains() is asked
        // first and a layout without the section fails instead of being filled in silently.
        if (!document.contains("ragged_tensors") || !document["ragged_tensors"].is_object())
            failDatasetWriterManifest("DatasetWriter internal error: missing ragged_tensors in layout manifest.");
        for (const auto &spec : layout.raggedTensors()) {
            const uint64_t valueBytes = spec.valueNumBytes();
            json storage;
            // A ragged tensor with a source has no values file of its own: its references point
            // into the window source file, so its storage repeats that file's name and size.
            if (spec.source.has_value()) {
                const auto entry = windowSourceEntries.find(*spec.source);
                if (entry == windowSourceEntries.end())
                    failDatasetWriterManifest("DatasetWriter internal error: missing ragged window source " +
                                              quotedDatasetWriterManifest(*spec.source) + ".");
                // One step of the source has to be exactly one logical value, otherwise the
                // source's byte count could not be turned into a value count.
                if (layout.windowedTensorSource(*spec.source).stepNumBytes() != valueBytes)
                    failDatasetWriterManifest("DatasetWriter ragged tensor " + quotedDatasetWriterManifest(spec.name) +
                                              " source step size does not match value size.");
                // Keeps the division below exact: 96 bytes with 8-byte values give 12 values,
                // while 100 bytes would be refused.
                if (entry->second.num_bytes % valueBytes != 0)
                    failDatasetWriterManifest("DatasetWriter ragged tensor " + quotedDatasetWriterManifest(spec.name) +
                                              " source storage is not value aligned.");
                storage = {{"file", entry->second.file},
                           {"num_bytes", entry->second.num_bytes},
                           {"num_values", entry->second.num_bytes / valueBytes}};
            } else {
                const auto entry = raggedTensorEntries.find(spec.name);
                if (entry == raggedTensorEntries.end())
                    failDatasetWriterManifest("DatasetWriter internal error: missing ragged sidecar state for " +
                                              quotedDatasetWriterManifest(spec.name) + ".");
                // The two counters are advanced together by appendRaggedValues and have to agree:
                // 5 values of 16 bytes each must stand beside num_bytes 80.
                if (VexaImplementation::checkedMul(entry->second.num_values, valueBytes, "DatasetWriter ragged manifest byte count") !=
                    entry->second.num_bytes)
                    failDatasetWriterManifest("DatasetWriter internal ragged sidecar byte/value count mismatch for " +
                                              quotedDatasetWriterManifest(spec.name) + ".");
                const std::filesystem::path path = directory / entry->second.file;
                // When no example was written, no append has created the sidecar yet. It has to
                // exist before file_size, which throws for a missing file.
                ensureFileExists(path, "DatasetWriter failed to create empty ragged values sidecar: ");
                // Compares the counters with the disk. After an append that failed halfway, the
                // counters still hold the old size while the file may be longer, and this is where
                // that shows.
                if (std::filesystem::file_size(path) != entry->second.num_bytes)
                    failDatasetWriterManifest(
                        "DatasetWriter ragged values sidecar size does not match bytes written: " + path.string());
                storage = {{"file", entry->second.file},
                           {"num_bytes", entry->second.num_bytes},
                           {"num_values", entry->second.num_values}};
            }
            document["ragged_tensors"][spec.name]["storage"] = std::move(storage);
        }
    }

    if (!windowSourceEntries.empty()) {
        // Same guard as for ragged_tensors: without it, operator[] would create the section on its
        // own.
        if (!document.contains("window_sources") || !document["window_sources"].is_object())
            failDatasetWriterManifest("DatasetWriter internal error: missing window_sources in layout manifest.");
        for (const auto &[name, entry] : windowSourceEntries) {
            json sequences = json::array();
            // Sequences are listed in the order they were written, which is also their order in
            // the file, so offset_bytes rises from one to the next.
            for (const auto &sequence : entry.sequences)
                sequences.push_back({{"key_hex", sequence.key_hex},
                                     {"start_index", sequence.start_index},
                                     {"end_index_exclusive", sequence.end_index_exclusive},
                                     {"offset_bytes", sequence.offset_bytes},
                                     {"num_steps", sequence.num_steps},
                                     {"num_bytes", sequence.num_bytes}});
            // A registered source that received no sequence still gets a file, so the name in the
            // manifest can be opened.
            ensureFileExists(directory / entry.file, "DatasetWriter failed to create empty window source: ");
            document["window_sources"][name]["storage"] = {
                {"file", entry.file}, {"num_bytes", entry.num_bytes}, {"sequences", std::move(sequences)}};
        }
    }

    if (layout.hasAffineWindowedTensors()) {
        json segments = json::array();
        // Number of rows covered so far, and so the row at which the next segment has to start.
        // Segments {0, 100} and {100, 50} take it from 0 to 100 to 150; a second segment starting
        // at 90 or 110 would overlap or leave a gap, and fails.
        uint64_t covered = 0;
        for (const AffineWindowReferenceSegment &segment : affineSegments) {
            if (segment.row_start != covered || segment.count == 0)
                failDatasetWriterManifest("DatasetWriter affine window-reference segments are not contiguous.");
            json referencesJson = json::object();
            for (const auto &[tensorName, reference] : segment.references) {
                const auto &spec = layout.windowedTensor(tensorName);
                const auto source = windowSourceEntries.find(spec.source);
                // The key is compared as hex text with the set filled by writeWindowSource. The
                // end() test has to stand first, since the second half dereferences the iterator.
                if (source == windowSourceEntries.end() || source->second.keys.count(reference.key_hex) == 0)
                    failDatasetWriterManifest("DatasetWriter affine reference for " +
                                              quotedDatasetWriterManifest(tensorName) +
                                              " uses a key that was not written to its source.");
                referencesJson[tensorName] = {{"key_hex", reference.key_hex},
                                              {"base", reference.base},
                                              {"stride", reference.stride},
                                              {"field_offset", reference.field_offset}};
            }
            segments.push_back(
                {{"row_start", segment.row_start}, {"count", segment.count}, {"references", std::move(referencesJson)}});
            covered = VexaImplementation::checkedAdd(covered, segment.count, "DatasetWriter affine segment coverage");
        }
        // Contiguity alone does not show that the last rows are covered. With no segments at all,
        // covered stays 0 and passes only for a dataset without rows.
        if (covered != numExamplesWritten)
            failDatasetWriterManifest("DatasetWriter affine window-reference segments do not cover every dataset row.");
        document["affine_window_reference_segments"] = std::move(segments);
    }

    // The byte size of a shard is derived from the layout's record size rather than stored in the
    // entry.
    for (const ShardManifestEntry &shard : shards)
        document["shards"].push_back({{"file", shard.file},
                                      {"global_start", shard.global_start},
                                      {"num_examples", shard.num_examples},
                                      {"capacity_examples", shard.capacity_examples},
                                      {"num_bytes", shard.numBytes(layout.recordSizeBytes())}});

    const std::filesystem::path path = manifestPath();
    // The last step, reached only when the checks above have passed. The two messages tell a
    // failure to open from a failure to write.
    VexaImplementation::writeFileAtomically(path, document.dump(2) + "\n",
                                            "DatasetWriter failed to open manifest for writing: " + path.string(),
                                            "DatasetWriter failed while writing manifest: " + path.string());
}
