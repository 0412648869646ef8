// cuSPARSE sparse and dense vector descriptors and the sparse-vector update y = alpha x + beta y of
// the emulation, run in stream order on the handle's stream.
#include "Libraries/LibraryHandles.h"
#include "Runtime/EmulatedDevices.h"
#include "Runtime/EntryPoint.h"
#include "Runtime/PointerClassification.h"

#include <VexaEmulation/KernelLibraryCalls.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace VexaEmulation;

// Describes arrays that belong to the caller and holds only their pointers. The order of the
// fields matters: cusparseCreateSpVec fills them by position in a braced list, so a field moved or
// inserted here must be matched there.
struct cusparseSpVecDescr {
    int64_t size = 0, nnz = 0;
    void *indices = nullptr, *values = nullptr;
    cusparseIndexType_t indexType = CUSPARSE_INDEX_32I;
    cusparseIndexBase_t base = CUSPARSE_INDEX_BASE_ZERO;
    cudaDataType valueType = CUDA_R_32F;
};

// Also filled by position, in cusparseCreateDnVec, and also without owning its values.
struct cusparseDnVecDescr {
    int64_t size = 0;
    void *values = nullptr;
    cudaDataType valueType = CUDA_R_32F;
};

namespace {

// The size doubles as the support test: 0 means the type is not handled, and the create calls
// refuse it. Only fp32 and fp64 pass.
size_t valueBytes(cudaDataType type) { return type == CUDA_R_64F ? 8 : type == CUDA_R_32F ? 4 : 0; }
size_t indexBytes(cusparseIndexType_t type) { return type == CUSPARSE_INDEX_64I ? 8 : type == CUSPARSE_INDEX_32I ? 4 : 0; }

// The whole range has to lie inside the allocation that holds the pointer, not just its first
// byte.
bool deviceRangeUsable(const void *pointer, uint64_t bytes) {
    if (pointer == nullptr) return false;
    const PointerInfo info = classifyPointer(pointer);
    return info.deviceAccessible() && rangeInsideAllocation(info, pointer, bytes);
}

// Every type but fp64 is read as fp32, so the type must already have passed valueBytes. Widening
// fp32 to double is exact.
double readValue(const void *values, cudaDataType type, int64_t i) {
    return type == CUDA_R_64F ? static_cast<const double *>(values)[i] : static_cast<const float *>(values)[i];
}
// Results are computed in double and rounded to fp32 only here.
void writeValue(void *values, cudaDataType type, int64_t i, double v) {
    if (type == CUDA_R_64F)
        static_cast<double *>(values)[i] = v;
    else
        static_cast<float *>(values)[i] = static_cast<float>(v);
}

/// Everything an update needs, captured at the call (host scalars read now, as the library does).
struct AxpbyCall {
    // Copies of the descriptors, so the caller may destroy its own once the call returns. The
    // arrays they point to are not copied and must last until the operation has run.
    cusparseSpVecDescr x;
    cusparseDnVecDescr y;
    bool deviceScalars = false;
    // Set only when deviceScalars is true; otherwise the two values below are used.
    const void *alphaPointer = nullptr, *betaPointer = nullptr;
    double alpha = 0, beta = 0;
};

/// y[idx[k]] = alpha x[k] + beta y[idx[k]] and y[i] = beta y[i] elsewhere, as documented: entries are
/// written, not accumulated, so of two entries with one index the later one stands (on a GPU the
/// outcome of such duplicates is not defined).
cudaError_t runAxpby(const AxpbyCall &call) {
    // Device scalars are read when the operation runs, so values written by earlier work on the
    // same stream are the ones used.
    const double alpha = call.deviceScalars ? readValue(call.alphaPointer, call.y.valueType, 0) : call.alpha;
    const double beta = call.deviceScalars ? readValue(call.betaPointer, call.y.valueType, 0) : call.beta;
    // The old y is kept because the loop below overwrites it with beta * y. With y = [10, 20, 30],
    // beta = 0.5, alpha = 2 and x holding 3 at index 1, y first becomes [5, 10, 15], then element
    // 1 becomes 2 * 3 + 0.5 * 20 = 16. Reading y again instead would scale twice and give 11.
    std::vector<double> original(static_cast<size_t>(call.y.size));
    for (int64_t i = 0; i < call.y.size; ++i) {
        original[i] = readValue(call.y.values, call.y.valueType, i);
        // A beta of 0 writes a plain zero instead of multiplying, since 0 times an old NaN or
        // infinity would be NaN.
        writeValue(call.y.values, call.y.valueType, i, beta == 0.0 ? 0.0 : beta * original[i]);
    }
    // Subtracted from every stored index: in a one-based vector index 1 is element 0, and a stored
    // 0 becomes -1 and is caught by the range check.
    const int64_t base = call.x.base == CUSPARSE_INDEX_BASE_ONE ? 1 : 0;
    for (int64_t k = 0; k < call.x.nnz; ++k) {
        const int64_t index = (call.x.indexType == CUSPARSE_INDEX_64I ? static_cast<const int64_t *>(call.x.indices)[k]
                                                                       : static_cast<const int32_t *>(call.x.indices)[k]) -
                              base;
        // By the time a bad index is met, all of y has been scaled and the entries before it are
        // written; none of that is undone.
        if (index < 0 || index >= call.y.size)
            return cudaErrorIllegalAddress;  // an index outside the vector faults the device
        const double scaledOld = beta == 0.0 ? 0.0 : beta * original[index];
        writeValue(call.y.values, call.y.valueType, index, alpha * readValue(call.x.values, call.x.valueType, k) + scaledOld);
    }
    return cudaSuccess;
}

}  // namespace

