// cuDNN handle entry points of the emulation: create, stream binding, destroy, versions and status
// texts. The operations themselves live with the emulated DNN kernels.
#include "Libraries/LibraryHandles.h"
#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"

#include <cstring>

using namespace VexaEmulation;

namespace {

// Answers the cuDNN calls that concern a handle or the library itself, without any tensor work. A
// handle is created for the current device and kept in the cudnnHandles() table; setting or
// getting its stream looks the handle up there and replaces or reads the stream in its state,
// which the operations load when they are called. Version and status text queries need no handle.
// Where a call takes pointers and returns a status, nulls are refused first, then unknown handles,
// and outputs are written last.
const char *statusName(cudnnStatus_t status) {
    switch (status) {
// Each use expands to a case returning the enumerator's own spelling, so value and text cannot
// drift apart: status CUDNN_STATUS_SUCCESS gives the text "CUDNN_STATUS_SUCCESS". The switch has
// no default, which lets compilers that warn about unhandled enumerators point at a missing
// status.
#define VEXA_STATUS(name) \
    case name: return #name;
        VEXA_STATUS(CUDNN_STATUS_SUCCESS)
        VEXA_STATUS(CUDNN_STATUS_NOT_INITIALIZED)
        VEXA_STATUS(CUDNN_STATUS_SUBLIBRARY_VERSION_MISMATCH)
        VEXA_STATUS(CUDNN_STATUS_SERIALIZATION_VERSION_MISMATCH)
        VEXA_STATUS(CUDNN_STATUS_DEPRECATED)
        VEXA_STATUS(CUDNN_STATUS_LICENSE_ERROR)
        VEXA_STATUS(CUDNN_STATUS_RUNTIME_IN_PROGRESS)
        VEXA_STATUS(CUDNN_STATUS_RUNTIME_FP_OVERFLOW)
        VEXA_STATUS(CUDNN_STATUS_SUBLIBRARY_LOADING_FAILED)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM)
        case static_cast<cudnnStatus_t>(2001): return "CUDNN_STATUS_INVALID_VALUE";  // deprecated value
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_NULL_POINTER)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_MISALIGNED_POINTER)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_OUT_OF_BOUND)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_SIZE_INSUFFICIENT)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_STREAM_MISMATCH)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_DUPLICATED_ENTRIES)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_ATTRIBUTE_TYPE)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_CUDA_GRAPH_MISMATCH)
        VEXA_STATUS(CUDNN_STATUS_BAD_PARAM_DESCRIPTOR_TYPE)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_GRAPH_PATTERN)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_SHAPE)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_DATA_TYPE)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_LAYOUT)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_INCOMPATIBLE_CUDA_DRIVER)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_INCOMPATIBLE_CUDART)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_ARCH_MISMATCH)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_RUNTIME_PREREQUISITE_MISSING)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_SUBLIBRARY_UNAVAILABLE)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_SHARED_MEMORY_INSUFFICIENT)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_PADDING)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_BAD_LAUNCH_PARAM)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_CUDA_GRAPH_NATIVE_API)
        VEXA_STATUS(CUDNN_STATUS_NOT_SUPPORTED_INVALID_DYNAMIC_SHAPE)
        VEXA_STATUS(CUDNN_STATUS_INTERNAL_ERROR)
        VEXA_STATUS(CUDNN_STATUS_INTERNAL_ERROR_COMPILATION_FAILED)
        VEXA_STATUS(CUDNN_STATUS_INTERNAL_ERROR_UNEXPECTED_VALUE)
        VEXA_STATUS(CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED)
        VEXA_STATUS(CUDNN_STATUS_INTERNAL_ERROR_DEVICE_ALLOCATION_FAILED)
        VEXA_STATUS(CUDNN_STATUS_INTERNAL_ERROR_BAD_LAUNCH_PARAM)
        VEXA_STATUS(CUDNN_STATUS_INTERNAL_ERROR_TEXTURE_CREATION_FAILED)
        VEXA_STATUS(CUDNN_STATUS_EXECUTION_FAILED)
        VEXA_STATUS(CUDNN_STATUS_EXECUTION_FAILED_CUDA_DRIVER)
        VEXA_STATUS(CUDNN_STATUS_EXECUTION_FAILED_CUBLAS)
        VEXA_STATUS(CUDNN_STATUS_EXECUTION_FAILED_CUDART)
        VEXA_STATUS(CUDNN_STATUS_EXECUTION_FAILED_CURAND)
