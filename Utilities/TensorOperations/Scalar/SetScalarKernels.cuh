// Device code of the scalar stores.
#pragma once

namespace VexaImplementation {

/// dest_d[0] = first, then dest_d[1] = second. Launched as one thread.
__global__ void setInt64PairKernel(long *dest_d, long first, long second) {
    dest_d[0] = first;
    dest_d[1] = second;
}

}  // namespace VexaImplementation
