// The compilation of user CUDA kernels and of the stages that run them, through the run-time
// compilation pipeline.
#pragma once

#include "Utilities/Expression/CustomKernel/CompiledCudaKernel.h"
#include "Utilities/Expression/EquationCompiler/EquationSignature.h"

namespace VexaImplementation {

class CompiledExecutionStage;
struct PhysicalExecutionStage;

/// The compiled form of a planned CudaKernel stage: its one kernel compiled for the signature's
/// device (through the kernel's own cache, Note [Compiled kernel cache]), with
/// the resolved type of each output node. Throws std::runtime_error "CudaKernel physical stage
/// requires exactly one kernel spec.", "... output node index out of range." or "... output node
/// missing dtype." before compiling anything.
CompiledExecutionStage compileCudaKernelStage(const PhysicalExecutionStage &stage, const EquationSignature &signature);

}  // namespace VexaImplementation
