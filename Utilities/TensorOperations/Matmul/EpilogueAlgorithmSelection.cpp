// The measured algorithm of each epilogue GEMM problem, chosen once per problem and GPU model and
// kept in a process-wide cache: the plain product's winners where cuBLASLt takes them with the
// epilogue (Note [One winner per product]), else a contest of its own. Concurrent requests for one
// new problem share a single tuning (Note [Epilogue selection flights]).
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/CublasStatus.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"
#include "Utilities/TensorOperations/Matmul/PlainProductWinner.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace VexaImplementation {

// Note [Epilogue selection flights]
// A cache miss starts a flight: the first requester tunes with no lock held while later requesters
// of the same key wait on the flight and take its result or its exception. A clear raises the
// generation, so flights begun before it still answer their own waiters but never fill the cache.
// An empty result (no fused GEMM for the problem) is handed to the waiters but not cached.

namespace {

// Picks the cuBLASLt algorithm for a GEMM with a fused epilogue and remembers it under a text key.
// The two select functions screen the request, build the key and a problem description, and hand
// both to the repository, which answers from its cache, joins a running tuning or starts one.
// Tuning builds throwaway descriptors and operands, tries the plain product's winners first and
// otherwise measures contests, giving one winner with workspace and one without. The caller's
// workspace limit is applied only after that, to the stored pair, so it is not part of the key.
// The cache, the flight table and the counters are shared process-wide.
constexpr size_t kSelectionCacheCapacity = 25000;

// Holds the finished selections and the tunings still running. The cache can be read without the
// mutex, while the flight table, the generation and the fields of each flight are touched under
// inFlightMutex.
class LtMatmulAlgorithmSelectionRepository {
   public:
    // One running tuning. The requester that created it fills in result or error and then sets
    // done, under the repository's mutex; waiters hold their own shared_ptr, so the flight
    // outlives its removal from the table.
    struct InFlight {
        std::condition_variable done_cv;
        bool done = false;
        // The repository's generation when the flight began. If the two differ once tuning ends, a
        // clear came in between and the result is not cached.
        uint64_t generation = 0;
        std::optional<LtMatmulAlgorithmSelectionSet> result;
        // Set when the tuning threw. Each waiter rethrows it, so a failure reaches everyone who
        // asked and not just the thread that tuned.
        std::exception_ptr error;
    };

    // A function-local static is built on first use, and C++ makes that safe when several threads
    // arrive together.
    static LtMatmulAlgorithmSelectionRepository &instance() {
        static LtMatmulAlgorithmSelectionRepository repository;
        return repository;
    }

    // Returns the cached set for key, or runs tune on the calling thread, or waits for another
    // thread that is already tuning the same key. With three simultaneous requests for a new key,
    // one calls tune and two wait, leaving misses and tunes up by 1 and hits up by 2 if a result
    // was found. An exception from tune comes out of this call.
    std::optional<LtMatmulAlgorithmSelectionSet> lookUpOrTune(
        const std::string &key, const std::function<std::optional<LtMatmulAlgorithmSelectionSet>()> &tune) {
        // The common case, answered without taking inFlightMutex, so cached problems do not queue
        // behind the flight bookkeeping.
        if (std::optional<LtMatmulAlgorithmSelectionSet> cached = cache.get(key)) {
            hits.fetch_add(1);
            return cached;
        }
        std::unique_lock flightLock(inFlightMutex);
        // Looks again under the mutex, because a flight may have filled the cache and left the
        // table between the first lookup and the lock. Without this second look the key would be
        // tuned twice.
        if (std::optional<LtMatmulAlgorithmSelectionSet> cached = cache.get(key)) {
            hits.fetch_add(1);
            return cached;
        }
        // A flight is joined only if it belongs to the current generation, so a request made after
        // a clear does not receive a result from before it.
        if (auto found = inFlight.find(key); found != inFlight.end() && found->second->generation == generation) {
            std::shared_ptr<InFlight> flight = found->second;
            // The wait releases the mutex, which the tuning thread needs in order to publish. The
            // predicate covers spurious wakeups and a flight that finishes before the wait begins.
            flight->done_cv.wait(flightLock, [&] { return flight->done; });
            if (flight->error) std::rethrow_exception(flight->error);
            // A waiter counts as a hit only when there is a selection; an empty result leaves hits
            // unchanged.
            if (flight->result) hits.fetch_add(1);
            return flight->result;
        }
        auto flight = std::make_shared<InFlight>();
        flight->generation = generation;
        // The flight is entered before the mutex is released, so a second requester of this key
        // finds it and cannot start a tuning of its own.
        inFlight[key] = flight;
        misses.fetch_add(1);
        tunes.fetch_add(1);
        // Tuning can take long and must not block requests for other keys, so it runs unlocked.
        flightLock.unlock();

        std::optional<LtMatmulAlgorithmSelectionSet> result;
        std::exception_ptr error;
        try {
            // An exception is held back here and not allowed to escape at once. Otherwise done
            // would stay false, the waiters would sleep forever and the flight would stay in the
            // table.
            result = tune();
        } catch (...) {
            error = std::current_exception();
        }

        flightLock.lock();
        // Storing the result and removing the flight happen under one lock, so another thread sees
        // either the flight or the cached entry, with no gap between them.
        if (!error && result && flight->generation == generation) cache.put(key, *result);
        flight->result = result;
        flight->error = error;
        flight->done = true;
        // The pointer comparison matters after a clear: the table may by then hold a newer flight
        // for the same key, and erasing by key alone would remove that one.
        if (auto found = inFlight.find(key); found != inFlight.end() && found->second == flight) inFlight.erase(found);
        flightLock.unlock();
        flight->done_cv.notify_all();
        if (error) std::rethrow_exception(error);
        return result;
    }

