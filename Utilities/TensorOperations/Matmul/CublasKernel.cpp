// A materialised cuBLASLt algorithm: its descriptors and layouts, its run, its statistics and its text.
#include "Utilities/TensorOperations/Matmul/CublasKernel.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CublasStatus.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTranspose.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <cstdio>
#include <stdexcept>

namespace VexaImplementation {

// Builds, times, describes and launches one cuBLASLt GEMM for a fixed requirement. construct
// stores the requirement and options in a heap-held State, validates them, then creates the
// descriptors and layouts that later launches reuse. A launch with tensors checks and unwraps the
// workspace, then joins the raw-pointer launch; FP8 launches there also write scales, transpose
// operands and swap A with B before calling cuBLASLt. Timings enter through recordRun, can be set
// aside and restored, and feed the average that orders kernels. getSelectionRecipe and
// materializeCublasKernel are inverses: one flattens a kernel into a plain recipe, the other
// builds a kernel from it. Apart from uninitialized(), the accessors need a constructed kernel.
std::atomic<uint64_t> CublasKernel::materializationCount{0};

namespace {

// Atomic, so states built on different threads get different ids. Counting starts at 1, which
// leaves 0 free of any state.
std::atomic<uint64_t> nextExecutionStateId{1};

// Integer division after adding 255 rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256,
// 257 gives 512.
uint64_t roundUpTo256(uint64_t bytes) { return (bytes + 255) / 256 * 256; }

/// An internal check of a cuBLASLt set-up call.
void checkSetup(cublasStatus_t cublasStatus) { VEXA_CHECK(cublasStatus == CUBLAS_STATUS_SUCCESS); }

/// Transposes a row-major rows x cols matrix of `type` on `stream`.
void transposeTyped(cudaDataType_t type, void *destination, const void *source, int rows, int cols, cudaStream_t stream) {
    // The runtime type tag picks the typed overload. A type without a case here ends in
    // VEXA_UNREACHABLE, so a new element type that needs transposing must get its own case.
    switch (type) {
    case CUDA_R_32F: matrixTranspose(static_cast<float *>(destination), static_cast<const float *>(source), rows, cols, stream); return;
    case CUDA_R_16F: matrixTranspose(static_cast<__half *>(destination), static_cast<const __half *>(source), rows, cols, stream); return;
    case CUDA_R_16BF:
        matrixTranspose(static_cast<__nv_bfloat16 *>(destination), static_cast<const __nv_bfloat16 *>(source), rows, cols, stream);
        return;
    case CUDA_R_8F_E4M3:
        matrixTranspose(static_cast<__nv_fp8_e4m3 *>(destination), static_cast<const __nv_fp8_e4m3 *>(source), rows, cols, stream);
        return;
    case CUDA_R_8F_E5M2:
        matrixTranspose(static_cast<__nv_fp8_e5m2 *>(destination), static_cast<const __nv_fp8_e5m2 *>(source), rows, cols, stream);
        return;
    default: VEXA_UNREACHABLE();
    }
}

}  // namespace

// Held through a unique_ptr, so moving a CublasKernel moves only the pointer: the mutexes stay in
// place, and the handles and the id go along unchanged. A moved-from kernel has no state and
// reports uninitialized().
struct CublasKernel::State {
    CublasKernelRequirement cublasKernelRequirement;
    CublasKernelOptions cublasKernelOptions;
    // Holds runs moved out of the current statistics. Only its count and total are used; its error
    // flag plays no part.
    CublasKernelRunStats setAsideRunStats;
    // Guards both sets of statistics, the current ones inside cublasKernelOptions and the
    // set-aside ones. It is not recursive, so a method that holds it must not call another method
    // that locks it.
    mutable std::mutex runStatsMutex;
    std::mutex descriptorMutex;  // FP8 scale attributes are written before each run
    // There is one descriptor per scalar pointer mode, so a launch picks its mode by choosing a
    // descriptor and need not rewrite an attribute that a concurrent launch may be using.
    cublasLtMatmulDesc_t hostPointerDesc = nullptr;
    cublasLtMatmulDesc_t devicePointerDesc = nullptr;
    cublasLtMatrixLayout_t ADesc = nullptr, BDesc = nullptr, CDesc = nullptr, DDesc = nullptr;
    std::string gpuType;
    // Drawn once per State: a move keeps the id, while a new construct call gives a fresh one.
    uint64_t id = nextExecutionStateId.fetch_add(1);

