// The one status-check family for every foreign API (CUDA runtime and driver, cuBLAS(Lt), cuDNN,
// cuSPARSE, NVRTC, nvJitLink): a call whose status is not its API's success value throws
// std::runtime_error "<file>:<line>: <call as written> failed with <status text>".
#pragma once

#include <cuda_runtime_api.h>

#include <optional>
#include <string>

namespace VexaImplementation {

/// How one failed status reads: "<name>", then " (<code>)" when the API's text carries the numeric
/// code, then ": <description>" when the API has one.
struct StatusText {
    std::string name;
    std::optional<long long> code;
    std::optional<std::string> description;
};

/// Specialised once per status type (this header: cudaError_t; the others in <Api>Status.h):
///   static constexpr Status success;
///   static StatusText describe(Status status);         // the text of a thrown failure
///   static std::string cleanupDetail(Status status);   // the detail of a cleanup line
template <typename Status>
struct StatusTraits;

/// Throws std::runtime_error "<file>:<line>: <callText> failed with <status text>".
[[noreturn]] void throwStatusFailure(const char *file, int line, const char *callText, const StatusText &status);

/// The cleanup-line twin for destructors: prints "Vexa resource cleanup failure [owner] operation:
/// detail" on standard error and returns. Never throws.
void reportStatusFailure(const char *owner, const char *operation, const std::string &detail) noexcept;

template <typename Status>
inline bool statusSucceeded(Status status) {
    return status == StatusTraits<Status>::success;
}

template <typename Status>
[[noreturn]] void throwFailedStatus(Status status, const char *file, int line, const char *callText) {
    throwStatusFailure(file, line, callText, StatusTraits<Status>::describe(status));
}

/// Returns whether `status` is success; otherwise prints the cleanup line and returns false.
template <typename Status>
bool checkStatusNoThrow(Status status, const char *owner, const char *operation) noexcept {
    if (statusSucceeded(status)) [[likely]]
        return true;
    try {
        reportStatusFailure(owner, operation, StatusTraits<Status>::cleanupDetail(status));
    } catch (...) {
        reportStatusFailure(owner, operation, "<no detail>");
    }
    return false;
}

template <>
struct StatusTraits<cudaError_t> {
    static constexpr cudaError_t success = cudaSuccess;
    static StatusText describe(cudaError_t status) {
        const char *name = cudaGetErrorName(status);
        const char *description = cudaGetErrorString(status);
        return StatusText{name != nullptr ? name : "cudaErrorUnknown", static_cast<long long>(status),
                          description != nullptr ? description : "<no description>"};
    }
    static std::string cleanupDetail(cudaError_t status) {
        const char *description = cudaGetErrorString(status);
        return description != nullptr ? description : "<no detail>";
    }
};

}  // namespace VexaImplementation

/// Runs `call` once and throws the failure text when its status is not the API's success value.
#define VEXA_CHECK_STATUS(call)                                                                 \
    do {                                                                                        \
        const auto vexaStatus = (call);                                                         \
        if (!::VexaImplementation::statusSucceeded(vexaStatus)) [[unlikely]]                    \
            ::VexaImplementation::throwFailedStatus(vexaStatus, __FILE__, __LINE__, #call);     \
    } while (0)

/// The destructor twin: runs `call` once; on failure prints the cleanup line for `owner` and
/// `operation` and yields false. Never throws.
#define VEXA_CHECK_STATUS_NOTHROW(call, owner, operation) \
    ::VexaImplementation::checkStatusNoThrow((call), (owner), (operation))
