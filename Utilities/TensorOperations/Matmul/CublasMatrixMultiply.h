// Row-major GEMMs on cuBLASLt: type rules, layouts, heuristic and measured kernel selection with
// their caches, and the GEMM entry points. One process-wide instance() owns the caches and the
// selection mutex (Note [Kernel selection]).
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Matmul/CublasKernel.h"
#include "Utilities/TensorOperations/Matmul/EpilogueGemm.h"
#include "Utilities/TensorOperations/Matmul/MatmulTypes.h"
#include "Utilities/WorkQueue/LruCacheThreadSafe.h"

#include <cublasLt.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Kernel selection]
// chooseOptimalGemmKernel times the heuristic's candidates for one requirement on the GPU and keeps
// the winner's recipe in the optimal-kernel cache; materialisation, workspace queries and the
// strided batched GEMM only read that cache. Contests hold the selection mutex for their whole run,
// so one runs at a time in the process; the caches have locks of their own.

class CublasMatrixMultiply {
   public:
    // Holds one type per GEMM operand plus the type the arithmetic runs in, for D = alpha * op(A)
    // * op(B) + beta * C. Keeping compute separate lets narrow operands accumulate in a wider
    // type, such as int8 operands with int32 sums.
    struct MatmulDataTypes {
        // The order here is the order of brace initialisation, {A, B, C, D, compute}. All five
        // members share the type DataType, so reordering them would still compile while swapping
        // the meaning of existing initialisers.
        DataType A, B, C, D, compute;
        // Compares all five members, so two problems that differ in nothing but the compute type
        // are unequal. A member added to the struct joins the comparison automatically.
        bool operator==(const MatmulDataTypes &other) const = default;
    };
    using Fp8MatmulScales = CublasFp8MatmulScales;

    // Alpha and beta reach the GEMM entry points as const float pointers. A static constexpr
    // member is an inline variable with an address, so these constants can be passed directly when
    // the pointer mode is Host.
    static constexpr float ALPHA_NO_SCALE = 1.0f;
    // Multiplying by -1 inside the GEMM negates the product without a second pass over the output.
    // With beta 1, a product element of 3 turns a C element of 5 into 5 - 3 = 2.
    static constexpr float ALPHA_NEGATE = -1.0f;
    // By BLAS convention a beta of exactly zero means C is not read, so stale values or NaNs in
    // the output buffer do not leak into the result.
    static constexpr float BETA_CLEAR = 0.0f;
    // Keeps the old C and adds the product to it, so C must hold initialised data before the call.
    // A product element of 3 turns a C element of 5 into 8.
    static constexpr float BETA_ACCUMULATE = 1.0f;
    // Counts entries, not bytes, and applies to each of the two member caches separately, so
    // together they can hold up to 50000 entries.
    static constexpr size_t SELECTION_CACHE_CAPACITY = 25000;

    // Returns a reference to the shared object, so bind it with a reference as well; a by-value
    // variable does not compile because copying is deleted. With the constructor private, outside
    // code has no other way to get an object.
    static CublasMatrixMultiply &instance();
    // A second object would bring its own mutex and caches, so two contests could run at once and
    // selections stored in one object would not be found in the other. Declaring the copy
    // operations also stops the compiler from generating move operations.
    CublasMatrixMultiply(const CublasMatrixMultiply &) = delete;
    CublasMatrixMultiply &operator=(const CublasMatrixMultiply &) = delete;

