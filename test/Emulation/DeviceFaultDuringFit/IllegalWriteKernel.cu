#include "IllegalWriteKernel.h"

#include <VexaPlatform/KernelLaunch.h>

namespace DeviceFaultDuringFit {

namespace {
__global__ void writeThrough(int *address) { *address = 1; }
}  // namespace

void launchIllegalWrite(cudaStream_t stream) {
    // Low addresses are never mapped, on a GPU or in the emulated device.
    vexaLaunch(writeThrough, dim3(1), dim3(1), 0, stream, reinterpret_cast<int *>(64));
}

}  // namespace DeviceFaultDuringFit
