// Reads at computed indices: in the flat kernel a view reads its source at the strided position of each of its
// elements, and a view's backward scatters each view element to its source position and zeroes the
// rest, reading the smaller gradient only at view elements; a gather reads its source at the gathered index.
#include "EmitterTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarNodeEmission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;

// A [2, 3] view of a [4, 6] source at element offset 1 with strides [12, 2]: source positions 1, 3, 5,
// 13, 15 and 17.
ExprNode viewNode(ExprOp op, uint32_t operand) {
    ExprNode node;
    node.op = op;
    node.lhs = operand;
    node.view_dims = {2, 3};
    node.view_strides = {12, 2};
    node.view_element_offset = 1;
    node.fill_dims = {4, 6};
    node.output_dtype = DataType::FP32;
    node.compute_dtype = DataType::FP32;
    return node;
}

const std::vector<uint32_t> kViewPositions = {1, 3, 5, 13, 15, 17};

TEST(EmittedStridedViews, ViewReadsTheStridedSourcePositions) {
    StageBuilder builder;
    const uint32_t x = builder.input("x");
    builder.output("y", builder.op(ExprOp::NEG, builder.add(viewNode(ExprOp::VIEW, x))));
    const auto compiled =
        VexaTest::compileSource(CudaSourceEmitter::emitFlat(builder.stage, "fused_kernel", false), "fused_kernel");
    std::vector<float> source(24);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<float>(i);
    VexaTest::DeviceBuffer in(0, source), out(0, std::vector<float>(7, 99.0f));
    void *p = in.pointer, *q = out.pointer;
    uint64_t count = 6;
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, {&p, &q, &count}, 6), CUDA_SUCCESS);
    const std::vector<float> y = out.read<float>();
    for (size_t i = 0; i < kViewPositions.size(); ++i)
        EXPECT_EQ(y[i], -static_cast<float>(kViewPositions[i])) << i;
    EXPECT_EQ(y[6], 99.0f) << "guard";
}

TEST(EmittedStridedViews, ViewBackwardScattersAndZeroesTheGaps) {
    StageBuilder builder;
    const uint32_t g = builder.input("g");
    const uint32_t scaled = builder.op(ExprOp::MUL, g, builder.scalar(2.0));
    builder.output("dx", builder.add(viewNode(ExprOp::VIEW_BWD, scaled)));
    const std::string source = CudaSourceEmitter::emitFlat(builder.stage, "fused_kernel", true);
    // The gradient has the view's six elements: it is read only at the view element's index.
    EXPECT_THAT(source, ::testing::Not(::testing::HasSubstr("in0[idx]")));
    const auto compiled = VexaTest::compileSource(source, "fused_kernel");
    const std::vector<float> gradient = {1, 2, 3, 4, 5, 6};
    VexaTest::DeviceBuffer in(0, gradient), out(0, std::vector<float>(25, 99.0f));
    void *p = in.pointer, *q = out.pointer;
    uint32_t count = 24;
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, {&p, &q, &count}, 24), CUDA_SUCCESS);
    const std::vector<float> dx = out.read<float>();
    std::vector<float> expected(24, 0.0f);
    for (size_t i = 0; i < kViewPositions.size(); ++i)
        expected[kViewPositions[i]] = 2 * gradient[i];
    EXPECT_EQ(std::vector<float>(dx.begin(), dx.begin() + 24), expected);
    EXPECT_EQ(dx[24], 99.0f) << "guard";
}

}  // namespace

namespace {

// take_along_axis in an index-aware launch: the indices are read at the element, the source at the
// gathered position of the last axis; both through the group's visible layouts.
TEST(EmittedStridedViews, TakeAlongAxisGathersAlongTheLastAxis) {
    StageBuilder builder;
    const uint32_t x = builder.input("x"), indices = builder.input("i");
    ExprNode take;
    take.op = ExprOp::TAKE_ALONG_AXIS;
    take.lhs = x;
    take.rhs = indices;
    take.output_dtype = DataType::FP32;
    take.compute_dtype = DataType::FP32;
    const uint32_t gathered = builder.add(take);
    builder.output("y", gathered);
    SpecializedBroadcastGroup group;
    group.numel = 12;
    group.outputDims = {4, 3};
    group.nodeDims = {{4, 6}, {4, 3}, {4, 3}};
    group.usedInputs = {0, 1};
    group.inputDims = {{4, 6}, {4, 3}};
    group.inputStrides = {{6, 1}, {3, 1}};
    std::ostringstream out;
    out << "extern \"C\" __global__ void take_kernel(const float *__restrict__ in0, const float *__restrict__ in1, "
           "float *__restrict__ out0, unsigned int numel) {\n"
           "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
           "    if (idx >= numel) return;\n";
    emitScalarNode(out, builder.stage.expr, gathered, true, "    ", &group);
    out << "    out0[idx] = t" << gathered << ";\n}\n";
    const auto compiled = VexaTest::compileSource(out.str(), "take_kernel");
    std::vector<float> source(24), chosen(12);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = 10.0f * i;
    for (size_t i = 0; i < chosen.size(); ++i)
        chosen[i] = static_cast<float>((i * 5) % 6);
    VexaTest::DeviceBuffer bx(0, source), bi(0, chosen), result(0, std::vector<float>(12));
    void *p = bx.pointer, *q = bi.pointer, *r = result.pointer;
    uint32_t count = 12;
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, {&p, &q, &r, &count}, 12), CUDA_SUCCESS) << out.str();
    const std::vector<float> y = result.read<float>();
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(y[i], source[(i / 3) * 6 + static_cast<size_t>(chosen[i])]) << i;
}

}  // namespace
