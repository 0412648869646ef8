// Which stages the tiled logical-transpose consumer kernel takes, its sizing answers, and the
// consumer statements written over staged frontier values.
#include "EmittedGoldenSources.h"
#include "EmitterTestSupport.h"
#include "RealNvrtc/RtcTestSources.h"

#include "Utilities/Expression/CudaSourceEmitter/TiledLogicalTransposeConsumers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::ConsumerGolden;
using VexaTest::thrownText;

TEST(TiledLogicalTransposeConsumer, FrontierSearchAndSizing) {
    const ConsumerGolden golden = VexaTest::consumerGoldenStage();
    EXPECT_EQ(tryFindTiledLogicalTransposeConsumerFrontiers(golden.stage, golden.groups),
              (std::vector<uint32_t>{golden.frontier}));
    // The slot is as wide as the 2-byte frontier element, and two of them fill 4 bytes, which is
    // the pack of 2 expected next.
    EXPECT_EQ(tiledLogicalTransposeConsumerSlotBytes(golden.stage, golden.groups), 2u);
    EXPECT_EQ(TiledLogicalTransposeConsumer::packScalars(golden.stage, golden.groups), 2u);
    EXPECT_EQ(TiledLogicalTransposeConsumer::densePackedInputLoadCount(golden.stage, golden.groups), 1u);
    EXPECT_EQ(CudaSourceEmitter::tiledLogicalTransposeConsumerVectorizedOutputCount(golden.stage, golden.groups), 1u)
        << "y reads b directly, only z is computed from the frontier alone";
    EXPECT_TRUE(CudaSourceEmitter::specializedBroadcastUsesTiledLogicalTransposeConsumerLaunch(golden.stage, golden.groups));

    // A 4-byte frontier element fills the pack alone, so the pack drops to 1 and neither packed
    // loads nor two-lane outputs remain.
    const ConsumerGolden wide = VexaTest::consumerGoldenStage(DataType::FP32);
    EXPECT_EQ(tiledLogicalTransposeConsumerSlotBytes(wide.stage, wide.groups), 4u);
    EXPECT_EQ(TiledLogicalTransposeConsumer::packScalars(wide.stage, wide.groups), 1u);
    EXPECT_EQ(TiledLogicalTransposeConsumer::densePackedInputLoadCount(wide.stage, wide.groups), 0u);
    EXPECT_EQ(TiledLogicalTransposeConsumer::vectorizedOutputCount(wide.stage, wide.groups), 0u);
    // An 8-byte frontier makes the size query throw. That differs from the refused stages below,
    // for which the same query answers 4.
    ConsumerGolden eightBytes = VexaTest::consumerGoldenStage(DataType::INT64);
    EXPECT_EQ(thrownText([&] { tiledLogicalTransposeConsumerSlotBytes(eightBytes.stage, eightBytes.groups); }),
              "Tiled logical-transpose auto-swizzle currently supports frontier scalar storage types up to 32 bits.");

    struct Case {
        const char *label;
        // Each change edits a fresh golden stage, so every row breaks one condition on its own and
        // no edit leaks into the next row.
        std::function<void(ConsumerGolden &)> change;
    };
    const std::vector<Case> refused = {
        {"output is a transpose", [](ConsumerGolden &g) { g.stage.outputs[1].node = g.frontier; }},
        {"two groups", [](ConsumerGolden &g) { g.groups.push_back(g.groups[0]); }},
        {"rope anywhere", [](ConsumerGolden &g) { g.stage.expr.nodes[g.stage.outputs[1].node].op = ExprOp::ROPE; }},
        {"transpose of a transpose", [](ConsumerGolden &g) {
             // Node 0, the input x, is replaced by a copy of the frontier transpose that reads
             // node 1. The frontier then reads node 0, which makes two transposes in a row.
             g.stage.expr.nodes[0] = g.stage.expr.nodes[g.frontier];
             g.stage.expr.nodes[0].lhs = 1;  // b, read in place of x (the walk only needs a transpose below)
             g.stage.expr.nodes[g.frontier].lhs = 0;
         }},
        {"not the two innermost axes", [](ConsumerGolden &g) { g.groups[0].nodeDims[0] = {3, 2, 4}; }},
        {"output dims differ", [](ConsumerGolden &g) { g.groups[0].nodeDims[g.frontier] = {2, 4, 4}; }},
        {"an output left out", [](ConsumerGolden &g) { g.groups[0].outputIndices = {0}; }},
        {"no frontier", [](ConsumerGolden &g) { g.stage.expr.nodes[g.frontier].op = ExprOp::NEG; }},
    };
    for (const Case &c : refused) {
        ConsumerGolden changed = VexaTest::consumerGoldenStage();
        c.change(changed);
        EXPECT_EQ(tryFindTiledLogicalTransposeConsumerFrontiers(changed.stage, changed.groups), std::nullopt) << c.label;
        // A refused stage has no frontier to measure, so the size falls back to 4 bytes instead of
        // failing.
        EXPECT_EQ(tiledLogicalTransposeConsumerSlotBytes(changed.stage, changed.groups), 4u) << c.label;
        EXPECT_FALSE(CudaSourceEmitter::specializedBroadcastUsesTiledLogicalTransposeConsumerLaunch(changed.stage,
                                                                                                   changed.groups));
    }
}

