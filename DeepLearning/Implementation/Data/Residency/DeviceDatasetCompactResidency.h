// The steps of the storage selection shared by its two forms, and the compact form: the compact copy
// of a file dataset's records, ragged values and window sources, served by the resident file session.
#pragma once

#include "DeepLearning/Api/Data/DeviceDatasetResidency.h"
#include "DeepLearning/Api/Data/DeviceDatasetSessionDescription.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetStorageSelection.h"

#include <chrono>
#include <optional>
#include <string>

namespace VexaImplementation {

double secondsSince(std::chrono::steady_clock::time_point start);
/// The lease's flags, and the available bytes: the caller's figure, else the measured headroom.
void fillLeaseFigures(Vexa::DeviceDatasetStorageReport &report, const Vexa::DeviceDatasetLease &lease,
                      std::optional<uint64_t> availableBytes);

/// Tries the full field set (direct fields too) and then the mandatory one, unless the mode is
/// StrictWindowedOnly or the two are equal. On failure the report holds the reason (an admission
/// refusal names the ragged or windowed dataset), the mandatory set's required bytes and the
/// available bytes, and nothing is returned. Estimate failures and a required window cache that
/// cannot be enabled throw.
std::optional<Vexa::DeviceDatasetStorageSelection> compactResidency(
    const std::shared_ptr<Vexa::BatchSession> &sourceSession, const Vexa::TrainingData &trainingData,
    const Vexa::DatasetMaterializationDescription &description, const Vexa::DeviceDatasetSessionDescription &sessionDescription,
    TensorPlacement placement, uint64_t batchQueueDepth, std::optional<uint64_t> availableBytes,
    const std::string &datasetName, std::chrono::steady_clock::time_point start, Vexa::DeviceDatasetStorageReport &report);

}  // namespace VexaImplementation
