// The fused equation's compile entries, its signature and its reachability query.
#include "FusedEquationTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::outputsOf;
using VexaTest::thrownText;

// Checks how an equation is built from named outputs or a bare expression, and what it then
// reports without running anything. Bad arguments are told apart by the exact error text, and the
// later tests query signature, shared caches, requested shapes and input reachability. Compiling
// targets device 0, so a CUDA device must be present.
TEST(FusedEquation, CompileEntriesRefuseBadArgumentsInOrder) {
    const PhysicalOutputs outputs = outputsOf({{"y", Expression::input("a") + Expression::input("b")}});
    EXPECT_EQ(thrownText([&] { FusedEquation::compile(outputs, -1); }), "FusedEquation::compile requires device_num >= 0.");
    // Each bad variant starts from a fresh copy with a single field broken, so the error can only
    // come from that field.
    PhysicalOutputs noExpression = outputs;
    noExpression.expression = nullptr;
    EXPECT_EQ(thrownText([&] { FusedEquation::compile(noExpression, 0); }),
              "FusedEquation::compile requires non-null PhysicalOutputs.expr.");
    PhysicalOutputs noOutputs = outputs;
    noOutputs.outputs.clear();
    EXPECT_EQ(thrownText([&] { FusedEquation::compile(noOutputs, 0); }),
              "FusedEquation::compile requires at least one named output.");
    int devices = 0;
    ASSERT_EQ(cudaGetDeviceCount(&devices), cudaSuccess);
    // Device indices start at 0, so the count itself is the first invalid one: with 2 devices, 0
    // and 1 exist and 2 is refused.
    EXPECT_EQ(thrownText([&] { FusedEquation::compile(outputs, devices); }),
              "FusedEquation::compile device_num is out of range.");

    PhysicalExpression bare = *outputs.expression;
    // One past the last node is the smallest index that is out of range.
    bare.output_node = static_cast<uint32_t>(bare.nodes.size());
    EXPECT_EQ(thrownText([&] { FusedEquation::compile(bare, 0); }),
              "FusedEquation::compile PhysicalExpression output_node is out of range.");
    // Restoring a valid node makes the same expression compile. It carries no output names, so its
    // result is called "output".
    bare.output_node = outputs.outputs[0].node;
    const FusedEquation single = FusedEquation::compile(bare, 0);
    EXPECT_EQ(single.getOutputNames(), std::vector<std::string>{"output"});
}

TEST(FusedEquation, SignatureCountsEverySlotAndCopiesShareCachesAndGraph) {
    // One tensor, one runtime scalar and one tensor runtime scalar fill three slots, and the
    // signature and the root inputs count all three kinds.
    const Expression y = Expression::input("x") * Expression::runtimeScalar("s") + Expression::tensorRuntimeScalar("t");
    const PhysicalOutputs outputs = outputsOf({{"y", y}});
    const FusedEquation equation = FusedEquation::compileWithOptions(outputs, 0, true);
    cudaDeviceProp properties{};
    ASSERT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);
    // This is a reference into the equation, which therefore has to outlive it.
    const EquationSignature &signature = equation.getSignature();
    EXPECT_EQ(signature.inputCount, 3u);
    EXPECT_EQ(signature.computeCapabilityMajor, properties.major);
    EXPECT_EQ(signature.computeCapabilityMinor, properties.minor);
    EXPECT_EQ(signature.deviceNum, 0);
    EXPECT_TRUE(signature.useFastMath);
    EXPECT_EQ(equation.getRootInputs().size(), 3u);
    // Pointers are compared, so the equation must hold the same expression object and not an equal
    // copy.
    EXPECT_EQ(equation.getPhysicalOutputs().expression, outputs.expression);

    const FusedEquation copy = equation;
    // Comparing addresses proves that the caches are shared: an entry compiled through one copy is
    // visible through the other.
    EXPECT_EQ(&copy.getCompiledByDTypeCache(), &equation.getCompiledByDTypeCache());
    EXPECT_EQ(&copy.getRunPlanCache(), &equation.getRunPlanCache());
    EXPECT_EQ(equation.getCompiledByShapeCache().getCapacity(), 128u);
}

TEST(FusedEquation, RequestedShapeMapNeedsExactlyOneOutputUnlessEmpty) {
    const Expression a = Expression::input("a");
    const FusedEquation two = FusedEquation::compile(outputsOf({{"p", a.exp()}, {"q", a + a}}), 0);
    // An empty shape means that nothing is requested, so it passes even with two outputs. A shape
    // of [4] could belong to "p" or "q" and is refused.
    EXPECT_TRUE(two.makeSingleOutputRequestedShapeMap({}).empty());
    EXPECT_EQ(thrownText([&] { two.makeSingleOutputRequestedShapeMap({4}); }),
              "Single-output requested-shape stamp overload called on an equation that does not have exactly one "
              "output.");
    const FusedEquation one = FusedEquation::compile(outputsOf({{"p", a.exp()}}), 0);
    EXPECT_EQ(one.makeSingleOutputRequestedShapeMap({4, 2}), (FusedEquation::ShapeMap{{"p", {4, 2}}}));
}

TEST(FusedEquation, ReachabilityFollowsOnlyRequestedOutputsInGivenOrder) {
    const Expression a = Expression::input("a"), b = Expression::input("b"), c = Expression::input("c");
    const FusedEquation equation = FusedEquation::compile(outputsOf({{"ab", a * b}, {"c2", c + c}}), 0);
    // The result keeps the order of the queried names, so "b" precedes "a" although the product is
    // written a * b. "c" feeds only "c2" and drops out.
    EXPECT_EQ(equation.filterTensorInputNamesReachableFromOutputs({"c", "b", "a"}, {"ab"}),
              (std::vector<std::string>{"b", "a"}));
    // With both outputs requested "c" is reachable too, and again the caller's order is kept.
    EXPECT_EQ(equation.filterTensorInputNamesReachableFromOutputs({"c", "a"}, {"ab", "c2"}),
              (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(thrownText([&] { equation.filterTensorInputNamesReachableFromOutputs({"a", "a"}, {"ab"}); }),
              "FusedEquation reachability query received duplicate input name: a");
    // Duplicate, unknown input and unknown output names raise errors that name the offender
    // instead of being skipped.
    EXPECT_EQ(thrownText([&] { equation.filterTensorInputNamesReachableFromOutputs({"z"}, {"ab"}); }),
              "FusedEquation reachability query requested unknown tensor input: z");
    EXPECT_EQ(thrownText([&] { equation.filterTensorInputNamesReachableFromOutputs({"a"}, {"nope"}); }),
              "FusedEquation reachability query requested unknown output: nope");
}

}  // namespace
