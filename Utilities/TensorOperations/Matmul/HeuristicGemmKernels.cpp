// The cuBLASLt heuristic's candidates for one GEMM as ready-to-run kernels, the algorithm
// capability queries, and the per-GPU handle used for queries without a caller's stream.
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CublasStatus.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace VexaImplementation {

// Creates one stream per GPU on first use and returns the cuBLASLt handle belonging to it. The map
// keeps the stream, and entries are never erased, so the handle stays usable after the lock is
// released. Callers must not destroy it.
cublasLtHandle_t CublasMatrixMultiply::getCompileTimeCublasLtHandle(int gpuNum) {
    // Both objects are allocated with new and never freed, so no destructor runs at process exit,
    // when the CUDA runtime may already be shutting down. The mutex covers lookup and insertion
    // together; otherwise two threads could both create a stream for the same GPU.
    static std::mutex *mutex = new std::mutex;
    static auto *streams = new std::map<int, Stream>;
    std::lock_guard lock(*mutex);
    auto found = streams->find(gpuNum);
    if (found == streams->end()) {
        Stream stream(gpuNum);
        stream.informIsStatic();
        found = streams->emplace(gpuNum, stream).first;
    }
    return found->second.getCublasLtHandle();
}

namespace {

// Value must have exactly the width the library uses for the attribute. A mismatch, or an
// attribute the installed library does not know, throws instead of yielding a partly filled value.
template <typename Value>
Value readCapability(const cublasLtMatmulAlgo_t &algorithm, cublasLtMatmulAlgoCapAttributes_t attribute) {
    Value value{};
    size_t written = 0;
    VEXA_CHECK_STATUS(cublasLtMatmulAlgoCapGetAttribute(&algorithm, attribute, &value, sizeof(value), &written));
    VEXA_CHECK(written == sizeof(value));
    return value;
}

// Counterpart for the settings chosen in a particular algorithm, as opposed to what the algorithm
// could support. A failed read throws, which matters in getHeuristicGemmKernels because it
// abandons the whole list.
template <typename Value>
Value readConfiguration(const cublasLtMatmulAlgo_t &algorithm, cublasLtMatmulAlgoConfigAttributes_t attribute) {
    Value value{};
    size_t written = 0;
    VEXA_CHECK_STATUS(cublasLtMatmulAlgoConfigGetAttribute(&algorithm, attribute, &value, sizeof(value), &written));
    return value;
}

}  // namespace

std::vector<uint32_t> CublasMatrixMultiply::getSupportedTileSizes(const cublasLtMatmulAlgo_t &algorithm) {
    size_t bytes = 0;
    // The first call passes no buffer and only asks for the size in bytes; 12 bytes, for example,
    // mean three tile ids. The second call fills a vector of that size.
    VEXA_CHECK_STATUS(cublasLtMatmulAlgoCapGetAttribute(&algorithm, CUBLASLT_ALGO_CAP_TILE_IDS, nullptr, 0, &bytes));
    std::vector<uint32_t> tiles(bytes / sizeof(uint32_t));
    // An algorithm without selectable tiles is a valid answer, and returning here avoids a second
    // query with an empty buffer.
    if (tiles.empty()) return tiles;
    size_t written = 0;
    VEXA_CHECK_STATUS(cublasLtMatmulAlgoCapGetAttribute(&algorithm, CUBLASLT_ALGO_CAP_TILE_IDS, tiles.data(),
                                                        tiles.size() * sizeof(uint32_t), &written));
    // The second answer must fill the vector completely, or trailing zeros would pass for real
    // tile ids.
    VEXA_CHECK(written == tiles.size() * sizeof(uint32_t));
    return tiles;
}

// Tells whether the algorithm accepts a split of the inner dimension K at all; it does not say
// which split factors work for a given problem.
bool CublasMatrixMultiply::isSplitKSupported(const cublasLtMatmulAlgo_t &algorithm) {
    return readCapability<int32_t>(algorithm, CUBLASLT_ALGO_CAP_SPLITK_SUPPORT) != 0;
}

// Returned as the raw bit mask, in which each set bit stands for one supported reduction scheme,
// so callers must test bits rather than compare values.
uint32_t CublasMatrixMultiply::getReductionSupportMask(const cublasLtMatmulAlgo_t &algorithm) {
    return readCapability<uint32_t>(algorithm, CUBLASLT_ALGO_CAP_REDUCTION_SCHEME_MASK);
}

uint32_t CublasMatrixMultiply::getSwizzleMaxValue(const cublasLtMatmulAlgo_t &algorithm) {
    const uint32_t swizzleMax = readCapability<uint32_t>(algorithm, CUBLASLT_ALGO_CAP_CTA_SWIZZLING_SUPPORT);
    // Callers can treat the result as an inclusive upper bound of 0 or 1. A library reporting
    // anything else stops here rather than passing on a range this code was not written for.
    VEXA_CHECK(swizzleMax == 0 || swizzleMax == 1);
    return swizzleMax;
}

// An inclusive upper bound: 0 leaves only option 0, while 3 allows options 0 to 3.
int32_t CublasMatrixMultiply::getCustomKernelOptionMaxValue(const cublasLtMatmulAlgo_t &algorithm) {
    return readCapability<int32_t>(algorithm, CUBLASLT_ALGO_CAP_CUSTOM_OPTION_MAX);
}

// Decides whether D may be a different buffer from C. The immediate path asks this only when the
// buffers differ; the two listing methods below require it of every algorithm, so their results
// fit both cases.
bool CublasMatrixMultiply::supportsOutOfPlaceResult(const cublasLtMatmulAlgo_t &algorithm) {
    return readCapability<int32_t>(algorithm, CUBLASLT_ALGO_CAP_OUT_OF_PLACE_RESULT_SUPPORT) != 0;
}

bool CublasMatrixMultiply::supportsStridedBatch(const cublasLtMatmulAlgo_t &algorithm) {
    return readCapability<int32_t>(algorithm, CUBLASLT_ALGO_CAP_STRIDED_BATCH_SUPPORT) != 0;
}

// Lists the algorithms for a combination of data types, independent of matrix shape. Results are
// appended to both vectors in step, so algorithms[i] belongs to algorithmIds[i] provided the
// vectors had equal length on entry; existing contents are kept.
void CublasMatrixMultiply::getSupportedCublasAlgorithms(const OperationType &operationType,
                                                        std::vector<cublasLtMatmulAlgo_t> &algorithms,
                                                        std::vector<int> &algorithmIds,
                                                        const CublasKernelRequirement &, int gpuNum) {
    cublasLtHandle_t handle = getCompileTimeCublasLtHandle(gpuNum);
    int requested = 2000;
    std::vector<int> ids;
    int returned = 0;
    while (true) {
        ids.assign(requested, 0);
        VEXA_CHECK_STATUS(cublasLtMatmulAlgoGetIds(handle, operationType.computeDataType, operationType.scaleDataType,
                                                   operationType.ADataType, operationType.BDataType,
                                                   operationType.CDataType, operationType.DDataType, requested,
                                                   ids.data(), &returned));
        // A completely filled buffer may mean the list was cut short, so only a count below the
        // request is accepted as complete. With exactly 2000 ids returned, the query is repeated
        // with room for 4000.
        if (returned < requested) break;
        requested *= 2;
    }
    for (int index = 0; index < returned; ++index) {
        cublasLtMatmulAlgo_t algorithm;
        // An id that cannot be initialised for these types is skipped, so one bad entry does not
        // lose the rest.
        if (cublasLtMatmulAlgoInit(handle, operationType.computeDataType, operationType.scaleDataType,
                                   operationType.ADataType, operationType.BDataType, operationType.CDataType,
                                   operationType.DDataType, ids[index], &algorithm) != CUBLAS_STATUS_SUCCESS)
            continue;
        if (!supportsOutOfPlaceResult(algorithm)) continue;
        algorithms.push_back(algorithm);
        algorithmIds.push_back(ids[index]);
    }
}

// Asks cuBLASLt for up to requestedAlgoCount algorithms within the given workspace and wave
// limits, and wraps those that pass the filters as kernels, in the order the heuristic returned
// them. Nothing is executed, so no operand memory is needed. The result may be shorter than
// requested, or empty.
std::vector<CublasKernel> CublasMatrixMultiply::getHeuristicGemmKernels(
    int requestedAlgoCount, int gpuNum, int rowsA, int colsA, int rowsB, int colsB, bool transposeA, bool transposeB,
    bool transposeC, int ldA, int ldB, int ldC, int ldD, uint64_t maxWorkspaceSizeInBytes, float maxWavesCount,
    const MatmulDataTypes &dataTypes, const CublasFp8MatmulScales &fp8Scales,
    const CublasStridedBatchConfig &batchConfig) {
    VEXA_CHECK(transposeC == false);
    VEXA_CHECK(rowsA > 0);
    VEXA_CHECK(colsA > 0);
    VEXA_CHECK(rowsB > 0);
    VEXA_CHECK(colsB > 0);
    const std::string context = "CublasMatrixMultiply::getHeuristicGemmKernels";
    validateMatmulDataTypesOrThrow(dataTypes, context);
    validateFp8MatmulScaleConfigurationOrThrow(dataTypes, fp8Scales, context);
    batchConfig.validate();
    const OperationType operationType = makeOperationType(dataTypes);
    // Strides between batch entries are checked only for real batches, as a single multiplication
    // never steps from one matrix to the next.
    if (batchConfig.isBatched())
        validateStridedBatchLayoutForGemm(rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB,
                                          batchConfig);
    validateFp8RowMajorGemmShapeAndLayoutOrThrow(operationType, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD,
                                                 transposeA, transposeB, context);
    // Shape of both C and D, from the stored sizes: A of 64 x 32 transposed and B of 16 x 64
    // transposed give 32 x 16.
    const int rowsC = transposeA ? colsA : rowsA;
    const int colsC = transposeB ? rowsB : colsB;

    ScopedGpu gpu(gpuNum);
    const std::string gpuType = MachineEvaluator::instance().getGpuType(gpuNum);
    cublasLtMatmulDesc_t operationDesc = nullptr;
    cublasLtMatrixLayout_t ADesc = nullptr, BDesc = nullptr, CDesc = nullptr, DDesc = nullptr;
    cublasLtMatmulPreference_t preference = nullptr;
    std::vector<CublasKernel> kernels;
    // Every descriptor is destroyed on every exit; a failed destroy after success throws.
    auto destroyAll = [&](bool throwing) {
        // The flag is true while another exception is in flight, so that a failed destroy cannot
        // replace the original error.
        auto destroy = [&](cublasStatus_t status, const char *callText) {
            if (!throwing && status != CUBLAS_STATUS_SUCCESS) throwFailedStatus(status, __FILE__, __LINE__, callText);
        };
        if (preference) destroy(cublasLtMatmulPreferenceDestroy(preference), "cublasLtMatmulPreferenceDestroy(preference)");
        if (DDesc) destroy(cublasLtMatrixLayoutDestroy(DDesc), "cublasLtMatrixLayoutDestroy(DDesc)");
        if (CDesc) destroy(cublasLtMatrixLayoutDestroy(CDesc), "cublasLtMatrixLayoutDestroy(CDesc)");
        if (BDesc) destroy(cublasLtMatrixLayoutDestroy(BDesc), "cublasLtMatrixLayoutDestroy(BDesc)");
        if (ADesc) destroy(cublasLtMatrixLayoutDestroy(ADesc), "cublasLtMatrixLayoutDestroy(ADesc)");
        if (operationDesc) destroy(cublasLtMatmulDescDestroy(operationDesc), "cublasLtMatmulDescDestroy(operationDesc)");
        preference = nullptr;
        ADesc = BDesc = CDesc = DDesc = nullptr;
        operationDesc = nullptr;
    };
    try {
        VEXA_CHECK_STATUS(cublasLtMatmulDescCreate(&operationDesc, operationType.computeDataType, operationType.scaleDataType));
        // The kernels are described for alpha and beta in host memory; the pointer mode is fixed
        // here, whereas the immediate path takes it from its caller.
        const int32_t hostPointerMode = CUBLASLT_POINTER_MODE_HOST;
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(operationDesc, CUBLASLT_MATMUL_DESC_POINTER_MODE, &hostPointerMode,
                                                         sizeof(hostPointerMode)));
        configureTensorwideFp8Scales(operationDesc, operationType, fp8Scales);
        configureLtOperationTransposes(operationDesc, operationType, transposeA, transposeB);
        createLtMatrixLayoutsForRowMajorGemm(&ADesc, &BDesc, &CDesc, &DDesc, operationType, rowsA, colsA, rowsB, colsB,
                                             rowsC, colsC, rowsC, colsC, ldA, ldB, ldC, ldD, transposeA, transposeB,
                                             batchConfig);
        // Built once and shared by every kernel in the list, since all of them solve the same
        // problem and differ only in their options.
        const CublasKernelRequirement requirement{
            KernelRequirement(gpuType, rowsA, colsA, rowsB, colsB, transposeA, transposeB, transposeC, ldA, ldB, ldC,
                              ldD, false, batchConfig),
            operationType};

        VEXA_CHECK_STATUS(cublasLtMatmulPreferenceCreate(&preference));
        VEXA_CHECK_STATUS(cublasLtMatmulPreferenceSetAttribute(preference, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                               &maxWorkspaceSizeInBytes, sizeof(maxWorkspaceSizeInBytes)));
        VEXA_CHECK_STATUS(cublasLtMatmulPreferenceSetAttribute(preference, CUBLASLT_MATMUL_PREF_MAX_WAVES_COUNT,
                                                               &maxWavesCount, sizeof(maxWavesCount)));
        cublasLtHandle_t handle = getCompileTimeCublasLtHandle(gpuNum);
        // At least one element is allocated so that results.data() is a real address even for a
        // request of zero; the library still receives the unchanged count.
        std::vector<cublasLtMatmulHeuristicResult_t> results(std::max(requestedAlgoCount, 1));
        int returned = 0;
        const cublasStatus_t heuristicStatus = cublasLtMatmulAlgoGetHeuristic(
            handle, operationDesc, ADesc, BDesc, CDesc, DDesc, preference, requestedAlgoCount, results.data(), &returned);
        // No algorithm for the problem is an empty list, not a failure.
        if (heuristicStatus == CUBLAS_STATUS_NOT_SUPPORTED)
            returned = 0;
        else if (heuristicStatus != CUBLAS_STATUS_SUCCESS)
            throwFailedStatus(heuristicStatus, __FILE__, __LINE__,
                              "cublasLtMatmulAlgoGetHeuristic(handle, operationDesc, ADesc, BDesc, CDesc, DDesc, "
                              "preference, requestedAlgoCount, results.data(), &returned)");
        for (int index = 0; index < returned; ++index) {
            const cublasLtMatmulHeuristicResult_t &result = results[index];
            if (result.state != CUBLAS_STATUS_SUCCESS) continue;
            if (!supportsOutOfPlaceResult(result.algo)) continue;
            // Checked only above one batch entry, so algorithms without batch support remain
            // available for single multiplications.
            if (batchConfig.batchCount > 1 && !supportsStridedBatch(result.algo)) continue;
            cublasLtMatmulHeuristicResult_t checked{};
            // Confirms the algorithm against these exact descriptors; a rejected one is dropped
            // and the loop continues.
            if (cublasLtMatmulAlgoCheck(handle, operationDesc, ADesc, BDesc, CDesc, DDesc, &result.algo, &checked) !=
                CUBLAS_STATUS_SUCCESS)
                continue;
            CublasKernelOptions options;
            options.algorithm = result.algo;
            // The id and tile id are informative only; a failed read leaves them 0.
            size_t written = 0;
            if (cublasLtMatmulAlgoConfigGetAttribute(&result.algo, CUBLASLT_ALGO_CONFIG_ID, &options.algoId,
                                                     sizeof(options.algoId), &written) != CUBLAS_STATUS_SUCCESS)
                options.algoId = 0;
            uint32_t tile = 0;
            if (cublasLtMatmulAlgoConfigGetAttribute(&result.algo, CUBLASLT_ALGO_CONFIG_TILE_ID, &tile, sizeof(tile),
                                                     &written) != CUBLAS_STATUS_SUCCESS)
                tile = 0;
            options.tileId = static_cast<int32_t>(tile);
            // From here on a failed read throws, unlike for the id and tile above: these values
            // are recorded as the kernel's configuration, and a silent 0 would describe a
            // different one.
            options.splitK = readConfiguration<int32_t>(result.algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM);
            options.reductionFlag = static_cast<int32_t>(readConfiguration<uint32_t>(result.algo, CUBLASLT_ALGO_CONFIG_REDUCTION_SCHEME));
            options.swizzleType = static_cast<int32_t>(readConfiguration<uint32_t>(result.algo, CUBLASLT_ALGO_CONFIG_CTA_SWIZZLING));
            options.customOption = static_cast<int32_t>(readConfiguration<uint32_t>(result.algo, CUBLASLT_ALGO_CONFIG_CUSTOM_OPTION));
            options.stagesId = static_cast<int32_t>(readConfiguration<uint32_t>(result.algo, CUBLASLT_ALGO_CONFIG_STAGES_ID));
            options.innerShapeId = readConfiguration<uint16_t>(result.algo, CUBLASLT_ALGO_CONFIG_INNER_SHAPE_ID);
            options.clusterShapeId = readConfiguration<uint16_t>(result.algo, CUBLASLT_ALGO_CONFIG_CLUSTER_SHAPE_ID);
            // Workspace and wave count come from the heuristic's result for this problem, not from
            // the algorithm itself, so they hold only for this shape and layout.
            options.workspaceSizeInBytes = result.workspaceSize;
            options.wavesCount = result.wavesCount;
            kernels.emplace_back(requirement, options, gpuType);
        }
    } catch (...) {
        destroyAll(true);
        throw;
    }
    // Placed after the try block so that a failure thrown here goes straight to the caller and
    // does not enter the handler, which would run the cleanup again.
    destroyAll(false);
    return kernels;
}

}  // namespace VexaImplementation
