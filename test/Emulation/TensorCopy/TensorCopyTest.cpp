// Tensor copies and transfers: every route, converting copies, view offsets, the stream checks, the
// refusals and the section transfers.
#include "TensorCopyTestSupport.h"

#include "Utilities/TensorOperations/Copy/StridedCopy.h"

#include <cmath>
#include <functional>
#include <numeric>

namespace TensorCopyTest {
namespace {

using VexaEmulation::callCount;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Returns n consecutive values from start, so iota(3, 1.0f) is 1, 2, 3. The numbers used here are
// small enough for float to hold exactly, which allows comparison with ==.
std::vector<float> iota(size_t n, float start) {
    std::vector<float> values(n);
    std::iota(values.begin(), values.end(), start);
    return values;
}

// One source and destination pair, the GPU whose stream carries the copy, and the CUDA entry point
// that must be called exactly once for it.
struct Route {
    const char *name;
    TensorPlacement source;
    TensorPlacement dest;
    int streamGpu;
    const char *call;
};

// Each route moves the flat elements into a destination view at an element offset, and no byte of
// the destination's allocation outside the view changes.
TEST_F(TensorTest, EveryRouteCopiesIntoOffsetViewsWithinTheirBytes) {
    // Host to host takes a stream of any GPU, here GPU 2, so these tests need at least three
    // devices. The peer route uses the source's stream; the destination's is tried in
    // StreamsMustBelongToAGpuOfTheCopy.
    const Route routes[] = {{"host to host", host(), host(), 2, "cudaMemcpyAsync"},
                            {"host to GPU", host(), gpu(1), 1, "cudaMemcpyAsync"},
                            {"GPU to host", gpu(1), host(), 1, "cudaMemcpyAsync"},
                            {"GPU to same GPU", gpu(0), gpu(0), 0, "cudaMemcpyAsync"},
                            {"GPU to other GPU", gpu(0), gpu(1), 0, "cudaMemcpyPeerAsync"}};
    // Elements left free on each side of the destination view, filled with -9 to reveal writes
    // outside it.
    constexpr size_t guard = 5;
    for (const Route &route : routes) {
        for (size_t n : {size_t(1), size_t(7), size_t(65), size_t(257)}) {
            // Three more elements than are copied, because the source view starts at element 3.
            Tensor source(route.source, TensorDescriptor(DataType::FP32, {n + 3}));
            writeElements(source, iota(n + 3, 1.0f));
            Tensor dest(route.dest, TensorDescriptor(DataType::FP32, {n + 2 * guard}));
            writeElements(dest, std::vector<float>(n + 2 * guard, -9.0f));
            Stream stream(route.streamGpu);
            // Reset after the tensors are filled, so that the count below covers the copy alone.
            VexaEmulation::resetCallCounts();
            Tensor destView = dest.aliasView({n}, {1}, guard);
            destView.copyFromAsync(source.aliasView({n}, {1}, 3), stream);
            EXPECT_EQ(callCount(route.call), 1u) << route.name;
            stream.synchronize();
            std::vector<float> expected(n + 2 * guard, -9.0f);
            // Element i of the source view is element 3 + i of the tensor, whose value is 1 + 3 +
            // i.
            for (size_t i = 0; i < n; ++i)
                expected[guard + i] = static_cast<float>(4 + i);
            EXPECT_EQ(allocationElements<float>(dest, n + 2 * guard), expected) << route.name << ", " << n;
        }
    }
}

// Source and destination are the same memory here: the tensor itself, a second handle to it, and a
// flat view of its 6 elements. Such copies end without a transfer, so they must not reach the
// overlap refusal either.
TEST_F(TensorTest, CopiesOntoTheSameElementsEnqueueNothing) {
    Tensor tensor(gpu(0), TensorDescriptor(DataType::FP32, {2, 3}));
    Stream stream(0);
    tensor.copyFromAsync(tensor, stream);
    tensor.copyFromAsync(Tensor(tensor), stream);
    tensor.aliasView({6}, {1}, 0).copyFromAsync(tensor, stream);
    EXPECT_EQ(callCount("cudaMemcpyAsync"), 0u);
    // The stream check of the outer call still applies.
    EXPECT_TRUE(VexaTest::contains(thrownText([&] { tensor.copyFromAsync(tensor, Stream(2)); }),
                                   "stream.getGpuNum() == devicesInvolved[0]"));
}

TEST_F(TensorTest, OtherRegionsOfOneAllocationAreCopiedUnlessTheyOverlap) {
    Tensor tensor(host(), TensorDescriptor(DataType::INT32, {10}));
    std::vector<int32_t> values(10);
    std::iota(values.begin(), values.end(), 0);
    writeElements(tensor, values);
    Stream stream(0);
    // Elements 1 to 3 go to 7 to 9. The regions share an allocation but no element, which is
    // allowed.
    tensor.aliasView({3}, {1}, 7).copyFromAsync(tensor.aliasView({3}, {1}, 1), stream);
    stream.synchronize();
    EXPECT_EQ(allocationElements<int32_t>(tensor, 10), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 1, 2, 3}));
    // Elements 2 and 3 belong to both regions, so the result would depend on the order in which
    // they were copied.
    EXPECT_EQ(thrownText([&] { tensor.aliasView({3}, {1}, 2).copyFromAsync(tensor.aliasView({3}, {1}, 1), stream); }),
              "Tensor::copyFromAsync refuses a copy between overlapping regions of one allocation.");
}

