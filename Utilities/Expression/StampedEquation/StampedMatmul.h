// The stamped stage of a matrix product (MATMUL, or GEMM with a matrix or bias addend, either with a
// cuBLASLt epilogue): the built executor bound to tensors, a stream, a workspace, the alpha and beta
// sources and, over packed ragged rows, the row partition of each batch.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/StampedEquation/BuiltMatmul.h"
#include "Utilities/Expression/StampedEquation/PackedRowConsumerDiagnostic.h"
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace VexaImplementation {

struct CompiledMatmul;

/// The rows, inner extent and columns of one run over the active packed rows.
struct MatmulRuntimeGeometry {
    uint64_t rows = 0;
    uint64_t inner = 0;
    uint64_t columns = 0;
};

/// The kernel a stage runs, for diagnostics.
struct StampedMatmulKernelDiagnostic {
    int32_t m = 0, n = 0, k = 0;
    int32_t batchCount = 1;
    uint64_t flops = 0;
    bool measured = false;
    double averageRunTimeMilliseconds = 0.0;
    uint64_t workspaceBytes = 0;
    int32_t algorithmId = -1;
    /// The measured kernel's state or the epilogue plan; null when neither exists.
    const void *kernelIdentity = nullptr;
    const void *workspaceAddress = nullptr;
};

/// The dims of one run over packed rows (see runtimeLogicalFlopCount); absent for a dense stage,
/// unpublished rows, shapes that do not fit or any failure. Never throws.
std::optional<MatmulRuntimeGeometry> runtimeLogicalMatmulGeometry(const CompiledMatmul &compiled, const Tensor &lhs,
                                                                  const Tensor &rhs,
                                                                  const std::optional<Tensor> &rowPartitionBinding,
                                                                  uint64_t numValidExamples) noexcept;

/// Zeroes rows [activeRows, selectedRows) of a contiguous [capacityRows, C] tensor on `stream`, the
/// rows a bucketed kernel may read past the active ones. Throws std::runtime_error for extents that
/// do not nest and for another layout.
void sanitizePackedMatmulOverreadRows(Tensor tensor, uint64_t activeRows, uint64_t selectedRows, uint64_t capacityRows,
                                      Stream &stream);

/// Immutable after construction apart from the contents of its output and scale scratch tensors.
/// Runs enqueue on the given stream only; two concurrent runs of one stage share its scratch.
class StampedMatmul {
   public:
    using ScaleBinding = std::optional<RuntimeInput>;

    /// Takes the compiled and built descriptions and copies of every handle, then validates them;
    /// throws std::runtime_error (or fails an internal check for a small workspace) before the stage
    /// exists.
    StampedMatmul(std::shared_ptr<CompiledMatmul> compiled, std::unique_ptr<BuiltMatmul> built, const Tensor &lhs,
                  const Tensor &rhs, std::optional<Tensor> addend, const Tensor &output, const Stream &stream,
                  std::optional<Tensor> workspace, ScaleBinding alphaBinding, ScaleBinding betaBinding,
                  std::optional<std::string> alphaRuntimeScalarName, std::optional<std::string> betaRuntimeScalarName,
                  std::optional<Tensor> epilogueAux, std::optional<Tensor> bgradOutput,
                  std::optional<Tensor> rowPartitionBinding, std::optional<Tensor> alphaDeviceScratch,
                  std::optional<Tensor> betaDeviceScratch, std::optional<Tensor> alphaHostStaging,
                  std::optional<Tensor> betaHostStaging, bool skipOverreadSanitizing);

    /// One run on `stream`: resolves alpha and beta from the compiled constants, the stamped
    /// bindings and `scalars` (a name the map lacks falls back to the binding), then enqueues the
    /// product on the stage's executor. Asynchronous; throws std::runtime_error before the product
    /// is enqueued (scale writes into the scratch may already be).
    void runOn(Stream &stream, const RuntimeScalars &scalars) const;
    void runOn(Stream &stream) const;
    /// runOn on the stage's own stream with no scalars.
    void run();
    /// The run used while a stream is being captured into a graph: a scale named after a runtime
    /// scalar is read at every replay from its device scratch, which the plan writes before
    /// launching the graph (the whole value: compiled constant times the runtime scalar). Host
    /// values are written into the scratch by kernels that carry them, so the graph keeps no
    /// pointer into this call.
    void runOnConditionalGraphCapture(Stream &stream) const;

    /// The work of one run over the active packed rows of the first `numValidExamples` batch rows
    /// (0: the whole batch); absent for dense stages and whenever the rows are not known. Never throws.
    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const noexcept;
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const noexcept;

    StampedMatmulKernelDiagnostic kernelDiagnostic() const;
    std::optional<PackedRowConsumerDiagnostic> packedRowConsumerDiagnostic() const;

    uint32_t gpuNum() const { return static_cast<uint32_t>(output.getPlacement().getDeviceNum()); }
    const std::optional<std::string> &alphaRuntimeScalarName() const { return alphaRuntimeScalarName_; }
    const std::optional<std::string> &betaRuntimeScalarName() const { return betaRuntimeScalarName_; }

    const std::shared_ptr<CompiledMatmul> &getCompiled() const { return compiled; }
    const BuiltMatmul &getBuiltMatmul() const { return *built_matmul; }
    const Tensor &getLhs() const { return lhs; }
    const Tensor &getRhs() const { return rhs; }
    const std::optional<Tensor> &getAddend() const { return addend; }
    const Tensor &getOutput() const { return output; }
    const std::optional<Tensor> &getEpilogueAux() const { return epilogue_aux; }
    const std::optional<Tensor> &getBgradOutput() const { return bgrad_output; }
    const std::optional<Tensor> &getWorkspace() const { return workspace; }
    /// The one-element fp32 device tensors a device-resident alpha or beta is read from; a captured
    /// run reads a named scale there, written by the plan before each replay.
    const std::optional<Tensor> &alphaDeviceScalarScratch() const { return alphaDeviceScratch; }
    const std::optional<Tensor> &betaDeviceScalarScratch() const { return betaDeviceScratch; }
    /// The compiled constant factors of alpha and beta, which a runtime scalar multiplies.
    double constantAlpha() const;
    double constantBeta() const;
    const Stream &getStream() const { return stream; }

   private:
    struct ResolvedScales;
    void launch(Stream &stream, ResolvedScales &scales) const;
    void launchMatmul(Stream &stream, ResolvedScales &scales) const;
    void launchGemm(Stream &stream, ResolvedScales &scales) const;
    uint64_t requireActiveRows() const;

    std::shared_ptr<CompiledMatmul> compiled;
    std::unique_ptr<BuiltMatmul> built_matmul;
    Tensor lhs;
    Tensor rhs;
    std::optional<Tensor> addend;
    Tensor output;
    std::optional<Tensor> epilogue_aux;
    std::optional<Tensor> bgrad_output;
    std::optional<Tensor> rowPartitionBinding;
    bool skipOverreadSanitizing = false;
    Stream stream;
    std::optional<Tensor> workspace;
    ScaleBinding alphaBinding;
    ScaleBinding betaBinding;
    std::optional<std::string> alphaRuntimeScalarName_;
    std::optional<std::string> betaRuntimeScalarName_;
    std::optional<Tensor> alphaDeviceScratch;
    std::optional<Tensor> betaDeviceScratch;
    std::optional<Tensor> alphaHostStaging;
    std::optional<Tensor> betaHostStaging;
};

}  // namespace VexaImplementation
