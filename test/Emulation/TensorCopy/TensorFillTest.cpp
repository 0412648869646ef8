// Tensor fills on the host and on GPUs: the value table, exact bytes of GPU constant fills on offset
// views, memsets, random fills and their bounds, identity matrices and the host thread split.
#include "TensorCopyTestSupport.h"

#include "DeepLearning/Implementation/Tensor/TensorFill.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace TensorCopyTest {
namespace {

using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// The value-table test and the GPU identity test both loop over this list, so an element type
// missing here goes unchecked in both.
const DataType allTypes[] = {DataType::FP16,   DataType::FP32,    DataType::FP64,     DataType::INT8,
                             DataType::INT16,  DataType::INT32,   DataType::INT64,    DataType::UINT8,
                             DataType::UINT16, DataType::UINT32,  DataType::UINT64,   DataType::BOOLEAN,
                             DataType::FP8_E4M3, DataType::FP8_E5M2, DataType::BF16};

size_t bytesOf(DataType type) { return static_cast<size_t>(TensorDescriptor::getElementSizeInBytes(type)); }

/// The element bits of a fill value, from the value table, computed with plain casts and the
/// toolkit's conversions (values inside every intermediate integer's range).
uint64_t expectedFillBits(DataType type, double v) {
    // Starts at zero so that the bytes above a narrow type's width stay zero. elementBits widens
    // what it reads in the same way, which lets one uint64_t comparison serve every width.
    uint64_t bits = 0;
    // Copies the object's bytes rather than converting its value, so FP32 1.0 becomes 0x3F800000
    // and not 1.
    auto store = [&bits](auto value) { std::memcpy(&bits, &value, sizeof(value)); };
    switch (type) {
        case DataType::FP64: store(v); break;
        case DataType::FP32: store(static_cast<float>(v)); break;
        case DataType::FP16: store(__half_as_ushort(__float2half(static_cast<float>(v)))); break;
        case DataType::BF16:
            // NaN is pinned to 0x7FFF here, so the expected bits don't depend on the NaN pattern
            // the conversion would give.
            store(std::isnan(v) ? uint16_t(0x7FFF) : __bfloat16_as_ushort(__float2bfloat16(static_cast<float>(v))));
            break;
        // The two FP8 types treat overflow differently. E4M3 saturates to its largest finite
        // value, so 70000 gives 0x7E (448), while E5M2 is converted without saturation and 70000
        // gives infinity, 0x7C.
        case DataType::FP8_E4M3: store(__nv_cvt_double_to_fp8(v, __NV_SATFINITE, __NV_E4M3)); break;
        case DataType::FP8_E5M2: store(__nv_cvt_double_to_fp8(v, __NV_NOSAT, __NV_E5M2)); break;
        // Narrow integers go through int32_t first, because casting a double straight to a type
        // that can't hold it is undefined. The second cast then wraps: 300 becomes 44 in eight
        // bits, and 70000 becomes 4464 in sixteen.
        case DataType::INT8: store(static_cast<int8_t>(static_cast<int32_t>(v))); break;
        case DataType::INT16: store(static_cast<int16_t>(static_cast<int32_t>(v))); break;
        case DataType::INT32: store(static_cast<int32_t>(v)); break;
        case DataType::UINT8: store(static_cast<uint8_t>(static_cast<int32_t>(v))); break;
        case DataType::UINT16: store(static_cast<uint16_t>(static_cast<int32_t>(v))); break;
        case DataType::INT64: store(static_cast<int64_t>(v)); break;
        // Unsigned 32-bit and 64-bit values pass through int64_t so that negative input has a
        // defined result: -1.0 becomes all one bits in either width.
        case DataType::UINT32: store(static_cast<uint32_t>(static_cast<int64_t>(v))); break;
        case DataType::UINT64: store(static_cast<uint64_t>(static_cast<int64_t>(v))); break;
        // Compares with zero instead of truncating, so 0.5 gives 1 where an integer cast would
        // give 0. Negative zero equals zero and gives 0.
        case DataType::BOOLEAN: store(static_cast<uint8_t>(v != 0)); break;
        default: ADD_FAILURE();
    }
    return bits;
}

// Reads count elements as zero-extended bit patterns. The offset is counted in elements from the
// base of the allocation, not from the start of a view, because allocationBytes reads from the
// base.
std::vector<uint64_t> elementBits(const Tensor &tensor, size_t offset, size_t count) {
    const size_t width = bytesOf(tensor.getDataType());
    const std::vector<unsigned char> bytes = allocationBytes(tensor, (offset + count) * width);
    std::vector<uint64_t> bits(count, 0);
    for (size_t i = 0; i < count; ++i)
        std::memcpy(&bits[i], bytes.data() + (offset + i) * width, width);
    return bits;
}

bool isFloating(DataType type) {
    return type == DataType::FP16 || type == DataType::FP32 || type == DataType::FP64 || type == DataType::BF16 ||
           type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2;
}

// The value table on both paths: every element type and values of every rule.
TEST_F(TensorTest, FillConvertsTheValueOnceOnHostAndGpu) {
    // Several values sit at FP16 limits: 65519 still rounds down to the largest finite value,
    // 65504, while 70000 overflows and 1e-8 rounds to zero. 3.0e9 is too large for int32_t but
    // fits int64_t.
    const double values[] = {0.0, 1.0, -1.0, 2.7, -2.7, 0.5, 300.0, 70000.0, 65519.0, 1e-8, -0.0,
                             std::numeric_limits<double>::quiet_NaN(), 448.5, 3.0e9};
    Stream stream(1);
    for (DataType type : allTypes) {
        for (double value : values) {
            // NaN is tried on floating types only. 3.0e9 is tried on those and on the 8-byte
            // integers, and skipped for the narrower ones and BOOLEAN.
            if (!isFloating(type) && (std::isnan(value) || (value == 3.0e9 && bytesOf(type) < 8)))
                continue;  // outside the intermediate integer: no settled result
            Tensor hostTensor(host(), TensorDescriptor(type, {7}));
            Tensor gpuTensor(gpu(1), TensorDescriptor(type, {7}));
            hostTensor.fill(value, stream);
            gpuTensor.fill(value, stream);
            // Both fills were given this stream, so neither tensor may be read before the wait.
            stream.synchronize();
            const std::vector<uint64_t> expected(7, expectedFillBits(type, value));
            EXPECT_EQ(elementBits(hostTensor, 0, 7), expected) << TensorDescriptor::getElementTypeName(type) << " " << value;
            EXPECT_EQ(elementBits(gpuTensor, 0, 7), expected) << TensorDescriptor::getElementTypeName(type) << " " << value;
        }
    }
    // The documented cases.
    struct Case {
        DataType type;
        double value;
        uint64_t bits;
    };
    // These bits are written out by hand, so they also catch a mistake that expectedFillBits
    // shares with the fill. For example, -2.7 truncates to -2, which is 0xFFFFFFFE in 32 bits and
    // stays zero-extended in the 64-bit result.
    for (const Case &c : {Case{DataType::INT32, 2.7, 2}, Case{DataType::INT32, -2.7, 0xFFFFFFFE},
                          Case{DataType::UINT8, 300, 44}, Case{DataType::BOOLEAN, 0.5, 1}, Case{DataType::BOOLEAN, 0, 0},
                          Case{DataType::FP8_E5M2, 70000, 0x7C}, Case{DataType::FP8_E4M3, 70000, 0x7E},
                          Case{DataType::BF16, std::numeric_limits<double>::quiet_NaN(), 0x7FFF}}) {
        Tensor tensor = Tensor::values(host(), TensorDescriptor(c.type, {1}), stream, c.value);
        stream.synchronize();
        EXPECT_EQ(elementBits(tensor, 0, 1)[0], c.bits) << TensorDescriptor::getElementTypeName(c.type) << " " << c.value;
    }
}

// Constant fills write exactly the tensor's elements, whatever its offset in the allocation, with
// 16-byte vectors in the aligned middle.
TEST_F(TensorTest, GpuConstantFillsWriteExactlyTheirElements) {
    Stream stream(0);
    for (DataType type : {DataType::UINT8, DataType::FP16, DataType::FP32, DataType::INT64}) {
        const size_t width = bytesOf(type);
        for (size_t count : {size_t(1), size_t(5), size_t(7), size_t(65), size_t(4097)}) {
            // Offsets are in elements, so 16 / width moves the view by exactly 16 bytes: 4
            // elements for FP32, 2 for INT64. The small odd offsets start the view off a 16-byte
            // boundary relative to the base for most widths.
            for (size_t offset : {size_t(0), size_t(1), size_t(3), size_t(9), size_t(16 / width)}) {
                // The 24 extra elements lie behind the view and show whether a fill runs past its
                // end.
                const size_t total = offset + count + 24;
                Tensor tensor(gpu(0), TensorDescriptor(type, {total}));
                // The pattern also covers 128 bytes after the last element, and these are read
                // back below. The allocation must therefore be at least that much larger than its
                // elements need.
                writeAllocation(tensor, std::vector<unsigned char>(total * width + 128, 0xEE));
                // The view shares the tensor's memory, so filling it changes the bytes that are
                // later read through the tensor.
                Tensor view = tensor.aliasView({count}, {1}, offset);
                view.fill(1.0, stream);
                stream.synchronize();
                const std::vector<unsigned char> bytes = allocationBytes(tensor, total * width + 128);
                const uint64_t one = expectedFillBits(type, 1.0);
                size_t wrong = 0;
                for (size_t b = 0; b < bytes.size(); ++b) {
                    const size_t element = b / width;
                    const bool inside = element >= offset && element < offset + count;
                    // Picks byte b % width of the element, lowest byte first. For FP32 1.0,
                    // 0x3F800000, byte 2 is (one >> 16) cut to eight bits, 0x80. Bytes outside the
                    // view must still hold 0xEE.
                    const unsigned char expected = inside ? static_cast<unsigned char>(one >> (8 * (b % width))) : 0xEE;
                    // Mismatches are counted, so a bad fill reports one failure per combination
                    // instead of one per byte.
                    wrong += bytes[b] != expected;
                }
                EXPECT_EQ(wrong, 0u) << TensorDescriptor::getElementTypeName(type) << " count " << count << " offset "
                                     << offset;
            }
        }
    }
}

TEST_F(TensorTest, Memsets) {
    Stream stream(0);
    Tensor floats(host(), TensorDescriptor(DataType::FP32, {10}));
    // An element count of 0 means the whole tensor, here 10 floats or 40 bytes, and the value is
    // written to every byte.
    floats.memset(7, 0);
    EXPECT_EQ(allocationBytes(floats, 40), std::vector<unsigned char>(40, 0x07));
    Tensor doubles(host(), TensorDescriptor(DataType::FP64, {4}));
    doubles.memset(-1, 0);
    // The count is in elements, not bytes: three doubles clear 24 bytes and leave the last 8 at
    // 0xFF from the memset before.
    doubles.memset(0, 3);
    std::vector<unsigned char> expected(32, 0xFF);
    std::fill_n(expected.begin(), 24, 0);
    EXPECT_EQ(allocationBytes(doubles, 32), expected);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { doubles.memset(0, 5); }), "numElements <= totalElements"));

    Tensor onGpu(gpu(1), TensorDescriptor(DataType::INT16, {8}));
    // The memset without a stream refuses a GPU tensor; memsetAsync is the call that accepts one.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { onGpu.memset(0, 0); }),
                              "placement.getMemDevice() != TensorPlacement::MemDevices::GPU"));
    // In stream order: a view at an offset, two elements' bytes.
    Stream stream1(1);
    // The order matters: the whole tensor is cleared first, then elements 3 and 4 are set. If the
    // second memset ran first, the clear would erase it.
    onGpu.memsetAsync(stream1, 0, 0);
    onGpu.aliasView({4}, {1}, 3).memsetAsync(stream1, 0x11, 2);
    // The limit is the view's own 4 elements. Five would still fit the 8 elements of the
    // underlying tensor, so a check against that size would miss this.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { onGpu.aliasView({4}, {1}, 3).memsetAsync(stream1, 1, 5); }),
                              "numElements <= totalElements"));
    stream1.synchronize();
    EXPECT_EQ(allocationElements<uint16_t>(onGpu, 8), (std::vector<uint16_t>{0, 0, 0, 0x1111, 0x1111, 0, 0, 0}));
    floats.memsetAsync(stream, 0, 5);
    stream.synchronize();
    // Five floats are 20 bytes, so byte 19 is the last one cleared and byte 20 the first one kept.
    EXPECT_EQ(allocationBytes(floats, 40)[19], 0);
    EXPECT_EQ(allocationBytes(floats, 40)[20], 0x07);
}

