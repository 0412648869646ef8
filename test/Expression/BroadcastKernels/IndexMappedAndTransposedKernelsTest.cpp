// Broadcast stages whose inputs pass through gathers, strided views and layout changes (the
// index-mapped and scalar kernels), and a broadcast stored transposed (the tiled kernel), against
// host references.
#include "BroadcastKernelTestSupport.h"

#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelEmitters.h"
#include "Utilities/Expression/FusedEquation/ConvenienceRunPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

// The values are plain floats whatever the dtype, so an index operand is written as floats too and
// takes its UINT32 form on upload. The name has to equal the one given to Expression::input,
// because it becomes the key of the tensor map the equation binds from.
struct HostOperand {
    std::string name;
    DataType dtype;
    std::vector<uint64_t> dims;
    std::vector<float> values;
};

// The values are in row-major order over outputDims, which come from the run plan and not from the
// test, so a test checks the dims before it indexes the values.
struct EquationRun {
    std::vector<uint64_t> outputDims;
    std::vector<float> values;
    std::shared_ptr<CompiledEquation> compiled;
};

// y compiled for the operands' broadcast groups and run into a guarded view at element 1.
EquationRun runBroadcastEquation(const Expression &y, const std::vector<HostOperand> &operands) {
    EquationRun result;
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", y}}), 0);
    FusedEquation::TensorMap tensors;
    for (const HostOperand &operand : operands)
        tensors.emplace(operand.name, VexaTest::uploaded(operand.dtype, operand.dims, operand.values));
    const std::shared_ptr<const PreparedConvenienceRunPlan> plan = equation.prepareConvenienceRunPlanForInputs(tensors, {}, {});
    // The checks in this helper are EXPECT because gtest's ASSERT macros return without a value
    // and so compile only in void functions. The code after them reads stage 0 and output 0 only,
    // so an equation that splits into several stages does not fit this helper.
    EXPECT_EQ(plan->stages.size(), 1u);
    const ConvenienceRunStage &run = plan->stages.at(0);
    // The numbers alone would not show that a broadcast kernel was used. This check fails if a
    // gather or reshape in front of the broadcast stops the plan from forming groups.
    EXPECT_FALSE(run.broadcastGroups.empty());
    const CompiledExecutionStage &stage = plan->compiled->stages[0];
    const RootValues roots = equation.bindRootInputs(tensors, {}, {}, nullptr);
    // Inputs are passed to the kernel by position, so they are gathered in the order of the
    // stage's inputValueIds and not in the order the test listed its operands.
    std::vector<RuntimeInput> inputs;
    for (const uint32_t id : stage.inputValueIds)
        inputs.push_back(roots.at(id));
    result.outputDims = run.outputDims.at(0);
    VexaTest::GuardedOutput output(DataType::FP32, result.outputDims, 1);
    result.compiled = VexaTest::compileAndRun(stage, run.broadcastGroups, inputs, {output.view});
    result.values = output.read();
    return result;
}

// Entry i is scale * i - 1, so ramp(15, 0.5f) runs from -1.0 to 6.0. The scales used here are
// powers of two, which keeps the entries exact in fp32, and distinct entries make a read from the
// wrong element visible.
std::vector<float> ramp(size_t count, float scale) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = scale * static_cast<float>(i) - 1.0f;
    return values;
}

TEST(IndexMappedBroadcastKernels, GatherPlusBroadcastRow) {
    const std::vector<float> a = ramp(15, 0.5f), b = {10.0f, 20.0f};
    // Row 1 picks column 1 twice, so one element feeds two outputs: a[1 * 5 + 1] = 2.0 gives 12.0
    // with b[0] and 22.0 with b[1]. Row 0 picks the last column before the first, so the gathered
    // order is not the memory order.
    const std::vector<float> indices = {4, 0, 1, 1, 3, 2};  // [3, 2] along axis 1 of a [3, 5]
    const Expression y = Expression::input("a").takeAlongAxis(Expression::input("i"), 1) + Expression::input("b");
    const EquationRun run = runBroadcastEquation(
        y, {{"a", DataType::FP32, {3, 5}, a}, {"i", DataType::UINT32, {3, 2}, indices}, {"b", DataType::FP32, {2}, b}});
    // This one is an ASSERT because the loops below index the values as 3 by 2 and could run past
    // the end if the shape were different.
    ASSERT_EQ(run.outputDims, (std::vector<uint64_t>{3, 2}));
    for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < 2; ++c)
            EXPECT_FLOAT_EQ(run.values[r * 2 + c], a[r * 5 + static_cast<size_t>(indices[r * 2 + c])] + b[c]) << r << c;
}