    State(const CublasKernelRequirement &requirement, const CublasKernelOptions &options, std::string gpuType)
        : cublasKernelRequirement(requirement), cublasKernelOptions(options), gpuType(std::move(gpuType)) {}
    // Each handle is tested for null because set-up can stop halfway, and then only the handles
    // already created may be destroyed. Failures go through the non-throwing check, since an
    // exception must not leave a destructor.
    ~State() {
        static const char *owner = "CublasKernel";
        if (hostPointerDesc != nullptr)
            VEXA_CHECK_STATUS_NOTHROW(cublasLtMatmulDescDestroy(hostPointerDesc), owner, "destroy host-pointer matmul descriptor");
        if (devicePointerDesc != nullptr)
            VEXA_CHECK_STATUS_NOTHROW(cublasLtMatmulDescDestroy(devicePointerDesc), owner, "destroy device-pointer matmul descriptor");
        if (ADesc != nullptr) VEXA_CHECK_STATUS_NOTHROW(cublasLtMatrixLayoutDestroy(ADesc), owner, "destroy A matrix layout");
        if (BDesc != nullptr) VEXA_CHECK_STATUS_NOTHROW(cublasLtMatrixLayoutDestroy(BDesc), owner, "destroy B matrix layout");
        if (CDesc != nullptr) VEXA_CHECK_STATUS_NOTHROW(cublasLtMatrixLayoutDestroy(CDesc), owner, "destroy C matrix layout");
        if (DDesc != nullptr) VEXA_CHECK_STATUS_NOTHROW(cublasLtMatrixLayoutDestroy(DDesc), owner, "destroy D matrix layout");
    }
};

// Mean over the measured runs: 3 runs totalling 6.0 ms give 2.0 ms. The check rules out a division
// by zero for a recipe without runs.
double CublasKernelSelection::getAverageRunTimeMilliseconds() const {
    VEXA_CHECK(measuredRunCount > 0);
    return totalMeasuredTimeMilliseconds / measuredRunCount;
}

CublasKernel::CublasKernel(const CublasKernelRequirement &requirement, const CublasKernelOptions &options,
                           const std::string &gpuType) {
    construct(requirement, options, gpuType);
}
// The destructor and the moves are defaulted here and not in the header, because unique_ptr needs
// the complete State type to delete it and the header only declares it.
CublasKernel::~CublasKernel() = default;
CublasKernel::CublasKernel(CublasKernel &&) noexcept = default;
CublasKernel &CublasKernel::operator=(CublasKernel &&) noexcept = default;

void CublasKernel::construct(const CublasKernelRequirement &requirement, const CublasKernelOptions &options,
                             const std::string &gpuType) {
    // The state comes first because both the validation and the allocation below read the
    // requirement from it.
    state = std::make_unique<State>(requirement, options, gpuType);
    validateFp8RowMajorGemmShapeAndLayoutOrThrow("CublasKernel::construct");
    const KernelRequirement &r = requirement.kernelRequirement;
    // FP8 operands may be transposed into the workspace, and that region is sized for a single
    // matrix, with no batch factor. A batch count of 1 passes; anything larger is refused for FP8
    // before any cuBLASLt object is created.
    if (r.batchConfig.batchCount > 1 && CublasMatrixMultiply::isFp8Operation(requirement.operationType))
        throw std::runtime_error(
            "CublasKernel strided-batched GEMM currently supports FP16, BF16, FP32, and other non-FP8 Lt paths; the "
            "FP8 row-major adapter needs a batched transpose-workspace implementation first.");
    allocateCublasResources();
    // Counted last, so a construct call that throws does not count.
    materializationCount.fetch_add(1);
}

// Creates two descriptors that differ only in pointer mode, and one set of layouts that both
// share. Handles go straight into the state, so its destructor releases them if a later step
// throws.
void CublasKernel::allocateCublasResources() {
    const KernelRequirement &r = state->cublasKernelRequirement.kernelRequirement;
    const OperationType &o = state->cublasKernelRequirement.operationType;
    const bool fp8 = CublasMatrixMultiply::isFp8Operation(o);
    auto makeDesc = [&](cublasLtMatmulDesc_t &desc, int32_t pointerMode) {
        checkSetup(cublasLtMatmulDescCreate(&desc, o.computeDataType, o.scaleDataType));
        checkSetup(cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_POINTER_MODE, &pointerMode, sizeof(pointerMode)));
        const int32_t transposed = CUBLAS_OP_T;
        // Without these attributes cuBLASLt takes the operands as not transposed. FP8 ignores the
        // caller's flags here and always asks for A transposed and B plain; the launch brings the
        // buffers into that form. Other types pass the caller's three flags through.
        if (fp8 || r.transposeA)
            checkSetup(cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSA, &transposed, sizeof(transposed)));
        if (!fp8 && r.transposeB)
            checkSetup(cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSB, &transposed, sizeof(transposed)));
        if (!fp8 && r.transposeC)
            checkSetup(cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSC, &transposed, sizeof(transposed)));
    };
    makeDesc(state->hostPointerDesc, CUBLASLT_POINTER_MODE_HOST);
    makeDesc(state->devicePointerDesc, CUBLASLT_POINTER_MODE_DEVICE);
    // The output shape after the transposes of A and B are applied. It is passed twice, once for C
    // and once for D, which have the same shape.
    const int m = r.finalRowsA(), n = r.finalColsB();
    CublasMatrixMultiply::createLtMatrixLayoutsForRowMajorGemm(&state->ADesc, &state->BDesc, &state->CDesc,
                                                               &state->DDesc, o, r.rowsA, r.colsA, r.rowsB, r.colsB, m,
                                                               n, m, n, r.ldA, r.ldB, r.ldC, r.ldD, r.transposeA,
                                                               r.transposeB, r.batchConfig);
}