TEST_F(TensorTest, HostFillsShareLargeTensorsBetweenThreads) {
    // One million elements is the threshold for sharing: one element fewer stays on a single
    // thread, whose chunk is the whole tensor.
    EXPECT_EQ(hostFillSplit(999999).threads, 1);
    EXPECT_EQ(hostFillSplit(999999).chunk, 999999u);
    const HostFillSplit split = hostFillSplit(1000000);
    // At most two threads are used, and only one on a machine with a single processor, so the
    // expected chunk depends on the machine.
    EXPECT_EQ(split.threads, std::min(omp_get_num_procs(), 2));
    EXPECT_EQ(split.chunk, split.threads == 2 ? 500000u : 1000000u);
    EXPECT_EQ(hostFillSplit(1).threads, 1);

    Stream stream(0);
    // The odd count can't be halved evenly. Two chunks of 750000 would leave the last element
    // unwritten, and the check over all elements would find it.
    Tensor large(host(), TensorDescriptor(DataType::FP16, {1500001}));
    large.fill(-2.0, stream);
    Tensor randomLarge(host(), TensorDescriptor(DataType::INT16, {1500001}));
    randomLarge.fillRandom(-5, 5, stream);
    stream.synchronize();
    const uint16_t *halves = reinterpret_cast<const uint16_t *>(large.getMemPtr<__half>());
    // 0xC000 is -2.0 in FP16.
    EXPECT_TRUE(std::all_of(halves, halves + 1500001, [](uint16_t h) { return h == 0xC000; }));
    const int16_t *draws = randomLarge.getMemPtr<int16_t>();
    EXPECT_TRUE(std::all_of(draws, draws + 1500001, [](int16_t v) { return v >= -5 && v <= 5; }));
    std::set<int16_t> distinct(draws, draws + 1500001);
    // Both bounds can be drawn, so -5 to 5 gives 11 values. With 1.5 million draws, a missing
    // value means a wrong range rather than bad luck.
    EXPECT_EQ(distinct.size(), 11u);
}

