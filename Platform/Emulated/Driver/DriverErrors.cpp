// cuGetErrorName and cuGetErrorString: the driver's own names and texts for every CUresult.
#include "Driver/DriverState.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// One row of the lookup table. Both strings are literals, so the pointers that cuGetErrorName and
// cuGetErrorString hand out need no freeing and stay valid as long as the library is loaded.
struct ErrorText {
    CUresult code;
    // The enumerator's own spelling, made by the macro below, which is what cuGetErrorName
    // returns.
    const char *name;
    // The readable sentence that cuGetErrorString returns. It plays no part in the lookup, so
    // rewording it affects only what callers print.
    const char *text;
};

// Builds a row from the enumerator and its text. The # operator turns the first argument into a
// string, so a name cannot drift from its code: VEXA_DRIVER_ERROR(CUDA_SUCCESS, "no error")
// becomes {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"}. The order of the three parts must match the
// fields of ErrorText.
#define VEXA_DRIVER_ERROR(code, text) {code, #code, text}

// Sorted by code.
constexpr ErrorText errorTexts[] = {
    VEXA_DRIVER_ERROR(CUDA_SUCCESS, "no error"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_VALUE, "invalid argument"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_OUT_OF_MEMORY, "out of memory"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NOT_INITIALIZED, "initialization error"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_DEINITIALIZED, "driver shutting down"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_PROFILER_DISABLED, "profiler disabled while using external profiling tool"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_PROFILER_NOT_INITIALIZED, "profiler not initialized: call cudaProfilerInitialize()"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_PROFILER_ALREADY_STARTED, "profiler already started"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_PROFILER_ALREADY_STOPPED, "profiler already stopped"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_STUB_LIBRARY, "CUDA driver is a stub library"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_CALL_REQUIRES_NEWER_DRIVER, "API call is not supported in the installed CUDA driver"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_DEVICE_UNAVAILABLE, "CUDA-capable device(s) is/are busy or unavailable"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NO_DEVICE, "no CUDA-capable device is detected"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_DEVICE, "invalid device ordinal"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_DEVICE_NOT_LICENSED, "device doesn't have valid Grid license"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_IMAGE, "device kernel image is invalid"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_CONTEXT, "invalid device context"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_CONTEXT_ALREADY_CURRENT, "context already current"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_MAP_FAILED, "mapping of buffer object failed"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_UNMAP_FAILED, "unmapping of buffer object failed"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_ARRAY_IS_MAPPED, "array is mapped"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_ALREADY_MAPPED, "resource already mapped"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NO_BINARY_FOR_GPU, "no kernel image is available for execution on the device"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_ALREADY_ACQUIRED, "resource already acquired"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NOT_MAPPED, "resource not mapped"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NOT_MAPPED_AS_ARRAY, "resource not mapped as array"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NOT_MAPPED_AS_POINTER, "resource not mapped as pointer"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_ECC_UNCORRECTABLE, "uncorrectable ECC error encountered"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_UNSUPPORTED_LIMIT, "limit is not supported on this architecture"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_CONTEXT_ALREADY_IN_USE, "exclusive-thread device already in use by a different thread"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_PEER_ACCESS_UNSUPPORTED, "peer access is not supported between these two devices"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_PTX, "a PTX JIT compilation failed"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_GRAPHICS_CONTEXT, "invalid OpenGL or DirectX context"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NVLINK_UNCORRECTABLE, "uncorrectable NVLink error detected during the execution"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_JIT_COMPILER_NOT_FOUND, "PTX JIT compiler library not found"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_UNSUPPORTED_PTX_VERSION, "the provided PTX was compiled with an unsupported toolchain."),
    VEXA_DRIVER_ERROR(CUDA_ERROR_JIT_COMPILATION_DISABLED, "PTX JIT compilation was disabled"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY, "the provided execution affinity is not supported"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_UNSUPPORTED_DEVSIDE_SYNC,
                      "the provided PTX contains unsupported call to cudaDeviceSynchronize"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_CONTAINED, "Invalid access of peer GPU memory over nvlink or a hardware error"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_SOURCE, "device kernel image is invalid"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_FILE_NOT_FOUND, "file not found"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND, "shared object symbol not found"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_SHARED_OBJECT_INIT_FAILED, "shared object initialization failed"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_OPERATING_SYSTEM, "OS call failed or operation not supported on this OS"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_HANDLE, "invalid resource handle"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_ILLEGAL_STATE, "the operation cannot be performed in the present state"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_LOSSY_QUERY, "attempted introspection would be semantically lossy"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NOT_FOUND, "named symbol not found"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NOT_READY, "device not ready"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_ILLEGAL_ADDRESS, "an illegal memory access was encountered"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "too many resources requested for launch"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_LAUNCH_TIMEOUT, "the launch timed out and was terminated"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING, "launch uses incompatible texturing mode"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED, "peer access is already enabled"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_PEER_ACCESS_NOT_ENABLED, "peer access has not been enabled"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE, "cannot set while device is active in this process"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_CONTEXT_IS_DESTROYED, "context is destroyed"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_ASSERT, "device-side assert triggered"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_TOO_MANY_PEERS, "peer mapping resources exhausted"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED,
                      "part or all of the requested memory range is already mapped"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED, "pointer does not correspond to a registered memory region"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_HARDWARE_STACK_ERROR, "hardware stack error"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_ILLEGAL_INSTRUCTION, "an illegal instruction was encountered"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_MISALIGNED_ADDRESS, "misaligned address"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_ADDRESS_SPACE, "operation not supported on global/shared address space"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_PC, "invalid program counter"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_LAUNCH_FAILED, "unspecified launch failure"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE, "too many blocks in cooperative launch"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_TENSOR_MEMORY_LEAK, "tensor memory not completely freed"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NOT_PERMITTED, "operation not permitted"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_NOT_SUPPORTED, "operation not supported"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_SYSTEM_NOT_READY, "system not yet initialized"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH,
                      "system has unsupported display driver / cuda driver combination"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE, "forward compatibility was attempted on non supported HW"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_MPS_CONNECTION_FAILED,
                      "MPS client failed to connect to the MPS control daemon or the MPS server"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_MPS_RPC_FAILURE,
                      "the remote procedural call between the MPS server and the MPS client failed"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_MPS_SERVER_NOT_READY, "MPS server is not ready to accept new MPS client requests"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_MPS_MAX_CLIENTS_REACHED,
                      "the hardware resources required to create MPS client have been exhausted"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_MPS_MAX_CONNECTIONS_REACHED,
                      "the hardware resources required to support device connections have been exhausted"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_MPS_CLIENT_TERMINATED, "the MPS client has been terminated by the server"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_CDP_NOT_SUPPORTED,
                      "is using CUDA Dynamic Parallelism, but the current configuration, like MPS, does not support it"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_CDP_VERSION_MISMATCH,
                      "unsupported interaction between different versions of CUDA Dynamic Parallelism"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED, "operation not permitted when stream is capturing"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_STREAM_CAPTURE_INVALIDATED, "operation failed due to a previous error during capture"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_STREAM_CAPTURE_MERGE, "operation would result in a merge of separate capture sequences"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_STREAM_CAPTURE_UNMATCHED, "capture was not ended in the same stream as it began"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_STREAM_CAPTURE_UNJOINED, "capturing stream has unjoined work"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_STREAM_CAPTURE_ISOLATION, "dependency created on uncaptured work in another stream"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_STREAM_CAPTURE_IMPLICIT,
                      "operation would make the legacy stream depend on a capturing blocking stream"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_CAPTURED_EVENT, "operation not permitted on an event last recorded in a capturing stream"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD,
                      "attempt to terminate a thread-local capture sequence from another thread"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_TIMEOUT, "wait operation timed out"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE,
                      "the graph update was not performed because it included changes which violated constraints "
                      "specific to instantiated graph update"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_EXTERNAL_DEVICE, "an async error has occured in external entity outside of CUDA"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_CLUSTER_SIZE, "a kernel launch error has occurred due to cluster misconfiguration"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_FUNCTION_NOT_LOADED,
                      "the function handle is not loaded when calling an API that requires a loaded function"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_RESOURCE_TYPE,
                      "one or more resources passed in are not valid resource types for the operation"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION,
                      "one or more resources are insufficient or non-applicable for the operation"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_KEY_ROTATION, "an error happened during the key rotation sequence"),
    VEXA_DRIVER_ERROR(CUDA_ERROR_UNKNOWN, "unknown error"),
};

