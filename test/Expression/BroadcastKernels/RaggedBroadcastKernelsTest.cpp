// Ragged specialised-broadcast stages: y = v * w * s1 + s2 over the live rows of v ([10, 8], row
// offsets of two rows), w a broadcast [8] row and s1, s2 two different runtime scalars. Each kernel
// shape (wide pairs, wide scalars, one element per thread) runs for live counts that are odd, zero,
// one and past the bound, on tensors at aligned and unaligned offsets; rows past the live count and
// the neighbours of every view keep their bytes.
#include "BroadcastKernelTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelEmitters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

// kRows is the declared maximum of live rows and also the row count of v and y. With kWidth at 8
// one row fills exactly one eight-element packet, the width rule that the refusal test at the end
// breaks with six.
constexpr uint64_t kRows = 10, kWidth = 8;
// The two scalars differ in value, so reading one in place of the other shows: a product of 0
// gives -0.25 as written and 1.5 with them swapped.
constexpr float kS1 = 1.5f, kS2 = -0.25f;

// elementsPerThread is the packing the compiler is expected to choose, compared after the run and
// not passed into the stage. tolerance is multiplied by 1 + |expected|, so it works as an absolute
// bound near zero and a relative one for large values.
struct RaggedCase {
    std::string name;
    DataType dtype;
    bool runtimeScalars;
    uint32_t elementsPerThread;
    double tolerance;
};

void PrintTo(const RaggedCase &c, std::ostream *out) { *out << c.name; }

uint32_t nodeRaggedBroadcastKernels(VexaTest::StageBuilder &builder, ExprOp op, uint32_t lhs, uint32_t rhs,
                                    DataType dtype) {
    ExprNode n;
    n.op = op;
    n.lhs = lhs;
    n.rhs = rhs;
    n.output_dtype = dtype;
    n.compute_dtype = dtype;
    return builder.add(n);
}