template <typename T>
std::set<T> distinctValues(const Tensor &tensor, size_t count) {
    const std::vector<T> values = allocationElements<T>(tensor, count);
    return std::set<T>(values.begin(), values.end());
}

TEST_F(TensorTest, HostRandomFills) {
    Stream stream(0);
    Tensor int8s(host(), TensorDescriptor(DataType::INT8, {5000}));
    // The bounds are passed high first, and the fill is still expected to cover -3 to 3 with both
    // ends included.
    int8s.fillRandom(3, -3, stream);
    Tensor bools(host(), TensorDescriptor(DataType::BOOLEAN, {500}));
    // Both bounds lie above 1, yet a BOOLEAN fill must still produce both 0 and 1.
    bools.fillRandom(10, 20, stream);
    Tensor doubles(host(), TensorDescriptor(DataType::FP64, {5000}));
    doubles.fillRandom(5, 1, stream);
    Tensor uint64s(host(), TensorDescriptor(DataType::UINT64, {100}));
    // Only completion of this fill is tested; its values are not read back.
    uint64s.fillRandom(-1e30, 1e30, stream);  // bounds beyond the type are clamped to it
    stream.synchronize();
    EXPECT_EQ(distinctValues<int8_t>(int8s, 5000), (std::set<int8_t>{-3, -2, -1, 0, 1, 2, 3}));
    EXPECT_EQ(distinctValues<uint8_t>(bools, 500), (std::set<uint8_t>{0, 1}));
    const std::vector<double> values = allocationElements<double>(doubles, 5000);
    // For FP64 the upper bound is excluded, unlike the integer fills, which reach both ends.
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](double v) { return v >= 1 && v < 5; }));
    // Nearly all draws must differ, which a generator with few distinct outputs would fail.
    EXPECT_GT(distinctValues<double>(doubles, 5000).size(), 4900u);
}

