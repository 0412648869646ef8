// Epilogue GEMM plans: building the two descriptors and four layouts of one fused cuBLASLt call and
// running it on given tensors.
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/CublasStatus.h"
#include "Utilities/Common/StatusCheck.h"

#include <cuda_runtime_api.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

// Turns one epilogue GEMM shape into reusable cuBLASLt handles and launches it on a stream. A
// build function validates the request, obtains an algorithm unless the caller brings one, then
// fills a plan with two descriptors, four layouts and the device-side constants. A run function
// checks its tensors and workspace against the plan, swaps A and B to match the layouts, settles C
// and beta, and makes a single cublasLtMatmul call. Addresses bound while building stay in the
// descriptors, so that memory must still be valid when the plan runs. The counter here is raised
// once per completed build.
std::atomic<uint64_t> lt_matmul_plan_build_count{0};

// Marks a layout as column-major and sets its leading dimension. The values sit in locals because
// cuBLASLt reads attributes through a pointer and a byte count.
void setLayoutOrderAndLd(cublasLtMatrixLayout_t layout, int64_t ld) {
    const int32_t columnMajorOrder = CUBLASLT_ORDER_COL;
    VEXA_CHECK_STATUS(cublasLtMatrixLayoutSetAttribute(layout, CUBLASLT_MATRIX_LAYOUT_ORDER, &columnMajorOrder,
                                                       sizeof(columnMajorOrder)));
    VEXA_CHECK_STATUS(cublasLtMatrixLayoutSetAttribute(layout, CUBLASLT_MATRIX_LAYOUT_LD, &ld, sizeof(ld)));
}

}  // namespace

// Maps the activation, bias and auxiliary flags to a single cuBLASLt value, for example Gelu with
// bias and auxiliary output to GELU_AUX_BIAS. None and Relu share a branch so that one check
// refuses the auxiliary output for both.
cublasLtEpilogue_t toCublasLtEpilogue(EpilogueFusion fusion, bool biasEpilogue, bool hasAux) {
    switch (fusion) {
        case EpilogueFusion::None:
        case EpilogueFusion::Relu:
            if (hasAux) throw std::runtime_error("cuBLASLt forward epilogue auxiliary output is currently supported only for GELU.");
            if (fusion == EpilogueFusion::None) return biasEpilogue ? CUBLASLT_EPILOGUE_BIAS : CUBLASLT_EPILOGUE_DEFAULT;
            return biasEpilogue ? CUBLASLT_EPILOGUE_RELU_BIAS : CUBLASLT_EPILOGUE_RELU;
        case EpilogueFusion::Gelu:
            if (hasAux) return biasEpilogue ? CUBLASLT_EPILOGUE_GELU_AUX_BIAS : CUBLASLT_EPILOGUE_GELU_AUX;
            return biasEpilogue ? CUBLASLT_EPILOGUE_GELU_BIAS : CUBLASLT_EPILOGUE_GELU;
    }
    // Reached only by a value outside the enumerators, such as an integer 3 cast to
    // EpilogueFusion.
    throw std::runtime_error("Unknown cuBLASLt GEMM epilogue fusion kind.");
}

// Picks the derivative epilogue, adding the bias gradient form on request: DRelu with a gradient
// becomes DRELU_BGRAD.
cublasLtEpilogue_t toCublasLtBackwardEpilogue(BackwardEpilogueFusion fusion, bool withBiasGradient) {
    switch (fusion) {
        case BackwardEpilogueFusion::DRelu:
            return withBiasGradient ? CUBLASLT_EPILOGUE_DRELU_BGRAD : CUBLASLT_EPILOGUE_DRELU;
        case BackwardEpilogueFusion::DGelu:
            return withBiasGradient ? CUBLASLT_EPILOGUE_DGELU_BGRAD : CUBLASLT_EPILOGUE_DGELU;
    }
    throw std::runtime_error("Unknown cuBLASLt GEMM backward epilogue fusion kind.");
}

