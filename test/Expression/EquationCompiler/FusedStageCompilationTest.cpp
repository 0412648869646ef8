// Fused stages compiled through the compiled-equation cache: the generated kernel computes the
// stage, a hit builds nothing, each device gets its own module, and the stages that are not built
// here or cannot be built are recognised.
#include "CompiledEquationTestSupport.h"
#include "RealNvrtc/RtcTestSources.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/EquationCompiler/CompiledEquationCache.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/FusedStageCompilation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;
using VexaTest::thrownText;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// out0 = exp(x * s) - h, x fp32, s a runtime scalar, h fp16, stored as bf16; `constant` replaces
// the scalar by a literal to make distinct stages.
PhysicalExecutionStage exampleStage() {
    // Call order fixes numbering that other code uses by index: the nodes are x = 0, s = 1,
    // product = 2, EXP = 3, h = 4 and SUB = 5, and the input slots are x = 0, s = 1, h = 2. Adding
    // a call before the EXP would break the unsupported-op check, and reordering the inputs would
    // break the launch arguments.
    StageBuilder builder;
    const uint32_t x = builder.input("x");
    const uint32_t s = builder.input("s", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t product = builder.op(ExprOp::MUL, x, s);
    const uint32_t e = builder.op(ExprOp::EXP, product);
    const uint32_t h = builder.input("h", DataType::FP16);
    builder.output("y", builder.op(ExprOp::SUB, e, h, DataType::BF16));
    return builder.stage;
}

// x * constant + y over two fp32 inputs.
PhysicalExecutionStage scaledSumStage(double constant) {
    // Nodes come out as x = 0, y = 1, the literal = 2, MUL = 3 and ADD = 4; the metadata checks
    // damage them by these indices. Tests that count builds or race for a miss pass a constant no
    // other test compiles with, so they don't hit an entry left by another test.
    StageBuilder builder;
    const uint32_t x = builder.input("x");
    const uint32_t y = builder.input("y");
    const uint32_t c = builder.scalar(constant);
    builder.output("z", builder.op(ExprOp::ADD, builder.op(ExprOp::MUL, x, c), y));
    return builder.stage;
}

// A bf16 value is the upper half of an fp32, so shifting by 16 and zero-filling the low mantissa
// bits converts it exactly: 0x3f80 becomes 0x3f800000, which is 1.0f. The bits go through memcpy
// because reading an integer through a float pointer would be undefined behaviour.
float bf16ToFloat(uint16_t bits) {
    const uint32_t wide = static_cast<uint32_t>(bits) << 16;
    float value = 0;
    std::memcpy(&value, &wide, sizeof(value));
    return value;
}

// The emitted text is compared as a whole with the shared reference source, so a change to the
// emitter's output, even in whitespace, needs the same change there. The last argument selects the
// type of the element count: 32 bits for true, 64 bits for false.
TEST(FlatFusedKernelEmitter, WritesTheKernelTheRealCompilerAccepts) {
    // The text is also compiled by the installed NVRTC for sm_89 (test/RealNvrtc).
    EXPECT_EQ(CudaSourceEmitter::emitScalarFlat(exampleStage(), "fused_kernel", true), VexaTest::flatEmitterSource().source);
    const std::string wide = CudaSourceEmitter::emitScalarFlat(exampleStage(), "fused_kernel", false);
    EXPECT_THAT(wide, HasSubstr("unsigned long long numel"));
    PhysicalExecutionStage unsupported = exampleStage();
    // Node 3 is the EXP. Swapping only its op keeps the single operand, so the emitter still takes
    // its unary path and fails there on an operation it has no text for.
    unsupported.expr.nodes[3].op = ExprOp::SOFTMAX;
    EXPECT_EQ(thrownText([&] { CudaSourceEmitter::emitScalarFlat(unsupported, "fused_kernel", true); }),
              "Unsupported unary op in fused stage emitter.");
}

// The steps depend on their order: first a miss, then a hit on the same key, then a different key,
// and finally a launch of the kernel from the first step.
TEST(FusedStageCompilation, CompiledStageComputesItsOutputAndAHitBuildsNothing) {
    const PhysicalExecutionStage stage = exampleStage();
    const EquationSignature signature = VexaTest::signatureOf(0, 3);
    // Both counters cover the whole process and include what earlier tests built, so only
    // differences from these starting values are checked. The expected increase of one needs this
    // stage, device and index width not to have been compiled before in the process.
    const uint64_t builds = EquationCompiler::compiledEquationBuildCountForTests();
    const uint64_t entries = EquationCompiler::compiledEquationCacheEntryCountForTests();
    const std::shared_ptr<CompiledEquation> compiled = EquationCompiler::compileFusedStage(stage, signature, true);
    EXPECT_EQ(EquationCompiler::compiledEquationBuildCountForTests(), builds + 1);
    EXPECT_EQ(EquationCompiler::compiledEquationCacheEntryCountForTests(), entries + 1);
    EXPECT_EQ(compiled->launchKind, 0);
    EXPECT_TRUE(compiled->flatUInt32Numel);
    EXPECT_EQ(compiled->flatElementsPerThread, 8u) << "fp32 is the widest type: two 16-byte packets of four";
    EXPECT_EQ(compiled->deviceNum, 0);
    // The runtime scalar keeps its place between the two tensors. The launch below relies on this
    // slot order when it lists its arguments.
    EXPECT_EQ(compiled->inputKinds, (std::vector<NamedInput::Kind>{NamedInput::Kind::TENSOR,
                                                                   NamedInput::Kind::RUNTIME_SCALAR,
                                                                   NamedInput::Kind::TENSOR}));
    EXPECT_EQ(compiled->inputDTypes, (std::vector<DataType>{DataType::FP32, DataType::FP32, DataType::FP16}));
    EXPECT_EQ(compiled->outputDTypes, (std::vector<DataType>{DataType::BF16}));

    const std::shared_ptr<CompiledEquation> again = EquationCompiler::compileFusedStage(stage, signature, true);
    EXPECT_EQ(again, compiled);
    EXPECT_EQ(EquationCompiler::compiledEquationBuildCountForTests(), builds + 1) << "a hit compiles nothing";
    EXPECT_EQ(EquationCompiler::compiledEquationCacheEntryCountForTests(), entries + 1);
    // This comes after the counter checks because another index width is another key, and a miss
    // here would raise the counts they compare.
    EXPECT_NE(EquationCompiler::compileFusedStage(stage, signature, false), compiled) << "the index width is keyed";

    // With eight elements per thread, 65 is eight full groups and one element left over, so both
    // the packet path and the tail have to work.
    const uint32_t numel = 65;
    std::vector<float> x(numel);
    std::vector<uint16_t> h(numel);
    for (uint32_t i = 0; i < numel; ++i) {
        // x runs from -2 at i = 0 to 2 at i = 64, giving exponents from -1.5 to 1.5. h cycles
        // through 0, 0.5, 1, 1.5 and 2, which fp16 holds exactly, so the inputs add no rounding
        // error of their own.
        x[i] = static_cast<float>(i) / 16.0f - 2.0f;
        h[i] = VexaTest::halfBits(static_cast<float>(i % 5) * 0.5f);
    }
    // The output has one element more than the kernel is told about, as a guard against writes
    // past the end. The fill 0xffff is a NaN in bf16, so an element the kernel skipped also fails
    // the comparison below. Slot 1 is the scalar and has no buffer.
    VexaTest::DeviceBuffer in0(0, x), in2(0, h), out(0, std::vector<uint16_t>(numel + 1, 0xffff));
    // A CUDA launch takes the address of each argument's value, so the device pointers need to sit
    // in host variables of their own.
    void *p0 = in0.pointer, *p2 = in2.pointer, *q0 = out.pointer;
    float s = 0.75f;
    // The count has to be 32 bits wide because this kernel was compiled with the flag set to true;
    // the other variant reads an unsigned long long.
    uint32_t count = numel;
    // Arguments follow the input slots, then the outputs, then the element count. The scalar is
    // passed by value in its slot, with no device buffer.
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, {&p0, &s, &p2, &q0, &count}, numel), CUDA_SUCCESS);
    const std::vector<uint16_t> y = out.read<uint16_t>();
    for (uint32_t i = 0; i < numel; ++i) {
        const double expected = std::exp(static_cast<double>(x[i]) * 0.75) - (i % 5) * 0.5;
        // bf16 has 8 significant bits, so rounding to nearest costs at most 1/256 of the value;
        // the relative part allows twice that. The absolute part covers results near zero, where
        // exp and h almost cancel. At i = 64, x and h are both 2, so the expected value is
        // exp(1.5) - 2, about 2.48, with a tolerance of about 0.029.
        EXPECT_NEAR(bf16ToFloat(y[i]), expected, std::fabs(expected) / 128 + 1e-2) << i;
    }
    EXPECT_EQ(y[numel], 0xffff) << "the guard element after the output was written";
}

