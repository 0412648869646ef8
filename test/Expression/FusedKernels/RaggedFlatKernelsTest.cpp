// Flat kernels over a device ragged extent: only the live values (the active count read on the
// device, clamped to the bound) are computed; the rest of the output keeps its contents.
#include "ElementCodecs.h"
#include "FusedKernelStages.h"
#include "FusedKernelTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;
using VexaTest::raggedSquareStage;
using VexaTest::kCapacity;
using VexaTest::kMaxActive;
using VexaTest::kPerValue;

// Runs a square-plus-one stage whose element count is read from a partition tensor on the device,
// once per element type. The last two fields are expectations: the elements each thread should
// take and whether the emitter should pick two-lane vector storage. The test checks those choices
// first, then launches with several active counts and output offsets. Live elements are compared
// with values computed on the host, and the rest with the byte pattern the output was filled with.
struct RaggedCase {
    DataType dtype;
    uint32_t elementsPerThread;
    bool twoLane;
};

class RaggedFlatKernels : public ::testing::TestWithParam<RaggedCase> {};

TEST_P(RaggedFlatKernels, ComputeOnlyTheClampedLiveValues) {
    const RaggedCase c = GetParam();
    const PhysicalExecutionStage stage = raggedSquareStage(c.dtype);
    EXPECT_EQ(CudaSourceEmitter::getFlatVectorStorage(stage).has_value(), c.twoLane);
    const auto compiled = VexaTest::compileStage(stage);
    EXPECT_EQ(compiled->flatElementsPerThread, c.elementsPerThread);
    EXPECT_TRUE(compiled->deviceRuntimeExtent);
    std::vector<double> v(kCapacity);
    // The cast to a signed type comes before the subtraction, because i % 9 - 4 would wrap in
    // uint64_t for remainders below 4. The values run from -1 to 1 in steps of 0.25, so i = 0
    // gives -1 and an expected result of 2.
    for (uint64_t i = 0; i < kCapacity; ++i)
        v[i] = static_cast<double>(static_cast<int64_t>(i % 9) - 4) / 4.0;
    const uint32_t bytes = VexaTest::elementBytesOf(c.dtype);
    for (const uint64_t outputOffset : {0ull, 1ull}) {
        // The active count is offsets[batch]: none, a partial packet, exactly the bound, above it.
        for (const uint32_t active : {0u, 7u, 10u, 25u}) {
            VexaTest::GuardedTensor values(c.dtype, bytes, VexaTest::encodeElements(c.dtype, v), 0, 8);
            // Offsets of a batch of two rows. The last entry is the count the kernel uses; 7 gives
            // {0, 3, 7}.
            const std::vector<uint32_t> offsets = {0, active / 2, active};
            const Tensor partition = VexaTest::deviceTensor(DataType::UINT32, {3}, offsets);
            VexaTest::GuardedTensor y(c.dtype, bytes, std::vector<uint8_t>(kCapacity * bytes, 0x5A), outputOffset, 8);
            VexaTest::runAndWait(compiled, {values.view, partition}, {y.view});
            const std::vector<uint8_t> out = y.read();
            const std::vector<double> decoded = VexaTest::decodeElements(c.dtype, out);
            // Repeats the kernel's clamp on the host: a count of 25 is cut to the bound of 10
            // values, each spanning kPerValue elements, while 7 stays 7.
            const uint64_t live = std::min<uint64_t>(active, kMaxActive) * kPerValue;
            for (uint64_t i = 0; i < kCapacity; ++i) {
                if (i < live) {
                    EXPECT_NEAR(decoded[i], v[i] * v[i] + 1.0, 1e-2) << i << " of " << active;
                } else {
                    // Raw bytes are compared instead of decoded values, since a tolerance could
                    // hide a write past the live range.
                    for (uint32_t b = 0; b < bytes; ++b)
                        EXPECT_EQ(out[i * bytes + b], 0x5A) << "element " << i << " past the live values, count "
                                                            << active;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, RaggedFlatKernels,
                         ::testing::Values(RaggedCase{DataType::FP32, 4, false}, RaggedCase{DataType::FP16, 8, true}),
                         [](const ::testing::TestParamInfo<RaggedCase> &info) {
                             // The name depends on twoLane alone, and gtest needs unique names
                             // within a suite, so a further case sharing either value needs a
                             // finer name.
                             return info.param.twoLane ? std::string("pairs") : std::string("wide");
                         });

}  // namespace
