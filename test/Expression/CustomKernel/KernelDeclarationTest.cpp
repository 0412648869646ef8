/*
 * Checks the declaring side of kernels, without compiling one: what the builder refuses, what
 * signatures contain, and how sizes and launches are worked out. Some rules are enforced by the
 * builder call that breaks them, while those that need the whole declaration wait for build().
 * Dimension expressions are resolved against a map of shapes, and a launch spec resolves its
 * element expression into a grid. Error texts are mostly compared in full, so rewording a message
 * means changing it here too.
 */
#include "CustomKernelTestSupport.h"
#include "Support/ThrownText.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/CustomKernel/StableSourceHash.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace CustomKernelTest;
using VexaTest::thrownText;
using Builder = CudaKernelExpression::Builder;

TEST(KernelDeclaration, NamesFollowTheReservedPrefixRule) {
    EXPECT_NO_THROW(Builder("k"));
    // A single underscore is allowed; the reserved prefix is two of them.
    EXPECT_NO_THROW(Builder("_x"));
    EXPECT_EQ(thrownText([] { Builder("__x"); }),
              "CudaKernelExpression kernel name cannot start with reserved prefix '__': __x");
    EXPECT_EQ(thrownText([] { Builder("__"); }), "CudaKernelExpression kernel name cannot start with reserved prefix '__': __");
    EXPECT_EQ(thrownText([] { Builder(""); }), "CudaKernelExpression kernel name cannot be empty.");
    // The calls below throw by themselves, without build(), so one builder can serve them all.
    Builder builder("k");
    EXPECT_EQ(thrownText([&] { builder.tensorRuntimeScalarInput("", DataType::FP32); }),
              "CudaKernelExpression tensor runtime scalar input name cannot be empty.");
    EXPECT_EQ(thrownText([&] { builder.entry("__e"); }),
              "CudaKernelExpression entrypoint name cannot start with reserved prefix '__': __e");
    EXPECT_EQ(thrownText([&] { builder.hostRuntimeScalarInput("h", DataType::FP16); }),
              "CudaKernelExpression host runtime scalar dtype 'fp16' is not supported. Host runtime scalars are "
              "currently bound as fp32 values.");
    EXPECT_EQ(thrownText([&] { builder.scalar("s", DataType::BF16, 1.0f); }),
              "CudaKernelExpression scalar dtype 'bf16' is not supported for by-value kernel scalar arguments. Supported "
              "scalar dtypes are int32, uint32, int64, uint64, fp32, and fp64.");
    EXPECT_EQ(thrownText([&] { builder.output("o", DataType::FP32, {}); }),
              "CudaKernelExpression output 'o' requires a non-empty shape. Use scalar outputs as shape {1}.");
    // The block size divides the element count when the grid is computed, so zero is refused when
    // it is set.
    EXPECT_EQ(thrownText([&] { builder.launchGrid1D(constant(1), 0, 0); }),
              "CudaKernelExpression grid_1d launch block_size must be nonzero.");
}