// Only the number of elements counts: {2, 3} fills {6} in row-major order, while 6 elements into 7
// are refused.
TEST_F(TensorTest, ElementCountsMustAgreeWhileDimensionsMayDiffer) {
    Stream stream(0);
    Tensor source(host(), TensorDescriptor(DataType::FP32, {2, 3}));
    writeElements(source, iota(6, 0.5f));
    Tensor flat(host(), TensorDescriptor(DataType::FP32, {6}));
    flat.copyFromAsync(source, stream);
    stream.synchronize();
    EXPECT_EQ(allocationElements<float>(flat, 6), iota(6, 0.5f));

    Tensor seven(host(), TensorDescriptor(DataType::FP32, {7}));
    // The mismatch prints both shapes to stdout before it throws, so the capture has to surround
    // the throwing call.
    testing::internal::CaptureStdout();
    const std::string text = thrownText([&] { seven.copyFromAsync(source, stream); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: total number of elements does not match when copying tensors.\n source dimensions [2, 3]\n dest "
              "dimensions [7]\n");
    EXPECT_TRUE(isFailedCheck(text, "sourceDescriptor.getTotalNumElements() == destDescriptor.getTotalNumElements()"));
}

TEST_F(TensorTest, StreamsMustBelongToAGpuOfTheCopy) {
    Tensor gpu0(gpu(0), TensorDescriptor(DataType::FP32, {4}));
    Tensor gpu1(gpu(1), TensorDescriptor(DataType::FP32, {4}));
    Tensor hostTensor(host(), TensorDescriptor(DataType::FP32, {4}));
    Tensor otherHost(host(), TensorDescriptor(DataType::FP32, {4}));
    const char *check = "stream.getGpuNum() == devicesInvolved[0] || (devicesInvolved.size() == 2 && stream.getGpuNum() "
                        "== devicesInvolved[1])";
    // GPU 2 is neither the source nor the destination of this copy.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { gpu1.copyFromAsync(gpu0, Stream(2)); }), check));
    // A copy between host and GPU involves a single device, GPU 1, so a stream of GPU 0 is refused
    // even though the other side is on the host.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { hostTensor.copyFromAsync(gpu1, Stream(0)); }), check));
    EXPECT_EQ(callCount("cudaMemcpyAsync") + callCount("cudaMemcpyPeerAsync"), 0u);
    // Accepted: the destination's GPU for a peer copy; any GPU for host to host, which runs with GPU 0
    // active and leaves the caller's device active.
    Stream stream1(1);
    gpu1.copyFromAsync(gpu0, stream1);
    // Device 2 is made active because the copy runs with GPU 0 active; starting from 0, a missing
    // restore would not be seen.
    ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
    Stream stream2(2);
    otherHost.copyFromAsync(hostTensor, stream2);
    EXPECT_EQ(activeDevice(), 2);
    // Waits for both copies, so none is still pending when the tensors go out of scope.
    stream1.synchronize();
    stream2.synchronize();
}

TEST_F(TensorTest, ConvertingCopies) {
    Stream stream0(0);
    // Same placement: converted directly, nothing transferred.
    Tensor int8s(host(), TensorDescriptor(DataType::INT8, {5}));
    // Includes both ends of the int8 range; float represents each of these values exactly.
    writeElements<int8_t>(int8s, {-128, -1, 0, 1, 127});
    Tensor floats(host(), TensorDescriptor(DataType::FP32, {5}));
    floats.copyFromAsync(int8s, stream0);
    stream0.synchronize();
    EXPECT_EQ(callCount("cudaMemcpyAsync"), 0u);
    EXPECT_EQ(allocationElements<float>(floats, 5), (std::vector<float>{-128, -1, 0, 1, 127}));

    // Host fp16 into GPU fp32: the halves land at the start of the destination and widen in place.
    Tensor halves(host(), TensorDescriptor(DataType::FP16, {3}));
    // IEEE half-precision bit patterns for 1, -2 and infinity. Widening in place depends on order:
    // the halves take bytes 0 to 5, and writing float 0 covers bytes 0 to 3, which still hold half
    // 1.
    writeElements<uint16_t>(halves, {0x3C00, 0xC000, 0x7C00});
    Tensor gpuFloats(gpu(1), TensorDescriptor(DataType::FP32, {3}));
    Stream stream1(1);
    gpuFloats.copyFromAsync(halves, stream1);
    stream1.synchronize();
    EXPECT_EQ(allocationElements<float>(gpuFloats, 3), (std::vector<float>{1.0f, -2.0f, INFINITY}));

    // GPU fp16 into host fp64 at an element offset: staged and widened in the host view.
    Tensor gpuHalves(gpu(1), TensorDescriptor(DataType::FP16, {2}));
    // The bit patterns of 0.5 and 3.0 in half precision.
    writeElements<uint16_t>(gpuHalves, {0x3800, 0x4200});
    Tensor doubles(host(), TensorDescriptor(DataType::FP64, {4}));
    writeElements<double>(doubles, {9, 9, 9, 9});
    // The view covers doubles 1 and 2, so the staged halves and the widened values must leave the
    // 9 on either side alone.
    doubles.aliasView({2}, {1}, 1).copyFromAsync(gpuHalves, stream1);
    stream1.synchronize();
    EXPECT_EQ(allocationElements<double>(doubles, 4), (std::vector<double>{9, 0.5, 3.0, 9}));

    // Narrower destination across placements: refused before anything is enqueued.
    VexaEmulation::resetCallCounts();
    // Five FP32 values take 20 bytes but this payload has 10, so the unconverted source could not
    // be staged in the destination as in the widening cases.
    Tensor gpuHalvesOut(gpu(0), TensorDescriptor(DataType::FP16, {5}));
    EXPECT_EQ(thrownText([&] { gpuHalvesOut.copyFromAsync(floats, stream0); }),
              "Tensor::copyFromAsync refuses preserving cross-placement copies where the destination data type is "
              "smaller than the source data type because that requires a hidden temporary; use an explicit staging "
              "buffer (fast) or a temporary (slow) when this path is intended");
    EXPECT_EQ(callCount("cudaMemcpyAsync"), 0u);

    // Across GPUs the stream must be the destination's.
    Tensor gpu0Halves(gpu(0), TensorDescriptor(DataType::FP16, {2}));
    Tensor gpu1Floats(gpu(1), TensorDescriptor(DataType::FP32, {2}));
    // This is stricter than a plain peer copy, which accepts the stream of the source's GPU as
    // well.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { gpu1Floats.copyFromAsync(gpu0Halves, stream0); }),
                              "placement.getDeviceNum() == copyStream.getGpuNum()"));
}

