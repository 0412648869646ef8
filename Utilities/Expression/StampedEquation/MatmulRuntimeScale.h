// The alpha or beta of one matmul run: the compiled constant combined with the stamped source (a host
// float, a device scalar or a one-element tensor) and the run's runtime scalar, ending either as a
// host value or as one fp32 element in device memory.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"

#include <optional>
#include <string>

namespace VexaImplementation {

/// One resolved scale of one run. Copies stay valid: a host result is read through ptr(), which
/// points at the copy's own value.
struct ResolvedMatmulScale {
    float host_value = 1.0f;
    /// Set when the scale lives in device memory.
    const float *device_ptr = nullptr;
    std::optional<Tensor> device_scratch;
    std::optional<Tensor> host_staging;

    bool onDevice() const { return device_ptr != nullptr; }
    /// The pointer handed to cuBLASLt: the device element, or this object's host value.
    const float *ptr() const { return device_ptr != nullptr ? device_ptr : &host_value; }

    /// Moves the host value into the device scratch on `stream` (through the host staging tensor when
    /// there is one) and reads the scale from there. Throws std::runtime_error "Missing preallocated
    /// GEMM device scalar scratch tensor." without a scratch, and the failed call's text.
    void copyHostValueToDevice(Stream &stream);
    /// The same for a stream being captured: the value travels inside the captured kernel that
    /// writes it, so a replay reads nothing of this call.
    void writeHostValueToDeviceForCapture(Stream &stream);
};

/// Resolves one scale (Note [Matmul scale resolution]). Enqueues on `stream` the device work a
/// device-resident result needs (scaling or converting into the scratch). Throws std::runtime_error
/// for a missing scratch, a non-fp32 device scalar, a tensor of more than one element.
ResolvedMatmulScale resolveMatmulRuntimeScale(const std::optional<RuntimeInput> &binding,
                                              const std::optional<std::string> &runtimeScalarName,
                                              double compiledConstant, const RuntimeScalars &scalars,
                                              const std::optional<Tensor> &deviceScratch,
                                              const std::optional<Tensor> &hostStaging, Stream &stream);

}  // namespace VexaImplementation
