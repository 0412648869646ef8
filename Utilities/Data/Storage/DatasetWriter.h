// Writes one dataset directory: record shards, ragged value sidecars, window sources and the manifest.
#pragma once

#include "DeepLearning/Api/Data/DatasetId.h"
#include "Utilities/Data/Storage/DatasetLayout.h"
#include "Utilities/Data/Storage/DatasetShard.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

/// One run of rows whose affine windows follow base + stride × i + field_offset.
struct AffineWindowReferenceSegment;

/// Packs examples into fixed-size records by a DatasetLayout and appends them to record shards
/// ("dataset_records_NNNNNN.shard"), opening a new shard whenever the current one is full. Ragged
/// values and window sources go to files beside the shards; close() finalises the last shard and
/// writes "manifest.json", which is what makes the directory a dataset.
///
/// Views are borrowed for the call only; the writer copies what it needs. One thread at a time; not
/// copyable or movable. Every count, size and offset is overflow-checked.
class DatasetWriter {
   public:
    using DataType = VexaImplementation::DataType;

    static constexpr const char *MANIFEST_FILENAME = "manifest.json";
    static constexpr const char *STORAGE_MODE_INDEXED = "indexed";

    struct TensorView {
        DataType dataType;
        std::vector<uint64_t> shape;
        const void *data;
        uint64_t numBytes;
    };
    /// `shape` is [N, *layout shape]; `data` holds N examples back to back.
    struct TensorBatchView {
        DataType dataType;
        std::vector<uint64_t> shape;
        const void *data;
        uint64_t numBytes;
    };
    struct WindowedTensorReferenceView {
        DataType keyDataType;
        DataType indexDataType;
        const void *key;
        const void *start;
    };
    struct WindowedTensorReferenceBatchView {
        DataType keyDataType;
        DataType indexDataType;
        const void *keys;
        const void *starts;
        uint64_t numExamples;
    };
    enum class RaggedTensorViewKind : uint32_t { Values = 0, SourceWindow = 1 };
    /// Explicit values ([row_values, *value_shape]) or a window of a source (key, start, length).
    struct RaggedTensorView {
        DataType dataType = DataType::UINT8;
        std::vector<uint64_t> shape;
        const void *data = nullptr;
        uint64_t numBytes = 0;
        RaggedTensorViewKind kind = RaggedTensorViewKind::Values;
        DataType keyDataType = DataType::INT64;
        DataType indexDataType = DataType::INT64;
        const void *key = nullptr;
        const void *start = nullptr;
        const uint64_t *length = nullptr;
    };
    /// Example i owns values offsets[i] .. offsets[i + 1] (explicit values), or the window keys[i],
    /// starts[i], lengths[i] of the source.
    struct RaggedTensorBatchView {
        DataType dataType = DataType::UINT8;
        std::vector<uint64_t> shape;
        const void *data = nullptr;
        uint64_t numBytes = 0;
        DataType offsetsDataType = DataType::UINT64;
        const void *offsets = nullptr;
        uint64_t numExamples = 0;
        RaggedTensorViewKind kind = RaggedTensorViewKind::Values;
        DataType keyDataType = DataType::INT64;
        DataType indexDataType = DataType::INT64;
        const void *keys = nullptr;
        const void *starts = nullptr;
        const uint64_t *lengths = nullptr;
    };
    /// One keyed sequence of N steps ([N, *step_shape]) whose first step has index `startIndex`.
    struct WindowedTensorSourceView {
        DataType dataType;
        const void *key;
        int64_t startIndex;
        std::vector<uint64_t> shape;
        const void *data;
        uint64_t numBytes;
    };
    struct AffineWindowedTensorReferenceView {
        DataType keyDataType;
        const void *key;
        int64_t base;
        int64_t stride;
        int64_t fieldOffset;
    };

    struct ShardManifestEntry {
        std::string file;
        uint64_t global_start = 0;
        uint64_t capacity_examples = 0;
        uint64_t num_examples = 0;