TEST(TiledLogicalTransposeConsumer, ScalarConsumerComputesTheOutputFromTheStagedFrontier) {
    const ConsumerGolden golden = VexaTest::consumerGoldenStage();
    const std::string source = VexaTest::consumerKernel(golden);
    // The assertion stops the test here if the emitted text differs from the stored source, so
    // what gets compiled and run below is exactly that source.
    ASSERT_EQ(source, VexaTest::consumerEmitterSource().source);
    const auto compiled = VexaTest::compileSource(source, "consumer_kernel");
    std::vector<uint16_t> x(24), b(24);
    for (uint32_t i = 0; i < 24; ++i) {
        // All inputs and results are exact in half precision: x is a multiple of 0.25 up to 5.75,
        // b is a whole number up to 123 and the largest result is 134.5. That is why the results
        // can be compared with plain equality.
        x[i] = VexaTest::halfBits(i / 4.0f);
        b[i] = VexaTest::halfBits(100.0f + i);
    }
    VexaTest::DeviceBuffer bx(0, x), bb(0, b), out(0, std::vector<uint16_t>(24));
    // The launch takes the addresses of these variables and of count, so they must stay alive
    // until it returns. Their order has to match the kernel's parameters: x, b, output, count.
    void *px = bx.pointer, *pb = bb.pointer, *po = out.pointer;
    uint32_t count = 24;
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, {&px, &pb, &po, &count}, 24), CUDA_SUCCESS);
    const std::vector<uint16_t> y = out.read<uint16_t>();
    for (uint32_t batch = 0; batch < 2; ++batch)
        for (uint32_t row = 0; row < 4; ++row)
            for (uint32_t col = 0; col < 3; ++col) {
                // The output has shape [2, 4, 3] and x has [2, 3, 4], so row and column swap when
                // x is read while b is read at i itself. For batch 1, row 2, column 1, i is 19 and
                // the index into x is 12 + 4 + 2 = 18, giving 4.5 * 2 + 119 = 128.
                const uint32_t i = batch * 12 + row * 3 + col;
                EXPECT_EQ(VexaTest::halfToFloat(y[i]), (batch * 12 + col * 4 + row) / 4.0f * 2 + 100.0f + i) << i;
            }
}

TEST(TiledLogicalTransposeConsumer, TwoLaneConsumerConvertsAFrontierOfOtherLanesOnce) {
    const ConsumerGolden golden = VexaTest::consumerGoldenStage();
    const uint32_t z = golden.stage.outputs[1].node;
    std::ostringstream out;
    uint64_t counter = 0;
    // The map gives the frontier node a variable that already holds its staged value, so the walk
    // stops there and does not compute the transpose. The staged lanes are BF16 and the requested
    // ones FP16, so each lane is converted through float.
    const std::string value = emitTiledLogicalTransposeConsumerVectorValue(
        out, golden.stage.expr, z, {{golden.frontier, {"tile_pair", DataType::BF16}}}, "  ", DataType::FP16, counter);
    // The trailing numbers show that a node takes its name before its operands are written: the
    // root has 0 but is printed last. The constant 2 is repeated in both lanes.
    EXPECT_EQ(out.str(),
              "  const half2 tv_cast2_im2_2 = __halves2half2(half(float(tile_pair.x)), half(float(tile_pair.y)));\n"
              "  const half2 tv3_im3_3 = __halves2half2(__float2half_rn(2.0f), __float2half_rn(2.0f));\n"
              "  const half2 tv4_im4_1 = __hmul2(tv_cast2_im2_2, tv3_im3_3);\n"
              "  const half2 tv6_im6_0 = h2exp(tv4_im4_1);\n");
    EXPECT_EQ(value, "tv6_im6_0");
    EXPECT_EQ(thrownText([&] {
                  // The empty map leaves the walk without a staged value to stop at, so it meets a
                  // node it cannot write and throws. The text in out was compared before this
                  // call, so reusing the stream does not affect the earlier check.
                  emitTiledLogicalTransposeConsumerVectorValue(out, golden.stage.expr, golden.stage.outputs[0].node, {}, "",
                                                               DataType::FP16, counter);
              }),
              "Unsupported node in vectorized tiled logical-transpose consumer emitter: 67");
}

}  // namespace
