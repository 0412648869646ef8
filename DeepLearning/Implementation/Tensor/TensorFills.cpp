// Tensor fills: memsets, constant, random and identity fills of host and GPU tensors; see Tensor.h.
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "DeepLearning/Implementation/Tensor/TensorFill.h"
#include "DeepLearning/Implementation/Tensor/TensorFillValues.h"
#include "DeepLearning/Implementation/Tensor/TensorFlatAccess.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/HostParallelLoop.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DataTypeConversions/ElementTypeList.h"

#include <cuda_runtime_api.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace VexaImplementation {

using ElementConversion::StorageOf;

namespace {

bool onGpu(const Tensor &tensor) { return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU; }

/// The bytes of the first numElements elements (0: all); more elements than the tensor has are refused.
uint64_t memsetByteCount(const Tensor &tensor, uint64_t numElements) {
    const uint64_t totalElements = tensor.getTotalNumElements();
    const uint64_t arrayBytes = tensor.getArraySizeInBytes();
    // Returning here also keeps the division below away from a tensor with no elements: any
    // non-zero request on such a tensor fails the check first.
    if (numElements == 0)
        return arrayBytes;
    VEXA_CHECK(numElements <= totalElements);
    // The array size divided by the count gives the bytes per element: 10 fp32 elements take 40
    // bytes, so asking for 3 gives 3 * 4 = 12.
    return numElements * (arrayBytes / totalElements);
}

/// Runs fillRange(begin, end) over [0, n) in the split's chunks: serially for one thread, else as a
/// host parallel loop of the split's threads (Note [Host parallel loops]).
template <typename FillRange>
void runHostFill(uint64_t numElements, FillRange fillRange) {
    const HostFillSplit split = hostFillSplit(numElements);
    // Fewer than 1000000 elements end up here, and so does an empty fill, whose chunk of 0 would
    // otherwise be the divisor in the chunk count below.
    if (split.threads == 1) {
        fillRange(0, numElements);
        return;
    }
    // Rounds up so that a shorter last chunk is counted. On at least two processors, 1200001
    // elements split into two threads with chunks of 600001, giving ranges [0, 600001) and
    // [600001, 1200001); the min below trims the second.
    const int64_t numChunks = static_cast<int64_t>((numElements + split.chunk - 1) / split.chunk);
    HostParallelLoop::run(numChunks, static_cast<unsigned>(split.threads), [&](int64_t k, unsigned) {
        fillRange(static_cast<uint64_t>(k) * split.chunk, std::min(numElements, static_cast<uint64_t>(k + 1) * split.chunk));
    });
}

template <typename T>
void fillValueTyped(void *memory, uint64_t numElements, double value) {
    using S = StorageOf<T>;
    // The conversion happens once, before the loop, so all threads store the same bits.
    const S element = FillValues::fillValueAs<T>(value);
    S *elements = static_cast<S *>(memory);
    runHostFill(numElements, [elements, element](uint64_t begin, uint64_t end) {
        // One-byte storage can be set bytewise whatever the type means, because the element is
        // already reduced to its final bit pattern.
        if constexpr (sizeof(S) == 1) {
            std::memset(elements + begin, static_cast<unsigned char>(element), end - begin);
        } else {
            for (uint64_t i = begin; i < end; ++i)
                elements[i] = element;
        }
    });
}

/// One engine per filling thread, seeded from its own random device, the thread and its number in
/// the loop.
std::mt19937 seededEngine(unsigned participant) {
    // The seed comes from the random device and the caller cannot supply one, so two fills with
    // equal bounds are not expected to give the same elements.
    std::random_device device("default");
    // Adding a different multiple for each participant separates their hash inputs even if their
    // random devices return the same number; participant 0 adds nothing.
    const uint64_t hash = Tensor::getThreadIdHash64(device() + 0x9e3779b97f4a7c15ull * participant);
    // The engine takes a 32-bit seed, so the upper half of the hash is folded into the lower half
    // instead of being dropped.
    return std::mt19937(static_cast<uint32_t>(hash ^ (hash >> 31)));
}

/// Runs draw(engine, begin, end) over the split's chunks, each thread of the loop with its own engine;
/// the loop has at most `threads` threads.
template <typename Draw>
void runRandomHostFill(uint64_t numElements, Draw draw) {
    const HostFillSplit split = hostFillSplit(numElements);
    if (split.threads == 1) {
        std::mt19937 engine = seededEngine(0);
        draw(engine, 0, numElements);
        return;
    }
    const int64_t numChunks = static_cast<int64_t>((numElements + split.chunk - 1) / split.chunk);
    // Slots start empty so that the thread which uses an engine also seeds it, as the seed depends
    // on the calling thread. The loop's participant number indexes this vector and must stay below
    // split.threads.
    std::vector<std::optional<std::mt19937>> engines(static_cast<size_t>(split.threads));
    HostParallelLoop::run(numChunks, static_cast<unsigned>(split.threads), [&](int64_t k, unsigned participant) {
        std::optional<std::mt19937> &engine = engines[participant];
        // The engine is created on a participant's first chunk and kept for its later ones;
        // reseeding at each chunk would cost a random device and a full engine setup every time.
        if (!engine)
            engine = seededEngine(participant);
        draw(*engine, static_cast<uint64_t>(k) * split.chunk,
             std::min(numElements, static_cast<uint64_t>(k + 1) * split.chunk));
    });
}

// Draws are made in double from [lower, upper) and then rounded to T, so a narrow type can still
// store the upper bound itself: 0.99999 becomes 1.0 in fp16.
template <typename T>
void fillCpuRandomFloating(void *memory, uint64_t numElements, double lower, double upper) {
    StorageOf<T> *elements = static_cast<StorageOf<T> *>(memory);
    runRandomHostFill(numElements, [=](std::mt19937 &engine, uint64_t begin, uint64_t end) {
        std::uniform_real_distribution<double> distribution(lower, upper);
        for (uint64_t i = begin; i < end; ++i)
            elements[i] = FillValues::fillValueAs<T>(distribution(engine));
    });
}

/// A bound truncated toward zero and clamped to U (NaN gives 0), so the distribution's range is valid.
template <typename U>
U integralBound(double bound) {
    // NaN has no integer value, so it is settled before the truncation. Other bounds are clamped
    // to U: for uint16_t, -3.5 gives 0 and 70000 gives 65535.
    if (std::isnan(bound))
        return 0;
    return ElementConversion::saturatingTruncate<U>(bound);
}

// Both bounds are included, so 0 to 3 draws 0, 1, 2 and 3. U is wider than T for types under 8
// bytes, partly because the standard distribution is not defined for 8-bit types. A draw outside T
// keeps its low bits: 300 drawn for uint8 is stored as 44. The bounds must arrive sorted, since
// the distribution requires low <= high.
template <typename T, typename U>
void fillCpuRandomIntegral(void *memory, uint64_t numElements, double lower, double upper) {
    T *elements = static_cast<T *>(memory);
    const U low = integralBound<U>(lower);
    const U high = integralBound<U>(upper);
    runRandomHostFill(numElements, [=](std::mt19937 &engine, uint64_t begin, uint64_t end) {
        std::uniform_int_distribution<U> distribution(low, high);
        for (uint64_t i = begin; i < end; ++i)
            elements[i] = static_cast<T>(distribution(engine));
    });
}

// The caller's bounds play no part: false and true are equally likely. The draw uses uint16_t
// because the distribution does not accept 8-bit types.
void fillCpuRandomBool(void *memory, uint64_t numElements) {
    uint8_t *elements = static_cast<uint8_t *>(memory);
    runRandomHostFill(numElements, [=](std::mt19937 &engine, uint64_t begin, uint64_t end) {
        std::uniform_int_distribution<uint16_t> distribution(0, 1);
        for (uint64_t i = begin; i < end; ++i)
            elements[i] = distribution(engine) != 0 ? 1 : 0;
    });
}

/// The wider type an integer random fill draws in.
template <typename T>
using RandomDrawType = std::conditional_t<
    sizeof(T) == 8, T,
    std::conditional_t<std::is_signed_v<T>,
                       std::conditional_t<sizeof(T) == 1, int16_t, std::conditional_t<sizeof(T) == 2, int32_t, int64_t>>,
                       std::conditional_t<sizeof(T) == 1, uint16_t, std::conditional_t<sizeof(T) == 2, uint32_t, uint64_t>>>>;

/// Bounds of a GPU random fill, whose draws lie in (0, 1] and truncate toward zero for integer
/// types: whole-number bounds are widened by just under one so that they can be reached.
template <typename T>
void adjustGpuRandomBounds(double &lower, double &upper) {
    constexpr ElementConversion::Kind kind = ElementConversion::kindOf<T>();
    // For an int fill from 0 to 3 the upper bound becomes 3.99999, so 3 gets about a quarter of
    // the draws; with 3.0 it would appear only at the very end of the range. Staying under one
    // keeps the widened bound truncating to 3 rather than 4. Fractional bounds are left alone.
    constexpr double almostOne = 0.99999;
    if constexpr (kind == ElementConversion::Kind::SignedInteger) {
        // Positive bounds only, because truncation goes toward zero: widening an upper bound of -1
        // to -0.00001 would let 0 appear. An upper bound of 0 needs no help, as everything in (-1,
        // 0] already becomes 0.
        if (upper > 0 && upper == std::trunc(upper))
            upper += almostOne;
        // The mirror case: -2 becomes -2.99999, which still truncates to -2.
        if (lower < 0 && lower == std::trunc(lower))
            lower -= almostOne;
    } else if constexpr (kind == ElementConversion::Kind::UnsignedInteger) {
        // "Whole" for an unsigned bound: it survives the round trip through uint64.
        if (upper >= 0 && upper < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(upper)) == upper)
            upper += almostOne;
    } else if constexpr (kind == ElementConversion::Kind::Bool) {
        // The caller's bounds are replaced. Draws below 1 truncate to 0 and the rest, up to
        // 1.999999, to 1, so both values are about equally likely.
        lower = 0.0;
        upper = 1.999999;
    }
}

