// The matmul stage's construction checks, its geometry over packed rows, its work counts and its
// diagnostics. Running is in StampedMatmulRun.cpp.
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

bool bindsLhsRows(MatmulPackedRowBinding binding) {
    return binding == MatmulPackedRowBinding::RowsOfA || binding == MatmulPackedRowBinding::Both;
}

bool bindsRhsRows(MatmulPackedRowBinding binding) {
    return binding == MatmulPackedRowBinding::RowsOfB || binding == MatmulPackedRowBinding::Both;
}

}  // namespace

StampedMatmul::StampedMatmul(std::shared_ptr<CompiledMatmul> compiledIn, std::unique_ptr<BuiltMatmul> builtIn,
                             const Tensor &lhsIn, const Tensor &rhsIn, std::optional<Tensor> addendIn,
                             const Tensor &outputIn, const Stream &streamIn, std::optional<Tensor> workspaceIn,
                             ScaleBinding alphaBindingIn, ScaleBinding betaBindingIn,
                             std::optional<std::string> alphaName, std::optional<std::string> betaName,
                             std::optional<Tensor> epilogueAuxIn, std::optional<Tensor> bgradOutputIn,
                             std::optional<Tensor> rowPartitionBindingIn, std::optional<Tensor> alphaScratch,
                             std::optional<Tensor> betaScratch, std::optional<Tensor> alphaStaging,
                             std::optional<Tensor> betaStaging, bool skipSanitizing)
    : compiled(std::move(compiledIn)),
      built_matmul(std::move(builtIn)),
      lhs(lhsIn),
      rhs(rhsIn),
      addend(std::move(addendIn)),
      output(outputIn),
      epilogue_aux(std::move(epilogueAuxIn)),
      bgrad_output(std::move(bgradOutputIn)),
      rowPartitionBinding(std::move(rowPartitionBindingIn)),
      skipOverreadSanitizing(skipSanitizing),
      stream(streamIn),
      workspace(std::move(workspaceIn)),
      alphaBinding(std::move(alphaBindingIn)),
      betaBinding(std::move(betaBindingIn)),
      alphaRuntimeScalarName_(std::move(alphaName)),
      betaRuntimeScalarName_(std::move(betaName)),
      alphaDeviceScratch(std::move(alphaScratch)),
      betaDeviceScratch(std::move(betaScratch)),
      alphaHostStaging(std::move(alphaStaging)),
      betaHostStaging(std::move(betaStaging)) {
    if (compiled == nullptr)
        throw std::runtime_error("StampedMatmul requires non-null compiled payload.");
    if (built_matmul == nullptr)
        throw std::runtime_error("StampedMatmul requires non-null built matmul payload.");
    if (compiled->backwardEpilogue != MatmulBackwardEpilogue::Default) {
        if (!epilogue_aux.has_value())
            throw std::runtime_error("StampedMatmul backward cuBLASLt epilogue requires epilogue_aux.");
        if (compiled->forwardEpilogueAux)
            throw std::runtime_error(
                "StampedMatmul cannot use forward and backward epilogue auxiliary contracts in one stage.");
    } else if (compiled->forwardEpilogueAux && !epilogue_aux.has_value()) {
        throw std::runtime_error("StampedMatmul forward cuBLASLt GELU epilogue requires an auxiliary output tensor.");
    }
    if (compiled->biasGradientDType.has_value() && !bgrad_output.has_value())
        throw std::runtime_error("StampedMatmul backward cuBLASLt bgrad epilogue requires bgrad_output.");
    if (!compiled->biasGradientDType.has_value() && bgrad_output.has_value())
        throw std::runtime_error("StampedMatmul received bgrad_output but the compiled matmul does not declare a bgrad "
                                 "output.");
    if (compiled->packedRowBinding != MatmulPackedRowBinding::None) {
        if (!rowPartitionBinding.has_value() || compiled->raggedBatchSize == 0)
            throw std::runtime_error("Packed-row MATMUL requires an explicit row-partition runtime binding.");
    } else if (rowPartitionBinding.has_value()) {
        throw std::runtime_error("Dense MATMUL unexpectedly received a row-partition runtime binding.");
    }
    if (built_matmul->workspace_bytes != 0) {
        if (!workspace.has_value())
            throw std::runtime_error("StampedMatmul requires workspace for the chosen optimal kernel.");
        VEXA_CHECK(workspace.value().getArraySizeInBytes() >= built_matmul->workspace_bytes);
    }
}

double StampedMatmul::constantAlpha() const { return compiled->alpha; }

double StampedMatmul::constantBeta() const { return compiled->op == ExprOp::MATMUL ? 0.0 : compiled->beta; }