    // ---- Types (MatmulTypeRules.cpp) ----
    static cudaDataType_t mapToCublasDataType(DataType type);
    // The result is empty when the type has no compute type to map to, so test it before
    // dereferencing. A compute type is a separate cuBLASLt enum from the cudaDataType_t used for
    // the operands, which is why there are two mappings.
    static std::optional<cublasComputeType_t> mapToCublasComputeType(DataType type);
    // Takes the CUDA type, not DataType, so map with mapToCublasDataType first. Multiplying an
    // element span by this size gives the bytes a buffer needs: 34 fp32 elements take 34 * 4 = 136
    // bytes.
    static size_t cudaDataTypeSizeInBytes(cudaDataType_t type);
    static std::string dataTypeToString(DataType type);
    static std::string dataTypesToString(const MatmulDataTypes &types);
    static bool isSupportedMatmulDataTypes(const MatmulDataTypes &types);
    static bool isSupportedSameDataTypeMatmul(DataType type);
    static bool isFp8DataType(DataType type);
    static bool isFp8Matmul(const MatmulDataTypes &types);
    // Singles out the combination in which C and D are fp32 while the inputs are FP8. The output
    // then needs no scale of its own, but the A and B scales still have to be supplied.
    static bool isFp8InputsWithFp32Output(const MatmulDataTypes &types);
    // Depends on the types and the scales together, because the same set of scale pointers can be
    // enough for one type combination and not for another. It reports the answer as a bool; the
    // OrThrow variant below is for callers that want an exception.
    static bool hasRequiredExplicitFp8Scales(const MatmulDataTypes &types, const CublasFp8MatmulScales &scales);
    /// {t, t, t, t, compute}: compute int32 for int8, else fp32.
    static MatmulDataTypes sameTypeMatmulDataTypes(DataType type);
    // The layout, transpose, FP8 scale and algorithm listing helpers take an OperationType instead
    // of MatmulDataTypes, so this conversion comes before any of them.
    static OperationType makeOperationType(const MatmulDataTypes &types);
    static OperationType makeOperationType(DataType type);
    // Builds the text without throwing, so a caller can log it or put it in its own exception. The
    // context string lets the message name the operation that was refused.
    static std::string unsupportedMatmulDataTypesMessage(const MatmulDataTypes &types, const std::string &context);
    // Call this before creating descriptors or enqueueing work, so that an unsupported combination
    // stops early with a message carrying the context instead of surfacing later as a cuBLASLt
    // status code.
    static void validateMatmulDataTypesOrThrow(const MatmulDataTypes &types, const std::string &context);
    static std::string unsupportedFp8ScaleConfigurationMessage(const MatmulDataTypes &types,
                                                               const CublasFp8MatmulScales &scales,
                                                               const std::string &context);
    // Checks the scales against the types, so it belongs after the type check: which scales are
    // required is a question that makes sense once the type combination itself is supported.
    static void validateFp8MatmulScaleConfigurationOrThrow(const MatmulDataTypes &types,
                                                           const CublasFp8MatmulScales &scales,
                                                           const std::string &context);
    /// The FP8 row-major shape rules (even N and K, packed operands); nothing for other types.
    static void validateFp8RowMajorGemmShapeAndLayoutOrThrow(const OperationType &operationType, int rowsA, int colsA,
                                                             int rowsB, int colsB, int ldA, int ldB, int ldC, int ldD,
                                                             bool transposeA, bool transposeB,
                                                             const std::string &context);
    /// Writes the tensor-wide FP8 scale modes and pointers into one matmul descriptor.
    static void configureTensorwideFp8Scales(cublasLtMatmulDesc_t operationDesc, const OperationType &operationType,
                                             const CublasFp8MatmulScales &scales);
    // Asks the same question as isFp8Matmul, but for code that already holds the converted
    // OperationType and no longer has the MatmulDataTypes.
    static bool isFp8Operation(const OperationType &operationType);

    // ---- Layouts (RowMajorLtLayouts.cpp) ----
    static void createLtMatrixLayoutsForRowMajorGemm(cublasLtMatrixLayout_t *ADesc, cublasLtMatrixLayout_t *BDesc,
                                                     cublasLtMatrixLayout_t *CDesc, cublasLtMatrixLayout_t *DDesc,
                                                     const OperationType &operationType, int rowsA, int colsA,
                                                     int rowsB, int colsB, int rowsC, int colsC, int rowsD, int colsD,
                                                     int ldA, int ldB, int ldC, int ldD, bool transposeA,
                                                     bool transposeB, const CublasStridedBatchConfig &batchConfig);
    // The descriptor is a handle, so the settings are written into the caller's object. Pass the
    // same operationType, transposeA and transposeB as to createLtMatrixLayoutsForRowMajorGemm:
    // the layouts describe how the operands are stored and the descriptor says how they are read,
    // and a mismatch changes the product or makes cuBLASLt reject the call.
    static void configureLtOperationTransposes(cublasLtMatmulDesc_t descriptor, const OperationType &operationType,
                                               bool transposeA, bool transposeB);

