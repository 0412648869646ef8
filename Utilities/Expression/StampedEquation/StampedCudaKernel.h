// A user-written CUDA kernel bound to tensors, scalars and a launch geometry, ready to launch through
// the driver.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/CustomKernel/CompiledCudaKernel.h"
#include "Utilities/Expression/CustomKernel/CudaKernelLaunchPolicy.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace VexaImplementation {

/// A constant by-value kernel argument, resolved at stamping, passed with the width and type it holds.
using CudaKernelScalarValue = std::variant<int32_t, uint32_t, int64_t, uint64_t, float, double>;

/// One kernel parameter, in kernel parameter order; kinds and positions are resolved at stamping.
struct StampedCudaKernelParam {
    enum Kind : uint8_t {
        /// The device address of input tensor `index`.
        TensorInput = 0,
        /// The device address of tensor-scalar binding `index`: its tensor's address plus its offset.
        TensorRuntimeScalarInput = 1,
        /// The fp32 value of the runtime scalar `name`, given at each run.
        HostRuntimeScalarInput = 2,
        /// The device address of output tensor `index`.
        TensorOutput = 3,
        /// The constant `value`.
        Scalar = 4,
    };

    uint8_t kind = TensorInput;
    std::string name;
    uint64_t index = 0;
    CudaKernelScalarValue value = 0;
};

/// Immutable once built: every tensor lies on the compiled kernel's GPU, and so does the stamping
/// stream. Runs read it only.
class StampedCudaKernel {
   public:
    /// Validates, in order: the compiled kernel and its function handle, at least one output, then
    /// every input, tensor-scalar buffer and output (initialized, on a GPU, on the kernel's GPU), the
    /// tensor-scalar bindings' offsets, and the stream's GPU. Throws std::runtime_error with a
    /// sentence naming the first failure.
    StampedCudaKernel(std::shared_ptr<CompiledCudaKernel> compiled, std::vector<Tensor> inputs,
                      std::vector<TensorScalarBinding> tensor_scalar_bindings, std::vector<Tensor> outputs,
                      std::vector<StampedCudaKernelParam> params, CudaKernelLaunchConfig launch_config,
                      const Stream &stream);

    /// Launches on `stream` with `scalars` bound to the host-scalar parameters by name; the kernel's
    /// GPU is current for the call. Asynchronous. Refuses a stream of another GPU, a zero grid or
    /// block extent, missing and unused scalar names, before anything is enqueued.
    void runOn(Stream &stream, const RuntimeScalars &scalars) const;
    void runOn(Stream &stream) const;
    void run() const;
    void run(const RuntimeScalars &scalars) const;

    /// The compiled kernel's GPU. Throws std::runtime_error without a compiled kernel.
    uint32_t gpuNum() const;
    /// The only output. Throws std::runtime_error for a kernel with several outputs.
    Tensor getOutputTensor() const;
    bool requiresRuntimeScalars() const;
    /// The names of the host-scalar parameters.
    std::unordered_set<std::string> runtimeScalarNames() const;

    const std::vector<Tensor> &getOutputs() const { return outputs; }
    const std::vector<StampedCudaKernelParam> &getParams() const { return params; }
    const CudaKernelLaunchConfig &getLaunchConfig() const { return launch_config; }

   private:
    std::shared_ptr<CompiledCudaKernel> compiled;
    std::vector<Tensor> inputs;
    std::vector<TensorScalarBinding> tensor_scalar_bindings;
    std::vector<Tensor> outputs;
    std::vector<StampedCudaKernelParam> params;
    CudaKernelLaunchConfig launch_config;
    Stream stamping_stream;
};

}  // namespace VexaImplementation
