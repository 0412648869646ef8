// A dataset directory written by DatasetWriter, opened as a NamedDataset.
#pragma once

#include "DeepLearning/Api/Data/NamedDataset.h"

#include <filesystem>
#include <memory>

class IndexedDatasetReader;

namespace VexaImplementation {
class FileDatasetRuntimeAccess;
}

namespace Vexa {

/// Opened through its manifest.json: identity, record layout, row count, and the schema derived
/// from the layout (dense tensors, then ragged tensors, then windowed tensors each followed by its
/// mask, ids numbered from 0 in that order). Immutable after open().
class FileDataset : public NamedDataset {
   public:
    /// What the dataset knows of its storage: the manifest's record layout and row count, and the
    /// reader opened on the directory (null only for a dataset built without storage).
    struct Runtime {
        DatasetLayout layout;
        uint64_t numExamples = 0;
        std::shared_ptr<IndexedDatasetReader> reader;
    };

    /// Reads root / "manifest.json"; throws std::runtime_error for a missing, legacy or malformed one.
    static std::shared_ptr<FileDataset> open(const std::filesystem::path &root);

    /// Used by open(); a null runtime throws std::runtime_error.
    FileDataset(std::filesystem::path root, DatasetId id, DatasetSchema schema, std::unique_ptr<Runtime> runtime);

    const DatasetId &getId() const override { return id; }
    uint64_t getNumExamples() const override { return runtime->numExamples; }
    const DatasetSchema &getSchema() const override { return schema; }
    const DatasetField &getField(std::string_view name) const override { return schema.getField(name); }
    std::unique_ptr<DatasetMaterializationDescription> describeMaterializationForRuntime() const override;
    /// The canonical snapshot of this dataset's files.
    VexaImplementation::MaterializedNamedDatasetSnapshot materializeSnapshotForRuntime(
        uint64_t readerQueueDepth) const override;
    /// The dataset must be owned by a std::shared_ptr. The access policy is ignored.
    std::shared_ptr<BatchSession> openBatchSession(
        const DatasetSplitManifest &splits, const BatchPolicy &policy, const DatasetAccessPolicy &accessPolicy,
        uint64_t maxBatchesInFlight,
        const std::map<uint64_t, DatasetFieldMaterializationRequirement> &requirements) const override;

    /// Throws std::runtime_error unless the field lists agree position by position.
    void assertSchema(const DatasetSchema &expected) const;
    const std::filesystem::path &getRoot() const { return root; }

   private:
    friend class VexaImplementation::FileDatasetRuntimeAccess;

    std::filesystem::path root;
    DatasetId id;
    DatasetSchema schema;
    std::unique_ptr<Runtime> runtime;
};

}  // namespace Vexa

namespace VexaImplementation {

/// Internal access to a file dataset's storage.
class FileDatasetRuntimeAccess {
   public:
    static const DatasetLayout &layout(const Vexa::FileDataset &dataset) { return dataset.runtime->layout; }
    static const std::shared_ptr<IndexedDatasetReader> &reader(const Vexa::FileDataset &dataset) {
        return dataset.runtime->reader;
    }
};

}  // namespace VexaImplementation