TEST(IndexMappedBroadcastKernels, StridedViewPlusBroadcastColumn) {
    const std::vector<float> a = ramp(20, 0.25f), b = {1.0f, -2.0f, 3.0f};
    // Every other element of rows 0, 1, 2 of a [4, 5] from element 1: a view of [3, 2], times b [3, 1].
    VexaTest::StageBuilder builder;
    const uint32_t x = builder.input("a"), w = builder.input("b");
    // The VIEW node is filled in by hand because its dims, strides and offset have to be set
    // directly. Strides count elements, not bytes: view element [r, c] is a[1 + 5r + 2c], so the
    // last one, [2, 1], is a[13], inside the 20 elements of a.
    ExprNode view;
    view.op = ExprOp::VIEW;
    view.lhs = x;
    view.view_dims = {3, 2};
    view.view_strides = {5, 2};
    view.view_element_offset = 1;
    view.output_dtype = DataType::FP32;
    view.compute_dtype = DataType::FP32;
    builder.output("y", builder.op(ExprOp::MUL, builder.add(view), w));
    const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
    const std::vector<RuntimeInput> inputs = {VexaTest::uploaded(DataType::FP32, {4, 5}, a),
                                              VexaTest::uploaded(DataType::FP32, {3, 1}, b)};
    // Groups are resolved from the real input shapes. Input a is bound as [4, 5], yet the group
    // must come out as [3, 2], which shows that the view's shape and not the tensor's decides the
    // broadcast.
    const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].outputDims, (std::vector<uint64_t>{3, 2}));
    VexaTest::GuardedOutput y(DataType::FP32, {3, 2}, 1);
    const std::shared_ptr<CompiledEquation> compiled = VexaTest::compileAndRun(stage, groups, inputs, {y.view});
    EXPECT_EQ(compiled->flatElementsPerThread, 1u);
    const std::vector<float> got = y.read();
    // For r = 2, c = 1 the source is a[13] = 0.25 * 13 - 1 = 2.25, and times b[2] = 3 the result
    // is 6.75. A kernel that took the view as dense would read a[6] there.
    for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < 2; ++c)
            EXPECT_FLOAT_EQ(got[r * 2 + c], a[1 + r * 5 + c * 2] * b[r]) << r << c;
}

TEST(IndexMappedBroadcastKernels, ReshapedAndUnsqueezedInputsBroadcastUnderTheirConsumedShapes) {
    const std::vector<float> a = ramp(6, 1.0f), b = ramp(24, 0.125f), c = {5.0f, 7.0f, 9.0f, 11.0f};
    // a [6] consumed as [2, 3]; c [4] consumed as [4, 1, 1]; b [4, 2, 3].
    const Expression y = Expression::input("a").reshape({2, 3}) + Expression::input("b") +
                         Expression::input("c").unsqueeze({1, 2});
    const EquationRun run = runBroadcastEquation(
        y, {{"a", DataType::FP32, {6}, a}, {"b", DataType::FP32, {4, 2, 3}, b}, {"c", DataType::FP32, {4}, c}});
    ASSERT_EQ(run.outputDims, (std::vector<uint64_t>{4, 2, 3}));
    // The reshaped a repeats every 6 elements along the leading axis, and the unsqueezed c holds
    // one value for each block of 6. At i = 10 that is a[4] + b[10] + c[1] = 3 + 0.25 + 7 = 10.25.
    for (size_t i = 0; i < 24; ++i)
        EXPECT_FLOAT_EQ(run.values[i], a[i % 6] + b[i] + c[i / 6]) << i;
}

// y = x * 2 + w over a logical [B, R, C] with w a broadcast [C] row, stored as [B, C, R]. Narrow
// outputs pack 2 (fp16, bf16) or 4 (fp8) scalars per tile word; the shapes leave partial packs at
// the ends of input and output rows, span several tiles both ways, and the output views start at
// aligned and odd elements (whole-word stores only where the address allows).
struct TransposedStoreCase {
    DataType dtype;
    uint64_t B, R, C, outputOffset;
    uint32_t pack;
};

// An empty fixture that only carries the dtype parameter. The TEST_P cases register under
// "Types/TransposedBroadcastKernel", so the plain TESTs that use the same suite name form a
// separate suite and do not use this class.
class TransposedBroadcastKernel : public ::testing::TestWithParam<DataType> {};

