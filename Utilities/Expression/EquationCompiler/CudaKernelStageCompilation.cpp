// User kernels through NVRTC, nvJitLink and module loading, as fused kernels are.
#include "Utilities/Expression/EquationCompiler/CudaKernelStageCompilation.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"

#include <stdexcept>
#include <vector>

namespace VexaImplementation {

// Compiles a stage that runs one user kernel. It first checks that there is a single non-null
// kernel, then resolves the type of each stage output from its node, and only then asks the kernel
// to compile itself for the signature's device. The result is bundled with the expression, the
// kernel and the stage's value ids.
CompiledExecutionStage compileCudaKernelStage(const PhysicalExecutionStage &stage, const EquationSignature &signature) {
    if (stage.expr.cuda_kernels.size() != 1 || stage.expr.cuda_kernels.front() == nullptr)
        throw std::runtime_error("CudaKernel physical stage requires exactly one kernel spec.");
    std::vector<DataType> outputDTypes;
    for (const CompiledStageOutput &output : stage.outputs) {
        // The bounds check must come before the node is indexed on the next step, since operator[]
        // does not check.
        if (output.node >= stage.expr.nodes.size())
            throw std::runtime_error("CudaKernel physical stage output node index out of range.");
        const std::optional<DataType> &dtype = stage.expr.nodes[output.node].output_dtype;
        if (!dtype.has_value())
            throw std::runtime_error("CudaKernel physical stage output node missing dtype.");
        // Types are appended in the order of stage.outputs, so entry i describes output i.
        outputDTypes.push_back(*dtype);
    }
    const std::shared_ptr<const CudaKernelExpression> &kernel = stage.expr.cuda_kernels.front();
    return CompiledExecutionStage(stage.expr, kernel, kernel->compile(signature.deviceNum),
                                  std::move(outputDTypes), stage.inputValueIds, stage.outputs,
                                  stage.parameterFanOverrides);
}

}  // namespace VexaImplementation
