// Status-check traits of cuBLAS and cuBLASLt (both return cublasStatus_t); see StatusCheck.h.
#pragma once

#include "Utilities/Common/StatusCheck.h"

#include <cublas_api.h>

namespace VexaImplementation {

template <>
struct StatusTraits<cublasStatus_t> {
    static constexpr cublasStatus_t success = CUBLAS_STATUS_SUCCESS;
    static StatusText describe(cublasStatus_t status) {
        const char *name = cublasGetStatusName(status);
        const char *description = cublasGetStatusString(status);
        return StatusText{name != nullptr ? name : "CUBLAS_STATUS_UNKNOWN", static_cast<long long>(status),
                          description != nullptr ? description : "<no description>"};
    }
    static std::string cleanupDetail(cublasStatus_t status) {
        return "cuBLAS status " + std::to_string(static_cast<int>(status));
    }
};

}  // namespace VexaImplementation