// Recovers the argument block that was passed through void*. The pointer is first read as the
// common base, then dynamic_cast confirms the real type; a block of another type comes back null,
// which callers must check. A null pointer fails here, reported with the condition text and
// function name given by the caller.
template <typename Args>
Args *blockOf(void *data, const char *baseCondition, const char *function) {
    HostFunctionArgsBase *base = static_cast<HostFunctionArgsBase *>(data);
    if (base == nullptr)
        VexaError::throwFailedCheck(baseCondition, __FILE__, __LINE__, function);
    return dynamic_cast<Args *>(base);
}

// Shared by the immediate memset and the queued host function, so the placement and the element
// count are checked when the write happens, on whichever thread that is.
void memsetHostTensor(Tensor &tensor, int8_t value, uint64_t numElements) {
    const TensorPlacement placement = tensor.getPlacement();
    VEXA_CHECK(placement.getMemDevice() != TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::CPU);
    const uint64_t numBytes = memsetByteCount(tensor, numElements);
    // The value fills bytes, not elements: 1 on an int32 tensor makes each element 0x01010101, or
    // 16843009.
    std::memset(tensor.getMemPtr<void>(), value, numBytes);
}

}  // namespace

HostFillSplit hostFillSplit(uint64_t numElements) {
    // With 8 processors, 1200000 elements give 1200000 / 500000 = 2 threads and chunks of 600000.
    const uint64_t byElements = numElements / 500000;
    const uint64_t threads = std::min<uint64_t>(static_cast<uint64_t>(omp_get_num_procs()), byElements);
    HostFillSplit split;
    split.threads = threads == 0 ? 1 : static_cast<int>(threads);
    // Rounding up guarantees that threads * chunk covers all elements; rounding down would leave a
    // remainder unfilled.
    split.chunk = (numElements + split.threads - 1) / split.threads;
    return split;
}

