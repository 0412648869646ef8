// Construction checks, argument packing and the driver launch of stamped user kernels; see
// StampedCudaKernel.h.
#include "Utilities/Expression/StampedEquation/StampedCudaKernel.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// The order matters: placement is read only after the tensor is known to be initialized. The
// caller supplies the three messages so that the error says whether an input, a scalar buffer or
// an output was at fault.
void requireOnKernelGpu(const Tensor &tensor, int32_t kernelGpu, const char *notInitialized, const char *notOnGpu,
                        const char *otherGpu) {
    if (!tensor.isInitialized())
        throw std::runtime_error(notInitialized);
    if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::runtime_error(notOnGpu);
    if (tensor.getPlacement().getDeviceNum() != kernelGpu)
        throw std::runtime_error(otherGpu);
}

// Drops const because the same kind of address is used for inputs and outputs.
void *deviceAddress(const Tensor &tensor) { return const_cast<void *>(tensor.getMemPtr<void>()); }

}  // namespace

// Checks that every tensor and the stream are on the kernel's GPU, so a mismatch shows at stamping
// rather than at launch. Parameter indices and launch extents are not looked at here; runOn checks
// them.
StampedCudaKernel::StampedCudaKernel(std::shared_ptr<CompiledCudaKernel> compiled, std::vector<Tensor> inputs,
                                     std::vector<TensorScalarBinding> tensor_scalar_bindings,
                                     std::vector<Tensor> outputs, std::vector<StampedCudaKernelParam> params,
                                     CudaKernelLaunchConfig launch_config, const Stream &stream)
    : compiled(std::move(compiled)),
      inputs(std::move(inputs)),
      tensor_scalar_bindings(std::move(tensor_scalar_bindings)),
      outputs(std::move(outputs)),
      params(std::move(params)),
      launch_config(launch_config),
      stamping_stream(stream) {
    if (this->compiled == nullptr)
        throw std::runtime_error("StampedCudaKernel requires a compiled CUDA kernel.");
    if (this->compiled->kernel == nullptr)
        throw std::runtime_error("StampedCudaKernel compiled kernel handle is null.");
    if (this->outputs.empty())
        throw std::runtime_error("StampedCudaKernel requires at least one output tensor.");
    // Must follow the null check above, since gpuNum throws without a compiled kernel.
    const int32_t kernelGpu = static_cast<int32_t>(gpuNum());
    for (const Tensor &input : this->inputs)
        requireOnKernelGpu(input, kernelGpu, "StampedCudaKernel input tensor is not initialized.",
                           "StampedCudaKernel input tensor is not on GPU.",
                           "StampedCudaKernel input tensor GPU does not match compiled kernel GPU.");
    for (const TensorScalarBinding &binding : this->tensor_scalar_bindings) {
        requireOnKernelGpu(binding.tensor, kernelGpu, "StampedCudaKernel tensor runtime scalar buffer is not initialized.",
                           "StampedCudaKernel tensor runtime scalar buffer is not on GPU.",
                           "StampedCudaKernel tensor runtime scalar GPU does not match compiled kernel GPU.");
        // The kernel reads the scalar at this address on the device, so it must lie inside the buffer.
        const double elementBytes = TensorDescriptor::getElementSizeInBytes(binding.dtype);
        const uint64_t bufferBytes = binding.tensor.getArraySizeInBytes();
        // The first test keeps the unsigned subtraction from wrapping: offset 12 in an 8-byte
        // buffer would otherwise seem to leave a huge remainder. For a four-byte type in 8 bytes,
        // offset 4 leaves 4 and passes, while offset 6 leaves 2 and is refused. The comparison is
        // in double because the element size is held as one.
        if (binding.byteOffset >= bufferBytes || static_cast<double>(bufferBytes - binding.byteOffset) < elementBytes)
            throw std::runtime_error("StampedCudaKernel tensor runtime scalar binding lies outside its buffer.");
    }
    for (const Tensor &output : this->outputs)
        requireOnKernelGpu(output, kernelGpu, "StampedCudaKernel output tensor is not initialized.",
                           "StampedCudaKernel output tensor is not on GPU.",
                           "StampedCudaKernel output tensor GPU does not match compiled kernel GPU.");
    if (stamping_stream.getGpuNum() != kernelGpu)
        throw std::runtime_error("StampedCudaKernel stream GPU does not match compiled kernel GPU.");
}

