// See DeviceDatasetSessionDescription.h.
#include "DeepLearning/Api/Data/DeviceDatasetSessionDescription.h"

#include "DeepLearning/Api/Data/TrainingData.h"

namespace Vexa {

// Bundles a session's split manifest, batch policy, field requirements and window cache mode into
// one value that owns its copies; the training data overload collects its arguments and forwards
// here.
DeviceDatasetSessionDescription describeDeviceDatasetSession(
    const DatasetSplitManifest &splitManifest, const BatchPolicy &batchPolicy,
    const std::map<uint64_t, DatasetFieldMaterializationRequirement> &fieldRequirements,
    WindowedDeviceCache windowedDeviceCache) {
    return DeviceDatasetSessionDescription{splitManifest, batchPolicy, fieldRequirements, windowedDeviceCache};
}

DeviceDatasetSessionDescription describeDeviceDatasetSession(
    const TrainingData &trainingData, const std::map<uint64_t, DatasetFieldMaterializationRequirement> &fieldRequirements) {
    // Only the cache mode is taken from the access policy; the field requirements come from the
    // caller.
    return describeDeviceDatasetSession(trainingData.getSplitManifest(), trainingData.getBatchPolicy(), fieldRequirements,
                                        trainingData.getAccessPolicy().windowedDeviceCache);
}

}  // namespace Vexa