TEST(TransposedBroadcastStore, StoresTheTransposeOfTheBroadcastResult) {
    const TransposedStoreCase cases[] = {
        {DataType::FP32, 2, 5, 37, 1, 1},      {DataType::FP16, 2, 5, 37, 1, 2},
        {DataType::BF16, 2, 5, 37, 1, 2},      {DataType::FP16, 1, 34, 70, 0, 2},
        {DataType::BF16, 3, 33, 65, 0, 2},     {DataType::FP8_E4M3, 2, 5, 37, 1, 4},
        {DataType::FP8_E4M3, 1, 36, 130, 0, 4}, {DataType::FP8_E4M3, 2, 35, 67, 3, 4},
    };
    for (const TransposedStoreCase &t : cases) {
        // All cases share one test body, so without the trace a failure would not say which case
        // it belongs to. The dtype appears as its integer enum value.
        SCOPED_TRACE(std::to_string(static_cast<int>(t.dtype)) + " [" + std::to_string(t.B) + ", " +
                     std::to_string(t.R) + ", " + std::to_string(t.C) + "] at element " +
                     std::to_string(t.outputOffset));
        const DataType D = t.dtype;
        VexaTest::StageBuilder builder;
        const uint32_t x = builder.input("x", D), w = builder.input("w", D);
        // Each node stores in D but computes in fp32, so the arithmetic itself adds almost no
        // error and the tolerance further down mostly has to cover rounding to D.
        const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs) {
            ExprNode n;
            n.op = code;
            n.lhs = lhs;
            n.rhs = rhs;
            n.output_dtype = D;
            n.compute_dtype = DataType::FP32;
            return builder.add(n);
        };
        // The trailing 1 asks for y to be stored with its last two axes swapped. The tests further
        // down that read a transposed input leave it out and get y in its logical order.
        builder.output("y", op(ExprOp::ADD, op(ExprOp::MUL, x, builder.scalar(2.0)), w), 1);
        const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
        const uint64_t B = t.B, R = t.R, C = t.C;
        // Values distinct along rows and columns and small enough for fp8.
        std::vector<float> xv(B * R * C), wv(C);
        // The pattern repeats every 29 elements, which divides none of the row lengths used here,
        // so vertical neighbours differ as well as horizontal ones. With C = 37, one row down
        // moves 37 % 29 = 8 steps, or 2.0. The values stay within -3.0 to 4.0.
        for (size_t i = 0; i < xv.size(); ++i)
            xv[i] = 0.25f * static_cast<float>(i % 29) - 3.0f;
        for (size_t c = 0; c < C; ++c)
            wv[c] = 0.5f * static_cast<float>(c % 11) - 2.0f;
        const std::vector<RuntimeInput> inputs = {VexaTest::uploaded(D, {B, R, C}, xv), VexaTest::uploaded(D, {C}, wv)};
        const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0].outputDims, (std::vector<uint64_t>{B, R, C})) << "groups describe the logical shape";
        // The view has the stored shape [B, C, R] while the group keeps [B, R, C]. Both hold the
        // same number of elements, so a mix-up would not show in the size, only in the values.
        VexaTest::GuardedOutput y(D, {B, C, R}, t.outputOffset);
        const std::shared_ptr<CompiledEquation> compiled = VexaTest::compileAndRun(stage, groups, inputs, {y.view});
        // Another kernel could produce the same numbers, so the launch kind and the pack are
        // checked separately from the values.
        EXPECT_EQ(compiled->launchKind, 3);
        EXPECT_EQ(compiled->tiledTransposePackScalars, t.pack);
        const std::vector<float> got = y.read();
        // The tolerance is multiplied by 1 + |want|, so it is absolute near zero and relative for
        // large values. The fp8 bound follows from E4M3's three fraction bits: rounding alone can
        // be off by up to 1/16 = 0.0625 of the value, just under 0.07.
        const double tolerance =
            D == DataType::FP32 ? 1e-6 : (D == DataType::FP16 ? 2e-3 : (D == DataType::BF16 ? 2e-2 : 7e-2));
        size_t wrong = 0;
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t r = 0; r < R; ++r)
                for (uint64_t c = 0; c < C; ++c) {
                    const double xr = VexaTest::decodeOne(D, VexaTest::encode(D, {xv[(b * R + r) * C + c]}).data());
                    const double wr = VexaTest::decodeOne(D, VexaTest::encode(D, {wv[c]}).data());
                    const double want = xr * 2.0 + wr;
                    // The two indices describe the same logical element in different layouts. In
                    // the [2, 5, 37] case, b = 1, r = 2, c = 3 reads x at (5 + 2) * 37 + 3 = 262
                    // and the output at (37 + 3) * 5 + 2 = 202. There x is -2.75 and w is -0.5, so
                    // -6.0 is wanted.
                    const double have = got[(b * C + c) * R + r];
                    // Writing the test as !(error <= bound) makes a NaN count as wrong, since
                    // comparisons with NaN are false. The increment runs only for a mismatch, so
                    // every mismatch is counted but only the first five are printed.
                    if (!(std::fabs(have - want) <= tolerance * (1.0 + std::fabs(want))) && wrong++ < 5)
                        ADD_FAILURE() << "[" << b << ", " << r << ", " << c << "] is " << have << ", want " << want;
                }
        EXPECT_EQ(wrong, 0u);
    }
}