// Bytes needed to transpose one FP8 operand, or 0 when its buffer already fits. The fixed form
// needs A not transposed and B transposed, so A costs space when transposeA is set and B when
// transposeB is not. A 100 x 30 one-byte A with transposeA takes 3000 bytes, rounded to 3072. The
// cast comes before the multiplication so that the product is formed in 64 bits.
uint64_t CublasKernel::fp8TransposeRegionBytes(bool operandA) const {
    const KernelRequirement &r = state->cublasKernelRequirement.kernelRequirement;
    const OperationType &o = state->cublasKernelRequirement.operationType;
    if (!CublasMatrixMultiply::isFp8Operation(o)) return 0;
    if (operandA)
        return r.transposeA ? roundUpTo256(static_cast<uint64_t>(r.rowsA) * r.colsA *
                                           CublasMatrixMultiply::cudaDataTypeSizeInBytes(o.ADataType))
                            : 0;
    return !r.transposeB ? roundUpTo256(static_cast<uint64_t>(r.rowsB) * r.colsB *
                                        CublasMatrixMultiply::cudaDataTypeSizeInBytes(o.BDataType))
                         : 0;
}

// The launch carves the workspace by the same two region sizes, so the sum and the carving must
// change together. With 1024 bytes for cuBLASLt, 3072 for A and none for B, the caller provides
// 4096.
uint64_t CublasKernel::getWorkspaceSizeInBytes() const {
    VEXA_CHECK(!uninitialized());
    return state->cublasKernelOptions.workspaceSizeInBytes + fp8TransposeRegionBytes(true) + fp8TransposeRegionBytes(false);
}

float CublasKernel::getWavesCount() const {
    VEXA_CHECK(!uninitialized());
    return state->cublasKernelOptions.wavesCount;
}

