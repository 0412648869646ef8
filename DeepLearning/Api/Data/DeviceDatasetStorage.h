// The user's choices of where a training dataset lives: whether it must, may or must not be made
// resident on the GPU, and whether its window sources may be pinned in the GPU's persisting L2 cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Vexa {

/// Off never tries; BestEffort falls back to the file-backed session on any failure; Strict throws
/// instead of falling back; StrictWindowedOnly is Strict restricted to the compact copy of a file
/// dataset with windowed fields and its mandatory field set.
enum class DeviceDatasetStorage : uint32_t { Off = 0, BestEffort = 1, Strict = 2, StrictWindowedOnly = 3 };

/// "off", "best_effort", "strict", "strict_windowed_only"; "unknown" for any other value.
const char *deviceDatasetStorageName(DeviceDatasetStorage storage);
/// Accepts "off"; "best_effort", "best-effort", "bestEffort"; "strict"; "strict_windowed_only",
/// "strict-windowed-only", "strictWindowedOnly" (whole string, case-sensitive). Anything else throws
/// std::runtime_error.
DeviceDatasetStorage deviceDatasetStorageFromName(std::string_view name);

/// Whether a file-backed resident session keeps its window sources in the persisting L2 cache.
enum class WindowedDeviceCache : uint32_t { Off = 0, Auto = 1, Required = 2 };

/// "off", "auto" or "required"; throws std::runtime_error for any other value.
std::string windowedDeviceCacheName(WindowedDeviceCache cache);
/// Accepts exactly "off", "auto" and "required"; throws std::runtime_error otherwise.
WindowedDeviceCache windowedDeviceCacheFromName(std::string_view name);

}  // namespace Vexa