// A CUDA module is loaded into one context, so a kernel cached for device 0 can't serve device 1.
// The device therefore has to be part of the cache key. The test needs two visible devices.
TEST(FusedStageCompilation, EachDeviceGetsItsOwnModule) {
    const PhysicalExecutionStage stage = scaledSumStage(3.0);
    const uint64_t builds = EquationCompiler::compiledEquationBuildCountForTests();
    const std::shared_ptr<CompiledEquation> first =
        EquationCompiler::compileFusedStage(stage, VexaTest::signatureOf(0, 2), true);
    const std::shared_ptr<CompiledEquation> second =
        EquationCompiler::compileFusedStage(stage, VexaTest::signatureOf(1, 2), true);
    EXPECT_EQ(EquationCompiler::compiledEquationBuildCountForTests(), builds + 2);
    EXPECT_NE(first->module, second->module);
    EXPECT_EQ(first->deviceNum, 0);
    EXPECT_EQ(second->deviceNum, 1);
    // Looking up device 1 again after both builds shows that the two entries coexist and that the
    // later one didn't replace or alias the first.
    EXPECT_EQ(EquationCompiler::compileFusedStage(stage, VexaTest::signatureOf(1, 2), true), second);

    // Seven elements are fewer than the eight one thread handles when fp32 is the widest type, so
    // the whole result comes from the partial-group path.
    const uint32_t numel = 7;
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7}, y = {0.5f, 0, -1, 2, 0, 0, 10};
    for (int device : {0, 1}) {
        const std::shared_ptr<CompiledEquation> &compiled = device == 0 ? first : second;
        VexaTest::DeviceBuffer in0(device, x), in1(device, y), out(device, std::vector<float>(numel));
        void *p0 = in0.pointer, *p1 = in1.pointer, *q0 = out.pointer;
        uint32_t count = numel;
        ASSERT_EQ(VexaTest::launchAndWait(device, compiled->kernel, {&p0, &p1, &q0, &count}, numel), CUDA_SUCCESS);
        const std::vector<float> z = out.read<float>();
        // The inputs are small integers and halves, so the results are exact in fp32 whether or
        // not the multiply and add are fused: element 2 is 3 * 3 - 1 = 8.
        for (uint32_t i = 0; i < numel; ++i)
            EXPECT_FLOAT_EQ(z[i], x[i] * 3.0f + y[i]) << "device " << device << " element " << i;
    }
}

