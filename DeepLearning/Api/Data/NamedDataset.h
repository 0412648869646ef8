// The abstract dataset that training code works with, and the description of its contents.
#pragma once

#include "DeepLearning/Api/Data/BatchPolicy.h"
#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/DatasetId.h"
#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/DeviceDatasetResidency.h"
#include "Utilities/Data/Storage/DatasetLayout.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>

namespace VexaImplementation {
struct MaterializedNamedDatasetSnapshot;
class NamedDatasetRuntimeAccess;
}

namespace Vexa {

/// Where a described dataset's data comes from: `File` means every byte can be read from the
/// dataset's directory. Other values would name backends that keep their data in memory.
enum class DatasetMaterializationSource : uint32_t { File = 0 };

/// Everything needed to rebuild a dataset's contents elsewhere, as plain values that point into
/// nothing: a description stays valid after its dataset is gone.
struct DatasetMaterializationDescription {
    std::filesystem::path datasetPath;
    DatasetId datasetId;
    DatasetSchema schema;
    DatasetLayout layout;
    uint64_t numExamples = 0;
    DatasetMaterializationSource source = DatasetMaterializationSource::File;
};

/// An identity, a row count and a schema of named fields. Shared between threads through
/// std::shared_ptr<const NamedDataset>; every operation is const. Each dataset object owns the cache
/// of its device-resident copies.
class NamedDataset : public std::enable_shared_from_this<NamedDataset> {
   public:
    NamedDataset() = default;
    virtual ~NamedDataset() = default;
    NamedDataset(const NamedDataset &) = delete;
    NamedDataset &operator=(const NamedDataset &) = delete;

    virtual const DatasetId &getId() const = 0;
    virtual uint64_t getNumExamples() const = 0;
    virtual const DatasetSchema &getSchema() const = 0;
    /// Throws std::runtime_error for an unknown name.
    virtual const DatasetField &getField(std::string_view name) const = 0;
    /// A batch session over the splits of `splits`, serving the required fields.
    virtual std::shared_ptr<BatchSession> openBatchSession(
        const DatasetSplitManifest &splits, const BatchPolicy &policy, const DatasetAccessPolicy &accessPolicy,
        uint64_t maxBatchesInFlight,
        const std::map<uint64_t, DatasetFieldMaterializationRequirement> &requirements) const = 0;
    /// How to materialise the dataset elsewhere; null when the backend cannot be described.
    virtual std::unique_ptr<DatasetMaterializationDescription> describeMaterializationForRuntime() const {
        return nullptr;
    }
    /// A host copy of every field, read with up to `readerQueueDepth` reads in flight; the base
    /// class throws std::runtime_error "NamedDataset backend does not support device materialization.".
    virtual VexaImplementation::MaterializedNamedDatasetSnapshot materializeSnapshotForRuntime(
        uint64_t readerQueueDepth) const;

   private:
    friend class VexaImplementation::NamedDatasetRuntimeAccess;
    // Mutable: sessions share copies through a const dataset.
    mutable DeviceDatasetResidencyCache residencyCache;
};

}  // namespace Vexa