TEST(KernelDeclaration, BuildChecksEachRuleInOrder) {
    // Valid as far as it goes, but without an output or a launch. Each call gives a new builder by
    // value, so the cases cannot affect one another.
    const auto base = [] { return Builder("k").source("s").entry("k").input("x", DataType::FP32); };
    // The early cases lack several things at once, and the message shows which rule comes first. A
    // builder with just an entrypoint has no source, input, output or launch, yet the source is
    // reported. Next come the entrypoint, inputs, outputs and launch. Inputs, outputs and scalars
    // share one set of names, so an output or scalar called x clashes with the input x.
    const std::pair<std::function<Builder()>, std::string> cases[] = {
        {[] { return Builder("k").entry("k"); }, "CudaKernelExpression requires CUDA source."},
        {[] { return Builder("k").source("s"); }, "CudaKernelExpression requires an entrypoint."},
        {[] { return Builder("k").source("s").entry("k").output("y", DataType::FP32, {constant(1)}); },
         "CudaKernelExpression requires at least one input."},
        {[&] { return base(); }, "CudaKernelExpression requires at least one output tensor."},
        {[&] { return base().outputLike("y", DataType::FP32, "x"); },
         "CudaKernelExpression requires a launch function or serializable launch spec."},
        {[&] {
             // The last of launchGrid1D and launch wins, even an empty callback.
             return base().outputLike("y", DataType::FP32, "x").launchGrid1D(constant(1), 1, 0).launch(nullptr);
         },
         "CudaKernelExpression requires a launch function or serializable launch spec."},
        {[&] { return base().outputLike("x", DataType::FP32, "x").launchGrid1D(constant(1), 1, 0); },
         "CudaKernelExpression duplicate parameter name for output: x"},
        {[&] { return base().outputLike("y", DataType::FP32, "x").scalar("x", DataType::INT32, 1).launchGrid1D(constant(1), 1, 0); },
         "CudaKernelExpression duplicate parameter name for scalar: x"},
        {[&] {
             // A tensor runtime scalar does not count as a tensor input here, so an output cannot
             // take its shape from one.
             return base().tensorRuntimeScalarInput("t", DataType::FP32).outputLike("y", DataType::FP32, "t").launchGrid1D(
                 constant(1), 1, 0);
         },
         "CudaKernelExpression output 'y' must be declared like a tensor input, got unknown/non-tensor input 't'."},
    };
    for (const auto &[make, message] : cases)
        EXPECT_EQ(thrownText([&] { make().build(); }), message);
}

TEST(KernelDeclaration, BackwardSpecificationsAreChecked) {
    // The arguments let a case make a single dtype wrong. xType has no effect when withX is false.
    // The source can be any text, as nothing here compiles it.
    const auto backwardKernel = [](DataType dyType, bool withX, DataType xType, DataType dxType) {
        Builder b("bw");
        b.source("s").entry("bw").input("dy", dyType);
        if (withX)
            b.input("x", xType);
        return b.outputLike("dx", dxType, "dy").launchGrid1D(constant(1), 1, 0).build();
    };
    // Its input dy is the upstream gradient, and its input x is accepted because the forward
    // kernel has an input of the same name, kind and dtype.
    const auto good = backwardKernel(DataType::FP32, true, DataType::FP32, DataType::FP32);
    // Gives back a builder rather than a finished kernel, because the specification is checked
    // against the forward kernel in build().
    const auto withBackward = [&](const CudaKernelExpression &kernel, std::string upstream,
                                  std::unordered_map<std::string, std::string> map, const char *output = "y") {
        // The lambda returns a Builder by value, so the result does not depend on the temporary
        // made by scaleBuilder().
        return scaleBuilder().backward(output, kernel, std::move(upstream), std::move(map));
    };
    // Two gradients for a forward kernel with one input: they cannot both be mapped, which the
    // count and duplicate-target cases rely on.
    const auto twoOutputs =
        Builder("bw").source("s").entry("bw").input("dy", DataType::FP32).outputLike("dx", DataType::FP32, "dy")
            .outputLike("dz", DataType::FP32, "dy").launchGrid1D(constant(1), 1, 0).build();
    // A kernel with its own backward builds without error. It is refused when it is itself used as
    // a backward kernel.
    const auto nested = Builder("bw").source("s").entry("bw").input("dy", DataType::FP32)
                            .outputLike("dx", DataType::FP32, "dy").launchGrid1D(constant(1), 1, 0)
                            .backward("dx", Builder("g").source("s").entry("g").input("g", DataType::FP32)
                                                          .outputLike("d", DataType::FP32, "g")
                                                          .launchGrid1D(constant(1), 1, 0).build(),
                                      "g", {{"d", "dy"}})
                            .build();
    // Two cases expect the same text about dy. With "g" as upstream, no input has that name, so dy
    // is left unexplained. With "x" as upstream, x is taken for the gradient, and dy again is
    // neither the upstream input nor the name of a forward input. Map entries are checked for an
    // unknown backward output, an unknown forward input, a target used twice and a dtype that
    // differs from the target's.
    const std::pair<std::function<Builder()>, std::string> cases[] = {
        {[&] { return withBackward(good, "dy", {{"dx", "x"}}).backward("y", good, "dy", {{"dx", "x"}}); },
         "CudaKernelExpression has more than one backward kernel for forward output 'y'."},
        {[&] { return withBackward(good, "dy", {{"dx", "x"}}, "z"); },
         "CudaKernelExpression backward specification references unknown forward output 'z'."},
        {[&] { return withBackward(nested, "dy", {{"dx", "x"}}); },
         "CudaKernelExpression backward kernels cannot themselves declare backward kernels. Higher-order custom CUDA "
         "derivatives are not currently supported."},
        {[&] { return withBackward(backwardKernel(DataType::FP32, true, DataType::FP16, DataType::FP32), "dy", {{"dx", "x"}}); },
         "CudaKernelExpression backward kernel input 'x' must match the corresponding forward input kind and dtype."},
        {[&] { return withBackward(good, "g", {{"dx", "x"}}); },
         "CudaKernelExpression backward kernel 'bw' input 'dy' must either be the configured upstream-gradient input or "
         "have the same name as a forward kernel input."},
        {[&] { return withBackward(good, "x", {{"dx", "x"}}); },
         "CudaKernelExpression backward kernel 'bw' input 'dy' must either be the configured upstream-gradient input or "
         "have the same name as a forward kernel input."},
        {[&] { return withBackward(backwardKernel(DataType::FP16, false, DataType::FP32, DataType::FP32), "dy", {{"dx", "x"}}); },
         "CudaKernelExpression backward upstream-gradient input dtype must match forward output 'y'."},
        // Fewer entries than outputs fails before any entry is looked at.
        {[&] { return withBackward(twoOutputs, "dy", {{"nope", "x"}}); },
         "CudaKernelExpression backward kernel outputs must each be mapped to exactly one forward input gradient."},
        {[&] { return withBackward(good, "dy", {{"dz", "x"}}); },
         "CudaKernelExpression backward gradient mapping references unknown backward output 'dz'."},
        {[&] { return withBackward(good, "dy", {{"dx", "w"}}); },
         "CudaKernelExpression backward gradient mapping references unknown forward input 'w'."},
        {[&] { return withBackward(twoOutputs, "dy", {{"dx", "x"}, {"dz", "x"}}); },
         "CudaKernelExpression backward kernel maps more than one output to forward input gradient 'x'."},
        {[&] { return withBackward(backwardKernel(DataType::FP32, false, DataType::FP32, DataType::FP16), "dy", {{"dx", "x"}}); },
         "CudaKernelExpression backward output 'dx' dtype must match target forward input 'x'."},
    };
    for (const auto &[make, message] : cases)
        EXPECT_EQ(thrownText([&] { make().build(); }), message);
    // An empty map is refused by backward() itself, so this case needs no build().
    EXPECT_EQ(thrownText([&] { scaleBuilder().backward("y", good, "dy", {}); }),
              "CudaKernelExpression backward specification requires at least one input-gradient output mapping.");
}