// Returns rows * cols * element size, so 3x5 in FP32 is 60 bytes. Both dimensions must be
// positive, which also keeps the division below from dividing by zero.
uint64_t checkedMatrixBytes(int64_t rows, int64_t cols, cudaDataType_t type, const std::string &label) {
    if (rows <= 0 || cols <= 0) throw std::runtime_error(label + " has non-positive dimensions.");
    const uint64_t elementBytes = CublasMatrixMultiply::cudaDataTypeSizeInBytes(type);
    const uint64_t r = static_cast<uint64_t>(rows), c = static_cast<uint64_t>(cols);
    // Tests by division so that the check itself cannot wrap. For 2^32 x 2^32 the first quotient
    // is 2^32 - 1, less than r, so it throws. The product r * c in the second test is evaluated
    // only after the first has shown that it fits.
    if (r > std::numeric_limits<uint64_t>::max() / c || r * c > std::numeric_limits<uint64_t>::max() / elementBytes)
        throw std::runtime_error(label + " byte size overflows uint64_t.");
    return r * c * elementBytes;
}

uint64_t checkedVectorBytes(int64_t n, cudaDataType_t type, const std::string &label) {
    return checkedMatrixBytes(n, 1, type, label);
}

// Compares with the room left above b instead of adding first: with a at the maximum and b = 1 the
// test is true and it throws, where a plain sum would wrap to 0.
uint64_t checkedAddBytes(uint64_t a, uint64_t b, const std::string &label) {
    if (a > std::numeric_limits<uint64_t>::max() - b) throw std::runtime_error(label + " byte size overflows uint64_t.");
    return a + b;
}

// Uses the identity that the transpose of A * B is B's transpose times A's transpose. A row-major
// matrix read as column-major is its transpose, so no data moves and no transpose flag is needed.
// For a 4x8 A and an 8x16 B, cuBLASLt sees 16x8 times 8x4 giving 16x4, which in memory is the
// row-major 4x16 D. If a call throws, the layouts already made remain in the caller's pointers for
// the caller to destroy.
void createColumnMajorPublicRowMajorEpilogueLayouts(cublasLtMatrixLayout_t *ADesc, cublasLtMatrixLayout_t *BDesc,
                                                    cublasLtMatrixLayout_t *CDesc, cublasLtMatrixLayout_t *DDesc,
                                                    const OperationType &operationType, cudaDataType_t cDescType,
                                                    int A_rows, int A_cols, int B_rows, int B_cols, int ld_A,
                                                    int ld_B, int ld_C, int ld_D) {
    const int D_rows = A_rows, D_cols = B_cols;
    // Columns come first because the row-major column count is the column-major row count. The
    // leading dimension carries over unchanged, since it is the stride between rows in one view
    // and between columns in the other.
    VEXA_CHECK_STATUS(cublasLtMatrixLayoutCreate(ADesc, operationType.BDataType, B_cols, B_rows, ld_B));
    setLayoutOrderAndLd(*ADesc, ld_B);
    VEXA_CHECK_STATUS(cublasLtMatrixLayoutCreate(BDesc, operationType.ADataType, A_cols, A_rows, ld_A));
    setLayoutOrderAndLd(*BDesc, ld_A);
    // Created even when there is no addend, because the run functions always pass a C layout along
    // with the D pointer that stands in for C.
    VEXA_CHECK_STATUS(cublasLtMatrixLayoutCreate(CDesc, cDescType, D_cols, D_rows, ld_C));
    setLayoutOrderAndLd(*CDesc, ld_C);
    VEXA_CHECK_STATUS(cublasLtMatrixLayoutCreate(DDesc, operationType.DDataType, D_cols, D_rows, ld_D));
    setLayoutOrderAndLd(*DDesc, ld_D);
}

// ---- LtMatmulPlan ----

LtMatmulPlan::~LtMatmulPlan() { release(); }

// The member initializers have already set the handles to null, so the release inside the
// assignment finds nothing to destroy.
LtMatmulPlan::LtMatmulPlan(LtMatmulPlan &&other) noexcept { *this = std::move(other); }

// Frees this plan's own handles, then takes over the other's and leaves null behind, so that each
// handle is destroyed by exactly one plan.
LtMatmulPlan &LtMatmulPlan::operator=(LtMatmulPlan &&other) noexcept {
    // Without this test a self-move would release the very handles it is about to take.
    if (this == &other) return *this;
    release();
    hostModeDesc = std::exchange(other.hostModeDesc, nullptr);
    deviceModeDesc = std::exchange(other.deviceModeDesc, nullptr);
    a_desc = std::exchange(other.a_desc, nullptr);
    b_desc = std::exchange(other.b_desc, nullptr);
    c_desc = std::exchange(other.c_desc, nullptr);
    d_desc = std::exchange(other.d_desc, nullptr);
    // Plain values are copied and stay in the moved-from plan; what marks that plan as empty is
    // its null handles.
    algorithm = other.algorithm;
    hasForwardEpilogueAux = other.hasForwardEpilogueAux;
    biasEpilogue = other.biasEpilogue;
    boundBias = std::exchange(other.boundBias, nullptr);
    deviceScalars = std::exchange(other.deviceScalars, std::nullopt);
    return *this;
}

