// The gradient rule of user CUDA kernels: the declared backward kernel applied in the backward
// graph, its inputs bound to the upstream gradient and retained forward inputs, its outputs mapped
// to the forward inputs' gradients.
#include "AutodiffTestSupport.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::failureText;
using VexaTest::ForwardGraph;
using Dim = CudaKernelExpression::DimExpr;

Dim numelOf(const std::string &tensor) { return Dim{.kind = Dim::TENSOR_NUMEL, .tensorName = tensor}; }
Dim dimOf(const std::string &tensor, uint32_t axis) { return Dim{.kind = Dim::TENSOR_DIM, .tensorName = tensor, .axis = axis}; }

/// A kernel over fp32 tensor inputs whose outputs are shaped like `likeInput` (or, when `transposed`,
/// its two axes swapped). The body is never compiled here.
CudaKernelExpression::Builder kernelBuilder(const std::string &name, const std::vector<std::string> &inputs,
                                            const std::vector<std::string> &outputs, const std::string &likeInput,
                                            bool transposed = false) {
    CudaKernelExpression::Builder builder(name);
    std::string parameters;
    for (const std::string &input : inputs) {
        builder.input(input, DataType::FP32);
        parameters += (parameters.empty() ? "" : ", ") + std::string("const float *") + input;
    }
    for (const std::string &output : outputs) {
        if (transposed)
            builder.output(output, DataType::FP32, {dimOf(likeInput, 1), dimOf(likeInput, 0)});
        else
            builder.outputLike(output, DataType::FP32, likeInput);
        parameters += ", float *" + output;
    }
    builder.source("extern \"C\" __global__ void " + name + "(" + parameters + ") {}\n")
        .entry(name)
        .launchGrid1D(numelOf(likeInput), 128, 0);
    return builder;
}

/// `kernel` with `backward` as its backward declarations, unchecked, as a kernel read from a saved
/// definition may be: the builder refuses some of these declarations itself.
CudaKernelExpression withBackward(const CudaKernelExpression &kernel, std::vector<CudaKernelExpression::BackwardSpec> backward) {
    return CudaKernelExpression(kernel.name(), kernel.source(), kernel.entry(), kernel.inputs(), kernel.outputs(),
                                kernel.scalars(), kernel.launchFunction(), kernel.launchSpec(), std::move(backward), true);
}

CudaKernelExpression::BackwardSpec backwardSpec(const CudaKernelExpression &kernel,
                                                std::unordered_map<std::string, std::string> inputGradients) {
    return {"y", std::make_shared<const CudaKernelExpression>(kernel), "dy", std::move(inputGradients)};
}

/// y = k(x, w) as a forward graph over inputs x and w of dims [2, 3].
struct KernelGraph {
    ForwardGraph g;
    InputDimsMap dims{{"x", {2, 3}}, {"w", {2, 3}}};

    explicit KernelGraph(const CudaKernelExpression &kernel) {
        const uint32_t x = g.input("x"), w = g.input("w");
        g.expression.cuda_kernels.push_back(std::make_shared<const CudaKernelExpression>(kernel));
        ExprNode node;
        node.op = ExprOp::CUDA_KERNEL;
        node.cuda_kernel_spec_index = 0;
        node.cuda_kernel_output_index = 0;
        node.cuda_kernel_input_nodes = {x, w};
        node.output_dtype = DataType::FP32;
        g.request("y", g.add(node));
    }
    BackwardBuildResult backward(const std::vector<std::string> &wrt) const {
        return buildBackwardOutputsWithForwardValueRequirements(g.physical(), wrt, UpstreamInputNameMap{{"y", "dy"}},
                                                                UpstreamInputDTypeMap{{"y", DataType::FP32}}, dims, false,
                                                                {});
    }
};

