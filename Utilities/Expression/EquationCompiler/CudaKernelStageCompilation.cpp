// User kernels through NVRTC, nvJitLink and module loading, as fused kernels are.
#include "Utilities/Expression/EquationCompiler/CudaKernelStageCompilation.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <stdexcept>
#include <vector>

namespace VexaImplementation {

std::shared_ptr<CompiledCudaKernel> compileCudaKernelExpression(const CudaKernelExpression &kernel,
                                                                const EquationSignature &signature) {
    if (!kernel.loadedSourceCompilationAllowed())
        throw std::runtime_error("CUDA kernel " + kernel.name() +
                                 " was read from a saved model without permission to compile its source.");
    std::vector<NamedInput::Kind> inputKinds;
    std::vector<DataType> inputDTypes;
    for (const CudaKernelExpression::TensorParamSpec &input : kernel.inputs()) {
        inputKinds.push_back(input.kind == CudaKernelExpression::TensorParamSpec::HOST_RUNTIME_SCALAR
                                 ? NamedInput::Kind::RUNTIME_SCALAR
                             : input.kind == CudaKernelExpression::TensorParamSpec::TENSOR_RUNTIME_SCALAR
                                 ? NamedInput::Kind::TENSOR_RUNTIME_SCALAR
                                 : NamedInput::Kind::TENSOR);
        inputDTypes.push_back(input.dtype);
    }
    std::vector<DataType> outputDTypes;
    for (const CudaKernelExpression::OutputParamSpec &output : kernel.outputs())
        outputDTypes.push_back(output.dtype);
    const std::vector<char> ltoir = EquationCompiler::compileToLtoIr(kernel.compiledSource(), kernel.entry(), signature);
    const std::vector<char> cubin = EquationCompiler::linkToCubin(ltoir, signature);
    const EquationCacheKey key{"cuda_kernel\n" + kernel.cacheSignature(), signature, false};
    auto compiled = std::make_shared<CompiledCudaKernel>();
    compiled->module = EquationCompiler::loadCubin(key, cubin, kernel.entry(), inputKinds, inputDTypes, outputDTypes,
                                                   signature.deviceNum);
    return compiled;
}

CompiledExecutionStage compileCudaKernelStage(const PhysicalExecutionStage &stage, const EquationSignature &signature) {
    if (stage.expr.cuda_kernels.size() != 1 || stage.expr.cuda_kernels.front() == nullptr)
        throw std::runtime_error("CudaKernel physical stage requires exactly one kernel spec.");
    std::vector<DataType> outputDTypes;
    for (const CompiledStageOutput &output : stage.outputs) {
        if (output.node >= stage.expr.nodes.size())
            throw std::runtime_error("CudaKernel physical stage output node index out of range.");
        const std::optional<DataType> &dtype = stage.expr.nodes[output.node].output_dtype;
        if (!dtype.has_value())
            throw std::runtime_error("CudaKernel physical stage output node missing dtype.");
        outputDTypes.push_back(*dtype);
    }
    const std::shared_ptr<const CudaKernelExpression> &kernel = stage.expr.cuda_kernels.front();
    return CompiledExecutionStage(stage.expr, kernel, compileCudaKernelExpression(*kernel, signature),
                                  std::move(outputDTypes), stage.inputValueIds, stage.outputs,
                                  stage.parameterFanOverrides);
}

}  // namespace VexaImplementation
