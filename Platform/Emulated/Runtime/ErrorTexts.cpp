// The name and description of every cudaError_t value of the toolkit, as cudaGetErrorName and
// cudaGetErrorString report them.
#include "Runtime/ErrorState.h"

namespace VexaEmulation {

namespace {

// One row of the lookup table that turns an error code into text. It is an aggregate without
// constructors, so a braced list of three constants initializes it and the whole table can be
// built at compile time. The member order is part of the contract with VEXA_ERROR, which fills the
// members by position: name and description are both const char *, so swapping those two here
// without changing the macro would still compile and would exchange the two texts.
struct ErrorText {
    // The search key. find compares it for equality and returns the first match, so a code should
    // appear in one row only; the texts of a second row with the same code would never be reached.
    cudaError_t error;
    // The enumerator's spelling, made by the preprocessor from the same token as the key, so the
    // two cannot drift apart. It points to a string literal, which lives as long as the program;
    // nobody frees it.
    const char *name;
    // The readable text, also a string literal. It need not be unique: cudaErrorInvalidKernelImage
    // and cudaErrorInvalidSource both say "device kernel image is invalid", so a description
    // cannot be mapped back to one code.
    const char *description;
};

// Writes the code once and uses it twice, as the enumerator's value and, through #, as its
// spelling. VEXA_ERROR(cudaErrorInvalidValue, "invalid argument") becomes {cudaErrorInvalidValue,
// "cudaErrorInvalidValue", "invalid argument"}. The argument has to be the enumerator itself: a
// number or a cast would compile too, but its own text would then be reported as the name. Commas
// inside a description are harmless because they are within a string literal, and a description
// split over adjacent literals still counts as one argument and is joined by the compiler.
#define VEXA_ERROR(code, description) {code, #code, description}

// Constant data with static storage, so there is no start-up work or destruction order to
// consider, and threads can read it at the same time without a lock. Row order does not affect
// results as long as the codes are distinct, since find scans instead of indexing; the enumerator
// values have gaps, so a code is not usable as an array index. A row naming an enumerator the
// toolkit's header lacks fails to compile, but an enumerator without a row goes unnoticed by the
// compiler: its look-ups give null, and cudaGetErrorName and cudaGetErrorString then answer
// "unrecognized error code".
constexpr ErrorText errorTexts[] = {
    VEXA_ERROR(cudaSuccess, "no error"),
    VEXA_ERROR(cudaErrorInvalidValue, "invalid argument"),
    VEXA_ERROR(cudaErrorMemoryAllocation, "out of memory"),
    VEXA_ERROR(cudaErrorInitializationError, "initialization error"),
    VEXA_ERROR(cudaErrorCudartUnloading, "driver shutting down"),
    VEXA_ERROR(cudaErrorProfilerDisabled, "profiler disabled while using external profiling tool"),
    VEXA_ERROR(cudaErrorProfilerNotInitialized, "profiler not initialized: call cudaProfilerInitialize()"),
    VEXA_ERROR(cudaErrorProfilerAlreadyStarted, "profiler already started"),
    VEXA_ERROR(cudaErrorProfilerAlreadyStopped, "profiler already stopped"),
    VEXA_ERROR(cudaErrorInvalidConfiguration, "invalid configuration argument"),
    VEXA_ERROR(cudaErrorInvalidPitchValue, "invalid pitch argument"),
    VEXA_ERROR(cudaErrorInvalidSymbol, "invalid device symbol"),
    VEXA_ERROR(cudaErrorInvalidHostPointer, "invalid host pointer"),
    VEXA_ERROR(cudaErrorInvalidDevicePointer, "invalid device pointer"),
    VEXA_ERROR(cudaErrorInvalidTexture, "invalid texture reference"),
    VEXA_ERROR(cudaErrorInvalidTextureBinding, "texture is not bound to a pointer"),
    VEXA_ERROR(cudaErrorInvalidChannelDescriptor, "invalid channel descriptor"),
    VEXA_ERROR(cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"),
    VEXA_ERROR(cudaErrorAddressOfConstant, "invalid address of constant"),
    VEXA_ERROR(cudaErrorTextureFetchFailed, "fetch from texture failed"),
    VEXA_ERROR(cudaErrorTextureNotBound, "cannot fetch from a texture that is not bound"),
    VEXA_ERROR(cudaErrorSynchronizationError, "incorrect use of __syncthreads()"),
    VEXA_ERROR(cudaErrorInvalidFilterSetting, "linear filtering not supported for non-float type"),
    VEXA_ERROR(cudaErrorInvalidNormSetting, "read as normalized float not supported for data type"),
    VEXA_ERROR(cudaErrorMixedDeviceExecution, "device emulation mode and device execution mode cannot be mixed"),
    VEXA_ERROR(cudaErrorNotYetImplemented, "feature not yet implemented"),
    VEXA_ERROR(cudaErrorMemoryValueTooLarge, "memory size or pointer value too large to fit in 32 bit"),
    VEXA_ERROR(cudaErrorStubLibrary, "CUDA driver is a stub library"),
    VEXA_ERROR(cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"),
    VEXA_ERROR(cudaErrorCallRequiresNewerDriver, "API call is not supported in the installed CUDA driver"),
    VEXA_ERROR(cudaErrorInvalidSurface, "invalid surface reference"),
    VEXA_ERROR(cudaErrorDuplicateVariableName, "duplicate global variable looked up by string name"),
    VEXA_ERROR(cudaErrorDuplicateTextureName, "duplicate texture looked up by string name"),
    VEXA_ERROR(cudaErrorDuplicateSurfaceName, "duplicate surface looked up by string name"),
    VEXA_ERROR(cudaErrorDevicesUnavailable, "CUDA-capable device(s) is/are busy or unavailable"),
    VEXA_ERROR(cudaErrorIncompatibleDriverContext, "incompatible driver context"),
    VEXA_ERROR(cudaErrorMissingConfiguration, "__global__ function call is not configured"),
    VEXA_ERROR(cudaErrorPriorLaunchFailure, "unspecified launch failure in prior launch"),
    VEXA_ERROR(cudaErrorLaunchMaxDepthExceeded, "launch would exceed maximum depth of nested launches"),
    VEXA_ERROR(cudaErrorLaunchFileScopedTex,
               "launch failed because kernel uses unsupported, file-scoped textures (texture objects are supported)"),
    VEXA_ERROR(cudaErrorLaunchFileScopedSurf,
               "launch failed because kernel uses unsupported, file-scoped surfaces (surface objects are supported)"),
    VEXA_ERROR(cudaErrorSyncDepthExceeded,
               "cudaDeviceSynchronize failed because caller's grid depth exceeds cudaLimitDevRuntimeSyncDepth"),
    VEXA_ERROR(cudaErrorLaunchPendingCountExceeded,
               "launch failed because launch would exceed cudaLimitDevRuntimePendingLaunchCount"),
    VEXA_ERROR(cudaErrorInvalidDeviceFunction, "invalid device function"),
    VEXA_ERROR(cudaErrorNoDevice, "no CUDA-capable device is detected"),
    VEXA_ERROR(cudaErrorInvalidDevice, "invalid device ordinal"),
    VEXA_ERROR(cudaErrorDeviceNotLicensed, "device doesn't have valid Grid license"),
    VEXA_ERROR(cudaErrorSoftwareValidityNotEstablished, "integrity checks failed"),
    VEXA_ERROR(cudaErrorStartupFailure, "startup failure in cuda runtime"),
    VEXA_ERROR(cudaErrorInvalidKernelImage, "device kernel image is invalid"),
    VEXA_ERROR(cudaErrorDeviceUninitialized, "invalid device context"),
    VEXA_ERROR(cudaErrorMapBufferObjectFailed, "mapping of buffer object failed"),
    VEXA_ERROR(cudaErrorUnmapBufferObjectFailed, "unmapping of buffer object failed"),
    VEXA_ERROR(cudaErrorArrayIsMapped, "array is mapped"),
    VEXA_ERROR(cudaErrorAlreadyMapped, "resource already mapped"),
    VEXA_ERROR(cudaErrorNoKernelImageForDevice, "no kernel image is available for execution on the device"),
    VEXA_ERROR(cudaErrorAlreadyAcquired, "resource already acquired"),
    VEXA_ERROR(cudaErrorNotMapped, "resource not mapped"),
    VEXA_ERROR(cudaErrorNotMappedAsArray, "resource not mapped as array"),
    VEXA_ERROR(cudaErrorNotMappedAsPointer, "resource not mapped as pointer"),
    VEXA_ERROR(cudaErrorECCUncorrectable, "uncorrectable ECC error encountered"),
    VEXA_ERROR(cudaErrorUnsupportedLimit, "limit is not supported on this architecture"),
    VEXA_ERROR(cudaErrorDeviceAlreadyInUse, "exclusive-thread device already in use by a different thread"),
    VEXA_ERROR(cudaErrorPeerAccessUnsupported, "peer access is not supported between these two devices"),
    VEXA_ERROR(cudaErrorInvalidPtx, "a PTX JIT compilation failed"),
    VEXA_ERROR(cudaErrorInvalidGraphicsContext, "invalid OpenGL or DirectX context"),
    VEXA_ERROR(cudaErrorNvlinkUncorrectable, "uncorrectable NVLink error detected during the execution"),
    VEXA_ERROR(cudaErrorJitCompilerNotFound, "PTX JIT compiler library not found"),
    VEXA_ERROR(cudaErrorUnsupportedPtxVersion, "the provided PTX was compiled with an unsupported toolchain."),
    VEXA_ERROR(cudaErrorJitCompilationDisabled, "PTX JIT compilation was disabled"),
    VEXA_ERROR(cudaErrorUnsupportedExecAffinity, "the provided execution affinity is not supported"),
    VEXA_ERROR(cudaErrorUnsupportedDevSideSync,
               "the provided PTX contains unsupported call to cudaDeviceSynchronize"),
    VEXA_ERROR(cudaErrorContained, "Invalid access of peer GPU memory over nvlink or a hardware error"),
    VEXA_ERROR(cudaErrorInvalidSource, "device kernel image is invalid"),
    VEXA_ERROR(cudaErrorFileNotFound, "file not found"),
    VEXA_ERROR(cudaErrorSharedObjectSymbolNotFound, "shared object symbol not found"),
    VEXA_ERROR(cudaErrorSharedObjectInitFailed, "shared object initialization failed"),
    VEXA_ERROR(cudaErrorOperatingSystem, "OS call failed or operation not supported on this OS"),
    VEXA_ERROR(cudaErrorInvalidResourceHandle, "invalid resource handle"),
    VEXA_ERROR(cudaErrorIllegalState, "the operation cannot be performed in the present state"),
    VEXA_ERROR(cudaErrorLossyQuery, "attempted introspection would be semantically lossy"),
    VEXA_ERROR(cudaErrorSymbolNotFound, "named symbol not found"),
    VEXA_ERROR(cudaErrorNotReady, "device not ready"),
    VEXA_ERROR(cudaErrorIllegalAddress, "an illegal memory access was encountered"),
    VEXA_ERROR(cudaErrorLaunchOutOfResources, "too many resources requested for launch"),
    VEXA_ERROR(cudaErrorLaunchTimeout, "the launch timed out and was terminated"),
    VEXA_ERROR(cudaErrorLaunchIncompatibleTexturing, "launch uses incompatible texturing mode"),
    VEXA_ERROR(cudaErrorPeerAccessAlreadyEnabled, "peer access is already enabled"),
    VEXA_ERROR(cudaErrorPeerAccessNotEnabled, "peer access has not been enabled"),
    VEXA_ERROR(cudaErrorSetOnActiveProcess, "cannot set while device is active in this process"),
    VEXA_ERROR(cudaErrorContextIsDestroyed, "context is destroyed"),
    VEXA_ERROR(cudaErrorAssert, "device-side assert triggered"),
    VEXA_ERROR(cudaErrorTooManyPeers, "peer mapping resources exhausted"),
    VEXA_ERROR(cudaErrorHostMemoryAlreadyRegistered, "part or all of the requested memory range is already mapped"),
    VEXA_ERROR(cudaErrorHostMemoryNotRegistered, "pointer does not correspond to a registered memory region"),
    VEXA_ERROR(cudaErrorHardwareStackError, "hardware stack error"),
    VEXA_ERROR(cudaErrorIllegalInstruction, "an illegal instruction was encountered"),
    VEXA_ERROR(cudaErrorMisalignedAddress, "misaligned address"),
    VEXA_ERROR(cudaErrorInvalidAddressSpace, "operation not supported on global/shared address space"),
    VEXA_ERROR(cudaErrorInvalidPc, "invalid program counter"),
    VEXA_ERROR(cudaErrorLaunchFailure, "unspecified launch failure"),
    VEXA_ERROR(cudaErrorCooperativeLaunchTooLarge, "too many blocks in cooperative launch"),
    VEXA_ERROR(cudaErrorTensorMemoryLeak, "tensor memory not completely freed"),
    VEXA_ERROR(cudaErrorNotPermitted, "operation not permitted"),
    VEXA_ERROR(cudaErrorNotSupported, "operation not supported"),
    VEXA_ERROR(cudaErrorSystemNotReady, "system not yet initialized"),
    VEXA_ERROR(cudaErrorSystemDriverMismatch, "system has unsupported display driver / cuda driver combination"),
    VEXA_ERROR(cudaErrorCompatNotSupportedOnDevice, "forward compatibility was attempted on non supported HW"),
    VEXA_ERROR(cudaErrorMpsConnectionFailed, "MPS client failed to connect to the MPS control daemon or the MPS server"),
    VEXA_ERROR(cudaErrorMpsRpcFailure, "the remote procedural call between the MPS server and the MPS client failed"),
    VEXA_ERROR(cudaErrorMpsServerNotReady,
               "MPS server is not ready to accept new MPS client requests"),
    VEXA_ERROR(cudaErrorMpsMaxClientsReached, "the hardware resources required to create MPS client have been exhausted"),
    VEXA_ERROR(cudaErrorMpsMaxConnectionsReached,
               "the hardware resources required to support device connections have been exhausted"),
    VEXA_ERROR(cudaErrorMpsClientTerminated,
               "the MPS client has been terminated by the server"),
    VEXA_ERROR(cudaErrorCdpNotSupported,
               "is using CUDA Dynamic Parallelism, but the current configuration, like MPS, does not support it"),
    VEXA_ERROR(cudaErrorCdpVersionMismatch,
               "unsupported interaction between different versions of CUDA Dynamic Parallelism"),
    VEXA_ERROR(cudaErrorStreamCaptureUnsupported, "operation not permitted when stream is capturing"),
    VEXA_ERROR(cudaErrorStreamCaptureInvalidated, "operation failed due to a previous error during capture"),
    VEXA_ERROR(cudaErrorStreamCaptureMerge, "operation would result in a merge of separate capture sequences"),
    VEXA_ERROR(cudaErrorStreamCaptureUnmatched, "capture was not ended in the same stream as it began"),
    VEXA_ERROR(cudaErrorStreamCaptureUnjoined, "capturing stream has unjoined work"),
    VEXA_ERROR(cudaErrorStreamCaptureIsolation, "dependency created on uncaptured work in another stream"),
    VEXA_ERROR(cudaErrorStreamCaptureImplicit, "operation would make the legacy stream depend on a capturing blocking stream"),
    VEXA_ERROR(cudaErrorCapturedEvent, "operation not permitted on an event last recorded in a capturing stream"),
    VEXA_ERROR(cudaErrorStreamCaptureWrongThread, "attempt to terminate a thread-local capture sequence from another thread"),
    VEXA_ERROR(cudaErrorTimeout, "wait operation timed out"),
    VEXA_ERROR(cudaErrorGraphExecUpdateFailure,
               "the graph update was not performed because it included changes which violated constraints specific "
               "to instantiated graph update"),
    VEXA_ERROR(cudaErrorExternalDevice, "an async error has occured in external entity outside of CUDA"),
    VEXA_ERROR(cudaErrorInvalidClusterSize, "a kernel launch error has occurred due to cluster misconfiguration"),
    VEXA_ERROR(cudaErrorFunctionNotLoaded, "the function handle is not loaded when calling an API that requires a loaded function"),
    VEXA_ERROR(cudaErrorInvalidResourceType, "one or more resources passed in are not valid resource types for the operation"),
    VEXA_ERROR(cudaErrorInvalidResourceConfiguration,
               "one or more resources are insufficient or non-applicable for the operation"),
    VEXA_ERROR(cudaErrorUnknown, "unknown error"),
};

#undef VEXA_ERROR

// Shared look-up behind errorName and errorDescription, so that both agree on which codes are
// known. The result points into errorTexts itself, not to a copy: it stays valid for the rest of
// the program, and the caller neither frees nor changes it. For cudaErrorInvalidValue the scan
// passes the cudaSuccess row, matches the second one and returns &errorTexts[1].
const ErrorText *find(cudaError_t error) {
    // The loop variable has to be a reference. With a by-value copy, the address returned below
    // would be that of a local that is gone once the function returns. The scan is linear, and a
    // code without a row costs a pass over the whole table; that falls on look-ups of error texts,
    // while recordError, which failing calls go through, does not search here.
    for (const ErrorText &text : errorTexts)
        if (text.error == error) return &text;
    // Reached when no row matches, for example for an integer cast to cudaError_t that is no known
    // code. Null keeps that case apart from cudaErrorUnknown, which has a row and a text of its
    // own.
    return nullptr;
}

}  // namespace

// Takes the name from the row that find returns. Success is an ordinary row too: cudaSuccess gives
// "cudaSuccess", not null, so a null result means an unlisted code and never the absence of an
// error.
const char *errorName(cudaError_t error) {
    const ErrorText *text = find(error);
    // The test has to come before the member access, since find returns null for an unlisted code.
    // Passing the null on leaves the fallback text to the caller: cudaGetErrorName puts
    // "unrecognized error code" in its place.
    return text != nullptr ? text->name : nullptr;
}

// Same path as errorName, reading the other text of the row: cudaErrorNotReady gives "device not
// ready", and cudaSuccess gives "no error". Both functions leave the thread's last error and the
// devices' sticky errors untouched, so looking up a text does not disturb a later
// cudaGetLastError.
const char *errorDescription(cudaError_t error) {
    const ErrorText *text = find(error);
    // Null again stands for an unlisted code, and cudaGetErrorString replaces it before the text
    // reaches the application. Any other caller has to check for null before using the result as a
    // string.
    return text != nullptr ? text->description : nullptr;
}

}  // namespace VexaEmulation
