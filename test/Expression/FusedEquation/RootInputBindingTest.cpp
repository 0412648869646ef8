// Root input binding: required, defaulted and unexpected names, retained-forward inputs, and the
// gradient buffers of accumulating backward equations.
#include "FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/RootInputBinding.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::gpuTensor;
using VexaTest::outputsOf;
using VexaTest::thrownText;

/// A backward equation of forward y = x * w over x (reading x, as backward equations do): it
/// accumulates into x_grad when asked.
FusedEquation backwardEquation(bool accumulates, std::optional<DataType> gradDType, bool withSavedInput = false) {
    // The forward and backward expressions are built separately, and the config then ties them
    // together through the name x. gradDType is recorded on the forward input and not on the
    // gradient expression; an empty value leaves x without a preference.
    Expression x = Expression::input("x");
    PhysicalOutputs forward = outputsOf({{"y", x * Expression::input("w")}});
    for (ExprNode &node : forward.expression->nodes)
        if (node.op == ExprOp::IN && forward.expression->inputs[node.input_slot].name == "x")
            node.backward_output_dtype = gradDType;
    // The zero product adds nothing to finite gradients but makes x a root input of the backward
    // equation, so that binding has to ask for it.
    Expression grad = Expression::input("dy") * Expression::input("w") + x * 0.0;
    // This name is the one that binding treats as a value kept from the forward run when the
    // equation has a backward config.
    if (withSavedInput)
        grad = grad * Expression::input("__vexa_saved_forward_value_3");
    if (accumulates)
        grad = grad + Expression::input("x_grad");
    BackwardEquationConfig config;
    config.forwardOutputs = forward;
    config.wrtNames = {"x"};
    config.accumulates = accumulates;
    PhysicalOutputs backward = outputsOf({{"x_grad", grad}});
    // The signature takes its input count from the backward expression, so it must be built after
    // the optional saved and accumulated inputs have been added.
    const EquationSignature signature =
        FusedEquation::buildSignature(static_cast<uint32_t>(backward.expression->inputs.size()), 0, false);
    return FusedEquation(backward, 0, false, signature, config, {}, {}, {}, {});
}

TEST(RootInputBinding, BindsEachKindAndRefusesMissingAndUnexpectedNames) {
    // The expression has one input of each kind: the tensor x, the runtime scalar s and the tensor
    // runtime scalar t.
    const Expression y = Expression::input("x") * Expression::runtimeScalar("s") + Expression::tensorRuntimeScalar("t");
    const FusedEquation equation = FusedEquation::compile(outputsOf({{"y", y}}), 0);
    const Tensor x = gpuTensor(DataType::FP32, {4}), holder = gpuTensor(DataType::FP16, {2});
    // Byte offset 2 selects the second of the holder's two fp16 elements.
    const TensorScalarBinding t{holder, 2, DataType::FP16};

    // s is left out on purpose: of the three kinds, a runtime scalar is the one that may be
    // absent.
    const RootValues values = equation.bindRootInputs({{"x", x}}, {}, {{"t", t}}, nullptr);
    ASSERT_EQ(values.size(), 3u);
    // Slots are looked up by name because their numbering is decided by compilation. std::get also
    // checks the kind bound, as it throws when the variant holds another type.
    for (const NamedInput &input : equation.getRootInputs()) {
        const RuntimeInput &value = values.at(input.slot);
        if (input.name == "s") {
            EXPECT_EQ(std::get<float>(value), 0.0f);  // an absent runtime scalar binds 0
            EXPECT_EQ(runtimeInputDims(value), (std::vector<uint64_t>{1}));
        }
        if (input.name == "t")
            EXPECT_EQ(std::get<TensorScalarBinding>(value).byteOffset, 2u);
    }

    // Each call below departs from the valid one above in a single name, so the message can be
    // traced to that name. The three maps are checked separately, each with its own text.
    EXPECT_EQ(thrownText([&] { equation.bindRootInputs({}, {}, {{"t", t}}, nullptr); }),
              "Missing required fused equation input: x");
    EXPECT_EQ(thrownText([&] { equation.bindRootInputs({{"x", x}}, {}, {}, nullptr); }),
              "Missing required fused equation tensor runtime scalar input: t");
    EXPECT_EQ(thrownText([&] { equation.bindRootInputs({{"x", x}, {"zz", x}}, {}, {{"t", t}}, nullptr); }),
              "Unexpected input sent to fused equation: zz");
    EXPECT_EQ(thrownText([&] { equation.bindRootInputs({{"x", x}}, {{"q", 1.0f}}, {{"t", t}}, nullptr); }),
              "Unexpected runtime scalar input sent to fused equation: q");
    EXPECT_EQ(thrownText([&] { equation.bindRootInputs({{"x", x}}, {}, {{"t", t}, {"u", t}}, nullptr); }),
              "Unexpected tensor runtime scalar input sent to fused equation: u");
}

