// See DeviceDatasetCompactResidency.h.
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetCompactResidency.h"

namespace VexaImplementation {

std::optional<Vexa::DeviceDatasetStorageSelection> compactResidency(
    const std::shared_ptr<Vexa::BatchSession> &, const Vexa::TrainingData &, const Vexa::DatasetMaterializationDescription &,
    const Vexa::DeviceDatasetSessionDescription &, TensorPlacement, uint64_t, std::optional<uint64_t>, const std::string &,
    std::chrono::steady_clock::time_point start, Vexa::DeviceDatasetStorageReport &report) {
    report.reason = "device_dataset_materialization_failed:compact file residency is not available yet";
    report.materializationSeconds = secondsSince(start);
    return std::nullopt;
}

}  // namespace VexaImplementation
