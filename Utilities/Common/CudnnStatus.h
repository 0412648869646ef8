// Status-check traits of cuDNN; see StatusCheck.h.
#pragma once

#include "Utilities/Common/StatusCheck.h"

#include <cudnn.h>

namespace VexaImplementation {

template <>
struct StatusTraits<cudnnStatus_t> {
    static constexpr cudnnStatus_t success = CUDNN_STATUS_SUCCESS;
    // cuDNN has one text per status, its name; the description is the last error message, if any.
    static StatusText describe(cudnnStatus_t status) {
        const char *name = cudnnGetErrorString(status);
        return StatusText{name != nullptr ? name : "CUDNN_UNKNOWN_STATUS", static_cast<long long>(status),
                          std::nullopt};
    }
    static std::string cleanupDetail(cudnnStatus_t status) {
        const char *name = cudnnGetErrorString(status);
        return name != nullptr ? name : "<no detail>";
    }
};

}  // namespace VexaImplementation
