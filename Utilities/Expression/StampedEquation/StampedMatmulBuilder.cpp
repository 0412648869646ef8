// StampedEquation::buildMatmul: a compiled matrix product and its stamped tensors become one validated
// cuBLASLt geometry and one ready executor, chosen by the stage's shape (Note [Matmul executor paths]).
#include "Utilities/Expression/StampedEquation/BuiltMatmul.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/Autodiff/BatchedMatmulLayout.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace VexaImplementation {

// Note [Matmul executor paths]
// One stamped product runs on one of five executors, named in diagnostics:
// - "packed-row-bucketed-matmul": a plain MATMUL over packed ragged rows; one measured kernel per
//   capacity bucket, the bucket chosen per run from the live rows;
// - "optimal-matmul-picker": a plain single MATMUL on its measured kernel;
// - "optimal-strided-batched-matmul-picker": a plain MATMUL over one uniformly strided batch;
// - "optimal-gemm-picker": a GEMM with a matrix addend and no epilogue;
// - "epilogue-workspace-wrapper": anything with a bias, activation or backward epilogue, on a
//   cuBLASLt epilogue plan.
// Plain MATMULs take their geometry from the batched layout plan (transposed views become
// transposes); every other stage is rank 2 and read straight from the tensors.

int32_t checkedMatmulInt32(uint64_t value, const char *what) {
    if (value > 2147483647ull)
        throw std::runtime_error(std::string("Expression matmul ") + what + " exceeds the cuBLASLt int32 limit.");
    return static_cast<int32_t>(value);
}

int64_t checkedMatmulInt64(uint64_t value, const char *what) {
    if ((value >> 63) != 0)
        throw std::runtime_error(std::string("Expression matmul ") + what + " exceeds the cuBLASLt int64 stride limit.");
    return static_cast<int64_t>(value);
}

int32_t leadingDimensionForStoredMatrix(const Tensor &tensor) {
    const std::vector<uint64_t> dims = tensor.getDimensions();
    if (dims.size() != 2)
        throw std::runtime_error("GEMM/epilogue workspace planning currently only supports rank-2 tensors.");
    return static_cast<int32_t>(dims[1]);
}

bool shouldPrintStampedMatmulDiagnosticOnce(const std::string &key) {
    static std::mutex mutex;
    static std::unordered_set<std::string> seen;
    std::lock_guard lock(mutex);
    return seen.insert(key).second;
}

