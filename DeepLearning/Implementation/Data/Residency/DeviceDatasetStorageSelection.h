// Where a training dataset lives while it trains: at training start the executor asks whether the
// dataset can be served from GPU memory. The answer is either a device-resident batch session over
// a resident copy of the dataset (a canonical snapshot of every field, or the compact copy of a file
// dataset's records, ragged values and window sources) or the file-backed session unchanged, with a
// report that says what was done and why. The decision is reported, never logged; only the strict
// storage modes turn a failure into an exception.
#pragma once

#include "DeepLearning/Api/Data/BatchSession.h"
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/DeviceDatasetStorage.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Vexa {

/// What the storage selection did. `reason` is empty after a snapshot residency, the compact reason
/// code after a compact residency, and a failure code otherwise.
struct DeviceDatasetStorageReport {
    DeviceDatasetStorage requested = DeviceDatasetStorage::Off;
    bool attempted = false;
    bool used = false;
    std::string reason;
    uint64_t examples = 0;
    uint64_t requiredBytes = 0;
    uint64_t availableBytesAfterModelPlacement = 0;
    uint64_t residentBytes = 0;
    bool cacheHit = false;
    bool joinedConstruction = false;
    bool constructed = false;
    double materializationSeconds = 0.0;
    WindowedDeviceCache windowL2Policy = WindowedDeviceCache::Auto;
    // The window L2 summary of a compact residency; zero otherwise.
    bool windowL2Attempted = false;
    bool windowL2Enabled = false;
    std::string windowL2Status;
    uint64_t windowL2Sources = 0;
    uint64_t windowL2EnabledSources = 0;
    uint64_t windowL2SourceBytes = 0;
    uint64_t windowL2BudgetBytes = 0;
    uint64_t windowL2MaxWindowBytes = 0;
    uint64_t windowL2ActiveHotBytes = 0;
    float windowL2HitRatio = 0.0f;
};

/// The session to train with and the report of the decision.
struct DeviceDatasetStorageSelection {
    std::shared_ptr<BatchSession> session;
    DeviceDatasetStorageReport report;
};

/// Decides, for the split manifest `splitManifest` of the training data, whether `sourceSession`
/// is replaced by a device-resident session on `placement` (a GPU) with `batchQueueDepth` queued
/// batch slots per split. `availableBytesAfterModelPlacement`, when given, replaces the measured free
/// device memory in admission. Under the strict modes any failure throws std::runtime_error; a null
/// session, a manifest of another dataset and compact estimate failures throw in every mode.
DeviceDatasetStorageSelection selectDeviceDatasetStorageSession(
    std::shared_ptr<BatchSession> sourceSession, const TrainingData &trainingData, const DatasetSplitManifest &splitManifest,
    VexaImplementation::TensorPlacement placement, uint64_t batchQueueDepth,
    std::optional<uint64_t> availableBytesAfterModelPlacement = std::nullopt);
/// The same over the training data's own split manifest.
DeviceDatasetStorageSelection selectDeviceDatasetStorageSession(
    std::shared_ptr<BatchSession> sourceSession, const TrainingData &trainingData,
    VexaImplementation::TensorPlacement placement, uint64_t batchQueueDepth,
    std::optional<uint64_t> availableBytesAfterModelPlacement = std::nullopt);

}  // namespace Vexa

namespace VexaImplementation {

/// The text of a strict failure: "device_dataset_storage=<mode> could not materialize
/// device-resident dataset", then ": <reason>", " required_bytes=N" and
/// " available_bytes_after_model_placement=N" when set, and always " required_unused_bytes=2147483648".
std::string strictFailure(const Vexa::DeviceDatasetStorageReport &report);

}  // namespace VexaImplementation