TEST(RootInputBinding, RetainedForwardInputsNeedTheForwardExecutionOnlyInBackwardEquations) {
    const FusedEquation backward = backwardEquation(false, std::nullopt, true);
    const Tensor t = gpuTensor(DataType::FP32, {4});
    // All ordinary inputs are given, which leaves the saved value as the one name that can fail.
    const std::string text =
        thrownText([&] { backward.bindRootInputs({{"dy", t}, {"w", t}, {"x", t}}, {}, {}, nullptr); });
    // Just the start of the message is compared, because more text may follow it.
    EXPECT_TRUE(VexaTest::startsWith(
        text, "Backward execution is missing retained state from the real forward execution for input "
              "'__vexa_saved_forward_value_3'."))
        << text;
    // Without a backward config the same name is an ordinary required input and gets the ordinary
    // message.
    const FusedEquation forward = FusedEquation::compile(
        outputsOf({{"y", Expression::input("__vexa_saved_forward_value_3") + Expression::input("w")}}), 0);
    EXPECT_EQ(thrownText([&] { forward.bindRootInputs({{"w", t}}, {}, {}, nullptr); }),
              "Missing required fused equation input: __vexa_saved_forward_value_3");
}

TEST(RootInputBinding, AccumulatingBackwardTakesOrMakesItsGradientBuffers) {
    const Tensor x = gpuTensor(DataType::FP32, {3, 5}), dy = gpuTensor(DataType::FP32, {3, 5}),
                 w = gpuTensor(DataType::FP32, {3, 5}), buffer = gpuTensor(DataType::FP32, {3, 5});
    const FusedEquation equation = backwardEquation(true, DataType::BF16);
    uint32_t gradSlot = 0;
    for (const NamedInput &input : equation.getRootInputs())
        if (input.name == "x_grad")
            gradSlot = input.slot;

    const FusedEquation::TensorMap grads{{"x_grad", buffer}};
    const RootValues bound = equation.bindRootInputs({{"dy", dy}, {"w", w}, {"x", x}}, {}, {}, &grads);
    // Equal memory addresses show that the caller's buffer itself is bound, so accumulation writes
    // into it and not into a copy.
    EXPECT_EQ(std::get<Tensor>(bound.at(gradSlot)).getMemPtr<void>(), buffer.getMemPtr<void>());
    // An accumulation buffer may come through grads alone; the same name among the ordinary inputs
    // is refused even when grads supplies it too.
    EXPECT_EQ(thrownText([&] {
                  equation.bindRootInputs({{"dy", dy}, {"w", w}, {"x", x}, {"x_grad", buffer}}, {}, {}, &grads);
              }),
              "Unexpected input sent to fused equation: x_grad");

    // For compilation the buffer is made: shaped like x (or as requested), typed by the input node.
    const RootValues made = equation.bindRootInputsForCompilation({{"dy", dy}, {"w", w}, {"x", x}}, {}, {}, {});
    EXPECT_EQ(std::get<Tensor>(made.at(gradSlot)).getDimensions(), (std::vector<uint64_t>{3, 5}));
    EXPECT_EQ(std::get<Tensor>(made.at(gradSlot)).getDataType(), DataType::BF16);
    // The requested shape wins over x's: [15] holds the same 15 elements as [3, 5], flattened.
    const RootValues requested =
        equation.bindRootInputsForCompilation({{"dy", dy}, {"w", w}, {"x", x}}, {}, {}, {{"x_grad", {15}}});
    EXPECT_EQ(std::get<Tensor>(requested.at(gradSlot)).getDimensions(), (std::vector<uint64_t>{15}));
    // The error names x, the forward input, rather than the x_grad buffer that would be shaped
    // after it.
    EXPECT_EQ(thrownText([&] { equation.bindRootInputsForCompilation({{"dy", dy}, {"w", w}}, {}, {}, {}); }),
              "Missing required fused equation input: x");

    // With no preferred type on the forward input the buffer comes out fp32, which is also the
    // type of x here.
    const FusedEquation untyped = backwardEquation(true, std::nullopt);
    const RootValues plain = untyped.bindRootInputsForCompilation({{"dy", dy}, {"w", w}, {"x", x}}, {}, {}, {});
    // Guards against a loop that finds no x_grad and so checks nothing.
    bool sawGrad = false;
    for (const NamedInput &input : untyped.getRootInputs())
        if (input.name == "x_grad") {
            EXPECT_EQ(std::get<Tensor>(plain.at(input.slot)).getDataType(), DataType::FP32);
            sawGrad = true;
        }
    EXPECT_TRUE(sawGrad);
    // The root inputs are dy, w, x and x_grad; the gradient buffer is not counted as external,
    // which leaves 3.
    EXPECT_EQ(externalRootInputCount(equation.getRootInputs(), equation.getBackwardConfig()), 3u);
}