TEST_F(TensorTest, StridedViewsAreRefused) {
    Tensor tensor(host(), TensorDescriptor(DataType::FP32, {4, 5}));
    Tensor dest(host(), TensorDescriptor(DataType::FP32, {12}));
    Stream stream(0);
    // The view has 12 elements like the destination, so the count agrees and only the gaps between
    // its rows are at fault.
    const std::string text = thrownText([&] { dest.copyFromAsync(tensor.aliasView({4, 3}, {5, 1}, 0), stream); });
    EXPECT_TRUE(VexaTest::startsWith(text, "Tensor::copyFromAsync requires a tensor whose elements are dense")) << text;
    // Size-1 dimensions may carry any stride.
    Tensor row(host(), TensorDescriptor(DataType::FP32, {5}));
    // Stride 99 is only ever multiplied by index 0, so the view reads elements 5 to 9, the second
    // row, without a gap.
    row.copyFromAsync(tensor.aliasView({1, 5}, {99, 1}, 5), stream);
    stream.synchronize();
}

TEST_F(TensorTest, FailedTransfersThrowTheCudaTextAndRestoreTheDevice) {
    Tensor source(host(), TensorDescriptor(DataType::FP32, {4}));
    Tensor dest(gpu(1), TensorDescriptor(DataType::FP32, {4}));
    Stream stream(1);
    VexaEmulation::injectFailure("cudaMemcpyAsync", cudaErrorInvalidValue);
    const std::string text = thrownText([&] { dest.copyFromAsync(source, stream); });
    // The message quotes the source text of the failing call, so renaming an argument in the
    // implementation changes what is expected here.
    EXPECT_TRUE(VexaTest::isStatusFailure(text, "cudaMemcpyAsync(destMem, sourceMem, sourceDescriptor.getArraySizeInBytes(), "
                                                "cudaMemcpyHostToDevice, copyStream.getStream())"))
        << text;
    EXPECT_TRUE(VexaTest::contains(text, "cudaErrorInvalidValue (1): ")) << text;
    // The copy targets GPU 1, so the caller's device 0 must come back even though the transfer
    // threw.
    EXPECT_EQ(activeDevice(), 0);
    (void)cudaGetLastError();
}