// Destroys the handles that are set and nulls each one, so calling it again does nothing. Statuses
// are ignored because it runs in the destructor and in noexcept moves, where throwing would end
// the program. deviceScalars is left to its own destructor or to the assignment.
void LtMatmulPlan::release() noexcept {
    for (cublasLtMatrixLayout_t *layout : {&a_desc, &b_desc, &c_desc, &d_desc})
        if (*layout != nullptr) cublasLtMatrixLayoutDestroy(std::exchange(*layout, nullptr));
    for (cublasLtMatmulDesc_t *desc : {&hostModeDesc, &deviceModeDesc})
        if (*desc != nullptr) cublasLtMatmulDescDestroy(std::exchange(*desc, nullptr));
}

namespace {

/// Creates one descriptor of a plan: compute and scale types, pointer mode, no FP8 scales, epilogue.
void createPlanDescriptor(cublasLtMatmulDesc_t *desc, const OperationType &operationType, int32_t pointerMode,
                          cublasLtEpilogue_t epilogue) {
    // Writes the handle straight into the caller's field, so if a later attribute call throws, the
    // plan that owns the field still destroys the descriptor.
    VEXA_CHECK_STATUS(cublasLtMatmulDescCreate(desc, operationType.computeDataType, operationType.scaleDataType));
    // The pointer mode governs alpha and beta together: one descriptor cannot read alpha from the
    // host and beta from the device.
    VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(*desc, CUBLASLT_MATMUL_DESC_POINTER_MODE, &pointerMode, sizeof(pointerMode)));
    CublasMatrixMultiply::configureTensorwideFp8Scales(*desc, operationType, CublasFp8MatmulScales{});
    const int32_t cublasEpilogue = static_cast<int32_t>(epilogue);
    VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(*desc, CUBLASLT_MATMUL_DESC_EPILOGUE, &cublasEpilogue, sizeof(cublasEpilogue)));
}

/// 0.0f and 1.0f in device memory, for the betas a device-mode run substitutes.
// Note [Device-resident betas]
// A device-pointer-mode run substitutes these constants for a missing beta on the caller's stream,
// which is a non-blocking one. cudaMemcpy from pageable memory may return once the values are
// staged, before they reach the device, and a non-blocking stream does not wait for the default
// stream: the first run could read the constants before they are written. The copy is therefore
// waited for before the plan is handed out.
Tensor makeDeviceScalars(int gpuNum) {
    Tensor scalars(TensorPlacement(TensorPlacement::MemDevices::GPU, gpuNum), TensorDescriptor(DataType::FP32, {2}));
    // The order is fixed by substitutedBeta, which reads index 0 for zero and index 1 for one.
    const float values[2] = {0.0f, 1.0f};
    ScopedGpu scopedGpu(gpuNum);
    VEXA_CHECK_STATUS(cudaMemcpy(scalars.getMemPtr<void>(), values, sizeof(values), cudaMemcpyHostToDevice));
    // A null stream means the default stream of the current GPU, which is why the GPU is selected
    // before the copy.
    VEXA_CHECK_STATUS(cudaStreamSynchronize(nullptr));
    return scalars;
}

// Runs the checks common to both builders and hands the cuBLASLt types back through operationType.
// They are assigned before the shape check because that check needs them. FP8 in A, B, C or D
// throws here, whereas the tuning answers such a problem with an empty selection.
void validatePlanDataTypes(const CublasMatrixMultiply::MatmulDataTypes &dataTypes, const std::string &context,
                           const std::string &fp8Message, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A,
                           int ld_B, int ld_C, int ld_D, OperationType &operationType) {
    using CMM = CublasMatrixMultiply;
    CMM::validateMatmulDataTypesOrThrow(dataTypes, context);
    CMM::validateFp8MatmulScaleConfigurationOrThrow(dataTypes, CublasFp8MatmulScales{}, context);
    operationType = CMM::makeOperationType(dataTypes);
    CMM::validateFp8RowMajorGemmShapeAndLayoutOrThrow(operationType, A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C,
                                                      ld_D, false, false, context);
    for (cudaDataType_t type : {operationType.ADataType, operationType.BDataType, operationType.CDataType,
                                operationType.DDataType})
        if (type == CUDA_R_8F_E4M3 || type == CUDA_R_8F_E5M2) throw std::runtime_error(fp8Message);
}

}  // namespace

