// The two phases of the dense categorical accuracy; see ComputeCategoricalAccuracy.h. Phase 1 gives
// every item a warp that finds the highest score (and label) of its row; phase 2 counts the correct
// items in integers and divides once. Element positions are 64-bit.
#include "Utilities/TensorOperations/Misc/ComputeCategoricalAccuracy.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/TensorOperations/Misc/BlockSharedArray.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_fp16.h>

#include <type_traits>

namespace {

constexpr unsigned int kLanes = 32, kRows = 8;

/// Strict, ordered greater-than in the value's own type (false when either side is NaN).
template <typename T>
__device__ inline bool greaterThan(T a, T b) {
    if constexpr (std::is_same_v<T, __half>)
        return __half2float(a) > __half2float(b);
    else
        return a > b;
}

/// The held (value, class) of this lane over classes lane, lane + 32, ...: replaced only by a
/// strictly greater value, so ties keep the lowest class of the lane and a held NaN stays.
template <typename T>
struct Highest {
    T value;
    uint32_t classNumber;
};

template <typename T>
__device__ inline Highest<T> laneHighest(const T *row, uint32_t numClasses, unsigned int lane) {
    Highest<T> held{row[lane], lane};
    for (uint32_t c = lane + kLanes; c < numClasses; c += kLanes)
        if (greaterThan(row[c], held.value))
            held = {row[c], c};
    return held;
}

/// Lane 0 combines the lanes' slots in ascending lane order (the lowest lane wins ties).
template <typename T>
__device__ inline uint32_t combineLanes(const Highest<T> *slots, uint32_t numClasses) {
    Highest<T> held = slots[0];
    const uint32_t lanes = numClasses < kLanes ? numClasses : kLanes;
    for (uint32_t l = 1; l < lanes; ++l)
        if (greaterThan(slots[l].value, held.value))
            held = slots[l];
    return held.classNumber;
}

// A row's lane slots of the highest prediction and of the highest label, one array per value type
// (Note [Shared arrays keyed by use]).
struct HighestPredictionTag;
struct HighestLabelTag;
template <typename Tag, typename T>
__device__ inline Highest<T> (*laneSlotsOfRows())[kLanes] {
    return VexaImplementation::blockSharedArray<Tag, Highest<T>[kLanes], kRows>();
}

/// Calls item(i) for the items of this warp: block b owns a contiguous chunk, warp y every 8th item.
template <typename Item>
__device__ inline void forEachWarpItem(uint32_t batchSize, Item item) {
    const uint32_t chunk = (gridDim.x + batchSize - 1) / gridDim.x;
    const uint64_t first = static_cast<uint64_t>(blockIdx.x) * chunk;
    if (first >= batchSize)
        return;
    const uint64_t last = first + chunk - 1 < batchSize - 1 ? first + chunk - 1 : batchSize - 1;
    for (uint64_t i = first + threadIdx.y; i <= last; i += kRows)
        item(i);
}

template <typename PREDICTION_TYPE, typename LABEL_TYPE>
__global__ void computeCategoricalAccuracyPhase1_perClassLabels(const PREDICTION_TYPE *predictions,
                                                                const LABEL_TYPE *labels, uint8_t *workspace,
                                                                uint32_t numClasses, uint32_t batchSize) {
    Highest<PREDICTION_TYPE>(*const highestPrediction)[kLanes] = laneSlotsOfRows<HighestPredictionTag, PREDICTION_TYPE>();
    Highest<LABEL_TYPE>(*const highestLabel)[kLanes] = laneSlotsOfRows<HighestLabelTag, LABEL_TYPE>();
    const unsigned int lane = threadIdx.x, row = threadIdx.y;
    forEachWarpItem(batchSize, [&](uint64_t item) {
        if (lane < numClasses) {
            highestPrediction[row][lane] = laneHighest(predictions + item * numClasses, numClasses, lane);
            highestLabel[row][lane] = laneHighest(labels + item * numClasses, numClasses, lane);
        }
        __syncwarp();
        if (lane == 0)
            workspace[item] = combineLanes(highestPrediction[row], numClasses) ==
                              combineLanes(highestLabel[row], numClasses);
        __syncwarp();
    });
}

template <typename PREDICTION_TYPE, typename LABEL_TYPE>
__global__ void computeCategoricalAccuracyPhase1_classIndexLabels(const PREDICTION_TYPE *predictions,
                                                                  const LABEL_TYPE *labels, uint8_t *workspace,
                                                                  uint32_t numClasses, uint32_t batchSize) {
    Highest<PREDICTION_TYPE>(*const highestPrediction)[kLanes] = laneSlotsOfRows<HighestPredictionTag, PREDICTION_TYPE>();
    const unsigned int lane = threadIdx.x, row = threadIdx.y;
    forEachWarpItem(batchSize, [&](uint64_t item) {
        if (lane < numClasses)
            highestPrediction[row][lane] = laneHighest(predictions + item * numClasses, numClasses, lane);
        __syncwarp();
        if (lane == 0) {
            // The label widened with its own signedness; a negative one or one past the classes is wrong.
            const long long label = static_cast<long long>(labels[item]);
            const uint32_t predicted = combineLanes(highestPrediction[row], numClasses);
            workspace[item] = label >= 0 && label < static_cast<long long>(numClasses) &&
                              static_cast<uint32_t>(label) == predicted;
        }
        __syncwarp();
    });
}

/// One block of up to 1024 threads: per-thread integer counts, summed by thread 0 in thread order.
__global__ void computeCategoricalAccuracyPhase2(float *accuracy, const uint8_t *workspace, uint32_t batchSize) {
    __shared__ uint32_t counts[1024];
    uint32_t count = 0;
    for (uint64_t i = threadIdx.x; i < batchSize; i += blockDim.x)
        count += workspace[i];
    counts[threadIdx.x] = count;
    __syncthreads();
    if (threadIdx.x == 0) {
        uint64_t total = 0;
        for (unsigned int t = 0; t < blockDim.x; ++t)
            total += counts[t];
        *accuracy = static_cast<float>(static_cast<double>(total) / static_cast<double>(batchSize));
    }
}

/// Items per warp: about 256 elements per warp, 1 to 8 items.
uint32_t itemsPerWarp(uint32_t numClasses) {
    const uint32_t k = 256 / numClasses;
    return k == 0 ? 1 : (k > 8 ? 8 : k);
}

template <typename Phase1, typename PREDICTION_TYPE, typename LABEL_TYPE>
void launchBothPhases(Phase1 phase1, float *accuracy_d, PREDICTION_TYPE *predictions_d, LABEL_TYPE *labels_d,
                      uint8_t *workspace_d, uint32_t numClasses, uint32_t batchSize,
                      VexaImplementation::Stream stream) {
    const uint64_t itemsPerBlock = 8ull * itemsPerWarp(numClasses);
    const dim3 grid(static_cast<uint32_t>((itemsPerBlock + batchSize - 1) / itemsPerBlock));
    vexaLaunch(phase1, grid, dim3(kLanes, kRows), 0, stream.getStream(),
               static_cast<const PREDICTION_TYPE *>(predictions_d), static_cast<const LABEL_TYPE *>(labels_d),
               workspace_d, numClasses, batchSize);
    vexaLaunch(computeCategoricalAccuracyPhase2, dim3(1), dim3(batchSize < 1024 ? batchSize : 1024), 0,
               stream.getStream(), accuracy_d, static_cast<const uint8_t *>(workspace_d), batchSize);
}

}  // namespace

