// Compiled stages: their constructors and the element type of each output.
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"

#include <stdexcept>

namespace VexaImplementation {

CompiledExecutionStage::CompiledExecutionStage(PhysicalExpression expr, std::shared_ptr<CompiledEquation> equation,
                                               std::vector<uint32_t> inputValueIds,
                                               std::vector<CompiledStageOutput> outputs,
                                               std::vector<ParameterFanOverride> fanOverrides,
                                               std::vector<uint32_t> nodeMultiplicities)
    : kind(Kind::FusedKernel),
      expr(std::move(expr)),
      compiledEquation(std::move(equation)),
      inputValueIds(std::move(inputValueIds)),
      outputs(std::move(outputs)),
      parameterFanOverrides(std::move(fanOverrides)),
      nodeMultiplicities(std::move(nodeMultiplicities)) {}

CompiledExecutionStage::CompiledExecutionStage(PhysicalExpression expr,
                                               std::shared_ptr<const CudaKernelExpression> kernelExpression,
                                               std::shared_ptr<CompiledCudaKernel> kernel,
                                               std::vector<DataType> outputDTypes, std::vector<uint32_t> inputValueIds,
                                               std::vector<CompiledStageOutput> outputs,
                                               std::vector<ParameterFanOverride> fanOverrides)
    : kind(Kind::CudaKernel),
      expr(std::move(expr)),
      cudaKernelExpression(std::move(kernelExpression)),
      compiledCudaKernel(std::move(kernel)),
      cudaKernelOutputDTypes(std::move(outputDTypes)),
      inputValueIds(std::move(inputValueIds)),
      outputs(std::move(outputs)),
      parameterFanOverrides(std::move(fanOverrides)) {}

DataType CompiledExecutionStage::outputDType(size_t index) const {
    if (index >= outputs.size())
        throw std::runtime_error("Compiled " + kindToString(static_cast<uint32_t>(kind)) + " stage has no output " +
                                 std::to_string(index) + ".");
    switch (kind) {
        case Kind::FusedKernel:
            if (compiledEquation == nullptr || index >= compiledEquation->outputDTypes.size())
                throw std::runtime_error("Compiled FusedKernel stage is missing the type of output " +
                                         std::to_string(index) + ".");
            return compiledEquation->outputDTypes[index];
        case Kind::CudaKernel:
            if (index >= cudaKernelOutputDTypes.size())
                throw std::runtime_error("Compiled CudaKernel stage is missing the type of output " +
                                         std::to_string(index) + ".");
            return cudaKernelOutputDTypes[index];
        default:
            throw std::runtime_error("Compiled " + kindToString(static_cast<uint32_t>(kind)) +
                                     " stages give no output types yet.");
    }
}

}  // namespace VexaImplementation