// Builds a forward plan. Unsupported arguments throw, while a null return means that no algorithm
// fits, so a caller has to test for it and fall back. A selection passed in is used as given: the
// lookup is skipped and workspaceLimit plays no part.
std::unique_ptr<LtMatmulPlan> CublasMatrixMultiply::buildGemmWithEpiloguePlan(
    int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
    bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, EpilogueFusion epilogue,
    std::optional<Tensor> addend, bool biasEpilogue, std::optional<LtMatmulAlgorithmSelection> selection,
    std::optional<uint64_t> workspaceLimit, std::optional<Tensor> aux) {
    const std::string context = "CublasMatrixMultiply::buildGemmWithEpiloguePlan";
    if (!addend && epilogue == EpilogueFusion::None)
        throw std::runtime_error(context + " requires an addend or a non-default epilogue.");
    if (transposeA || transposeB)
        throw std::runtime_error(context + " currently supports only non-transposed row-major GEMM epilogues.");
    // The auxiliary tensor must be [A_rows, B_cols] with no padding, since B_cols is used as its
    // leading dimension below. An output 24 columns wide is accepted; one 20 wide throws because
    // 20 is not a multiple of 8.
    if (aux) {
        if (epilogue != EpilogueFusion::Gelu)
            throw std::runtime_error("Forward cuBLASLt epilogue auxiliary output requires GELU epilogue fusion.");
        if (aux->getDimensions() != std::vector<uint64_t>{static_cast<uint64_t>(A_rows), static_cast<uint64_t>(B_cols)})
            throw std::runtime_error("Forward cuBLASLt GELU auxiliary tensor must match the GEMM output dimensions.");
        if (B_cols % 8 != 0)
            throw std::runtime_error("Forward cuBLASLt GELU auxiliary leading dimension must be divisible by 8.");
        if (aux->getDescriptor().getDataType() != dataTypes.D)
            throw std::runtime_error("Forward cuBLASLt GELU auxiliary tensor dtype must match the GEMM output dtype.");
    }
    // A bias epilogue without a bias tensor is refused here, before an algorithm is looked up or a
    // handle created.
    if (biasEpilogue && !addend) throw std::bad_optional_access();
    // Only a starting value; validatePlanDataTypes overwrites it with the types of this request.
    OperationType operationType = makeOperationType(sameTypeMatmulDataTypes(DataType::FP32));
    validatePlanDataTypes(dataTypes, context, context + " FP8 row-major path requires non-epilogue workspace support.",
                          A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D, operationType);
    ScopedGpu gpu(gpuNum);

    if (!selection)
        selection = selectGemmWithEpilogueAlgorithm(gpuNum, A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D,
                                                    false, false, dataTypes, epilogue, addend.has_value(),
                                                    biasEpilogue, workspaceLimit, aux.has_value(),
                                                    aux ? B_cols : 0);
    // Returns before any cuBLASLt object has been created, so there is nothing to clean up.
    if (!selection) return nullptr;
    const cublasLtEpilogue_t cublasEpilogue = toCublasLtEpilogue(epilogue, biasEpilogue, aux.has_value());

    // From here on the unique_ptr owns what is created, so an exception in a later step destroys
    // the partly filled plan and the handles it has so far.
    auto plan = std::make_unique<LtMatmulPlan>();
    plan->algorithm = *selection;
    plan->hasForwardEpilogueAux = aux.has_value();
    plan->biasEpilogue = biasEpilogue;
    plan->deviceScalars = makeDeviceScalars(gpuNum);
    // The pointer mode belongs to the descriptor, so the plan carries one descriptor for each
    // mode. A run picks the matching one and need not change the attribute. The bias and the
    // auxiliary output must be set on both.
    for (auto [desc, mode] : {std::pair{&plan->hostModeDesc, CUBLASLT_POINTER_MODE_HOST},
                              std::pair{&plan->deviceModeDesc, CUBLASLT_POINTER_MODE_DEVICE}}) {
        createPlanDescriptor(desc, operationType, static_cast<int32_t>(mode), cublasEpilogue);
        if (biasEpilogue) {
            const void *biasPtr = addend.value().getMemPtr<void>();
            // Remembers the address, not the tensor. The run compares it with the bias it is
            // given, and the plan does not keep the memory alive.
            plan->boundBias = biasPtr;
            VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(*desc, CUBLASLT_MATMUL_DESC_BIAS_POINTER, &biasPtr, sizeof(biasPtr)));
        }
        if (aux) {
            void *auxPtr = aux->getMemPtr<void>();
            VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute( *desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER, &auxPtr, sizeof(auxPtr)));
            // The leading dimension is set only here. A run replaces just the pointer, so it
            // relies on each later auxiliary tensor having the same layout.
            const int64_t auxLd = B_cols;
            VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute( *desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD, &auxLd, sizeof(auxLd)));
        }
    }
    // A bias reaches cuBLASLt through the descriptor and not through C, so in that case, as with
    // no addend, C aliases D and takes D's type.
    const cudaDataType_t cDescType = addend && !biasEpilogue ? operationType.CDataType : operationType.DDataType;
    createColumnMajorPublicRowMajorEpilogueLayouts(&plan->a_desc, &plan->b_desc, &plan->c_desc, &plan->d_desc,
                                                   operationType, cDescType, A_rows, A_cols, B_rows, B_cols, ld_A,
                                                   ld_B, ld_C, ld_D);
    lt_matmul_plan_build_count.fetch_add(1);
    return plan;
}

