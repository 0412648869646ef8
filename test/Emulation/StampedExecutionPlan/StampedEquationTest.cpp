// Stamped fused kernels: a kernel with a tensor, a runtime-scalar and a device-scalar slot, run alone
// and as a plan stage, with the refusals of its runtime scalars and of construction.
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// The parameter layout of a flat fused kernel: the input slots, the outputs, the element count.
const char *kScaleShiftSource =
    "extern \"C\" __global__ void scale_shift(const float *x, float a, const float *b, float *y,\n"
    "                                         unsigned long long n) {\n"
    "  const unsigned long long i = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;\n"
    "  if (i < n) y[i] = x[i] * a + b[0];\n"
    "}\n";

// Takes the source through LTO IR and a cubin to a loaded kernel, once for all tests. The tests
// then stamp this one equation under different argument names and with different tensors.
std::shared_ptr<CompiledEquation> compiledScaleShift() {
    static const std::shared_ptr<CompiledEquation> compiled = [] {
        // Loading a module needs a current CUDA context on the calling thread, and this may be the
        // first GPU work of the process.
        ensureCudaContextCurrent(0);
        cudaDeviceProp properties{};
        // An ASSERT macro would not compile here, since it returns void and this lambda returns a
        // pointer.
        EXPECT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);
        EquationSignature signature;
        // Counts the input slots x, a and b; the output pointer and the element count n are not
        // part of it.
        signature.inputCount = 3;
        // Taken from the device itself, so the cubin is built for the GPU that will load it.
        signature.computeCapabilityMajor = properties.major;
        signature.computeCapabilityMinor = properties.minor;
        signature.deviceNum = 0;
        const std::vector<char> cubin = EquationCompiler::linkToCubin(
            EquationCompiler::compileToLtoIr(kScaleShiftSource, "scale_shift", signature), signature);
        // The three kinds follow the order of the kernel's parameters, and every stamping must
        // list its names and values in that order. They also fix how a slot is passed: a arrives
        // by value, while b arrives as a pointer that the kernel reads on the device.
        return EquationCompiler::loadCubin(
            EquationCacheKey{"stamped scale_shift", signature, false}, cubin, "scale_shift",
            {NamedInput::Kind::TENSOR, NamedInput::Kind::RUNTIME_SCALAR, NamedInput::Kind::TENSOR_RUNTIME_SCALAR},
            {DataType::FP32, DataType::FP32, DataType::FP32}, {DataType::FP32}, 0);
    }();
    return compiled;
}

// Stamps a fresh equation for each test over new tensors, with the compiled kernel shared among
// them.
class StampedEquationTest : public ::testing::Test {
   protected:
    // Host version of x[i] * a + b with x[i] = i and b = 1.5. For a = 3 it gives 1.5, 4.5, 7.5 and
    // so on up to 22.5, all exact as floats.
    std::vector<float> expected(float a) const {
        std::vector<float> values;
        for (int i = 0; i < 8; ++i)
            values.push_back(static_cast<float>(i) * a + 1.5f);
        return values;
    }

    Stream stream{0};
    Tensor x = VexaTest::deviceTensor<float>(DataType::FP32, {8}, {0, 1, 2, 3, 4, 5, 6, 7});
    // The device scalar b is element 1, at byte offset 4.
    Tensor b = VexaTest::deviceTensor<float>(DataType::FP32, {2}, {-9, 1.5f});
    Tensor y = Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {8}));
    // Must stay declared after stream, x, b and y, because members are initialized in declaration
    // order and this initializer reads all four. The placeholder 7 differs from each value the
    // tests bind, so a run that used it would show: element 1 would be 8.5 where a = 3 gives 4.5.
    std::shared_ptr<StampedEquation> equation = std::make_shared<StampedEquation>(
        compiledScaleShift(), std::vector<std::string>{"x", "a", "b"},
        std::vector<RuntimeInput>{x, 7.0f, TensorScalarBinding{b, 4, DataType::FP32}}, std::vector<Tensor>{y}, stream);
};

