// The same-type matrix transposes: results bit for bit for every element width, and the argument
// checks that come before any CUDA call.
#include "ArithmeticTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTranspose.h"

#include <VexaEmulation/TestHooks.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

using namespace VexaImplementation;
using ArithmeticTest::GuardedArray;
using VexaTest::thrownText;

namespace {

// Tests the same-type transpose on five element types of four, two and one bytes, with one typed
// suite whose tests run once per type. Host data with known bit patterns goes to the device, is
// transposed on the fixture's stream, and is read back after a synchronize for a byte comparison.
// A second test covers the calls that must end without work: null pointers throw, and empty
// matrices return quietly.
template <typename T>
class MatrixTranspose : public ArithmeticTest::StreamOnGpu0 {};
using TransposeTypes = testing::Types<float, __half, __nv_bfloat16, __nv_fp8_e4m3, __nv_fp8_e5m2>;
TYPED_TEST_SUITE(MatrixTranspose, TransposeTypes);

/// Element i holds a bit pattern unique within the matrix (for the sizes below), NaNs included:
/// the transpose moves bits and must not convert them.
template <typename T>
std::vector<T> patterned(size_t count) {
    std::vector<T> values(count);
    for (size_t i = 0; i < count; ++i) {
        // The multiplier is odd, so the low bits stay distinct for as long as their width allows:
        // 65536 elements for 2-byte types, 256 for 1-byte types. Element 0 gets 1, element 1 gets
        // 0x9E3779B2.
        const uint32_t bits = static_cast<uint32_t>(i * 2654435761u + 1u);
        std::memcpy(&values[i], &bits, sizeof(T));
    }
    return values;
}

TYPED_TEST(MatrixTranspose, MovesEveryElementToItsTransposedPlace) {
    using T = TypeParam;
    struct Shape {
        int rows, cols;
    };
    for (const Shape s : {Shape{1, 1}, Shape{1, 7}, Shape{7, 1}, Shape{3, 5}, Shape{33, 17}, Shape{64, 65}}) {
        const size_t count = static_cast<size_t>(s.rows) * s.cols;
        const std::vector<T> input = patterned<T>(count);
        GuardedArray<T> source(input), destination(count);
        matrixTranspose(destination.data(), source.data(), s.rows, s.cols, this->stream.getStream());
        this->stream.synchronize();
        const std::vector<T> output = destination.values();
        // In the 3x5 case, input element (2, 1) sits at 2 * 5 + 1 = 11 and must arrive at 1 * 3 +
        // 2 = 5. The comparison uses memcmp because a NaN never equals itself.
        for (int r = 0; r < s.rows; ++r)
            for (int c = 0; c < s.cols; ++c)
                ASSERT_EQ(std::memcmp(&output[static_cast<size_t>(c) * s.rows + r],
                                      &input[static_cast<size_t>(r) * s.cols + c], sizeof(T)),
                          0)
                    << s.rows << "x" << s.cols << " at " << r << "," << c;
        EXPECT_TRUE(destination.guardsIntact()) << s.rows << "x" << s.cols;
    }
}

TYPED_TEST(MatrixTranspose, NullPointersAreRefusedAndEmptyMatricesMakeNoCudaCall) {
    using T = TypeParam;
    GuardedArray<T> source(4), destination(4);
    const cudaStream_t stream = this->stream.getStream();
    const char *refusal = "launchMatrixTransposeByType received a null pointer.";
    struct Case {
        const char *name;
        T *output;
        const T *input;
        int rows, cols;
    };
    // A null pointer is refused before the counts are looked at.
    for (const Case c : {Case{"null input", destination.data(), nullptr, 2, 2},
                         Case{"null output", nullptr, source.data(), 2, 2},
                         Case{"null input, no rows", destination.data(), nullptr, 0, 2},
                         Case{"null output, no columns", nullptr, source.data(), 2, 0}})
        EXPECT_EQ(thrownText([&] { matrixTranspose(c.output, c.input, c.rows, c.cols, stream); }), refusal) << c.name;

    this->stream.synchronize();
    // Reset after the refusals, so the count read below belongs to the two empty transposes alone.
    VexaEmulation::resetCallCounts();
    for (const Case c : {Case{"no rows", destination.data(), source.data(), 0, 3},
                         Case{"no columns", destination.data(), source.data(), 3, 0}})
        matrixTranspose(c.output, c.input, c.rows, c.cols, stream);
    // A launch is followed by a cudaGetLastError check, so a count of zero shows that neither call
    // got as far as launching.
    EXPECT_EQ(VexaEmulation::callCount("cudaGetLastError"), 0u);
    EXPECT_TRUE(destination.guardsIntact());
}

}  // namespace
