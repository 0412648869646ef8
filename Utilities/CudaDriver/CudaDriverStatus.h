// Status-check traits of the CUDA driver (CUresult); see StatusCheck.h. The driver's failure text
// is its error name and description, without the numeric code.
#pragma once

#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/Common/StatusCheck.h"

#include <cuda.h>

namespace VexaImplementation {

template <>
struct StatusTraits<CUresult> {
    static constexpr CUresult success = CUDA_SUCCESS;
    /// "<name or <unknown>>: <description or <no description>>", from the driver's own texts.
    static StatusText describe(CUresult status);
    static std::string cleanupDetail(CUresult status);
};

}  // namespace VexaImplementation