TEST_F(TensorTest, GpuRandomFillsReachTheirBounds) {
    Stream stream(1);
    // The current device is deliberately neither the stream's nor the tensors' GPU. The check
    // after the fills shows that they leave the caller's device as it was.
    ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
    constexpr size_t n = 20000;
    Tensor int32s = Tensor::randoms(gpu(1), TensorDescriptor(DataType::INT32, {n}), stream, 3, -3);
    Tensor uint8s = Tensor::randoms(gpu(1), TensorDescriptor(DataType::UINT8, {n}), stream, 0, 3);
    Tensor bools = Tensor::randoms(gpu(1), TensorDescriptor(DataType::BOOLEAN, {n}), stream, 50, 60);
    // Equal bounds are allowed and must give exactly that value in every element.
    Tensor equal = Tensor::randoms(gpu(1), TensorDescriptor(DataType::FP32, {n + 3}), stream, 3, 3);
    Tensor e4m3 = Tensor::randoms(gpu(1), TensorDescriptor(DataType::FP8_E4M3, {n}), stream, 0, 1000);
    Tensor e5m2 = Tensor::randoms(gpu(1), TensorDescriptor(DataType::FP8_E5M2, {n}), stream, 0, 100000);
    Tensor halves = Tensor::randoms(gpu(1), TensorDescriptor(DataType::FP16, {n}), stream, -1, 1);
    EXPECT_EQ(activeDevice(), 2);
    stream.synchronize();
    EXPECT_EQ(distinctValues<int32_t>(int32s, n), (std::set<int32_t>{-3, -2, -1, 0, 1, 2, 3}));
    EXPECT_EQ(distinctValues<uint8_t>(uint8s, n), (std::set<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(distinctValues<uint8_t>(bools, n), (std::set<uint8_t>{0, 1}));
    EXPECT_EQ(distinctValues<float>(equal, n + 3), (std::set<float>{3.0f}));
    const std::set<uint8_t> e4m3Codes = distinctValues<uint8_t>(e4m3, n);
    // Codes up to 0x7E are the non-negative finite values. Draws above 448 must saturate to 0x7E
    // and never become 0x7F, which is NaN.
    EXPECT_TRUE(std::all_of(e4m3Codes.begin(), e4m3Codes.end(), [](uint8_t c) { return c <= 0x7E; }));
    EXPECT_TRUE(e4m3Codes.count(0x7E));
    const std::set<uint8_t> e5m2Codes = distinctValues<uint8_t>(e5m2, n);
    EXPECT_TRUE(e5m2Codes.count(0x7C));  // 61440 and above
    // 0x7C is infinity, which large draws may reach; the codes above it would be NaN or negative
    // values.
    EXPECT_TRUE(std::all_of(e5m2Codes.begin(), e5m2Codes.end(), [](uint8_t c) { return c <= 0x7C; }));
    for (uint16_t h : allocationElements<uint16_t>(halves, n)) {
        const float f = __half2float(__ushort_as_half(h));
        ASSERT_TRUE(f >= -1.0f && f <= 1.0f) << f;
    }
    // Fresh seeds: a second fill differs.
    const std::vector<uint16_t> first = allocationElements<uint16_t>(halves, n);
    halves.fillRandom(-1, 1, stream);
    stream.synchronize();
    // The bounds are unchanged, so only a new seed can make the contents differ.
    EXPECT_NE(allocationElements<uint16_t>(halves, n), first);
}

TEST_F(TensorTest, IdentityMatrices) {
    Stream stream(0);
    Tensor host3 = Tensor::identityMatrix(3, host(), DataType::FP32, stream);
    Tensor hostBf16 = Tensor::identityMatrix(3, host(), DataType::BF16, stream);
    stream.synchronize();
    EXPECT_EQ(allocationElements<float>(host3, 9), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    // 0x3F80 is 1.0 in BF16, the upper half of the FP32 pattern 0x3F800000.
    EXPECT_EQ(allocationElements<uint16_t>(hostBf16, 9), (std::vector<uint16_t>{0x3F80, 0, 0, 0, 0x3F80, 0, 0, 0, 0x3F80}));
    for (DataType type : allTypes) {
        Tensor identity = Tensor::identityMatrix(3, gpu(0), type, stream);
        stream.synchronize();
        const uint64_t one = expectedFillBits(type, 1.0);
        // In a 3 by 3 matrix stored densely, the diagonal is at elements 0, 4 and 8.
        EXPECT_EQ(elementBits(identity, 0, 9), (std::vector<uint64_t>{one, 0, 0, 0, one, 0, 0, 0, one}))
            << TensorDescriptor::getElementTypeName(type);
    }
    Tensor large = Tensor::identityMatrix(300, gpu(0), DataType::UINT8, stream);
    stream.synchronize();
    const std::vector<uint8_t> bytes = allocationElements<uint8_t>(large, 90000);
    size_t wrong = 0;
    // Diagonal elements of a 300 by 300 matrix are 301 apart: one row plus one column. The last is
    // 299 * 301 = 89999, the final element.
    for (size_t i = 0; i < bytes.size(); ++i)
        wrong += bytes[i] != (i % 301 == 0 ? 1 : 0);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(bytes[89999], 1);
}

TEST_F(TensorTest, FillChecks) {
    Stream stream(0);
    Tensor hostTensor(host(), TensorDescriptor(DataType::FP32, {4}));
    // The kernel launchers are called directly here, because a fill on a host tensor would not be
    // expected to reach them.
    EXPECT_TRUE(isFailedCheck(
        thrownText([&] { hostTensor.launchFillValueGpuKernel<float>(1.0f, hostTensor.getMemPtr<float>(), 4, 0, stream); }),
        "getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { hostTensor.fillGpuIdentityMatrixOnes(stream); }),
                              "getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU"));
    // The rejected launches must not leave another device current.
    EXPECT_EQ(activeDevice(), 0);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Tensor().fill(1.0, stream); }), "!uninitialized()"));
    Tensor grid(gpu(0), TensorDescriptor(DataType::FP32, {4, 5}));
    // The view takes 3 of the 5 columns in each row, leaving gaps of two elements. A fill that
    // treated its 12 elements as one run would overwrite the columns outside the view.
    const std::string text = thrownText([&] { grid.aliasView({4, 3}, {5, 1}, 0).fill(1.0, stream); });
    EXPECT_TRUE(VexaTest::startsWith(text, "Tensor::fill requires a tensor whose elements are dense")) << text;
    // A broadcast view would write far past its allocation.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { grid.aliasView({1000}, {0}, 2).fillZero(stream); }),
                                     "Tensor::fill requires"));
    // A NaN or infinite bound would fill the tensor with NaN.
    const double inf = std::numeric_limits<double>::infinity();
    // Host and GPU tensors must both refuse these bounds, whether the bad one is the lower or the
    // upper.
    for (const Tensor &target : {hostTensor, Tensor(gpu(0), TensorDescriptor(DataType::FP32, {4}))})
        for (const auto &[low, high] : {std::pair{std::nan(""), 1.0}, std::pair{0.0, inf}, std::pair{-inf, 0.0}})
            EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { Tensor(target).fillRandom(low, high, stream); }),
                                             "Tensor::fillRandom requires finite bounds, got ["));
    Tensor zeros = Tensor::zeros(gpu(0), TensorDescriptor(DataType::INT64, {3}), stream);
    stream.synchronize();
    EXPECT_EQ(allocationElements<int64_t>(zeros, 3), (std::vector<int64_t>{0, 0, 0}));
}

}  // namespace
}  // namespace TensorCopyTest
