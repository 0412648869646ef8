// cuBLAS and cuBLASLt handle entry points of the emulation: create, stream binding, handle modes,
// destroy, versions and status texts. The cuBLASLt descriptors, algorithms and cublasLtMatmul live in
// Libraries/CublasLt.
#include "Libraries/LibraryHandles.h"
#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"

using namespace VexaEmulation;

namespace {

// The switch has no default, so a value outside the listed enumerators falls through to the final
// return instead of yielding null. The result is a string literal with static lifetime, so callers
// may keep the pointer and must not free it.
const char *statusName(cublasStatus_t status) {
    switch (status) {
    case CUBLAS_STATUS_SUCCESS: return "CUBLAS_STATUS_SUCCESS";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case CUBLAS_STATUS_ALLOC_FAILED: return "CUBLAS_STATUS_ALLOC_FAILED";
    case CUBLAS_STATUS_INVALID_VALUE: return "CUBLAS_STATUS_INVALID_VALUE";
    case CUBLAS_STATUS_ARCH_MISMATCH: return "CUBLAS_STATUS_ARCH_MISMATCH";
    case CUBLAS_STATUS_MAPPING_ERROR: return "CUBLAS_STATUS_MAPPING_ERROR";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case CUBLAS_STATUS_INTERNAL_ERROR: return "CUBLAS_STATUS_INTERNAL_ERROR";
    case CUBLAS_STATUS_NOT_SUPPORTED: return "CUBLAS_STATUS_NOT_SUPPORTED";
    case CUBLAS_STATUS_LICENSE_ERROR: return "CUBLAS_STATUS_LICENSE_ERROR";
    }
    return "unrecognized status";
}

// Works as statusName does, with prose instead of identifiers. A status added to one switch needs
// a case in the other too, or it reads as unrecognized there.
const char *statusString(cublasStatus_t status) {
    switch (status) {
    case CUBLAS_STATUS_SUCCESS: return "success";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "the library was not initialized";
    case CUBLAS_STATUS_ALLOC_FAILED: return "the resource allocation failed";
    case CUBLAS_STATUS_INVALID_VALUE: return "an unsupported value or parameter was passed to the function";
    case CUBLAS_STATUS_ARCH_MISMATCH: return "the function requires an architectural feature absent from the device";
    case CUBLAS_STATUS_MAPPING_ERROR: return "an access to GPU memory space failed";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "the function failed to launch on the GPU";
    case CUBLAS_STATUS_INTERNAL_ERROR: return "an internal operation failed";
    case CUBLAS_STATUS_NOT_SUPPORTED: return "the requested functionality is not supported";
    case CUBLAS_STATUS_LICENSE_ERROR: return "the license check failed";
    }
    return "unrecognized status";
}

// These int-taking forms are what the status entry points of both cuBLAS and cuBLASLt hand to
// VEXA_COUNTED_ENTRY_POINT. An integer that matches no enumerator still gets a text, through the
// fallback of the switch.
const char *statusNameOf(int status) { return statusName(static_cast<cublasStatus_t>(status)); }
const char *statusStringOf(int status) { return statusString(static_cast<cublasStatus_t>(status)); }

// A null handle gives an empty pointer without a lookup. Callers hold the returned shared pointer
// for the whole call, which keeps the state alive even if another thread destroys the handle
// meanwhile.
std::shared_ptr<CublasHandleState> findCublas(cublasHandle_t handle) {
    return handle == nullptr ? nullptr : cublasHandles().find(handle);
}

// The handle-mode getters and setters share one protocol: an unknown handle is NOT_INITIALIZED, then
// a null output or an unknown mode is INVALID_VALUE; the mode is read and written under the handle's lock.
template <typename Mode>
cublasStatus_t readMode(cublasHandle_t handle, Mode CublasHandleState::*member, Mode *out) {
    auto state = findCublas(handle);
    if (!state) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (out == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    // Declared after state, so it is destroyed first: the mutex is released before this call gives
    // up its reference, which may be the last one to the object that contains the mutex.
    std::lock_guard lock(state->mutex);
    *out = (*state).*member;
    return CUBLAS_STATUS_SUCCESS;
}

// The caller works out whether the mode is acceptable, since each mode type has its own set of
// values, and passes the verdict in. The handle is still judged first: a bad handle with a bad
// mode reports NOT_INITIALIZED.
template <typename Mode>
cublasStatus_t writeMode(cublasHandle_t handle, Mode CublasHandleState::*member, Mode mode, bool known) {
    auto state = findCublas(handle);
    if (!state) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!known) return CUBLAS_STATUS_INVALID_VALUE;
    std::lock_guard lock(state->mutex);
    (*state).*member = mode;
    return CUBLAS_STATUS_SUCCESS;
}

}  // namespace

