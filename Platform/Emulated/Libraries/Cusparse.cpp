// cuSPARSE handle entry points of the emulation: create, stream binding, pointer mode, destroy,
// version and status texts. The sparse operations live with the emulated math kernels.
#include "Libraries/LibraryHandles.h"
#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"

using namespace VexaEmulation;

namespace {

// Returns string literals, which live as long as the program and must not be freed by the caller.
// A value without a case leaves the switch and gets the fallback text, so the result is never
// null.
const char *statusName(cusparseStatus_t status) {
    switch (status) {
    case CUSPARSE_STATUS_SUCCESS: return "CUSPARSE_STATUS_SUCCESS";
    case CUSPARSE_STATUS_NOT_INITIALIZED: return "CUSPARSE_STATUS_NOT_INITIALIZED";
    case CUSPARSE_STATUS_ALLOC_FAILED: return "CUSPARSE_STATUS_ALLOC_FAILED";
    case CUSPARSE_STATUS_INVALID_VALUE: return "CUSPARSE_STATUS_INVALID_VALUE";
    case CUSPARSE_STATUS_ARCH_MISMATCH: return "CUSPARSE_STATUS_ARCH_MISMATCH";
    case CUSPARSE_STATUS_MAPPING_ERROR: return "CUSPARSE_STATUS_MAPPING_ERROR";
    case CUSPARSE_STATUS_EXECUTION_FAILED: return "CUSPARSE_STATUS_EXECUTION_FAILED";
    case CUSPARSE_STATUS_INTERNAL_ERROR: return "CUSPARSE_STATUS_INTERNAL_ERROR";
    case CUSPARSE_STATUS_MATRIX_TYPE_NOT_SUPPORTED: return "CUSPARSE_STATUS_MATRIX_TYPE_NOT_SUPPORTED";
    case CUSPARSE_STATUS_ZERO_PIVOT: return "CUSPARSE_STATUS_ZERO_PIVOT";
    case CUSPARSE_STATUS_NOT_SUPPORTED: return "CUSPARSE_STATUS_NOT_SUPPORTED";
    case CUSPARSE_STATUS_INSUFFICIENT_RESOURCES: return "CUSPARSE_STATUS_INSUFFICIENT_RESOURCES";
    }
    return "unrecognized error code";
}

// Must be kept in step with statusName: a status added to one switch but not the other would have
// a name and no description, or the reverse.
const char *statusString(cusparseStatus_t status) {
    switch (status) {
    case CUSPARSE_STATUS_SUCCESS: return "success";
    case CUSPARSE_STATUS_NOT_INITIALIZED: return "initialization error";
    case CUSPARSE_STATUS_ALLOC_FAILED: return "out of memory";
    case CUSPARSE_STATUS_INVALID_VALUE: return "invalid value";
    case CUSPARSE_STATUS_ARCH_MISMATCH: return "architecture mismatch";
    case CUSPARSE_STATUS_MAPPING_ERROR: return "texture memory mapping error";
    case CUSPARSE_STATUS_EXECUTION_FAILED: return "kernel launch failure";
    case CUSPARSE_STATUS_INTERNAL_ERROR: return "internal error";
    case CUSPARSE_STATUS_MATRIX_TYPE_NOT_SUPPORTED: return "matrix type not supported";
    case CUSPARSE_STATUS_ZERO_PIVOT: return "zero pivot";
    case CUSPARSE_STATUS_NOT_SUPPORTED: return "operation not supported";
    case CUSPARSE_STATUS_INSUFFICIENT_RESOURCES: return "insufficient resources";
    }
    return "unrecognized error code";
}

// These two take a plain int and cast it back, which is the form handed to
// VEXA_COUNTED_ENTRY_POINT in the two error text functions at the end.
const char *statusNameOf(int status) { return statusName(static_cast<cusparseStatus_t>(status)); }
const char *statusStringOf(int status) { return statusString(static_cast<cusparseStatus_t>(status)); }

// A null handle and one the table does not find both give an empty pointer, so callers need a
// single test. The returned shared pointer keeps the state alive for the rest of the call, even if
// another thread destroys the handle meanwhile.
std::shared_ptr<CusparseHandleState> findCusparse(cusparseHandle_t handle) {
    return handle == nullptr ? nullptr : cusparseHandles().find(handle);
}

}  // namespace