TEST_F(TensorTest, RefusedFillsPeerAndPitchedCopiesThrowTheCudaTextAndRestoreTheDevice) {
    Tensor onFirst(gpu(0), TensorDescriptor(DataType::FP32, {4, 8}));
    Tensor onSecond(gpu(1), TensorDescriptor(DataType::FP32, {4, 8}));
    Tensor rows(gpu(1), TensorDescriptor(DataType::FP32, {4, 3}));
    Stream stream(1);
    // One entry point to fail, the status it returns, and the operation that reaches it. The
    // operation is stored as a callable because each case runs it twice.
    struct Case {
        const char *entryPoint;
        cudaError_t status;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"cudaMemsetAsync", cudaErrorInvalidValue, [&] { onSecond.memsetAsync(stream, 0, 32); }},
        {"cudaMemcpyPeerAsync", cudaErrorPeerAccessNotEnabled, [&] { onSecond.copyFromAsync(onFirst, stream); }},
        // Rows of 3 elements 8 apart: one pitched copy.
        {"cudaMemcpy2DAsync", cudaErrorInvalidPitchValue,
         [&] { materializeTensorViewAsync(onSecond.aliasView({4, 3}, {8, 1}, 0), rows, stream); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entryPoint);
        VexaEmulation::injectFailure(c.entryPoint, c.status);
        const std::string text = thrownText(c.call);
        EXPECT_TRUE(VexaTest::contains(text, std::string(": ") + c.entryPoint + "(")) << text;
        EXPECT_TRUE(VexaTest::contains(text, std::string(" failed with ") + cudaGetErrorName(c.status))) << text;
        EXPECT_EQ(activeDevice(), 0);
        // Unlike a failed GPU allocation, these failures leave the CUDA error pending. Reading it
        // also clears it, so the next case starts without it.
        EXPECT_EQ(cudaGetLastError(), c.status);
        // The repeat must succeed, which shows that the refused call left the tensors and the
        // stream usable.
        c.call();  // the failure was one-shot
    }
    // The repeated operations are still asynchronous, so they are waited for before their tensors
    // are destroyed.
    stream.synchronize();
}

