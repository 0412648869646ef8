// What a trainer is given: a dataset, its split manifest, the batch and access policies and a name.
#pragma once

#include "DeepLearning/Api/Data/NamedDataset.h"
#include "Utilities/Data/Storage/ExampleType.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Vexa {

/// Checks once that the manifest belongs to the dataset, then opens batch sessions for training and
/// for a named validation population after checking the consumer's field requirements against the
/// schema. Immutable; any thread may open sessions, as far as the dataset backend allows.
class TrainingData {
   public:
    using Requirements = std::map<uint64_t, DatasetFieldMaterializationRequirement>;

    /// Throws std::runtime_error for a null dataset, an empty name, or a manifest of another dataset.
    TrainingData(std::shared_ptr<const NamedDataset> dataset, DatasetSplitManifest splitManifest, BatchPolicy batchPolicy,
                 DatasetAccessPolicy accessPolicy, std::string datasetName);

    /// A session over the manifest's splits; an empty requirement map means every field.
    std::shared_ptr<BatchSession> openSession(uint64_t maxInFlightBatches, const Requirements &requirements) const;
    std::shared_ptr<BatchSession> openSession(uint64_t maxInFlightBatches) const;
    /// A session whose validate split (and test split, without an explicit one) is `population`;
    /// its dataset name is "<name>:validation:<population>".
    std::shared_ptr<BatchSession> openValidationSession(const std::string &population, uint64_t maxInFlightBatches,
                                                        const Requirements &requirements) const;
    std::shared_ptr<BatchSession> openValidationSession(const std::string &population, uint64_t maxInFlightBatches) const;

    /// The partition of `exampleType`; throws "<callerLabel> requires a non-empty <split> partition."
    /// when it is empty.
    const ExampleIndexSet &requireNonEmptyPartition(ExampleType exampleType, const std::string &callerLabel) const;

    const std::shared_ptr<const NamedDataset> &getDataset() const { return dataset; }
    const DatasetSplitManifest &getSplitManifest() const { return splitManifest; }
    const BatchPolicy &getBatchPolicy() const { return batchPolicy; }
    const DatasetAccessPolicy &getAccessPolicy() const { return accessPolicy; }
    const std::string &getDatasetName() const { return datasetName; }

   private:
    Requirements checkedRequirements(const Requirements &requirements) const;
    std::shared_ptr<BatchSession> open(const DatasetSplitManifest &splits, uint64_t maxInFlightBatches,
                                       const Requirements &requirements, std::string sessionName) const;

    std::shared_ptr<const NamedDataset> dataset;
    DatasetSplitManifest splitManifest;
    BatchPolicy batchPolicy;
    DatasetAccessPolicy accessPolicy;
    std::string datasetName;
};

}  // namespace Vexa