// y = (x * w + c) * 0.5 computed in two-lane fp16 or bf16 (fp8 words hold two pairs), stored
// transposed: w a broadcast row [C] (read a pair at a time), c a broadcast column [R, 1] (each lane
// at its own offset). Odd column counts leave a lone last column per row and make the row starts
// of x alternate between aligned and unaligned pairs.
TEST(TransposedBroadcastStore, TwoLanePairsMatchTheLaneByLaneResult) {
    // The case with C = 1 has no full column pair at all, so every row consists of the lone last
    // column. The [1, 4, 6] case is smaller than the others both ways and has even rows and
    // columns.
    const TransposedStoreCase cases[] = {
        {DataType::FP16, 2, 5, 37, 1, 2},  {DataType::BF16, 1, 34, 70, 0, 2}, {DataType::FP16, 1, 33, 65, 0, 2},
        {DataType::BF16, 2, 3, 1, 1, 2},   {DataType::FP8_E4M3, 2, 35, 67, 3, 4}, {DataType::FP8_E4M3, 1, 4, 6, 0, 4},
    };
    for (const TransposedStoreCase &t : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(t.dtype)) + " [" + std::to_string(t.B) + ", " +
                     std::to_string(t.R) + ", " + std::to_string(t.C) + "] at element " +
                     std::to_string(t.outputOffset));
        const DataType D = t.dtype;
        // The compute dtype decides whether two lanes are possible, so unlike the test above this
        // one does not compute in fp32. fp8 is widened to fp16, while fp16 and bf16 compute in
        // their own type.
        const DataType compute = D == DataType::FP8_E4M3 ? DataType::FP16 : D;
        VexaTest::StageBuilder builder;
        const uint32_t x = builder.input("x", D), w = builder.input("w", D), c = builder.input("c", D);
        const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs) {
            ExprNode n;
            n.op = code;
            n.lhs = lhs;
            n.rhs = rhs;
            n.output_dtype = D;
            n.compute_dtype = compute;
            return builder.add(n);
        };
        builder.output("y", op(ExprOp::MUL, op(ExprOp::ADD, op(ExprOp::MUL, x, w), c), builder.scalar(0.5)), 1);
        const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
        const uint64_t B = t.B, R = t.R, C = t.C;
        std::vector<float> xv(B * R * C), wv(C), cv(R);
        for (size_t i = 0; i < xv.size(); ++i)
            xv[i] = 0.25f * static_cast<float>(i % 13) - 1.5f;
        for (size_t i = 0; i < C; ++i)
            wv[i] = 0.5f * static_cast<float>(i % 5) - 1.0f;
        for (size_t i = 0; i < R; ++i)
            cv[i] = 0.25f * static_cast<float>(i % 7);
        const std::vector<RuntimeInput> inputs = {VexaTest::uploaded(D, {B, R, C}, xv), VexaTest::uploaded(D, {C}, wv),
                                                  VexaTest::uploaded(D, {R, 1}, cv)};
        const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
        ASSERT_EQ(groups.size(), 1u);
        const std::string pairType = compute == DataType::FP16 ? "half2" : "__nv_bfloat162";
        // The pairs cannot be seen in the results, so the kernel source is emitted once more just
        // to look for a temporary declared with the two-lane type. This emission takes
        // builder.stage, while the run below uses the compiled form.
        EXPECT_NE(emitTiledTransposeMaterializedSpecializedBroadcast(builder.stage, groups, "k").find(pairType + " t"),
                  std::string::npos)
            << "the stage computes in pairs";
        VexaTest::GuardedOutput y(D, {B, C, R}, t.outputOffset);
        const std::shared_ptr<CompiledEquation> compiled = VexaTest::compileAndRun(stage, groups, inputs, {y.view});
        EXPECT_EQ(compiled->tiledTransposePackScalars, t.pack);
        const std::vector<float> got = y.read();
        // The fp16 and bf16 bounds are wider than in the fp32-computed test, because here the
        // product, the sum and the final scaling can each round in the narrow type.
        const double tolerance = D == DataType::FP16 ? 4e-3 : (D == DataType::BF16 ? 3e-2 : 7e-2);
        const auto stored = [&](float v) { return VexaTest::decodeOne(D, VexaTest::encode(D, {v}).data()); };
        size_t wrong = 0;
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t r = 0; r < R; ++r)
                for (uint64_t col = 0; col < C; ++col) {
                    // For [2, 5, 37] at b = 1, r = 2, col = 4: x[263] = -0.75, w[4] = 1.0 and c[2]
                    // = 0.5, so the result is (-0.75 + 0.5) * 0.5 = -0.125, found at got[(37 + 4)
                    // * 5 + 2] = got[207].
                    const double want =
                        (double(stored(xv[(b * R + r) * C + col])) * stored(wv[col]) + stored(cv[r])) * 0.5;
                    const double have = got[(b * C + col) * R + r];
                    if (!(std::fabs(have - want) <= tolerance * (1.0 + std::fabs(want))) && wrong++ < 5)
                        ADD_FAILURE() << "[" << b << ", " << r << ", " << col << "] is " << have << ", want " << want;
                }
        EXPECT_EQ(wrong, 0u);
    }
}

// y = x * w + c stored transposed, with tensors of another width class than the output: the input
// is read READ_PACK_SCALARS at a time where its pack lies whole and aligned in the row (x at an odd
// element of its allocation never is), the output written WRITE_PACK_SCALARS at a time likewise.
struct MixedWidthCase {
    DataType input, output;
    uint64_t B, R, C, outputOffset, inputOffset;
};