cublasStatus_t cublasCreate_v2(cublasHandle_t *handle) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    // The handle is created for the device current at this moment. cublasSetStream_v2 later checks
    // streams against the device kept in the state, not against whichever device is current then.
    int device = currentDevice();
    if (!isValidDevice(device)) return CUBLAS_STATUS_NOT_INITIALIZED;
    *handle = cublasHandles().create(device);
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    // The null test must come first, as it keeps a null handle from reaching destroy. Null and a
    // handle that destroy turns down give the same status.
    if (handle == nullptr || !cublasHandles().destroy(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t streamId) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    auto state = findCublas(handle);
    if (!state) return CUBLAS_STATUS_NOT_INITIALIZED;
    bool exists = false;
    // Checked before anything is changed, so a refused stream leaves both the bound stream and the
    // workspace as they were.
    if (!streamUsableOnDevice(streamId, state->device, exists)) return CUBLAS_STATUS_INVALID_VALUE;
    // The stream is written with store and read with load, so cublasGetStream_v2 needs no lock;
    // the mutex below covers the workspace fields.
    state->stream.store(streamId);
    // As in the real library, binding a stream drops a user workspace (it belonged to the old stream).
    std::lock_guard lock(state->mutex);
    state->workspace = nullptr;
    state->workspaceBytes = 0;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t *streamId) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    auto state = findCublas(handle);
    if (!state) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (streamId == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    *streamId = state->stream.load();
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetWorkspace_v2(cublasHandle_t handle, void *workspace, size_t workspaceSizeInBytes) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    auto state = findCublas(handle);
    if (!state) return CUBLAS_STATUS_NOT_INITIALIZED;
    // Null with size 0 is accepted and clears the workspace, as address 0 also passes the
    // alignment test below. Null with a size is refused.
    if (workspace == nullptr && workspaceSizeInBytes != 0) return CUBLAS_STATUS_INVALID_VALUE;
    // The address must be a multiple of 256: 0x1100 (4352 = 17 * 256) passes, while 0x1180 (4480)
    // leaves 128 and is refused.
    if (reinterpret_cast<uintptr_t>(workspace) % 256 != 0) return CUBLAS_STATUS_INVALID_VALUE;
    // Pointer and size change under one lock, so a reader holding the mutex never sees the address
    // of one workspace with the size of another.
    std::lock_guard lock(state->mutex);
    state->workspace = workspace;
    state->workspaceBytes = workspaceSizeInBytes;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t *mode) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    // The member pointer selects the field, and Mode is deduced from both it and the output
    // pointer, so a field of another type would not compile.
    return readMode(handle, &CublasHandleState::pointerMode, mode);
}

cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    const bool known = mode == CUBLAS_POINTER_MODE_HOST || mode == CUBLAS_POINTER_MODE_DEVICE;
    return writeMode(handle, &CublasHandleState::pointerMode, mode, known);
}

cublasStatus_t cublasGetAtomicsMode(cublasHandle_t handle, cublasAtomicsMode_t *mode) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    return readMode(handle, &CublasHandleState::atomicsMode, mode);
}

cublasStatus_t cublasSetAtomicsMode(cublasHandle_t handle, cublasAtomicsMode_t mode) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    const bool known = mode == CUBLAS_ATOMICS_NOT_ALLOWED || mode == CUBLAS_ATOMICS_ALLOWED;
    return writeMode(handle, &CublasHandleState::atomicsMode, mode, known);
}