TEST(KernelDeclaration, OneBuilderBuildsEqualExpressionsSharingBackwardKernels) {
    // build() leaves the builder usable, so it can be called twice and give equal kernels.
    Builder builder = scaleBuilder().backward("y", scaleBackward(), "dy", {{"dx", "x"}});
    const CudaKernelExpression first = builder.build();
    const CudaKernelExpression second = builder.build();
    EXPECT_EQ(first.cacheSignature(), second.cacheSignature());
    // The builds share the backward kernel that was passed in; it is not made anew for each.
    EXPECT_EQ(first.backward()[0].kernel, second.backward()[0].kernel);
    EXPECT_EQ(first.backwardSpecForOutput("y")->upstreamGradientInput, "dy");
    // The lookup goes by forward output. x is an input, so the result is null, which callers must
    // expect for an output without a backward kernel too.
    EXPECT_EQ(first.backwardSpecForOutput("x"), nullptr);
    // A kernel declared in the program may be compiled. The flag matters for kernels read from
    // saved JSON.
    EXPECT_TRUE(first.loadedSourceCompilationAllowed());
}

TEST(KernelDeclaration, SignaturesAndSourceListings) {
    const CudaKernelExpression kernel = scaleWithBackward();
    // This kernel has a backward kernel and a factor of 2, and neither appears in the text.
    // Scalars are listed by name and a number for their dtype, without a value. The launch is JSON
    // with sorted keys, and writes axis and value as 0 even though an element count uses neither.
    EXPECT_EQ(kernel.cacheSignature(),
              "name=scale\nentry=scale\nsource_hash=" + stableSourceHash(kScaleSource) +
                  "\ninputs=x:tensor:fp32;\noutputs=y:fp32:like(x);\nscalars=s:11;n:20;\nlaunch={\"block_size\":128,"
                  "\"dynamic_shared_bytes\":0,\"elements\":{\"axis\":0,\"kind\":\"tensor_numel\",\"tensor_name\":\"x\","
                  "\"value\":0},\"kind\":\"grid_1d\"}");
    // Scalar values never appear; a different launch does.
    EXPECT_EQ(scaleBuilder(3.0f).build().cacheSignature(), scaleBuilder(2.0f).build().cacheSignature());
    // The launch is a callback, which cannot be written as text, so the signature holds a fixed
    // marker in its place. The callback is not called here. The shape mixes the three kinds of
    // dimension, and its last one refers to a tensor runtime scalar.
    const CudaKernelExpression shaped = Builder("k").source("s").entry("k").input("x", DataType::FP16)
                                            .tensorRuntimeScalarInput("t", DataType::INT64)
                                            .output("y", DataType::FP32, {dimOf("x", 1), constant(3), numelOf("t")})
                                            .launch([](const CudaKernelLaunchContext &) { return CudaKernelLaunchConfig{}; })
                                            .build();
    // Each entry is followed by its separator, the last one included, which is why the shape ends
    // in a comma before the bracket.
    EXPECT_EQ(shaped.cacheSignature(), "name=k\nentry=k\nsource_hash=" + stableSourceHash("s") +
                                           "\ninputs=x:tensor:fp16;t:tensor_runtime_scalar:int64;\noutputs=y:fp32:"
                                           "shape(dim(x, 1),3,numel(t),);\nscalars=\nlaunch=<runtime_callback>");

    // The two backward kernels have different sources and names, so the listing below can show
    // their order.
    const CudaKernelExpression twoBackward =
        Builder("f").source("s").entry("f").input("x", DataType::FP32).outputLike("y", DataType::FP32, "x")
            .outputLike("z", DataType::FP32, "x").launchGrid1D(constant(1), 1, 0)
            .backward("y", scaleBackward(), "dy", {{"dx", "x"}})
            .backward("z", Builder("g").source("t").entry("g").input("dz", DataType::FP32)
                               .outputLike("dx", DataType::FP32, "dz").launchGrid1D(constant(1), 1, 0).build(),
                      "dz", {{"dx", "x"}})
            .build();
    // The kernel itself comes first, then its backward kernels in the order they were declared.
    const auto infos = twoBackward.sourceInfos();
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].name, "f");
    EXPECT_EQ(infos[1].name, "scale_backward");
    EXPECT_EQ(infos[2].name, "g");
    // The source "t" is one character long; the other 387 come from text added to it before
    // compiling. Changing that added text changes this number.
    EXPECT_EQ(infos[2].compiledSource.size(), 387u + 1u);
    // The hash here covers the text that is compiled, whereas the signature above uses the hash of
    // the source as it was given.
    EXPECT_EQ(infos[2].compiledSourceHash, stableSourceHash(infos[2].compiledSource));
    EXPECT_NE(infos[2].compiledSourceHash, stableSourceHash("t"));
}

