// What the expression-built dense softmax refuses, and in which order: descriptor rules, preparation,
// plans of the wrong direction or GPU, and every tensor check; plus what a prepared plan holds.
#include "Emulation/ExpressionDenseSoftmax/DenseSoftmaxTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using DenseSoftmaxTest::descriptorOf;
using DenseSoftmaxTest::errorText;

// The expected texts below are compared whole, so rewording this prefix or a message in the
// descriptor's validation must be matched here.
const std::string descriptorPrefix = "Invalid Expression dense Softmax descriptor: ";

ExpressionDenseSoftmax &softmax() { return ExpressionDenseSoftmax::instance(); }

// The contents are not set here, so a test may read values from such a tensor only after a run has
// written them. For the refusal tests the placement, type and dimensions are enough.
Tensor tensorOn(int gpu, DataType dtype, std::vector<uint64_t> dims) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, gpu), TensorDescriptor(dtype, std::move(dims)));
}

// Each case breaks a valid 4 x 8 descriptor. Where a case has two faults, the expected message is
// that of the rule checked first, so swapping two rules in the validation fails here even though
// the descriptor is still refused.
TEST(ExpressionDenseSoftmaxRefusals, DescriptorRulesInTheirOrder) {
    struct Case {
        const char *name;
        std::function<void(ExpressionDenseSoftmaxDescriptor &)> change;
        std::string message;  // empty: accepted
    };
    // The order pinned by the double faults is: outerSize, then element count, then input type,
    // then output type, then compute type. 2^32 x 2^32 is 2^64, one past the largest uint64_t, and
    // would wrap to 0. That case also has an FP8 input, which is refused on its own further down,
    // so the overflow message shows that the count is checked earlier. FP8 is refused as input but
    // accepted as output.
    const std::vector<Case> cases = {
        {"no rows, and a bad type too", [](auto &d) { d.outerSize = 0; d.inputDType = DataType::INT32; },
         "outerSize must be non-zero"},
        {"no channels", [](auto &d) { d.channelCount = 0; }, "channelCount must be non-zero"},
        {"2^32 x 2^32 elements",
         [](auto &d) { d.outerSize = d.channelCount = uint64_t{1} << 32; d.inputDType = DataType::FP8_E4M3; },
         "element count overflows uint64_t"},
        {"fp8 e5m2 input", [](auto &d) { d.inputDType = DataType::FP8_E5M2; },
         "FP8 input storage is not supported; cast logits to FP16, BF16, or FP32 before Softmax"},
        {"fp8 e4m3 input", [](auto &d) { d.inputDType = DataType::FP8_E4M3; },
         "FP8 input storage is not supported; cast logits to FP16, BF16, or FP32 before Softmax"},
        {"int32 input, and a bad output",
         [](auto &d) { d.inputDType = DataType::INT32; d.outputDType = DataType::FP64; },
         "input dtype int32 is not a supported Softmax input dtype"},
        {"fp64 input", [](auto &d) { d.inputDType = DataType::FP64; },
         "input dtype fp64 is not a supported Softmax input dtype"},
        {"tf32 output", [](auto &d) { d.outputDType = DataType::TF32; },
         "output dtype tf32 is not a supported floating storage dtype"},
        {"fp64 output, and fp16 compute",
         [](auto &d) { d.outputDType = DataType::FP64; d.computeDType = DataType::FP16; },
         "output dtype fp64 is not a supported floating storage dtype"},
        {"a value naming no type", [](auto &d) { d.outputDType = static_cast<DataType>(99); },
         "output dtype code 99 is not a supported floating storage dtype"},
        {"fp16 compute", [](auto &d) { d.computeDType = DataType::FP16; }, "compute dtype must be FP32, got fp16"},
        {"fp8 e4m3 output of fp16 input",
         [](auto &d) { d.inputDType = DataType::FP16; d.outputDType = DataType::FP8_E4M3; }, ""},
        {"fp8 e5m2 output", [](auto &d) { d.outputDType = DataType::FP8_E5M2; }, ""},
        {"bf16 input, fp32 output", [](auto &d) { d.inputDType = DataType::BF16; d.outputDType = DataType::FP32; }, ""},
        {"any kind value", [](auto &d) { d.kind = static_cast<ExpressionDenseSoftmaxKind>(7); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh descriptor for each case keeps one case's change from leaking into the next.
        ExpressionDenseSoftmaxDescriptor d = descriptorOf(4, 8);
        c.change(d);
        // errorText gives "<no exception>" when the call returns normally, so accepted and refused
        // cases go through the same comparison.
        const std::string expected = c.message.empty() ? "<no exception>" : descriptorPrefix + c.message;
        // Both directions must apply the same rules with the same texts, so one expected string
        // serves the two calls.
        EXPECT_EQ(errorText([&] { d.validateForward(); }), expected);
        EXPECT_EQ(errorText([&] { d.validateBackward(); }), expected);
        // errorText compares only the message, so the exception type needs a check of its own.
        if (!c.message.empty())
            EXPECT_THROW(d.validateForward(), std::invalid_argument);
    }
}

TEST(ExpressionDenseSoftmaxRefusals, PreparationChecksTheDescriptorThenTheGpu) {
    // The descriptor and the GPU number -1 are both wrong here. Getting the compute type message
    // shows that the descriptor is validated before the GPU number is looked at.
    ExpressionDenseSoftmaxDescriptor bad = descriptorOf(4, 8);
    bad.computeDType = DataType::BF16;
    EXPECT_EQ(errorText([&] { softmax().prepareForward(bad, -1); }),
              descriptorPrefix + "compute dtype must be FP32, got bf16");
    EXPECT_EQ(errorText([&] { softmax().prepareBackward(bad, -1); }),
              descriptorPrefix + "compute dtype must be FP32, got bf16");
    // With a valid descriptor the same -1 is now the first fault found, and it is reported as an
    // invalid argument rather than a runtime error.
    const ExpressionDenseSoftmaxDescriptor good = descriptorOf(4, 8);
    EXPECT_EQ(errorText([&] { softmax().prepareForward(good, -1); }),
              "Expression dense Softmax GPU number must be non-negative.");
    EXPECT_THROW(softmax().prepareForward(good, -1), std::invalid_argument);
    EXPECT_EQ(errorText([&] { softmax().prepareBackward(good, -1); }),
              "Expression dense Softmax GPU number must be non-negative.");
    // Two emulated GPUs: the compiler refuses GPU 2.
    EXPECT_THROW(softmax().prepareForward(good, 2), std::runtime_error);
}

TEST(ExpressionDenseSoftmaxRefusals, PlansHoldTheirEquationsInRunningOrder) {
    EXPECT_EQ(toString(ExpressionDenseSoftmaxKind::softmax), "softmax");
    EXPECT_EQ(toString(ExpressionDenseSoftmaxKind::logSoftmax), "log_softmax");
    EXPECT_EQ(toString(static_cast<ExpressionDenseSoftmaxKind>(2)), "unknown");
    // Softmax needs one more backward equation than log-softmax, 3 against 2, while both use 4
    // forward. The kind value 2 prints as "unknown" but must get the log-softmax counts.
    struct Case {
        ExpressionDenseSoftmaxKind kind;
        size_t forwardCount, backwardCount;
    };
    for (const Case &c : {Case{ExpressionDenseSoftmaxKind::softmax, 4, 3},
                          Case{ExpressionDenseSoftmaxKind::logSoftmax, 4, 2},
                          Case{static_cast<ExpressionDenseSoftmaxKind>(2), 4, 2}}) {
        // The input type FP16 and output type BF16 differ, so a plan that mixed up the two would
        // fail the outputDType check below.
        const ExpressionDenseSoftmaxDescriptor d = descriptorOf(3, 5, DataType::FP16, DataType::BF16, c.kind);
        // GPU 1 is used instead of 0 so that a device number left at zero would be noticed, in the
        // plan and in its equations.
        const ExpressionDenseSoftmaxPlan forward = softmax().prepareForward(d, 1);
        const ExpressionDenseSoftmaxPlan backward = softmax().prepareBackward(d, 1);
        // The pass number tells the directions apart: 0 is forward and 1 is backward.
        EXPECT_EQ(forward.pass, 0u);
        EXPECT_EQ(backward.pass, 1u);
        EXPECT_EQ(forward.deviceNum, 1);
        // The test never sets this name. It comes from descriptorOf, and the plan has to carry it
        // along with the rest of the descriptor.
        EXPECT_EQ(forward.descriptor.name, "test_softmax");
        EXPECT_EQ(forward.descriptor.outputDType, DataType::BF16);
        ASSERT_EQ(forward.equations.size(), c.forwardCount);
        ASSERT_EQ(backward.equations.size(), c.backwardCount);
        // Each forward equation names its result "output", the intermediate ones included, so the
        // name alone cannot tell the steps apart. Their position in the vector does.
        for (const auto &equation : forward.equations) {
            EXPECT_EQ(equation->getOutputNames(), std::vector<std::string>{"output"});
            EXPECT_EQ(equation->getDeviceNum(), 1);
        }
    }
}

// A kind value of 2 selects the log-softmax equations: y = x - max - log(sum(exp(x - max))).
TEST(ExpressionDenseSoftmaxRefusals, AnyNonZeroKindRunsLogSoftmax) {
    // No output type is given, so y takes the input type FP32.
    const ExpressionDenseSoftmaxDescriptor d =
        descriptorOf(1, 2, DataType::FP32, std::nullopt, static_cast<ExpressionDenseSoftmaxKind>(2));
    const ExpressionDenseSoftmaxPlan plan = softmax().prepareForward(d, 0);
    // With x = {0, 0} the maximum is 0, each exp(0 - 0) is 1 and the sum is 2, so both outputs are
    // 0 - 0 - log(2), about -0.693. Plain softmax would give 0.5 for each, so the result shows
    // which equations ran.
    const Tensor x = DenseSoftmaxTest::roundedDeviceValues(DataType::FP32, {1, 2}, {0.0, 0.0});
    const Tensor y = tensorOn(0, DataType::FP32, {1, 2});
    Stream stream(0);
    softmax().forward(plan, {x, y}, stream);
    // The run is queued on the stream, so the host must wait before it reads y.
    stream.synchronize();
    for (const double v : ReductionStampingTest::hostValues(y))
        EXPECT_NEAR(v, -std::log(2.0), 1e-6);
}

TEST(ExpressionDenseSoftmaxRefusals, RunsRefuseTheOtherDirectionAndGpuBeforeAnyTensor) {
    const ExpressionDenseSoftmaxDescriptor d = descriptorOf(3, 5);
    const ExpressionDenseSoftmaxPlan forwardPlan = softmax().prepareForward(d, 0);
    const ExpressionDenseSoftmaxPlan backwardPlan = softmax().prepareBackward(d, 0);
    // Both plans are prepared for GPU 0, which makes gpu1 the mismatching stream for either
    // direction.
    Stream gpu0(0), gpu1(1);
    // Uninitialized tensors: the plan and stream checks come first.
    EXPECT_EQ(errorText([&] { softmax().forward(backwardPlan, {}, gpu0); }),
              "Expression dense Softmax forward received a backward plan.");
    EXPECT_EQ(errorText([&] { softmax().backward(forwardPlan, {}, gpu0); }),
              "Expression dense Softmax backward received a forward plan.");
    EXPECT_EQ(errorText([&] { softmax().forward(forwardPlan, {}, gpu1); }),
              "Expression dense Softmax forward stream GPU does not match prepared plan GPU.");
    EXPECT_EQ(errorText([&] { softmax().backward(backwardPlan, {}, gpu1); }),
              "Expression dense Softmax backward stream GPU does not match prepared plan GPU.");
    // A plan of the wrong direction counts as a bad argument, unlike the damaged plan below, which
    // raises a runtime error.
    EXPECT_THROW(softmax().forward(backwardPlan, {}, gpu0), std::invalid_argument);

    // A damaged plan is refused only after its tensors pass, and before anything runs.
    const Tensor x = tensorOn(0, DataType::FP32, {3, 5}), y = tensorOn(0, DataType::FP32, {3, 5});
    // Work on a copy, so that forwardPlan itself stays whole.
    ExpressionDenseSoftmaxPlan damaged = forwardPlan;
    // This leaves 3 of the 4 forward equations.
    damaged.equations.pop_back();
    // Two faults at once, a missing x and a short plan: the tensor message has to win.
    EXPECT_EQ(errorText([&] { softmax().forward(damaged, {Tensor(), y}, gpu0); }),
              "Expression dense Softmax tensor 'x' is not initialized.");
    EXPECT_EQ(errorText([&] { softmax().forward(damaged, {x, y}, gpu0); }),
              "Expression dense Softmax forward plan has an unexpected equation count.");
    EXPECT_THROW(softmax().forward(damaged, {x, y}, gpu0), std::runtime_error);
    damaged = backwardPlan;
    // A surplus is refused like a shortage. The softmax backward plan now has 4 equations instead
    // of 3, so the check must compare for equality and not for a minimum.
    damaged.equations.push_back(damaged.equations.front());
    // The backward tensors are given in the order y, dy, dx. The same y can stand for both y and
    // dy because nothing is run.
    EXPECT_EQ(errorText([&] { softmax().backward(damaged, {y, y, x}, gpu0); }),
              "Expression dense Softmax backward plan has an unexpected equation count.");
    // Log-softmax has its own expected count, 2, and its own wording. Dropping one equation leaves
    // 1, and the message then says LogSoftmax.
    ExpressionDenseSoftmaxDescriptor logDescriptor = d;
    logDescriptor.kind = ExpressionDenseSoftmaxKind::logSoftmax;
    damaged = softmax().prepareBackward(logDescriptor, 0);
    damaged.equations.pop_back();
    EXPECT_EQ(errorText([&] { softmax().backward(damaged, {y, y, x}, gpu0); }),
              "Expression dense LogSoftmax backward plan has an unexpected equation count.");
}

// Each tensor check in order, for every role. E is fp16 (the output type), the input type fp32.
TEST(ExpressionDenseSoftmaxRefusals, TensorChecksNameTheRoleAndTheFault) {
    // Different input and output types let the dtype messages show which of the two each role is
    // held to: FP32 for x and dx, FP16 for y and dy.
    const ExpressionDenseSoftmaxDescriptor d = descriptorOf(3, 5, DataType::FP32, DataType::FP16);
    const ExpressionDenseSoftmaxPlan forwardPlan = softmax().prepareForward(d, 0);
    const ExpressionDenseSoftmaxPlan backwardPlan = softmax().prepareBackward(d, 0);
    Stream stream(0);
    const Tensor x = tensorOn(0, DataType::FP32, {3, 5});
    const Tensor y = tensorOn(0, DataType::FP16, {3, 5});
    struct Fault {
        const char *name;
        // Receives the type its role expects, so a fault such as a wrong shape can be built with
        // everything else correct.
        std::function<Tensor(DataType)> make;
        std::function<std::string(DataType)> message;  // after "tensor '<role>"
    };
    const auto typeName = [](DataType t) { return TensorDescriptor::getElementTypeName(t); };
    // The entries follow the order of the checks: initialized, on a GPU, on the right GPU, dtype,
    // dimensions. Those with a second fault prove that order, since the tensor on GPU 1 is also
    // BF16 and the BF16 one is also transposed. BF16 is wrong for every role here. The shapes {5,
    // 3}, {3, 5, 1} and {15} all hold 15 elements like {3, 5}, so comparing element counts would
    // not be enough.
    const std::vector<Fault> faults = {
        {"uninitialized", [](DataType) { return Tensor(); }, [](DataType) { return "' is not initialized."; }},
        {"on the host",
         [](DataType t) {
             return Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(t, {3, 5}));
         },
         [](DataType) { return "' must be a GPU tensor."; }},
        {"on GPU 1, of the wrong type too", [](DataType) { return tensorOn(1, DataType::BF16, {3, 5}); },
         [](DataType) { return "' is on GPU 1, expected GPU 0."; }},
        {"of the wrong type, and shape too", [](DataType) { return tensorOn(0, DataType::BF16, {5, 3}); },
         [&](DataType t) { return "' has dtype bf16, expected " + typeName(t) + "."; }},
        {"transposed", [](DataType t) { return tensorOn(0, t, {5, 3}); },
         [](DataType) { return "' must have dimensions [outerSize, channelCount]."; }},
        {"with a trailing unit axis", [](DataType t) { return tensorOn(0, t, {3, 5, 1}); },
         [](DataType) { return "' must have dimensions [outerSize, channelCount]."; }},
        {"flat", [](DataType t) { return tensorOn(0, t, {15}); },
         [](DataType) { return "' must have dimensions [outerSize, channelCount]."; }},
    };
    // run puts the given tensor into the slot of its role and fills the other slots with valid
    // tensors, so the message can only be about that role.
    struct Role {
        const char *role;
        DataType type;
        std::function<void(const Tensor &)> run;
    };
    // The role y is listed twice because forward writes it and backward reads it, and both must
    // check it. Five roles with seven faults give 35 refusals.
    const std::vector<Role> roles = {
        {"x", DataType::FP32, [&](const Tensor &t) { softmax().forward(forwardPlan, {t, y}, stream); }},
        {"y", DataType::FP16, [&](const Tensor &t) { softmax().forward(forwardPlan, {x, t}, stream); }},
        {"y", DataType::FP16, [&](const Tensor &t) { softmax().backward(backwardPlan, {t, y, x}, stream); }},
        {"dy", DataType::FP16, [&](const Tensor &t) { softmax().backward(backwardPlan, {y, t, x}, stream); }},
        {"dx", DataType::FP32, [&](const Tensor &t) { softmax().backward(backwardPlan, {y, y, t}, stream); }},
    };
    for (const Role &role : roles) {
        for (const Fault &fault : faults) {
            SCOPED_TRACE(std::string(role.role) + " " + fault.name);
            const Tensor bad = fault.make(role.type);
            EXPECT_EQ(errorText([&] { role.run(bad); }),
                      std::string("Expression dense Softmax tensor '") + role.role + fault.message(role.type));
        }
    }
    // The checks run in role order: a bad x is reported before a bad y; y before dy before dx.
    EXPECT_EQ(errorText([&] { softmax().forward(forwardPlan, {Tensor(), Tensor()}, stream); }),
              "Expression dense Softmax tensor 'x' is not initialized.");
    // All three tensors have the wrong type here: FP32 for y and dy, FP16 for dx. Only the first,
    // y, is reported.
    EXPECT_EQ(errorText([&] { softmax().backward(backwardPlan, {x, x, y}, stream); }),
              "Expression dense Softmax tensor 'y' has dtype fp32, expected fp16.");
    // Now y is right while dy and dx are both wrong, so dy is named.
    EXPECT_EQ(errorText([&] { softmax().backward(backwardPlan, {y, x, y}, stream); }),
              "Expression dense Softmax tensor 'dy' has dtype fp32, expected fp16.");
}

// Without an output type y (and dy) must have the input type; with one, exactly that type.
TEST(ExpressionDenseSoftmaxRefusals, TheEffectiveOutputTypeBindsYAndDy) {
    Stream stream(0);
    const Tensor x16 = tensorOn(0, DataType::FP16, {2, 4});
    const Tensor y32 = tensorOn(0, DataType::FP32, {2, 4});
    // The descriptor names only FP16 as its input type, so FP16 is also the type expected of y.
    const ExpressionDenseSoftmaxPlan implicit = softmax().prepareForward(descriptorOf(2, 4, DataType::FP16), 0);
    EXPECT_EQ(errorText([&] { softmax().forward(implicit, {x16, y32}, stream); }),
              "Expression dense Softmax tensor 'y' has dtype fp32, expected fp16.");
    const ExpressionDenseSoftmaxPlan explicitPlan =
        softmax().prepareForward(descriptorOf(2, 4, DataType::FP16, DataType::FP32), 0);
    // A y of the input type is no longer good enough once the descriptor names an output type.
    EXPECT_EQ(errorText([&] { softmax().forward(explicitPlan, {x16, x16}, stream); }),
              "Expression dense Softmax tensor 'y' has dtype fp16, expected fp32.");
    // This call passes the checks and really runs. The contents of x16 were never set, so only the
    // absence of an exception is checked, not the values.
    EXPECT_EQ(errorText([&] { softmax().forward(explicitPlan, {x16, y32}, stream); }), "<no exception>");
    const ExpressionDenseSoftmaxPlan backward =
        softmax().prepareBackward(descriptorOf(2, 4, DataType::FP16, DataType::FP32), 0);
    // y passes with FP32, so the refusal shows that dy is bound to the output type too and not to
    // the type of dx.
    EXPECT_EQ(errorText([&] { softmax().backward(backward, {y32, x16, x16}, stream); }),
              "Expression dense Softmax tensor 'dy' has dtype fp16, expected fp32.");
    EXPECT_EQ(errorText([&] { softmax().backward(backward, {y32, y32, x16}, stream); }), "<no exception>");
    // The accepted runs may still be using the tensors on the GPU, so wait before they go out of
    // scope.
    stream.synchronize();
}

}  // namespace