TEST(CudaKernelGradient, TheDeclaredBackwardKernelFeedsTheMappedInputs) {
    // dx1 and dx2 both go to x (their sum); dw to w. The backward kernel reads dy and the forward w.
    const CudaKernelExpression backward = kernelBuilder("k_backward", {"dy", "w"}, {"dx1", "dx2", "dw"}, "dy").build();
    const CudaKernelExpression forward = withBackward(kernelBuilder("k", {"x", "w"}, {"y"}, "x").build(),
                                                      {backwardSpec(backward, {{"dx1", "x"}, {"dx2", "x"}, {"dw", "w"}})});
    const BackwardBuildResult result = KernelGraph(forward).backward({});
    const PhysicalExpression &e = *result.outputs.expression;
    ASSERT_EQ(e.cuda_kernels.size(), 1u);
    EXPECT_EQ(e.cuda_kernels[0]->name(), "k_backward");
    std::vector<const ExprNode *> applications;
    for (const ExprNode &node : e.nodes)
        if (node.op == ExprOp::CUDA_KERNEL)
            applications.push_back(&node);
    ASSERT_EQ(applications.size(), 3u);
    for (uint32_t j = 0; j < 3; ++j) {
        EXPECT_EQ(applications[j]->cuda_kernel_spec_index, 0u);
        EXPECT_EQ(applications[j]->cuda_kernel_output_index, j);
        EXPECT_EQ(applications[j]->cuda_kernel_input_nodes, applications[0]->cuda_kernel_input_nodes);
        EXPECT_EQ(applications[j]->backward_output_dtype, DataType::FP32);
    }
    const std::vector<uint32_t> &bound = applications[0]->cuda_kernel_input_nodes;
    EXPECT_EQ(e.inputs.at(e.nodes.at(bound[0]).input_slot).name, "dy");
    EXPECT_EQ(e.inputs.at(e.nodes.at(bound[1]).input_slot).name, "w");  // a leaf: copied, not retained
    EXPECT_TRUE(result.forwardValueRequirements.empty());

    ASSERT_EQ(result.outputs.outputs.size(), 2u);
    const ExprNode &dx = e.nodes[result.outputs.outputs[0].node];
    EXPECT_EQ(dx.op, ExprOp::ADD);
    EXPECT_EQ(e.nodes[dx.lhs].op, ExprOp::CUDA_KERNEL);
    EXPECT_EQ(e.nodes[dx.rhs].op, ExprOp::CUDA_KERNEL);
    EXPECT_EQ(e.nodes[result.outputs.outputs[1].node].cuda_kernel_output_index, 2u);

    // Only w trainable: x's mappings are skipped, nothing sums for x.
    const BackwardBuildResult onlyW = KernelGraph(forward).backward({"w"});
    EXPECT_EQ(onlyW.outputs.expression->nodes[onlyW.outputs.outputs[0].node].op, ExprOp::CUDA_KERNEL);
}

TEST(CudaKernelGradient, DeclarationFaults) {
    const CudaKernelExpression noBackward = kernelBuilder("k", {"x", "w"}, {"y"}, "x").build();
    EXPECT_EQ(failureText([&] { KernelGraph(noBackward).backward({"x"}); }),
              "CudaKernelExpression 'k' output 'y' participates in backpropagation but has no explicit backward kernel. "
              "Declare one with CudaKernelExpression::Builder::backward(...).");

    const CudaKernelExpression stray =
        withBackward(noBackward, {backwardSpec(kernelBuilder("k_backward", {"dy", "bias"}, {"dx"}, "dy").build(), {{"dx", "x"}})});
    EXPECT_EQ(failureText([&] { KernelGraph(stray).backward({"x"}); }),
              "CudaKernelExpression backward kernel contains an input that does not bind to a forward kernel input: bias");

    const CudaKernelExpression transposed =
        withBackward(noBackward, {backwardSpec(kernelBuilder("k_backward", {"dy"}, {"dx"}, "dy", true).build(), {{"dx", "x"}})});
    const CudaKernelExpression unknownOutput =
        withBackward(noBackward, {backwardSpec(kernelBuilder("k_backward", {"dy"}, {"dx"}, "dy").build(), {{"dz", "x"}})});
    EXPECT_EQ(failureText([&] { KernelGraph(unknownOutput).backward({"x"}); }),
              "CudaKernelExpression backward gradient mapping references unknown backward output: dz");
    EXPECT_EQ(failureText([&] { KernelGraph(transposed).backward({"x"}); }),
              "CudaKernelExpression backward output 'dx' must have exactly the shape of forward input 'x'.");
    // The mapping for an input that needs no gradient is not checked.
    EXPECT_NO_THROW(KernelGraph(transposed).backward({"w"}));
}