// Covers a lone equation first, then the same equation as the only stage of a plan. The runs use
// different values of a, so each comparison proves that its own value arrived.
TEST_F(StampedEquationTest, BindsRuntimeScalarsForOneRun) {
    EXPECT_TRUE(equation->requiresRuntimeScalars());
    // The device scalar b is absent, as its value comes from a buffer and not from the caller.
    EXPECT_EQ(equation->runtimeScalarNames(), (std::unordered_set<std::string>{"a"}));
    EXPECT_EQ(equation->gpuNum(), 0u);
    equation->run({{"a", 3.0f}});
    EXPECT_EQ(VexaTest::readTensor<float>(y), expected(3.0f));
    // The stamped placeholder of the scalar slot is never launched with.
    EXPECT_EQ(thrownText([&] { equation->run(); }),
              "StampedEquation::runOn requires runtime scalar values. Call run(runtime_scalars).");
    // Although b is an argument of the kernel, it is no host scalar, so a value for it is refused
    // like an unknown name.
    EXPECT_EQ(thrownText([&] { equation->run({{"a", 3.0f}, {"b", 1.0f}}); }),
              "Unexpected runtime scalar override for stamped equation: b");
    // Two things are wrong here, a missing and z unknown; the missing name is the one reported.
    EXPECT_EQ(thrownText([&] { equation->run({{"z", 1.0f}}); }),
              "Missing value for runtime scalar: a  - if it was meant to be constant, use a constant scalar instead.");

    // The 24 and 96 given here are the numbers the plan returns below as the logical flop and byte
    // counts of stage 0.
    StampedExecutionPlan plan({StampedExecutionStage(equation, {}, 16, std::nullopt, 24, std::nullopt, 96, std::nullopt)},
                              {{"y", y}}, stream);
    EXPECT_EQ(plan.getStages()[0].kind, StampedExecutionStageKind::FusedKernel);
    EXPECT_EQ(plan.runtimeScalarNames(), (std::unordered_set<std::string>{"a"}));
    plan.run({{"a", -1.0f}});
    EXPECT_EQ(VexaTest::readTensor<float>(plan.output()), expected(-1.0f));
    EXPECT_EQ(plan.logicalFlopCount(0), 24u);
    EXPECT_EQ(plan.logicalByteCount(0), 96u);
}

// Shows how one scalar map serves several stages: each takes the names it consumes, and the plan
// as a whole refuses what no stage used.
TEST_F(StampedEquationTest, PlanStagesBindTheirOwnScalarsFromOneRun) {
    Tensor z(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {8}));
    // The same compiled kernel as equation, but its scalar slot is called c. Names belong to the
    // stamping, so the two stages can take different values from one run.
    const auto other = std::make_shared<StampedEquation>(
        compiledScaleShift(), std::vector<std::string>{"x", "c", "b"},
        std::vector<RuntimeInput>{x, 7.0f, TensorScalarBinding{b, 4, DataType::FP32}}, std::vector<Tensor>{z}, stream);
    // The second stage depends on stage 0 although it reads none of its output, which puts the two
    // in a fixed order.
    StampedExecutionPlan plan({StampedExecutionStage(equation, {}, 16, std::nullopt, 24, std::nullopt, 96, std::nullopt),
                               StampedExecutionStage(other, {0}, 16, std::nullopt, 24, std::nullopt, 96, std::nullopt)},
                              {{"y", y}, {"z", z}}, stream);
    plan.run({{"a", 2.0f}, {"c", -1.0f}});
    EXPECT_EQ(VexaTest::readTensor<float>(y), expected(2.0f));
    EXPECT_EQ(VexaTest::readTensor<float>(z), expected(-1.0f));
    EXPECT_EQ(thrownText([&] { plan.run({{"a", 2.0f}, {"c", -1.0f}, {"d", 0.0f}}); }),
              "Unexpected runtime scalar override for stamped execution plan: d");
    EXPECT_EQ(thrownText([&] { plan.run({{"a", 2.0f}}); }),
              "Missing value for runtime scalar: c  - if it was meant to be constant, use a constant scalar instead.");
    // A lone stage is refused a name meant for no stage as before.
    EXPECT_EQ(thrownText([&] { other->run({{"a", 2.0f}, {"c", -1.0f}}); }),
              "Unexpected runtime scalar override for stamped equation: a");
}

// Goes from faults found at construction to those that only show when a GPU number or a run is
// asked for.
TEST_F(StampedEquationTest, RefusesIncompleteEquations) {
    EXPECT_EQ(thrownText([&] { StampedEquation(nullptr, {}, {}, {y}, stream); }),
              "StampedEquation requires a compiled equation.");
    // One name and one value agree with each other, but the compiled kernel has three input slots.
    EXPECT_EQ(thrownText([&] { StampedEquation(compiledScaleShift(), {"x"}, {x}, {y}, stream); }),
              "StampedEquation input-name count does not match compiled equation input count.");
    // Plain numbers in the tensor slots pass construction because the count is right. With no
    // outputs either, there is no tensor left to take a GPU from.
    const StampedEquation noTensors(compiledScaleShift(), {"x", "a", "b"}, {1.0f, 1.0f, 1.0f}, {}, stream);
    EXPECT_EQ(thrownText([&] { noTensors.gpuNum(); }),
              "StampedEquation::gpuNum() requires at least one input or output tensor.");
    EXPECT_EQ(thrownText([&] { noTensors.run({{"a", 1.0f}}); }), "StampedEquation::runOn called with no output tensors.");
    // Without outputs, the GPU is the first tensor argument's.
    const Tensor onGpu1(TensorPlacement(TensorPlacement::MemDevices::GPU, 1), TensorDescriptor(DataType::FP32, {8}));
    // The kernel and the stream are on GPU 0, so the 1 can only come from the tensor. The equation
    // is just queried, not run.
    EXPECT_EQ(StampedEquation(compiledScaleShift(), {"x", "a", "b"}, {onGpu1, 1.0f, 1.0f}, {}, stream).gpuNum(), 1u);
}

}  // namespace