// Two threads may both miss and both build, but one entry stays cached for the key. Timing decides
// which, and a late thread may simply hit, so no build count is checked.
TEST(FusedStageCompilation, ThreadsMissingTogetherEachBuildAndKeepTheirOwn) {
    // Fresh threads have no current context: compiling makes the device's primary context current.
    const PhysicalExecutionStage stage = scaledSumStage(5.0);
    const EquationSignature signature = VexaTest::signatureOf(0, 2);
    std::shared_ptr<CompiledEquation> built[2];
    // An exception leaving a thread function would terminate the process, so each thread stores
    // its message here and the main thread asserts on it after joining.
    std::string failures[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // The index is captured by value because the loop changes it while threads are running.
        // Each thread writes only its own array slots, so no lock is needed.
        threads.emplace_back([&, t] {
            try {
                built[t] = EquationCompiler::compileFusedStage(stage, signature, true);
            } catch (const std::exception &failure) {
                failures[t] = failure.what();
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    ASSERT_EQ(failures[0], "");
    ASSERT_EQ(failures[1], "");
    ASSERT_NE(built[0], nullptr);
    ASSERT_NE(built[1], nullptr);
    // Either result is accepted as the cached one. The caller whose build was not kept still owns
    // its module through its own shared_ptr, so both kernels are checked afterwards.
    const std::shared_ptr<CompiledEquation> cached = EquationCompiler::compileFusedStage(stage, signature, true);
    EXPECT_TRUE(cached == built[0] || cached == built[1]);
    for (const std::shared_ptr<CompiledEquation> &compiled : built)
        EXPECT_NE(compiled->kernel, nullptr);
}

TEST(FusedStageCompilation, StagesNeedingSpecializationGetAModulelessEntry) {
    StageBuilder builder;
    const uint32_t x = builder.input("x");
    ExprNode view;
    view.op = ExprOp::VIEW;
    view.lhs = x;
    view.view_dims = {2, 2};
    // With these strides, element (i, j) reads x[i + 2j], so the four values are visited as 0, 2,
    // 1, 3. Input and output positions differ, which a kernel using one flat index for both can't
    // express.
    view.view_strides = {1, 2};
    view.output_dtype = DataType::FP32;
    const uint32_t v = builder.add(view);
    builder.output("y", builder.op(ExprOp::NEG, v));
    const uint64_t builds = EquationCompiler::compiledEquationBuildCountForTests();
    const std::shared_ptr<CompiledEquation> compiled =
        EquationCompiler::compileFusedStage(builder.stage, VexaTest::signatureOf(0, 1), true);
    // No kernel is built at this point, yet an entry is returned and cached, as the repeated call
    // at the end shows. Code using such an entry has to look at launchKind before touching the
    // null module or kernel.
    EXPECT_EQ(EquationCompiler::compiledEquationBuildCountForTests(), builds);
    EXPECT_EQ(compiled->module, nullptr);
    EXPECT_EQ(compiled->kernel, nullptr);
    EXPECT_EQ(compiled->launchKind, 2);
    EXPECT_EQ(compiled->kernelName, "fused_kernel");
    // Both index-width flags stay false although the caller asked for 32-bit indexing, because
    // there is no kernel yet for them to describe.
    EXPECT_FALSE(compiled->flatUInt32Numel);
    EXPECT_FALSE(compiled->tiledUInt32Indexing);
    EXPECT_EQ(EquationCompiler::compileFusedStage(builder.stage, VexaTest::signatureOf(0, 1), true), compiled);
}

// A ragged extent over input "v" whose offsets come from input "o", read from `source`.
uint32_t addRaggedExtent(StageBuilder &builder, RaggedRuntimeExtentSource source) {
    // The node count makes the name unique within the stage: a first call on an empty builder adds
    // nodes 0 to 2 and uses "v0", so the second uses "v3". The offsets input has the same name in
    // each call.
    const uint32_t values = builder.input("v" + std::to_string(builder.stage.expr.nodes.size()));
    const uint32_t offsets = builder.input("o", DataType::UINT32);
    ExprNode extent;
    extent.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
    extent.lhs = values;
    extent.rhs = offsets;
    extent.ragged_runtime_extent_source = source;
    extent.ragged_runtime_batch_size = 2;
    extent.ragged_runtime_max_active_values = 8;
    extent.output_dtype = DataType::FP32;
    return builder.add(extent);
}

// The two extents in the first stage differ only in their source and values input, which isolates
// the source conflict. The second stage has a single extent, so its failure comes from the
// TRANSPOSE that consumes it.
TEST(FusedStageCompilation, RaggedExtentSourcesMustAgreeAndOnlyDeviceOnesCount) {
    StageBuilder mixed;
    const uint32_t a = addRaggedExtent(mixed, RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    const uint32_t b = addRaggedExtent(mixed, RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
    mixed.output("y", mixed.op(ExprOp::ADD, a, b));
    EXPECT_EQ(thrownText([&] { EquationCompiler::compileFusedStage(mixed.stage, VexaTest::signatureOf(0, 3), true); }),
              "one fused kernel cannot combine different ragged runtime-extent physical sources.");

    StageBuilder indexAware;
    const uint32_t c = addRaggedExtent(indexAware, RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    indexAware.output("y", indexAware.op(ExprOp::TRANSPOSE, c));
    EXPECT_EQ(thrownText([&] { EquationCompiler::compileFusedStage(indexAware.stage, VexaTest::signatureOf(0, 2), true); }),
              "ragged runtime extent is not supported with index-aware fused operations other than strided views.");
}

TEST(FusedStageCompilation, StageMetadataIsCheckedBeforeAnythingIsBuilt) {
    PhysicalExecutionStage reduction = scaledSumStage(1.0);
    // Everything but the kind is still a valid fused stage, so the kind check alone can reject it.
    reduction.kind = 2;
    EXPECT_EQ(thrownText([&] { EquationCompiler::compileFusedStage(reduction, VexaTest::signatureOf(0), true); }),
              "compileFusedStage called on non-fused stage.");
    // The stage has two inputs but the access list has one entry; there must be one per input.
    EXPECT_EQ(thrownText([&] {
                  EquationCompiler::compilePaddedRaggedPointwiseStage(scaledSumStage(1.0), VexaTest::signatureOf(0), {0},
                                                                      4, 8);
              }),
              "Padded-ragged pointwise input-access metadata does not match stage inputs.");

    struct Case {
        const char *label;
        std::function<void(PhysicalExecutionStage &)> damage;
        const char *message;
    };
    // Each entry breaks one rule of a two-input stage whose nodes 0 and 1 read slots 0 and 1. The
    // added third input is read by no node, and slot 5 lies beyond the two that exist.
    const std::vector<Case> cases = {
        {"unused slot", [](PhysicalExecutionStage &s) { s.expr.inputs.push_back({"unused", 2, NamedInput::Kind::TENSOR}); },
         "Unused or unresolved fused stage input slot."},
        {"unresolved input", [](PhysicalExecutionStage &s) { s.expr.nodes[0].input_tensor_dtype.reset(); },
         "Fused stage input node is missing resolved input_tensor_dtype."},
        {"slot out of range", [](PhysicalExecutionStage &s) { s.expr.nodes[1].input_slot = 5; },
         "Input slot out of range while collecting compiled input dtypes."},
        {"inconsistent slot", [](PhysicalExecutionStage &s) {
             // Pointing y at slot 0 makes x and y claim fp32 and fp16 for the same slot. It also
             // leaves slot 1 unread, so the expected message shows that the dtype conflict is
             // reported before the unused slot.
             s.expr.nodes[1].input_slot = 0;
             s.expr.nodes[1].input_tensor_dtype = DataType::FP16;
         },
         "Inconsistent fused stage input dtype for local input slot."},
    };
    for (const Case &c : cases) {
        // Each case damages a fresh stage, so one case can't hide or cause the failure of the
        // next.
        PhysicalExecutionStage stage = scaledSumStage(1.0);
        c.damage(stage);
        EXPECT_EQ(thrownText([&] { collectCompiledInputDTypes(stage.expr); }), c.message) << c.label;
    }
    PhysicalExecutionStage stage = scaledSumStage(1.0);
    stage.outputs[0].node = 99;
    EXPECT_EQ(thrownText([&] { collectCompiledOutputDTypes(stage); }),
              "Stage output local_node_idx out of range while collecting output dtypes.");
    // The index is made valid again first, since the range check would otherwise throw before the
    // missing dtype is noticed.
    stage.outputs[0].node = 2;
    stage.expr.nodes[2].output_dtype.reset();
    EXPECT_EQ(thrownText([&] { collectCompiledOutputDTypes(stage); }),
              "Fused stage output node is missing resolved output_dtype.");
}

TEST(FusedStageCompilation, PaddedRaggedKeyEndsWithTheGeometryAndAccesses) {
    const PhysicalExecutionStage stage = scaledSumStage(1.0);
    // The suffix separates this key from the plain fused text of the same stage. Batch size 4 and
    // capacity-like argument 8 become B and C, and each access is followed by a comma, hence
    // "0,1," at the end.
    EXPECT_THAT(paddedRaggedPointwiseCanonicalText(stage, {0, 1}, 4, 8), EndsWith("|t8b_padded_pointwise:B=4;C=8;access=0,1,"));
}

TEST(FusedStageCompilation, StageKindNames) {
    // The kinds are passed as plain numbers, so inserting one in the middle shifts those after it.
    // 22 is the last named kind checked; the number after it yields a placeholder text, not an
    // exception.
    EXPECT_EQ(compiledExecutionStageKindToString(0), "FusedKernel");
    EXPECT_EQ(compiledExecutionStageKindToString(14), "Matmul");
    EXPECT_EQ(compiledExecutionStageKindToString(22), "RaggedConv1dCausalBackwardFilter");
    EXPECT_EQ(compiledExecutionStageKindToString(23), "<unknown>");
}

TEST(FusedStageCompilation, TransposeChainsArePeeled) {
    StageBuilder builder;
    const uint32_t x = builder.input("x");
    const uint32_t once = builder.op(ExprOp::TRANSPOSE, x);
    const uint32_t twice = builder.op(ExprOp::TRANSPOSE, once);
    // Starting from true shows that the function overwrites the flag: two transposes cancel and
    // must leave it false. One transpose gives true, and a missing node comes back unchanged with
    // the flag cleared again.
    bool parity = true;
    EXPECT_EQ(peelExplicitTransposeChain(builder.stage.expr, twice, parity), x);
    EXPECT_FALSE(parity);
    EXPECT_EQ(peelExplicitTransposeChain(builder.stage.expr, once, parity), x);
    EXPECT_TRUE(parity);
    EXPECT_EQ(peelExplicitTransposeChain(builder.stage.expr, kNoExprNode, parity), kNoExprNode);
    EXPECT_FALSE(parity);
    // Peeling starts at the outer transpose, which is intact, so the error is raised only when the
    // walk reaches the inner one.
    builder.stage.expr.nodes[once].lhs = kNoExprNode;
    EXPECT_EQ(thrownText([&] { peelExplicitTransposeChain(builder.stage.expr, twice, parity); }),
              "Transpose node missing valid lhs input while peeling matmul/gemm transpose dependency.");
}

}  // namespace
