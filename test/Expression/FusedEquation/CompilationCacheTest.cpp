// Compiling for root values: which key caches a plan, hits that build nothing, retained outputs.
#include "FusedEquationTestSupport.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/FusedEquation/ShapeSpecializedCompilation.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::gpuTensor;
using VexaTest::outputsOf;
using VexaTest::thrownText;

// An element-wise plan does not depend on dimensions, so its key holds element types alone. The
// test compares shared pointers: equality means the very same plan object came back, not merely an
// equivalent one.
TEST(CompilationCache, PointwiseEquationsCompileOncePerElementTypes) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const FusedEquation equation = FusedEquation::compile(outputsOf({{"y", a * 2.0 + b.exp()}}), 0);
    const auto compileFor = [&](DataType dtype, std::vector<uint64_t> dims) {
        return equation.compileForInputs({{"a", gpuTensor(dtype, dims)}, {"b", gpuTensor(dtype, dims)}}, {}, {});
    };
    const std::shared_ptr<CompiledOutputs> first = compileFor(DataType::FP32, {4, 8});
    // Snapshot taken after the first compile. The counter is static and other tests may have
    // raised it, so only the difference from this value says anything.
    const uint64_t builds = EquationCompiler::compiledEquationBuildCountForTests();
    EXPECT_EQ(compileFor(DataType::FP32, {4, 8}), first);
    EXPECT_EQ(compileFor(DataType::FP32, {1000}), first);  // other shapes, same types: one plan
    EXPECT_EQ(EquationCompiler::compiledEquationBuildCountForTests(), builds);
    EXPECT_EQ(equation.getCompiledByDTypeCache().size(), 1u);
    // The dtype cache holds the single entry, and the shape cache stays empty because this
    // equation is keyed by types.
    EXPECT_EQ(equation.getCompiledByShapeCache().size(), 0u);

    const std::shared_ptr<CompiledOutputs> half = compileFor(DataType::FP16, {4, 8});
    EXPECT_NE(half, first);
    EXPECT_EQ(equation.getCompiledByDTypeCache().size(), 2u);
    const FusedEquation copy = equation;  // copies share the caches
    // The shape {2} is new and the call goes through the copy, yet it returns the FP16 plan the
    // original built, which shows both the shared cache and the shape-free key.
    EXPECT_EQ(copy.compileForInputs({{"a", gpuTensor(DataType::FP16, {2})}, {"b", gpuTensor(DataType::FP16, {2})}}, {}, {}),
              half);
}

// A matrix product makes the plan depend on dimensions, so entries land in the shape cache. The
// addend c [7] broadcasts over the [m, 7] product and is absorbed into the Matmul stage instead of
// getting a stage of its own.
TEST(CompilationCache, MatmulsNextToAnAddendCompilePerShapeIntoOneGemmStage) {
    const Expression a = Expression::input("a"), b = Expression::input("b"), c = Expression::input("c");
    const FusedEquation equation = FusedEquation::compile(outputsOf({{"y", Expression::matmul(a, b) + c}}), 0);
    const auto inputs = [](uint64_t m) {
        return FusedEquation::TensorMap{{"a", gpuTensor(DataType::FP32, {m, 5})},
                                        {"b", gpuTensor(DataType::FP32, {5, 7})},
                                        {"c", gpuTensor(DataType::FP32, {7})}};
    };
    const std::shared_ptr<CompiledOutputs> first = equation.compileForInputs(inputs(3), {}, {});
    ASSERT_EQ(first->stages.size(), 1u);
    EXPECT_EQ(first->stages[0].kind, CompiledExecutionStageKind::Matmul);
    EXPECT_EQ(equation.compileForInputs(inputs(3), {}, {}), first);
    EXPECT_NE(equation.compileForInputs(inputs(4), {}, {}), first);
    // One entry for m = 3 and one for m = 4; the repeated m = 3 call added none.
    EXPECT_EQ(equation.getCompiledByShapeCache().size(), 2u);
    EXPECT_EQ(equation.getCompiledByDTypeCache().size(), 0u);
    // Shape inference works for m = 6, a size that was not compiled above: [6, 5] times [5, 7]
    // gives [6, 7].
    EXPECT_EQ(equation.getOutputShapes(inputs(6)).at("y"), (std::vector<uint64_t>{6, 7}));
    EXPECT_EQ(equation.getOutputDataTypes(inputs(6)).at("y"), DataType::FP32);
}