namespace {

bool isPlainMatmul(const CompiledMatmul &compiled) {
    return compiled.op == ExprOp::MATMUL && compiled.epilogue == MatmulEpilogue::Default &&
           compiled.backwardEpilogue == MatmulBackwardEpilogue::Default && !compiled.biasGradientDType.has_value();
}

const char *epilogueText(MatmulEpilogue epilogue) {
    switch (epilogue) {
        case MatmulEpilogue::Default: return "Default";
        case MatmulEpilogue::Relu: return "Relu";
        case MatmulEpilogue::Gelu: return "Gelu";
    }
    return "Unknown";
}

const char *backwardEpilogueText(MatmulBackwardEpilogue epilogue) {
    switch (epilogue) {
        case MatmulBackwardEpilogue::Default: return "Default";
        case MatmulBackwardEpilogue::DRelu: return "DRelu";
        case MatmulBackwardEpilogue::DGelu: return "DGelu";
    }
    return "Unknown";
}

const char *opText(ExprOp op) { return op == ExprOp::MATMUL ? "MATMUL" : op == ExprOp::GEMM ? "GEMM" : "OTHER"; }

/// The diagnostics setting: nothing, a report per distinct build, or also verbose selection.
struct MatmulDiagnosticsSetting {
    bool report = false;
    bool verbose = false;
};

MatmulDiagnosticsSetting readMatmulDiagnosticsSetting() {
    const char *value = std::getenv("VEXA_MATMUL_DIAGNOSTICS");
    if (value == nullptr)
        return {};
    const std::string text(value);
    MatmulDiagnosticsSetting setting;
    setting.verbose = text == "2" || text == "verbose" || text == "VERBOSE" || text == "full" || text == "FULL";
    setting.report = !text.empty() && text != "0";
    return setting;
}

std::string typeName(DataType type) { return TensorDescriptor::getElementTypeName(type); }

void reportBuild(const BuiltMatmul &built, const CompiledMatmul &compiled) {
    const std::string dtypes = typeName(built.data_types[0]) + "," + typeName(built.data_types[1]) + "," +
                               typeName(built.data_types[2]) + "," + typeName(built.data_types[3]) + "," +
                               typeName(built.compute_type);
    const std::string key =
        "build:" + built.path + ":" + std::to_string(built.gpu_num) + ":" + opText(built.op) + ":" +
        std::to_string(built.rows_a) + "x" + std::to_string(built.cols_a) + ":" + std::to_string(built.rows_b) + "x" +
        std::to_string(built.cols_b) + ":ld=" + std::to_string(built.ld_a) + "," + std::to_string(built.ld_b) + "," +
        std::to_string(built.ld_c) + "," + std::to_string(built.ld_d) + ":trans=" +
        std::to_string(int(compiled.transposeA)) + std::to_string(int(compiled.transposeB)) +
        std::to_string(int(compiled.transposeC)) + ":bias=" + std::to_string(int(built.bias_epilogue)) +
        ":epilogue=" + epilogueText(built.epilogue) + ":backward_epilogue=" +
        backwardEpilogueText(built.backward_epilogue) + ":bgrad=" + std::to_string(int(built.has_bias_gradient_output)) +
        ":dtypes=" + dtypes;
    if (!shouldPrintStampedMatmulDiagnosticOnce(key))
        return;
    std::fprintf(stderr,
                 "VEXA_MATMUL_DIAGNOSTIC build path=%s op=%s gpu=%d A=%dx%d B=%dx%d ld=%d,%d,%d,%d transpose=%d,%d,%d "
                 "bias_epilogue=%d epilogue=%s backward_epilogue=%s bgrad_epilogue=%d workspace_bytes=%zu "
                 "dtypes=%s,%s,%s,%s compute=%s\n",
                 built.path.c_str(), opText(built.op), built.gpu_num, built.rows_a, built.cols_a, built.rows_b,
                 built.cols_b, built.ld_a, built.ld_b, built.ld_c, built.ld_d, int(compiled.transposeA),
                 int(compiled.transposeB), int(compiled.transposeC), int(built.bias_epilogue),
                 epilogueText(built.epilogue), backwardEpilogueText(built.backward_epilogue),
                 int(built.has_bias_gradient_output), static_cast<size_t>(built.workspace_bytes),
                 typeName(built.data_types[0]).c_str(), typeName(built.data_types[1]).c_str(),
                 typeName(built.data_types[2]).c_str(), typeName(built.data_types[3]).c_str(),
                 typeName(built.compute_type).c_str());
}

const char *const kPackedRowShape = "Packed-row bucketed expression matmul currently requires a plain MATMUL with "
                                    "non-zero capacity.";
const char *const kBgradRequired = "buildMatmul backward cuBLASLt bgrad epilogue requires bgrad_output.";
const char *const kBgradUndeclared = "buildMatmul received bgrad_output but the compiled matmul does not declare one.";
const char *const kForwardAuxShape = "buildMatmul forward epilogue aux is valid only for a forward GELU epilogue.";

}  // namespace