double CublasKernel::getAverageRunTimeMilliseconds() const {
    VEXA_CHECK(!uninitialized());
    // The lock makes the count and the total come from the same moment, even while another thread
    // records a run.
    std::lock_guard lock(state->runStatsMutex);
    const CublasKernelRunStats &stats = state->cublasKernelOptions.runStats;
    const int32_t runCount = stats.runCount;
    VEXA_CHECK(runCount > 0);
    return stats.totalRunTimeMilliseconds / runCount;
}

bool CublasKernel::getErrorFlag() const {
    VEXA_CHECK(!uninitialized());
    std::lock_guard lock(state->runStatsMutex);
    return state->cublasKernelOptions.runStats.errorFlag;
}

// The flag is sticky: recording, setting aside, restoring or replacing statistics leaves it as it
// is, and only a newly constructed state starts from the flag in its options.
void CublasKernel::setErrorFlag() {
    VEXA_CHECK(!uninitialized());
    std::lock_guard lock(state->runStatsMutex);
    state->cublasKernelOptions.runStats.errorFlag = true;
}

// The descriptor stays owned by the state, so it is valid only until the state is destroyed or
// replaced. In FP8 launches its scale attributes change from run to run.
cublasLtMatmulDesc_t CublasKernel::getOperationDesc(CublasScalarPointerMode pointerMode) const {
    VEXA_CHECK(!uninitialized());
    return pointerMode == CublasScalarPointerMode::Device ? state->devicePointerDesc : state->hostPointerDesc;
}

uint64_t CublasKernel::executionStateId() const {
    VEXA_CHECK(!uninitialized());
    return state->id;
}

const CublasKernelRequirement &CublasKernel::getCublasKernelRequirement() const {
    VEXA_CHECK(!uninitialized());
    return state->cublasKernelRequirement;
}

// The reference points into the state and ends with it: construct on this kernel or destroying it
// leaves the reference dangling.
const CublasKernelOptions &CublasKernel::getOptions() const {
    VEXA_CHECK(!uninitialized());
    return state->cublasKernelOptions;
}

CublasKernelSelection CublasKernel::getSelectionRecipe() const {
    VEXA_CHECK(!uninitialized());
    std::lock_guard lock(state->runStatsMutex);
    // Reads the flag directly, because getErrorFlag would lock the mutex already held here.
    VEXA_CHECK(!state->cublasKernelOptions.runStats.errorFlag);
    const CublasKernelOptions &o = state->cublasKernelOptions;
    // The values are matched to the fields of CublasKernelSelection by position, so the two orders
    // must stay in step. The workspace size is cuBLASLt's share alone; the FP8 transpose regions
    // are worked out again from the requirement when a kernel is rebuilt.
    return CublasKernelSelection{o.algorithm,    o.algoId,       o.tileId,         o.splitK,
                                 o.reductionFlag, o.swizzleType, o.customOption,   o.stagesId,
                                 o.innerShapeId,  o.clusterShapeId, o.workspaceSizeInBytes, o.wavesCount,
                                 o.runStats.runCount, o.runStats.totalRunTimeMilliseconds};
}

void CublasKernel::recordRun(double milliseconds) {
    VEXA_CHECK(!uninitialized());
    std::lock_guard lock(state->runStatsMutex);
    state->cublasKernelOptions.runStats.runCount += 1;
    state->cublasKernelOptions.runStats.totalRunTimeMilliseconds += milliseconds;
}

// Lets a new round of timing start from zero without losing the earlier one. With 3 runs of 6 ms
// set aside and 2 runs of 3 ms recorded afterwards, restoring gives 5 runs and 9 ms.
void CublasKernel::setAsideRunStatistics() {
    VEXA_CHECK(!uninitialized());
    std::lock_guard lock(state->runStatsMutex);
    CublasKernelRunStats &current = state->cublasKernelOptions.runStats;
    // Added and not assigned, so setting aside twice before a restore keeps both rounds.
    state->setAsideRunStats.runCount += current.runCount;
    state->setAsideRunStats.totalRunTimeMilliseconds += current.totalRunTimeMilliseconds;
    current.runCount = 0;
    current.totalRunTimeMilliseconds = 0.0;
}

