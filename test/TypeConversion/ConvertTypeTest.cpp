// The conversion entry points: stream order, the checks of both forms, failures of the host function
// surfacing through the stream, tensor lifetime, and the GPU path's synchronous checks (its rules and
// launches: GpuRulesTest.cpp, GpuLaunchTest.cpp).
#include "ConversionTestSupport.h"
#include "Support/ThrownText.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <vector>

namespace ConversionTest {
namespace {

using D = DataType;
using VexaImplementation::HostFunctionArgsBase;
using VexaImplementation::Stream;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;
using VexaImplementation::TypeConverter;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

TensorPlacement host() { return TensorPlacement(TensorPlacement::MemDevices::CPU, 0); }
TensorPlacement gpu(int n) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

// Starts at -1 so that a failed query cannot pass for a real device number.
int activeDevice() {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
}

/// Holds a stream's later work until released, to show what a conversion keeps alive.
struct GateArgs : HostFunctionArgsBase {
    std::shared_future<void> open;
    // Blocks the stream's callback until the promise is fulfilled, so a test has to call set_value
    // before synchronize or both wait forever.
    static void run(void *data) { static_cast<GateArgs *>(data)->open.wait(); }
};

class ConvertType : public testing::Test {
   protected:
    // Waits until the cleanup queue is empty, so that host function arguments of one test are not
    // still pending when the next begins.
    void TearDown() override { VexaImplementation::HostFunctionCleanupQueue::instance().waitForEmpty(); }
};

TEST_F(ConvertType, PointerFormOnTheHostRunsInStreamOrderOnAnyGpusStream) {
    // The stream belongs to GPU 1 while the conversion asks for device -1, the host, which is
    // accepted with a stream of whichever GPU.
    Stream stream(1);
    std::vector<float> source = {1.0f, -2.5f, 65520.0f, 3.0f};
    std::vector<uint16_t> dest(4, 0);
    std::promise<void> gate;
    auto gateArgs = std::make_unique<GateArgs>();
    gateArgs->open = gate.get_future().share();
    stream.enqueueHostFunction(&GateArgs::run, gateArgs);
    // This form takes raw pointers, so both vectors have to outlive the synchronize below.
    TypeConverter::convertType(source.data(), dest.data(), D::FP32, D::FP16, 4, stream, -1);
    // Nothing has run yet: the conversion waits for the earlier host function.
    EXPECT_EQ(dest, std::vector<uint16_t>(4, 0));
    gate.set_value();
    stream.synchronize();
    // 65520 is the first value that rounds to fp16 infinity, 0x7C00; the other three are exact.
    EXPECT_EQ(dest, (std::vector<uint16_t>{0x3C00, 0xC100, 0x7C00, 0x4200}));
}

TEST_F(ConvertType, PointerFormChecksBeforeEnqueueing) {
    Stream stream(0);
    float source = 1.0f;
    int32_t dest = 0;
    // The count is zero here and the call still fails, so the type check comes before the early
    // return for empty conversions.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { TypeConverter::convertType(&source, &dest, D::FP32, D::FP32, 0, stream, -1); }),
                              "sourceDataType != destDataType"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { TypeConverter::convertType(&source, &dest, D::FP32, D::INT32, -1, stream, -1); }),
                              "numElements >= 0"));
    // Zero elements enqueue nothing and check nothing further, not even the device number.
    EXPECT_EQ(thrownText([&] { TypeConverter::convertType(&source, &dest, D::FP32, D::INT32, 0, stream, 1); }),
              "<no exception>");
    // With a stream on GPU 0, -2 is neither the host nor the stream's GPU, and 1 is a different
    // GPU.
    for (int deviceNum : {-2, 1})
        EXPECT_TRUE(isFailedCheck(
            thrownText([&] { TypeConverter::convertType(&source, &dest, D::FP32, D::INT32, 1, stream, deviceNum); }),
            "stream.getGpuNum() == deviceNum"));
    // Had one of the refused calls enqueued its work after all, the conversion would have written
    // 1 to dest by now.
    stream.synchronize();
    EXPECT_EQ(dest, 0);
}

