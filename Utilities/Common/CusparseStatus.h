// Status-check traits of cuSPARSE; see StatusCheck.h.
#pragma once

#include "Utilities/Common/StatusCheck.h"

#include <cusparse.h>

namespace VexaImplementation {

template <>
struct StatusTraits<cusparseStatus_t> {
    static constexpr cusparseStatus_t success = CUSPARSE_STATUS_SUCCESS;
    static StatusText describe(cusparseStatus_t status) {
        const char *name = cusparseGetErrorName(status);
        const char *description = cusparseGetErrorString(status);
        return StatusText{name != nullptr ? name : "CUSPARSE_STATUS_UNKNOWN", static_cast<long long>(status),
                          description != nullptr ? description : "<no description>"};
    }
    static std::string cleanupDetail(cusparseStatus_t status) {
        const char *description = cusparseGetErrorString(status);
        return description != nullptr ? description : "<no detail>";
    }
};

}  // namespace VexaImplementation
