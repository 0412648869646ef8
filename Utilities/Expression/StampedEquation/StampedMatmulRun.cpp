// One run of a matmul stage: its scales, the choice among the five executor paths, the zeroing of
// rows a bucketed kernel reads past the active ones, and the form used during graph capture.
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"

#include "Utilities/Common/CublasStatus.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/StampedEquation/MatmulRuntimeScale.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <cuda_runtime_api.h>

#include <stdexcept>

namespace VexaImplementation {

// Every run checks operand ranks, resolves alpha and beta, brings the pair to a single pointer
// mode and passes it down to the MATMUL or GEMM launcher. The plain overloads funnel into the one
// that takes runtime scalars, and the capture entry joins them unless a scale is bound by name.
// The launchers do not repeat the rank checks, so those must come first. Each launcher tests
// epilogue settings and prebuilt artifacts in a fixed order, and the first match takes the whole
// stage. Nothing is compiled here: a missing plan or kernel is an error.
struct StampedMatmul::ResolvedScales {
    ResolvedMatmulScale alpha;
    ResolvedMatmulScale beta;
    // One mode covers both scales, because a cuBLAS launch reads alpha and beta the same way. It
    // must agree with where both pointers point, or a host address would be read as a device one
    // or the reverse.
    CublasScalarPointerMode pointer_mode = CublasScalarPointerMode::Host;
    /// Whether beta resolved to a host value before the pointer modes were unified.
    bool betaResolvedOnHost = true;
};

namespace {

// Both satisfies this test and the next one, so such a stage has each operand's spare rows zeroed
// in launchMatmul.
bool bindsLhsRowsStampedMatmulRun(MatmulPackedRowBinding binding) {
    return binding == MatmulPackedRowBinding::RowsOfA || binding == MatmulPackedRowBinding::Both;
}

bool bindsRhsRowsStampedMatmulRun(MatmulPackedRowBinding binding) {
    return binding == MatmulPackedRowBinding::RowsOfB || binding == MatmulPackedRowBinding::Both;
}

/// Both scales in one pointer mode: device as soon as either is, the host one moved to its scratch.
void unifyPointerModes(ResolvedMatmulScale &alpha, ResolvedMatmulScale &beta, bool capturing, Stream &stream,
                       CublasScalarPointerMode &mode) {
    // When the two already agree nothing is moved and no work is enqueued here; two host scales
    // stay in Host mode.
    if (alpha.onDevice() == beta.onDevice()) {
        mode = alpha.onDevice() ? CublasScalarPointerMode::Device : CublasScalarPointerMode::Host;
        return;
    }
    // Exactly one scale is on the device at this point, so this picks the other. With a device
    // alpha and a MATMUL's constant beta of 0, it is that 0 that moves.
    ResolvedMatmulScale &host = alpha.onDevice() ? beta : alpha;
    if (capturing)
        host.writeHostValueToDeviceForCapture(stream);
    else
        host.copyHostValueToDevice(stream);
    mode = CublasScalarPointerMode::Device;
}

/// Whether work enqueued on `stream` is being recorded into a graph rather than run. A graph replays
/// long after this run's locals are gone, so nothing may be copied from them then.
bool isCapturing(Stream &stream) {
    // Any status other than None counts as capturing, including a capture that has been
    // invalidated.
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    VEXA_CHECK_STATUS(cudaStreamIsCapturing(stream.getStream(), &status));
    return status != cudaStreamCaptureStatusNone;
}

// With exact set, a rank-3 tensor fails a required rank of 2; without it, rank 2 is only the
// minimum and rank 3 passes.
void requireRank(const Tensor &tensor, size_t rank, bool exact, const char *message) {
    const size_t actual = tensor.getDimensions().size();
    if (exact ? actual != rank : actual < rank)
        throw std::runtime_error(message);
}

/// A GEMM takes rank-2 matrices and a rank-2 or rank-1 (bias) addend; a MATMUL tensors of rank 2 or
/// more.
void requireOperandRanks(bool gemm, const Tensor &lhs, const Tensor &rhs, const std::optional<Tensor> &addend,
                         const Tensor &output) {
    if (gemm) {
        requireRank(lhs, 2, true, "Stamped GEMM currently requires rank-2 matrix tensors.");
        requireRank(rhs, 2, true, "Stamped GEMM currently requires rank-2 matrix tensors.");
        requireRank(output, 2, true, "Stamped GEMM currently requires rank-2 matrix tensors.");
        // This must precede the rank lookup below, which dereferences the addend. launchGemm also
        // dereferences it without a test of its own and relies on this check.
        if (!addend.has_value())
            throw std::runtime_error("Stamped GEMM requires an addend tensor.");
        // The rank matters again later: launchGemm sends a rank-1 addend through the forward
        // epilogue path as a bias.
        const size_t rank = addend->getDimensions().size();
        if (rank != 1 && rank != 2)
            throw std::runtime_error(
                "Stamped GEMM currently supports rank-2 addend tensors or rank-1 bias epilogue vectors.");
    } else {
        // Extra leading dimensions are accepted here, and the addend is not examined for a MATMUL.
        requireRank(lhs, 2, false, "Stamped MATMUL requires rank >= 2 tensors.");
        requireRank(rhs, 2, false, "Stamped MATMUL requires rank >= 2 tensors.");
        requireRank(output, 2, false, "Stamped MATMUL requires rank >= 2 tensors.");
    }
}

}  // namespace

// Zeroes rows activeRows up to but not including selectedRows, leaving the active rows and
// everything from selectedRows on untouched. With 5 active rows, 8 selected and a capacity of 16,
// rows 5, 6 and 7 are cleared.
void sanitizePackedMatmulOverreadRows(Tensor tensor, uint64_t activeRows, uint64_t selectedRows, uint64_t capacityRows,
                                      Stream &stream) {
    // Establishes activeRows <= selectedRows <= capacityRows. Without it the unsigned subtraction
    // below could wrap to a huge row count, or the view could run past the tensor.
    if (selectedRows > capacityRows || activeRows > selectedRows)
        throw std::runtime_error("Packed-row MATMUL selected extent is incompatible with its logical active extent.");
    // An exact fit has no spare rows. This returns before the shape check, so the layout is
    // validated only when something has to be written.
    if (activeRows == selectedRows)
        return;
    const std::vector<uint64_t> dims = tensor.getDimensions();
    // The offset below assumes rows lie back to back along dimension 0; a gap between rows or
    // another shape would put the zeros in the wrong elements.
    if (dims.size() != 2 || dims[0] != capacityRows || dims[1] == 0 || !tensor.isDenseContiguous())
        throw std::runtime_error("Packed-row MATMUL row-bound operand must be a contiguous rank-2 full-capacity tensor.");
    const uint64_t columns = dims[1];
    // The arguments are shape, strides and starting offset, counted in elements. For 5 active and
    // 8 selected rows of 4 columns this is a 3 by 4 view starting at element 20.
    Tensor rows = tensor.aliasView({selectedRows - activeRows, columns}, {columns, 1}, activeRows * columns);
    // The clear is only enqueued, so the kernel that reads these rows must follow on the same
    // stream to see the zeros.
    rows.memsetAsync(stream, 0);
}

void StampedMatmul::run() { runOn(stream); }

// Passes an empty set of runtime scalars, so no value is supplied by name for this run.
void StampedMatmul::runOn(Stream &runStream) const { runOn(runStream, RuntimeScalars{}); }

void StampedMatmul::runOn(Stream &runStream, const RuntimeScalars &scalars) const {
    // Every op other than MATMUL is treated as a GEMM, matching the test in launch.
    const bool gemm = compiled->op != ExprOp::MATMUL;
    requireOperandRanks(gemm, lhs, rhs, addend, output);
    // A MATMUL scales by its alpha like a GEMM; its beta is always 0.
    ResolvedScales scales{
        resolveMatmulRuntimeScale(alphaBinding, alphaRuntimeScalarName_, compiled->alpha, scalars, alphaDeviceScratch,
                                  alphaHostStaging, runStream),
        gemm ? resolveMatmulRuntimeScale(betaBinding, betaRuntimeScalarName_, compiled->beta, scalars,
                                         betaDeviceScratch, betaHostStaging, runStream)
             : resolveMatmulRuntimeScale(std::nullopt, std::nullopt, 0.0, scalars, betaDeviceScratch, betaHostStaging,
                                         runStream)};
    // Must be recorded before the modes are unified, since that step may move a host beta into
    // device memory. launchGemm needs the earlier answer for its bias check.
    scales.betaResolvedOnHost = !scales.beta.onDevice();
    // The stream is queried on each run, so this entry also handles a caller that is capturing a
    // graph at the time.
    unifyPointerModes(scales.alpha, scales.beta, isCapturing(runStream), runStream, scales.pointer_mode);
    launch(runStream, scales);
}

// For a scale bound by name, the launch is recorded against the address of its device scratch
// instead of a value. The value is then whatever the scratch holds when the graph executes, and
// nothing here writes it.
void StampedMatmul::runOnConditionalGraphCapture(Stream &runStream) const {
    if (!alphaRuntimeScalarName_.has_value() && !betaRuntimeScalarName_.has_value()) {
        runOn(runStream);
        return;
    }
    const bool gemm = compiled->op != ExprOp::MATMUL;
    requireOperandRanks(gemm, lhs, rhs, addend, output);
    const auto captured = [&](const ScaleBinding &binding, const std::optional<std::string> &name, double constant,
                              const std::optional<Tensor> &scratch, const std::optional<Tensor> &staging) {
        // A scale without a name resolves as in an ordinary run, with no runtime scalars to
        // consult.
        if (!name.has_value())
            return resolveMatmulRuntimeScale(binding, std::nullopt, constant, RuntimeScalars{}, scratch, staging,
                                             runStream);
        // The scratch address is what gets recorded, so a named scale cannot be captured without
        // one.
        if (!scratch.has_value())
            throw std::runtime_error("Conditional graph dynamic GEMM scale is missing device scalar scratch.");
        ResolvedMatmulScale scale;
        // The compiled constant is narrowed to float and kept beside the pointer; it is not copied
        // into the scratch here.
        scale.host_value = static_cast<float>(constant);
        scale.device_scratch = scratch;
        scale.host_staging = staging;
        // This is a raw pointer into the scratch tensor, so that memory must stay valid for as
        // long as the captured graph may run.
        scale.device_ptr = const_cast<Tensor &>(*scratch).getMemPtr<float>();
        return scale;
    };
    ResolvedScales scales{
        captured(alphaBinding, alphaRuntimeScalarName_, compiled->alpha, alphaDeviceScratch, alphaHostStaging),
        gemm ? captured(betaBinding, betaRuntimeScalarName_, compiled->beta, betaDeviceScratch, betaHostStaging)
             : resolveMatmulRuntimeScale(std::nullopt, std::nullopt, 0.0, RuntimeScalars{}, betaDeviceScratch,
                                         betaHostStaging, runStream)};
    scales.betaResolvedOnHost = !scales.beta.onDevice();
    // Capturing is passed as true without asking the stream, so a host scale paired with a named
    // one always takes the capture form of the write.
    unifyPointerModes(scales.alpha, scales.beta, true, runStream, scales.pointer_mode);
    launch(runStream, scales);
}

// Expects ranks already checked and both scales already in one pointer mode.
void StampedMatmul::launch(Stream &runStream, ResolvedScales &scales) const {
    if (compiled->op == ExprOp::MATMUL)
        launchMatmul(runStream, scales);
    else
        launchGemm(runStream, scales);
}

// Tries backward epilogue, forward epilogue, bucketed kernel and plain kernel in that order. A
// stage with an epilogue therefore never reaches the cuBLAS kernels, even if one was built.
void StampedMatmul::launchMatmul(Stream &runStream, ResolvedScales &scales) const {
    const BuiltMatmul &built = *built_matmul;
    const bool transposed = compiled->transposeA || compiled->transposeB;
    if (compiled->backwardEpilogue != MatmulBackwardEpilogue::Default) {
        if (compiled->epilogue != MatmulEpilogue::Default)
            throw std::runtime_error("Stamped MATMUL cannot combine forward and backward cuBLASLt epilogues in one stage.");
        if (!epilogue_aux.has_value())
            throw std::runtime_error("Stamped MATMUL backward epilogue requires epilogue_aux.");
        if (transposed)
            throw std::runtime_error("cuBLASLt MATMUL backward epilogue fusion currently supports only non-transposed "
                                     "row-major stages.");
        if (built.lt_plan == nullptr)
            throw std::runtime_error("Stamped MATMUL backward epilogue runtime missing compile-time cuBLASLt plan.");
        // There is no addend, so the slot stays empty and beta is the 0 resolved for every MATMUL.
        CublasMatrixMultiply::runGemmWithBackwardEpilogue(*built.lt_plan, lhs, rhs, std::nullopt, output,
                                                          scales.alpha.ptr(), scales.beta.ptr(), runStream,
                                                          scales.pointer_mode, workspace);
        return;
    }
    if (compiled->epilogue != MatmulEpilogue::Default) {
        if (transposed)
            throw std::runtime_error("cuBLASLt MATMUL activation epilogue fusion currently supports only non-transposed "
                                     "row-major stages.");
        if (built.lt_plan == nullptr)
            throw std::runtime_error("Stamped MATMUL epilogue runtime missing compile-time cuBLASLt plan.");
        // The auxiliary tensor is handed over only when the compiled stage asks for it; otherwise
        // one that happens to be set is ignored.
        const std::optional<Tensor> aux = compiled->forwardEpilogueAux ? epilogue_aux : std::nullopt;
        CublasMatrixMultiply::runGemmWithEpilogue(*built.lt_plan, lhs, rhs, std::nullopt, output, scales.alpha.ptr(),
                                                  scales.beta.ptr(), runStream, scales.pointer_mode, workspace, false,
                                                  aux);
        return;
    }
    if (built.bucketed_cublas_gemm.has_value()) {
        if (!rowPartitionBinding.has_value())
            throw std::runtime_error("Packed-row expression MATMUL is missing its row-partition runtime binding.");
        // The active row count is obtained per run, so one stamped stage can serve different row
        // counts.
        const uint64_t activeRows = requireActiveRows();
        BucketedCublasGemm &bucketed = const_cast<BucketedCublasGemm &>(*built.bucketed_cublas_gemm);
        // The bucket may hold more rows than are active, and the difference is what the kernel
        // overreads. The same activeRows goes to the launch below, so the zeroed range belongs to
        // the bucket chosen for that count.
        const uint64_t selectedRows = bucketed.getSelectedCapacityRows(activeRows);
        // When sanitizing is skipped, the kernel reads whatever the spare rows already contain.
        if (!skipOverreadSanitizing) {
            // Both clears go on runStream ahead of the launch; enqueued later, they would come
            // after the kernel had read the rows.
            if (bindsLhsRowsStampedMatmulRun(compiled->packedRowBinding))
                sanitizePackedMatmulOverreadRows(lhs, activeRows, selectedRows, compiled->packedRowCapacity, runStream);
            if (bindsRhsRowsStampedMatmulRun(compiled->packedRowBinding))
                sanitizePackedMatmulOverreadRows(rhs, activeRows, selectedRows, compiled->packedRowCapacity, runStream);
        }
        // Output fills both the addend and the result slot. With beta at 0 the addend contributes
        // nothing, so the old contents of output do not matter.
        const cublasStatus_t status =
            bucketed.launchUncheckedPrevalidated(activeRows, lhs, rhs, output, output, workspace, scales.alpha.ptr(),
                                                 scales.beta.ptr(), runStream, scales.pointer_mode);
        if (status != CUBLAS_STATUS_SUCCESS)
            throwFailedStatus(status, __FILE__, __LINE__,
                              "built_matmul->bucketed_cublas_gemm->launchUncheckedPrevalidated(active_rows, lhs, rhs, "
                              "output, output, workspace, resolved_scales.alpha.ptr, resolved_scales.beta.ptr, "
                              "run_stream, resolved_scales.pointer_mode)");
        return;
    }
    if (built.cublas_kernel.has_value()) {
        CublasKernel &kernel = const_cast<CublasKernel &>(*built.cublas_kernel);
        void *out = const_cast<Tensor &>(output).getMemPtr<void>();
        // Workspace pointer and size go together: null with 0 bytes when there is none. As in the
        // bucketed path, output stands in for the addend because beta is 0.
        const cublasStatus_t status = kernel.launchUncheckedPrevalidated(
            const_cast<Tensor &>(lhs).getMemPtr<void>(), const_cast<Tensor &>(rhs).getMemPtr<void>(), out, out,
            workspace.has_value() ? const_cast<Tensor &>(*workspace).getMemPtr<void>() : nullptr,
            workspace.has_value() ? workspace->getArraySizeInBytes() : 0, scales.alpha.ptr(), scales.beta.ptr(),
            runStream, scales.pointer_mode);
        if (status != CUBLAS_STATUS_SUCCESS)
            throwFailedStatus(status, __FILE__, __LINE__,
                              "built_matmul->cublas_kernel->launchUncheckedPrevalidated(lhs, rhs, output, output, "
                              "workspace, resolved_scales.alpha.ptr, resolved_scales.beta.ptr, run_stream, "
                              "resolved_scales.pointer_mode)");
        return;
    }
    // Reached only when no epilogue is set and neither a bucketed nor a plain kernel was built.
    throw std::runtime_error("Stamped MATMUL runtime missing compile-time cuBLAS kernel artifact.");
}

// Picks among three routes: backward epilogue, plain kernel for a rank-2 addend without an
// epilogue, and forward epilogue for the rest. The bucketed kernel is not consulted here.
void StampedMatmul::launchGemm(Stream &runStream, ResolvedScales &scales) const {
    const BuiltMatmul &built = *built_matmul;
    const bool biasVector = addend->getDimensions().size() == 1;
    const bool transposed = compiled->transposeA || compiled->transposeB;
    if (compiled->backwardEpilogue != MatmulBackwardEpilogue::Default) {
        if (compiled->epilogue != MatmulEpilogue::Default)
            throw std::runtime_error("Stamped GEMM cannot combine forward and backward cuBLASLt epilogues in one stage.");
        if (biasVector)
            throw std::runtime_error("Stamped GEMM backward epilogue requires a rank-2 addend or no addend; rank-1 bias "
                                     "addends are forward epilogues.");
        if (compiled->transposeC)
            throw std::runtime_error("GEMM cuBLASLt backward epilogue fusion does not support transpose_aux.");
        if (transposed)
            throw std::runtime_error("GEMM cuBLASLt backward epilogue fusion currently supports only non-transposed "
                                     "row-major stages.");
        if (built.lt_plan == nullptr)
            throw std::runtime_error("Stamped GEMM backward epilogue runtime missing compile-time cuBLASLt plan.");
        CublasMatrixMultiply::runGemmWithBackwardEpilogue(*built.lt_plan, lhs, rhs, addend, output, scales.alpha.ptr(),
                                                          scales.beta.ptr(), runStream, scales.pointer_mode, workspace);
        return;
    }
    // A rank-1 addend skips this branch even with the default epilogue, because its bias is added
    // by the cuBLASLt path below.
    if (!biasVector && compiled->epilogue == MatmulEpilogue::Default) {
        if (!built.cublas_kernel.has_value())
            throw std::runtime_error("Stamped GEMM runtime missing compile-time cuBLAS kernel artifact.");
        CublasKernel &kernel = const_cast<CublasKernel &>(*built.cublas_kernel);
        // Addend and output are passed separately, so the result alpha * A * B + beta * C is
        // written to output and the addend is only an input.
        const cublasStatus_t status = kernel.launchUncheckedPrevalidated(
            const_cast<Tensor &>(lhs).getMemPtr<void>(), const_cast<Tensor &>(rhs).getMemPtr<void>(),
            const_cast<Tensor &>(*addend).getMemPtr<void>(), const_cast<Tensor &>(output).getMemPtr<void>(),
            workspace.has_value() ? const_cast<Tensor &>(*workspace).getMemPtr<void>() : nullptr,
            workspace.has_value() ? workspace->getArraySizeInBytes() : 0, scales.alpha.ptr(), scales.beta.ptr(),
            runStream, scales.pointer_mode);
        if (status != CUBLAS_STATUS_SUCCESS)
            throwFailedStatus(status, __FILE__, __LINE__,
                              "built_matmul->cublas_kernel->launchUncheckedPrevalidated(lhs, rhs, addend.value(), "
                              "output, workspace, resolved_scales.alpha.ptr, resolved_scales.beta.ptr, run_stream, "
                              "resolved_scales.pointer_mode)");
        return;
    }
    // Checked only after the plain kernel path has returned, so a transposed addend is refused for
    // epilogue stages but not for a plain GEMM.
    if (compiled->transposeC)
        throw std::runtime_error("GEMM cuBLASLt epilogue fusion does not support transpose_aux.");
    if (transposed)
        throw std::runtime_error("GEMM cuBLASLt epilogue fusion currently supports only non-transposed row-major stages.");
    // Beta can differ from run to run, so the bias rules are checked at launch. A host beta of 0.5
    // is refused, and so is one that was resolved on the device, whatever value it holds there.
    if (biasVector) {
        if (addend->getDataType() != output.getDataType())
            throw std::runtime_error("GEMM bias epilogue requires the bias dtype to match the output dtype.");
        // The bias is added unscaled: beta must have been exactly 1 on the host (a device alpha may
        // since have moved that 1 into device memory).
        if (!scales.betaResolvedOnHost || scales.beta.host_value != 1.0f)
            throw std::runtime_error("GEMM bias epilogue currently requires an unscaled +bias addend.");
    }
    if (built.lt_plan == nullptr)
        throw std::runtime_error("Stamped GEMM epilogue runtime missing compile-time cuBLASLt plan.");
    const std::optional<Tensor> aux = compiled->forwardEpilogueAux ? epilogue_aux : std::nullopt;
    // The biasVector flag tells the callee whether the addend is a rank-1 bias or a full matrix;
    // the MATMUL call passes false in the same place.
    CublasMatrixMultiply::runGemmWithEpilogue(*built.lt_plan, lhs, rhs, addend, output, scales.alpha.ptr(),
                                              scales.beta.ptr(), runStream, scales.pointer_mode, workspace, biasVector,
                                              aux);
}

}  // namespace VexaImplementation