cusparseStatus_t cusparseCreateSpVec(cusparseSpVecDescr_t *spVecDescr, int64_t size, int64_t nnz, void *indices,
                                     void *values, cusparseIndexType_t idxType, cusparseIndexBase_t idxBase,
                                     cudaDataType valueType) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    if (spVecDescr == nullptr || size < 0 || nnz < 0) return CUSPARSE_STATUS_INVALID_VALUE;
    if (indexBytes(idxType) == 0 || valueBytes(valueType) == 0) return CUSPARSE_STATUS_NOT_SUPPORTED;
    if (idxBase != CUSPARSE_INDEX_BASE_ZERO && idxBase != CUSPARSE_INDEX_BASE_ONE) return CUSPARSE_STATUS_INVALID_VALUE;
    // A vector without entries may have null arrays.
    if (nnz > 0 && (indices == nullptr || values == nullptr)) return CUSPARSE_STATUS_INVALID_VALUE;
    *spVecDescr = new cusparseSpVecDescr{size, nnz, indices, values, idxType, idxBase, valueType};
    return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseDestroySpVec(cusparseConstSpVecDescr_t spVecDescr) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    // Frees the descriptor alone; the index and value arrays stay with the caller. Null is
    // accepted, as delete ignores it.
    delete spVecDescr;
    return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseCreateDnVec(cusparseDnVecDescr_t *dnVecDescr, int64_t size, void *values,
                                     cudaDataType valueType) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    if (dnVecDescr == nullptr || size < 0 || (size > 0 && values == nullptr)) return CUSPARSE_STATUS_INVALID_VALUE;
    if (valueBytes(valueType) == 0) return CUSPARSE_STATUS_NOT_SUPPORTED;
    *dnVecDescr = new cusparseDnVecDescr{size, values, valueType};
    return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseDestroyDnVec(cusparseConstDnVecDescr_t dnVecDescr) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    delete dnVecDescr;
    return CUSPARSE_STATUS_SUCCESS;
}

// Checks the arguments during the call, then queues runAxpby. Success means the operation was
// submitted, not that it has finished; the indices themselves are examined only when it runs.
cusparseStatus_t cusparseAxpby(cusparseHandle_t handle, const void *alpha, cusparseConstSpVecDescr_t vecX,
                               const void *beta, cusparseDnVecDescr_t vecY) {
    VEXA_LIBRARY_ENTRY_POINT(cusparseStatus_t, CUSPARSE_STATUS_NOT_INITIALIZED);
    const auto state = handle == nullptr ? nullptr : cusparseHandles().find(handle);
    if (!state) return CUSPARSE_STATUS_NOT_INITIALIZED;
    if (alpha == nullptr || beta == nullptr || vecX == nullptr || vecY == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
    if (vecX->size != vecY->size || vecX->valueType != vecY->valueType) return CUSPARSE_STATUS_INVALID_VALUE;
    // Shared so that the queued lambda, which copies the pointer, keeps the captured arguments
    // alive after this function returns.
    auto call = std::make_shared<AxpbyCall>();
    call->x = *vecX;
    call->y = *vecY;
    const size_t scalar = valueBytes(vecY->valueType);
    // Sizes follow the types: 3 fp32 entries with 64-bit indices need 12 bytes of values and 24 of
    // indices.
    if (!deviceRangeUsable(vecY->values, uint64_t(vecY->size) * scalar) ||
        (vecX->nnz > 0 && (!deviceRangeUsable(vecX->values, uint64_t(vecX->nnz) * scalar) ||
                           !deviceRangeUsable(vecX->indices, uint64_t(vecX->nnz) * indexBytes(vecX->indexType)))))
        return CUSPARSE_STATUS_INVALID_VALUE;
    // Read once here, so changing the handle's mode afterwards does not alter an operation already
    // queued.
    call->deviceScalars = state->pointerMode.load() == CUSPARSE_POINTER_MODE_DEVICE;
    if (call->deviceScalars) {
        if (!deviceRangeUsable(alpha, scalar) || !deviceRangeUsable(beta, scalar)) return CUSPARSE_STATUS_INVALID_VALUE;
        call->alphaPointer = alpha;
        call->betaPointer = beta;
    } else {
        // The caller's host variables may be gone when the operation runs. Both scalars are taken
        // in y's value type, which the check above made equal to x's.
        call->alpha = readValue(alpha, vecY->valueType, 0);
        call->beta = readValue(beta, vecY->valueType, 0);
    }
    const cudaError_t submitted =
        submitLibraryCall(state->stream.load(), "cusparseAxpby", [call]() -> cudaError_t { return runAxpby(*call); });
    return submitted == cudaSuccess ? CUSPARSE_STATUS_SUCCESS : CUSPARSE_STATUS_EXECUTION_FAILED;
}