TEST(LaunchPolicy, DimensionExpressions) {
    EXPECT_EQ(constant(0).describe(), "0");
    EXPECT_EQ(dimOf("x", 3).describe(), "dim(x, 3)");
    EXPECT_EQ(numelOf("x").describe(), "numel(x)");
    // The shapes cover the edge cases of the product. An empty shape gives 1. In "big" a zero
    // stands between two factors of 2^40, so the answer is 0 and must not be reported as an
    // overflow. "huge" would be 2^80, which does not fit in 64 bits.
    const CudaKernelShapeMap shapes{{"x", {2, 3}}, {"s", {}}, {"big", {1ull << 40, 0, 1ull << 40}},
                                    {"huge", {1ull << 40, 1ull << 40}}};
    EXPECT_EQ(dimOf("x", 1).resolve(shapes), 3u);
    EXPECT_EQ(numelOf("s").resolve(shapes), 1u);
    EXPECT_EQ(numelOf("big").resolve(shapes), 0u);
    EXPECT_EQ(thrownText([&] { numelOf("huge").resolve(shapes); }), "CudaKernelExpression tensor numel overflow.");
    // Axes count from zero, so a shape with two dims has axes 0 and 1, and 2 is the first one out
    // of range.
    EXPECT_EQ(thrownText([&] { dimOf("x", 2).resolve(shapes); }),
              "CudaKernelExpression dimension expression axis 2 is out of range for tensor shape 'x'.");
    EXPECT_EQ(thrownText([&] { numelOf("w").resolve(shapes); }),
              "CudaKernelExpression numel expression references unknown tensor shape 'w'.");
    // An unknown kind makes resolve() throw instead of falling back to some size.
    EXPECT_EQ(thrownText([&] { Dim{.kind = 7}.resolve(shapes); }),
              "CudaKernelExpression encountered unknown dimension expression kind.");
}

