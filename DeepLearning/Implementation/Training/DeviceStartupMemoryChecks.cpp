// Start-up memory checks; see DeviceStartupMemoryChecks.h.
#include "DeepLearning/Implementation/Training/DeviceStartupMemoryChecks.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"

#include <cuda_runtime_api.h>

#include <array>
#include <cctype>
#include <string_view>

namespace VexaImplementation {

// Measures free GPU memory, holds a finished start-up to the reserve, and classifies the failures
// that stop one. A reserve failure is thrown as a typed error, which the classifier recognises by
// type; errors from elsewhere are recognised by their text. The disposition function then turns
// model counts into wait, retry or fail, and the retry path drains the device first. Nothing is
// stored here: the state in play is the CUDA runtime's pending error, and functions that touch a
// device switch to it through a ScopedGpu for their own scope.
DeviceStartupInsufficientMemoryError::~DeviceStartupInsufficientMemoryError() = default;
DeviceStartupSafetyReserveError::~DeviceStartupSafetyReserveError() = default;

namespace {

// The spellings of a device memory failure in the texts of CUDA, the math libraries and the
// library's own allocators. A bare "out of memory" is deliberately absent: host allocators say it
// too, and waiting for a GPU model to be released cannot cure a host shortage.
constexpr std::array<std::string_view, 9> startupMemoryFailureSpellings = {
    "gpu out of memory",           "launch failed: out of memory", "cudaerrormemoryallocation",
    "cuda_error_out_of_memory",    "cublas_status_alloc_failed",   "cusparse_status_alloc_failed",
    "cudnn_status_alloc_failed",   "insufficient_device_memory",   "insufficient device memory",
};

// Matches by substring after lowering a copy of the text, so a spelling added to the table must
// itself be lower case or it can never match. For example, "CUDA_ERROR_OUT_OF_MEMORY" is found,
// while a plain "out of memory" is not.
bool messageLooksLikeStartupMemoryFailure(const std::string &message) {
    std::string lowered = message;
    // The cast to unsigned char matters for bytes above 127: passing a negative char to
    // std::tolower is undefined.
    for (char &character : lowered)
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    for (std::string_view spelling : startupMemoryFailureSpellings)
        if (lowered.find(spelling) != std::string::npos)
            return true;
    return false;
}

}  // namespace

uint64_t queryDeviceStartupAvailableBytes(int32_t deviceNum) {
    ScopedGpu onDevice(deviceNum);
    size_t freeBytes = 0;
    size_t totalBytes = 0;
    const cudaError_t status = cudaMemGetInfo(&freeBytes, &totalBytes);
    if (status != cudaSuccess) {
        const char *description = cudaGetErrorString(status);
        throw std::runtime_error(std::string("device_startup_memory_query_failed:") +
                                 (description != nullptr ? description : "<no description>"));
    }
    return freeBytes;
}

void enforceDeviceStartupSafetyReserve(int32_t deviceNum, std::optional<uint64_t> availableBytes) {
    // Presence decides, not the value: a measured 0 is taken as no free memory and fails below,
    // without a query.
    const uint64_t freeBytes = availableBytes.has_value() ? *availableBytes : queryDeviceStartupAvailableBytes(deviceNum);
    // The bound is inclusive: 2147483648 free bytes pass, 2147483647 throw.
    if (freeBytes >= deviceStartupSafetyReserveBytes)
        return;
    // This text contains none of the listed spellings, so the failure is recognised by its type;
    // rethrowing it as a plain runtime_error would lose that.
    throw DeviceStartupSafetyReserveError(
        "Device startup out of memory: model startup would leave less than Vexa's required GPU memory safety "
        "reserve device=" +
            std::to_string(deviceNum) + " available_bytes=" + std::to_string(freeBytes) +
            " required_unused_bytes=" + std::to_string(deviceStartupSafetyReserveBytes),
        freeBytes, deviceStartupSafetyReserveBytes);
}

void clearDeviceStartupCudaErrorState(int32_t deviceNum) noexcept {
    try {
        ScopedGpu onDevice(deviceNum);
        (void)cudaGetLastError();
    } catch (...) {
        // Clearing is best effort: a device that cannot even be switched to fails the start-up's
        // own work, which reports it properly.
    }
}

void requireCleanDeviceStartupCudaErrorState(int32_t deviceNum) {
    ScopedGpu onDevice(deviceNum);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

void prepareDeviceForEmptyStartupRetry(int32_t deviceNum) {
    ScopedGpu onDevice(deviceNum);
    // Synchronising comes before the clear at the end because it can itself report an error left
    // by earlier asynchronous work, which would otherwise stay pending into the retry.
    const cudaError_t status = cudaDeviceSynchronize();
    if (status != cudaSuccess) {
        const StatusText text = StatusTraits<cudaError_t>::describe(status);
        // The status name helps the classification: cudaErrorMemoryAllocation matches once
        // lowered, where the description "out of memory" alone would not.
        const std::string message = "device_startup_empty_retry_synchronize_failed with " + text.name + " (" +
                                    std::to_string(static_cast<long long>(status)) + "): " + *text.description;
        if (!messageLooksLikeStartupMemoryFailure(message))
            throw std::runtime_error(message);
    }
    (void)cudaGetLastError();
}

DeviceStartupMemoryFailureDisposition decideDeviceStartupMemoryFailureDisposition(uint64_t loadedModelCount,
                                                                                  uint64_t retryableLoadedModelCount,
                                                                                  bool emptyRetryAttempted) {
    // Waiting takes precedence, even after an empty retry: with 2 models loaded and 1 retryable,
    // the answer is to wait.
    if (retryableLoadedModelCount > 0)
        return DeviceStartupMemoryFailureDisposition::WaitForModelRelease;
    // With 1 loaded and 0 retryable the device is not empty and no release is expected, so the
    // result is Fail; 0 loaded gives one retry, then Fail.
    if (loadedModelCount == 0 && !emptyRetryAttempted)
        return DeviceStartupMemoryFailureDisposition::RetryOnEmptyDevice;
    return DeviceStartupMemoryFailureDisposition::Fail;
}

bool isDeviceStartupMemoryFailure(const std::exception_ptr &failure) noexcept {
    if (!failure)
        return false;
    try {
        // Rethrowing is how an exception_ptr is inspected; the typed handler must stay ahead of
        // std::exception, its base, which would otherwise catch it first.
        std::rethrow_exception(failure);
    } catch (const DeviceStartupInsufficientMemoryError &) {
        return true;
    } catch (const std::exception &error) {
        // Lowering the text copies it and may throw; an exception escaping this noexcept function
        // would terminate the program.
        try {
            return messageLooksLikeStartupMemoryFailure(error.what());
        } catch (...) {
            return false;
        }
    } catch (...) {
        return false;
    }
}

}  // namespace VexaImplementation