TEST(TransposedBroadcastStore, MixedInputAndOutputWidthsReadAndWriteInLines) {
    // Both directions are covered, wide into narrow and narrow into wide. In the fp8 case with x
    // at element 2 and C = 37, the rows start at elements 2, 39 and 76, which leave 2, 3 and 0
    // when divided by 4, so the alignment of a row changes as the kernel moves down.
    const MixedWidthCase cases[] = {
        {DataType::FP32, DataType::FP16, 2, 5, 37, 1, 0},     {DataType::FP16, DataType::FP32, 1, 34, 70, 0, 1},
        {DataType::FP16, DataType::FP32, 2, 33, 65, 0, 0},    {DataType::FP16, DataType::FP8_E4M3, 2, 35, 67, 3, 0},
        {DataType::FP8_E4M3, DataType::FP16, 1, 36, 130, 1, 0}, {DataType::FP8_E4M3, DataType::FP32, 2, 5, 37, 0, 2},
        {DataType::BF16, DataType::FP8_E4M3, 1, 40, 33, 0, 0},
    };
    for (const MixedWidthCase &t : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(t.input)) + " into " + std::to_string(static_cast<int>(t.output)) +
                     " [" + std::to_string(t.B) + ", " + std::to_string(t.R) + ", " + std::to_string(t.C) +
                     "] output at " + std::to_string(t.outputOffset) + ", x at " + std::to_string(t.inputOffset));
        const DataType In = t.input, Out = t.output;
        VexaTest::StageBuilder builder;
        const uint32_t x = builder.input("x", In), w = builder.input("w", In), c = builder.input("c", In);
        const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs, DataType outputDType) {
            ExprNode n;
            n.op = code;
            n.lhs = lhs;
            n.rhs = rhs;
            n.output_dtype = outputDType;
            n.compute_dtype = DataType::FP32;
            return builder.add(n);
        };
        // The product keeps fp32 as its output dtype and only the sum is given Out, so the one
        // narrowing to the output type comes at the end. This is why the lambda takes the output
        // dtype as an argument here.
        builder.output("y", op(ExprOp::ADD, op(ExprOp::MUL, x, w, DataType::FP32), c, Out), 1);
        const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
        const uint64_t B = t.B, R = t.R, C = t.C;
        std::vector<float> xv(B * R * C), wv(C), cv(R);
        for (size_t i = 0; i < xv.size(); ++i)
            xv[i] = 0.25f * static_cast<float>(i % 13) - 1.5f;
        for (size_t i = 0; i < C; ++i)
            wv[i] = 0.5f * static_cast<float>(i % 5) - 1.0f;
        for (size_t i = 0; i < R; ++i)
            cv[i] = 0.25f * static_cast<float>(i % 7);
        // x as a dense view starting inputOffset elements into its allocation.
        std::vector<float> backing(t.inputOffset, 0.0f);
        // The padding puts x[0, 0, 0] at element inputOffset, and the view's strides {R * C, C, 1}
        // are those of a dense tensor. With R = 34, C = 70 and offset 1, element [0, 1, 0] lies at
        // 1 + 70 = 71. A kernel that dropped the offset would read every value one element early.
        backing.insert(backing.end(), xv.begin(), xv.end());
        const Tensor xAllocation = VexaTest::uploaded(In, {backing.size()}, backing);
        const std::vector<RuntimeInput> inputs = {xAllocation.aliasView({B, R, C}, {R * C, C, 1}, t.inputOffset),
                                                  VexaTest::uploaded(In, {C}, wv), VexaTest::uploaded(In, {R, 1}, cv)};
        const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_NE(emitTiledTransposeMaterializedSpecializedBroadcast(builder.stage, groups, "k").find("READ_PACK_SCALARS"),
                  std::string::npos);
        VexaTest::GuardedOutput y(Out, {B, C, R}, t.outputOffset);
        const std::shared_ptr<CompiledEquation> compiled = VexaTest::compileAndRun(stage, groups, inputs, {y.view});
        // Even fp16 and fp8 outputs expect 1 here, where the same-width tests expect 2 and 4.
        // Reading and writing several scalars at a time is separate from packing them within a
        // tile word.
        EXPECT_EQ(compiled->tiledTransposePackScalars, 1u) << "one output scalar per tile word";
        const std::vector<float> got = y.read();
        const double tolerance =
            Out == DataType::FP32 ? 1e-6 : (Out == DataType::FP16 ? 2e-3 : (Out == DataType::BF16 ? 2e-2 : 7e-2));
        // Operands go through In and not Out, so the reference starts from the values the kernel
        // really reads. The tolerance is chosen by Out, since that is where the result is rounded.
        const auto stored = [&](float v) { return VexaTest::decodeOne(In, VexaTest::encode(In, {v}).data()); };
        size_t wrong = 0;
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t r = 0; r < R; ++r)
                for (uint64_t col = 0; col < C; ++col) {
                    const double want = double(stored(xv[(b * R + r) * C + col])) * stored(wv[col]) + stored(cv[r]);
                    const double have = got[(b * C + col) * R + r];
                    if (!(std::fabs(have - want) <= tolerance * (1.0 + std::fabs(want))) && wrong++ < 5)
                        ADD_FAILURE() << "[" << b << ", " << r << ", " << col << "] is " << have << ", want " << want;
                }
        EXPECT_EQ(wrong, 0u);
    }
}

