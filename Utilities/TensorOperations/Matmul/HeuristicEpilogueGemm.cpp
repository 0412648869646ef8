// One-off epilogue GEMMs: derive the leading dimensions from the tensors, check them against the
// stated shape, build a plan on the stream's GPU, run it once and drop it.
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace VexaImplementation {

// Runs single cuBLASLt matmuls with an epilogue fused in, either a forward one with an optional
// bias or a backward one with an optional bias gradient. Both main functions follow the same path:
// check the tensors, take the leading dimensions from them, build a plan limited to the workspace
// supplied, run it, and release it on return. No plan is kept between calls, so each call pays for
// building one. The remaining functions are thin wrappers that fix the epilogue arguments and
// leave the algorithm selection at its declared default.
void CublasMatrixMultiply::gemmWithEpilogueUsingHeuristicKernelChoice(
    Tensor A, Tensor B, std::optional<Tensor> addend, Tensor D, int A_rows, int A_cols, int B_rows, int B_cols,
    bool transposeA, bool transposeB, const float *alpha, const float *beta, const MatmulDataTypes &dataTypes,
    EpilogueFusion epilogue, bool biasEpilogue, Stream stream, CublasScalarPointerMode pointerMode,
    std::optional<Tensor> workspace, std::optional<LtMatmulAlgorithmSelection> selection) {
    const int D_rows = transposeA ? A_cols : A_rows;
    const int D_cols = transposeB ? B_rows : B_cols;
    VEXA_CHECK(A.getDimensions().size() == 2);
    VEXA_CHECK(B.getDimensions().size() == 2);
    VEXA_CHECK(D.getDimensions().size() == 2);
    const int ld_A = static_cast<int>(A.getDimensions()[1]);
    const int ld_B = static_cast<int>(B.getDimensions()[1]);
    const int ld_D = static_cast<int>(D.getDimensions()[1]);
    // Only a 2-D addend that is not a bias has a row stride of its own; otherwise D's stands in.
    // The rank is tested here because this runs before the addend checks below, and a 1-D bias has
    // no dimension 1 to read.
    const int ld_C = addend && !biasEpilogue && addend->getDimensions().size() == 2
                         ? static_cast<int>(addend->getDimensions()[1])
                         : ld_D;
    VEXA_CHECK(A.getDimensions()[0] == static_cast<uint32_t>(A_rows));
    VEXA_CHECK(B.getDimensions()[0] == static_cast<uint32_t>(B_rows));
    VEXA_CHECK(D.getDimensions()[0] == static_cast<uint32_t>(D_rows));
    // A bias holds one value per column of D, so a 4 x 8 result needs a bias of length 8, in D's
    // element type. Without the flag, the addend is a full matrix with as many rows as D.
    if (biasEpilogue) {
        VEXA_CHECK(addend.has_value());
        VEXA_CHECK(addend->getDimensions().size() == 1);
        VEXA_CHECK(addend->getDimensions()[0] == static_cast<uint64_t>(D_cols));
        VEXA_CHECK(addend->getDescriptor().getDataType() == D.getDescriptor().getDataType());
    } else if (addend) {
        VEXA_CHECK(addend->getDimensions().size() == 2);
        VEXA_CHECK(addend->getDimensions()[0] == static_cast<uint64_t>(D_rows));
    }
    // With no workspace the limit is 0, so the plan is requested with no scratch memory to use.
    const uint64_t workspaceLimit = workspace ? workspace->getArraySizeInBytes() : 0;
    std::unique_ptr<LtMatmulPlan> plan =
        buildGemmWithEpiloguePlan(stream.getGpuNum(), A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D,
                                  transposeA, transposeB, dataTypes, epilogue, addend, biasEpilogue, selection,
                                  workspaceLimit, std::nullopt);
    if (!plan) throw std::runtime_error("Unable to build cuBLASLt epilogue GEMM plan for legacy heuristic wrapper.");
    // The addend and the bias flag must be the ones the plan was built with, as they decide how
    // the addend enters the product.
    runGemmWithEpilogue(*plan, A, B, addend, D, alpha, beta, stream, pointerMode, workspace, biasEpilogue,
                        std::nullopt);
}

// The bias travels in the addend slot with biasEpilogue set, so the 1-D length and type checks
// above apply to it. EpilogueFusion::None means no activation is added on top.
void CublasMatrixMultiply::gemmWithBiasUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor bias, Tensor D,
                                                                  int A_rows, int A_cols, int B_rows, int B_cols,
                                                                  bool transposeA, bool transposeB, const float *alpha,
                                                                  const MatmulDataTypes &dataTypes, Stream stream,
                                                                  CublasScalarPointerMode pointerMode,
                                                                  std::optional<Tensor> workspace) {
    // The bias enters through the epilogue; the run uses beta 0 whatever is passed here.
    const float beta = 1.0f;
    gemmWithEpilogueUsingHeuristicKernelChoice(A, B, bias, D, A_rows, A_cols, B_rows, B_cols, transposeA, transposeB,
                                               alpha, &beta, dataTypes, EpilogueFusion::None, true, stream,
                                               pointerMode, workspace);
}

