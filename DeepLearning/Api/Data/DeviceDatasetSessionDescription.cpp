// See DeviceDatasetSessionDescription.h.
#include "DeepLearning/Api/Data/DeviceDatasetSessionDescription.h"

#include "DeepLearning/Api/Data/TrainingData.h"

#include <stdexcept>

namespace Vexa {

std::string windowedDeviceCacheName(WindowedDeviceCache cache) {
    switch (cache) {
        case WindowedDeviceCache::Off: return "off";
        case WindowedDeviceCache::Auto: return "auto";
        case WindowedDeviceCache::Required: return "required";
    }
    throw std::runtime_error("Unknown WindowedDeviceCache value.");
}

WindowedDeviceCache windowedDeviceCacheFromName(std::string_view name) {
    if (name == "off") return WindowedDeviceCache::Off;
    if (name == "auto") return WindowedDeviceCache::Auto;
    if (name == "required") return WindowedDeviceCache::Required;
    throw std::runtime_error("windowed_device_cache must be one of: 'off', 'auto', 'required'.");
}

DeviceDatasetSessionDescription describeDeviceDatasetSession(
    const DatasetSplitManifest &splitManifest, const BatchPolicy &batchPolicy,
    const std::map<uint64_t, DatasetFieldMaterializationRequirement> &fieldRequirements,
    WindowedDeviceCache windowedDeviceCache) {
    return DeviceDatasetSessionDescription{splitManifest, batchPolicy, fieldRequirements, windowedDeviceCache};
}

DeviceDatasetSessionDescription describeDeviceDatasetSession(
    const TrainingData &trainingData, const std::map<uint64_t, DatasetFieldMaterializationRequirement> &fieldRequirements,
    WindowedDeviceCache windowedDeviceCache) {
    return describeDeviceDatasetSession(trainingData.getSplitManifest(), trainingData.getBatchPolicy(), fieldRequirements,
                                        windowedDeviceCache);
}

}  // namespace Vexa