    // Empties the cache and the table and zeroes the counters. A tuning that is under way is not
    // stopped; it still wakes its waiters through their shared_ptr, but the raised generation
    // keeps its result out of the cache.
    void clear() {
        std::lock_guard flightLock(inFlightMutex);
        generation += 1;
        cache.clear();
        inFlight.clear();
        hits = 0;
        misses = 0;
        tunes = 0;
    }

    // Locks internally, which is what allows the first lookup in lookUpOrTune to go without
    // inFlightMutex. At capacity an old entry gives way, and its problem is tuned again when next
    // requested.
    LruCacheThreadSafe<std::string, LtMatmulAlgorithmSelectionSet> cache{kSelectionCacheCapacity};
    std::mutex inFlightMutex;
    std::unordered_map<std::string, std::shared_ptr<InFlight>> inFlight;
    uint64_t generation = 0;
    // Atomic because a hit on the first lookup is counted without the mutex, and the test
    // accessors read the counters without it too.
    std::atomic<uint64_t> hits{0}, misses{0}, tunes{0};
};

// The most workspace a contest may use: a twentieth of the GPU's memory below 20 GiB, else 1 GiB.
// A 10 GiB GPU gives 536870912 bytes (512 MiB) and a 24 GiB GPU gives 1 GiB. The two branches meet
// at 20 GiB, and a reported size of 0 also yields 1 GiB.
uint64_t selectionWorkspaceBudget(int gpuNum) {
    const uint64_t M = MachineEvaluator::instance().getTotalGlobalMemBytes(gpuNum);
    constexpr uint64_t GiB = 1073741824u;
    return (M >= 1 && M < 20 * GiB) ? M / 20 : GiB;
}

// Applies the caller's limit to a stored pair. If the workspace winner needs 64 MiB, a limit of 64
// MiB or no limit returns it, while a limit of 1 MiB falls back to the winner without workspace.
// An empty result means nothing fits or no selection exists.
std::optional<LtMatmulAlgorithmSelection> chooseLtMatmulAlgorithmSelection(
    const std::optional<LtMatmulAlgorithmSelectionSet> &selections, std::optional<uint64_t> workspaceLimit) {
    if (!selections) return std::nullopt;
    if (!workspaceLimit) return selections->with_workspace ? selections->with_workspace : selections->zero_workspace;
    if (selections->with_workspace && selections->with_workspace->workspace_size_in_bytes <= *workspaceLimit)
        return selections->with_workspace;
    if (selections->zero_workspace) {
        // The fallback is handed out without comparing it to the limit, which is right only if it
        // needs no workspace at all.
        VEXA_CHECK(selections->zero_workspace->workspace_size_in_bytes == 0);
        return selections->zero_workspace;
    }
    return std::nullopt;
}

/// One epilogue problem as its tuning sees it: the shape, the epilogue and which operands exist.
struct EpilogueTuningProblem {
    std::string label;      // names the caller in messages
    std::string bytesLabel; // "forward epilogue" or "backward epilogue"
    int gpuNum;
    int A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D;
    CublasMatrixMultiply::MatmulDataTypes dataTypes;
    cublasLtEpilogue_t epilogue;
    // Independent of biasVector. When false, C stands in for D with beta 0.
    bool matrixAddend;    // a C matrix enters with beta 1
    bool biasVector;      // the bias pointer names a D_cols vector (bias input or bias gradient)
    std::string biasBytesLabel;
    bool auxMatrix;       // the auxiliary pointer names a [D_rows, auxLd] matrix
    std::string auxBytesLabel;
    std::string addendBytesLabel;
    // Leading dimension of the auxiliary matrix in elements. It is read only when auxMatrix is
    // set.
    int auxLd;
};

// Measures one problem from scratch: checks the shape, sums the operand bytes, builds descriptor
// and layouts, then takes the plain product's winners or runs up to two contests. Returns empty
// when no algorithm was found, and throws on bad shapes or failed cuBLASLt calls.
std::optional<LtMatmulAlgorithmSelectionSet> tuneEpilogueProblem(const EpilogueTuningProblem &p) {
    using CMM = CublasMatrixMultiply;
    ScopedGpu gpu(p.gpuNum);
    const OperationType operationType = CMM::makeOperationType(p.dataTypes);
    CMM::validateFp8RowMajorGemmShapeAndLayoutOrThrow(operationType, p.A_rows, p.A_cols, p.B_rows, p.B_cols, p.ld_A,
                                                      p.ld_B, p.ld_C, p.ld_D, false, false, p.label);
    // FP8 problems get no fused selection. Since an empty result is not cached, each later request
    // for one passes through here again.
    if (CMM::isFp8Matmul(p.dataTypes) || CMM::isFp8DataType(p.dataTypes.C)) return std::nullopt;
    const int D_rows = p.A_rows, D_cols = p.B_cols;

    const std::string operationLabel = p.bytesLabel + " operation";
    // Adds up the operand sizes, with checks against overflow and non-positive dimensions, before
    // anything is allocated. In FP32, a 4x8 A and an 8x16 B with a 4x16 D make 128 + 512 + 256 =
    // 896 bytes, and a 16-element bias adds 64. The total goes to the contest and helps decide how
    // many instances it gets.
    uint64_t bytes = checkedMatrixBytes(p.A_rows, p.A_cols, operationType.ADataType, p.bytesLabel + " A");
    bytes = checkedAddBytes(bytes, checkedMatrixBytes(p.B_rows, p.B_cols, operationType.BDataType, p.bytesLabel + " B"),
                            operationLabel);
    bytes = checkedAddBytes(bytes, checkedMatrixBytes(D_rows, D_cols, operationType.DDataType, p.bytesLabel + " D"),
                            operationLabel);
    if (p.biasVector)
        bytes = checkedAddBytes(bytes, checkedVectorBytes(D_cols, operationType.DDataType, p.biasBytesLabel),
                                operationLabel);
    if (p.matrixAddend)
        bytes = checkedAddBytes(bytes, checkedMatrixBytes(D_rows, D_cols, operationType.CDataType, p.addendBytesLabel),
                                operationLabel);
    if (p.auxMatrix)
        bytes = checkedAddBytes(bytes, checkedMatrixBytes(D_rows, p.auxLd, operationType.DDataType, p.auxBytesLabel),
                                operationLabel);

    const TensorPlacement placement(TensorPlacement::MemDevices::GPU, p.gpuNum);
    // Allocates rows x ld elements, not rows x cols, so any padding at the end of a row is backed
    // by memory.
    auto matrix = [&](DataType type, int rows, int ld) {
        return Tensor(placement, TensorDescriptor(type, {static_cast<uint64_t>(rows), static_cast<uint64_t>(ld)}));
    };
    // The instances carry raw pointers only, so this vector keeps the tensors behind them until
    // the contests are over.
    std::vector<Tensor> tensors;
    std::vector<LtMatmulContestInstance> instances;
    auto addInstance = [&]() {
        LtMatmulContestInstance instance;
        Tensor A = matrix(p.dataTypes.A, p.A_rows, p.ld_A), B = matrix(p.dataTypes.B, p.B_rows, p.ld_B);
        Tensor D = matrix(p.dataTypes.D, D_rows, p.ld_D);
        // The layouts compute the row-major product column-major with the operands swapped.
        instance.A = B.getMemPtr<void>();
        instance.B = A.getMemPtr<void>();
        instance.D = D.getMemPtr<void>();
        // Without a matrix addend C aliases D. That is harmless because beta is then 0 and C is
        // not read; the addend branch below replaces the pointer.
        instance.C = instance.D;
        tensors.insert(tensors.end(), {A, B, D});
        if (p.biasVector) {
            Tensor bias(placement, TensorDescriptor(p.dataTypes.D, {static_cast<uint64_t>(D_cols)}));
            instance.bias = bias.getMemPtr<void>();
            tensors.push_back(bias);
        }
        if (p.matrixAddend) {
            Tensor C = matrix(p.dataTypes.C, D_rows, p.ld_C);
            instance.C = C.getMemPtr<void>();
            tensors.push_back(C);
        }
        if (p.auxMatrix) {
            Tensor aux = matrix(p.dataTypes.D, D_rows, p.auxLd);
            instance.aux = aux.getMemPtr<void>();
            tensors.push_back(aux);
        }
        instances.push_back(instance);
    };
    // The descriptor points at the first instance's bias and auxiliary matrix; the rest are made only
    // for a contest.
    addInstance();

    cublasLtMatmulDesc_t operationDesc = nullptr;
    cublasLtMatrixLayout_t ADesc = nullptr, BDesc = nullptr, CDesc = nullptr, DDesc = nullptr;
    // Cleanup for the error path. It skips null handles and nulls what it destroys, so it copes
    // with a setup that stopped halfway.
    auto destroy = [&]() {
        for (cublasLtMatrixLayout_t layout : {ADesc, BDesc, CDesc, DDesc})
            if (layout != nullptr) cublasLtMatrixLayoutDestroy(layout);
        if (operationDesc != nullptr) cublasLtMatmulDescDestroy(operationDesc);
        ADesc = BDesc = CDesc = DDesc = nullptr;
        operationDesc = nullptr;
    };
    LtMatmulAlgorithmSelectionSet set;
    try {
        VEXA_CHECK_STATUS(
            cublasLtMatmulDescCreate(&operationDesc, operationType.computeDataType, operationType.scaleDataType));
        const int32_t cublasEpilogue = static_cast<int32_t>(p.epilogue);
        VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(operationDesc, CUBLASLT_MATMUL_DESC_EPILOGUE, &cublasEpilogue,
                                                         sizeof(cublasEpilogue)));
        if (p.auxMatrix) {
            void *auxPtr = instances.front().aux;
            VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute( operationDesc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER, &auxPtr, sizeof(auxPtr)));
            const int64_t epilogueAuxLd = p.auxLd;
            VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute( operationDesc, CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD, &epilogueAuxLd, sizeof(epilogueAuxLd)));
        }
        if (p.biasVector) {
            // cuBLASLt reads the attribute through an address, so it is given the address of the
            // local that holds the pointer, not the bias memory itself.
            const void *biasPtr = instances.front().bias;
            VEXA_CHECK_STATUS(cublasLtMatmulDescSetAttribute(operationDesc, CUBLASLT_MATMUL_DESC_BIAS_POINTER, &biasPtr,
                                                             sizeof(biasPtr)));
        }
        // The layout type has to follow what C points at: the addend's own type, or D's type when
        // C aliases D.
        const cudaDataType_t cDescType = p.matrixAddend ? operationType.CDataType : operationType.DDataType;
        createColumnMajorPublicRowMajorEpilogueLayouts(&ADesc, &BDesc, &CDesc, &DDesc, operationType, cDescType,
                                                       p.A_rows, p.A_cols, p.B_rows, p.B_cols, p.ld_A, p.ld_B, p.ld_C,
                                                       p.ld_D);
        const uint64_t budget = selectionWorkspaceBudget(p.gpuNum);
        const PlainProductOfEpilogue plainProduct{p.gpuNum, p.A_rows, p.A_cols, p.B_rows,     p.B_cols,
                                                  p.ld_A,   p.ld_B,   p.ld_C,   p.ld_D,       p.dataTypes,
                                                  p.matrixAddend};
        // If the plain product's winners can be used with this epilogue, no contest runs and the
        // further instances are not allocated.
        if (std::optional<LtMatmulAlgorithmSelectionSet> plain =
                plainProductSelectionsForEpilogue(plainProduct, operationDesc, ADesc, BDesc, CDesc, DDesc, budget)) {
            set = *plain;
        } else {
            const uint64_t instanceCount = cublasLtContestInstanceCount(p.gpuNum, bytes);
            // Starts at 1 because the first instance already exists: a count of 3 adds two more,
            // and a count of 1 adds none.
            for (uint64_t i = 1; i < instanceCount; ++i) addInstance();
            {
                Stream stream(p.gpuNum);
                touchContestTensors(tensors, stream);
                // Waits for the work on the operands to finish, so it cannot overlap with the
                // contest's measurements.
                stream.synchronize();
            }
            // Host variables, which fits a descriptor left in cuBLASLt's default host pointer
            // mode. The contest measures with the same kind of beta the plan will use by default:
            // 1 with a matrix addend, 0 without.
            const float alpha = 1.0f, beta = p.matrixAddend ? 1.0f : 0.0f;
            const std::optional<LtMatmulAlgorithmSelection> first = cublasLtSelectMeasuredContestAlgorithm(
                p.gpuNum, operationDesc, ADesc, BDesc, CDesc, DDesc, &alpha, &beta, instances, p.biasVector,
                p.auxMatrix, budget, bytes, p.label);
            // A winner that needs no workspace also satisfies a budget of 0, so it fills both
            // slots and the second contest is skipped.
            if (first && first->workspace_size_in_bytes == 0) {
                set.with_workspace = first;
                set.zero_workspace = first;
            } else {
                set.with_workspace = first;
                set.zero_workspace = cublasLtSelectMeasuredContestAlgorithm(
                    p.gpuNum, operationDesc, ADesc, BDesc, CDesc, DDesc, &alpha, &beta, instances, p.biasVector,
                    p.auxMatrix, 0, bytes, p.label);
                // If the budgeted contest found nothing, the winner without workspace takes its
                // place. After the contests, with_workspace is therefore set whenever either one
                // succeeded, and the test at the end needs to look only at that field.
                if (!set.with_workspace) set.with_workspace = set.zero_workspace;
            }
        }
    } catch (...) {
        destroy();
        throw;
    }
    // On success the handles are destroyed one by one with their status checked, so a failure is
    // reported here, where destroy() would ignore it.
    for (cublasLtMatrixLayout_t *layout : {&ADesc, &BDesc, &CDesc, &DDesc}) {
        cublasLtMatrixLayout_t handle = *layout;
        *layout = nullptr;
        VEXA_CHECK_STATUS(cublasLtMatrixLayoutDestroy(handle));
    }
    cublasLtMatmulDesc_t desc = operationDesc;
    operationDesc = nullptr;
    VEXA_CHECK_STATUS(cublasLtMatmulDescDestroy(desc));
    if (!set.with_workspace) return std::nullopt;
    return set;
}

}  // namespace