TEST_F(ConvertType, HostFunctionFailuresSurfaceThroughTheStreamAndLeaveTheDestination) {
    Stream stream(0);
    std::vector<float> source(8, 2.0f);
    std::vector<int32_t> dest(8, -7);
    // TF32 is not refused by the call itself, which would throw outside thrownText here; the
    // failure arises when the host function runs and is rethrown by synchronize.
    TypeConverter::convertType(source.data(), dest.data(), D::TF32, D::INT32, 8, stream, -1);
    std::string text = thrownText([&] { stream.synchronize(); });
    EXPECT_TRUE(VexaTest::contains(text, "unreachable") && VexaTest::contains(text, "cpuConvertType")) << text;
    EXPECT_EQ(dest, std::vector<int32_t>(8, -7));
    // Overlapping distinct buffers fail on the callback thread too, before anything is written.
    int32_t *overlapping = reinterpret_cast<int32_t *>(reinterpret_cast<char *>(source.data()) + 2);
    // Two elements read bytes 0 to 7 of the source buffer and would write bytes 2 to 9. The same
    // stream is used again, so an earlier failure must not stick to it.
    TypeConverter::convertType(source.data(), overlapping, D::FP32, D::INT32, 2, stream, -1);
    text = thrownText([&] { stream.synchronize(); });
    EXPECT_TRUE(isFailedCheck(text, "sourceEnd < destStart || sourceStart > destEnd")) << text;
    // The destination lies inside the source vector, so unchanged floats prove that nothing was
    // written.
    EXPECT_EQ(source, std::vector<float>(8, 2.0f));
}

TEST_F(ConvertType, TensorFormChecksItsTensors) {
    Stream stream(0);
    Tensor hostFloats(host(), TensorDescriptor(D::FP32, {4}));
    Tensor hostHalves(host(), TensorDescriptor(D::FP16, {4}));
    Tensor gpuHalves(gpu(0), TensorDescriptor(D::FP16, {4}));
    // Returns the text of the exception, so that each case can name the check expected to fail.
    // The first failing check decides the text, which makes the order of the checks part of what
    // is tested.
    auto convert = [&](Tensor source, Tensor dest, D from, D to, int64_t n) {
        return thrownText([&] { TypeConverter::convertType(source, dest, from, to, n, stream); });
    };
    EXPECT_TRUE(isFailedCheck(convert(hostFloats, hostHalves, D::FP32, D::FP32, 4), "sourceDataType != destDataType"));
    EXPECT_TRUE(isFailedCheck(convert(Tensor(), gpuHalves, D::FP32, D::FP16, 4), "source.isInitialized()"));
    EXPECT_TRUE(isFailedCheck(convert(hostFloats, Tensor(), D::FP32, D::FP16, 4), "dest.isInitialized()"));
    EXPECT_TRUE(isFailedCheck(convert(gpuHalves, hostFloats, D::FP16, D::FP32, 4),
                              "source.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU"));
    // Either tensor on a GPU is refused, even though gpu(0) matches the stream's device: this form
    // is for host tensors.
    EXPECT_TRUE(isFailedCheck(convert(hostFloats, gpuHalves, D::FP32, D::FP16, 4),
                              "dest.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU"));
    EXPECT_TRUE(isFailedCheck(convert(hostFloats, hostHalves, D::FP32, D::FP16, -1), "numElements >= 0"));
    // A count beyond either tensor is refused instead of running off its end.
    EXPECT_TRUE(isFailedCheck(convert(hostFloats, hostHalves, D::FP32, D::FP16, 5),
                              "elementsFitTensor(source, sourceDataType, numElements)"));
    // Four fp16 elements fit the source exactly, but four fp64 elements need 32 bytes and the
    // destination has 16, so only the destination check can fail.
    EXPECT_TRUE(isFailedCheck(convert(hostHalves, hostFloats, D::FP16, D::FP64, 4),
                              "elementsFitTensor(dest, destDataType, numElements)"));
    stream.synchronize();
}

