// Where the run-time extent (live value count) of a ragged value is read.
#pragma once

#include <cstdint>

namespace VexaImplementation {

enum class RaggedRuntimeExtentSource : uint8_t {
    /// A device carrier of batch + 1 row offsets.
    DEVICE_OFFSETS = 0,
    /// A device counter of active values.
    DEVICE_ACTIVE_COUNT = 1,
    /// An extent known on the host.
    HOST_EXTENT = 2,
};

}  // namespace VexaImplementation