#undef VEXA_DRIVER_ERROR

// Compares each row with the one before it, which is enough to prove the whole table ordered. It
// is constexpr so that the assertion below can run it during compilation, at no cost when the
// library loads.
constexpr bool sortedByCode() {
    // Starts at 1 because each step looks back at row i - 1.
    for (size_t i = 1; i < std::size(errorTexts); ++i) {
        // The comparison is >= and not >, so a repeated code fails as well as a misplaced one: 0,
        // 1, 2 passes, while 0, 2, 2 fails at i = 2. Each code therefore has exactly one row, and
        // the search in find has one possible answer.
        if (errorTexts[i - 1].code >= errorTexts[i].code) return false;
    }
    return true;
}
// A row added in the wrong place stops the build here. Without this check, std::lower_bound would
// have its precondition broken, and find could miss codes that are in the table.
static_assert(sortedByCode(), "the lookup is a binary search");

// Callers pass any integer as a CUresult; one outside the enumeration's range is not a value of the
// type, so codes are compared as integers and never loaded as the enumeration.
const ErrorText *find(int code) {
    // Gives the first row whose code is not less than the one sought, which need not be a match.
    // Code 2 lands on CUDA_ERROR_OUT_OF_MEMORY itself, but 9, which has no row, lands on the next
    // higher one, CUDA_ERROR_STUB_LIBRARY (34). A negative code lands on the first row.
    const auto found = std::lower_bound(std::begin(errorTexts), std::end(errorTexts), code,
                                        [](const ErrorText &entry, int value) { return static_cast<int>(entry.code) < value; });
    // The end test must come first, because a code above the last row, such as 1000, yields the
    // end iterator, which must not be dereferenced. The equality test then turns a landing on a
    // neighbouring row into null, so callers have to check the result before using it.
    return found != std::end(errorTexts) && static_cast<int>(found->code) == code ? found : nullptr;
}