TEST_F(ConvertType, TensorFormKeepsTheTensorsAliveAndHonoursViewOffsets) {
    Stream stream(0);
    std::promise<void> gate;
    auto gateArgs = std::make_unique<GateArgs>();
    gateArgs->open = gate.get_future().share();
    Tensor result(host(), TensorDescriptor(D::INT32, {6}));
    // The -1 filler shows afterwards which elements were written.
    std::fill_n(result.getMemPtr<int32_t>(), 6, -1);
    {
        Tensor source(host(), TensorDescriptor(D::FP64, {8}));
        // The fraction .75 tells truncation from rounding: element 2 holds 2.75 and must become 2.
        for (int i = 0; i < 8; ++i)
            source.getMemPtr<double>()[i] = i + 0.75;
        Tensor dest(host(), TensorDescriptor(D::INT32, {6}));
        std::fill_n(dest.getMemPtr<int32_t>(), 6, -1);
        stream.enqueueHostFunction(&GateArgs::run, gateArgs);
        // Elements 2..5 of the source into elements 1..4 of the destination.
        TypeConverter::convertType(source.aliasView({4}, {1}, 2), dest.aliasView({4}, {1}, 1), D::FP64, D::INT32, 4,
                                   stream);
        // Queued behind the conversion on the same stream, so it copies the converted data into
        // the one tensor that is still reachable after the block.
        result.copyFromAsync(dest, stream);
    }  // the caller's handles are gone before the conversion runs
    // Opening the gate only after the block has ended makes the conversion run when the views and
    // the caller's tensors are already destroyed; the queued work has to hold the memory itself.
    gate.set_value();
    stream.synchronize();
    // Source elements 2 to 5 arrive at positions 1 to 4, and both ends keep the filler, so neither
    // view offset was lost.
    EXPECT_EQ(std::vector<int32_t>(result.getMemPtr<int32_t>(), result.getMemPtr<int32_t>() + 6),
              (std::vector<int32_t>{-1, 2, 3, 4, 5, -1}));
}

TEST_F(ConvertType, TensorFormConvertsInPlace) {
    Stream stream(0);
    Tensor tensor(host(), TensorDescriptor(D::FP64, {5}));
    // The five int8 values are packed into the first five bytes of a 40-byte buffer. Writing the
    // first double covers all of them, so a plain ascending loop would destroy values 1 to 4
    // before reading them.
    int8_t *bytes = reinterpret_cast<int8_t *>(tensor.getMemPtr<double>());
    const int8_t values[5] = {-128, -1, 0, 7, 127};
    std::memcpy(bytes, values, 5);
    // An identical start is allowed, unlike a partial overlap. The element types come from the
    // arguments: the tensor is described as FP64 while it holds INT8 data.
    TypeConverter::convertType(tensor, tensor, D::INT8, D::FP64, 5, stream);
    stream.synchronize();
    EXPECT_EQ(std::vector<double>(tensor.getMemPtr<double>(), tensor.getMemPtr<double>() + 5),
              (std::vector<double>{-128, -1, 0, 7, 127}));
}

TEST_F(ConvertType, GpuPathChecksSynchronouslyAndRestoresTheActiveDevice) {
    Stream stream(1);
    // The active device differs from the stream's GPU 1, so a missing restore would show in
    // activeDevice.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    Tensor memory(gpu(1), TensorDescriptor(D::FP32, {16}));
    char *base = static_cast<char *>(memory.getMemPtr<void>());
    // Four floats take bytes 0 to 15 and the destination starts at byte 2. The error comes from
    // the call itself, without a synchronize, and the device must be restored on this path too.
    EXPECT_TRUE(isFailedCheck(
        thrownText([&] { TypeConverter::gpuConvertType(base, base + 2, D::FP32, D::INT16, 4, stream); }),
        "sourceEnd < destStart || sourceStart > destEnd"));
    EXPECT_EQ(activeDevice(), 0);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { TypeConverter::gpuConvertType(base, base, D::FP32, D::INT16, -1, stream); }),
                              "numElements >= 0"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { TypeConverter::gpuConvertType(base, base, D::FP32, D::FP32, 4, stream); }),
                              "!(is_same<FROM_TYPE, TO_TYPE>::value)"));
    // TF32 is refused on either side. The destination at byte 32 is clear of the source, so the
    // overlap check cannot be what fails.
    for (auto [from, to] : {std::pair{D::TF32, D::FP32}, std::pair{D::FP32, D::TF32}}) {
        const std::string text = thrownText([&] { TypeConverter::gpuConvertType(base, base + 32, from, to, 4, stream); });
        EXPECT_TRUE(VexaTest::contains(text, "unreachable") && VexaTest::contains(text, "gpuConvertType")) << text;
    }
    // Touching end to start is fine; the active device is the caller's afterwards.
    TypeConverter::gpuConvertType(base, base + 16, D::FP32, D::INT16, 4, stream);
    stream.synchronize();
    EXPECT_EQ(activeDevice(), 0);
}

}  // namespace
}  // namespace ConversionTest
