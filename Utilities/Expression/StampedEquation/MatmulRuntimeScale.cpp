// Resolution of one matmul scale for one run and the move of a host scale into device memory.
#include "Utilities/Expression/StampedEquation/MatmulRuntimeScale.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Scalar/MatmulScalarKernel.h"

#include <cuda_runtime_api.h>

#include <stdexcept>

namespace VexaImplementation {

// Note [Matmul scale resolution]
// A scale starts as its compiled constant. A runtime scalar of its name found in the run's map
// multiplies it; a host float binding multiplies it only when the map has no such value (the map
// wins). A device binding (a device scalar or a one-element tensor) makes the scale device-resident:
// an fp32 source with factor 1 is read in place, anything else is scaled or converted into the
// stage's one-element scratch. Without a binding, the result stays on the host. When the other scale
// is on the device, a host scale is moved into its scratch too; while the stream is being captured
// that move is a one-element kernel whose argument the graph keeps, never a copy from this run's
// memory, which is gone when the graph replays.

namespace {

const char *const kMissingScratch = "Missing preallocated GEMM device scalar scratch tensor.";

float *scratchPointer(const std::optional<Tensor> &scratch) {
    if (!scratch.has_value())
        throw std::runtime_error(kMissingScratch);
    return const_cast<Tensor &>(*scratch).getMemPtr<float>();
}

}  // namespace

void ResolvedMatmulScale::copyHostValueToDevice(Stream &stream) {
    float *scratch = scratchPointer(device_scratch);
    if (host_staging.has_value()) {
        host_staging->getMemPtr<float>()[0] = host_value;
        device_scratch->copyFromAsync(*host_staging, stream);
    } else {
        const ScopedGpu gpu(stream.getGpuNum());
        const cudaStream_t run_stream = stream.getStream();
        const cudaError_t status =
            cudaMemcpyAsync(scratch, &host_value, sizeof(float), cudaMemcpyHostToDevice, run_stream);
        if (status != cudaSuccess)
            throwFailedStatus(status, __FILE__, __LINE__,
                              "cudaMemcpyAsync(device_scratch.value().getMemPtr(), &host_value, sizeof(float), "
                              "cudaMemcpyHostToDevice, run_stream)");
    }
    device_ptr = scratch;
}

void ResolvedMatmulScale::writeHostValueToDeviceForCapture(Stream &stream) {
    float *scratch = scratchPointer(device_scratch);
    const ScopedGpu gpu(stream.getGpuNum());
    launchWriteFp32DeviceScalar(scratch, host_value, stream.getStream());
    device_ptr = scratch;
}

ResolvedMatmulScale resolveMatmulRuntimeScale(const std::optional<RuntimeInput> &binding,
                                              const std::optional<std::string> &runtimeScalarName,
                                              double compiledConstant, const RuntimeScalars &scalars,
                                              const std::optional<Tensor> &deviceScratch,
                                              const std::optional<Tensor> &hostStaging, Stream &stream) {
    ResolvedMatmulScale scale;
    scale.host_value = static_cast<float>(compiledConstant);
    scale.device_scratch = deviceScratch;
    scale.host_staging = hostStaging;

    bool fromMap = false;
    if (runtimeScalarName.has_value())
        if (const auto found = scalars.find(*runtimeScalarName); found != scalars.end()) {
            scale.host_value *= found->second;
            fromMap = true;
        }
    if (!binding.has_value())
        return scale;
    if (const float *value = std::get_if<float>(&*binding)) {
        if (!fromMap)
            scale.host_value *= *value;
        return scale;
    }

    const ScopedGpu gpu(stream.getGpuNum());
    if (const TensorScalarBinding *scalar = std::get_if<TensorScalarBinding>(&*binding)) {
        if (scale.host_value != 1.0f && !deviceScratch.has_value())
            throw std::runtime_error(kMissingScratch);
        if (scalar->dtype != DataType::FP32)
            throw std::runtime_error("Dynamic GEMM tensor-backed alpha/beta currently require FP32 source dtype.");
        const float *source = reinterpret_cast<const float *>(
            static_cast<const char *>(const_cast<Tensor &>(scalar->tensor).getMemPtr<void>()) + scalar->byteOffset);
        if (scale.host_value == 1.0f) {
            scale.device_ptr = source;
        } else {
            float *scratch = scratchPointer(deviceScratch);
            launchScaleFp32DeviceScalar(source, scratch, scale.host_value, stream.getStream());
            scale.device_ptr = scratch;
        }
        return scale;
    }
    if (const Tensor *tensor = std::get_if<Tensor>(&*binding)) {
        if (tensor->getTotalNumElements() != 1)
            throw std::runtime_error("Dynamic GEMM alpha/beta expression must resolve to a single element.");
        const float *source = static_cast<const float *>(const_cast<Tensor &>(*tensor).getMemPtr<void>());
        if (tensor->getDataType() == DataType::FP32 && scale.host_value == 1.0f) {
            scale.device_ptr = source;
        } else if (tensor->getDataType() == DataType::FP32) {
            float *scratch = scratchPointer(deviceScratch);
            launchScaleFp32DeviceScalar(source, scratch, scale.host_value, stream.getStream());
            scale.device_ptr = scratch;
        } else {
            float *scratch = scratchPointer(deviceScratch);
            const_cast<Tensor &>(*deviceScratch).copyFromAsync(*tensor, stream);
            if (scale.host_value != 1.0f)
                launchScaleFp32DeviceScalar(scratch, scratch, scale.host_value, stream.getStream());
            scale.device_ptr = scratch;
        }
        return scale;
    }
    throw std::runtime_error("Dynamic GEMM scale currently requires fp32 runtime scalar, tensor-backed runtime scalar, "
                             "or single-element tensor bindings.");
}

}  // namespace VexaImplementation
