// The division of one dataset's examples into train, named validation and test partitions.
#pragma once

#include "DeepLearning/Api/Data/DatasetId.h"
#include "DeepLearning/Api/Data/ExampleIndexSet.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

class NamedDataset;

/// Bound to a dataset by its identity and example count, so a manifest made for one dataset is
/// refused by another. Partitions may overlap and need not cover the dataset. Built complete, never
/// changed, copied cheaply (copies share the sets). Saved as JSON format v2; v1 files are still read.
class DatasetSplitManifest {
   public:
    using SharedSet = std::shared_ptr<const ExampleIndexSet>;

    /// Checks every set against the example count and every validation name; without a test set the
    /// test partition is the default validation population.
    DatasetSplitManifest(DatasetId datasetId, uint64_t numExamples, ExampleIndexSet train,
                         std::map<std::string, ExampleIndexSet> validations, std::string defaultValidationName,
                         std::optional<ExampleIndexSet> test);
    DatasetSplitManifest(const NamedDataset &dataset, ExampleIndexSet train,
                         std::map<std::string, ExampleIndexSet> validations, std::string defaultValidationName,
                         std::optional<ExampleIndexSet> test);
    /// One validation population named "validate".
    DatasetSplitManifest(const NamedDataset &dataset, ExampleIndexSet train, ExampleIndexSet validate,
                         std::optional<ExampleIndexSet> test);
    DatasetSplitManifest(const NamedDataset &dataset, std::vector<uint64_t> train, std::vector<uint64_t> validate,
                         std::optional<std::vector<uint64_t>> test);

    /// The set as an immutable shared set after checking it against `numExamples` (indices in range,
    /// no repeats); `label` names it in the messages.
    static SharedSet makeIndexSet(ExampleIndexSet set, uint64_t numExamples, const std::string &label);
    /// Non-empty, not "train" or "test", only ASCII letters, digits, '-', '.' and '_'.
    static void validateValidationName(const std::string &name);

    const DatasetId &getDatasetId() const { return datasetId; }
    uint64_t getNumExamples() const { return numExamples; }
    const ExampleIndexSet &getTrain() const { return *train; }
    const SharedSet &getSharedTrain() const { return train; }
    const ExampleIndexSet &getTest() const { return *test; }
    const SharedSet &getSharedTest() const { return test; }
    const std::string &getDefaultValidationName() const { return defaultValidationName; }
    bool hasExplicitTest() const { return explicitTest; }
    /// std::out_of_range for an unknown name.
    const SharedSet &getSharedValidation(const std::string &name) const;
    const ExampleIndexSet &getValidation(const std::string &name) const { return *getSharedValidation(name); }
    std::vector<std::string> getValidationNames() const;
    /// A copy whose default population is `name` (and whose test set, without an explicit one).
    DatasetSplitManifest withDefaultValidation(const std::string &name) const;

    /// Throws std::runtime_error when the dataset's identity or row count differs (identity first).
    void validateAgainst(const NamedDataset &dataset) const;
    bool operator==(const DatasetSplitManifest &other) const;

    /// Replaces `path` atomically (temporary file, fsync, rename, folder fsync).
    void save(const std::filesystem::path &path) const;
    static DatasetSplitManifest load(const std::filesystem::path &path);

   private:
    DatasetId datasetId;
    uint64_t numExamples;
    SharedSet train;
    std::map<std::string, SharedSet> validations;
    std::string defaultValidationName;
    SharedSet test;
    bool explicitTest = false;
};

}  // namespace Vexa