// Backward counterpart of the function above. It takes an extra epilogueAux tensor and treats the
// addend only as a matrix, while the 1-D tensor here is the bias gradient.
void CublasMatrixMultiply::gemmWithBackwardEpilogueUsingHeuristicKernelChoice(
    Tensor A, Tensor B, std::optional<Tensor> addend, Tensor D, Tensor epilogueAux,
    std::optional<Tensor> biasGradient, int A_rows, int A_cols, int B_rows, int B_cols, bool transposeA,
    bool transposeB, const float *alpha, const float *beta, const MatmulDataTypes &dataTypes,
    BackwardEpilogueFusion epilogue, Stream stream, CublasScalarPointerMode pointerMode,
    std::optional<Tensor> workspace, std::optional<LtMatmulAlgorithmSelection> selection) {
    const int D_rows = transposeA ? A_cols : A_rows;
    const int D_cols = transposeB ? B_rows : B_cols;
    VEXA_CHECK(A.getDimensions().size() == 2);
    VEXA_CHECK(B.getDimensions().size() == 2);
    VEXA_CHECK(epilogueAux.getDimensions().size() == 2);
    VEXA_CHECK(D.getDimensions().size() == 2);
    const int ld_A = static_cast<int>(A.getDimensions()[1]);
    const int ld_B = static_cast<int>(B.getDimensions()[1]);
    const int ld_D = static_cast<int>(D.getDimensions()[1]);
    VEXA_CHECK(A.getDimensions()[0] == static_cast<uint32_t>(A_rows));
    VEXA_CHECK(B.getDimensions()[0] == static_cast<uint32_t>(B_rows));
    VEXA_CHECK(D.getDimensions()[0] == static_cast<uint32_t>(D_rows));
    // The auxiliary tensor must match D's rows exactly but may have wider rows: for a 100 x 100
    // result, 100 x 128 is accepted.
    VEXA_CHECK(epilogueAux.getDimensions()[0] == static_cast<uint64_t>(D_rows));
    VEXA_CHECK(epilogueAux.getDimensions()[1] >= static_cast<uint64_t>(D_cols));
    // Without an addend there is no C stride to read, so D's is passed to the plan builder.
    int ld_C = ld_D;
    if (addend) {
        VEXA_CHECK(addend->getDimensions().size() == 2);
        ld_C = static_cast<int>(addend->getDimensions()[1]);
        VEXA_CHECK(addend->getDimensions()[0] == static_cast<uint64_t>(D_rows));
    }
    // The gradient has the same form as a forward bias: one value per column of D, in D's element
    // type.
    if (biasGradient) {
        VEXA_CHECK(biasGradient->getDimensions().size() == 1);
        VEXA_CHECK(biasGradient->getDimensions()[0] == static_cast<uint64_t>(D_cols));
        VEXA_CHECK(biasGradient->getDescriptor().getDataType() == D.getDescriptor().getDataType());
    }
    const uint64_t workspaceLimit = workspace ? workspace->getArraySizeInBytes() : 0;
    // epilogueAux and biasGradient are handed over here and not to the run call below, so the plan
    // is tied to these particular tensors. The addend contributes only its presence and leading
    // dimension, and is passed again at run time.
    std::unique_ptr<LtMatmulPlan> plan = buildGemmWithBackwardEpiloguePlan(
        stream.getGpuNum(), A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D, transposeA, transposeB, dataTypes,
        epilogue, addend.has_value(), epilogueAux, biasGradient, selection, workspaceLimit);
    if (!plan)
        throw std::runtime_error("Unable to build cuBLASLt backward epilogue GEMM plan for legacy heuristic wrapper.");
    runGemmWithBackwardEpilogue(*plan, A, B, addend, D, alpha, beta, stream, pointerMode, workspace);
}

// Generates one public wrapper per epilogue kind. BGRAD_PARAM must bring its own trailing comma,
// because it sits directly before A_rows and may be empty; BGRAD_ARG then fills the matching slot
// in the forwarded call.
#define VEXA_BACKWARD_EPILOGUE_WRAPPER(NAME, KIND, BGRAD_PARAM, BGRAD_ARG)                                            \
    void CublasMatrixMultiply::NAME(Tensor A, Tensor B, std::optional<Tensor> addend, Tensor D, Tensor epilogueAux,   \
                                    BGRAD_PARAM int A_rows, int A_cols, int B_rows, int B_cols, bool transposeA,      \
                                    bool transposeB, const float *alpha, const float *beta,                           \
                                    const MatmulDataTypes &dataTypes, Stream stream,                                  \
                                    CublasScalarPointerMode pointerMode, std::optional<Tensor> workspace) {           \
        gemmWithBackwardEpilogueUsingHeuristicKernelChoice(A, B, addend, D, epilogueAux, BGRAD_ARG, A_rows, A_cols,  \
                                                           B_rows, B_cols, transposeA, transposeB, alpha, beta,      \
                                                           dataTypes, BackwardEpilogueFusion::KIND, stream,          \
                                                           pointerMode, workspace);                                   \
    }

// A bare comma inside a macro argument would split it in two. This name is expanded only after the
// arguments have been separated, so the parameter and its comma stay together.
#define VEXA_COMMA ,
// The empty third argument removes the gradient parameter from the signature, and std::nullopt
// takes its place in the call. The Bgrad variants use the same epilogue kind and differ only in
// supplying the gradient tensor.
VEXA_BACKWARD_EPILOGUE_WRAPPER(gemmWithDReluUsingHeuristicKernelChoice, DRelu, , std::nullopt)
VEXA_BACKWARD_EPILOGUE_WRAPPER(gemmWithDGeluUsingHeuristicKernelChoice, DGelu, , std::nullopt)
VEXA_BACKWARD_EPILOGUE_WRAPPER(gemmWithDReluBgradUsingHeuristicKernelChoice, DRelu, Tensor biasGradient VEXA_COMMA,
                               biasGradient)
VEXA_BACKWARD_EPILOGUE_WRAPPER(gemmWithDGeluBgradUsingHeuristicKernelChoice, DGelu, Tensor biasGradient VEXA_COMMA,
                               biasGradient)
#undef VEXA_COMMA
#undef VEXA_BACKWARD_EPILOGUE_WRAPPER

}  // namespace VexaImplementation