void CublasKernel::restoreSetAsideRunStatistics() {
    VEXA_CHECK(!uninitialized());
    std::lock_guard lock(state->runStatsMutex);
    CublasKernelRunStats &current = state->cublasKernelOptions.runStats;
    current.runCount += state->setAsideRunStats.runCount;
    current.totalRunTimeMilliseconds += state->setAsideRunStats.totalRunTimeMilliseconds;
    // Emptied after the merge, so a second restore adds nothing and no run is counted twice.
    state->setAsideRunStats = CublasKernelRunStats{};
}

void CublasKernel::setRunStatistics(int32_t runCount, double totalMilliseconds) {
    VEXA_CHECK(!uninitialized());
    std::lock_guard lock(state->runStatsMutex);
    state->cublasKernelOptions.runStats.runCount = runCount;
    state->cublasKernelOptions.runStats.totalRunTimeMilliseconds = totalMilliseconds;
}

void CublasKernel::validateFp8RowMajorGemmShapeAndLayoutOrThrow(const std::string &context) const {
    VEXA_CHECK(!uninitialized());
    const KernelRequirement &r = state->cublasKernelRequirement.kernelRequirement;
    CublasMatrixMultiply::validateFp8RowMajorGemmShapeAndLayoutOrThrow(state->cublasKernelRequirement.operationType,
                                                                       r.rowsA, r.colsA, r.rowsB, r.colsB, r.ldA, r.ldB,
                                                                       r.ldC, r.ldD, r.transposeA, r.transposeB, context);
}

// Clears the scale pointers, then sets those of this run. It writes to a descriptor shared by all
// launches in the same pointer mode, which is why the launch calls it with descriptorMutex held.
void CublasKernel::configureTensorwideFp8Scales(cublasLtMatmulDesc_t operationDesc,
                                                const CublasFp8MatmulScales &scales) const {
    VEXA_CHECK(!uninitialized());
    try {
        // The descriptor is reused from run to run: pointers of an earlier run must not survive into
        // one that passes fewer scales.
        for (cublasLtMatmulDescAttributes_t attribute :
             {CUBLASLT_MATMUL_DESC_A_SCALE_POINTER, CUBLASLT_MATMUL_DESC_B_SCALE_POINTER,
              CUBLASLT_MATMUL_DESC_C_SCALE_POINTER, CUBLASLT_MATMUL_DESC_D_SCALE_POINTER,
              CUBLASLT_MATMUL_DESC_AMAX_D_POINTER}) {
            const void *none = nullptr;
            // cuBLASLt reads an attribute's value through an address, so clearing a pointer
            // attribute means passing the address of a null pointer and the size of a pointer.
            checkSetup(cublasLtMatmulDescSetAttribute(operationDesc, attribute, &none, sizeof(none)));
        }
        CublasMatrixMultiply::configureTensorwideFp8Scales(operationDesc, state->cublasKernelRequirement.operationType,
                                                           scales);
    } catch (const std::runtime_error &) {
        // The comparison below cannot hold, so a std::runtime_error from the set-up above surfaces
        // as a failed VEXA_CHECK on an invalid value.
        const cublasStatus_t cublasStatus = CUBLAS_STATUS_INVALID_VALUE;
        VEXA_CHECK(cublasStatus == CUBLAS_STATUS_SUCCESS);
    }
}