// Writes at once on the calling thread and takes no stream, so it is not ordered against work
// still queued for the same tensor. Host tensors only.
void Tensor::memset(int8_t value, uint64_t numElements) {
    requireFlatElements(*this, "Tensor::memset");
    memsetHostTensor(*this, value, numElements);
}

void Tensor::memsetAsync(Stream stream, int8_t value, uint64_t numElements) {
    requireFlatElements(*this, "Tensor::memsetAsync");
    // Computed before the placement is looked at, so that too large a count fails in the caller,
    // for host tensors as well, instead of later inside the queued function.
    const uint64_t numBytes = memsetByteCount(*this, numElements);
    if (!onGpu(*this)) {
        // The host function runs later, possibly after this call has returned, so everything it
        // needs travels in this block rather than in references to locals.
        auto args = std::make_unique<MemsetArgs>();
        args->tensor = *this;
        args->value = value;
        args->numElements = numElements;
        stream.enqueueHostFunction(&callMemsetOnTensor, args);
        return;
    }
    ScopedGpu scopedGpu(placement.getDeviceNum());
    VEXA_CHECK_STATUS(cudaMemsetAsync(getMemPtr<void>(), value, numBytes, stream));
}

// Only queues the work for either placement; the elements hold the value once the stream has
// reached it. Host tensors go through fillValue, GPU tensors through a kernel launched for their
// element type.
void Tensor::fill(double value, Stream stream) {
    VEXA_CHECK(!uninitialized());
    requireFlatElements(*this, "Tensor::fill");
    if (!onGpu(*this)) {
        auto params = std::make_unique<CpuFillParams>();
        params->value = value;
        params->tensor = *this;
        stream.enqueueHostFunction(&fillValue, params);
        return;
    }
    visitStorageElementType(getDataType(), "fill", [&]<typename T>() {
        const StorageOf<T> bits = FillValues::fillValueAs<T>(value);
        T element;
        // The storage type may be a plain integer holding the bits of T, so the bits are copied
        // rather than converted. For fp16, 1.0 is stored as 0x3C00; converting that integer would
        // give 15360.
        std::memcpy(&element, &bits, sizeof(element));
        launchFillValueGpuKernel<T>(element, getMemPtr<T>(), getTotalNumElements(),
                                    static_cast<uint32_t>(placement.getDeviceNum()), stream);
    });
}

