// Backward graphs compiled by the equation compiler and run on the emulated GPU: element-wise
// gradients against their closed forms, and zero gradients that stay zero over infinite inputs.
#include "AutodiffTestSupport.h"
#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::ForwardGraph;

/// Runs every stage of a compiled graph over `numel` elements; inputs by name, results by output name.
std::map<std::string, std::vector<float>> runCompiled(const PhysicalOutputs &graph,
                                                      const std::map<std::string, std::vector<float>> &inputs,
                                                      uint32_t numel) {
    // The signature is sized from the expression's declared inputs, so an input that no output
    // depends on still counts.
    const auto compiled =
        EquationCompiler::compile(graph, VexaTest::signatureOf(0, static_cast<uint32_t>(graph.expression->inputs.size())), true);
    // Buffers are keyed by value id. Graph inputs enter under their slot number and stage outputs
    // under their own ids, so a stage looks up either kind the same way. The map also owns the
    // buffers and keeps them alive until the results are read back.
    std::map<uint32_t, std::unique_ptr<VexaTest::DeviceBuffer>> values;
    for (const NamedInput &input : graph.expression->inputs)
        values[input.slot] = std::make_unique<VexaTest::DeviceBuffer>(0, inputs.at(input.name));
    // Stages must run in the listed order: at() throws if a stage reads an id that no graph input
    // or earlier stage has stored.
    for (const CompiledExecutionStage &stage : compiled->stages) {
        EXPECT_EQ(stage.kind, CompiledExecutionStageKind::FusedKernel);
        std::vector<void *> pointers;
        for (const uint32_t id : stage.inputValueIds)
            pointers.push_back(values.at(id)->pointer);
        // Output pointers go after the input pointers, and the element count comes last. The
        // prefill of -7 makes an element the kernel did not write show up as a wrong value instead
        // of a plausible zero.
        for (const auto &output : stage.outputs) {
            values[output.valueId] = std::make_unique<VexaTest::DeviceBuffer>(0, std::vector<float>(numel, -7.0f));
            pointers.push_back(values[output.valueId]->pointer);
        }
        // A CUDA launch takes the address of each argument, so the entries point into the pointers
        // vector. They are taken only once that vector is complete, because a later push_back
        // could reallocate it and leave them dangling.
        std::vector<void *> arguments;
        for (void *&pointer : pointers)
            arguments.push_back(&pointer);
        uint32_t count = numel;
        arguments.push_back(&count);
        EXPECT_EQ(VexaTest::launchAndWait(0, stage.compiledEquation->kernel, arguments, numel), CUDA_SUCCESS);
    }
    std::map<std::string, std::vector<float>> results;
    for (const CompiledStageOutput &output : compiled->outputs)
        results[output.name] = values.at(output.valueId)->read<float>();
    return results;
}

// Resolves the types on a copy of the expression. The resolution works in place and the expression
// is held by shared pointer, so without the copy the caller's graph would change too.
PhysicalOutputs typedForRun(PhysicalOutputs outputs) {
    outputs.expression = std::make_shared<PhysicalExpression>(*outputs.expression);
    resolveOutputsDTypesInPlace(outputs, std::vector<DataType>(outputs.expression->inputs.size(), DataType::FP32));
    return outputs;
}

TEST(CompiledGradient, ElementwiseGradientsRunOnTheDevice) {
    // y = exp(a) * b + sin(a) / b; u does not reach y.
    ForwardGraph g;
    const uint32_t a = g.input("a"), b = g.input("b");
    // Declared only so that the backward graph has to produce a gradient for it.
    g.input("u");
    const uint32_t ea = g.op(ExprOp::EXP, a);
    const uint32_t product = g.op(ExprOp::MUL, ea, b);
    const uint32_t sa = g.op(ExprOp::SIN, a);
    const uint32_t y = g.op(ExprOp::ADD, product, g.op(ExprOp::DIV, sa, b));
    g.request("y", y);
    // The empty wrt list requests the gradient of each forward input, which is why a_grad, b_grad
    // and u_grad can all be read below.
    const BackwardBuildResult backward = buildBackwardOutputsWithForwardValueRequirements(
        g.physical(), {}, UpstreamInputNameMap{{"y", "dy"}}, UpstreamInputDTypeMap{{"y", DataType::FP32}}, std::nullopt,
        false, {});
    // exp(a) feeds b's gradient and sin(a) b's through the quotient: both are retained, not recomputed.
    ASSERT_EQ(backward.forwardValueRequirements.size(), 2u);
    EXPECT_EQ(backward.forwardValueRequirements[0].forwardNode, ea);
    EXPECT_EQ(backward.forwardValueRequirements[0].backwardInputName, "__vexa_saved_forward_value_" + std::to_string(ea));
    EXPECT_EQ(backward.forwardValueRequirements[1].forwardNode, sa);

    const uint32_t numel = 37;
    std::map<std::string, std::vector<float>> inputs;
    for (const char *name : {"a", "b", "dy"})
        inputs[name].resize(numel);
    // A zero gradient computed as u * 0 would come out as NaN for these values.
    inputs["u"].assign(numel, std::numeric_limits<float>::infinity());
    inputs["u"][5] = std::numeric_limits<float>::quiet_NaN();
    // a runs from -1 to 1.25. b cycles from 1 to 2, so the division never meets zero, and dy
    // cycles through 0.5, 0 and -0.5.
    for (uint32_t i = 0; i < numel; ++i) {
        inputs["a"][i] = static_cast<float>(i) / 16.0f - 1.0f;
        inputs["b"][i] = 1.0f + static_cast<float>(i % 5) * 0.25f;
        inputs["dy"][i] = 0.5f - static_cast<float>(i % 3) * 0.5f;
    }
    // Plays the part of the forward run by supplying each retained value under the name the
    // backward graph expects. Anything that is not exp(a) is taken to be sin(a), which relies on
    // the two requirements checked above.
    for (const ForwardValueRequirement &saved : backward.forwardValueRequirements) {
        std::vector<float> &value = inputs[saved.backwardInputName];
        for (uint32_t i = 0; i < numel; ++i)
            value.push_back(saved.forwardNode == ea ? std::exp(inputs["a"][i]) : std::sin(inputs["a"][i]));
    }

    const auto results = runCompiled(typedForRun(backward.outputs), inputs, numel);
    for (uint32_t i = 0; i < numel; ++i) {
        // The closed forms are evaluated in double. For i = 0, a = -1, b = 1 and dy = 0.5 give da
        // = 0.5 * (0.368 + 0.540) = 0.454 and db = 0.5 * (0.368 + 0.841) = 0.605.
        const double av = inputs["a"][i], bv = inputs["b"][i], dy = inputs["dy"][i];
        const double da = dy * (std::exp(av) * bv + std::cos(av) / bv);
        const double db = dy * (std::exp(av) - std::sin(av) / (bv * bv));
        // The absolute term covers elements where dy, and so the gradient, is zero; the relative
        // term scales with larger values.
        EXPECT_NEAR(results.at("a_grad")[i], da, 1e-5 + 1e-5 * std::fabs(da)) << i;
        EXPECT_NEAR(results.at("b_grad")[i], db, 1e-5 + 1e-5 * std::fabs(db)) << i;
        // Zeros of an unrelated input stay zeros where the input is infinite or NaN.
        EXPECT_EQ(results.at("u_grad")[i], 0.0f) << i;
    }
}

}  // namespace