// fp8 is not among these types; the tests that take case tables cover it. gtest resolves the
// instantiation at start-up, so it may stand before the TEST_P it applies to.
INSTANTIATE_TEST_SUITE_P(Types, TransposedBroadcastKernel, ::testing::Values(DataType::FP32, DataType::FP16, DataType::BF16),
                         [](const ::testing::TestParamInfo<DataType> &info) {
                             // The std::string on the first branch gives the whole conditional
                             // that type, as the inner one yields only character arrays. Any dtype
                             // other than fp32 and fp16 is named "bf16", so adding a type to the
                             // list needs a new name here, because gtest rejects duplicate names.
                             return info.param == DataType::FP32 ? std::string("fp32")
                                                                 : (info.param == DataType::FP16 ? "fp16" : "bf16");
                         });

// y = transpose(x) * 2 + w and z = w - transpose(x) over [2, 5, 37]: x is [2, 37, 5], w a broadcast row.
TEST_P(TransposedBroadcastKernel, ConsumersOfATransposeReadItThroughTiles) {
    const DataType D = GetParam();
    VexaTest::StageBuilder builder;
    const uint32_t x = builder.input("x", D), w = builder.input("w", D);
    const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs) {
        ExprNode n;
        n.op = code;
        n.lhs = lhs;
        n.rhs = rhs;
        n.output_dtype = D;
        n.compute_dtype = DataType::FP32;
        return builder.add(n);
    };
    // TRANSPOSE takes one operand, hence kNoExprNode on the right. Both outputs use this same
    // node, once on the left of an operation and once on the right of a subtraction, where swapped
    // operands would flip the sign.
    const uint32_t t = op(ExprOp::TRANSPOSE, x, kNoExprNode);
    builder.output("y", op(ExprOp::ADD, op(ExprOp::MUL, t, builder.scalar(2.0)), w));
    builder.output("z", op(ExprOp::SUB, w, t));
    const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
    const uint64_t B = 2, R = 5, C = 37;
    const std::vector<float> xv = ramp(B * R * C, 0.0625f), wv = ramp(C, 0.125f);
    const std::vector<RuntimeInput> inputs = {VexaTest::uploaded(D, {B, C, R}, xv), VexaTest::uploaded(D, {C}, wv)};
    const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
    ASSERT_EQ(groups.size(), 1u);
    // The views are passed in the order the outputs were declared, y and then z. One starts at an
    // odd element and the other at 0, so a single launch writes to both kinds of address.
    VexaTest::GuardedOutput y(D, {B, R, C}, 1), z(D, {B, R, C}, 0);
    const std::shared_ptr<CompiledEquation> compiled = VexaTest::compileAndRun(stage, groups, inputs, {y.view, z.view});
    EXPECT_EQ(compiled->launchKind, 3);
    EXPECT_EQ(compiled->tiledLogicalTransposeConsumer, 1);
    const std::vector<float> gy = y.read(), gz = z.read();
    const double tolerance = D == DataType::FP32 ? 1e-6 : (D == DataType::FP16 ? 2e-3 : 2e-2);
    for (uint64_t b = 0; b < B; ++b)
        for (uint64_t r = 0; r < R; ++r)
            for (uint64_t c = 0; c < C; ++c) {
                // The reference must use the rounded input. The ramp reaches 0.0625 * 369 - 1 =
                // 22.0625, which bf16 cannot hold because its steps are 0.125 between 16 and 32.
                const double xr = VexaTest::decodeOne(D, VexaTest::encode(D, {xv[(b * C + c) * R + r]}).data());
                const double wr = VexaTest::decodeOne(D, VexaTest::encode(D, {wv[c]}).data());
                // The output is in logical order and x is the swapped one, the reverse of the
                // stored-transpose tests. For b = 1, r = 2, c = 3, x[202] = 11.625 and w[3] =
                // -0.625, so at i = 262 y is 22.625 and z is -12.25.
                const uint64_t i = (b * R + r) * C + c;
                EXPECT_NEAR(gy[i], xr * 2.0 + wr, tolerance * (1.0 + std::fabs(xr * 2.0 + wr))) << b << " " << r << " " << c;
                EXPECT_NEAR(gz[i], wr - xr, tolerance * (1.0 + std::fabs(wr - xr))) << b << " " << r << " " << c;
            }
}

// y = transpose(x) * 2 + w with narrow x: its scalars share tile words (2 per word for fp16 and
// bf16, 4 for fp8), so a block covers 64 or 128 output rows; row counts past one block, odd counts
// (a partial last word) and x at an odd element (no whole-word loads) are covered.
struct PackedConsumerCase {
    DataType dtype;
    uint64_t B, R, C, xOffset;
    uint32_t pack;
};