std::optional<MatmulRuntimeGeometry> runtimeLogicalMatmulGeometry(const CompiledMatmul &compiled, const Tensor &lhs,
                                                                  const Tensor &rhs,
                                                                  const std::optional<Tensor> &rowPartitionBinding,
                                                                  uint64_t numValidExamples) noexcept {
    try {
        if (compiled.packedRowBinding == MatmulPackedRowBinding::None || compiled.packedRowCapacity == 0 ||
            compiled.raggedBatchSize == 0 || !rowPartitionBinding.has_value())
            return std::nullopt;
        const std::optional<uint64_t> active = runtimeRaggedActiveValueCount(
            *rowPartitionBinding, compiled.raggedBatchSize, compiled.packedRowCapacity, numValidExamples);
        if (!active.has_value())
            return std::nullopt;
        const std::vector<uint64_t> a = lhs.getDimensions(), b = rhs.getDimensions();
        if (a.size() != 2 || b.size() != 2)
            return std::nullopt;
        uint64_t a0 = a[0], a1 = a[1], b0 = b[0], b1 = b[1];
        if (bindsLhsRows(compiled.packedRowBinding)) {
            if (a0 != compiled.packedRowCapacity)
                return std::nullopt;
            a0 = *active;
        }
        if (bindsRhsRows(compiled.packedRowBinding)) {
            if (b0 != compiled.packedRowCapacity)
                return std::nullopt;
            b0 = *active;
        }
        if (compiled.transposeA)
            std::swap(a0, a1);
        MatmulRuntimeGeometry geometry{a0, a1, 0};
        if (compiled.transposeB) {
            if (geometry.inner != b1)
                return std::nullopt;
            geometry.columns = b0;
        } else {
            if (geometry.inner != b0)
                return std::nullopt;
            geometry.columns = b1;
        }
        return geometry;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<uint64_t> StampedMatmul::runtimeLogicalFlopCount(uint64_t numValidExamples) const noexcept {
    try {
        if (compiled == nullptr || compiled->packedRowBinding == MatmulPackedRowBinding::None ||
            !rowPartitionBinding.has_value())
            return std::nullopt;
        const std::optional<MatmulRuntimeGeometry> geometry =
            runtimeLogicalMatmulGeometry(*compiled, lhs, rhs, rowPartitionBinding, numValidExamples);
        if (!geometry.has_value())
            return std::nullopt;
        const uint64_t products =
            raggedFlopCheckedMul(geometry->rows, geometry->columns, "StampedMatmul::runtimeLogicalFlopCount output");
        const bool gemm = compiled->op != ExprOp::MATMUL;
        const bool alphaRuntime = compiled->alphaScaleSlot != kNoExprNode;
        const bool betaRuntime = compiled->betaScaleSlot != kNoExprNode;
        if (!alphaRuntime && compiled->alpha == 0.0) {
            if (gemm && (betaRuntime || (compiled->beta != 0.0 && compiled->beta != 1.0)))
                return raggedFlopCheckedAdd(0, products, "StampedMatmul::runtimeLogicalFlopCount beta");
            return 0;
        }
        uint64_t total = raggedFlopCheckedAdd(
            0,
            raggedFlopCheckedMul(
                raggedFlopCheckedMul(products, geometry->inner, "StampedMatmul::runtimeLogicalFlopCount matmul"), 2,
                "StampedMatmul::runtimeLogicalFlopCount matmul"),
            "StampedMatmul::runtimeLogicalFlopCount total");
        if (alphaRuntime || compiled->alpha != 1.0)
            total = raggedFlopCheckedAdd(total, products, "StampedMatmul::runtimeLogicalFlopCount alpha");
        if (gemm && (betaRuntime || compiled->beta != 0.0)) {
            if (betaRuntime || compiled->beta != 1.0)
                total = raggedFlopCheckedAdd(total, products, "StampedMatmul::runtimeLogicalFlopCount beta");
            total = raggedFlopCheckedAdd(total, products, "StampedMatmul::runtimeLogicalFlopCount accumulation");
        }
        return total;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<uint64_t> StampedMatmul::runtimeLogicalByteCount(uint64_t numValidExamples) const noexcept {
    try {
        if (compiled == nullptr || compiled->packedRowBinding == MatmulPackedRowBinding::None ||
            !rowPartitionBinding.has_value())
            return std::nullopt;
        const std::optional<MatmulRuntimeGeometry> geometry =
            runtimeLogicalMatmulGeometry(*compiled, lhs, rhs, rowPartitionBinding, numValidExamples);
        if (!geometry.has_value())
            return std::nullopt;
        const auto [m, k, n] = *geometry;
        if (m == 0 || n == 0)
            return 0;
        const uint64_t lhsBytes = logicalTensorBytesForElements(
            raggedFlopCheckedMul(m, k, "StampedMatmul::runtimeLogicalByteCount lhs elements"), lhs.getDataType(),
            "StampedMatmul::runtimeLogicalByteCount lhs");
        const uint64_t rhsBytes = logicalTensorBytesForElements(
            raggedFlopCheckedMul(k, n, "StampedMatmul::runtimeLogicalByteCount rhs elements"), rhs.getDataType(),
            "StampedMatmul::runtimeLogicalByteCount rhs");
        const uint64_t outputBytes = logicalTensorBytesForElements(
            raggedFlopCheckedMul(m, n, "StampedMatmul::runtimeLogicalByteCount output elements"), output.getDataType(),
            "StampedMatmul::runtimeLogicalByteCount output");
        return raggedFlopCheckedAdd(raggedFlopCheckedAdd(lhsBytes, rhsBytes, "StampedMatmul::runtimeLogicalByteCount"),
                                    outputBytes, "StampedMatmul::runtimeLogicalByteCount");
    } catch (...) {
        return std::nullopt;
    }
}

StampedMatmulKernelDiagnostic StampedMatmul::kernelDiagnostic() const {
    const BuiltMatmul &built = *built_matmul;
    StampedMatmulKernelDiagnostic diagnostic;
    int32_t k = built.transpose_a ? built.rows_a : built.cols_a;
    diagnostic.m = built.transpose_a ? built.cols_a : built.rows_a;
    const int32_t kB = built.transpose_b ? built.cols_b : built.rows_b;
    diagnostic.n = built.transpose_b ? built.rows_b : built.cols_b;
    if (k != kB)
        throw std::runtime_error("StampedMatmul kernel diagnostic found incompatible effective GEMM dimensions.");
    diagnostic.k = k;
    diagnostic.batchCount = built.batch_count;
    uint64_t flops = 2;
    for (const int32_t factor : {diagnostic.m, diagnostic.n, diagnostic.k, diagnostic.batchCount}) {
        const uint64_t f = factor < 0 ? 0 : static_cast<uint64_t>(factor);
        if (f == 0) {
            flops = 0;
            break;
        }
        if (flops > UINT64_MAX / f)
            throw std::runtime_error("StampedMatmul kernel diagnostic FLOP count overflow.");
        flops *= f;
    }
    diagnostic.flops = flops;
    diagnostic.workspaceBytes = built.workspace_bytes;
    if (workspace.has_value())
        diagnostic.workspaceAddress = workspace->getMemPtr<void>();
    if (built.cublas_kernel.has_value()) {
        const CublasKernel &kernel = *built.cublas_kernel;
        VEXA_CHECK(!kernel.uninitialized());
        const CublasKernelSelection recipe = kernel.getSelectionRecipe();
        diagnostic.measured = recipe.measuredRunCount > 0;
        if (diagnostic.measured)
            diagnostic.averageRunTimeMilliseconds = recipe.totalMeasuredTimeMilliseconds / recipe.measuredRunCount;
        diagnostic.algorithmId = kernel.getOptions().algoId;
        diagnostic.kernelIdentity = &kernel;
    } else if (built.lt_plan != nullptr) {
        diagnostic.kernelIdentity = built.lt_plan.get();
    }
    return diagnostic;
}

uint64_t StampedMatmul::requireActiveRows() const {
    const std::optional<uint64_t> active = RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(*rowPartitionBinding);
    if (!active.has_value())
        throw std::runtime_error("Packed-row MATMUL has no host row partition published for the current batch.");
    if (*active > compiled->packedRowCapacity)
        throw std::runtime_error("Packed-row MATMUL active rows exceed the packed row capacity.");
    return *active;
}

std::optional<PackedRowConsumerDiagnostic> StampedMatmul::packedRowConsumerDiagnostic() const {
    if (!built_matmul->bucketed_cublas_gemm.has_value())
        return std::nullopt;
    if (!rowPartitionBinding.has_value())
        throw std::runtime_error("Packed-row MATMUL diagnostic is missing its row-partition runtime binding.");
    PackedRowConsumerDiagnostic diagnostic;
    diagnostic.capacityRows = compiled->packedRowCapacity;
    diagnostic.activeRows = requireActiveRows();
    diagnostic.selectedRows = built_matmul->bucketed_cublas_gemm->getSelectedCapacityRows(diagnostic.activeRows);
    if (diagnostic.selectedRows < diagnostic.activeRows || diagnostic.selectedRows > diagnostic.capacityRows)
        throw std::runtime_error("Packed-row MATMUL diagnostic selected an invalid physical row extent.");
    diagnostic.overreadRows = diagnostic.selectedRows - diagnostic.activeRows;
    const auto account = [&](const Tensor &operand) {
        const std::vector<uint64_t> dims = operand.getDimensions();
        if (dims.size() != 2 || dims[0] != diagnostic.capacityRows || dims[1] == 0)
            throw std::runtime_error("Packed-row MATMUL diagnostic requires contiguous rank-2 row-bound operands.");
        const uint64_t rowBytes =
            dims[1] * static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(operand.getDataType()));
        diagnostic.sanitizedBytes += rowBytes * diagnostic.overreadRows;
        diagnostic.skippedBytes += rowBytes * (diagnostic.capacityRows - diagnostic.activeRows);
        if (diagnostic.overreadRows != 0)
            ++diagnostic.sanitizedOperands;
    };
    if (bindsLhsRows(compiled->packedRowBinding))
        account(lhs);
    if (bindsRhsRows(compiled->packedRowBinding))
        account(rhs);
    return diagnostic;
}

}  // namespace VexaImplementation