// Joins everything that can change the winner into one string, for example
// forward:gpu=...:A=4x8:B=8x16:ld=8,16,16,16:trans=00 and so on. The GPU enters by type and not by
// number, so GPUs of one model share a tuning. The direction is needed because the epilogue
// numbers overlap: forward Relu and backward DGelu are both 1. A new parameter that affects tuning
// must be added here, or different problems would share an entry.
std::string CublasMatrixMultiply::ltMatmulAlgorithmSelectionKey(const std::string &direction,
                                                                const std::string &gpuType, int A_rows, int A_cols,
                                                                int B_rows, int B_cols, int ld_A, int ld_B, int ld_C,
                                                                int ld_D, bool transposeA, bool transposeB,
                                                                const MatmulDataTypes &dataTypes, int32_t epilogue,
                                                                bool addend, bool secondary, int auxLd) {
    auto flag = [](bool b) { return b ? "1" : "0"; };
    auto code = [](DataType t) { return std::to_string(static_cast<int32_t>(t)); };
    return direction + ":gpu=" + gpuType + ":A=" + std::to_string(A_rows) + "x" + std::to_string(A_cols) +
           ":B=" + std::to_string(B_rows) + "x" + std::to_string(B_cols) + ":ld=" + std::to_string(ld_A) + "," +
           std::to_string(ld_B) + "," + std::to_string(ld_C) + "," + std::to_string(ld_D) + ":trans=" +
           flag(transposeA) + flag(transposeB) + ":types=" + code(dataTypes.A) + "," + code(dataTypes.B) + "," +
           code(dataTypes.C) + "," + code(dataTypes.D) + "," + code(dataTypes.compute) +
           ":epilogue=" + std::to_string(epilogue) + ":addend=" + flag(addend) + ":secondary=" + flag(secondary) +
           ":auxld=" + std::to_string(auxLd);
}