// Both section calls take source offset, destination offset and size, in that order and in bytes
// whatever the data type. They are called on the host tensor, which is the source of an upload and
// the destination of a download.
TEST_F(TensorTest, SectionTransfers) {
    Tensor hostTensor(host(), TensorDescriptor(DataType::UINT8, {16}));
    std::vector<uint8_t> bytes(16);
    std::iota(bytes.begin(), bytes.end(), 1);
    writeElements(hostTensor, bytes);
    Tensor gpuTensor(gpu(1), TensorDescriptor(DataType::FP32, {4}));
    writeElements(gpuTensor, std::vector<uint8_t>(16, 0));
    Stream stream(1);
    hostTensor.uploadSection(gpuTensor, stream, 10, 4, 6);  // source offset + size = 16: fits exactly
    stream.synchronize();
    // Host bytes 10 to 15 hold 11 to 16 and arrive at GPU bytes 4 to 9. The tensor is FP32, but
    // the offsets are not scaled by 4.
    EXPECT_EQ(allocationElements<uint8_t>(gpuTensor, 16),
              (std::vector<uint8_t>{0, 0, 0, 0, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0, 0, 0}));
    Tensor back(host(), TensorDescriptor(DataType::UINT8, {8}));
    writeElements(back, std::vector<uint8_t>(8, 0));
    // Fetches GPU bytes 4 to 9 back into host bytes 1 to 6, so the first and last byte of the 8
    // stay 0.
    back.downloadSection(gpuTensor, stream, 4, 1, 6);
    stream.synchronize();
    EXPECT_EQ(allocationElements<uint8_t>(back, 8), (std::vector<uint8_t>{0, 11, 12, 13, 14, 15, 16, 0}));

    // From here on only refused calls follow, so the count at the end must still be zero.
    VexaEmulation::resetCallCounts();
    // One byte too far: 11 + 6 = 17 exceeds the 16 bytes of the source.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { hostTensor.uploadSection(gpuTensor, stream, 11, 4, 6); }),
                              "sourceOffset + sizeBytes <= sourceArraySizeBytes"));
    // Offsets that would wrap around are refused, not wrapped into range.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { hostTensor.uploadSection(gpuTensor, stream, UINT64_MAX, 0, 2); }),
                              "sourceOffset + sizeBytes <= sourceArraySizeBytes"));
    // Both ranges are out of bounds here, and an upload names the source first. The destination
    // sum would wrap, as 2 + UINT64_MAX comes out as 1.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { hostTensor.uploadSection(gpuTensor, stream, 0, 2, UINT64_MAX); }),
                              "sourceOffset + sizeBytes <= sourceArraySizeBytes"));
    // In 64 bits, UINT64_MAX - 1 + 4 wraps to 2, which a plain sum would accept as lying within 16
    // bytes.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { hostTensor.uploadSection(gpuTensor, stream, 0, UINT64_MAX - 1, 4); }),
                              "destOffset + sizeBytes <= destArraySizeBytes"));
    // Both ranges too large: the destination is reported first.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { back.downloadSection(gpuTensor, stream, 100, 100, 9); }),
                              "destOffset + sizeBytes <= destArraySizeBytes"));
    // The destination range 0 to 1 fits into 8 bytes, so the check moves on to the source, where
    // 15 + 2 = 17 exceeds 16.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { back.downloadSection(gpuTensor, stream, 15, 0, 2); }),
                              "sourceOffset + sizeBytes <= sourceArraySizeBytes"));
    // Each side in the wrong place, or a stream of another GPU: a sentence, not the copy engine's error.
    Stream otherGpuStream(0);
    Tensor otherHost(host(), TensorDescriptor(DataType::UINT8, {16}));
    // One byte at offset 0 fits on both sides, which leaves the stream's GPU as the only reason
    // for the refusal.
    EXPECT_EQ(thrownText([&] { hostTensor.uploadSection(gpuTensor, otherGpuStream, 0, 0, 1); }),
              "Tensor::uploadSection copies between a host tensor and a tensor on the stream's GPU 0, but the host side "
              "is on the host and the GPU side on GPU 1.");
    EXPECT_EQ(thrownText([&] { hostTensor.uploadSection(otherHost, stream, 0, 0, 1); }),
              "Tensor::uploadSection copies between a host tensor and a tensor on the stream's GPU 1, but the host side "
              "is on the host and the GPU side on the host.");
    // The GPU tensor stands on the host side of the call, so here the host side is the wrong one
    // while the GPU side matches the stream.
    EXPECT_EQ(thrownText([&] { gpuTensor.downloadSection(gpuTensor, stream, 0, 0, 1); }),
              "Tensor::downloadSection copies between a host tensor and a tensor on the stream's GPU 1, but the host "
              "side is on GPU 1 and the GPU side on GPU 1.");
    // Every refusal since the reset came before anything was enqueued.
    EXPECT_EQ(callCount("cudaMemcpyAsync"), 0u);
}

}  // namespace
}  // namespace TensorCopyTest
