// The padded ragged pointwise kernel: inputs read per element, per channel or as one value, over a
// padded tensor of batch x channels rows.
#include "ElementCodecs.h"
#include "FusedKernelStages.h"
#include "FusedKernelTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;
using namespace VexaTest;

// Compiles the padded stage for a fixed batch and channel count, launches it on small tensors and
// compares the result with x * c + s + g worked out on the host. The refusals come from two
// places: the runner checks element counts against the compiled geometry at launch, while the
// emitter checks geometry and access modes before there is any kernel. The list holds one mode per
// input slot: 0 reads per element, 1 per channel and 2 a single value. Slot 2 is bound to a
// runtime scalar.
const std::vector<PaddedRaggedPointwiseInputAccess> kAccesses = {0, 1, 0, 2};

// Batch and channel counts are fixed at compile time, but the width is not passed. It follows from
// the launch: 12 elements over 2 x 3 rows give width 2. The 4 in the signature is the number of
// inputs.
std::shared_ptr<CompiledEquation> compilePadded(uint64_t B, uint64_t C) {
    return EquationCompiler::compilePaddedRaggedPointwiseStage(paddedStage(), VexaTest::signatureOf(0, 4), kAccesses, B,
                                                               C);
}

TEST(PaddedRaggedPointwiseKernel, ReadsEachInputByItsAccessMode) {
    const auto compiled = compilePadded(2, 3);
    // Batch 2, channels 3, width 2: elements 0..11 lie in channels 0,0,1,1,2,2,0,0,1,1,2,2.
    std::vector<float> x(12);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(i);
    const std::vector<float> channels = {10, 100, 1000}, single = {0.5f};
    std::vector<uint8_t> xb(x.size() * 4);
    std::memcpy(xb.data(), x.data(), xb.size());
    // The input view starts 1 element into its tensor and the output view 3, so the two sit at
    // different alignments.
    VexaTest::GuardedTensor tx(DataType::FP32, 4, xb, 1, 3);
    VexaTest::GuardedTensor ty(DataType::FP32, 4, std::vector<uint8_t>(48, 0), 3, 3);
    const Tensor tc = VexaTest::deviceTensor(DataType::FP32, {3}, channels);
    const Tensor tg = VexaTest::deviceTensor(DataType::FP32, {1}, single);
    VexaTest::runAndWait(compiled, {tx.view, tc, -1.0f, tg}, {ty.view});
    const std::vector<double> y = VexaTest::decodeElements(DataType::FP32, ty.read());
    const int channelOf[12] = {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2};
    // Element 5 lies in channel 2 and gives 5 * 1000 - 1 + 0.5 = 4999.5; element 7 is back in
    // channel 0 and gives 69.5. These values are exact in fp32, so equality needs no tolerance.
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_EQ(y[i], x[i] * channels[channelOf[i]] - 1.0 + 0.5) << i;
}

TEST(PaddedRaggedPointwiseKernel, RefusesCountsThatAreNotWholeRowsAndOversizedGeometry) {
    const auto compiled = compilePadded(2, 3);
    // 13 is two full sets of 6 rows plus one element, so no whole width fits.
    const Tensor x = VexaTest::deviceTensor(DataType::FP32, {13}, std::vector<float>(13, 1.0f));
    const Tensor y = VexaTest::deviceTensor(DataType::FP32, {13}, std::vector<float>(13, 0.0f));
    const Tensor c = VexaTest::deviceTensor(DataType::FP32, {3}, std::vector<float>(3, 1.0f));
    Stream stream(0);
    EXPECT_EQ(VexaTest::thrownText([&] { EquationRunner::run(compiled, {x, c, 1.0f, c}, {y}, stream); }),
              "Padded-ragged pointwise launch of 13 elements is not a whole number of rows of batch x channels = 6.");
    // The element count is valid this time, which lets the launch reach the check on the
    // per-channel input: it needs one value for each of the 3 channels.
    const Tensor shortChannels = VexaTest::deviceTensor(DataType::FP32, {2}, std::vector<float>(2, 1.0f));
    const Tensor x12 = VexaTest::deviceTensor(DataType::FP32, {12}, std::vector<float>(12, 1.0f));
    const Tensor y12 = VexaTest::deviceTensor(DataType::FP32, {12}, std::vector<float>(12, 1.0f));
    EXPECT_EQ(VexaTest::thrownText([&] { EquationRunner::run(compiled, {x12, shortChannels, 1.0f, c}, {y12}, stream); }),
              "Input tensor at slot 1 holds 2 elements, but the fused kernel reads 3.");

    const std::vector<uint8_t> accesses(kAccesses.begin(), kAccesses.end());
    EXPECT_EQ(VexaTest::thrownText([&] {
                  // 65536 * 65536 is 2^32, one more than the largest uint32_t.
                  CudaSourceEmitter::emitPaddedRaggedPointwise(paddedStage(), accesses, 65536, 65536, "k");
              }),
              "Padded-ragged pointwise B*C geometry must fit uint32_t device indexing.");
    EXPECT_EQ(VexaTest::thrownText([&] {
                  // The list has the right length, so the unknown mode 7 is what gets refused.
                  CudaSourceEmitter::emitPaddedRaggedPointwise(paddedStage(), {0, 1, 0, 7}, 2, 3, "k");
              }),
              "Unknown padded-ragged pointwise input access mode.");
    EXPECT_EQ(VexaTest::thrownText([&] {
                  // Two modes for a stage of four inputs.
                  CudaSourceEmitter::emitPaddedRaggedPointwise(paddedStage(), {0, 1}, 2, 3, "k");
              }),
              "Padded-ragged pointwise input-access metadata does not match expression inputs.");
}

}  // namespace