// Inputs are bound by position, so the order v, o, w, s1, s2 declared here has to match the order
// in which the test fills its input vector.
PhysicalExecutionStage raggedStage(const RaggedCase &c) {
    VexaTest::StageBuilder builder;
    const uint32_t v = builder.input("v", c.dtype);
    const uint32_t offsets = builder.input("o", DataType::UINT32);
    const uint32_t w = builder.input("w", c.dtype);
    ExprNode extent;
    extent.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
    extent.lhs = v;
    extent.rhs = offsets;
    // The live count is read from the offsets tensor when the kernel runs. A batch of 2 needs
    // three offsets, and the last one is the number of live rows.
    extent.ragged_runtime_extent_source = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    extent.ragged_runtime_batch_size = 2;
    extent.ragged_runtime_max_active_values = kRows;
    extent.ragged_runtime_elements_per_value = kWidth;
    extent.output_dtype = c.dtype;
    extent.compute_dtype = c.dtype;
    uint32_t y = nodeRaggedBroadcastKernels(builder, ExprOp::MUL, builder.add(extent), w, c.dtype);
    if (c.runtimeScalars) {
        const uint32_t s1 = builder.input("s1", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
        const uint32_t s2 = builder.input("s2", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
        y = nodeRaggedBroadcastKernels(builder, ExprOp::ADD,
                                       nodeRaggedBroadcastKernels(builder, ExprOp::MUL, y, s1, c.dtype), s2, c.dtype);
    }
    builder.output("y", y);
    return builder.stage;
}

/// `values` at element `offset` of a larger tensor.
Tensor viewAt(DataType dtype, std::vector<uint64_t> dims, const std::vector<float> &values, uint64_t offset) {
    std::vector<float> padded(offset, 0.0f);
    padded.insert(padded.end(), values.begin(), values.end());
    const Tensor backing = VexaTest::uploaded(dtype, {padded.size()}, padded);
    std::vector<uint64_t> strides(dims.size(), 1);
    // Row-major strides, filled from the last axis back: dims {10, 8} give {8, 1}. Rank 1 skips
    // the loop and keeps its stride of 1.
    for (size_t a = dims.size(); a-- > 1;)
        strides[a - 1] = strides[a] * dims[a];
    return backing.aliasView(dims, strides, offset);
}

class RaggedBroadcastKernels : public ::testing::TestWithParam<RaggedCase> {};

TEST_P(RaggedBroadcastKernels, WriteOnlyTheLiveRowsAndReadEachRuntimeScalar) {
    const RaggedCase &c = GetParam();
    const CompiledExecutionStage stage = VexaTest::compiledFormOf(raggedStage(c));
    std::vector<float> v(kRows * kWidth), w(kWidth);
    // Multiples of 1/8 from -0.5 to 1.0 are exact in the formats under test. A period of 13
    // against rows of 8 makes neighbouring rows hold different values.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(i % 13) / 8.0f - 0.5f;
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = 0.25f * static_cast<float>(i) - 1.0f;

    for (const uint64_t offset : {0u, 1u}) {
        for (const uint32_t live : {7u, 0u, 1u, 15u}) {
            // Offsets {0, live / 2, live} split the live rows in two: 7 gives {0, 3, 7}, and 1
            // gives {0, 0, 1} with an empty first row. 15 exceeds the ten rows that v holds.
            std::vector<RuntimeInput> inputs = {viewAt(c.dtype, {kRows, kWidth}, v, offset),
                                                VexaTest::uploaded(DataType::UINT32, {3}, {0.0f, float(live / 2), float(live)}),
                                                viewAt(c.dtype, {kWidth}, w, offset)};
            if (c.runtimeScalars) {
                inputs.push_back(kS1);
                inputs.push_back(kS2);
            }
            const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
            ASSERT_EQ(groups.size(), 1u);
            VexaTest::GuardedOutput y(c.dtype, {kRows, kWidth}, offset);
            const std::shared_ptr<CompiledEquation> compiled = VexaTest::compileAndRun(stage, groups, inputs, {y.view});
            EXPECT_EQ(compiled->flatElementsPerThread, c.elementsPerThread);
            EXPECT_TRUE(compiled->deviceRuntimeExtent);
            const std::vector<float> got = y.read();
            // A count past the bound is clamped: 15 expects ten written rows. 0 expects none, so
            // then the whole output is compared with its untouched pattern.
            const uint64_t rows = std::min<uint64_t>(live, kRows);
            for (uint64_t i = 0; i < got.size(); ++i) {
                const std::string where = c.name + " live " + std::to_string(live) + " offset " +
                                          std::to_string(offset) + " element " + std::to_string(i);
                if (i / kWidth >= rows) {
                    // NaN does not equal itself, so when the untouched pattern decodes to NaN the
                    // comparison falls back to checking that both are NaN.
                    EXPECT_TRUE(std::isnan(got[i]) ? std::isnan(y.untouched()) : got[i] == y.untouched()) << where;
                    continue;
                }
                // The operands go through the same encoding as the storage type, so rounding of
                // the inputs is not charged to the tolerance.
                const double x = VexaTest::decodeOne(c.dtype, VexaTest::encode(c.dtype, {v[i]}).data()) *
                                 VexaTest::decodeOne(c.dtype, VexaTest::encode(c.dtype, {w[i % kWidth]}).data());
                const double want = c.runtimeScalars ? x * kS1 + kS2 : x;
                EXPECT_NEAR(got[i], want, c.tolerance * (1.0 + std::fabs(want))) << where;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RaggedBroadcastKernels,
                         ::testing::Values(RaggedCase{"fp16_wide_pairs_scalars", DataType::FP16, true, 8, 4e-3},
                                           RaggedCase{"bf16_wide_pairs", DataType::BF16, false, 8, 2e-2},
                                           RaggedCase{"fp32_wide_scalars", DataType::FP32, false, 4, 1e-6},
                                           RaggedCase{"fp32_one_element_scalars", DataType::FP32, true, 1, 1e-6}),
                         [](const ::testing::TestParamInfo<RaggedCase> &info) { return info.param.name; });

TEST(RaggedBroadcastKernels, RefuseRowsThatAreNotWholePackets) {
    const RaggedCase c{"fp16", DataType::FP16, false, 8, 0};
    const PhysicalExecutionStage stage = raggedStage(c);
    SpecializedBroadcastGroup group;
    group.numel = 60;  // six elements per live value
    group.outputDims = {10, 6};
    group.outputIndices = {0};
    EXPECT_EQ(VexaTest::thrownText([&] {
                  emitRaggedWideSpecializedBroadcast(stage, {group}, DataType::FP16, DataType::FP16, "k");
              }),
              "wide ragged specialized broadcast requires an eight-scalar aligned active row width.");
    // The group still has six elements per row, yet the storage message is expected, so the type
    // check has to come before the width check.
    EXPECT_EQ(VexaTest::thrownText([&] {
                  emitRaggedWideSpecializedBroadcast(stage, {group}, DataType::FP32, DataType::FP32, "k");
              }),
              "emitRaggedWideSpecializedBroadcast requires BF16 or FP16 storage.");
}

}  // namespace