TEST(LaunchPolicy, JsonForms) {
    // Fields absent from the JSON keep their defaults, so the result equals a constant built
    // directly.
    EXPECT_EQ(Dim::deserialize(json{{"kind", "constant"}, {"value", 4}}), constant(4));
    EXPECT_EQ(Dim::deserialize(dimOf("x", 2).architectureJson()), dimOf("x", 2));
    // A tensor_dim without its axis is an error; it is not read as axis 0.
    EXPECT_THROW(Dim::deserialize(json{{"kind", "tensor_dim"}, {"tensor_name", "x"}}), json::exception);
    EXPECT_EQ(thrownText([] { Dim::deserialize(json{{"kind", "axis"}}); }),
              "Unknown CudaKernelExpression DimExpr kind in serialized expression: axis");
    const json spec{{"kind", "grid_1d"}, {"elements", constant(9).architectureJson()}};
    // The spec leaves out block_size, and 256 is used in its place.
    EXPECT_EQ(CudaKernelLaunchSpec::deserialize(spec).blockSize, 256u);
    json zero = spec;
    // Zero written out is not the same as a missing field: it is refused, not replaced by 256.
    zero["block_size"] = 0;
    EXPECT_THROW(CudaKernelLaunchSpec::deserialize(zero), std::invalid_argument);
    // Copied from the valid spec so that the kind is the one thing wrong with it.
    json other = spec;
    other["kind"] = "grid_2d";
    EXPECT_EQ(thrownText([&] { CudaKernelLaunchSpec::deserialize(other); }),
              "Unknown CudaKernelExpression launch spec kind in serialized expression: grid_2d");
}

}  // namespace

namespace {

TEST(LaunchPolicy, Grid1DCoversTheElements) {
    const CudaKernelTensorMap none;
    // The context points at the map above, which must outlive it. Empty maps are enough because
    // the element counts below are constants and look up no tensor.
    const CudaKernelLaunchContext context{&none, &none, 0};
    const auto grid = [&](uint64_t n, uint32_t block) {
        return CudaKernelLaunchSpec::grid1D(constant(n), block, 48).resolve(context);
    };
    // No elements still give one block, since CUDA does not accept a grid of zero. A kernel must
    // therefore compare its index with n, as it may be launched with n = 0.
    EXPECT_EQ(grid(0, 256).grid.x, 1u);
    // Rounded up: 4 blocks of 256 cover 1024 elements, and the last element needs a fifth.
    EXPECT_EQ(grid(1025, 256).grid.x, 5u);
    EXPECT_EQ(grid(1025, 256).block.x, 256u);
    EXPECT_EQ(grid(1025, 256).dynamic_shared_bytes, 48u);
    // 8589934590 elements in blocks of 2 need 4294967295 blocks, the largest uint32_t. One more
    // element needs another block, which must throw instead of wrapping round to 0.
    EXPECT_EQ(grid(4294967295ull * 2, 2).grid.x, 4294967295u);
    EXPECT_EQ(thrownText([&] { grid(4294967295ull * 2 + 1, 2); }),
              "CudaKernelExpression grid_1d launch grid.x exceeds uint32_t range.");
    // Looking up a tensor that the context does not hold throws with its name, rather than giving
    // a count of 0.
    EXPECT_EQ(thrownText([&] { context.numel("x"); }), "CudaKernelExpression launch context has no tensor named 'x'.");
}

}  // namespace