#undef VEXA_STATUS
    }
    // Reached when the number matches no case, as after a cast from an arbitrary int. Like the
    // other results this is a string literal, so callers must not free it.
    return "CUDNN_UNKNOWN_STATUS";
}

// Takes the status as an int; cudnnGetErrorString passes it to its entry macro in the position
// where the version queries pass static_cast<size_t>.
const char *statusNameOfCudnn(int status) { return statusName(static_cast<cudnnStatus_t>(status)); }

}  // namespace

size_t cudnnGetVersion(void) {
    VEXA_COUNTED_ENTRY_POINT(static_cast<size_t>);
    return CUDNN_VERSION;
}

size_t cudnnGetCudartVersion(void) {
    VEXA_COUNTED_ENTRY_POINT(static_cast<size_t>);
    return CUDART_VERSION;
}

const char *cudnnGetErrorString(cudnnStatus_t status) {
    VEXA_COUNTED_ENTRY_POINT(statusNameOfCudnn);
    return statusName(status);
}

void cudnnGetLastErrorString(char *message, size_t max_size) {
    // The static reference looks the record up by function name on the first call and reuses it
    // afterwards; C++ runs that initialisation once even when several threads arrive together.
    static EntryPointRecord &record = entryPointRecord(__func__);
    // Nothing reads this after enter, because a void function has no result to report it through.
    int ignored = 0;
    record.enter(ignored);
    // The emulation keeps no error log beyond the returned statuses.
    if (message != nullptr && max_size > 0) message[0] = '\0';
}

cudnnStatus_t cudnnGetProperty(libraryPropertyType type, int *value) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (value == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    switch (type) {
    case MAJOR_VERSION: *value = CUDNN_MAJOR; return CUDNN_STATUS_SUCCESS;
    case MINOR_VERSION: *value = CUDNN_MINOR; return CUDNN_STATUS_SUCCESS;
    case PATCH_LEVEL: *value = CUDNN_PATCHLEVEL; return CUDNN_STATUS_SUCCESS;
    }
    // Reached when type is none of the three version parts; *value is then left untouched.
    return CUDNN_STATUS_BAD_PARAM;
}

cudnnStatus_t cudnnCreate(cudnnHandle_t *handle) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    int device = currentDevice();
    // Checked before create, so on this failure no handle is made and *handle keeps its old value.
    if (!isValidDevice(device)) return CUDNN_STATUS_NOT_INITIALIZED;
    *handle = cudnnHandles().create(device);
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroy(cudnnHandle_t handle) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    // A false from destroy becomes BAD_PARAM, the same status the stream calls give for a handle
    // they cannot find.
    if (!cudnnHandles().destroy(handle)) return CUDNN_STATUS_BAD_PARAM;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetStream(cudnnHandle_t handle, cudaStream_t streamId) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    auto state = cudnnHandles().find(handle);
    if (!state) return CUDNN_STATUS_BAD_PARAM;
    // Separates the two refusals: a stream that exists but is not usable on the handle's device
    // gives STREAM_MISMATCH, one that does not exist gives plain BAD_PARAM. Either way the handle
    // keeps its former stream.
    bool exists = false;
    if (!streamUsableOnDevice(streamId, state->device, exists))
        return exists ? CUDNN_STATUS_BAD_PARAM_STREAM_MISMATCH : CUDNN_STATUS_BAD_PARAM;
    // The batch normalisation calls load this value when they submit, so changing it affects later
    // calls and leaves submitted work on the stream it was given.
    state->stream.store(streamId);
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetStream(cudnnHandle_t handle, cudaStream_t *streamId) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr || streamId == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    auto state = cudnnHandles().find(handle);
    if (!state) return CUDNN_STATUS_BAD_PARAM;
    *streamId = state->stream.load();
    return CUDNN_STATUS_SUCCESS;
}