TEST(TransposedBroadcastKernel, NarrowTransposedOperandsShareTileWords) {
    // 64 rows at 2 per word and 128 rows at 4 per word are both 32 words, so the 40 rows of the
    // fp32 case also go past one block with a pack of 1. The bf16 case has 67 = 64 + 3 rows, which
    // leaves one full pair and a single row in the second block.
    const PackedConsumerCase cases[] = {
        {DataType::FP16, 1, 70, 33, 0, 2}, {DataType::BF16, 2, 67, 5, 1, 2},     {DataType::FP8_E4M3, 1, 130, 9, 0, 4},
        {DataType::FP8_E4M3, 2, 7, 36, 3, 4}, {DataType::FP32, 1, 40, 3, 0, 1},
    };
    for (const PackedConsumerCase &t : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(t.dtype)) + " [" + std::to_string(t.B) + ", " +
                     std::to_string(t.R) + ", " + std::to_string(t.C) + "], x at " + std::to_string(t.xOffset));
        const DataType D = t.dtype;
        VexaTest::StageBuilder builder;
        const uint32_t x = builder.input("x", D), w = builder.input("w", D);
        const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs) {
            ExprNode n;
            n.op = code;
            n.lhs = lhs;
            n.rhs = rhs;
            n.output_dtype = D;
            n.compute_dtype = DataType::FP32;
            return builder.add(n);
        };
        builder.output("y", op(ExprOp::ADD, op(ExprOp::MUL, op(ExprOp::TRANSPOSE, x, kNoExprNode), builder.scalar(2.0)), w));
        const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
        const uint64_t B = t.B, R = t.R, C = t.C;
        std::vector<float> xv(B * R * C), wv(C);
        for (size_t i = 0; i < xv.size(); ++i)
            xv[i] = 0.25f * static_cast<float>(i % 23) - 2.5f;
        for (size_t i = 0; i < C; ++i)
            wv[i] = 0.5f * static_cast<float>(i % 7) - 1.0f;
        std::vector<float> backing(t.xOffset, 0.0f);
        backing.insert(backing.end(), xv.begin(), xv.end());
        const Tensor xAllocation = VexaTest::uploaded(D, {backing.size()}, backing);
        // x is bound in its own layout [B, C, R], where output rows are adjacent in memory. That
        // is why neighbouring rows, not columns, can share a word. With R = 7 and offset 3, column
        // c starts at element 3 + 7c, so its alignment varies.
        const std::vector<RuntimeInput> inputs = {xAllocation.aliasView({B, C, R}, {C * R, R, 1}, t.xOffset),
                                                  VexaTest::uploaded(D, {C}, wv)};
        const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
        ASSERT_EQ(groups.size(), 1u);
        VexaTest::GuardedOutput y(D, {B, R, C}, 1);
        const std::shared_ptr<CompiledEquation> compiled = VexaTest::compileAndRun(stage, groups, inputs, {y.view});
        EXPECT_EQ(compiled->tiledLogicalTransposeConsumer, 1);
        EXPECT_EQ(compiled->tiledTransposePackScalars, t.pack);
        const std::vector<float> got = y.read();
        const double tolerance =
            D == DataType::FP32 ? 1e-6 : (D == DataType::FP16 ? 2e-3 : (D == DataType::BF16 ? 2e-2 : 7e-2));
        const auto stored = [&](float v) { return VexaTest::decodeOne(D, VexaTest::encode(D, {v}).data()); };
        size_t wrong = 0;
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t r = 0; r < R; ++r)
                for (uint64_t c = 0; c < C; ++c) {
                    // In the bf16 case, b = 0, r = 64, c = 2 is in the first row of the second
                    // block: x[2 * 67 + 64] = x[198] = 1.0 and w[2] = 0, so 2.0 is expected at
                    // got[64 * 5 + 2] = got[322].
                    const double want = double(stored(xv[(b * C + c) * R + r])) * 2.0 + stored(wv[c]);
                    const double have = got[(b * R + r) * C + c];
                    if (!(std::fabs(have - want) <= tolerance * (1.0 + std::fabs(want))) && wrong++ < 5)
                        ADD_FAILURE() << "[" << b << ", " << r << ", " << c << "] is " << have << ", want " << want;
                }
        EXPECT_EQ(wrong, 0u);
    }
}

