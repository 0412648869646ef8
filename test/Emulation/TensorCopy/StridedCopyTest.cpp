// Strided view materialisation: which of the three paths a view takes, the gather result against a
// host reference for every element width, and the refusals.
#include "TensorCopyTestSupport.h"

#include "Utilities/TensorOperations/Copy/StridedCopy.h"

#include <numeric>

namespace TensorCopyTest {
namespace {

using VexaEmulation::callCount;
using VexaTest::thrownText;

/// The view's elements in row-major order, from the base tensor's elements on the host.
template <typename T>
std::vector<T> gatherOnHost(const std::vector<T> &base, const std::vector<uint64_t> &dims,
                            const std::vector<uint64_t> &strides, uint64_t offset) {
    // Empty dims give one element. A zero dimension gives none, so the loop below never reaches
    // its modulo by zero.
    uint64_t count = 1;
    for (uint64_t d : dims)
        count *= d;
    std::vector<T> out(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t remaining = i, position = offset;
        // Peels the row-major index from the last dimension, which varies fastest. With dims {3,
        // 2}, strides {1, 3} and offset 0, index 3 gives 3 % 2 = 1 times 3, then 1 % 3 = 1 times
        // 1, so position 4. The counter is tested before it is decremented, which keeps the
        // unsigned k from wrapping.
        for (size_t k = dims.size(); k-- > 0;) {
            position += (remaining % dims[k]) * strides[k];
            remaining /= dims[k];
        }
        out[i] = base[position];
    }
    return out;
}

// Flat is one cudaMemcpyAsync, Pitched is one cudaMemcpy2DAsync, and Gather is what views fall
// back to when neither fits.
enum class Path { Flat, Pitched, Gather };

// Strides and offset count elements, not bytes, so one case serves every element width.
struct ViewCase {
    std::vector<uint64_t> dims;
    std::vector<uint64_t> strides;
    uint64_t offset;
    Path path;
};

// Fills a base tensor, materializes a view of it into a dense destination, tells the path from the
// CUDA calls made, and compares the result with gatherOnHost.
template <typename T>
void materializeAndCompare(DataType type, const ViewCase &c) {
    // Large enough for every case: the furthest position read is 3 + 60 + 20 + 1 = 84, in the last
    // one.
    constexpr size_t baseElements = 200;
    Tensor base(gpu(1), TensorDescriptor(type, {baseElements}));
    std::vector<T> values(baseElements);
    // Because 37 is odd, the 200 values stay distinct even when cut to 8 bits, so reading any
    // wrong element shows up.
    for (size_t i = 0; i < baseElements; ++i)
        values[i] = static_cast<T>(i * 37 + 11);
    writeElements(base, values);
    Tensor view = base.aliasView(c.dims, c.strides, c.offset);
    Tensor dest(gpu(1), TensorDescriptor(type, c.dims));
    const uint64_t count = dest.getTotalNumElements();
    // Writes 16 elements beyond the payload on purpose. For int64_t that is 128 bytes, just the
    // spare room behind a tensor's payload, so a larger guard would leave the allocation.
    writeElements(dest, std::vector<T>(count + 16, static_cast<T>(0x5A)));
    Stream stream(1);
    // Placed after the setup writes, so that only the calls of the materialization are counted.
    VexaEmulation::resetCallCounts();
    materializeTensorViewAsync(view, dest, stream);
    const bool flat = callCount("cudaMemcpyAsync") == 1, pitched = callCount("cudaMemcpy2DAsync") == 1;
    // The gather makes no copy call that could be counted, so a single cudaGetLastError is taken
    // as its mark. The counts are read before synchronizing and reading back, which keeps the
    // calls of those steps out.
    const bool gathered = callCount("cudaGetLastError") == 1;
    EXPECT_EQ(flat, c.path == Path::Flat);
    EXPECT_EQ(pitched, c.path == Path::Pitched);
    EXPECT_EQ(gathered, c.path == Path::Gather);
    // The materialization is only enqueued so far; without the wait the comparison could read
    // unfinished data.
    stream.synchronize();
    std::vector<T> expected = gatherOnHost(values, c.dims, c.strides, c.offset);
    expected.resize(count + 16, static_cast<T>(0x5A));  // the bytes after the destination stay
    EXPECT_EQ(allocationElements<T>(dest, count + 16), expected);
}

TEST_F(TensorTest, ViewsTakeTheCheapestPathAndMatchTheHostGather) {
    // Outer dimensions merge into one pitched copy only if each stride equals the next dimension's
    // size times its stride. For {2, 4, 3}, 4 rows of pitch 5 need an outer stride of 20, so 21
    // falls to the gather. In the last case, 3 rows of pitch 10 would need 30 but the stride is
    // 60.
    const ViewCase cases[] = {
        {{12}, {1}, 0, Path::Flat},                 // dense
        {{3, 4}, {4, 1}, 7, Path::Flat},            // dense at an element offset
        {{4, 3}, {5, 1}, 0, Path::Pitched},         // three columns of a [4, 5] tensor
        {{2, 4, 3}, {20, 5, 1}, 1, Path::Pitched},  // one pitched copy of 8 rows
        {{2, 4, 3}, {21, 5, 1}, 0, Path::Gather},   // the row chain breaks
        {{3, 2}, {1, 3}, 0, Path::Gather},          // transposed
        {{4, 3}, {0, 1}, 2, Path::Gather},          // broadcast rows overlap
        {{5}, {3}, 1, Path::Gather},                // rows that are not contiguous
        {{2, 1, 3, 2}, {30, 30, 10, 1}, 3, Path::Pitched},  // 6 rows of 2, pitch 10
        {{2, 1, 3, 2}, {60, 7, 10, 1}, 3, Path::Gather},
    };
    for (const ViewCase &c : cases) {
        // The four types are 1, 2, 4 and 8 bytes wide. FP16 is handled as raw uint16_t bits, as
        // the data is moved and not computed with.
        materializeAndCompare<uint8_t>(DataType::UINT8, c);
        materializeAndCompare<uint16_t>(DataType::FP16, c);
        materializeAndCompare<float>(DataType::FP32, c);
        materializeAndCompare<int64_t>(DataType::INT64, c);
    }
}

TEST_F(TensorTest, MaterializationRefusals) {
    Stream stream(0);
    Tensor base(gpu(0), TensorDescriptor(DataType::FP32, {6}));
    Tensor transposedDest(gpu(0), TensorDescriptor(DataType::FP32, {3, 2}));
    // Holds the same 6 elements as the source, so the refusal comes from the dimensions and not
    // from the count.
    Tensor wrongShape(gpu(0), TensorDescriptor(DataType::FP32, {2, 3}));
    Tensor source = base.aliasView({3, 2}, {1, 3}, 0);
    EXPECT_EQ(thrownText([&] { materializeTensorViewAsync(source, wrongShape, stream); }),
              "Tensor-view materialization requires identical source and destination descriptors. Source=DataType "
              "fp32\nDimensions [3 2]\n, destination=DataType fp32\nDimensions [2 3]\n.");
    Tensor otherGpu(gpu(1), TensorDescriptor(DataType::FP32, {3, 2}));
    Tensor onHost(host(), TensorDescriptor(DataType::FP32, {3, 2}));
    // Both have the source's descriptor, which leaves the placement as the only reason to refuse.
    for (Tensor *dest : {&otherGpu, &onHost})
        EXPECT_EQ(thrownText([&] { materializeTensorViewAsync(source, *dest, stream); }),
                  "Tensor-view materialization requires source and destination on the same GPU placement.");
    // Descriptor and GPU match the source, but rows of 2 lie 4 apart, so the destination has gaps.
    Tensor strided = Tensor(gpu(0), TensorDescriptor(DataType::FP32, {12})).aliasView({3, 2}, {4, 1}, 0);
    EXPECT_EQ(thrownText([&] { materializeTensorViewAsync(source, strided, stream); }),
              "Tensor-view materialization requires a dense contiguous destination tensor.");

    // One dimension more than the limit of 32. All but the first have size 1, so the view has just
    // two elements, at positions 0 and 2, and the gap between them rules out a flat copy.
    std::vector<uint64_t> dims(33, 1), strides(33, 1);
    dims[0] = 2;
    strides[0] = 2;
    Tensor deep = Tensor(gpu(0), TensorDescriptor(DataType::FP32, {4})).aliasView(dims, strides, 0);
    Tensor deepDest(gpu(0), TensorDescriptor(DataType::FP32, dims));
    EXPECT_EQ(thrownText([&] { materializeTensorViewAsync(deep, deepDest, stream); }),
              "Tensor-view materialization supports ranks up to 32, but received rank 33.");
    EXPECT_EQ(activeDevice(), 0);
}

// A view copied into a view of another layout: every destination element written at its own
// strides from the source element of the same coordinates, nothing else of the allocation touched.
TEST_F(TensorTest, ViewsCopyIntoViewsOfTheirOwnLayout) {
    struct CopyCase {
        std::vector<uint64_t> dims, sourceStrides, destinationStrides;
        uint64_t sourceOffset, destinationOffset;
    };
    // The destinations never place two elements at one position. In the third case the first axis
    // covers 0 to 1, the second steps by 2 and reaches 5 with it, and the third steps by 12, past
    // them all.
    const CopyCase cases[] = {
        {{3, 4}, {4, 1}, {1, 3}, 0, 0},          // dense into a transposed view
        {{3, 4}, {1, 3}, {9, 2}, 0, 5},          // transposed into every other element of wider rows
        {{2, 3, 5}, {15, 5, 1}, {1, 2, 12}, 4, 1},  // axes in another order
    };
    Stream stream(0);
    for (const CopyCase &c : cases) {
        constexpr size_t baseElements = 200;
        Tensor from(gpu(0), TensorDescriptor(DataType::FP16, {baseElements}));
        Tensor to(gpu(0), TensorDescriptor(DataType::FP16, {baseElements}));
        // The source values run from 100 to 299 and the background is 23130, so a stray or missing
        // write cannot pass unnoticed.
        std::vector<uint16_t> values(baseElements), background(baseElements, 0x5A5A);
        std::iota(values.begin(), values.end(), uint16_t(100));
        writeElements(from, values);
        writeElements(to, background);
        Tensor destination = to.aliasView(c.dims, c.destinationStrides, c.destinationOffset);
        copyIntoTensorViewAsync(from.aliasView(c.dims, c.sourceStrides, c.sourceOffset), destination, stream);
        stream.synchronize();
        const std::vector<uint16_t> read = gatherOnHost(values, c.dims, c.sourceStrides, c.sourceOffset);
        std::vector<uint16_t> expected = background;
        for (uint64_t i = 0; i < read.size(); ++i) {
            // Scatters with the same index split that gatherOnHost uses for reading. In the first
            // case, index 5 is row 1, column 1, so it lands at 1 * 1 + 1 * 3 = 4.
            uint64_t remaining = i, position = c.destinationOffset;
            for (size_t k = c.dims.size(); k-- > 0;) {
                position += (remaining % c.dims[k]) * c.destinationStrides[k];
                remaining /= c.dims[k];
            }
            expected[position] = read[i];
        }
        // Compares the whole allocation of 200 elements, so the gaps between the view's elements
        // are checked as well.
        EXPECT_EQ(allocationElements<uint16_t>(to, baseElements), expected);
    }

    Tensor base(gpu(0), TensorDescriptor(DataType::FP32, {16}));
    // Stride 0 puts all four rows of the first view on the same three elements. In the second, {0,
    // 2} and {1, 0} both fall on position 2.
    Tensor repeated = base.aliasView({4, 3}, {0, 1}, 0), overlapping = base.aliasView({3, 3}, {2, 1}, 0);
    for (Tensor *destination : {&repeated, &overlapping})
        EXPECT_EQ(thrownText([&] {
                      // A dense source of equal dimensions, so that only the overlap in the
                      // destination can cause the refusal.
                      copyIntoTensorViewAsync(Tensor(gpu(0), TensorDescriptor(DataType::FP32, destination->getDimensions())),
                                              *destination, stream);
                  }),
                  "Tensor-view copy cannot write a destination view whose elements overlap.");
    // Stride 0 is harmless on a dimension of size 1. The other two give 0 to 2 plus multiples of
    // 3, twelve distinct positions.
    EXPECT_TRUE(tensorViewElementsAreDistinct({3, 1, 4}, {1, 0, 3}));
    // A dimension of size 0 leaves no elements, so nothing can collide even with zero strides.
    EXPECT_TRUE(tensorViewElementsAreDistinct({0, 5}, {0, 0}));
    EXPECT_FALSE(tensorViewElementsAreDistinct({2, 3}, {2, 1}));
}

}  // namespace
}  // namespace TensorCopyTest
