// The process-wide pool of side streams that expression stages use for work beside the main stream.
#pragma once

#include "Utilities/Common/Stream.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace VexaImplementation {

/// Eight static streams per GPU of the machine, built together on first use and handed out in turn.
/// Callers never destroy them; they live until process exit.
class HelperStreamPool {
   public:
    static constexpr uint32_t kStreamsPerGpu = 8;

    /// One of `gpuNum`'s pooled streams, taken in turn (lock-free: one atomic increment), so
    /// concurrent callers spread over the eight. A GPU number the machine lacks is a failed check.
    static Stream &getNextHelperStream(uint32_t gpuNum);

   private:
    struct PerGpu {
        std::array<Stream, kStreamsPerGpu> streams;
        std::atomic<uint32_t> next{0};
    };

    static HelperStreamPool &instance();
    void ensureInitialized();

    std::once_flag initialized_;
    std::vector<std::unique_ptr<PerGpu>> per_gpu_;
};

}  // namespace VexaImplementation