cublasStatus_t cublasGetMathMode(cublasHandle_t handle, cublasMath_t *mode) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    return readMode(handle, &CublasHandleState::mathMode, mode);
}

cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    // A math mode is a base value with an optional flag. The flag is masked off before the
    // comparison, so CUBLAS_TF32_TENSOR_OP_MATH combined with it leaves CUBLAS_TF32_TENSOR_OP_MATH
    // and counts as known.
    unsigned base = static_cast<unsigned>(mode) & ~static_cast<unsigned>(CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION);
    const bool known = base == CUBLAS_DEFAULT_MATH || base == CUBLAS_PEDANTIC_MATH ||
                       base == CUBLAS_TF32_TENSOR_OP_MATH || base == CUBLAS_TENSOR_OP_MATH;
    // Stores the mode as given, not the masked base, so cublasGetMathMode returns the flag as
    // well.
    return writeMode(handle, &CublasHandleState::mathMode, mode, known);
}

cublasStatus_t cublasGetVersion_v2(cublasHandle_t handle, int *version) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    // The handle is only validated; the version is a compile-time constant, the same for every
    // handle.
    if (!findCublas(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (version == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    *version = CUBLAS_VERSION;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetProperty(libraryPropertyType type, int *value) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    if (value == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    switch (type) {
    case MAJOR_VERSION: *value = CUBLAS_VER_MAJOR; return CUBLAS_STATUS_SUCCESS;
    case MINOR_VERSION: *value = CUBLAS_VER_MINOR; return CUBLAS_STATUS_SUCCESS;
    case PATCH_LEVEL: *value = CUBLAS_VER_PATCH; return CUBLAS_STATUS_SUCCESS;
    }
    // Reached for a property type outside the three cases, with the caller's value left unwritten.
    return CUBLAS_STATUS_INVALID_VALUE;
}

size_t cublasGetCudartVersion(void) {
    VEXA_COUNTED_ENTRY_POINT(static_cast<size_t>);
    return CUDART_VERSION;
}

const char *cublasGetStatusName(cublasStatus_t status) {
    VEXA_COUNTED_ENTRY_POINT(statusNameOf);
    return statusName(status);
}

const char *cublasGetStatusString(cublasStatus_t status) {
    VEXA_COUNTED_ENTRY_POINT(statusStringOf);
    return statusString(status);
}

cublasStatus_t cublasLtCreate(cublasLtHandle_t *lightHandle) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    if (lightHandle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    int device = currentDevice();
    if (!isValidDevice(device)) return CUBLAS_STATUS_NOT_INITIALIZED;
    *lightHandle = cublasLtHandles().create(device);
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtDestroy(cublasLtHandle_t lightHandle) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    // Follows the same rule as cublasDestroy_v2, but on the cuBLASLt registry.
    if (lightHandle == nullptr || !cublasLtHandles().destroy(lightHandle)) return CUBLAS_STATUS_NOT_INITIALIZED;
    return CUBLAS_STATUS_SUCCESS;
}

// Shares statusName with cublasGetStatusName, so both libraries give the same name for a status.
const char *cublasLtGetStatusName(cublasStatus_t status) {
    VEXA_COUNTED_ENTRY_POINT(statusNameOf);
    return statusName(status);
}

const char *cublasLtGetStatusString(cublasStatus_t status) {
    VEXA_COUNTED_ENTRY_POINT(statusStringOf);
    return statusString(status);
}

size_t cublasLtGetVersion(void) {
    VEXA_COUNTED_ENTRY_POINT(static_cast<size_t>);
    // The same constant cublasGetVersion_v2 reports, here returned directly, with no handle or
    // status involved.
    return CUBLAS_VERSION;
}

size_t cublasLtGetCudartVersion(void) {
    VEXA_COUNTED_ENTRY_POINT(static_cast<size_t>);
    return CUDART_VERSION;
}