// Returns the algorithm for a forward epilogue product, tuning it on the first request. Requests
// that cannot be fused give an empty result, while invalid data type combinations throw.
std::optional<LtMatmulAlgorithmSelection> CublasMatrixMultiply::selectGemmWithEpilogueAlgorithm(
    int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
    bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, EpilogueFusion epilogue, bool hasAddend,
    bool biasEpilogue, std::optional<uint64_t> workspaceLimit, bool withAuxOutput, int auxLd) {
    if (transposeA || transposeB) return std::nullopt;
    // With neither an addend nor an activation there is nothing to fuse, so this is not an
    // epilogue problem.
    if (!hasAddend && epilogue == EpilogueFusion::None) return std::nullopt;
    // The auxiliary output exists only for GELU, and its leading dimension must be a positive
    // multiple of 8: 24 passes, 20 gives an empty result.
    if (withAuxOutput && (epilogue != EpilogueFusion::Gelu || auxLd <= 0 || auxLd % 8 != 0)) return std::nullopt;
    const std::string label = "CublasMatrixMultiply::selectGemmWithEpilogueAlgorithm";
    validateMatmulDataTypesOrThrow(dataTypes, label);
    validateFp8MatmulScaleConfigurationOrThrow(dataTypes, CublasFp8MatmulScales{}, label);
    const std::string key = ltMatmulAlgorithmSelectionKey(
        "forward", MachineEvaluator::instance().getGpuType(gpuNum), A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C,
        ld_D, transposeA, transposeB, dataTypes, static_cast<int32_t>(epilogue), hasAddend, biasEpilogue,
        withAuxOutput ? auxLd : 0);
    // hasAddend is split in two here: with biasEpilogue the addend is a vector bound to the
    // descriptor, without it a matrix passed as C. The two are never both set for a forward
    // problem.
    const EpilogueTuningProblem problem{label,
                                        "forward epilogue",
                                        gpuNum,
                                        A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D,
                                        dataTypes,
                                        toCublasLtEpilogue(epilogue, biasEpilogue, withAuxOutput),
                                        hasAddend && !biasEpilogue,
                                        hasAddend && biasEpilogue,
                                        "forward epilogue bias addend",
                                        withAuxOutput,
                                        "forward GELU epilogue aux",
                                        "forward epilogue matrix addend",
                                        withAuxOutput ? auxLd : 0};
    // The lambda captures problem by reference, which holds because lookUpOrTune calls it before
    // returning and does not store it.
    return chooseLtMatmulAlgorithmSelection(
        LtMatmulAlgorithmSelectionRepository::instance().lookUpOrTune(key, [&] { return tuneEpilogueProblem(problem); }),
        workspaceLimit);
}