        uint64_t remainingCapacity() const;
        uint64_t numBytes(uint64_t recordSizeBytes) const;
    };
    struct RaggedTensorManifestEntry {
        std::string file;
        uint64_t num_bytes = 0;
        uint64_t num_values = 0;
    };
    struct WindowedTensorSourceManifestEntry {
        std::string file;
        uint64_t num_bytes = 0;
        std::set<std::string> keys;
        std::vector<DatasetLayout::WindowedTensorSourceSequence> sequences;
        std::map<std::string, size_t> sequence_index;
    };
    struct AffineWindowedTensorReferenceManifestEntry {
        std::string key_hex;
        int64_t base = 0;
        int64_t stride = 1;
        int64_t field_offset = 0;
    };
    struct RaggedTensorReference {
        uint64_t start = 0;
        uint64_t count = 0;
    };

    using TensorViews = std::map<std::string, TensorView>;
    using TensorBatchViews = std::map<std::string, TensorBatchView>;
    using WindowedReferenceViews = std::map<std::string, WindowedTensorReferenceView>;
    using WindowedReferenceBatchViews = std::map<std::string, WindowedTensorReferenceBatchView>;
    using RaggedViews = std::map<std::string, RaggedTensorView>;
    using RaggedBatchViews = std::map<std::string, RaggedTensorBatchView>;
    using AffineReferenceViews = std::map<std::string, AffineWindowedTensorReferenceView>;

    /// Creates the directory (with parents) when missing; an existing one must be empty.
    DatasetWriter(std::filesystem::path directory, DatasetLayout layout, uint64_t examplesPerShard,
                  std::optional<uint64_t> expectedNumExamples, bool preallocate);
    /// Closes an open writer and swallows any failure.
    ~DatasetWriter();
    DatasetWriter(const DatasetWriter &) = delete;
    DatasetWriter &operator=(const DatasetWriter &) = delete;

    void writeIndexedExample(const TensorViews &tensors);
    void writeIndexedExample(const TensorViews &tensors, const WindowedReferenceViews &windowed);
    void writeIndexedExample(const TensorViews &tensors, const RaggedViews &ragged);
    void writeIndexedExample(const TensorViews &tensors, const WindowedReferenceViews &windowed,
                             const RaggedViews &ragged);
    void writeIndexedExamples(const TensorBatchViews &tensors);
    void writeIndexedExamples(const TensorBatchViews &tensors, const WindowedReferenceBatchViews &windowed);
    void writeIndexedExamples(const TensorBatchViews &tensors, const RaggedBatchViews &ragged);
    void writeIndexedExamples(const TensorBatchViews &tensors, const WindowedReferenceBatchViews &windowed,
                              const RaggedBatchViews &ragged);
    /// Appends one keyed sequence to the window source's file; a key can be written once.
    void writeWindowSource(std::string_view sourceName, const WindowedTensorSourceView &view);
    /// `count` examples whose affine windows continue base + stride × i + field_offset; runs that
    /// continue the previous one are merged into its segment.
    void writeAffineExamples(uint64_t count, const TensorBatchViews &tensors, const AffineReferenceViews &references,
                             const RaggedBatchViews &ragged);
    void writeAffineExamples(uint64_t count, const TensorBatchViews &tensors, const AffineReferenceViews &references);

    /// Finalises the last shard and writes the manifest; a second call does nothing. On failure the
    /// writer stays open and close() may be called again.
    void close();

    bool isClosed() const { return closed; }
    const std::filesystem::path &path() const { return directory; }
    std::filesystem::path manifestPath() const { return directory / MANIFEST_FILENAME; }
    uint64_t numExamples() const { return numExamplesWritten; }
    const DatasetLayout &getLayout() const { return layout; }
    std::optional<uint64_t> getExpectedNumExamples() const { return expectedNumExamples; }
    bool getPreallocate() const { return preallocate; }

