// The side streams that the trainable layers of one GPU share for their gradient updates.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <deque>
#include <mutex>

namespace VexaImplementation {

/// Three streams of one GPU, created on demand and then handed out in rotation. Shared by the
/// layers that hold it; the streams are released with the pool and their last copies.
class GradientUpdateStreamPool {
   public:
    explicit GradientUpdateStreamPool(uint32_t deviceNum) : deviceNum(deviceNum) {}

    uint32_t getDeviceNum() const { return deviceNum; }
    /// The first three calls create a stream each; later calls cycle through them.
    Stream getNext();
    uint32_t getNumAllocatedStreams();

   private:
    static constexpr uint32_t numStreams = 3;

    uint32_t deviceNum;
    std::mutex mutex;
    std::deque<Stream> streams;
    uint32_t nextIndex = 0;
};

}  // namespace VexaImplementation