// Builds a backward plan, with a null return again meaning that no algorithm fits. The auxiliary
// input and the optional bias gradient are bound here for good: the backward run takes neither as
// an argument, so both tensors must stay allocated as long as the plan is run.
std::unique_ptr<LtMatmulPlan> CublasMatrixMultiply::buildGemmWithBackwardEpiloguePlan(
    int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
    bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, BackwardEpilogueFusion epilogue,
    bool hasAddend, Tensor aux, std::optional<Tensor> bgrad, std::optional<LtMatmulAlgorithmSelection> selection,
    std::optional<uint64_t> workspaceLimit) {
    const std::string context = "CublasMatrixMultiply::buildGemmWithBackwardEpiloguePlan";
    if (transposeA || transposeB)
        throw std::runtime_error(context + " currently supports only non-transposed row-major GEMM epilogues.");
    OperationType operationType = makeOperationType(sameTypeMatmulDataTypes(DataType::FP32));
    validatePlanDataTypes(dataTypes, context, context + " FP8 row-major path requires non-epilogue workspace support.",
                          A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D, operationType);
    ScopedGpu gpu(gpuNum);
    // The leading dimension is read from the second dimension, so exactly two are required: an
    // auxiliary tensor of [4, 16] gives 16.
    VEXA_CHECK(aux.getDimensions().size() == 2);
    const int64_t epilogueAuxLd = static_cast<int64_t>(aux.getDimensions()[1]);
    if (!selection)
        selection = selectGemmWithBackwardEpilogueAlgorithm(gpuNum, A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C,
                                                            ld_D, false, false, dataTypes, epilogue, hasAddend,
                                                            bgrad.has_value(), static_cast<int>(epilogueAuxLd),
                                                            workspaceLimit);
    if (!selection) return nullptr;
    const cublasLtEpilogue_t cublasEpilogue = toCublasLtBackwardEpilogue(epilogue, bgrad.has_value());

    // hasForwardEpilogueAux, biasEpilogue and boundBias keep their defaults, as they describe
    // forward plans only.
    auto plan = std::make_unique<LtMatmulPlan>();
    plan->algorithm = *selection;
    plan->deviceScalars = makeDeviceScalars(gpuNum);
    for (auto [desc, mode] : {std::pair{&plan->hostModeDesc, CUBLASLT_POINTER_MODE_HOST},
                              std::pair{&plan->deviceModeDesc, CUBLASLT_POINTER_MODE_DEVICE}}) {
        createPlanDescriptor(desc, operationType, static_cast<int32_t>(mode), cublasEpilogue);
        const void *auxPtr = aux.getMemPtr<void>();
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(*desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER, &auxPtr, sizeof(auxPtr)));
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(*desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD, &epilogueAuxLd, sizeof(epilogueAuxLd)));
        // With a BGRAD epilogue the bias pointer is an output: cuBLASLt writes the gradient to
        // this address during the run.
        if (bgrad) {
            void *biasPtr = bgrad->getMemPtr<void>();
            VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(*desc, CUBLASLT_MATMUL_DESC_BIAS_POINTER, &biasPtr, sizeof(biasPtr)));
        }
    }
    const cudaDataType_t cDescType = hasAddend ? operationType.CDataType : operationType.DDataType;
    createColumnMajorPublicRowMajorEpilogueLayouts(&plan->a_desc, &plan->b_desc, &plan->c_desc, &plan->d_desc,
                                                   operationType, cDescType, A_rows, A_cols, B_rows, B_cols, ld_A,
                                                   ld_B, ld_C, ld_D);
    lt_matmul_plan_build_count.fetch_add(1);
    return plan;
}

