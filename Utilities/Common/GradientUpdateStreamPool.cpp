// Gradient-update stream rotation; see GradientUpdateStreamPool.h.
#include "Utilities/Common/GradientUpdateStreamPool.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <cstdio>

namespace VexaImplementation {

Stream GradientUpdateStreamPool::getNext() {
    // Held for the whole call, so two layers asking at once cannot both create the last stream or
    // take the same turn.
    std::lock_guard<std::mutex> lock(mutex);
    const uint32_t numGpus = MachineEvaluator::instance().getNumGpus();
    if (deviceNum >= numGpus) {
        std::printf("Error: trying to get a gradient-update stream for gpu %d but there are only %d gpus\n",
                    (int)deviceNum, (int)numGpus);
        std::fflush(stdout);
    }
    VEXA_CHECK(deviceNum < numGpus);
    // nextIndex stays 0 while the pool fills, so rotation begins with the oldest stream: calls 1
    // to 3 create, call 4 returns streams[0], call 6 streams[2], call 7 streams[0] again.
    if (streams.size() < numStreams) {
        streams.emplace_back((int32_t)deviceNum);
        return streams.back();
    }
    Stream next = streams[nextIndex];
    nextIndex = (nextIndex + 1) % numStreams;
    return next;
}

uint32_t GradientUpdateStreamPool::getNumAllocatedStreams() {
    std::lock_guard<std::mutex> lock(mutex);
    return (uint32_t)streams.size();
}

}  // namespace VexaImplementation
