// cuBLASLt matmul and algorithm entry points of the emulation: cublasLtMatmul (a stream operation
// on the given stream, so it keeps stream order and is captured into graphs), the heuristic, the
// algorithm ids, init and check, and the capability and configuration attributes.
#include "Libraries/CublasLt/LtAlgorithms.h"
#include "Libraries/CublasLt/LtBlas.h"
#include "Libraries/CublasLt/LtCompute.h"
#include "Libraries/CublasLt/LtDescriptors.h"
#include "Libraries/CublasLt/LtProblem.h"
#include "Libraries/CublasLt/LtTypes.h"
#include "Libraries/LibraryHandles.h"
#include "Runtime/EntryPoint.h"
#include "Runtime/PointerClassification.h"
#include "Runtime/StreamOperation.h"

#include <VexaEmulation/KernelLibraryCalls.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace VexaEmulation;

namespace {

/// Whether device work may read or write `bytes` at `pointer`.
bool deviceRangeUsable(const void *pointer, uint64_t bytes) {
    // Null is refused here, even for a range of zero bytes. Pointers that may be null, such as the
    // epilogue's scales, are tested by the caller first.
    if (pointer == nullptr) return false;
    const PointerInfo info = classifyPointer(pointer);
    // Access alone is not enough. The whole range must lie inside the allocation, so a good base
    // pointer with too large a leading dimension or batch stride is still refused.
    return info.deviceAccessible() && rangeInsideAllocation(info, pointer, bytes);
}

// Bytes from the first element to the last one touched, gaps included. A column-major 3 x 2 fp32
// matrix with ld 4 spans 4 + 3 = 7 elements; two batches with stride 10 span 10 + 7 = 17 elements,
// so 68 bytes.
uint64_t matrixBytes(const LtLayout &layout) {
    return ltBatchSpanElements(layout) * ltElementSize(static_cast<int32_t>(layout.type));
}

// Compares just the fields in which C and D can still differ. readLtProblem has already forced
// equal rows, columns and batch counts, and a single batch mode and plane offset.
bool sameLayout(const LtLayout &x, const LtLayout &y) {
    return x.type == y.type && x.order == y.order && x.ld == y.ld && x.stride == y.stride;
}

/// The bytes an epilogue reads or writes through its bias and auxiliary pointers.
bool epilogueBuffersUsable(const LtProblem &p) {
    const LtMatmulDesc &desc = p.desc;
    const uint32_t epilogue = desc.epilogue;
    const uint64_t batches = static_cast<uint64_t>(p.batchCount);
    // The gradient epilogues write through the same bias pointer that the bias epilogues read, so
    // one range check serves both.
    if (epilogueHasBias(epilogue) || epilogueWritesBiasGradient(epilogue)) {
        // The vector has one entry per row of the output, except for BGRADB, whose gradient has
        // one entry per column.
        const uint64_t length = epilogue == CUBLASLT_EPILOGUE_BGRADB ? p.n : p.m;
        // The last batch needs just its own length, not a full stride: m = 4, three batches and a
        // stride of 16 give 2 * 16 + 4 = 36 elements. The subtraction is unsigned and relies on
        // readLtProblem having refused batch counts below 1. That function has also replaced an
        // unset bias type by a real one.
        const uint64_t elements = (batches - 1) * static_cast<uint64_t>(desc.biasBatchStride) + length;
        if (!deviceRangeUsable(desc.bias, elements * ltElementSize(desc.biasDataType))) return false;
    }
    if (epilogueWritesAux(epilogue) || epilogueReadsAux(epilogue)) {
        // The ReLU family keeps one bit per element, while the GELU family keeps whole elements of
        // auxDataType. This list has to match the reluMask test in readLtProblem, which enforces
        // the alignment of the mask.
        const bool mask = epilogue == CUBLASLT_EPILOGUE_RELU_AUX || epilogue == CUBLASLT_EPILOGUE_RELU_AUX_BIAS ||
                          epilogue == CUBLASLT_EPILOGUE_DRELU || epilogue == CUBLASLT_EPILOGUE_DRELU_BGRAD;
        const uint64_t elements = (batches - 1) * static_cast<uint64_t>(desc.auxBatchStride) +
                                  (p.n - 1) * static_cast<uint64_t>(desc.auxLd) + p.m;
        // Bits are rounded up to whole bytes. With m = 100, n = 2, auxLd = 128 and one batch, the
        // mask spans 128 + 100 = 228 bits, and (228 + 7) / 8 gives 29 bytes.
        const uint64_t bytes = mask ? (elements + 7) / 8 : elements * ltElementSize(desc.auxDataType);
        if (!deviceRangeUsable(desc.aux, bytes)) return false;
    }
    // The scales are optional, so null is skipped. One fp32 is enough for each, because
    // readLtProblem accepts the scalar scale mode alone.
    for (const void *scale : {desc.aScale, desc.bScale, desc.cScale, desc.dScale})
        if (scale != nullptr && !deviceRangeUsable(scale, sizeof(float))) return false;
    return desc.amaxD == nullptr || deviceRangeUsable(desc.amaxD, sizeof(float));
}

// Gives -1 for a null handle and for one the handle table does not know. The entry points turn
// that into CUBLAS_STATUS_NOT_INITIALIZED.
int handleDevice(cublasLtHandle_t handle) {
    auto state = handle == nullptr ? nullptr : cublasLtHandles().find(handle);
    return state ? state->device : -1;
}

}  // namespace