uint32_t StampedCudaKernel::gpuNum() const {
    if (compiled == nullptr)
        throw std::runtime_error("StampedCudaKernel::gpuNum called with no compiled kernel.");
    return static_cast<uint32_t>(compiled->gpuNum);
}

Tensor StampedCudaKernel::getOutputTensor() const {
    // Callers of a kernel with several outputs have to choose one themselves, so no default is
    // picked for them.
    if (outputs.size() != 1)
        throw std::runtime_error("StampedCudaKernel::getOutputTensor called for a multi-output kernel.");
    return outputs.front();
}

// Only scalars supplied by the host count. A tensor runtime scalar is read by the kernel from its
// device buffer and needs no value from the caller.
bool StampedCudaKernel::requiresRuntimeScalars() const {
    for (const StampedCudaKernelParam &param : params)
        if (param.kind == StampedCudaKernelParam::HostRuntimeScalarInput)
            return true;
    return false;
}

std::unordered_set<std::string> StampedCudaKernel::runtimeScalarNames() const {
    // Being a set, it lists a name once even if several parameters use it; runOn then feeds the
    // same value to each of them.
    std::unordered_set<std::string> names;
    for (const StampedCudaKernelParam &param : params)
        if (param.kind == StampedCudaKernelParam::HostRuntimeScalarInput)
            names.insert(param.name);
    return names;
}

