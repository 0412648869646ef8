// The compilation of user CUDA kernels and of the stages that run them, through the run-time
// compilation pipeline.
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledEquation.h"
#include "Utilities/Expression/EquationCompiler/EquationSignature.h"

#include <memory>

namespace VexaImplementation {

class CompiledExecutionStage;
class CudaKernelExpression;
struct PhysicalExecutionStage;

/// A user kernel loaded for one device: the loaded module and its entry point.
struct CompiledCudaKernel {
    std::shared_ptr<CompiledEquation> module;
};

/// Compiles `kernel`'s source for `signature` and looks its entry up. Throws std::runtime_error for
/// a kernel read from a saved model without permission to compile its source, and the pipeline's
/// failures. Blocking; the caller has made the device's context current.
std::shared_ptr<CompiledCudaKernel> compileCudaKernelExpression(const CudaKernelExpression &kernel,
                                                                const EquationSignature &signature);

/// The compiled form of a planned CudaKernel stage: its one kernel compiled for `signature`, with
/// the resolved type of each output node. Throws std::runtime_error "CudaKernel physical stage
/// requires exactly one kernel spec.", "... output node index out of range." or "... output node
/// missing dtype." before compiling anything.
CompiledExecutionStage compileCudaKernelStage(const PhysicalExecutionStage &stage, const EquationSignature &signature);

}  // namespace VexaImplementation