namespace {

/// The beta a run substitutes, in the memory the descriptor's pointer mode reads.
const float *substitutedBeta(const LtMatmulPlan &plan, CublasScalarPointerMode pointerMode, bool one) {
    // Static, so that the returned address remains valid after the function ends.
    static const float hostZero = 0.0f, hostOne = 1.0f;
    if (pointerMode != CublasScalarPointerMode::Device) return one ? &hostOne : &hostZero;
    // A moved-from plan has given its constants away, so a device-mode run that needs one stops
    // here.
    VEXA_CHECK(plan.deviceScalars.has_value());
    // Points at the first float for zero and at the second for one, as laid out by
    // makeDeviceScalars.
    return plan.deviceScalars->getMemPtr<float>() + (one ? 1 : 0);
}

// Checks that the workspace covers what the algorithm needs, then returns that need and sets the
// pointer. A missing workspace counts as 0 bytes, which is enough for an algorithm that needs
// none; the pointer is then null even if a workspace was passed. If 4096 bytes are needed and 1024
// are given, it throws with the caller's message.
uint64_t checkedWorkspace(const LtMatmulPlan &plan, const std::optional<Tensor> &workspace, const char *message,
                          void *&workspacePtr) {
    const uint64_t provided = workspace ? workspace->getArraySizeInBytes() : 0;
    if (provided < plan.algorithm.workspace_size_in_bytes) throw std::runtime_error(message);
    workspacePtr = plan.algorithm.workspace_size_in_bytes != 0 ? Tensor(*workspace).getMemPtr<void>() : nullptr;
    return plan.algorithm.workspace_size_in_bytes;
}

}  // namespace