/// y = k(x, offsets) seen through a ragged extent over the offsets, so y's gradient arrives wrapped.
BackwardBuildResult raggedBackward(const std::vector<std::string> &backwardInputs) {
    const CudaKernelExpression backward = kernelBuilder("k_backward", backwardInputs, {"dx"}, "dy").build();
    const CudaKernelExpression forward =
        withBackward(kernelBuilder("k", {"x", "offsets"}, {"y"}, "x").build(), {backwardSpec(backward, {{"dx", "x"}})});
    ForwardGraph g;
    const uint32_t x = g.input("x"), offsets = g.input("offsets", DataType::INT32);
    g.expression.cuda_kernels.push_back(std::make_shared<const CudaKernelExpression>(forward));
    ExprNode node;
    node.op = ExprOp::CUDA_KERNEL;
    node.cuda_kernel_spec_index = 0;
    node.cuda_kernel_output_index = 0;
    node.cuda_kernel_input_nodes = {x, offsets};
    node.output_dtype = DataType::FP32;
    const uint32_t y = g.add(node);
    const uint32_t extent = g.op(ExprOp::RAGGED_VALUEWISE_EXTENT, y, [&](ExprNode &n) {
        n.rhs = offsets;
        n.ragged_runtime_batch_size = 3;
        n.ragged_runtime_max_active_values = 6;
        n.ragged_runtime_elements_per_value = 2;
    });
    g.request("y", extent);
    return buildBackwardOutputsWithForwardValueRequirements(g.physical(), {"x"}, UpstreamInputNameMap{{"y", "dy"}},
                                                            UpstreamInputDTypeMap{{"y", DataType::FP32}},
                                                            InputDimsMap{{"x", {6, 2}}, {"offsets", {4}}}, false, {});
}

TEST(CudaKernelGradient, RaggedUpstreamExtentsCarryOverToOutputsShapedLikeTheGradient) {
    // The backward kernel reads the offsets: it gets the bare gradient, and dx is wrapped again.
    const BackwardBuildResult reads = raggedBackward({"dy", "offsets"});
    const PhysicalExpression &e = *reads.outputs.expression;
    const ExprNode &dx = e.nodes[reads.outputs.outputs[0].node];
    ASSERT_EQ(dx.op, ExprOp::RAGGED_VALUEWISE_EXTENT);
    EXPECT_EQ(dx.ragged_runtime_batch_size, 3u);
    EXPECT_EQ(dx.ragged_runtime_max_active_values, 6u);
    EXPECT_EQ(dx.ragged_runtime_elements_per_value, 2u);
    const ExprNode &application = e.nodes[dx.lhs];
    ASSERT_EQ(application.op, ExprOp::CUDA_KERNEL);
    EXPECT_EQ(e.nodes[application.cuda_kernel_input_nodes[0]].op, ExprOp::IN);

    // Without the offsets among its inputs the kernel reads the wrapped gradient, and dx stays bare.
    const BackwardBuildResult ignores = raggedBackward({"dy"});
    const PhysicalExpression &f = *ignores.outputs.expression;
    const ExprNode &bare = f.nodes[ignores.outputs.outputs[0].node];
    ASSERT_EQ(bare.op, ExprOp::CUDA_KERNEL);
    EXPECT_EQ(f.nodes[bare.cuda_kernel_input_nodes[0]].op, ExprOp::RAGGED_VALUEWISE_EXTENT);
}

}  // namespace