// Walks the parameters in order and builds one pointer for each, so params must be in the order of
// the kernel's signature. Nothing is launched until all the parameters and all the given scalars
// have been checked.
void StampedCudaKernel::runOn(Stream &run_stream, const RuntimeScalars &scalars) const {
    if (compiled == nullptr || compiled->kernel == nullptr)
        throw std::runtime_error("StampedCudaKernel::runOn called with no compiled kernel.");
    const int32_t kernelGpu = compiled->gpuNum;
    if (run_stream.getGpuNum() != kernelGpu)
        throw std::runtime_error("StampedCudaKernel::runOn stream GPU does not match compiled kernel GPU.");
    const CudaKernelLaunchConfig::Extent &grid = launch_config.grid;
    const CudaKernelLaunchConfig::Extent &block = launch_config.block;
    // All three axes must be set: a one-dimensional launch needs 1, not 0, in y and z.
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
        throw std::runtime_error("StampedCudaKernel launch grid/block dimensions must be non-zero.");
    ScopedGpu activeGpu(kernelGpu);
    // This catches only a call with no scalars at all. A map that lacks some of the names gets
    // past it and fails at the parameter concerned.
    if (scalars.empty() && requiresRuntimeScalars())
        throw std::runtime_error(
            "StampedCudaKernel::runOn requires runtime scalar values. Call run(runtime_scalars).");

    // Every buffer is reserved up front, so the addresses handed to the launch never move.
    std::vector<void *> addresses;
    std::vector<float> floats;
    // The driver expects pointers to the argument values, not the values. For a tensor the value
    // is its device address, so the entry points at the slot in addresses that holds it.
    std::vector<void *> kernel_args;
    // A parameter adds at most one entry to each vector, so this capacity is enough. If a vector
    // grew beyond it, the pointers already stored in kernel_args would dangle.
    addresses.reserve(params.size());
    floats.reserve(params.size());
    kernel_args.reserve(params.size());
    // Collects the names that were really used, for the check on surplus scalars after the loop.
    std::unordered_set<std::string> consumed;
    for (const StampedCudaKernelParam &param : params) {
        switch (param.kind) {
            case StampedCudaKernelParam::TensorInput:
                if (param.index >= inputs.size())
                    throw std::runtime_error("StampedCudaKernel tensor input parameter index out of range: " +
                                             param.name);
                addresses.push_back(deviceAddress(inputs[param.index]));
                kernel_args.push_back(&addresses.back());
                break;
            case StampedCudaKernelParam::TensorRuntimeScalarInput: {
                if (param.index >= tensor_scalar_bindings.size())
                    throw std::runtime_error("StampedCudaKernel tensor runtime scalar parameter index out of range: " +
                                             param.name);
                const TensorScalarBinding &binding = tensor_scalar_bindings[param.index];
                // The offset counts bytes, hence the char pointer: a buffer at 0x1000 with offset
                // 8 gives the kernel 0x1008.
                addresses.push_back(static_cast<char *>(deviceAddress(binding.tensor)) + binding.byteOffset);
                kernel_args.push_back(&addresses.back());
                break;
            }
            case StampedCudaKernelParam::HostRuntimeScalarInput: {
                const auto found = scalars.find(param.name);
                if (found == scalars.end())
                    throwMissingRuntimeScalar(param.name);
                // Host scalars are passed as float, so the kernel's matching parameter has to be
                // one too. Each use gets its own slot, even when a name occurs twice.
                floats.push_back(found->second);
                kernel_args.push_back(&floats.back());
                consumed.insert(param.name);
                break;
            }
            case StampedCudaKernelParam::TensorOutput:
                if (param.index >= outputs.size())
                    throw std::runtime_error("StampedCudaKernel tensor output parameter index out of range: " +
                                             param.name);
                addresses.push_back(deviceAddress(outputs[param.index]));
                kernel_args.push_back(&addresses.back());
                break;
            // The pointer leads into the params member itself, which outlasts the launch call.
            // Visiting the variant yields the address of the value it currently holds, so the
            // driver reads that value in its own type.
            case StampedCudaKernelParam::Scalar:
                // The driver only reads through the pointer; the stamped value itself is passed.
                kernel_args.push_back(std::visit(
                    [](const auto &value) { return const_cast<void *>(static_cast<const void *>(&value)); },
                    param.value));
                break;
            default:
                throw std::runtime_error("StampedCudaKernel encountered unknown parameter kind.");
        }
    }
    // This can run only after the loop has filled consumed. If the kernel uses just a scalar named
    // scale and the caller also passes shift, shift is reported and no launch takes place.
    for (const auto &[name, value] : scalars)
        if (consumed.count(name) == 0)
            throwUnexpectedRuntimeScalar("stamped CUDA kernel: ", name);

    const auto cuLaunchKernel = CudaDriverApi::instance().cuLaunchKernel;
    // The driver copies the argument values during this call, so the local vectors may go out of
    // scope while the kernel is still queued. The last argument is null because it is the
    // alternative way to pass arguments, and only one of the two may be used.
    VEXA_CHECK_STATUS(cuLaunchKernel(compiled->kernel, launch_config.grid.x, launch_config.grid.y, launch_config.grid.z,
                                     launch_config.block.x, launch_config.block.y, launch_config.block.z,
                                     launch_config.dynamic_shared_bytes,
                                     reinterpret_cast<CUstream>(run_stream.getStream()), kernel_args.data(), nullptr));
}

// Passes an empty map, which the other overload refuses if the kernel takes host scalars.
void StampedCudaKernel::runOn(Stream &stream) const { runOn(stream, RuntimeScalars{}); }

void StampedCudaKernel::run() const {
    // runOn needs a mutable stream, which a const method cannot get from its member, so it works
    // on a copy.
    Stream stream = stamping_stream;
    runOn(stream);
}

void StampedCudaKernel::run(const RuntimeScalars &scalars) const {
    Stream stream = stamping_stream;
    runOn(stream, scalars);
}

}  // namespace VexaImplementation