// Checks the whole request on the calling thread, gathers it in one LtMatmulCall and submits that
// to the stream. A refused argument therefore comes back as a status of this call and nothing is
// queued. Later checks use the shapes, types and algorithm settled by earlier ones, so their order
// matters.
cublasStatus_t cublasLtMatmul(cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t computeDesc, const void *alpha,
                              const void *A, cublasLtMatrixLayout_t Adesc, const void *B, cublasLtMatrixLayout_t Bdesc,
                              const void *beta, const void *C, cublasLtMatrixLayout_t Cdesc, void *D,
                              cublasLtMatrixLayout_t Ddesc, const cublasLtMatmulAlgo_t *algo, void *workspace,
                              size_t workspaceSizeInBytes, cudaStream_t stream) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    const int device = handleDevice(lightHandle);
    if (device < 0) return CUBLAS_STATUS_NOT_INITIALIZED;
    // Shared ownership lets the submitted operation keep the call after this function returns. It
    // holds copies of the descriptor, layouts and algorithm; the matrices and the workspace remain
    // the caller's memory.
    auto call = std::make_shared<LtMatmulCall>();
    LtProblem &problem = call->problem;
    if (cublasStatus_t status = readLtProblem(computeDesc, Adesc, Bdesc, Cdesc, Ddesc, problem);
        status != CUBLAS_STATUS_SUCCESS)
        return status;
    // Both scalar pointers are required in host and in device mode alike.
    if (alpha == nullptr || beta == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    if (deviceOfStream(stream) < 0) return CUBLAS_STATUS_INVALID_VALUE;

    // Without an algorithm the library picks the heuristic's first that fits the workspace.
    const int smCount = ltPlanningSmCount(problem, device);
    if (algo == nullptr) {
        // The workspace the caller brought is the limit for the search, so the choice depends on
        // its size. An empty list ends the call as not supported.
        const auto candidates = ltHeuristicCandidates(problem, smCount, workspaceSizeInBytes, 0.0f);
        if (candidates.empty()) return CUBLAS_STATUS_NOT_SUPPORTED;
        std::memcpy(&call->algo, &candidates.front().algo, sizeof(LtAlgo));
    } else {
        const LtAlgo *given = ltAlgo(algo);
        if (given == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
        // Works on a copy, because the tile may be filled in below and the caller's algorithm is
        // const.
        call->algo = *given;
    }
    size_t workspaceNeeded = 0;
    float waves = 0;
    // The heuristic's own pick goes through this check too, since this is where workspaceNeeded is
    // obtained. The waves value is required by the signature and not used here.
    if (cublasStatus_t status = checkLtAlgo(call->algo, problem, smCount, workspaceNeeded, waves);
        status != CUBLAS_STATUS_SUCCESS)
        return status;
    const LtAlgorithmFamily *family = ltAlgorithmFamily(call->algo.algoId);
    // An undefined tile means the caller leaves the choice open, and the family's first tile is
    // taken. This changes the call's copy, not the caller's algorithm.
    if (call->algo.tileId == CUBLASLT_MATMUL_TILE_UNDEFINED) call->algo.tileId = family->tiles.front();
    // A null workspace is accepted as long as the algorithm needs no bytes.
    if (workspaceNeeded > workspaceSizeInBytes || (workspaceNeeded > 0 && workspace == nullptr))
        return CUBLAS_STATUS_INVALID_VALUE;
    // In place means the same pointer and the same layout. Equal pointers with, say, a different
    // ld address different elements, so that case also needs a family with out-of-place support.
    const bool outOfPlace = C != D || !sameLayout(problem.c, problem.d);
    if (outOfPlace && !family->outOfPlace) return CUBLAS_STATUS_NOT_SUPPORTED;

    const bool devicePointers = problem.desc.pointerMode == CUBLASLT_POINTER_MODE_DEVICE;
    // Starts as true because in device mode beta is not known at this point, so C must then be
    // readable whatever beta turns out to be.
    bool readsC = true;
    if (devicePointers) {
        const size_t scalarBytes = 4;
        // Just the ranges are checked, and the pointers travel with the call. The values are not
        // read here, since earlier work on the stream may still have to produce them.
        if (!deviceRangeUsable(alpha, scalarBytes) || !deviceRangeUsable(beta, scalarBytes))
            return CUBLAS_STATUS_INVALID_VALUE;
        call->alphaDevice = alpha;
        call->betaDevice = beta;
    } else {
        // Host scalars are read now, so the caller may change or discard its variables as soon as
        // this function returns.
        call->alphaValue = readLtScalar(alpha, problem.desc.scaleType);
        call->betaValue = readLtScalar(beta, problem.desc.scaleType);
        readsC = call->betaValue != 0.0f;  // with beta 0, C is never read
    }
    // A, B and D are needed in every case, so their full batch spans are checked without
    // conditions.
    if (!deviceRangeUsable(A, matrixBytes(problem.a)) || !deviceRangeUsable(B, matrixBytes(problem.b)) ||
        !deviceRangeUsable(D, matrixBytes(problem.d)))
        return CUBLAS_STATUS_INVALID_VALUE;
    // With a host beta of 0 this check is skipped, so C may then be null or point to unusable
    // memory.
    if (readsC && !deviceRangeUsable(C, matrixBytes(problem.c))) return CUBLAS_STATUS_INVALID_VALUE;
    if (workspaceNeeded > 0 && !deviceRangeUsable(workspace, workspaceNeeded)) return CUBLAS_STATUS_INVALID_VALUE;
    if (!epilogueBuffersUsable(problem)) return CUBLAS_STATUS_INVALID_VALUE;

    // Tested before submission so that an absent BLAS backend shows up as the status of this call.
    if (ltBlas() == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    call->A = A;
    call->B = B;
    // When C is not read its range was not checked either, so the pointer is dropped instead of
    // being passed on to the stream operation.
    call->C = readsC ? C : nullptr;
    call->D = D;
    call->workspace = workspace;
    call->workspaceBytes = workspaceSizeInBytes;
    // The lambda captures the shared pointer by value, which keeps the call alive for as long as
    // the operation exists. The sizes and the epilogue are handed over next to the name.
    const cudaError_t submitted =
        submitLibraryCall(stream, "cublasLtMatmul", [call]() -> cudaError_t { return runLtMatmul(*call); },
                          {uint64_t(problem.m), uint64_t(problem.n), uint64_t(problem.k), uint64_t(problem.batchCount),
                           uint64_t(problem.desc.epilogue)});
    // Every submission error becomes the same cuBLAS status; the particular cudaError_t is not
    // passed on.
    return submitted == cudaSuccess ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_EXECUTION_FAILED;
}

// Collects candidates under the preference's limits, filters them, reduces them and copies as many
// as requested, in that order. Truncating last means that rejected candidates take no place in the
// caller's array.
cublasStatus_t cublasLtMatmulAlgoGetHeuristic(cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t operationDesc,
                                              cublasLtMatrixLayout_t Adesc, cublasLtMatrixLayout_t Bdesc,
                                              cublasLtMatrixLayout_t Cdesc, cublasLtMatrixLayout_t Ddesc,
                                              cublasLtMatmulPreference_t preference, int requestedAlgoCount,
                                              cublasLtMatmulHeuristicResult_t heuristicResultsArray[],
                                              int *returnAlgoCount) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    const int device = handleDevice(lightHandle);
    if (device < 0) return CUBLAS_STATUS_NOT_INITIALIZED;
    const LtPreference *pref = ltPreference(preference);
    if (pref == nullptr || requestedAlgoCount <= 0 || heuristicResultsArray == nullptr || returnAlgoCount == nullptr)
        return CUBLAS_STATUS_INVALID_VALUE;
    LtProblem problem;
    if (cublasStatus_t status = readLtProblem(operationDesc, Adesc, Bdesc, Cdesc, Ddesc, problem);
        status != CUBLAS_STATUS_SUCCESS)
        return status;
    // The workspace and wave limits are applied while the candidates are built; the search mode
    // and reduction schemes are applied afterwards.
    auto candidates =
        ltHeuristicCandidates(problem, ltPlanningSmCount(problem, device), pref->maxWorkspaceBytes, pref->maxWavesCount);
    // A search limited by algorithm id stays within the id of the first result's algorithm.
    int32_t onlyId = -1;
    if (pref->searchMode == CUBLASLT_SEARCH_LIMITED_BY_ALGO_ID) {
        // In this mode the result array is also an input: the caller must have put an initialized
        // algorithm into its first entry. It has to be read before the results are copied over it
        // below.
        const LtAlgo *first = ltAlgo(&heuristicResultsArray[0].algo);
        if (first == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
        onlyId = first->algoId;
    }
    std::erase_if(candidates, [&](const cublasLtMatmulHeuristicResult_t &result) {
        const LtAlgo *candidate = ltAlgo(&result.algo);
        // An onlyId of -1 means that no id was asked for, so this test rejects nothing.
        if (onlyId >= 0 && candidate->algoId != onlyId) return true;
        // The scheme mask concerns split-K candidates alone. With a mask of just OUTPUT_TYPE, a
        // candidate with splitK 4 and the COMPUTE_TYPE scheme is removed, while one with splitK 1
        // stays whatever its scheme.
        return candidate->splitK > 1 && (pref->reductionSchemeMask & candidate->reductionScheme) == 0;
    });
    // Runs after the filter, so the choice is made among candidates the preference allows and
    // cannot settle on one that is removed later.
    keepOneCandidatePerComputation(candidates);
    // Five candidates with three requested give 3; two candidates with three requested give 2. The
    // cast is harmless because requestedAlgoCount was checked to be positive.
    const int count = static_cast<int>(std::min<size_t>(candidates.size(), static_cast<size_t>(requestedAlgoCount)));
    // Entries of the caller's array beyond the count are left as they were.
    for (int index = 0; index < count; ++index) heuristicResultsArray[index] = candidates[index];
    *returnAlgoCount = count;
    // Finding nothing is reported twice: the count is set to 0 and the status is
    // CUBLAS_STATUS_NOT_SUPPORTED.
    return count == 0 ? CUBLAS_STATUS_NOT_SUPPORTED : CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulAlgoGetIds(cublasLtHandle_t lightHandle, cublasComputeType_t computeType,
                                        cudaDataType_t scaleType, cudaDataType_t Atype, cudaDataType_t Btype,
                                        cudaDataType_t Ctype, cudaDataType_t Dtype, int requestedAlgoCount,
                                        int algoIdsArray[], int *returnAlgoCount) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    if (handleDevice(lightHandle) < 0) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (requestedAlgoCount <= 0 || algoIdsArray == nullptr || returnAlgoCount == nullptr)
        return CUBLAS_STATUS_INVALID_VALUE;
    int count = 0;
    // An unsupported type combination is not an error here: the count is 0 and the call succeeds,
    // whereas cublasLtMatmulAlgoInit refuses the same combination. For a supported one, the ids
    // come in the order of the family table until the array is full.
    if (ltOperationSupported(computeType, scaleType, Atype, Btype, Ctype, Dtype))
        for (const LtAlgorithmFamily &family : ltAlgorithmFamilies())
            if (count < requestedAlgoCount) algoIdsArray[count++] = family.id;
    *returnAlgoCount = count;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulAlgoInit(cublasLtHandle_t lightHandle, cublasComputeType_t computeType,
                                      cudaDataType_t scaleType, cudaDataType_t Atype, cudaDataType_t Btype,
                                      cudaDataType_t Ctype, cudaDataType_t Dtype, int algoId,
                                      cublasLtMatmulAlgo_t *algo) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    if (handleDevice(lightHandle) < 0) return CUBLAS_STATUS_NOT_INITIALIZED;
    const LtAlgorithmFamily *family = ltAlgorithmFamily(algoId);
    // An unknown id is an invalid value and is reported before the types are looked at.
    if (algo == nullptr || family == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    if (!ltOperationSupported(computeType, scaleType, Atype, Btype, Ctype, Dtype)) return CUBLAS_STATUS_NOT_SUPPORTED;
    // The public struct is opaque storage for an LtAlgo, which must fit inside it. Clearing it
    // first gives any bytes beyond the LtAlgo a fixed value.
    std::memset(algo, 0, sizeof(*algo));
    const LtAlgo state = makeLtAlgo(*family, computeType, scaleType, Atype, Btype, Ctype, Dtype);
    std::memcpy(algo, &state, sizeof(state));
    return CUBLAS_STATUS_SUCCESS;
}

// Answers whether cublasLtMatmul would accept this algorithm for the problem, using the same
// readLtProblem and checkLtAlgo. It sees no buffers, so pointers, workspace size and in-place use
// are not judged.
cublasStatus_t cublasLtMatmulAlgoCheck(cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t operationDesc,
                                       cublasLtMatrixLayout_t Adesc, cublasLtMatrixLayout_t Bdesc,
                                       cublasLtMatrixLayout_t Cdesc, cublasLtMatrixLayout_t Ddesc,
                                       const cublasLtMatmulAlgo_t *algo, cublasLtMatmulHeuristicResult_t *result) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    const int device = handleDevice(lightHandle);
    if (device < 0) return CUBLAS_STATUS_NOT_INITIALIZED;
    const LtAlgo *state = ltAlgo(algo);
    if (state == nullptr || result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    LtProblem problem;
    if (cublasStatus_t status = readLtProblem(operationDesc, Adesc, Bdesc, Cdesc, Ddesc, problem);
        status != CUBLAS_STATUS_SUCCESS)
        return status;
    size_t workspace = 0;
    float waves = 0;
    if (cublasStatus_t status = checkLtAlgo(*state, problem, ltPlanningSmCount(problem, device), workspace, waves);
        status != CUBLAS_STATUS_SUCCESS)
        return status;
    // The result is written after the checks have passed; on a failure the caller's struct stays
    // untouched and the returned status carries the reason.
    std::memset(result, 0, sizeof(*result));
    result->algo = *algo;
    result->workspaceSize = workspace;
    result->state = CUBLAS_STATUS_SUCCESS;
    result->wavesCount = waves;
    return CUBLAS_STATUS_SUCCESS;
}

namespace {

/// Writes `bytes` of `value` under the attribute-read protocol (size 0 asks for the size).
cublasStatus_t answerAttribute(const void *value, size_t bytes, void *buf, size_t sizeInBytes, size_t *sizeWritten) {
    // The size query does not look at buf, which may be null, but it needs sizeWritten as the one
    // place for its answer.
    if (sizeInBytes == 0) {
        if (sizeWritten == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
        *sizeWritten = bytes;
        return CUBLAS_STATUS_SUCCESS;
    }
    // A buffer larger than the value is fine, which suits the id lists. Callers that want an exact
    // size test it before they get here.
    if (buf == nullptr || sizeInBytes < bytes) return CUBLAS_STATUS_INVALID_VALUE;
    std::memcpy(buf, value, bytes);
    if (sizeWritten != nullptr) *sizeWritten = bytes;
    return CUBLAS_STATUS_SUCCESS;
}

// The explicit type argument at each call fixes the width the user must pass: an int32_t attribute
// takes 4 bytes and a uint64_t one takes 8. A size of 0 passes through as a size query.
template <typename Value>
cublasStatus_t answerScalar(Value value, void *buf, size_t sizeInBytes, size_t *sizeWritten) {
    if (sizeInBytes != 0 && sizeInBytes != sizeof(Value)) return CUBLAS_STATUS_INVALID_VALUE;
    return answerAttribute(&value, sizeof(value), buf, sizeInBytes, sizeWritten);
}

}  // namespace

cublasStatus_t cublasLtMatmulAlgoCapGetAttribute(const cublasLtMatmulAlgo_t *algo, cublasLtMatmulAlgoCapAttributes_t attr,
                                                 void *buf, size_t sizeInBytes, size_t *sizeWritten) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    const LtAlgo *state = ltAlgo(algo);
    if (state == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    // The answers describe the algorithm's family, not the settings stored in this particular
    // algorithm.
    const LtAlgorithmFamily *family = ltAlgorithmFamily(state->algoId);
    if (family == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    switch (attr) {
    case CUBLASLT_ALGO_CAP_SPLITK_SUPPORT: return answerScalar<int32_t>(family->splitK, buf, sizeInBytes, sizeWritten);
    case CUBLASLT_ALGO_CAP_REDUCTION_SCHEME_MASK:
        // The mask follows from split-K support, because a reduction scheme has a meaning only
        // when K is split.
        return answerScalar<uint32_t>(family->splitK ? CUBLASLT_REDUCTION_SCHEME_COMPUTE_TYPE |
                                                           CUBLASLT_REDUCTION_SCHEME_OUTPUT_TYPE
                                                     : CUBLASLT_REDUCTION_SCHEME_NONE,
                                      buf, sizeInBytes, sizeWritten);
    case CUBLASLT_ALGO_CAP_CTA_SWIZZLING_SUPPORT:
        return answerScalar<uint32_t>(family->swizzleMax, buf, sizeInBytes, sizeWritten);
    case CUBLASLT_ALGO_CAP_STRIDED_BATCH_SUPPORT:
        return answerScalar<int32_t>(family->stridedBatch, buf, sizeInBytes, sizeWritten);
    case CUBLASLT_ALGO_CAP_OUT_OF_PLACE_RESULT_SUPPORT:
        return answerScalar<int32_t>(family->outOfPlace, buf, sizeInBytes, sizeWritten);
    // These five features are reported as absent for every family.
    case CUBLASLT_ALGO_CAP_UPLO_SUPPORT:
    case CUBLASLT_ALGO_CAP_CUSTOM_MEMORY_ORDER:
    case CUBLASLT_ALGO_CAP_LD_NEGATIVE:
    case CUBLASLT_ALGO_CAP_POINTER_ARRAY_BATCH_SUPPORT:
    case CUBLASLT_ALGO_CAP_FLOATING_POINT_EMULATION_SUPPORT: return answerScalar<int32_t>(0, buf, sizeInBytes, sizeWritten);
    case CUBLASLT_ALGO_CAP_TILE_IDS:
        // The list is copied whole or not at all. With three tiles the size query answers 12, and
        // a smaller buffer is refused instead of being filled in part.
        return answerAttribute(family->tiles.data(), family->tiles.size() * sizeof(uint32_t), buf, sizeInBytes,
                               sizeWritten);
    case CUBLASLT_ALGO_CAP_STAGES_IDS:
        return answerAttribute(family->stages.data(), family->stages.size() * sizeof(uint32_t), buf, sizeInBytes,
                               sizeWritten);
    case CUBLASLT_ALGO_CAP_CUSTOM_OPTION_MAX:
        return answerScalar<int32_t>(static_cast<int32_t>(family->customOptionMax), buf, sizeInBytes, sizeWritten);
    case CUBLASLT_ALGO_CAP_POINTER_MODE_MASK:
        // Matches the two pointer modes readLtProblem accepts.
        return answerScalar<uint32_t>(CUBLASLT_POINTER_MODE_MASK_HOST | CUBLASLT_POINTER_MODE_MASK_DEVICE, buf,
                                      sizeInBytes, sizeWritten);
    case CUBLASLT_ALGO_CAP_EPILOGUE_MASK: return answerScalar<uint32_t>(family->epilogueMask, buf, sizeInBytes, sizeWritten);
    case CUBLASLT_ALGO_CAP_NUMERICAL_IMPL_FLAGS:
        return answerScalar<uint64_t>(CUBLASLT_NUMERICAL_IMPL_FLAGS_FMA, buf, sizeInBytes, sizeWritten);
    case CUBLASLT_ALGO_CAP_MIN_ALIGNMENT_A_BYTES:
    case CUBLASLT_ALGO_CAP_MIN_ALIGNMENT_B_BYTES:
    case CUBLASLT_ALGO_CAP_MIN_ALIGNMENT_C_BYTES:
    // An alignment of 1 byte means that no alignment is demanded of the four matrices.
    case CUBLASLT_ALGO_CAP_MIN_ALIGNMENT_D_BYTES: return answerScalar<uint32_t>(1, buf, sizeInBytes, sizeWritten);
    default: return CUBLAS_STATUS_INVALID_VALUE;
    }
}

namespace {

// Where an attribute lives inside LtAlgo. A size of 0 marks an attribute that has no field.
struct ConfigField {
    size_t offset = 0;
    size_t size = 0;
};

// The one map that both the setter and the getter use, so an attribute added here becomes readable
// and writable together. Each size must equal that of the LtAlgo field, because the copies go by
// it.
ConfigField configField(cublasLtMatmulAlgoConfigAttributes_t attr) {
    switch (attr) {
    case CUBLASLT_ALGO_CONFIG_ID: return {offsetof(LtAlgo, algoId), sizeof(int32_t)};
    case CUBLASLT_ALGO_CONFIG_TILE_ID: return {offsetof(LtAlgo, tileId), sizeof(uint32_t)};
    case CUBLASLT_ALGO_CONFIG_SPLITK_NUM: return {offsetof(LtAlgo, splitK), sizeof(int32_t)};
    case CUBLASLT_ALGO_CONFIG_REDUCTION_SCHEME: return {offsetof(LtAlgo, reductionScheme), sizeof(uint32_t)};
    case CUBLASLT_ALGO_CONFIG_CTA_SWIZZLING: return {offsetof(LtAlgo, swizzle), sizeof(uint32_t)};
    case CUBLASLT_ALGO_CONFIG_CUSTOM_OPTION: return {offsetof(LtAlgo, customOption), sizeof(uint32_t)};
    case CUBLASLT_ALGO_CONFIG_STAGES_ID: return {offsetof(LtAlgo, stagesId), sizeof(uint32_t)};
    // The two shape ids are 16-bit fields, so their callers must pass 2 bytes where the other
    // attributes take 4.
    case CUBLASLT_ALGO_CONFIG_INNER_SHAPE_ID: return {offsetof(LtAlgo, innerShapeId), sizeof(uint16_t)};
    case CUBLASLT_ALGO_CONFIG_CLUSTER_SHAPE_ID: return {offsetof(LtAlgo, clusterShapeId), sizeof(uint16_t)};
    default: return {};
    }
}

}  // namespace

cublasStatus_t cublasLtMatmulAlgoConfigSetAttribute(cublasLtMatmulAlgo_t *algo, cublasLtMatmulAlgoConfigAttributes_t attr,
                                                    const void *buf, size_t sizeInBytes) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    LtAlgo *state = ltAlgo(algo);
    const ConfigField field = configField(attr);
    // The id is fixed by cublasLtMatmulAlgoInit.
    if (state == nullptr || field.size == 0 || attr == CUBLASLT_ALGO_CONFIG_ID || buf == nullptr ||
        sizeInBytes != field.size)
        return CUBLAS_STATUS_INVALID_VALUE;
    // Copying bytes at the offset serves fields of any width. Just the size has been checked at
    // this point, not the value.
    std::memcpy(reinterpret_cast<char *>(state) + field.offset, buf, field.size);
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulAlgoConfigGetAttribute(const cublasLtMatmulAlgo_t *algo,
                                                    cublasLtMatmulAlgoConfigAttributes_t attr, void *buf,
                                                    size_t sizeInBytes, size_t *sizeWritten) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    const LtAlgo *state = ltAlgo(algo);
    const ConfigField field = configField(attr);
    // The id is readable here although the setter refuses it.
    if (state == nullptr || field.size == 0) return CUBLAS_STATUS_INVALID_VALUE;
    // The exact match is tested here because answerAttribute alone would accept a larger buffer.
    if (sizeInBytes != 0 && sizeInBytes != field.size) return CUBLAS_STATUS_INVALID_VALUE;
    return answerAttribute(reinterpret_cast<const char *>(state) + field.offset, field.size, buf, sizeInBytes,
                           sizeWritten);
}