// Launches a forward plan on the caller's stream without waiting for the result. alpha, and beta
// when it is used, must lie in the memory that pointerMode names, because they are passed on
// unchanged. C is either the matrix addend or the bound bias, as biasEpilogue says.
void CublasMatrixMultiply::runGemmWithEpilogue(const LtMatmulPlan &plan, Tensor A, Tensor B, std::optional<Tensor> C,
                                               Tensor D, const float *alpha, const float *beta, Stream stream,
                                               CublasScalarPointerMode pointerMode, std::optional<Tensor> workspace,
                                               bool biasEpilogue, std::optional<Tensor> aux) {
    ScopedGpu gpu(stream.getGpuNum());
    // The epilogue was fixed at build time, so the auxiliary tensor must be present exactly when
    // the plan was built with one. Both mismatches are refused.
    if (plan.hasForwardEpilogueAux && !aux)
        throw std::runtime_error("A cuBLASLt GELU_AUX plan must be run with its forward epilogue auxiliary output tensor.");
    if (!plan.hasForwardEpilogueAux && aux)
        throw std::runtime_error(
            "A cuBLASLt plan built without forward epilogue auxiliary state cannot accept an auxiliary output tensor.");
    // The auxiliary matrix must match D in placement and descriptor, because only its address is
    // updated below.
    if (aux && (aux->getPlacement() != D.getPlacement() || aux->getDescriptor() != D.getDescriptor()))
        throw std::runtime_error("Runtime cuBLASLt GELU_AUX tensor placement/descriptor must match the GEMM output tensor.");
    // The bias is bound into the descriptors at build time: a run naming another bias would silently
    // add the old one.
    if (biasEpilogue != plan.biasEpilogue || (biasEpilogue && (!C || C->getMemPtr<void>() != plan.boundBias)))
        throw std::runtime_error("A cuBLASLt bias epilogue plan must be run with the bias tensor it was built for.");
    void *workspacePtr = nullptr;
    const uint64_t selectedWorkspaceBytes = checkedWorkspace(
        plan, workspace, "Cached cuBLASLt epilogue GEMM plan requires more workspace than the stamped launch provided.",
        workspacePtr);
    // Swapped to match the layouts: a_desc describes the row-major B and b_desc the row-major A.
    // Changing one side without the other would pair data with the wrong shape.
    const void *ltA = B.getMemPtr<void>();
    const void *ltB = A.getMemPtr<void>();
    const void *ltC;
    const float *effectiveBeta;
    if (C && !biasEpilogue) {
        ltC = C->getMemPtr<void>();
        // A null beta with a matrix addend means 1, so C is added unscaled.
        effectiveBeta = beta != nullptr ? beta : substitutedBeta(plan, pointerMode, true);
    } else {
        // Without a matrix addend, D's own memory is passed as C with beta 0, so its old contents
        // do not enter the result. A beta from the caller is ignored here, also for a bias, which
        // cuBLASLt adds through the epilogue.
        ltC = D.getMemPtr<void>();
        effectiveBeta = substitutedBeta(plan, pointerMode, false);
    }
    cublasLtMatmulDesc_t desc = plan.operationDesc(pointerMode);
    // Replaces the address from the build or the previous run. This writes to a descriptor owned
    // by the plan even though plan is const, and only to the one for the current pointer mode.
    if (aux) {
        void *auxPtr = aux->getMemPtr<void>();
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute( desc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER, &auxPtr, sizeof(auxPtr)));
    }
    VEXA_CHECK_STATUS(cublasLtMatmul(stream.getCublasLtHandleUnchecked(), desc, alpha, ltA, plan.a_desc, ltB, plan.b_desc, effectiveBeta, ltC, plan.c_desc, D.getMemPtr<void>(), plan.d_desc, &plan.algorithm.algo, workspacePtr, static_cast<size_t>(selectedWorkspaceBytes), stream.getStream()));
}

// Launches a backward plan on the stream. The auxiliary input is read from, and any bias gradient
// written to, the addresses bound at build time.
void CublasMatrixMultiply::runGemmWithBackwardEpilogue(const LtMatmulPlan &plan, Tensor A, Tensor B,
                                                       std::optional<Tensor> C, Tensor D, const float *alpha,
                                                       const float *beta, Stream stream,
                                                       CublasScalarPointerMode pointerMode,
                                                       std::optional<Tensor> workspace) {
    ScopedGpu gpu(stream.getGpuNum());
    void *workspacePtr = nullptr;
    const uint64_t selectedWorkspaceBytes = checkedWorkspace(
        plan, workspace,
        "Cached cuBLASLt backward epilogue GEMM plan requires more workspace than the stamped launch provided.",
        workspacePtr);
    const void *ltA = B.getMemPtr<void>();
    const void *ltB = A.getMemPtr<void>();
    // C can only be a matrix addend here. Without one, D takes its place with beta 0, and a null
    // beta beside a given C counts as 1. Whether C is passed should agree with the hasAddend used
    // for the build, since that fixed the type in c_desc.
    const void *ltC = C ? C->getMemPtr<void>() : D.getMemPtr<void>();
    const float *effectiveBeta = C ? (beta != nullptr ? beta : substitutedBeta(plan, pointerMode, true))
                                   : substitutedBeta(plan, pointerMode, false);
    VEXA_CHECK_STATUS(cublasLtMatmul(stream.getCublasLtHandleUnchecked(), plan.operationDesc(pointerMode), alpha, ltA, plan.a_desc, ltB, plan.b_desc, effectiveBeta, ltC, plan.c_desc, D.getMemPtr<void>(), plan.d_desc, &plan.algorithm.algo, workspacePtr, static_cast<size_t>(selectedWorkspaceBytes), stream.getStream()));
}

// Counts completed builds, forward and backward together. A build that threw or returned null is
// not included.
uint64_t CublasMatrixMultiply::ltMatmulPlanBuildCountForTests() { return lt_matmul_plan_build_count.load(); }

}  // namespace VexaImplementation