// Reads the integer held in a CUresult by copying its bytes. The parameter is a reference on
// purpose: passing by value would itself load the enumeration, which is what this function exists
// to avoid.
int codeOf(const CUresult &error) {
    // The copy below takes sizeof(int) bytes from the enumeration. If the sizes differed, it would
    // read past the value or pick up only part of it.
    static_assert(sizeof(CUresult) == sizeof(int));
    // Needs no initial value, since the copy overwrites all of its bytes.
    int code;
    std::memcpy(&code, &error, sizeof(code));
    return code;
}

}  // namespace

namespace VexaEmulatedDriver {

// Turns a result of the runtime-style engine calls into the driver's code; the launch and
// occupancy calls pass their results through it. Runtime and driver share most of their numbers,
// so beyond the exceptions in the switch the number is kept if the table knows it: 0 becomes
// CUDA_SUCCESS and 719 becomes CUDA_ERROR_LAUNCH_FAILED.
CUresult driverResultOf(int runtimeError) {
    // The exceptions are handled before the lookup because 9, 12 and 98 are numbers of the runtime
    // alone. The table has no rows for them, so without these cases they would all come out as
    // CUDA_ERROR_UNKNOWN.
    switch (runtimeError) {
        // Launch-configuration errors of the runtime are invalid arguments to the driver.
        case 9:  // cudaErrorInvalidConfiguration
        case 12:  // cudaErrorInvalidPitchValue
            return CUDA_ERROR_INVALID_VALUE;
        // The driver names a kernel by its CUfunction handle, so a bad function is a bad handle
        // here. The launch code returns the same result when it finds no kernel for the handle.
        case 98:  // cudaErrorInvalidDeviceFunction
            return CUDA_ERROR_INVALID_HANDLE;
        default:
            break;
    }
    // The parameter is a plain int, so any number may arrive here, including one that CUresult
    // cannot represent.
    const ErrorText *entry = find(runtimeError);
    // Returns the code stored in the row instead of casting the argument, so the result is always
    // a real enumerator. A number known only to the runtime, such as 52
    // (cudaErrorMissingConfiguration), becomes CUDA_ERROR_UNKNOWN.
    return entry != nullptr ? entry->code : CUDA_ERROR_UNKNOWN;
}

}  // namespace VexaEmulatedDriver

// Both work before cuInit, as the driver's do. An unknown code gives CUDA_ERROR_INVALID_VALUE and a
// null text.
extern "C" __attribute__((visibility("default"))) CUresult cuGetErrorName(CUresult error, const char **pStr) {
    VEXA_DRIVER_ENTRY_POINT();
    // Refused before the lookup, because the result is stored through this pointer for known and
    // unknown codes alike.
    if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    // codeOf goes first so that find receives an integer even when the caller passed a number
    // outside the enumeration.
    const ErrorText *entry = find(codeOf(error));
    *pStr = entry != nullptr ? entry->name : nullptr;
    // Reports whether the lookup worked, not the error that was looked up: asking for the name of
    // CUDA_ERROR_OUT_OF_MEMORY returns CUDA_SUCCESS, while asking for code 9 returns
    // CUDA_ERROR_INVALID_VALUE.
    return entry != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Takes the same path as cuGetErrorName through codeOf and find, and differs only in the field it
// hands out. A change to how codes are looked up belongs in those helpers, so that the two calls
// keep agreeing on which codes exist.
extern "C" __attribute__((visibility("default"))) CUresult cuGetErrorString(CUresult error, const char **pStr) {
    VEXA_DRIVER_ENTRY_POINT();
    // This gives the same result as an unknown code, but leaves nothing written; a caller can tell
    // the two apart only by the pointer it passed.
    if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const ErrorText *entry = find(codeOf(error));
    *pStr = entry != nullptr ? entry->text : nullptr;
    // The row pointer is tested again because the store above covers both outcomes. For code 1 the
    // caller gets "invalid argument" together with CUDA_SUCCESS.
    return entry != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}