// The backward counterpart. The auxiliary matrix is always present here, and a matrix addend and a
// bias gradient may occur together because they use separate operands. auxLd is part of the key,
// so the same product with another auxiliary stride is tuned separately.
std::optional<LtMatmulAlgorithmSelection> CublasMatrixMultiply::selectGemmWithBackwardEpilogueAlgorithm(
    int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
    bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, BackwardEpilogueFusion epilogue,
    bool hasAddend, bool hasBiasGradient, int auxLd, std::optional<uint64_t> workspaceLimit) {
    if (transposeA || transposeB) return std::nullopt;
    const std::string label = "CublasMatrixMultiply::selectGemmWithBackwardEpilogueAlgorithm";
    validateMatmulDataTypesOrThrow(dataTypes, label);
    validateFp8MatmulScaleConfigurationOrThrow(dataTypes, CublasFp8MatmulScales{}, label);
    const std::string key = ltMatmulAlgorithmSelectionKey(
        "backward", MachineEvaluator::instance().getGpuType(gpuNum), A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C,
        ld_D, transposeA, transposeB, dataTypes, static_cast<int32_t>(epilogue), hasAddend, hasBiasGradient, auxLd);
    const EpilogueTuningProblem problem{label,
                                        "backward epilogue",
                                        gpuNum,
                                        A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D,
                                        dataTypes,
                                        toCublasLtBackwardEpilogue(epilogue, hasBiasGradient),
                                        hasAddend,
                                        hasBiasGradient,
                                        "backward epilogue bias gradient",
                                        true,
                                        "backward epilogue aux",
                                        "backward epilogue addend",
                                        auxLd};
    return chooseLtMatmulAlgorithmSelection(
        LtMatmulAlgorithmSelectionRepository::instance().lookUpOrTune(key, [&] { return tuneEpilogueProblem(problem); }),
        workspaceLimit);
}