cublasStatus_t CublasKernel::runWithoutChecks(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace,
                                              const float *alpha, const float *beta, Stream stream,
                                              CublasScalarPointerMode pointerMode, CublasFp8MatmulScales fp8Scales) {
    VEXA_CHECK(!uninitialized());
    const uint64_t requiredWorkspaceSize = getWorkspaceSizeInBytes();
    void *workspaceMemory = nullptr;
    uint64_t workspaceBytes = 0;
    // A kernel that needs no workspace accepts a missing one. When some is needed, absence throws
    // and a tensor that is too small fails the check, both before any work is enqueued.
    if (requiredWorkspaceSize != 0) {
        if (!workspace.has_value())
            throw std::runtime_error("CublasKernel::runWithoutChecks requires a workspace tensor for this cuBLASLt kernel.");
        VEXA_CHECK(workspace.value().getDescriptor().getArraySizeInBytes() >= requiredWorkspaceSize);
    }
    // A workspace that is given is passed on with its full size, even when it is larger than
    // needed or not needed at all.
    if (workspace.has_value()) {
        workspaceMemory = workspace.value().getMemPtr<void>();
        workspaceBytes = workspace.value().getDescriptor().getArraySizeInBytes();
    }
    return launchUncheckedPrevalidated(A.getMemPtr<void>(), B.getMemPtr<void>(), C.getMemPtr<void>(),
                                       D.getMemPtr<void>(), workspaceMemory, workspaceBytes, alpha, beta, stream,
                                       pointerMode, fp8Scales);
}

// Picks the descriptor for the pointer mode, prepares FP8 operands if there are any, and enqueues
// the GEMM. The caller vouches for the pointers and for a workspace of getWorkspaceSizeInBytes()
// bytes; the only size check here covers the FP8 transposes.
cublasStatus_t CublasKernel::launchUncheckedPrevalidated(const void *A, const void *B, const void *C, void *D,
                                                         void *workspace, uint64_t workspaceBytes, const float *alpha,
                                                         const float *beta, Stream stream,
                                                         CublasScalarPointerMode pointerMode,
                                                         CublasFp8MatmulScales fp8Scales) {
    VEXA_CHECK(!uninitialized());
    ScopedGpu gpu(stream.getGpuNum());
    cublasLtHandle_t handle = stream.getCublasLtHandle();
    cublasLtMatmulDesc_t desc = getOperationDesc(pointerMode);
    VEXA_CHECK(desc != nullptr);
    const KernelRequirement &r = state->cublasKernelRequirement.kernelRequirement;
    const OperationType &o = state->cublasKernelRequirement.operationType;
    const void *ltA = A, *ltB = B;
    char *ltWorkspace = static_cast<char *>(workspace);
    uint64_t ltWorkspaceBytes = workspaceBytes;
    // FP8 runs write their scales into the shared descriptor: one run at a time sets and enqueues.
    std::unique_lock<std::mutex> descriptorLock;
    // For other types the lock stays empty: they leave the descriptor unchanged, so their launches
    // need not wait for each other. For FP8 it is held until return, past the cuBLASLt call that
    // reads the scales.
    if (CublasMatrixMultiply::isFp8Operation(o)) {
        descriptorLock = std::unique_lock<std::mutex>(state->descriptorMutex);
        validateFp8RowMajorGemmShapeAndLayoutOrThrow("CublasKernel::runWithoutChecks");
        // A kernel may be materialised before its scales are known; FP8 inputs with fp32 C and D still
        // never run without the A and B scales.
        const bool fp8InputsWithFp32Output = o.CDataType == CUDA_R_32F && o.DDataType == CUDA_R_32F;
        if (fp8InputsWithFp32Output && (fp8Scales.aScale == nullptr || fp8Scales.bScale == nullptr))
            throw std::invalid_argument(
                "CublasKernel::runWithoutChecks: FP8 input GEMM with FP32 C/D output requires explicit tensorwide "
                "device scale pointers for A and B.");
        configureTensorwideFp8Scales(desc, fp8Scales);
        // cuBLASLt's A is the caller's B and the reverse; operands not already in the "TN" form are
        // transposed into the front of the workspace, A first.
        const void *callerA = A, *callerB = B;
        const uint64_t regionA = fp8TransposeRegionBytes(true), regionB = fp8TransposeRegionBytes(false);
        // Keeps the transposes inside the workspace and the unsigned subtraction below from
        // wrapping around.
        VEXA_CHECK(ltWorkspaceBytes >= regionA + regionB);
        if (regionA > 0) {
            // Enqueued on the same stream as the GEMM, whose work runs in order, so the transposed
            // copy is complete before the GEMM reads it.
            transposeTyped(o.ADataType, ltWorkspace, A, r.rowsA, r.colsA, stream.getStream());
            callerA = ltWorkspace;
            // Advances by the rounded size, so a workspace that starts on a 256-byte boundary
            // leaves the next part on one too.
            ltWorkspace += regionA;
        }
        if (regionB > 0) {
            transposeTyped(o.BDataType, ltWorkspace, B, r.rowsB, r.colsB, stream.getStream());
            callerB = ltWorkspace;
            ltWorkspace += regionB;
        }
        // What remains belongs to cuBLASLt: of 8192 bytes with regions of 3072 and 0, it gets the
        // last 5120.
        ltWorkspaceBytes -= regionA + regionB;
        // Read as column-major, a row-major buffer is its own transpose, and the transpose of a
        // product AB is B's transpose times A's. Swapping the operands therefore writes the output
        // in the caller's row-major order.
        ltA = callerB;
        ltB = callerA;
    }
    // When the transposes use up the whole workspace, the pointer stands just past its end, so
    // cuBLASLt gets null with a size of zero instead.
    if (ltWorkspaceBytes == 0) ltWorkspace = nullptr;
    const cublasLtMatmulAlgo_t &algorithm = state->cublasKernelOptions.algorithm;
    // The status is returned and not checked here, so the caller must look at it. Success means
    // that the work was enqueued, not that it has finished on the GPU.
    return cublasLtMatmul(handle, desc, alpha, ltA, state->ADesc, ltB, state->BDesc, beta, C, state->CDesc, D,
                          state->DDesc, &algorithm, ltWorkspace, ltWorkspaceBytes, stream.getStream());
}

