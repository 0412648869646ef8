// The optimal-kernel selection cache and what reads it: materialisation of selected kernels, their
// workspace sizes and their measured times. Nothing here measures or takes the selection mutex.
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <stdexcept>

namespace VexaImplementation {

CublasMatrixMultiply::CublasMatrixMultiply() = default;

// The first call creates the instance. C++ runs the initialisation of a local static once even
// when several threads arrive together, so no lock is needed here.
CublasMatrixMultiply &CublasMatrixMultiply::instance() {
    // Leaked on purpose: selections may be read while static destructors run.
    static CublasMatrixMultiply *singleton = new CublasMatrixMultiply;
    return *singleton;
}

// A plain lookup that never measures. A miss gives an empty optional, which callers must expect
// even after a measurement, since entries can be evicted. The selection is returned by value, so
// the caller's copy outlives its cache entry.
std::optional<CublasKernelSelection> CublasMatrixMultiply::getCachedOptimalKernelSelection(
    const CublasKernelRequirement &requirement) {
    return optimalKernelSelections.get(requirement);
}

// Stores under the complete requirement. Readers in this class rebuild that requirement from their
// own arguments, so a selection is found again only if they describe the same problem, including
// leading dimensions, batch configuration and workspace permission.
void CublasMatrixMultiply::putOptimalKernelSelection(const CublasKernelRequirement &requirement,
                                                     const CublasKernelSelection &selection) {
    optimalKernelSelections.put(requirement, selection);
}

// Afterwards the readers that need a selection fail until a kernel has been chosen again for their
// problem.
void CublasMatrixMultiply::clearOptimalKernelSelectionCacheForTests() { optimalKernelSelections.clear(); }

// Counts cache entries and not products: one product can hold two, one with workspace allowed and
// one without.
size_t CublasMatrixMultiply::cachedOptimalKernelSelectionCountForTests() const { return optimalKernelSelections.size(); }

// Turns an earlier selection into a runnable kernel. chooseOptimalGemmKernel, or its strided
// batched counterpart for a batched configuration, must have run before with matching arguments,
// because a miss throws and does not start a measurement.
CublasKernel CublasMatrixMultiply::materializeSelectedGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB,
                                                                 int colsB, int ldA, int ldB, int ldC, int ldD,
                                                                 bool transposeA, bool transposeB, bool transposeC,
                                                                 const MatmulDataTypes &dataTypes, bool allowWorkspace,
                                                                 const CublasStridedBatchConfig &batchConfig) {
    // The scales are not part of a kernel: they are given to each run, which refuses FP8 inputs with
    // fp32 C and D without them.
    validateMatmulDataTypesOrThrow(dataTypes, "CublasMatrixMultiply::materializeSelectedGemmKernel");
    batchConfig.validate();
    // The key holds the GPU's type and not its number, so a selection measured on one device also
    // serves the others of that type. Every remaining argument enters the key as well: asking with
    // ldD 128 after choosing with ldD 64 is a different problem.
    const CublasKernelRequirement requirement{
        KernelRequirement(MachineEvaluator::instance().getGpuType(gpuNum), rowsA, colsA, rowsB, colsB, transposeA,
                          transposeB, transposeC, ldA, ldB, ldC, ldD, allowWorkspace, batchConfig),
        makeOperationType(dataTypes)};
    // The result is a copy held for the rest of the call, so an eviction by another thread after
    // this line does not affect the kernel built from it.
    const std::optional<CublasKernelSelection> selection = optimalKernelSelections.get(requirement);
    if (!selection)
        throw std::runtime_error(
            "CublasMatrixMultiply::materializeSelectedGemmKernel called before chooseOptimalGemmKernel populated the "
            "selection cache.");
    return materializeCublasKernel(requirement, *selection);
}

// Checks that the scales suit the data types and then drops them, so two calls that differ only in
// their scales use the same cached selection.
CublasKernel CublasMatrixMultiply::materializeSelectedGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB,
                                                                 int colsB, int ldA, int ldB, int ldC, int ldD,
                                                                 bool transposeA, bool transposeB, bool transposeC,
                                                                 const MatmulDataTypes &dataTypes,
                                                                 const CublasFp8MatmulScales &fp8Scales,
                                                                 bool allowWorkspace,
                                                                 const CublasStridedBatchConfig &batchConfig) {
    validateFp8MatmulScaleConfigurationOrThrow(dataTypes, fp8Scales, "CublasMatrixMultiply::materializeSelectedGemmKernel");
    return materializeSelectedGemmKernel(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB,
                                         transposeC, dataTypes, allowWorkspace, batchConfig);
}