template <typename PREDICTION_TYPE, typename LABEL_TYPE>
void launchComputeCategoricalAccuracy_perClassLabels(float *accuracy_d, PREDICTION_TYPE *predictions_d,
                                                     LABEL_TYPE *labels_d, uint8_t *workspace_d, uint32_t numClasses,
                                                     uint32_t batchSize, VexaImplementation::Stream stream) {
    VEXA_CHECK(numClasses > 1);
    VEXA_CHECK(batchSize > 0);
    launchBothPhases(computeCategoricalAccuracyPhase1_perClassLabels<PREDICTION_TYPE, LABEL_TYPE>, accuracy_d,
                     predictions_d, labels_d, workspace_d, numClasses, batchSize, stream);
}

template <typename PREDICTION_TYPE, typename LABEL_TYPE>
void launchComputeCategoricalAccuracy_classIndexLabels(float *accuracy_d, PREDICTION_TYPE *predictions_d,
                                                       LABEL_TYPE *labels_d, uint8_t *workspace_d,
                                                       uint32_t numClasses, uint32_t batchSize,
                                                       VexaImplementation::Stream stream) {
    VEXA_CHECK(numClasses > 1);
    VEXA_CHECK(batchSize > 0);
    launchBothPhases(computeCategoricalAccuracyPhase1_classIndexLabels<PREDICTION_TYPE, LABEL_TYPE>, accuracy_d,
                     predictions_d, labels_d, workspace_d, numClasses, batchSize, stream);
}

#define VEXA_INSTANTIATE_PER_CLASS(P, L)                                                                        \
    template void launchComputeCategoricalAccuracy_perClassLabels<P, L>(float *, P *, L *, uint8_t *, uint32_t, \
                                                                        uint32_t, VexaImplementation::Stream);
#define VEXA_INSTANTIATE_CLASS_INDEX(P, L)                                                                        \
    template void launchComputeCategoricalAccuracy_classIndexLabels<P, L>(float *, P *, L *, uint8_t *, uint32_t, \
                                                                          uint32_t, VexaImplementation::Stream);
#define VEXA_INSTANTIATE_FOR_PREDICTION(P)                                                                   \
    VEXA_INSTANTIATE_PER_CLASS(P, uint8_t) VEXA_INSTANTIATE_PER_CLASS(P, uint16_t)                           \
    VEXA_INSTANTIATE_PER_CLASS(P, uint32_t) VEXA_INSTANTIATE_PER_CLASS(P, int8_t)                            \
    VEXA_INSTANTIATE_PER_CLASS(P, int16_t) VEXA_INSTANTIATE_PER_CLASS(P, int32_t)                            \
    VEXA_INSTANTIATE_PER_CLASS(P, __half) VEXA_INSTANTIATE_PER_CLASS(P, float)                               \
    VEXA_INSTANTIATE_CLASS_INDEX(P, uint8_t) VEXA_INSTANTIATE_CLASS_INDEX(P, uint16_t)                       \
    VEXA_INSTANTIATE_CLASS_INDEX(P, uint32_t) VEXA_INSTANTIATE_CLASS_INDEX(P, int8_t)                        \
    VEXA_INSTANTIATE_CLASS_INDEX(P, int16_t) VEXA_INSTANTIATE_CLASS_INDEX(P, int32_t)
VEXA_INSTANTIATE_FOR_PREDICTION(__half)
VEXA_INSTANTIATE_FOR_PREDICTION(float)
