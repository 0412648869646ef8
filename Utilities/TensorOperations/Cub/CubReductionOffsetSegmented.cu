// The offset-segmented reduction: sum, mean, minimum or maximum of every segment of rows that a
// run-time offsets tensor marks. One-dimensional inputs reduce through the device segmented
// reduction of CUB; vector values go to the narrow or wide kernels (CubReductionOffsetSegmentedVector).
// Offsets are clamped on the device to [0, rows] with begin <= end, so a bad offsets tensor never
// reads outside the input.
#include "Utilities/TensorOperations/Cub/CubReductionOffsetSegmentedVector.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedReductionLaunch.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionStore.cuh"

#include <cub/device/device_segmented_reduce.cuh>
#include <cuda/iterator>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <iterator>
#include <stdexcept>
#include <string>

namespace VexaImplementation::CubReductionInternal {

namespace {

float offsetSegmentedInit(CubReductionOp op) {
    switch (op) {
        case CubReductionOp::Sum:
        case CubReductionOp::Mean:
            return 0.0f;
        case CubReductionOp::Min:
            return __builtin_huge_valf();
        case CubReductionOp::Max:
            return -__builtin_huge_valf();
        default:
            throw std::invalid_argument("Offset-segmented CUB reduction supports sum, mean, min, and max.");
    }
}

uint64_t vectorElementsPerValue(const Tensor &input) {
    const std::vector<uint64_t> dimensions = input.getDimensions();
    if (dimensions.size() <= 1) return 1;
    uint64_t product = 1;
    for (size_t d = 1; d < dimensions.size(); ++d) {
        if (dimensions[d] != 0 && product > ~0ull / dimensions[d])
            throw std::invalid_argument("Vector segmented-reduction trailing value size overflows uint64_t.");
        product *= dimensions[d];
    }
    if (product == 0) throw std::invalid_argument("Vector segmented reduction requires a non-zero trailing value size.");
    return product;
}

/// The rows of the input: its first dimension, 1 for a dimensionless input.
uint64_t inputRowCount(const Tensor &input) {
    const std::vector<uint64_t> dimensions = input.getDimensions();
    return dimensions.empty() ? 1 : dimensions[0];
}

/// A random-access input iterator whose element i is fn(i); what CUB reads for converted inputs and
/// clamped offsets.
template <typename Fn, typename Value>
class IndexedInputIterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Value;
    using difference_type = int64_t;
    using pointer = const Value *;
    using reference = Value;

    __host__ __device__ IndexedInputIterator(Fn fn, int64_t index = 0) : fn_(fn), index_(index) {}
    __host__ __device__ Value operator*() const { return fn_(index_); }
    __host__ __device__ Value operator[](difference_type n) const { return fn_(index_ + n); }
    __host__ __device__ IndexedInputIterator &operator++() {
        ++index_;
        return *this;
    }
    __host__ __device__ IndexedInputIterator operator++(int) {
        IndexedInputIterator copy = *this;
        ++index_;
        return copy;
    }
    __host__ __device__ IndexedInputIterator &operator+=(difference_type n) {
        index_ += n;
        return *this;
    }
    __host__ __device__ IndexedInputIterator &operator-=(difference_type n) {
        index_ -= n;
        return *this;
    }
    // Members, not friends: in this file's anonymous namespace every instantiation would also declare
    // each friend as a function of its own, and nvcc warns of those the reduction never calls (#177-D).
    __host__ __device__ IndexedInputIterator operator+(difference_type n) const {
        IndexedInputIterator moved = *this;
        return moved += n;
    }
    __host__ __device__ IndexedInputIterator operator-(difference_type n) const {
        IndexedInputIterator moved = *this;
        return moved -= n;
    }
    __host__ __device__ difference_type operator-(const IndexedInputIterator &other) const {
        return index_ - other.index_;
    }
    __host__ __device__ bool operator==(const IndexedInputIterator &other) const { return index_ == other.index_; }
    __host__ __device__ bool operator!=(const IndexedInputIterator &other) const { return index_ != other.index_; }