// Reports the workspace of the selected unbatched kernel, found under the key that allows
// workspace. The answer can be zero when the winner there needs none. The kernel must have been
// chosen beforehand, as nothing is measured here.
uint64_t CublasMatrixMultiply::getGemmWorkspaceSizeInBytes(int gpuNum, int rowsA, int colsA, int rowsB, int colsB,
                                                           int ldA, int ldB, int ldC, int ldD, bool transposeA,
                                                           bool transposeB, bool transposeC,
                                                           const MatmulDataTypes &dataTypes,
                                                           const CublasFp8MatmulScales &fp8Scales,
                                                           bool &kernelWillRunOnGpu) {
    const std::string context = "CublasMatrixMultiply::getGemmWorkspaceSizeInBytes";
    validateMatmulDataTypesOrThrow(dataTypes, context);
    validateFp8MatmulScaleConfigurationOrThrow(dataTypes, fp8Scales, context);
    // The batch count of 1 with zero strides is the unbatched configuration. It is spelled out
    // because the configuration is part of the key.
    const CublasKernelRequirement requirement{
        KernelRequirement(MachineEvaluator::instance().getGpuType(gpuNum), rowsA, colsA, rowsB, colsB, transposeA,
                          transposeB, transposeC, ldA, ldB, ldC, ldD, true, CublasStridedBatchConfig{1, 0, 0, 0, 0}),
        makeOperationType(dataTypes)};
    // Runs before the lookup, so that an FP8 shape or layout that is not supported is reported as
    // such and not as a missing selection.
    validateFp8RowMajorGemmShapeAndLayoutOrThrow(requirement.operationType, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC,
                                                 ldD, transposeA, transposeB, context);
    const std::optional<CublasKernelSelection> optimalSelection = optimalKernelSelections.get(requirement);
    VEXA_CHECK(optimalSelection.has_value());
    // The kernel is built only to ask for its size and is released on return; a later run
    // materialises its own.
    const CublasKernel kernel = materializeCublasKernel(requirement, *optimalSelection);
    const uint64_t bytes = kernel.getWorkspaceSizeInBytes();
    // Set last, so a call that throws on the way leaves the caller's flag as it was. It is never
    // set to false here.
    kernelWillRunOnGpu = true;
    return bytes;
}

// For types that need no FP8 scales. Default-constructed scales are passed on, and the overload
// above still checks them against the data types.
uint64_t CublasMatrixMultiply::getGemmWorkspaceSizeInBytes(int gpuNum, int rowsA, int colsA, int rowsB, int colsB,
                                                           int ldA, int ldB, int ldC, int ldD, bool transposeA,
                                                           bool transposeB, bool transposeC,
                                                           const MatmulDataTypes &dataTypes, bool &kernelWillRunOnGpu) {
    return getGemmWorkspaceSizeInBytes(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB,
                                       transposeC, dataTypes, CublasFp8MatmulScales{}, kernelWillRunOnGpu);
}

// Uses one type for A, B, C and D and forwards to the overload for separate types.
uint64_t CublasMatrixMultiply::getGemmWorkspaceSizeInBytes(int gpuNum, int rowsA, int colsA, int rowsB, int colsB,
                                                           int ldA, int ldB, int ldC, int ldD, bool transposeA,
                                                           bool transposeB, bool transposeC, DataType dataType,
                                                           bool &kernelWillRunOnGpu) {
    return getGemmWorkspaceSizeInBytes(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB,
                                       transposeC, sameTypeMatmulDataTypes(dataType), kernelWillRunOnGpu);
}