std::unique_ptr<BuiltMatmul> StampedEquation::buildMatmul(const std::shared_ptr<CompiledMatmul> &compiledHandle,
                                                          const Tensor &lhs, const Tensor &rhs,
                                                          const std::optional<Tensor> &addend, const Tensor &output,
                                                          int gpuNum, const std::optional<Tensor> &epilogueAux,
                                                          const std::optional<Tensor> &bgradOutput) {
    if (compiledHandle == nullptr)
        throw std::runtime_error("buildMatmul requires non-null compiled payload.");
    const CompiledMatmul &compiled = *compiledHandle;
    const bool packed = compiled.packedRowBinding != MatmulPackedRowBinding::None;
    const bool plain = isPlainMatmul(compiled);
    const bool backward = compiled.backwardEpilogue != MatmulBackwardEpilogue::Default;
    const bool declaresBgrad = compiled.biasGradientDType.has_value();

    // Classification.
    if (!plain) {
        if (packed)
            throw std::runtime_error(kPackedRowShape);
        if (lhs.getDimensions().size() != 2 || rhs.getDimensions().size() != 2 || output.getDimensions().size() != 2)
            throw std::runtime_error("GEMM and fused MATMUL epilogues currently require rank-2 tensors.");
    } else {
        if (packed && compiled.packedRowCapacity == 0)
            throw std::runtime_error(kPackedRowShape);
        if (lhs.getDimensions().size() < 2 || rhs.getDimensions().size() < 2 || output.getDimensions().size() < 2)
            throw std::runtime_error("buildMatmul requires rank >= 2 tensors for MATMUL.");
    }

    // Epilogue operands.
    if (backward) {
        if (!epilogueAux.has_value())
            throw std::runtime_error("buildMatmul backward cuBLASLt epilogue requires epilogue_aux.");
        if (declaresBgrad && !bgradOutput.has_value())
            throw std::runtime_error(kBgradRequired);
        if (!declaresBgrad && bgradOutput.has_value())
            throw std::runtime_error(kBgradUndeclared);
        if (compiled.epilogue != MatmulEpilogue::Default)
            throw std::runtime_error("buildMatmul cannot combine forward and backward cuBLASLt epilogues in one stage.");
    } else {
        if (declaresBgrad && !bgradOutput.has_value())
            throw std::runtime_error(kBgradRequired);
        if (!declaresBgrad && bgradOutput.has_value())
            throw std::runtime_error(kBgradUndeclared);
    }

    // Addend.
    bool biasEpilogue = false;
    bool transposeC = false;
    if (compiled.op == ExprOp::GEMM) {
        if (!addend.has_value())
            throw std::runtime_error("buildMatmul requires an addend tensor for GEMM.");
        const size_t rank = addend->getDimensions().size();
        if (rank == 1)
            biasEpilogue = true;
        else if (rank != 2)
            throw std::runtime_error("buildMatmul currently supports rank-2 GEMM addends or rank-1 bias epilogue vectors.");
        if (compiled.transposeC)
            throw std::runtime_error("GEMM transpose_aux/transposeC is not supported by CublasMatrixMultiply in this "
                                     "staged path.");
    } else {
        transposeC = compiled.transposeC;
    }

    auto built = std::make_unique<BuiltMatmul>();
    BuiltMatmul &b = *built;

    // Geometry.
    if (plain) {
        const BatchedMatmulLayoutPlan plan =
            planBatchedMatmulLayout(lhs, rhs, output, compiled.transposeA, compiled.transposeB);
        if (plan.lhsPlane.layoutKind == MatmulMatrixPlane::STRIDED ||
            plan.rhsPlane.layoutKind == MatmulMatrixPlane::STRIDED ||
            plan.outputPlane.layoutKind != MatmulMatrixPlane::ROW_MAJOR)
            throw std::runtime_error(
                "Expression MATMUL layout cannot be consumed directly by cuBLASLt without materialization/"
                "postprocessing. Plain MATMUL lowering does not materialize operands; use a directly addressable "
                "view/layout.");
        if (plan.groupCount > 1)
            throw std::runtime_error(
                "Expression MATMUL buildMatmul received a layout that requires multiple regular strided-batched "
                "groups. The Expression lowering layer must decompose it into single-group views before building "
                "cuBLASLt kernels.");
        b.rows_a = checkedMatmulInt32(plan.lhsPlane.storedRows, "lhs rows");
        b.cols_a = checkedMatmulInt32(plan.lhsPlane.storedColumns, "lhs columns");
        b.rows_b = checkedMatmulInt32(plan.rhsPlane.storedRows, "rhs rows");
        b.cols_b = checkedMatmulInt32(plan.rhsPlane.storedColumns, "rhs columns");
        b.ld_a = checkedMatmulInt32(plan.lhsPlane.leadingDimension, "lhs leading dimension");
        b.ld_b = checkedMatmulInt32(plan.rhsPlane.leadingDimension, "rhs leading dimension");
        b.ld_d = checkedMatmulInt32(plan.outputPlane.leadingDimension, "output leading dimension");
        b.ld_c = b.ld_d;
        b.transpose_a = plan.lhsPlane.effectiveTranspose;
        b.transpose_b = plan.rhsPlane.effectiveTranspose;
        transposeC = false;
        if (plan.stridedBatchCount >= 2) {
            b.stride_d = checkedMatmulInt64(plan.outputBatchStride, "output D batch stride");
            b.stride_c = checkedMatmulInt64(plan.outputBatchStride, "output C batch stride");
            b.stride_b = checkedMatmulInt64(plan.rhsBatchStride, "rhs batch stride");
            b.stride_a = checkedMatmulInt64(plan.lhsBatchStride, "lhs batch stride");
            b.batch_count = checkedMatmulInt32(plan.stridedBatchCount, "batch count");
            CublasStridedBatchConfig{b.batch_count, b.stride_a, b.stride_b, b.stride_c, b.stride_d}.validate();
            if (packed)
                throw std::runtime_error("Packed-row bucketed expression matmul does not support strided-batched "
                                         "layouts.");
        }
    } else {
        const std::vector<uint64_t> a = lhs.getDimensions(), r = rhs.getDimensions();
        b.rows_a = checkedMatmulInt32(a[0], "lhs rows");
        b.cols_a = checkedMatmulInt32(a[1], "lhs columns");
        b.rows_b = checkedMatmulInt32(r[0], "rhs rows");
        b.cols_b = checkedMatmulInt32(r[1], "rhs columns");
        b.ld_a = leadingDimensionForStoredMatrix(lhs);
        b.ld_b = leadingDimensionForStoredMatrix(rhs);
        b.ld_d = leadingDimensionForStoredMatrix(output);
        b.ld_c = addend.has_value() && !biasEpilogue ? leadingDimensionForStoredMatrix(*addend) : b.ld_d;
        b.transpose_a = compiled.transposeA;
        b.transpose_b = compiled.transposeB;
    }
    b.transpose_c = transposeC;

    // Packed-row capacity.
    if (packed) {
        const int32_t capacity = checkedMatmulInt32(compiled.packedRowCapacity, "packed row capacity");
        const bool bindsA = compiled.packedRowBinding == MatmulPackedRowBinding::RowsOfA ||
                            compiled.packedRowBinding == MatmulPackedRowBinding::Both;
        const bool bindsB = compiled.packedRowBinding == MatmulPackedRowBinding::RowsOfB ||
                            compiled.packedRowBinding == MatmulPackedRowBinding::Both;
        if (bindsA && b.rows_a != capacity)
            throw std::runtime_error("Packed-row expression matmul rowsA does not match its declared full capacity.");
        if (bindsB && b.rows_b != capacity)
            throw std::runtime_error("Packed-row expression matmul rowsB does not match its declared full capacity.");
    }

    // Element types.
    const DataType typeA = lhs.getDataType(), typeB = rhs.getDataType(), typeD = output.getDataType();
    const DataType typeC = addend.has_value() && !biasEpilogue ? addend->getDataType() : typeD;

    // Epilogues.
    if (biasEpilogue && addend->getDataType() != typeD)
        throw std::runtime_error("GEMM bias epilogue requires the bias dtype to match the output dtype.");
    const bool anyEpilogue = biasEpilogue || compiled.epilogue != MatmulEpilogue::Default || backward;
    if (anyEpilogue && (compiled.transposeA || compiled.transposeB || compiled.transposeC))
        throw std::runtime_error("cuBLASLt GEMM epilogue fusion currently supports only non-transposed row-major "
                                 "matmul/gemm stages.");
    if (backward) {
        if (compiled.backwardEpilogueAuxDType.has_value() && epilogueAux->getDataType() != *compiled.backwardEpilogueAuxDType)
            throw std::runtime_error("buildMatmul epilogue_aux dtype does not match the compiled matmul dtype plan.");
        if (compiled.forwardEpilogueAux)
            throw std::runtime_error(kForwardAuxShape);
    } else if (compiled.forwardEpilogueAux) {
        if (compiled.epilogue != MatmulEpilogue::Gelu)
            throw std::runtime_error(kForwardAuxShape);
        if (!epilogueAux.has_value())
            throw std::runtime_error("buildMatmul forward GELU epilogue requires an auxiliary output tensor.");
        if (epilogueAux->getDataType() != typeD || epilogueAux->getDimensions() != output.getDimensions())
            throw std::runtime_error("buildMatmul forward GELU epilogue aux descriptor must match the output descriptor.");
        const std::vector<uint64_t> outputDims = output.getDimensions();
        if (outputDims.size() != 2 || outputDims[1] % 8 != 0)
            throw std::runtime_error("buildMatmul forward GELU epilogue aux requires output columns divisible by 8.");
    }

    // Bias gradient.
    if (bgradOutput.has_value()) {
        const std::vector<uint64_t> dims = bgradOutput->getDimensions();
        const std::vector<uint64_t> outputDims = output.getDimensions();
        if (dims.size() != 1 || dims[0] != outputDims.back())
            throw std::runtime_error("buildMatmul bgrad_output must be a rank-1 tensor with one element per output "
                                     "column.");
        if (bgradOutput->getDataType() != *compiled.biasGradientDType)
            throw std::runtime_error("buildMatmul bgrad_output dtype does not match the compiled matmul dtype plan.");
    }

    // The compiled type plan.
    const DataType plannedC = compiled.op == ExprOp::GEMM ? compiled.cDType : compiled.outputDType;
    if (typeA != compiled.aDType || typeB != compiled.bDType || typeD != compiled.outputDType || typeC != plannedC)
        throw std::runtime_error("buildMatmul tensor dtypes do not match the compiled matmul dtype plan.");

    b.op = compiled.op;
    b.bias_epilogue = biasEpilogue;
    b.epilogue = compiled.epilogue;
    b.backward_epilogue = compiled.backwardEpilogue;
    b.forward_epilogue_aux = compiled.forwardEpilogueAux;
    b.has_bias_gradient_output = bgradOutput.has_value();
    b.data_types = {typeA, typeB, typeC, typeD};
    b.compute_type = compiled.computeDType;
    b.gpu_num = gpuNum;

    // The executor.
    const MatmulDiagnosticsSetting diagnostics = readMatmulDiagnosticsSetting();
    const CublasMatrixMultiply::MatmulDataTypes types{typeA, typeB, typeC, typeD, compiled.computeDType};
    CublasMatrixMultiply &matmul = CublasMatrixMultiply::instance();
    const CublasStridedBatchConfig batch{b.batch_count, b.stride_a, b.stride_b, b.stride_c, b.stride_d};
    const bool noEpilogue = !anyEpilogue;
    if (packed) {
        const uint8_t binding = static_cast<uint8_t>(compiled.packedRowBinding);
        if (binding < 1 || binding > 3)
            throw std::invalid_argument("Expression packed-row matmul requires a non-empty row binding.");
        const BucketedCublasGemmShape shape{b.rows_a, b.cols_a, b.rows_b, b.cols_b, b.ld_a, b.ld_b,
                                            b.ld_c,   b.ld_d,   b.transpose_a, b.transpose_b};
        b.bucketed_cublas_gemm = BucketedCublasGemm::build(gpuNum, compiled.packedRowCapacity, shape,
                                                           static_cast<BucketedCublasGemmRowBinding>(binding), types,
                                                           true);
        uint64_t workspace = 0;
        for (const uint64_t capacity : b.bucketed_cublas_gemm->getCapacities())
            workspace = std::max(workspace, b.bucketed_cublas_gemm->selectBucket(capacity).kernel.getWorkspaceSizeInBytes());
        b.workspace_bytes = workspace;
        b.path = "packed-row-bucketed-matmul";
    } else if (noEpilogue && compiled.op == ExprOp::MATMUL) {
        if (b.batch_count < 2) {
            matmul.chooseOptimalGemmKernel(gpuNum, b.rows_a, b.cols_a, b.rows_b, b.cols_b, b.ld_a, b.ld_b, b.ld_d,
                                           b.ld_d, b.transpose_a, b.transpose_b, false, types, diagnostics.verbose);
            b.path = "optimal-matmul-picker";
        } else {
            if (CublasMatrixMultiply::isFp8DataType(typeA) || CublasMatrixMultiply::isFp8DataType(typeB))
                throw std::runtime_error("Expression strided-batched MATMUL does not yet support FP8 because the "
                                         "centralized FP8 transpose-workspace path is not batch-aware.");
            matmul.chooseOptimalStridedBatchedGemmKernel(gpuNum, b.rows_a, b.cols_a, b.rows_b, b.cols_b, b.ld_a,
                                                         b.ld_b, b.ld_c, b.ld_d, b.transpose_a, b.transpose_b,
                                                         b.transpose_c, types, batch, diagnostics.verbose);
            b.path = "optimal-strided-batched-matmul-picker";
        }
        b.cublas_kernel = matmul.materializeSelectedGemmKernel(gpuNum, b.rows_a, b.cols_a, b.rows_b, b.cols_b, b.ld_a,
                                                               b.ld_b, b.ld_c, b.ld_d, b.transpose_a, b.transpose_b,
                                                               b.transpose_c, types, true, batch);
        b.workspace_bytes = b.cublas_kernel->getWorkspaceSizeInBytes();
    } else if (noEpilogue) {
        matmul.chooseOptimalGemmKernel(gpuNum, b.rows_a, b.cols_a, b.rows_b, b.cols_b, b.ld_a, b.ld_b, b.ld_c, b.ld_d,
                                       compiled.transposeA, compiled.transposeB, compiled.transposeC, types,
                                       diagnostics.verbose);
        b.cublas_kernel = matmul.materializeSelectedGemmKernel(gpuNum, b.rows_a, b.cols_a, b.rows_b, b.cols_b, b.ld_a,
                                                               b.ld_b, b.ld_c, b.ld_d, compiled.transposeA,
                                                               compiled.transposeB, compiled.transposeC, types, true,
                                                               CublasStridedBatchConfig{1, 0, 0, 0, 0});
        b.workspace_bytes = b.cublas_kernel->getWorkspaceSizeInBytes();
        b.path = "optimal-gemm-picker";
    } else {
        if (backward) {
            BackwardEpilogueFusion fusion;
            if (compiled.backwardEpilogue == MatmulBackwardEpilogue::DRelu)
                fusion = BackwardEpilogueFusion::DRelu;
            else if (compiled.backwardEpilogue == MatmulBackwardEpilogue::DGelu)
                fusion = BackwardEpilogueFusion::DGelu;
            else
                throw std::runtime_error("Default or unknown MatmulBackwardEpilogue cannot be lowered to a cuBLASLt "
                                         "backward epilogue.");
            b.lt_plan = CublasMatrixMultiply::buildGemmWithBackwardEpiloguePlan(
                gpuNum, b.rows_a, b.cols_a, b.rows_b, b.cols_b, b.ld_a, b.ld_b, b.ld_c, b.ld_d, b.transpose_a,
                b.transpose_b, types, fusion, addend.has_value(), *epilogueAux, bgradOutput, std::nullopt, std::nullopt);
        } else {
            if (static_cast<uint8_t>(compiled.epilogue) > 2)
                throw std::runtime_error("Unknown MatmulEpilogue value.");
            const std::optional<Tensor> aux =
                compiled.forwardEpilogueAux && epilogueAux.has_value() ? epilogueAux : std::nullopt;
            b.lt_plan = CublasMatrixMultiply::buildGemmWithEpiloguePlan(
                gpuNum, b.rows_a, b.cols_a, b.rows_b, b.cols_b, b.ld_a, b.ld_b, b.ld_c, b.ld_d, b.transpose_a,
                b.transpose_b, types, static_cast<EpilogueFusion>(compiled.epilogue), addend, biasEpilogue,
                std::nullopt, std::nullopt, aux);
        }
        if (b.lt_plan == nullptr)
            throw std::runtime_error("No GPU kernel available for the staged matmul/gemm configuration.");
        b.lt_algorithm = b.lt_plan->algorithm;
        b.workspace_bytes = b.lt_algorithm->workspace_size_in_bytes;
        b.path = "epilogue-workspace-wrapper";
    }

    if (diagnostics.report)
        reportBuild(b, compiled);
    return built;
}

}  // namespace VexaImplementation