TEST(RootInputBinding, ConditionalBranchesMustAgreeOnGradientTypes) {
    const Expression x = Expression::input("x");
    // Both branches compute the same y and differ just in the gradient type recorded on their
    // input nodes, so the type is the sole cause of a disagreement.
    const auto branch = [&](DataType dtype) {
        PhysicalOutputs outputs = outputsOf({{"y", x * x}});
        for (ExprNode &node : outputs.expression->nodes)
            if (node.op == ExprOp::IN)
                node.backward_output_dtype = dtype;
        return outputs;
    };
    // The root and the predicate also read x but are given no preferred type; the last check shows
    // that this does not count as a disagreement.
    PhysicalOutputs tree = outputsOf({{"y", x}});
    auto children = std::make_shared<PhysicalConditionalOutputs>();
    children->predicate = outputsOf({{"p", x}});
    children->then_branch = branch(DataType::FP16);
    children->else_branch = branch(DataType::BF16);
    tree.conditional = children;
    EXPECT_EQ(thrownText([&] { preferredBackwardGradBufferDTypeInTree(tree, "x"); }),
              "Conditional branches disagree on the preferred backward dtype for input: x");
    // tree shares the children object, so changing the branch here changes the tree that is
    // queried next.
    children->else_branch = branch(DataType::FP16);
    EXPECT_EQ(preferredBackwardGradBufferDTypeInTree(tree, "x"), DataType::FP16);
}

TEST(RootInputBinding, CompileForInputsNeedsABoundRootInput) {
    // A constant expression has no inputs at all, so there is nothing to bind and compilation for
    // inputs throws.
    const FusedEquation constant = FusedEquation::compile(outputsOf({{"y", Expression::constantScalar(2.0).exp()}}), 0);
    EXPECT_EQ(thrownText([&] { constant.compileForInputs({}, {}, {}); }),
              "FusedEquation::compileForInputs requires at least one bound root input.");
}

}  // namespace