    // ---- Heuristic enumeration (HeuristicGemmKernels.cpp) ----
    std::vector<CublasKernel> getHeuristicGemmKernels(int requestedAlgoCount, int gpuNum, int rowsA, int colsA,
                                                      int rowsB, int colsB, bool transposeA, bool transposeB,
                                                      bool transposeC, int ldA, int ldB, int ldC, int ldD,
                                                      uint64_t maxWorkspaceSizeInBytes, float maxWavesCount,
                                                      const MatmulDataTypes &dataTypes,
                                                      const CublasFp8MatmulScales &fp8Scales,
                                                      const CublasStridedBatchConfig &batchConfig);
    // The capability queries from here to supportsStridedBatch say what an algorithm can be
    // configured to do, not what it is currently set to. Ask them per algorithm, since a tile size
    // valid for one may not exist for another.
    static std::vector<uint32_t> getSupportedTileSizes(const cublasLtMatmulAlgo_t &algorithm);
    // Split-K cuts the inner dimension into slices, multiplies each slice on its own and sums the
    // partial results. K = 1024 with a split of 4 becomes four products with K = 256, and the sum
    // needs a reduction step, which the next query describes.
    static bool isSplitKSupported(const cublasLtMatmulAlgo_t &algorithm);
    // The result is a bit mask of reduction schemes, so test it with & and not with ==. A mask of
    // 3 has bits 1 and 2 set and therefore allows both of those schemes.
    static uint32_t getReductionSupportMask(const cublasLtMatmulAlgo_t &algorithm);
    static uint32_t getSwizzleMaxValue(const cublasLtMatmulAlgo_t &algorithm);
    // cuBLASLt numbers custom options from 0 up to and including the maximum, so a maximum of 2
    // leaves three values to try: 0, 1 and 2. A loop that stops before the maximum would skip a
    // candidate.
    static int32_t getCustomKernelOptionMaxValue(const cublasLtMatmulAlgo_t &algorithm);
    // Out of place means that D is a different buffer from C. This matters when beta is not zero,
    // because the algorithm must then read the old values from one buffer and write the result to
    // the other.
    static bool supportsOutOfPlaceResult(const cublasLtMatmulAlgo_t &algorithm);
    // Must hold before an algorithm is used with layouts whose batch count is above one; an
    // algorithm without this capability handles a single matrix per call.
    static bool supportsStridedBatch(const cublasLtMatmulAlgo_t &algorithm);
    // Results come back through the two vectors passed by reference. The GPU number is needed
    // because cuBLASLt answers algorithm queries through a handle created for one device, so a
    // list obtained for one GPU should not be assumed to hold for another model.
    static void getSupportedCublasAlgorithms(const OperationType &operationType,
                                             std::vector<cublasLtMatmulAlgo_t> &algorithms,
                                             std::vector<int> &algorithmIds, const CublasKernelRequirement &requirement,
                                             int gpuNum);
    /// The cuBLASLt handle of one static stream per GPU, for queries made without a caller's stream.
    static cublasLtHandle_t getCompileTimeCublasLtHandle(int gpuNum);