void Tensor::fillZero(Stream stream) { fill(0.0, std::move(stream)); }

void Tensor::fillRandom(double minValue, double maxValue, Stream stream) {
    VEXA_CHECK(!uninitialized());
    // A NaN or infinite bound would fill the tensor with NaN (or infinities) without a word.
    if (!std::isfinite(minValue) || !std::isfinite(maxValue))
        throw std::invalid_argument("Tensor::fillRandom requires finite bounds, got [" + std::to_string(minValue) +
                                    ", " + std::to_string(maxValue) + "].");
    // Bounds may be given in either order: 5 and 1 mean the same as 1 and 5. Later steps rely on
    // the sorting, since the GPU adjustment pushes upper up and lower down.
    const double lower = std::min(minValue, maxValue);
    const double upper = std::max(minValue, maxValue);
    requireFlatElements(*this, "Tensor::fillRandom");
    if (!onGpu(*this)) {
        auto args = std::make_unique<FillRandomArgs>();
        args->tensor = *this;
        args->minValue = lower;
        args->maxValue = upper;
        stream.enqueueHostFunction(&fillCpuRandom, args);
        return;
    }
    // The launcher runs with the caller's active device; make it the tensor's GPU here.
    ScopedGpu scopedGpu(placement.getDeviceNum());
    visitStorageElementType(getDataType(), "fillRandom", [&]<typename T>() {
        // The adjustment writes to its arguments, hence the copies. It belongs to the GPU path
        // alone: the host's integer distribution already includes both bounds.
        double adjustedLower = lower;
        double adjustedUpper = upper;
        adjustGpuRandomBounds<T>(adjustedLower, adjustedUpper);
        launchGpuFillRandom<T>(getMemPtr<void>(), getTotalNumElements(), adjustedLower, adjustedUpper, stream);
    });
}

// The fill is only queued when the tensor is returned, so a reader must come later on the same
// stream or wait for it. The same holds for values, randoms and identityMatrix.
Tensor Tensor::zeros(TensorPlacement placement, TensorDescriptor descriptor, Stream stream) {
    Tensor tensor(placement, std::move(descriptor), 0);
    tensor.fill(0.0, std::move(stream));
    return tensor;
}

Tensor Tensor::values(TensorPlacement placement, TensorDescriptor descriptor, Stream stream, double value) {
    Tensor tensor(placement, std::move(descriptor), 0);
    tensor.fill(value, std::move(stream));
    return tensor;
}

Tensor Tensor::randoms(TensorPlacement placement, TensorDescriptor descriptor, Stream stream, double minValue,
                       double maxValue) {
    Tensor tensor(placement, std::move(descriptor), 0);
    tensor.fillRandom(minValue, maxValue, std::move(stream));
    return tensor;
}

