// Asking whether a GPU has failed for good, without touching any stream's or thread's errors.
#pragma once

#include "Utilities/Common/Event.h"

#include <cuda_runtime.h>

#include <cstdint>

namespace VexaImplementation {

/// A device that has failed (an illegal address in a kernel, say) reports the failure to every later
/// call and runs no more work: a host thread waiting for such work would wait for ever. The probe is
/// an event that is never recorded, so asking it takes no pending error from a stream (as
/// cudaStreamQuery would) and waits for nothing.
class DeviceFailureProbe {
   public:
    /// Made while the device is healthy: a failed device refuses to create the event.
    explicit DeviceFailureProbe(int32_t gpuNum) : event(gpuNum, false, false) {}

    /// The failed device's error, or cudaSuccess while it is healthy.
    cudaError_t failure() const {
        const cudaError_t status = cudaEventQuery(event);
        return status == cudaErrorNotReady ? cudaSuccess : status;
    }
    int32_t getGpuNum() const { return event.getGpuNum(); }

   private:
    Event event;
};

}  // namespace VexaImplementation