// y = transpose(x) * 0.5 - 1 in two-lane fp16 or bf16 (fp8 lanes widened to fp16): odd row counts
// leave a lone last row, and more rows than one block holds span two row tiles.
TEST(TransposedBroadcastKernel, TwoLaneConsumersComputeAdjacentRowsTogether) {
    const PackedConsumerCase cases[] = {
        {DataType::FP16, 1, 71, 33, 0, 2}, {DataType::BF16, 2, 5, 37, 1, 2}, {DataType::FP8_E4M3, 1, 131, 6, 0, 4},
        {DataType::FP8_E4M3, 2, 3, 9, 1, 4},
    };
    for (const PackedConsumerCase &t : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(t.dtype)) + " [" + std::to_string(t.B) + ", " +
                     std::to_string(t.R) + ", " + std::to_string(t.C) + "], x at " + std::to_string(t.xOffset));
        const DataType D = t.dtype;
        const DataType compute = D == DataType::BF16 ? DataType::BF16 : DataType::FP16;
        VexaTest::StageBuilder builder;
        const uint32_t x = builder.input("x", D);
        const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs) {
            ExprNode n;
            n.op = code;
            n.lhs = lhs;
            n.rhs = rhs;
            n.output_dtype = D;
            n.compute_dtype = compute;
            return builder.add(n);
        };
        const uint32_t transposed = op(ExprOp::TRANSPOSE, x, kNoExprNode);
        // Apart from x there are only scalar constants, so no tensor is actually broadcast, yet
        // the stage must still resolve to one group and take the tiled path.
        builder.output("y", op(ExprOp::SUB, op(ExprOp::MUL, transposed, builder.scalar(0.5)), builder.scalar(1.0)));
        const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
        const uint64_t B = t.B, R = t.R, C = t.C;
        std::vector<float> xv(B * R * C);
        for (size_t i = 0; i < xv.size(); ++i)
            xv[i] = 0.25f * static_cast<float>(i % 23) - 2.5f;
        std::vector<float> backing(t.xOffset, 0.0f);
        backing.insert(backing.end(), xv.begin(), xv.end());
        const Tensor xAllocation = VexaTest::uploaded(D, {backing.size()}, backing);
        const std::vector<RuntimeInput> inputs = {xAllocation.aliasView({B, C, R}, {C * R, R, 1}, t.xOffset)};
        const std::vector<SpecializedBroadcastGroup> groups = buildResolvedBroadcastGroups(stage, inputs);
        ASSERT_EQ(groups.size(), 1u);
        VexaTest::GuardedOutput y(D, {B, R, C}, 1);
        const std::shared_ptr<CompiledEquation> compiled = VexaTest::compileAndRun(stage, groups, inputs, {y.view});
        EXPECT_EQ(compiled->tiledLogicalTransposeConsumer, 1);
        EXPECT_EQ(compiled->tiledTransposePackScalars, t.pack);
        // This is the check that the pairs were used for y. Computing each row on its own would
        // give matching values and the same pack, so nothing else in this test would notice.
        EXPECT_EQ(compiled->consumerVectorizedOutputCount, 1);
        const std::vector<float> gy = y.read();
        const double tolerance = D == DataType::FP16 ? 2e-3 : (D == DataType::BF16 ? 2e-2 : 7e-2);
        const auto stored = [&](float v) { return VexaTest::decodeOne(D, VexaTest::encode(D, {v}).data()); };
        size_t wrong = 0;
        for (uint64_t b = 0; b < B; ++b)
            for (uint64_t r = 0; r < R; ++r)
                for (uint64_t c = 0; c < C; ++c) {
                    const double xr = stored(xv[(b * C + c) * R + r]);
                    const uint64_t i = (b * R + r) * C + c;
                    // With 71 rows, row 70 has no partner. At c = 1 it reads x[71 + 70] = x[141] =
                    // -1.75, so -1.875 is expected at i = 70 * 33 + 1 = 2311.
                    const double want = xr * 0.5 - 1.0;
                    if (!(std::fabs(gy[i] - want) <= tolerance * (1.0 + std::fabs(want))) && wrong++ < 5)
                        ADD_FAILURE() << "[" << b << ", " << r << ", " << c << "] is " << gy[i] << ", want " << want;
                }
        EXPECT_EQ(wrong, 0u);
    }
}

// Only the emitter is called, so nothing is compiled or launched. The group is filled in by hand,
// as rank 1 with 5 elements, to reach the emitter's own checks directly.
TEST(TransposedBroadcastKernel, RefusesWhatOneTileCannotHold) {
    VexaTest::StageBuilder builder;
    const uint32_t x = builder.input("x");
    builder.output("y", builder.op(ExprOp::NEG, x), 1);
    SpecializedBroadcastGroup group;
    group.numel = 5;
    group.outputDims = {5};
    group.outputIndices = {0};
    // Each of the two groups would also fail the rank check, so getting this message shows that
    // the group count is tested first. The full text is compared, so rewording the message means
    // changing it here too.
    EXPECT_EQ(VexaTest::thrownText([&] { emitTiledTransposeMaterializedSpecializedBroadcast(builder.stage, {group, group}, "k"); }),
              "Transposed broadcast fused materialization expects exactly one broadcast group.");
    // With a single group the count passes and the rank is what stops it: [5] has one axis, and a
    // transposed store needs two to swap.
    EXPECT_EQ(VexaTest::thrownText([&] { emitTiledTransposeMaterializedSpecializedBroadcast(builder.stage, {group}, "k"); }),
              "Transposed broadcast fused materialization requires a rank >= 2 logical output.");
}

}  // namespace
