// What the device-resident memory estimates need to know about the session a resident dataset will
// serve: its splits, its batch size, the fields it materialises and its window cache policy.
#pragma once

#include "DeepLearning/Api/Data/BatchPolicy.h"
#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/DeviceDatasetStorage.h"

#include <cstdint>
#include <map>
#include <string>

namespace Vexa {

class TrainingData;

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
/// The training data's manifest, batch policy and windowed device cache mode with `fieldRequirements`.
DeviceDatasetSessionDescription describeDeviceDatasetSession(
    const TrainingData &trainingData, const std::map<uint64_t, DatasetFieldMaterializationRequirement> &fieldRequirements);

}  // namespace Vexa