// The batched counterpart. Unlike the unbatched form it lets the caller pick the key:
// allowWorkspace must equal the value used when the kernel was chosen, or the lookup misses or
// finds the other winner.
uint64_t CublasMatrixMultiply::getStridedBatchedGemmWorkspaceSizeInBytes(
    int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC, int ldD, bool transposeA,
    bool transposeB, bool transposeC, const MatmulDataTypes &dataTypes, const CublasStridedBatchConfig &batchConfig,
    bool &kernelWillRunOnGpu, bool allowWorkspace) {
    batchConfig.validate();
    // A single matrix is refused here; its workspace size comes from getGemmWorkspaceSizeInBytes.
    VEXA_CHECK(batchConfig.isBatched());
    // The data types are validated and the cache is read inside this call, which throws
    // std::runtime_error when no selection exists.
    const CublasKernel kernel = materializeSelectedGemmKernel(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD,
                                                              transposeA, transposeB, transposeC, dataTypes,
                                                              allowWorkspace, batchConfig);
    const uint64_t bytes = kernel.getWorkspaceSizeInBytes();
    kernelWillRunOnGpu = true;
    return bytes;
}

// Returns the mean time of one run in milliseconds, taken from the runs recorded with the
// selection: a total of 12 ms over 4 runs gives 3 ms. The other overloads all end here. It takes
// the GPU type as a string, so no device number is needed to ask.
double CublasMatrixMultiply::getOptimalKernelTime(const std::string &gpuType, int rowsA, int colsA, int rowsB,
                                                  int colsB, int ldA, int ldB, int ldC, int ldD, bool transposeA,
                                                  bool transposeB, bool transposeC, const MatmulDataTypes &dataTypes,
                                                  bool allowWorkspace) {
    // Only unbatched selections can be found through this key. The times with and without
    // workspace are separate entries, chosen by allowWorkspace.
    const CublasKernelRequirement requirement{
        KernelRequirement(gpuType, rowsA, colsA, rowsB, colsB, transposeA, transposeB, transposeC, ldA, ldB, ldC, ldD,
                          allowWorkspace, CublasStridedBatchConfig{1, 0, 0, 0, 0}),
        makeOperationType(dataTypes)};
    const std::optional<CublasKernelSelection> selection = optimalKernelSelections.get(requirement);
    // An unmeasured problem throws, so a caller comparing times cannot mistake a missing one for
    // zero.
    if (!selection)
        throw std::runtime_error(
            "CublasMatrixMultiply::getOptimalKernelTime() : Kernel time is not known because kernel time has not been "
            "measured for gpuType " +
            gpuType + " rowsA " + std::to_string(rowsA) + " colsA " + std::to_string(colsA) + " colsB " +
            std::to_string(colsB) + " dataTypes " + dataTypesToString(dataTypes));
    // Guards the division below against a selection stored without any recorded run.
    VEXA_CHECK(selection->measuredRunCount > 0);
    return selection->totalMeasuredTimeMilliseconds / selection->measuredRunCount;
}

// Expands the single type to all four matrices before the lookup.
double CublasMatrixMultiply::getOptimalKernelTime(const std::string &gpuType, int rowsA, int colsA, int rowsB,
                                                  int colsB, int ldA, int ldB, int ldC, int ldD, bool transposeA,
                                                  bool transposeB, bool transposeC, DataType dataType,
                                                  bool allowWorkspace) {
    return getOptimalKernelTime(gpuType, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB,
                                transposeC, sameTypeMatmulDataTypes(dataType), allowWorkspace);
}

// Translates the device number into its GPU type, which means devices of one type report the same
// time.
double CublasMatrixMultiply::getOptimalKernelTime(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                                  int ldB, int ldC, int ldD, bool transposeA, bool transposeB,
                                                  bool transposeC, const MatmulDataTypes &dataTypes,
                                                  bool allowWorkspace) {
    return getOptimalKernelTime(MachineEvaluator::instance().getGpuType(gpuNum), rowsA, colsA, rowsB, colsB, ldA, ldB,
                                ldC, ldD, transposeA, transposeB, transposeC, dataTypes, allowWorkspace);
}

// Forwards in two hops: this overload expands the data type, and the next one resolves the device
// number.
double CublasMatrixMultiply::getOptimalKernelTime(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                                  int ldB, int ldC, int ldD, bool transposeA, bool transposeB,
                                                  bool transposeC, DataType dataType, bool allowWorkspace) {
    return getOptimalKernelTime(gpuNum, rowsA, colsA, rowsB, colsB, ldA, ldB, ldC, ldD, transposeA, transposeB,
                                transposeC, sameTypeMatmulDataTypes(dataType), allowWorkspace);
}

}  // namespace VexaImplementation