// A runtime scalar can arrive as a plain float or as a binding to a tensor element. Both are FP32
// here, so the dtype keys agree, while the shape key also tells the two forms apart.
TEST(CompilationCache, ScalarKindsShareADTypeKeyButNotAShapeKey) {
    const std::vector<NamedInput> inputs = {{"s", 0, NamedInput::Kind::RUNTIME_SCALAR}};
    const Tensor holder = gpuTensor(DataType::FP32, {1});
    const RootValues asFloat{{0, 1.5f}}, asBinding{{0, TensorScalarBinding{holder, 0, DataType::FP32}}};
    EXPECT_EQ(makeRuntimeDTypeKey(inputs, asFloat), makeRuntimeDTypeKey(inputs, asBinding));
    EXPECT_FALSE(makeRuntimeShapeKey(inputs, asFloat) == makeRuntimeShapeKey(inputs, asBinding));
    // The binding records the dimensions of its holder tensor, {1}, as second dimensions; a plain
    // float leaves that entry empty. This is one visible difference between the two shape keys.
    EXPECT_EQ(makeRuntimeShapeKey(inputs, asBinding).secondDims[0], (std::vector<uint64_t>{1}));
    EXPECT_TRUE(makeRuntimeShapeKey(inputs, asFloat).secondDims[0].empty());
    // Slot 0 is declared as an input but no value is bound to it, so key construction throws
    // instead of producing a partial key.
    EXPECT_EQ(thrownText([&] { makeRuntimeDTypeKey(inputs, {}); }), "Missing bound runtime input for root input slot 0.");
    // The same two types in swapped slots must hash differently, so the hash has to depend on
    // position as well as on the set of types.
    EXPECT_NE(RuntimeDTypeKeyHash{}(RuntimeDTypeKey{{DataType::FP16, DataType::FP32}}),
              RuntimeDTypeKeyHash{}(RuntimeDTypeKey{{DataType::FP32, DataType::FP16}}));
}

TEST(CompilationCache, RetainedForwardOutputsSkipExistingOutputsAndRefuseCollisions) {
    const Expression a = Expression::input("a");
    PhysicalOutputs outputs = outputsOf({{"y", a.exp() + a}});
    const uint32_t root = outputs.outputs[0].node, inner = root - 1;
    // The root is already exported as y and is skipped; the inner node is listed twice but
    // appended once. One output therefore grows to two, and the new one is named after its node
    // index.
    appendRetainedForwardOutputs(outputs, {root, inner, inner});
    ASSERT_EQ(outputs.outputs.size(), 2u);
    EXPECT_EQ(outputs.outputs[1].name, "__vexa_retained_forward_output_" + std::to_string(inner));
    EXPECT_EQ(thrownText([&] { appendRetainedForwardOutputs(outputs, {999}); }),
              "Saved forward-value retention node index is out of range: 999.");
    PhysicalOutputs clash = outputsOf({{"__vexa_retained_forward_output_0", a.exp()}});
    // The output is pointed at node 1 so that node 0 is not yet exported. Otherwise the request
    // for node 0 could be skipped as already present, and the name it needs would not be generated
    // and found taken.
    clash.outputs[0].node = 1;
    EXPECT_EQ(thrownText([&] { appendRetainedForwardOutputs(clash, {0}); }),
              "Forward output name collides with Vexa's retained-forward namespace: __vexa_retained_forward_output_0.");
}