   private:
    Fn fn_;
    int64_t index_;
};

/// Each element converted exactly to fp32 (fp8 widens through fp16), with no further transform.
template <typename T>
struct ConvertAndTransformInputToFp32 {
    const T *input;
    __host__ __device__ float operator()(int64_t i) const { return ArithmeticConversions::toFloat(input[i]); }
};

/// Segment boundary s clamped to [0, rows]; an end never falls before its begin.
template <typename Offset, bool IsEnd>
struct ClampedSegmentBoundary {
    const Offset *offsets;
    uint64_t rows;
    __host__ __device__ int64_t operator()(int64_t s) const {
        uint64_t begin = static_cast<uint64_t>(offsets[s]);
        begin = begin < rows ? begin : rows;
        if constexpr (!IsEnd) {
            return static_cast<int64_t>(begin);
        } else {
            uint64_t end = static_cast<uint64_t>(offsets[s + 1]);
            end = end < rows ? end : rows;
            return static_cast<int64_t>(end < begin ? begin : end);
        }
    }
};

/// The combine of the scalar path; minimum and maximum keep the first NaN and let a NaN operand win.
struct RuntimeOffsetSegmentedReductionFp32 {
    CubReductionOp op;
    __host__ __device__ float operator()(float a, float b) const {
        switch (op) {
            case CubReductionOp::Sum:
            case CubReductionOp::Mean:
                return a + b;
            case CubReductionOp::Min:
                return a != a ? a : (b != b ? b : (b < a ? b : a));
            case CubReductionOp::Max:
                return a != a ? a : (b != b ? b : (b > a ? b : a));
            default:
                return a;
        }
    }
};

/// Writes segment s's result: divided by the clamped row count for a mean, converted to the output type.
template <typename Offset>
struct FinalizeAndStoreOffsetSegmentedFp32 {
    void *output;
    int32_t outputCode;
    ClampedSegmentBoundary<Offset, false> begins;
    ClampedSegmentBoundary<Offset, true> ends;
    CubReductionOp op;
    __device__ void operator()(long s, float v) const {
        if (op == CubReductionOp::Mean) {
            const int64_t count = ends(s) - begins(s);
            v = count == 0 ? 0.0f : __fdiv_rn(v, static_cast<float>(count));
        }
        CubReductionKernels::storeFloatAs(output, outputCode, static_cast<uint64_t>(s), v);
    }
};

/// The arguments of one scalar-path call, shared by the query and the launch.
template <typename T, typename Offset>
struct ScalarCall {
    using Begins = ClampedSegmentBoundary<Offset, false>;
    using Ends = ClampedSegmentBoundary<Offset, true>;

    ScalarCall(CubReductionOp op, const Tensor &input, Tensor &output, const Tensor &offsets)
        : op(op),
          inputIterator(ConvertAndTransformInputToFp32<T>{input.getMemPtr<T>()}),
          outputIterator(FinalizeAndStoreOffsetSegmentedFp32<Offset>{
              output.getMemPtr<void>(), static_cast<int32_t>(output.getDataType()),
              Begins{offsets.getMemPtr<Offset>(), inputRowCount(input)},
              Ends{offsets.getMemPtr<Offset>(), inputRowCount(input)}, op}),
          beginOffsets(Begins{offsets.getMemPtr<Offset>(), inputRowCount(input)}),
          endOffsets(Ends{offsets.getMemPtr<Offset>(), inputRowCount(input)}) {}

