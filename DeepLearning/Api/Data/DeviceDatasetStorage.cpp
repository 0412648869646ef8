// See DeviceDatasetStorage.h.
#include "DeepLearning/Api/Data/DeviceDatasetStorage.h"

#include <stdexcept>

namespace Vexa {

// Converts the two storage settings to and from their text names. Parsing matches the whole string
// and throws for anything unlisted. For a value outside the enumerators the naming functions
// differ: this one returns a placeholder, while the window cache one throws.
const char *deviceDatasetStorageName(DeviceDatasetStorage storage) {
    switch (storage) {
        case DeviceDatasetStorage::Off: return "off";
        case DeviceDatasetStorage::BestEffort: return "best_effort";
        case DeviceDatasetStorage::Strict: return "strict";
        case DeviceDatasetStorage::StrictWindowedOnly: return "strict_windowed_only";
    }
    // Reached by a value such as 7 cast to the enum. The parser below rejects this text, so it
    // does not round-trip.
    return "unknown";
}

DeviceDatasetStorage deviceDatasetStorageFromName(std::string_view name) {
    if (name == "off") return DeviceDatasetStorage::Off;
    // Alternative spellings are not preserved: "bestEffort" is written back as "best_effort".
    if (name == "best_effort" || name == "best-effort" || name == "bestEffort") return DeviceDatasetStorage::BestEffort;
    if (name == "strict") return DeviceDatasetStorage::Strict;
    if (name == "strict_windowed_only" || name == "strict-windowed-only" || name == "strictWindowedOnly")
        return DeviceDatasetStorage::StrictWindowedOnly;
    throw std::runtime_error("device_storage must be one of: 'best_effort', 'strict', 'strict_windowed_only', 'off'.");
}

std::string windowedDeviceCacheName(WindowedDeviceCache cache) {
    switch (cache) {
        case WindowedDeviceCache::Off: return "off";
        case WindowedDeviceCache::Auto: return "auto";
        case WindowedDeviceCache::Required: return "required";
    }
    // Reached only by a value outside the enumerators, such as 3 cast to the enum.
    throw std::runtime_error("Unknown WindowedDeviceCache value.");
}

WindowedDeviceCache windowedDeviceCacheFromName(std::string_view name) {
    if (name == "off") return WindowedDeviceCache::Off;
    if (name == "auto") return WindowedDeviceCache::Auto;
    if (name == "required") return WindowedDeviceCache::Required;
    throw std::runtime_error("windowed_device_cache must be one of: 'off', 'auto', 'required'.");
}

}  // namespace Vexa