Tensor Tensor::identityMatrix(uint32_t N, TensorPlacement placement, DataType dataType, Stream stream) {
    Tensor tensor(placement, TensorDescriptor(dataType, {N, N}), 0);
    // The final 0 selects the whole tensor. Zeroing must be queued before the ones, and on the
    // same stream; in the other order it would erase the diagonal.
    tensor.memsetAsync(stream, 0, 0);
    if (placement.getMemDevice() == TensorPlacement::MemDevices::CPU) {
        auto args = std::make_unique<IdentityMatrixArgs>();
        args->tensor = tensor;
        stream.enqueueHostFunction(&fillCpuIdentityMatrixOnes, args);
    } else {
        tensor.fillGpuIdentityMatrixOnes(stream);
    }
    return tensor;
}

// Host half of Tensor::fill. The value is still a double here and is converted after the element
// type has been picked, so one block type serves all element types.
void fillValue(void *params) {
    HostFunctionArgsBase *baseParams = static_cast<HostFunctionArgsBase *>(params);
    VEXA_CHECK(baseParams != nullptr);
    CpuFillParams *cpuFillParams = dynamic_cast<CpuFillParams *>(baseParams);
    VEXA_CHECK(cpuFillParams != nullptr);
    Tensor &tensor = cpuFillParams->tensor;
    const uint64_t numElements = tensor.getTotalNumElements();
    visitStorageElementType(tensor.getDataType(), "fillValue", [&]<typename T>() {
        fillValueTyped<T>(tensor.getMemPtr<void>(), numElements, cpuFillParams->value);
    });
}

void fillCpuRandom(void *data) {
    FillRandomArgs *args = blockOf<FillRandomArgs>(data, "baseArgs != nullptr", "fillCpuRandom");
    VEXA_CHECK(args != nullptr);
    VEXA_CHECK(args->tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU);
    // Sorted again because this function relies only on its block, and the distributions need
    // lower <= upper.
    const double lower = std::min(args->minValue, args->maxValue);
    const double upper = std::max(args->minValue, args->maxValue);
    Tensor &tensor = args->tensor;
    const uint64_t numElements = tensor.getTotalNumElements();
    void *memory = tensor.getMemPtr<void>();
    visitStorageElementType(tensor.getDataType(), "fillCpuRandom", [&]<typename T>() {
        constexpr ElementConversion::Kind kind = ElementConversion::kindOf<T>();
        // Bool is split off before the integer branch because its draw ignores the bounds.
        // Whatever is neither bool nor integer is drawn as floating point.
        if constexpr (kind == ElementConversion::Kind::Bool)
            fillCpuRandomBool(memory, numElements);
        else if constexpr (kind == ElementConversion::Kind::SignedInteger || kind == ElementConversion::Kind::UnsignedInteger)
            fillCpuRandomIntegral<T, RandomDrawType<T>>(memory, numElements, lower, upper);
        else
            fillCpuRandomFloating<T>(memory, numElements, lower, upper);
    });
}

void callMemsetOnTensor(void *data) {
    MemsetArgs *args = blockOf<MemsetArgs>(data, "baseArgs != nullptr", "callMemsetOnTensor");
    VEXA_CHECK(args != nullptr);
    memsetHostTensor(args->tensor, args->value, args->numElements);
}

void fillCpuIdentityMatrixOnes(void *data) {
    IdentityMatrixArgs *args = blockOf<IdentityMatrixArgs>(data, "baseArgs != nullptr", "fillCpuIdentityMatrixOnes");
    VEXA_CHECK(args != nullptr);
    VEXA_CHECK(args->tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU);
    Tensor &tensor = args->tensor;
    // The matrix is taken to be square, so the first dimension serves as both row count and row
    // length.
    const uint64_t n = tensor.getDimensions()[0];
    visitStorageElementType(tensor.getDataType(), "fillCpuIdentityMatrixOnes", [&]<typename T>() {
        StorageOf<T> *elements = static_cast<StorageOf<T> *>(tensor.getMemPtr<void>());
        const StorageOf<T> one = FillValues::oneAs<T>();
        // Writes the diagonal only and relies on the zeroing queued earlier by identityMatrix.
        // Element (j, j) lies at j * n + j = j * (n + 1): for n = 3 that is 0, 4 and 8.
        for (uint64_t j = 0; j < n; ++j)
            elements[j * (n + 1)] = one;
    });
}

}  // namespace VexaImplementation