    CubReductionOp op;
    IndexedInputIterator<ConvertAndTransformInputToFp32<T>, float> inputIterator;
    cuda::tabulate_output_iterator<FinalizeAndStoreOffsetSegmentedFp32<Offset>, long> outputIterator;
    IndexedInputIterator<Begins, int64_t> beginOffsets;
    IndexedInputIterator<Ends, int64_t> endOffsets;
};

template <typename T, typename Offset>
uint64_t queryScalarForTypes(CubReductionOp op, const Tensor &input, Tensor &output, const Tensor &offsets,
                             uint64_t numSegments, cudaStream_t stream) {
    const ScalarCall<T, Offset> call(op, input, output, offsets);
    const float initialValue = offsetSegmentedInit(op);
    if (static_cast<int64_t>(numSegments) <= 0) return 1;
    size_t queriedBytes = 0;
    VEXA_CHECK_STATUS(cub::DeviceSegmentedReduce::Reduce(
        nullptr, queriedBytes, call.inputIterator, call.outputIterator, static_cast<int64_t>(numSegments),
        call.beginOffsets, call.endOffsets, RuntimeOffsetSegmentedReductionFp32{op}, initialValue, stream));
    return queriedBytes < 1 ? 1 : queriedBytes;
}

template <typename T, typename Offset>
void launchScalarForTypes(CubReductionOp op, void *workspace, uint64_t workspaceBytes, const Tensor &input,
                          Tensor &output, const Tensor &offsets, uint64_t numSegments, cudaStream_t stream) {
    const ScalarCall<T, Offset> call(op, input, output, offsets);
    const float initialValue = offsetSegmentedInit(op);
    size_t storageBytes = workspaceBytes;
    VEXA_CHECK_STATUS(cub::DeviceSegmentedReduce::Reduce(
        workspace, storageBytes, call.inputIterator, call.outputIterator, static_cast<int64_t>(numSegments),
        call.beginOffsets, call.endOffsets, RuntimeOffsetSegmentedReductionFp32{op}, initialValue, stream));
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

/// Calls `launch` with the input's element type and the offsets' element type as template arguments.
template <typename Launch>
void withTypes(const Tensor &input, const Tensor &offsets, const Launch &launch) {
    const DataType inputType = input.getDataType();
    auto withOffset = [&](auto typeTag) {
        using T = decltype(typeTag);
        const DataType offsetType = offsets.getDataType();
        if (offsetType == DataType::UINT32) return launch(T{}, static_cast<unsigned int>(0));
        if (offsetType == DataType::UINT64) return launch(T{}, static_cast<unsigned long>(0));
        throw std::invalid_argument("Unsupported CUB segmented-reduction offset dtype value " +
                                    std::to_string(static_cast<int>(offsetType)) + ".");
    };
    switch (inputType) {
        case DataType::FP16: return withOffset(__half{});
        case DataType::FP32: return withOffset(float{});
        case DataType::FP8_E4M3: return withOffset(__nv_fp8_e4m3{});
        case DataType::FP8_E5M2: return withOffset(__nv_fp8_e5m2{});
        case DataType::BF16: return withOffset(__nv_bfloat16{});
        default:
            throw std::invalid_argument("Unsupported CUB tensor reduction input dtype value " +
                                        std::to_string(static_cast<int>(inputType)) + ".");
    }
}

}  // namespace

uint64_t queryOffsetSegmentedReductionBytes(CubReductionOp op, const Tensor &input, const Tensor &output,
                                            const Tensor &offsets, uint64_t, uint64_t numSegments,
                                            const Stream &stream) {
    if (input.getDimensions().size() >= 2) {
        vectorElementsPerValue(input);
        return 1;
    }
    // What CUB asks for (one byte for a segmented reduction), never less than 1, so the workspace
    // the caller sizes from this answer always serves the launch.
    uint64_t bytes = 1;
    withTypes(input, offsets, [&](auto typeTag, auto offsetTag) {
        using T = decltype(typeTag);
        using Offset = decltype(offsetTag);
        bytes = queryScalarForTypes<T, Offset>(op, input, const_cast<Tensor &>(output), offsets, numSegments,
                                               stream.getStream());
    });
    return bytes;
}

void launchOffsetSegmentedReduction(CubReductionOp op, void *workspace, uint64_t workspaceBytes, const Tensor &input,
                                    const Tensor &output, const Tensor &offsets, uint64_t, uint64_t numSegments,
                                    const Stream &stream) {
    const uint64_t elementsPerValue = vectorElementsPerValue(input);
    const bool scalar = input.getDimensions().size() == 1;
    Tensor &writable = const_cast<Tensor &>(output);
    withTypes(input, offsets, [&](auto typeTag, auto offsetTag) {
        using T = decltype(typeTag);
        using Offset = decltype(offsetTag);
        if (scalar)
            launchScalarForTypes<T, Offset>(op, workspace, workspaceBytes, input, writable, offsets, numSegments,
                                            stream.getStream());
        else
            launchVectorForOperation<T, Offset>(op, input, writable, offsets, numSegments, elementsPerValue,
                                                inputRowCount(input), stream.getStream());
    });
}

}  // namespace VexaImplementation::CubReductionInternal
