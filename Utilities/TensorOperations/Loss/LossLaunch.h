// The launch frame shared by the loss launchers: the element-wise grain and the device switch.
#pragma once

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace VexaLossLaunch {

/// Element-wise loss kernels: 256 threads, 4 elements each 256 apart, 1024 elements per block.
inline constexpr uint32_t kThreads = 256;
inline constexpr uint32_t kElementsPerBlock = 1024;

/// Blocks covering `elements` at 1024 per block; refuses a count whose grid exceeds CUDA's limit.
inline uint32_t elementWiseBlocks(uint64_t elements, const char *operation) {
    const uint64_t blocks = (elements + kElementsPerBlock - 1) / kElementsPerBlock;
    if (blocks > 0x7FFFFFFFull)
        throw std::invalid_argument(std::string(operation) + ": " + std::to_string(elements) +
                                    " elements exceed the largest grid of one launch.");
    return static_cast<uint32_t>(blocks);
}

}  // namespace VexaLossLaunch
