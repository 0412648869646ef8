// What the device-resident memory estimates need to know about the session a resident dataset will
// serve: its splits, its batch size, the fields it materialises and its window cache policy.
#pragma once

#include "DeepLearning/Api/Data/BatchPolicy.h"
#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace Vexa {

class TrainingData;

/// Whether a file-backed resident session keeps its window sources in the persisting L2 cache.
enum class WindowedDeviceCache : uint32_t { Off = 0, Auto = 1, Required = 2 };

/// "off", "auto" or "required"; throws std::runtime_error for any other value.
std::string windowedDeviceCacheName(WindowedDeviceCache cache);
/// Accepts exactly "off", "auto" and "required"; throws std::runtime_error otherwise.
WindowedDeviceCache windowedDeviceCacheFromName(std::string_view name);

struct DeviceDatasetSessionDescription {
    DatasetSplitManifest splitManifest;
    BatchPolicy batchPolicy;
    std::map<uint64_t, DatasetFieldMaterializationRequirement> fieldRequirements;
    WindowedDeviceCache windowedDeviceCache = WindowedDeviceCache::Auto;
};

DeviceDatasetSessionDescription describeDeviceDatasetSession(
    const DatasetSplitManifest &splitManifest, const BatchPolicy &batchPolicy,
    const std::map<uint64_t, DatasetFieldMaterializationRequirement> &fieldRequirements,
    WindowedDeviceCache windowedDeviceCache);
/// The training data's manifest and batch policy with `fieldRequirements` and `windowedDeviceCache`.
DeviceDatasetSessionDescription describeDeviceDatasetSession(
    const TrainingData &trainingData, const std::map<uint64_t, DatasetFieldMaterializationRequirement> &fieldRequirements,
    WindowedDeviceCache windowedDeviceCache);

}  // namespace Vexa