cusparseStatus_t cusparseCreate(cusparseHandle_t *handle) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    if (handle == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
    // The handle is created for the device current at this moment. cusparseSetStream later checks
    // streams against the device kept in the state, not against whichever device is current then.
    int device = currentDevice();
    // Tested before the table is touched, so on failure no handle is made and the caller's
    // variable is not written.
    if (!isValidDevice(device)) return CUSPARSE_STATUS_NOT_INITIALIZED;
    *handle = cusparseHandles().create(device);
    return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseDestroy(cusparseHandle_t handle) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    // The null test comes first, so destroy is not asked about a null handle. A handle that
    // destroy turns down gets the same status as a null one.
    if (handle == nullptr || !cusparseHandles().destroy(handle)) return CUSPARSE_STATUS_NOT_INITIALIZED;
    return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseSetStream(cusparseHandle_t handle, cudaStream_t streamId) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    auto state = findCusparse(handle);
    if (!state) return CUSPARSE_STATUS_NOT_INITIALIZED;
    bool exists = false;
    // The check comes before the store, so a refused stream leaves the handle on the one it had.
    if (!streamUsableOnDevice(streamId, state->device, exists)) return CUSPARSE_STATUS_INVALID_VALUE;
    // Affects later operations only: cusparseAxpby loads the stream once, when it submits, so work
    // already submitted stays where it was put.
    state->stream.store(streamId);
    return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseGetStream(cusparseHandle_t handle, cudaStream_t *streamId) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    auto state = findCusparse(handle);
    // The handle is judged before the output pointer, so when both are bad the caller sees
    // NOT_INITIALIZED rather than INVALID_VALUE. The other getters keep the same order.
    if (!state) return CUSPARSE_STATUS_NOT_INITIALIZED;
    if (streamId == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
    *streamId = state->stream.load();
    return CUSPARSE_STATUS_SUCCESS;
}

// The mode reported here decides whether cusparseAxpby reads its scalars during the call (host) or
// when the operation runs on the stream (device).
cusparseStatus_t cusparseGetPointerMode(cusparseHandle_t handle, cusparsePointerMode_t *mode) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    auto state = findCusparse(handle);
    if (!state) return CUSPARSE_STATUS_NOT_INITIALIZED;
    if (mode == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
    *mode = state->pointerMode.load();
    return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseSetPointerMode(cusparseHandle_t handle, cusparsePointerMode_t mode) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    auto state = findCusparse(handle);
    if (!state) return CUSPARSE_STATUS_NOT_INITIALIZED;
    // Unknown modes must be kept out of the state, because cusparseAxpby compares only with the
    // device mode and would treat any other value as host pointers.
    if (mode != CUSPARSE_POINTER_MODE_HOST && mode != CUSPARSE_POINTER_MODE_DEVICE) return CUSPARSE_STATUS_INVALID_VALUE;
    state->pointerMode.store(mode);
    return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseGetVersion(cusparseHandle_t handle, int *version) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    // The version is a constant of the headers compiled against and does not depend on the handle,
    // yet a valid handle is still required to read it.
    if (!findCusparse(handle)) return CUSPARSE_STATUS_NOT_INITIALIZED;
    if (version == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
    *version = CUSPARSE_VERSION;
    return CUSPARSE_STATUS_SUCCESS;
}

// Needs no handle and cannot fail: any status value, known or not, yields a text.
const char *cusparseGetErrorName(cusparseStatus_t status) {
    VEXA_COUNTED_ENTRY_POINT(statusNameOf);
    return statusName(status);
}

// Gives the readable description where cusparseGetErrorName gives the identifier, for example
// "zero pivot" for CUSPARSE_STATUS_ZERO_PIVOT.
const char *cusparseGetErrorString(cusparseStatus_t status) {
    VEXA_COUNTED_ENTRY_POINT(statusStringOf);
    return statusString(status);
}