// A strict ordering fit for sorting: with lhs tested first, two flagged kernels compare false both
// ways and count as equal. Averages are read only when both are error-free, so a flagged kernel
// may have no runs, but an error-free one must have at least one when compared with another such
// kernel.
bool CublasKernel::executionTimeComparison(const CublasKernel &lhs, const CublasKernel &rhs) {
    VEXA_CHECK(!lhs.uninitialized());
    VEXA_CHECK(!rhs.uninitialized());
    if (lhs.getErrorFlag()) return false;
    if (rhs.getErrorFlag()) return true;
    return lhs.getAverageRunTimeMilliseconds() < rhs.getAverageRunTimeMilliseconds();
}

const std::map<int, std::string> &CublasKernel::tileEnumToString() {
    static const std::map<int, std::string> names = {
        {0, "CUBLASLT_MATMUL_TILE_UNDEFINED"}, {1, "CUBLASLT_MATMUL_TILE_8x8"},     {2, "CUBLASLT_MATMUL_TILE_8x16"},
        {3, "CUBLASLT_MATMUL_TILE_16x8"},      {4, "CUBLASLT_MATMUL_TILE_8x32"},    {5, "CUBLASLT_MATMUL_TILE_16x16"},
        {6, "CUBLASLT_MATMUL_TILE_32x8"},      {7, "CUBLASLT_MATMUL_TILE_8x64"},    {8, "CUBLASLT_MATMUL_TILE_16x32"},
        {9, "CUBLASLT_MATMUL_TILE_32x16"},     {10, "CUBLASLT_MATMUL_TILE_64x8"},   {11, "CUBLASLT_MATMUL_TILE_32x32"},
        {12, "CUBLASLT_MATMUL_TILE_32x64"},    {13, "CUBLASLT_MATMUL_TILE_64x32"},  {14, "CUBLASLT_MATMUL_TILE_32x128"},
        {15, "CUBLASLT_MATMUL_TILE_64x64"},    {16, "CUBLASLT_MATMUL_TILE_128x32"}, {17, "CUBLASLT_MATMUL_TILE_64x128"},
        {18, "CUBLASLT_MATMUL_TILE_128x64"},   {19, "CUBLASLT_MATMUL_TILE_64x256"}, {20, "CUBLASLT_MATMUL_TILE_128x128"},
        {21, "CUBLASLT_MATMUL_TILE_256x64"},   {22, "CUBLASLT_MATMUL_TILE_64x512"}, {23, "CUBLASLT_MATMUL_TILE_128x256"},
        {24, "CUBLASLT_MATMUL_TILE_256x128"},  {25, "CUBLASLT_MATMUL_TILE_512x64"},
    };
    return names;
}

