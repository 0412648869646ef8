// Transposes with conversion: every pair of the nine element types over odd, tile-crossing and
// misaligned shapes against a host reference, the conversion values that pin the element rules,
// and the refusals of the typed entry point.
#include "ArithmeticTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/DataTypeConversions/GpuElementConversionRules.h"
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTranspose.h"
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTransposeDispatch.h"

#include <VexaEmulation/TestHooks.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

using namespace VexaImplementation;
using VexaTest::thrownText;

namespace {

class MatrixTransposeCast : public ArithmeticTest::StreamOnGpu0 {};

constexpr DataType transposeTypes[] = {DataType::FP32,  DataType::INT32,    DataType::UINT32,
                                       DataType::FP16,  DataType::BF16,     DataType::UINT16,
                                       DataType::FP8_E4M3, DataType::FP8_E5M2, DataType::UINT8};

/// Calls visitor.operator()<T>() with the C++ type of a transpose element type.
template <typename Visitor>
void withType(DataType type, Visitor &&visitor) {
    ASSERT_TRUE(MatrixTransposeDispatch::visitTransposeElementType(type, [&]<typename T>() {
        visitor.template operator()<T>();
        return true;
    }));
}

unsigned bytesOf(DataType type) {
    unsigned bytes = 0;
    withType(type, [&]<typename T>() { bytes = sizeof(T); });
    return bytes;
}

/// One element's bits, from In to Out, by the GPU element rules (bits kept for equal types).
template <typename In, typename Out>
uint32_t referenceBits(uint32_t inputBits) {
    if constexpr (std::is_same_v<In, Out>) {
        return inputBits;
    } else {
        ElementConversion::StorageOf<In> source;
        std::memcpy(&source, &inputBits, sizeof(In));
        const ElementConversion::StorageOf<Out> converted = GpuElementConversion::convertElement<In, Out>(source);
        uint32_t out = 0;
        std::memcpy(&out, &converted, sizeof(Out));
        return out;
    }
}

uint32_t referenceBits(DataType in, DataType out, uint32_t inputBits) {
    uint32_t result = 0;
    withType(in, [&]<typename In>() {
        withType(out, [&]<typename Out>() { result = referenceBits<In, Out>(inputBits); });
    });
    return result;
}

/// A device byte buffer with guard bytes around a region that starts `offset` bytes past a 256-byte
/// boundary.
class GuardedBytes {
   public:
    static constexpr size_t guard = 64;
    static constexpr unsigned char pattern = 0xA5;
    GuardedBytes(size_t bytes, size_t offset) : bytes_(bytes), offset_(offset), all_(bytes + 2 * guard + offset) {
        EXPECT_EQ(cudaMalloc(&base_, all_.size()), cudaSuccess);
        std::fill(all_.begin(), all_.end(), pattern);
        EXPECT_EQ(cudaMemcpy(base_, all_.data(), all_.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~GuardedBytes() { EXPECT_EQ(cudaFree(base_), cudaSuccess); }
    unsigned char *data() { return static_cast<unsigned char *>(base_) + guard + offset_; }
    void upload(const std::vector<unsigned char> &bytes) {
        ASSERT_EQ(cudaMemcpy(data(), bytes.data(), bytes_, cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<unsigned char> download() {
        std::vector<unsigned char> out(bytes_);
        EXPECT_EQ(cudaMemcpy(out.data(), data(), bytes_, cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }
    bool guardsIntact() {
        EXPECT_EQ(cudaMemcpy(all_.data(), base_, all_.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        for (size_t i = 0; i < guard + offset_; ++i)
            if (all_[i] != pattern)
                return false;
        for (size_t i = guard + offset_ + bytes_; i < all_.size(); ++i)
            if (all_[i] != pattern)
                return false;
        return true;
    }

   private:
    size_t bytes_, offset_;
    std::vector<unsigned char> all_;
    void *base_ = nullptr;
};

/// Runs one transpose on device and compares every output element with the host reference.
void expectTransposeMatchesReference(const Stream &stream, DataType in, DataType out, unsigned rows, unsigned cols,
                                     size_t inputOffsetElements, size_t outputOffsetElements, uint32_t seed) {
    const unsigned inBytes = bytesOf(in), outBytes = bytesOf(out);
    const size_t count = static_cast<size_t>(rows) * cols;
    // Every bit pattern is fair input: NaNs, infinities, subnormals and out-of-range values included.
    std::vector<unsigned char> input(count * inBytes);
    uint32_t state = seed;
    for (unsigned char &byte : input) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    GuardedBytes source(input.size(), inputOffsetElements * inBytes);
    GuardedBytes destination(count * outBytes, outputOffsetElements * outBytes);
    source.upload(input);
    launchMatrixTransposeByType(destination.data(), source.data(), rows, cols, in, out, stream.getStream());
    ASSERT_EQ(cudaStreamSynchronize(stream.getStream()), cudaSuccess);
    const std::vector<unsigned char> output = destination.download();
    const std::string where = std::to_string(static_cast<int>(in)) + "->" + std::to_string(static_cast<int>(out)) +
                              " " + std::to_string(rows) + "x" + std::to_string(cols) + " offsets " +
                              std::to_string(inputOffsetElements) + "," + std::to_string(outputOffsetElements);
    for (unsigned r = 0; r < rows; ++r)
        for (unsigned c = 0; c < cols; ++c) {
            uint32_t inputBits = 0, outputBits = 0;
            std::memcpy(&inputBits, &input[(static_cast<size_t>(r) * cols + c) * inBytes], inBytes);
            std::memcpy(&outputBits, &output[(static_cast<size_t>(c) * rows + r) * outBytes], outBytes);
            ASSERT_EQ(outputBits, referenceBits(in, out, inputBits))
                << where << " element (" << r << ", " << c << ") input bits " << std::hex << inputBits;
        }
    EXPECT_TRUE(destination.guardsIntact()) << where;
    EXPECT_TRUE(source.guardsIntact()) << where;
}

TEST_F(MatrixTransposeCast, EveryTypePairMatchesTheHostReference) {
    struct Shape {
        unsigned rows, cols;
    };
    // 1x1 and thin matrices, tiles of every width crossed by one, counts not a multiple of the
    // vector width (rows 6 at width 4, 5 at width 2), and odd columns that mix fast and edge threads.
    const Shape shapes[] = {{1, 1}, {1, 130}, {33, 1}, {6, 129}, {5, 67}, {128, 128}, {65, 33}, {130, 131}};
    uint32_t seed = 1;
    for (DataType in : transposeTypes)
        for (DataType out : transposeTypes)
            for (const Shape &shape : shapes)
                expectTransposeMatchesReference(stream, in, out, shape.rows, shape.cols, 0, 0, seed++);
}

TEST_F(MatrixTransposeCast, MisalignedViewsGiveTheSameElements) {
    // Buffers one element past a vector boundary take the element-by-element path; a 2-byte-aligned
    // 1-byte output still allows vector loads of a 2-byte input at width 2.
    struct Case {
        DataType in, out;
        size_t inputOffset, outputOffset;
    };
    const Case cases[] = {{DataType::FP8_E4M3, DataType::FP8_E5M2, 1, 0}, {DataType::UINT8, DataType::UINT8, 0, 1},
                          {DataType::FP16, DataType::FP8_E4M3, 0, 2},    {DataType::BF16, DataType::FP16, 1, 1},
                          {DataType::BF16, DataType::FP32, 1, 0},        {DataType::UINT16, DataType::UINT8, 3, 1}};
    uint32_t seed = 99;
    for (const Case &c : cases)
        for (unsigned size : {64u, 128u, 131u})
            expectTransposeMatchesReference(stream, c.in, c.out, size, size, c.inputOffset, c.outputOffset, seed++);
}

TEST_F(MatrixTransposeCast, ConversionsFollowTheGpuElementRules) {
    // Values whose result shows the rule: saturation of narrow floats into 8-bit integers (fp16 65504
    // gives 255, not the 224 of wrapping), fp32 into integers clamped with NaN giving 0, NaN and the
    // saturating fp8 format, and integers kept as bits.
    struct Case {
        DataType in, out;
        uint32_t inputBits, expectedBits;
    };
    const Case cases[] = {
        {DataType::FP16, DataType::UINT8, 0x7BFF, 255},          // 65504
        {DataType::FP8_E4M3, DataType::UINT8, 0x7E, 255},        // 448
        {DataType::FP8_E5M2, DataType::UINT8, 0x7B, 255},        // 57344
        {DataType::BF16, DataType::UINT16, 0x4780, 65535},       // 65536
        {DataType::FP16, DataType::INT32, 0xFC00, 0x80000000u},  // -infinity
        {DataType::FP16, DataType::UINT32, 0x7E00, 0},           // NaN
        {DataType::FP32, DataType::UINT8, 0xBFC00000, 0},        // -1.5
        {DataType::FP32, DataType::UINT8, 0x4396599A, 44},       // 300.7: the low bits of 300
        {DataType::FP32, DataType::INT32, 0x4F32D05E, 0x7FFFFFFF},  // 3e9
        {DataType::FP32, DataType::INT32, 0x7FC00000, 0},        // NaN
        {DataType::FP32, DataType::FP8_E4M3, 0x447A0000, 0x7E},  // 1000.0 saturates to 448
        {DataType::FP32, DataType::FP8_E5M2, 0x7FC00000, 0x7F},  // NaN
        {DataType::FP32, DataType::FP8_E5M2, 0x47700000, 0x7C},  // 61440 overflows
        {DataType::FP32, DataType::FP16, 0x477FF000, 0x7C00},    // 65520 overflows
        {DataType::FP32, DataType::BF16, 0x7F7F7FFF, 0x7F7F},
        {DataType::UINT8, DataType::FP8_E4M3, 17, 0x58},         // a tie to even
        {DataType::INT32, DataType::UINT8, 0xFFFFFFFF, 255},     // -1 keeps its low bits
        {DataType::UINT32, DataType::INT32, 0x80000000u, 0x80000000u},
        {DataType::UINT16, DataType::FP16, 65535, 0x7C00},
    };
    for (const Case &c : cases) {
        const unsigned inBytes = bytesOf(c.in), outBytes = bytesOf(c.out);
        std::vector<unsigned char> input(2 * inBytes);
        for (unsigned i = 0; i < 2; ++i)
            std::memcpy(&input[i * inBytes], &c.inputBits, inBytes);
        GuardedBytes source(input.size(), 0), destination(2 * outBytes, 0);
        source.upload(input);
        launchMatrixTransposeByType(destination.data(), source.data(), 2, 1, c.in, c.out, stream.getStream());
        ASSERT_EQ(cudaStreamSynchronize(stream.getStream()), cudaSuccess);
        const std::vector<unsigned char> output = destination.download();
        for (unsigned i = 0; i < 2; ++i) {
            uint32_t bits = 0;
            std::memcpy(&bits, &output[i * outBytes], outBytes);
            EXPECT_EQ(bits, c.expectedBits) << static_cast<int>(c.in) << "->" << static_cast<int>(c.out) << " of "
                                            << std::hex << c.inputBits;
        }
    }
}

TEST_F(MatrixTransposeCast, RefusalsComeBeforeAnyCudaCall) {
    GuardedBytes source(64, 0), destination(64, 0);
    void *out = destination.data();
    const void *in = source.data();
    const cudaStream_t s = stream.getStream();
    const auto code = [](int value) { return static_cast<DataType>(value); };
    struct Case {
        const char *name;
        void *output;
        const void *input;
        unsigned rows, cols;
        DataType inType, outType;
        const char *message;
    };
    const char *nullMessage = "launchMatrixTransposeByType received a null pointer.";
    const char *inputMessage = "Unsupported transpose input dtype.";
    const char *outputMessage = "Unsupported dtype in transpose dispatch.";
    const char *countMessage = "launchMatrixTransposeByType counts must be at most 2147483647.";
    const Case cases[] = {
        {"null output, no rows", nullptr, in, 0, 4, DataType::FP32, DataType::FP32, nullMessage},
        {"null input", out, nullptr, 2, 2, DataType::FP32, DataType::FP32, nullMessage},
        {"int8 input", out, in, 2, 2, DataType::INT8, DataType::FP32, inputMessage},
        {"fp64 input", out, in, 2, 2, DataType::FP64, DataType::UINT8, inputMessage},
        {"tf32 input", out, in, 2, 2, DataType::TF32, DataType::FP32, inputMessage},
        {"code 0 input", out, in, 2, 2, code(0), DataType::FP32, inputMessage},
        {"both unsupported", out, in, 2, 2, DataType::INT16, DataType::INT8, inputMessage},
        {"fp64 output", out, in, 2, 2, DataType::FP32, DataType::FP64, outputMessage},
        {"bool output", out, in, 2, 2, DataType::FP32, DataType::BOOLEAN, outputMessage},
        {"code 26 output", out, in, 2, 2, DataType::FP32, code(26), outputMessage},
        {"int8 output", out, in, 2, 2, DataType::UINT8, DataType::INT8, outputMessage},
        {"rows above int", out, in, 2147483648u, 1, DataType::UINT8, DataType::UINT8, countMessage},
        {"cols above int", out, in, 1, 4294967295u, DataType::FP32, DataType::FP16, countMessage},
    };
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    VexaEmulation::resetCallCounts();
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { launchMatrixTransposeByType(c.output, c.input, c.rows, c.cols, c.inType, c.outType, s); }),
                  c.message)
            << c.name;
    EXPECT_EQ(thrownText([&] { matrixTranspose(static_cast<float *>(out), static_cast<const float *>(in), -1, 2, s); }),
              countMessage);
    // Empty matrices return at once, whatever the type codes say.
    launchMatrixTransposeByType(out, in, 0, 7, DataType::FP64, DataType::FP64, s);
    launchMatrixTransposeByType(out, in, 7, 0, DataType::FP32, DataType::FP32, s);
    EXPECT_EQ(VexaEmulation::callCount("cudaGetLastError"), 0u);
    EXPECT_TRUE(destination.guardsIntact());
}

TEST_F(MatrixTransposeCast, LaunchErrorsAreReportedAndCleared) {
    // 2,097,121 rows need 65,537 tiles of 32 rows at width 1: beyond the device's grid height.
    const unsigned rows = 2097121;
    GuardedBytes source(static_cast<size_t>(rows) * 4, 0), destination(static_cast<size_t>(rows) * 4, 0);
    const std::string tooTall = thrownText([&] {
        launchMatrixTransposeByType(destination.data(), source.data(), rows, 1, DataType::FP32, DataType::INT32,
                                    stream.getStream());
    });
    EXPECT_TRUE(VexaTest::isStatusFailure(tooTall, "cudaGetLastError()")) << tooTall;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // The same 8.4 million rows fit at width 4 (1-byte types): 128 rows per tile.
    launchMatrixTransposeByType(destination.data(), source.data(), rows, 1, DataType::UINT8, DataType::FP8_E4M3,
                                stream.getStream());
    ASSERT_EQ(cudaStreamSynchronize(stream.getStream()), cudaSuccess);

    // An error left pending by an earlier call on the thread is reported by the next launch.
    VexaEmulation::injectFailure("cudaMemsetAsync", cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemsetAsync(destination.data(), 0, 4, stream.getStream()), cudaErrorInvalidValue);
    const std::string pending = thrownText([&] {
        launchMatrixTransposeByType(destination.data(), source.data(), 2, 2, DataType::FP16, DataType::BF16,
                                    stream.getStream());
    });
    EXPECT_TRUE(VexaTest::contains(pending, "cudaErrorInvalidValue (1)")) << pending;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream.getStream()), cudaSuccess);
}

}  // namespace
