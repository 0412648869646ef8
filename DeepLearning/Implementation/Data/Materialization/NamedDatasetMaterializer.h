// A canonical host snapshot of a dataset: one host tensor per field, one row per example, read
// straight from the dataset's files. The device-resident copy of a dataset is built from it.
#pragma once

#include "DeepLearning/Api/Data/DatasetId.h"
#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Data/Storage/DatasetLayout.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Immutable once made. Field tensors are keyed by schema field id: fixed-size tensors
/// [examples, shape...], windowed tensors [examples, L, ...] and their uint8 masks [examples, L].
struct MaterializedNamedDatasetSnapshot {
    Vexa::DatasetId datasetId;
    Vexa::DatasetSchema schema;
    DatasetLayout layout;
    uint64_t numExamples = 0;
    std::map<uint64_t, Tensor> fields;
    std::map<uint64_t, RaggedTensor> raggedFields;
    double materializationSeconds = 0.0;

    bool hasField(uint64_t fieldId) const;
    bool hasRaggedField(uint64_t fieldId) const;
    /// Throw std::runtime_error when the id has no dense (ragged) entry.
    const Tensor &field(uint64_t fieldId) const;
    const RaggedTensor &raggedField(uint64_t fieldId) const;
    /// False for a name the schema lacks.
    bool hasField(const std::string &name) const;
    bool hasRaggedField(const std::string &name) const;
    /// An unknown name throws the schema's error.
    const Tensor &tensor(const std::string &name) const;
    const RaggedTensor &raggedTensor(const std::string &name) const;
    /// Bytes of every field tensor (plain sum).
    uint64_t totalBytes() const;
};

/// Reads every example of the described file dataset into a new snapshot through one reader
/// session with `readerQueueDepth` reads in flight. Refuses depth 0, unsupported descriptions (with
/// the support test's reason), in-memory sources and a dataset whose row count changed.
MaterializedNamedDatasetSnapshot materializeNamedDatasetSnapshot(const Vexa::DatasetMaterializationDescription &description,
                                                                 uint64_t readerQueueDepth);

/// [n, dims...]; n = 0 throws std::runtime_error "Cannot materialize a zero-row named dataset.".
std::vector<uint64_t> prependExampleDimension(uint64_t n, const std::vector<uint64_t> &dims);
/// A host uint8 tensor of n bytes, not filled; an uninitialized tensor for n = 0.
Tensor cpuByteTensor(uint64_t n);

/// The runtime side of a dataset's device materialisation.
class NamedDatasetRuntimeAccess {
   public:
    /// The dataset's cache of device-resident copies, shared through a const dataset.
    static Vexa::DeviceDatasetResidencyCache &residencyCache(const Vexa::NamedDataset &dataset) {
        return dataset.residencyCache;
    }
    static std::unique_ptr<Vexa::DatasetMaterializationDescription> describeMaterialization(
        const Vexa::NamedDataset &dataset) {
        return dataset.describeMaterializationForRuntime();
    }
    static MaterializedNamedDatasetSnapshot materializeSnapshot(const Vexa::NamedDataset &dataset,
                                                                uint64_t readerQueueDepth) {
        return dataset.materializeSnapshotForRuntime(readerQueueDepth);
    }
};

}  // namespace VexaImplementation