// Both refusals depend on the arguments or the kind of equation alone: an empty set of root values
// has nothing to form a plan from, and a conditional equation has no single flat plan to return,
// even with its input bound.
TEST(CompilationCache, ConditionalOutputsAndMissingValuesAreRefusedBeforeCompiling) {
    const Expression a = Expression::input("a");
    const FusedEquation equation = FusedEquation::compile(outputsOf({{"y", a.exp()}}), 0);
    EXPECT_EQ(thrownText([&] { equation.compileForRootValues({}); }),
              "FusedEquation::compileForRootValues requires at least one bound root input.");
    const FusedEquation conditional = FusedEquation::compile(
        Outputs::conditional(a > 0.0, Expression::outputs({{"y", a.exp()}}), Expression::outputs({{"y", a}}))
            .physicalOutputs(),
        0);
    EXPECT_EQ(thrownText([&] { conditional.compileForRootValues({{0, gpuTensor(DataType::FP32, {2})}}); }),
              "Graph-level conditional Outputs are stamped through their branch plans and do not expose a flat "
              "CompiledOutputs plan.");
}

TEST(CompilationCache, BackwardEquationsAreRebuiltFromTheirForwardForEachShape) {
    // Forward y = x * w + exp(bias); the backward equation differentiates with respect to x, seeding
    // the output gradient with ones.
    const Expression x = Expression::input("x"), w = Expression::input("w"), bias = Expression::input("bias");
    const PhysicalOutputs forward = outputsOf({{"y", x * w + bias.exp()}});
    // Carries the forward graph and the names to differentiate by, which the equation needs to
    // derive its backward graph again for other shapes. It must describe the same forward that
    // `backward` is built from below.
    BackwardEquationConfig config;
    config.forwardOutputs = forward;
    config.wrtNames = {"x"};
    const auto inputs = [](uint64_t m) {
        return FusedEquation::TensorMap{{"x", gpuTensor(DataType::FP32, {m, 5})},
                                        {"w", gpuTensor(DataType::FP32, {m, 5})},
                                        {"bias", gpuTensor(DataType::FP32, {5})}};
    };
    InputDimsMap dims{{"x", {3, 5}}, {"w", {3, 5}}, {"bias", {5}}};
    // Built for m = 3 only. The later compile for m = 6 is what exercises shapes other than the
    // ones used here.
    const PhysicalOutputs backward =
        buildBackwardOutputsWithForwardValueRequirements(forward, {"x"}, std::nullopt, dims, false, {}).outputs;
    // The signature is sized by the inputs of the backward graph, which need not match those of
    // the forward. Its 0 and false repeat the values handed to the constructor.
    const EquationSignature signature =
        FusedEquation::buildSignature(static_cast<uint32_t>(backward.expression->inputs.size()), 0, false);
    const FusedEquation equation(backward, 0, false, signature, config, {}, {}, {}, {});

    // A gradient has the shape and element type of the input it belongs to, so x_grad follows x:
    // [3, 5] in FP32.
    EXPECT_EQ(equation.getOutputShapes(inputs(3)).at("x_grad"), (std::vector<uint64_t>{3, 5}));
    EXPECT_EQ(equation.getOutputDataTypes(inputs(3)).at("x_grad"), DataType::FP32);
    const std::shared_ptr<CompiledOutputs> three = equation.compileForInputs(inputs(3), {}, {});
    ASSERT_EQ(three->outputs.size(), 1u);
    EXPECT_EQ(three->outputs[0].name, "x_grad");
    EXPECT_EQ(equation.compileForInputs(inputs(3), {}, {}), three);
    EXPECT_NE(equation.compileForInputs(inputs(6), {}, {}), three);
    // One plan each for m = 3 and m = 6; the repeated m = 3 call was a hit.
    EXPECT_EQ(equation.getCompiledByShapeCache().size(), 2u);
}

}  // namespace
