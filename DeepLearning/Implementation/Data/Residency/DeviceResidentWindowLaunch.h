// The grouped launchers of the window kernel, instantiated per plan layout and mode.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace VexaImplementation::DeviceResidentWindow {

/// One launch: device pointers and the window's extents. `source` may be null in mask mode.
struct WindowLaunch {
    const unsigned char *source;
    uint64_t sourceBytes;
    const void *rowPlans;
    unsigned char *destination;
    uint64_t logicalRows, windowLength, sourceStepBytes, padWord;
    uint32_t *rowErrorWord;
};

/// Picks the row-count and extent widths and the rows per block for plan layout `RowPlanT` and the
/// mode, launches and checks.
template <typename RowPlanT, bool WriteMask>
void launchForLayout(const WindowLaunch &launch, uint64_t rowBytes, uint32_t rowsPerCta, cudaStream_t stream);

}  // namespace VexaImplementation::DeviceResidentWindow