    // ---- Heuristic-choice GEMM (HeuristicGemm.cpp); all enqueue on `stream` ----
    void gemmUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, Tensor D, int A_rows, int A_cols, int B_rows,
                                        int B_cols, bool transposeA, bool transposeB, bool transposeC,
                                        const float *alpha, const float *beta, const MatmulDataTypes &dataTypes,
                                        const CublasFp8MatmulScales &fp8Scales, Stream stream,
                                        CublasScalarPointerMode pointerMode);
    // Has no parameter for FP8 scales, so use the overload above when the types need them. With
    // device pointer mode the GPU reads alpha and beta when the enqueued work runs, so that memory
    // must stay valid and unchanged until then; in host mode they are read during the call.
    void gemmUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, Tensor D, int A_rows, int A_cols, int B_rows,
                                        int B_cols, bool transposeA, bool transposeB, bool transposeC,
                                        const float *alpha, const float *beta, const MatmulDataTypes &dataTypes,
                                        Stream stream, CublasScalarPointerMode pointerMode);
    // Describes the whole problem with one DataType, so mixed operand types need one of the
    // overloads that take MatmulDataTypes.
    void gemmUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, Tensor D, int A_rows, int A_cols, int B_rows,
                                        int B_cols, bool transposeA, bool transposeB, bool transposeC,
                                        const float *alpha, const float *beta, DataType dataType, Stream stream,
                                        CublasScalarPointerMode pointerMode);
    // Takes flags instead of alpha and beta, and one output tensor C instead of separate C and D.
    // When accumulating, C is therefore both an input and the output, so other work that touches
    // it must be ordered around this call on the stream.
    void multiplyUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, int A_rows, int A_cols, int B_rows,
                                            int B_cols, bool transposeA, bool transposeB, bool accumulate, bool negate,
                                            const MatmulDataTypes &dataTypes, const CublasFp8MatmulScales &fp8Scales,
                                            Stream stream);
    void multiplyUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, int A_rows, int A_cols, int B_rows,
                                            int B_cols, bool transposeA, bool transposeB, bool accumulate, bool negate,
                                            const MatmulDataTypes &dataTypes, Stream stream);
    // For operands of one type. Like the other two forms it has no workspace parameter, so a
    // caller has no buffer to size beforehand.
    void multiplyUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor C, int A_rows, int A_cols, int B_rows,
                                            int B_cols, bool transposeA, bool transposeB, bool accumulate, bool negate,
                                            DataType dataType, Stream stream);

    // ---- Measured selection (OptimalGemmKernelSelection.cpp) ----
    bool chooseOptimalGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC,
                                 int ldD, bool transposeA, bool transposeB, bool transposeC,
                                 const MatmulDataTypes &dataTypes, const CublasFp8MatmulScales &fp8Scales,
                                 bool allowWorkspace, bool printResults, const CublasStridedBatchConfig &batchConfig);
    // Returns nothing and has no allowWorkspace or batchConfig parameter. Use the bool overload
    // above when the caller needs the returned result, wants to control workspace use or has a
    // batch.
    void chooseOptimalGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC,
                                 int ldD, bool transposeA, bool transposeB, bool transposeC,
                                 const MatmulDataTypes &dataTypes, const CublasFp8MatmulScales &fp8Scales,
                                 bool printResults);
    // Without a scales parameter this form cannot describe an FP8-input GEMM with fp32 C and D,
    // which needs the A and B scale pointers.
    void chooseOptimalGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC,
                                 int ldD, bool transposeA, bool transposeB, bool transposeC,
                                 const MatmulDataTypes &dataTypes, bool printResults);
    // Contests run real GEMMs on the GPU and wait for each other on the selection mutex, so call
    // this during setup and not on a path where latency counts.
    void chooseOptimalGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC,
                                 int ldD, bool transposeA, bool transposeB, bool transposeC, DataType dataType,
                                 bool printResults);
    // Has to run before stridedBatchedGemm for the same problem. Pass identical shapes, leading
    // dimensions, transposes, types and batch configuration to both, because a selection is stored
    // under its requirement and is found again only through an equal one.
    void chooseOptimalStridedBatchedGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                               int ldB, int ldC, int ldD, bool transposeA, bool transposeB,
                                               bool transposeC, const MatmulDataTypes &dataTypes,
                                               const CublasStridedBatchConfig &batchConfig, bool printResults);

    // ---- Strided batched GEMM (StridedBatchedGemm.cpp); enqueues on `stream` ----
    void stridedBatchedGemm(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace, int rowsA,
                            int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC, int ldD, bool transposeA,
                            bool transposeB, bool transposeC, const float *alpha, const float *beta,
                            const MatmulDataTypes &dataTypes, const CublasStridedBatchConfig &batchConfig,
                            Stream stream, CublasScalarPointerMode pointerMode = CublasScalarPointerMode::Host);
    /// Elements spanned by one row-major matrix (failed checks for impossible shapes).
    static uint64_t matrixStorageSpanElements(int64_t rows, int64_t cols, int64_t ld);
    /// Elements spanned by a strided batch of such matrices.
    static uint64_t stridedBatchStorageSpanElements(uint64_t matrixSpan, int64_t stride, int32_t batchCount);
    // Static and separate from the GEMM, so a layout can be checked without a selection or a
    // stream. As an example of the sizes involved, 3 rows of 4 columns at leading dimension 5 span
    // 2 * 5 + 4 = 14 elements, and two such matrices at stride 20 span 20 + 14 = 34.
    static void validateStridedBatchLayoutForGemm(int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB,
                                                  int ldC, int ldD, bool transposeA, bool transposeB,
                                                  const CublasStridedBatchConfig &batchConfig);

    // ---- Selection cache, materialisation, workspace sizes, kernel times (SelectedGemmKernels.cpp) ----
    std::optional<CublasKernelSelection> getCachedOptimalKernelSelection(const CublasKernelRequirement &requirement);
    // Whatever is stored here is what later materialisation and workspace queries for an equal
    // requirement work from, so a selection put in by hand takes the place of a measured one.
    void putOptimalKernelSelection(const CublasKernelRequirement &requirement, const CublasKernelSelection &selection);
    // Empties the cache for the whole process, since the instance is shared. Each problem then
    // needs its selection made or stored again before materialisation or the strided batched GEMM
    // can find it.
    void clearOptimalKernelSelectionCacheForTests();
    size_t cachedOptimalKernelSelectionCountForTests() const;

    // Builds a CublasKernel for the given GPU from the cached recipe and times nothing itself, so
    // a selection for the same requirement must already exist. Batched callers must pass their
    // batchConfig; leaving it out uses a default-constructed one.
    CublasKernel materializeSelectedGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                               int ldB, int ldC, int ldD, bool transposeA, bool transposeB,
                                               bool transposeC, const MatmulDataTypes &dataTypes, bool allowWorkspace,
                                               const CublasStridedBatchConfig &batchConfig = {});
    /// The same for an FP8 GEMM whose scales are known: an FP8-input GEMM with fp32 C and D needs
    /// the A and B scale pointers.
    CublasKernel materializeSelectedGemmKernel(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                               int ldB, int ldC, int ldD, bool transposeA, bool transposeB,
                                               bool transposeC, const MatmulDataTypes &dataTypes,
                                               const CublasFp8MatmulScales &fp8Scales, bool allowWorkspace,
                                               const CublasStridedBatchConfig &batchConfig = {});
    // Gives two answers: the byte count as the return value and the flag through the reference.
    // Read the flag as well, because 0 is also the correct size for a kernel that needs no
    // workspace. The arguments must match those of the later GEMM, or the size belongs to another
    // kernel.
    uint64_t getGemmWorkspaceSizeInBytes(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB,
                                         int ldC, int ldD, bool transposeA, bool transposeB, bool transposeC,
                                         const MatmulDataTypes &dataTypes, const CublasFp8MatmulScales &fp8Scales,
                                         bool &kernelWillRunOnGpu);
    uint64_t getGemmWorkspaceSizeInBytes(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB,
                                         int ldC, int ldD, bool transposeA, bool transposeB, bool transposeC,
                                         const MatmulDataTypes &dataTypes, bool &kernelWillRunOnGpu);
    uint64_t getGemmWorkspaceSizeInBytes(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB,
                                         int ldC, int ldD, bool transposeA, bool transposeB, bool transposeC,
                                         DataType dataType, bool &kernelWillRunOnGpu);
    // The reference flag comes just before allowWorkspace and both are bools, so swapping two bool
    // variables at a call site still compiles. The first receives an answer and the second is a
    // request.
    uint64_t getStridedBatchedGemmWorkspaceSizeInBytes(int gpuNum, int rowsA, int colsA, int rowsB, int colsB,
                                                       int ldA, int ldB, int ldC, int ldD, bool transposeA,
                                                       bool transposeB, bool transposeC,
                                                       const MatmulDataTypes &dataTypes,
                                                       const CublasStridedBatchConfig &batchConfig,
                                                       bool &kernelWillRunOnGpu, bool allowWorkspace);
    // Identifies the GPU by model name, so a time can be asked for without naming a device number.
    // Kernel times depend on the model, which makes them comparable between GPUs of one type but
    // not across types.
    double getOptimalKernelTime(const std::string &gpuType, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                int ldB, int ldC, int ldD, bool transposeA, bool transposeB, bool transposeC,
                                const MatmulDataTypes &dataTypes, bool allowWorkspace);
    double getOptimalKernelTime(const std::string &gpuType, int rowsA, int colsA, int rowsB, int colsB, int ldA,
                                int ldB, int ldC, int ldD, bool transposeA, bool transposeB, bool transposeC,
                                DataType dataType, bool allowWorkspace);
    // The form for a caller that has a device number instead of a model name. It takes no stream,
    // so there is nothing for the caller to synchronise with afterwards.
    double getOptimalKernelTime(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC,
                                int ldD, bool transposeA, bool transposeB, bool transposeC,
                                const MatmulDataTypes &dataTypes, bool allowWorkspace);
    double getOptimalKernelTime(int gpuNum, int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC,
                                int ldD, bool transposeA, bool transposeB, bool transposeC, DataType dataType,
                                bool allowWorkspace);

    // ---- Epilogue algorithm selection and its cache (EpilogueAlgorithmSelection.cpp) ----
    using LtMatmulAlgorithmSelection = VexaImplementation::LtMatmulAlgorithmSelection;
    using LtMatmulPlan = VexaImplementation::LtMatmulPlan;
    /// The algorithm of a row-major forward epilogue GEMM, measured once per problem and GPU model;
    /// empty when no fused epilogue GEMM exists for it.
    static std::optional<LtMatmulAlgorithmSelection> selectGemmWithEpilogueAlgorithm(
        int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
        bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, EpilogueFusion epilogue, bool hasAddend,
        bool biasEpilogue, std::optional<uint64_t> workspaceLimit, bool withAuxOutput = false, int auxLd = 0);
    /// The same for a backward epilogue; `hasBiasGradient` adds the bias gradient output.
    static std::optional<LtMatmulAlgorithmSelection> selectGemmWithBackwardEpilogueAlgorithm(
        int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
        bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, BackwardEpilogueFusion epilogue,
        bool hasAddend, bool hasBiasGradient, int auxLd, std::optional<uint64_t> workspaceLimit);
    // Tells the caller how much workspace to allocate before running the fused GEMM. Check
    // selectionExists before using the size: a problem may have no fused epilogue GEMM at all, and
    // a bare 0 would look like a kernel that needs no workspace.
    static uint64_t getGemmWithEpilogueWorkspaceSizeInBytes(int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols,
                                                            int ld_A, int ld_B, int ld_C, int ld_D, bool transposeA,
                                                            bool transposeB, const MatmulDataTypes &dataTypes,
                                                            EpilogueFusion epilogue, bool hasAddend,
                                                            bool biasEpilogue, bool &selectionExists);
    // Also takes hasBiasGradient and auxLd, because both are part of the problem: the extra output
    // and the layout of the auxiliary input can change which algorithm is selected and so how much
    // workspace it needs.
    static uint64_t getGemmWithBackwardEpilogueWorkspaceSizeInBytes(
        int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
        bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, BackwardEpilogueFusion epilogue,
        bool hasAddend, bool hasBiasGradient, int auxLd, bool &selectionExists);
    /// The cache key text of one problem ("forward:gpu=...:A=RxC:...").
    static std::string ltMatmulAlgorithmSelectionKey(const std::string &direction, const std::string &gpuType,
                                                     int A_rows, int A_cols, int B_rows, int B_cols, int ld_A,
                                                     int ld_B, int ld_C, int ld_D, bool transposeA, bool transposeB,
                                                     const MatmulDataTypes &dataTypes, int32_t epilogue, bool addend,
                                                     bool secondary, int auxLd);
    static size_t cachedLtMatmulAlgorithmSelectionCountForTests();
    // These counters are reached through static methods and are shared by the whole process, so a
    // test should compare the values before and after its own calls rather than expect absolute
    // numbers.
    static uint64_t ltMatmulAlgorithmSelectionHitCountForTests();
    static uint64_t ltMatmulAlgorithmSelectionMissCountForTests();
    // Counts measurements rather than lookups. Because a problem is measured once per GPU model,
    // selecting the same problem twice should raise this by one at most, with the second call
    // showing up as a hit.
    static uint64_t ltMatmulAlgorithmSelectionTuneCountForTests();
    // Forces problems that were already measured to be measured again, which makes the next
    // selection of each one slow.
    static void clearLtMatmulAlgorithmSelectionCacheForTests();

    // ---- Epilogue GEMM plans (EpilogueGemmPlans.cpp); runs enqueue on `stream` ----
    /// A forward plan, or null when no algorithm exists for the problem. `aux` is the GELU auxiliary
    /// output of [A_rows, B_cols].
    static std::unique_ptr<LtMatmulPlan> buildGemmWithEpiloguePlan(
        int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
        bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, EpilogueFusion epilogue,
        std::optional<Tensor> addend, bool biasEpilogue, std::optional<LtMatmulAlgorithmSelection> selection,
        std::optional<uint64_t> workspaceLimit, std::optional<Tensor> aux = std::nullopt);
    /// A backward plan bound to the auxiliary input `aux` and the optional bias gradient output.
    static std::unique_ptr<LtMatmulPlan> buildGemmWithBackwardEpiloguePlan(
        int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
        bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, BackwardEpilogueFusion epilogue,
        bool hasAddend, Tensor aux, std::optional<Tensor> bgrad, std::optional<LtMatmulAlgorithmSelection> selection,
        std::optional<uint64_t> workspaceLimit);
    // The plan is taken by const reference and is not used up, so one plan can serve many runs
    // with the shapes, types and epilogue it was built for. The builder can return null, so check
    // the pointer before dereferencing it here. Pass an auxiliary tensor when the plan was built
    // with one.
    static void runGemmWithEpilogue(const LtMatmulPlan &plan, Tensor A, Tensor B, std::optional<Tensor> C, Tensor D,
                                    const float *alpha, const float *beta, Stream stream,
                                    CublasScalarPointerMode pointerMode, std::optional<Tensor> workspace,
                                    bool biasEpilogue, std::optional<Tensor> aux = std::nullopt);
    // Has no parameters for the auxiliary input or the bias gradient, because the plan was bound
    // to those tensors when it was built. Using other buffers takes a new plan, and repeated runs
    // of one plan write the same bias gradient buffer, so consume it before the next run
    // overwrites it.
    static void runGemmWithBackwardEpilogue(const LtMatmulPlan &plan, Tensor A, Tensor B, std::optional<Tensor> C,
                                            Tensor D, const float *alpha, const float *beta, Stream stream,
                                            CublasScalarPointerMode pointerMode, std::optional<Tensor> workspace);
    // Lets a test confirm that a plan is reused: running an existing plan again should leave this
    // count unchanged, while each heuristic epilogue call builds a plan of its own.
    static uint64_t ltMatmulPlanBuildCountForTests();

    // ---- Heuristic epilogue GEMMs (HeuristicEpilogueGemm.cpp): build a plan, run it once ----
    static void gemmWithEpilogueUsingHeuristicKernelChoice(
        Tensor A, Tensor B, std::optional<Tensor> addend, Tensor D, int A_rows, int A_cols, int B_rows, int B_cols,
        bool transposeA, bool transposeB, const float *alpha, const float *beta, const MatmulDataTypes &dataTypes,
        EpilogueFusion epilogue, bool biasEpilogue, Stream stream, CublasScalarPointerMode pointerMode,
        std::optional<Tensor> workspace, std::optional<LtMatmulAlgorithmSelection> selection = std::nullopt);
    // The bias is a required tensor and there is no beta, since the bias is added by the epilogue
    // rather than scaled as the C operand of the GEMM.
    static void gemmWithBiasUsingHeuristicKernelChoice(Tensor A, Tensor B, Tensor bias, Tensor D, int A_rows,
                                                       int A_cols, int B_rows, int B_cols, bool transposeA,
                                                       bool transposeB, const float *alpha,
                                                       const MatmulDataTypes &dataTypes, Stream stream,
                                                       CublasScalarPointerMode pointerMode,
                                                       std::optional<Tensor> workspace);
    // The general backward form: epilogueAux is an input saved by the forward pass, and
    // biasGradient is an optional output. Passing a selection made earlier for the same problem
    // supplies the algorithm up front. A caller that runs one problem repeatedly does better to
    // keep a plan, because each call here builds one.
    static void gemmWithBackwardEpilogueUsingHeuristicKernelChoice(
        Tensor A, Tensor B, std::optional<Tensor> addend, Tensor D, Tensor epilogueAux,
        std::optional<Tensor> biasGradient, int A_rows, int A_cols, int B_rows, int B_cols, bool transposeA,
        bool transposeB, const float *alpha, const float *beta, const MatmulDataTypes &dataTypes,
        BackwardEpilogueFusion epilogue, Stream stream, CublasScalarPointerMode pointerMode,
        std::optional<Tensor> workspace, std::optional<LtMatmulAlgorithmSelection> selection = std::nullopt);
    // For ReLU, cuBLASLt keeps the auxiliary data as a bit mask with one bit per element, so 64
    // elements take 8 bytes. A gradient of 5 stays 5 where the bit is set and becomes 0 where it
    // is clear. The mask must come from the matching forward pass and stay unchanged until this
    // work has run.
    static void gemmWithDReluUsingHeuristicKernelChoice(Tensor A, Tensor B, std::optional<Tensor> addend, Tensor D,
                                                        Tensor epilogueAux, int A_rows, int A_cols, int B_rows,
                                                        int B_cols, bool transposeA, bool transposeB,
                                                        const float *alpha, const float *beta,
                                                        const MatmulDataTypes &dataTypes, Stream stream,
                                                        CublasScalarPointerMode pointerMode,
                                                        std::optional<Tensor> workspace);
    // Unlike the ReLU mask, the GELU auxiliary data holds a full value per element, the input of
    // the activation, because the derivative depends on it. At an input of 0 the derivative is
    // 0.5, so a gradient of 4 becomes 2. A ReLU mask cannot be passed in its place.
    static void gemmWithDGeluUsingHeuristicKernelChoice(Tensor A, Tensor B, std::optional<Tensor> addend, Tensor D,
                                                        Tensor epilogueAux, int A_rows, int A_cols, int B_rows,
                                                        int B_cols, bool transposeA, bool transposeB,
                                                        const float *alpha, const float *beta,
                                                        const MatmulDataTypes &dataTypes, Stream stream,
                                                        CublasScalarPointerMode pointerMode,
                                                        std::optional<Tensor> workspace);
    // biasGradient is an output and is required here, whereas the general backward form makes it
    // optional. Computing it in the epilogue saves a separate reduction pass over D.
    static void gemmWithDReluBgradUsingHeuristicKernelChoice(Tensor A, Tensor B, std::optional<Tensor> addend,
                                                             Tensor D, Tensor epilogueAux, Tensor biasGradient,
                                                             int A_rows, int A_cols, int B_rows, int B_cols,
                                                             bool transposeA, bool transposeB, const float *alpha,
                                                             const float *beta, const MatmulDataTypes &dataTypes,
                                                             Stream stream, CublasScalarPointerMode pointerMode,
                                                             std::optional<Tensor> workspace);
    // The GELU counterpart of the call above, so epilogueAux must hold activation inputs rather
    // than a bit mask. The two signatures are identical, and the compiler cannot catch a call to
    // the wrong one.
    static void gemmWithDGeluBgradUsingHeuristicKernelChoice(Tensor A, Tensor B, std::optional<Tensor> addend,
                                                             Tensor D, Tensor epilogueAux, Tensor biasGradient,
                                                             int A_rows, int A_cols, int B_rows, int B_cols,
                                                             bool transposeA, bool transposeB, const float *alpha,
                                                             const float *beta, const MatmulDataTypes &dataTypes,
                                                             Stream stream, CublasScalarPointerMode pointerMode,
                                                             std::optional<Tensor> workspace);

    // ---- Checked GEMM on a measured selection (GemmInterface.cpp); enqueues on `stream` ----
    void gemm(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace, int A_rows, int A_cols,
              int B_rows, int B_cols, bool transposeA, bool transposeB, bool transposeC, const float *alpha,
              const float *beta, const MatmulDataTypes &dataTypes, const CublasFp8MatmulScales &fp8Scales,
              Stream stream, CublasScalarPointerMode pointerMode = CublasScalarPointerMode::Host);
    // Runs on a measured selection, so chooseOptimalGemmKernel must have covered the same problem
    // first. Size the optional workspace with getGemmWorkspaceSizeInBytes for the same arguments,
    // and keep it free of other concurrent use until the enqueued GEMM has finished.
    void gemm(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace, int A_rows, int A_cols,
              int B_rows, int B_cols, bool transposeA, bool transposeB, bool transposeC, const float *alpha,
              const float *beta, const MatmulDataTypes &dataTypes, Stream stream,
              CublasScalarPointerMode pointerMode = CublasScalarPointerMode::Host);
    // The form for a single operand type. Select and size the workspace with the same DataType, so
    // that all three steps refer to the same problem.
    void gemm(Tensor A, Tensor B, Tensor C, Tensor D, std::optional<Tensor> workspace, int A_rows, int A_cols,
              int B_rows, int B_cols, bool transposeA, bool transposeB, bool transposeC, const float *alpha,
              const float *beta, DataType dataType, Stream stream,
              CublasScalarPointerMode pointerMode = CublasScalarPointerMode::Host);
    /// C = op(A) * op(B), or C += op(A) * op(B) when accumulating; negated when `negate`.
    void multiply(Tensor A, Tensor B, Tensor C, std::optional<Tensor> workspace, int A_rows, int A_cols, int B_rows,
                  int B_cols, bool transposeA, bool transposeB, bool accumulate, bool negate,
                  const MatmulDataTypes &dataTypes, Stream stream);
    // Offers no alpha, beta or pointer mode, because the two flags decide the scaling. As in the
    // overload above, C is the only output and is also read when accumulating.
    void multiply(Tensor A, Tensor B, Tensor C, std::optional<Tensor> workspace, int A_rows, int A_cols, int B_rows,
                  int B_cols, bool transposeA, bool transposeB, bool accumulate, bool negate, DataType dataType,
                  Stream stream);

    /// The heuristic-algorithm cache of gemmUsingHeuristicKernelChoice (tests read its counters).
    LruCacheThreadSafe<CublasKernelRequirement, cublasLtMatmulAlgo_t> &heuristicAlgorithmCache() {
        // Returns the live cache and not a copy, so clearing or filling it changes what later
        // heuristic calls find. It is separate from the measured selections, and a contest winner
        // is not looked up here.
        return heuristicAlgorithms;
    }

   private:
    // Private, so that instance() decides when the object is created and no second set of caches
    // and mutex can appear.
    CublasMatrixMultiply();

    // Two contests on one GPU would slow each other down and could make the wrong candidate win,
    // hence one lock for the whole run. std::mutex is not recursive, so code that already holds it
    // must not start another contest.
    std::mutex selectionMutex;
    // The full requirement is the key, so a change in any field it compares leads to a separate
    // entry. Declared mutable so that the const count method can call cache methods that are not
    // const, such as ones that take the cache's lock.
    mutable LruCacheThreadSafe<CublasKernelRequirement, CublasKernelSelection> optimalKernelSelections{
        SELECTION_CACHE_CAPACITY};
    // Stores the bare cuBLASLt algorithm that the heuristic picked, with no measured recipe.
    // Keeping it apart from the cache above stops an unmeasured choice from being taken for a
    // contest winner.
    LruCacheThreadSafe<CublasKernelRequirement, cublasLtMatmulAlgo_t> heuristicAlgorithms{SELECTION_CACHE_CAPACITY};
};

}  // namespace VexaImplementation