// Reports the workspace of the algorithm chosen when no limit is given. Zero can mean an algorithm
// that needs none or no algorithm at all; selectionExists tells the two apart. The first call for
// a problem may run the whole tuning.
uint64_t CublasMatrixMultiply::getGemmWithEpilogueWorkspaceSizeInBytes(
    int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
    bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, EpilogueFusion epilogue, bool hasAddend,
    bool biasEpilogue, bool &selectionExists) {
    const std::optional<LtMatmulAlgorithmSelection> selection =
        selectGemmWithEpilogueAlgorithm(gpuNum, A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D, transposeA,
                                        transposeB, dataTypes, epilogue, hasAddend, biasEpilogue, std::nullopt);
    selectionExists = selection.has_value();
    return selection ? selection->workspace_size_in_bytes : 0;
}

// Works as the forward query does, including the possible tuning on first use and the need to read
// selectionExists before trusting a zero.
uint64_t CublasMatrixMultiply::getGemmWithBackwardEpilogueWorkspaceSizeInBytes(
    int gpuNum, int A_rows, int A_cols, int B_rows, int B_cols, int ld_A, int ld_B, int ld_C, int ld_D,
    bool transposeA, bool transposeB, const MatmulDataTypes &dataTypes, BackwardEpilogueFusion epilogue,
    bool hasAddend, bool hasBiasGradient, int auxLd, bool &selectionExists) {
    const std::optional<LtMatmulAlgorithmSelection> selection = selectGemmWithBackwardEpilogueAlgorithm(
        gpuNum, A_rows, A_cols, B_rows, B_cols, ld_A, ld_B, ld_C, ld_D, transposeA, transposeB, dataTypes, epilogue,
        hasAddend, hasBiasGradient, auxLd, std::nullopt);
    selectionExists = selection.has_value();
    return selection ? selection->workspace_size_in_bytes : 0;
}

size_t CublasMatrixMultiply::cachedLtMatmulAlgorithmSelectionCountForTests() {
    return LtMatmulAlgorithmSelectionRepository::instance().cache.size();
}
// Includes waiters that received a selection from another thread's flight, not just lookups
// answered by the cache.
uint64_t CublasMatrixMultiply::ltMatmulAlgorithmSelectionHitCountForTests() {
    return LtMatmulAlgorithmSelectionRepository::instance().hits.load();
}
uint64_t CublasMatrixMultiply::ltMatmulAlgorithmSelectionMissCountForTests() {
    return LtMatmulAlgorithmSelectionRepository::instance().misses.load();
}
// Rises together with the miss count when a flight starts, so it also covers tunings that threw or
// found nothing.
uint64_t CublasMatrixMultiply::ltMatmulAlgorithmSelectionTuneCountForTests() {
    return LtMatmulAlgorithmSelectionRepository::instance().tunes.load();
}
void CublasMatrixMultiply::clearLtMatmulAlgorithmSelectionCacheForTests() {
    LtMatmulAlgorithmSelectionRepository::instance().clear();
}

}  // namespace VexaImplementation