// Joins the algorithm's settings and, once there are measured runs, the average time and the
// throughput. The closing line break belongs to the timing part, so a kernel without runs gives
// text without one.
std::string CublasKernel::toString(int) const {
    VEXA_CHECK(!uninitialized());
    const CublasKernelOptions &o = state->cublasKernelOptions;
    CublasKernelRunStats stats;
    {
        // The statistics are copied under a short lock, so the text is built from one consistent
        // set without holding up threads that record runs.
        std::lock_guard lock(state->runStatsMutex);
        stats = o.runStats;
    }
    std::string text = "AlgoId " + std::to_string(o.algoId);
    const auto &tiles = tileEnumToString();
    if (auto found = tiles.find(o.tileId); found != tiles.end())
        text += " " + found->second;
    else
        text += " CUBLASLT_MATMUL_TILE_UNKNOWN(" + std::to_string(o.tileId) + ")";
    char waves[64];
    std::snprintf(waves, sizeof(waves), "%f", o.wavesCount);
    text += " error: " + std::string(stats.errorFlag ? "1" : "0") + " waves: " + waves;
    text += " splitK: " + std::to_string(o.splitK) + " reductionFlag: " + std::to_string(o.reductionFlag) +
            " swizzleType: " + std::to_string(o.swizzleType) + " customOption: " + std::to_string(o.customOption) +
            " stagesId: " + std::to_string(o.stagesId) + " innerShapeId: " + std::to_string(o.innerShapeId) +
            " clusterShapeId: " + std::to_string(o.clusterShapeId) + " workspace: " +
            std::to_string(getWorkspaceSizeInBytes());
    if (stats.runCount > 0) {
        const KernelRequirement &r = state->cublasKernelRequirement.kernelRequirement;
        const double averageMs = stats.totalRunTimeMilliseconds / stats.runCount;
        // One multiplication and one addition per inner step, for each output element and batch.
        // The leading 2.0 makes the whole product floating point, so large shapes do not overflow
        // an int.
        const double flops = 2.0 * r.finalRowsA() * r.finalColsA() * r.finalColsB() * r.batchConfig.batchCount;
        char timing[128];
        // Milliseconds times 1e9 equals seconds times 1e12, which gives teraflops. A 1000 x 1000 x
        // 1000 GEMM is 2e9 operations; at 2 ms that is 2e9 / 2e9 = 1.
        std::snprintf(timing, sizeof(timing), " kernelTime: %fms TFLOPS: %f\n", averageMs, flops / (averageMs * 1e9));
        text += timing;
    }
    return text;
}

// Copies the recipe back field by field, so a setting added to the recipe must be added here and
// in getSelectionRecipe, or it falls back to its default on a rebuild. The error flag starts out
// clear.
CublasKernel materializeCublasKernel(const CublasKernelRequirement &requirement, const CublasKernelSelection &selection) {
    CublasKernelOptions options;
    options.algorithm = selection.algorithm;
    options.algoId = selection.algoId;
    options.tileId = selection.tileId;
    options.splitK = selection.splitK;
    options.reductionFlag = selection.reductionFlag;
    options.swizzleType = selection.swizzleType;
    options.customOption = selection.customOption;
    options.stagesId = selection.stagesId;
    options.innerShapeId = selection.innerShapeId;
    options.clusterShapeId = selection.clusterShapeId;
    options.workspaceSizeInBytes = selection.workspaceSizeInBytes;
    options.wavesCount = selection.wavesCount;
    CublasKernel kernel(requirement, options, requirement.kernelRequirement.gpuType);
    // Statistics are set after construction because they live in the new state. A recipe with no
    // runs is accepted, but asking the kernel for its average then fails the check.
    kernel.setRunStatistics(selection.measuredRunCount, selection.totalMeasuredTimeMilliseconds);
    return kernel;
}

}  // namespace VexaImplementation
