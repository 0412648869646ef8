// The CTC loss plan over cuDNN's CTC loss with device labels.
#include "Utilities/TensorOperations/Loss/CudnnCtcLossPlan.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnCtc/CudnnCtcTensorDescriptor.h"

#include <limits>
#include <utility>

namespace VexaImplementation {

using std::numeric_limits;

// Wraps cuDNN's deterministic CTC loss in a movable plan that owns two tensor descriptors and one
// loss descriptor. The constructor validates the configuration, describes the tensors for the full
// batch and records the workspace size the caller must provide. Each run compares its active row
// count with the one the descriptors currently hold, re-describes them only on a change, and then
// enqueues the loss. Since run alters this shared state, the descriptors, current batch size and
// current workspace size have to change together. Destruction, failed construction and move
// assignment all free the handles through release.
void CudnnCtcLossPlan::validateConfig(const CudnnCtcLossConfig &config) {
    VEXA_CHECK(config.maxTimeSteps > 0);
    VEXA_CHECK(config.batchSize > 0);
    VEXA_CHECK(config.numClasses > 1);
    VEXA_CHECK(config.dataType == DataType::FP32);
    // Sizes are unsigned in the config but reach cuDNN as int, so each must fit before it is cast.
    VEXA_CHECK(config.maxTimeSteps <= static_cast<uint32_t>(numeric_limits<int>::max()));
    VEXA_CHECK(config.batchSize <= static_cast<uint32_t>(numeric_limits<int>::max()));
    VEXA_CHECK(config.numClasses <= static_cast<uint32_t>(numeric_limits<int>::max()));
    VEXA_CHECK(config.maxLabelLength <= static_cast<uint32_t>(numeric_limits<int>::max()));
    // Dividing the limit avoids the uint32_t overflow that multiplying could cause. With 1000
    // classes, at most 2147483 rows pass, which keeps batchSize x numClasses within int. The
    // divisor is nonzero because numClasses > 1 was checked above.
    VEXA_CHECK(config.batchSize <= static_cast<uint32_t>(numeric_limits<int>::max()) / config.numClasses);
    // maxTimeSteps x numClasses is the distance between two examples in the batch-major layout, so
    // it must fit in int as well.
    VEXA_CHECK(config.maxTimeSteps <= static_cast<uint32_t>(numeric_limits<int>::max()) / config.numClasses);
    // The longest label accepted for the deterministic algorithm is therefore 255; 256 is refused.
    if (config.algorithm == static_cast<uint32_t>(CtcLossAlgorithm::Deterministic))
        VEXA_CHECK(config.maxLabelLength < 256);
}

CudnnCtcLossPlan::CudnnCtcLossPlan(const CudnnCtcLossConfig &config, Stream stream) : config(config) {
    VEXA_CHECK(stream.isInitialized());
    validateConfig(config);
    // The previously active GPU comes back when this guard leaves scope, also when a check throws.
    ScopedGpu gpu(stream.getGpuNum());
    try {
        cudnnStatus_t cudnnStatus = cudnnCreateTensorDescriptor(&probabilitiesDesc);
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
        setBatchMajorPhysicalCtcTensorDescriptor(probabilitiesDesc, config, config.batchSize);
        cudnnStatus = cudnnCreateTensorDescriptor(&gradientsDesc);
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
        setBatchMajorPhysicalCtcTensorDescriptor(gradientsDesc, config, config.batchSize);
        cudnnStatus = cudnnCreateCTCLossDescriptor(&ctcLossDesc);
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
        cudnnCTCGradMode_t gradMode;
        // The config carries the mode as a raw integer, so values outside the enum are possible
        // and end in the default case.
        switch (static_cast<CtcLossOobGradientMode>(config.oobGradientMode)) {
            case CtcLossOobGradientMode::Skip: gradMode = CUDNN_CTC_SKIP_OOB_GRADIENTS; break;
            case CtcLossOobGradientMode::Zero: gradMode = CUDNN_CTC_ZERO_OOB_GRADIENTS; break;
            default: VEXA_UNREACHABLE();
        }
        // The calls below hard-code softmax normalization and the deterministic algorithm, so a
        // config asking for anything else is refused instead of being silently ignored.
        if (config.normalization != 0 || config.algorithm != static_cast<uint32_t>(CtcLossAlgorithm::Deterministic))
            VEXA_UNREACHABLE();
        // With softmax normalization cuDNN applies the softmax itself, so the input named
        // probabilities holds unnormalized activations.
        cudnnStatus = cudnnSetCTCLossDescriptor_v9(ctcLossDesc, CUDNN_DATA_FLOAT, CUDNN_LOSS_NORMALIZATION_SOFTMAX,
                                                   gradMode, static_cast<int>(config.maxLabelLength));
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
        size_t bytes = 0;
        // The size depends on all three descriptors, so the query has to come after they are fully
        // set.
        cudnnStatus = cudnnGetCTCLossWorkspaceSize_v8(stream.getCudnnHandle(), CUDNN_CTC_LOSS_ALGO_DETERMINISTIC,
                                                      ctcLossDesc, probabilitiesDesc, gradientsDesc, &bytes);
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
        workspaceSizeInBytes = currentWorkspaceSizeInBytes = bytes;
        currentBatchSize = config.batchSize;
        // Seeding the cache with the full batch lets run return to it after a smaller batch
        // without another query.
        workspaceSizeByBatch[config.batchSize] = bytes;
    } catch (...) {
        // A destructor does not run for an object whose constructor threw, so the descriptors
        // created so far must be freed here.
        release();
        throw;
    }
}

// Copes with a partly built plan by skipping null handles, and nulls them afterwards so that a
// second call frees nothing twice. The recorded sizes are left as they are.
void CudnnCtcLossPlan::release() noexcept {
    if (ctcLossDesc != nullptr)
        cudnnDestroyCTCLossDescriptor(ctcLossDesc);
    if (gradientsDesc != nullptr)
        cudnnDestroyTensorDescriptor(gradientsDesc);
    if (probabilitiesDesc != nullptr)
        cudnnDestroyTensorDescriptor(probabilitiesDesc);
    ctcLossDesc = nullptr;
    gradientsDesc = nullptr;
    probabilitiesDesc = nullptr;
    workspaceSizeByBatch.clear();
}

CudnnCtcLossPlan::~CudnnCtcLossPlan() { release(); }

// Taking the handles with exchange leaves null in the source, so its destructor frees nothing and
// a later run on it fails the descriptor checks.
CudnnCtcLossPlan::CudnnCtcLossPlan(CudnnCtcLossPlan &&other) noexcept
    : config(other.config),
      probabilitiesDesc(std::exchange(other.probabilitiesDesc, nullptr)),
      gradientsDesc(std::exchange(other.gradientsDesc, nullptr)),
      ctcLossDesc(std::exchange(other.ctcLossDesc, nullptr)),
      workspaceSizeInBytes(std::exchange(other.workspaceSizeInBytes, 0)),
      currentWorkspaceSizeInBytes(std::exchange(other.currentWorkspaceSizeInBytes, 0)),
      currentBatchSize(std::exchange(other.currentBatchSize, 0)),
      workspaceSizeByBatch(std::move(other.workspaceSizeByBatch)) {
    // A moved-from map is valid but its contents are unspecified; clearing makes the source's
    // cache count reliably 0.
    other.workspaceSizeByBatch.clear();
}

CudnnCtcLossPlan &CudnnCtcLossPlan::operator=(CudnnCtcLossPlan &&other) noexcept {
    // Without this test a self-move would destroy the very descriptors it is about to take over.
    if (this == &other)
        return *this;
    // The handles held so far must be freed before they are overwritten, or they would leak.
    release();
    config = other.config;
    probabilitiesDesc = std::exchange(other.probabilitiesDesc, nullptr);
    gradientsDesc = std::exchange(other.gradientsDesc, nullptr);
    ctcLossDesc = std::exchange(other.ctcLossDesc, nullptr);
    workspaceSizeInBytes = std::exchange(other.workspaceSizeInBytes, 0);
    currentWorkspaceSizeInBytes = std::exchange(other.currentWorkspaceSizeInBytes, 0);
    currentBatchSize = std::exchange(other.currentBatchSize, 0);
    workspaceSizeByBatch = std::move(other.workspaceSizeByBatch);
    other.workspaceSizeByBatch.clear();
    return *this;
}

void CudnnCtcLossPlan::run(const void *probabilities, const int *labels, const int *labelLengths,
                           const int *inputLengths, void *costs, void *gradients, void *workspace,
                           uint64_t workspaceSizeBytes, uint32_t activeBatchSize, Stream stream) {
    VEXA_CHECK(stream.isInitialized());
    VEXA_CHECK(probabilitiesDesc != nullptr);
    VEXA_CHECK(gradientsDesc != nullptr);
    VEXA_CHECK(ctcLossDesc != nullptr);
    VEXA_CHECK(probabilities != nullptr);
    VEXA_CHECK(labels != nullptr);
    VEXA_CHECK(labelLengths != nullptr);
    VEXA_CHECK(inputLengths != nullptr);
    VEXA_CHECK(costs != nullptr);
    VEXA_CHECK(gradients != nullptr);
    // An empty batch is refused, so the caller has to skip the call when no row is active.
    VEXA_CHECK(activeBatchSize >= 1 && activeBatchSize <= config.batchSize);
    VEXA_CHECK(workspaceSizeBytes >= workspaceSizeInBytes);
    VEXA_CHECK(workspaceSizeInBytes == 0 || workspace != nullptr);
    ScopedGpu gpu(stream.getGpuNum());
    // For a plan of 32 rows run with 32, 20, 32 and 20: the first call changes nothing, the second
    // re-describes and queries, and the last two re-describe but find their sizes in the cache.
    if (activeBatchSize != currentBatchSize) {
        setBatchMajorPhysicalCtcTensorDescriptor(probabilitiesDesc, config, activeBatchSize);
        setBatchMajorPhysicalCtcTensorDescriptor(gradientsDesc, config, activeBatchSize);
        uint64_t requiredWorkspaceSizeInBytes = 0;
        if (const auto cached = workspaceSizeByBatch.find(activeBatchSize); cached != workspaceSizeByBatch.end()) {
            requiredWorkspaceSizeInBytes = cached->second;
        } else {
            size_t bytes = 0;
            const cudnnStatus_t workspaceStatus =
                cudnnGetCTCLossWorkspaceSize_v8(stream.getCudnnHandle(), CUDNN_CTC_LOSS_ALGO_DETERMINISTIC,
                                                ctcLossDesc, probabilitiesDesc, gradientsDesc, &bytes);
            VEXA_CHECK(workspaceStatus == CUDNN_STATUS_SUCCESS);
            requiredWorkspaceSizeInBytes = bytes;
            // The caller only guarantees the full-batch size, so a smaller batch must not need
            // more. Checking before the insertion means that a cached size has already passed this
            // test.
            VEXA_CHECK(requiredWorkspaceSizeInBytes <= workspaceSizeInBytes);
            workspaceSizeByBatch[activeBatchSize] = requiredWorkspaceSizeInBytes;
        }
        currentWorkspaceSizeInBytes = requiredWorkspaceSizeInBytes;
        currentBatchSize = activeBatchSize;
    }
    VEXA_CHECK(workspaceSizeBytes >= currentWorkspaceSizeInBytes);
    VEXA_CHECK(currentWorkspaceSizeInBytes == 0 || workspace != nullptr);
    // The algorithm must be the one used in the size queries. Success means that the work was
    // accepted; costs and gradients are ready only once the stream has reached it.
    const cudnnStatus_t cudnnStatus =
        cudnnCTCLoss_v8(stream.getCudnnHandle(), CUDNN_CTC_LOSS_ALGO_DETERMINISTIC, ctcLossDesc, probabilitiesDesc,
                        probabilities, labels, labelLengths, inputLengths, costs, gradientsDesc, gradients,
                        currentWorkspaceSizeInBytes, workspace);
    VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
}

}  // namespace VexaImplementation