    /// The key's bytes in memory order as lower-case hexadecimal digits (an int32 key 1 is "01000000").
    static std::string bytesToHex(const void *data, uint64_t n);

   private:
    void validateWritable() const;
    uint64_t nextShardCapacity() const;
    void ensureCurrentShard();
    void finalizeCurrentShard();
    void writePackedIndexedRecords(const uint8_t *records, uint64_t count);
    void checkExpectedRoom(uint64_t count, const char *message) const;
    // Packing fills `records` (zeroed first); the writer passes its reused packing buffer.
    void packRecord(const TensorViews &tensors, std::vector<uint8_t> &records) const;
    void packRecord(const TensorViews &tensors, const WindowedReferenceViews &windowed, std::vector<uint8_t> &records) const;
    void packRecords(const TensorBatchViews &tensors, uint64_t count, std::vector<uint8_t> &records) const;
    void packRecords(const TensorBatchViews &tensors, const WindowedReferenceBatchViews &windowed, uint64_t count,
                     std::vector<uint8_t> &records) const;
    bool recordIsOneTensor() const;
    void validateTensorMapExact(const TensorViews &tensors) const;
    uint64_t validateTensorBatchMapExact(const TensorBatchViews &tensors) const;
    void validateWindowedTensorReferenceMapExact(const WindowedReferenceViews &windowed) const;
    uint64_t validateTensorAndWindowedTensorReferenceBatchMapsExact(const TensorBatchViews &tensors,
                                                                   const WindowedReferenceBatchViews &windowed) const;
    void validateRaggedTensorMapExact(const RaggedViews &ragged) const;
    uint64_t validateRaggedTensorBatchMapExact(const RaggedBatchViews &ragged) const;
    void validateAffineWindowedTensorReferenceMapExact(const AffineReferenceViews &references, uint64_t count) const;
    std::map<std::string, RaggedTensorReference> appendRaggedValues(const RaggedViews &ragged);
    std::map<std::string, std::vector<RaggedTensorReference>> appendRaggedValues(const RaggedBatchViews &ragged,
                                                                                 uint64_t count);
    RaggedTensorReference resolveRaggedWindowReference(const DatasetLayout::RaggedTensorSpec &spec, const void *key,
                                                       const void *start, uint64_t length) const;
    void packRaggedReferences(std::vector<uint8_t> &record, const std::map<std::string, RaggedTensorReference> &references) const;
    void packRaggedReferences(std::vector<uint8_t> &records,
                              const std::map<std::string, std::vector<RaggedTensorReference>> &references,
                              uint64_t count) const;
    static void appendFileBytes(const std::filesystem::path &path, const void *data, uint64_t n, const std::string &label);
    void writeManifest() const;

    std::filesystem::path directory;
    Vexa::DatasetId datasetId;
    DatasetLayout layout;
    uint64_t examplesPerShard;
    std::optional<uint64_t> expectedNumExamples;
    bool preallocate;
    bool closed = false;
    std::unique_ptr<DatasetShard> currentShard;
    uint64_t nextShardIndex = 0;
    std::vector<ShardManifestEntry> shards;
    std::map<std::string, RaggedTensorManifestEntry> raggedTensorEntries;
    std::map<std::string, WindowedTensorSourceManifestEntry> windowSourceEntries;
    std::vector<AffineWindowReferenceSegment> affineSegments;
    uint64_t numExamplesWritten = 0;
    // Reused by every write, so packing a record allocates nothing after the first write.
    std::vector<uint8_t> packedRecords;
    // Sources whose file may hold a partial sequence after a failed write; they take no more writes.
    std::set<std::string> brokenWindowSources;
};

struct AffineWindowReferenceSegment {
    uint64_t row_start = 0;
    uint64_t count = 0;
    std::map<std::string, DatasetWriter::AffineWindowedTensorReferenceManifestEntry> references;
};
