// Stamped user kernels: an NVRTC-compiled kernel receiving a tensor, a device scalar at a byte
// offset, a host scalar and constants, alone and as a plan stage; the refusals of construction and
// run; the text of a failed launch.
#include "Utilities/Expression/StampedEquation/StampedCudaKernel.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <VexaEmulation/TestHooks.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using Param = StampedCudaKernelParam;
using VexaTest::thrownText;

// Parameters in declaration order: inputs (of the three kinds), outputs, by-value scalars.
const char *kAffineSource =
    "extern \"C\" __global__ void affine(const float *x, const float *s, float h, float *y, int c, unsigned n) {\n"
    "  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n"
    "  if (i < n) y[i] = x[i] * s[0] + h + static_cast<float>(c);\n"
    "}\n";

// Compiles the affine kernel for GPU 0 on the first call and hands out that same object
// afterwards, because the local static is initialized once. The tests share one compiled kernel,
// so whatever a test wants to vary must go into the stamped object and not in here. The entries
// are added in the order of the parameters in kAffineSource.
std::shared_ptr<CompiledCudaKernel> compiledAffine() {
    const CudaKernelDimExpr eight{.kind = CudaKernelDimExpr::CONSTANT, .value = 8};
    static const std::shared_ptr<CompiledCudaKernel> compiled = CudaKernelExpression::Builder("affine")
                                                                    .source(kAffineSource)
                                                                    .entry("affine")
                                                                    .input("x", DataType::FP32)
                                                                    .tensorRuntimeScalarInput("s", DataType::FP32)
                                                                    .hostRuntimeScalarInput("h", DataType::FP32)
                                                                    .output("y", DataType::FP32, {eight})
                                                                    .scalar("c", DataType::INT32, int32_t{3})
                                                                    .scalar("n", DataType::UINT32, uint32_t{8})
                                                                    .launchGrid1D(eight, 4, 0)
                                                                    .build()
                                                                    .compile(0);
    return compiled;
}

// Placement on a GPU chosen by number; the refusal tests use it to put a tensor on GPU 1 while the
// kernel belongs to GPU 0.
TensorPlacement gpu(int32_t device) { return TensorPlacement(TensorPlacement::MemDevices::GPU, device); }

// Googletest builds a new fixture for each test, so the tensors start from the values below every
// time; only the compiled kernel outlives a test. A test therefore may overwrite the device scalar
// or y without restoring it.
class StampedCudaKernelTest : public ::testing::Test {
   protected:
    // Injected failures live outside the fixture, so one left armed would strike in a later test.
    void TearDown() override { VexaEmulation::clearInjectedFailures(); }

    // One entry per kernel parameter, in the order of the signature. The number after the name
    // counts within the list of its own kind, not within the signature: x, s and y all have index
    // 0 because each is the first of its list. The last field matters for Scalar entries, whose
    // C++ types match the int c and unsigned n of the source.
    std::vector<Param> params() const {
        return {{Param::TensorInput, "x", 0, 0},           {Param::TensorRuntimeScalarInput, "s", 0, 0},
                {Param::HostRuntimeScalarInput, "h", 0, 0}, {Param::TensorOutput, "y", 0, 0},
                {Param::Scalar, "c", 0, int32_t{3}},        {Param::Scalar, "n", 0, uint32_t{8}}};
    }
    // Stamps the shared kernel over the fixture's tensors and stream, leaving the parameter list
    // and the launch shape to the test. A test can so spoil one of the two while everything else
    // stays valid, and the refusal it sees comes from that one change.
    std::shared_ptr<StampedCudaKernel> stamp(std::vector<Param> kernelParams, CudaKernelLaunchConfig launch) const {
        return std::make_shared<StampedCudaKernel>(compiledAffine(), std::vector<Tensor>{x},
                                                   std::vector<TensorScalarBinding>{{scalars, 8, DataType::FP32}},
                                                   std::vector<Tensor>{y}, std::move(kernelParams), launch, stream);
    }
    // Recomputes the kernel's formula on the host, using that x[i] equals i and c is 3. With scale
    // 2.5 and host 0.5, element 2 is 2 * 2.5 + 0.5 + 3 = 8.5. The values used by the tests are
    // exact in binary floating point, so comparing with == is sound.
    std::vector<float> expected(float scale, float host) const {
        std::vector<float> values;
        for (int i = 0; i < 8; ++i)
            values.push_back(static_cast<float>(i) * scale + host + 3.0f);
        return values;
    }

    // On the GPU that compiledAffine() compiles for; a stream of another GPU is refused both at
    // construction and at a run.
    Stream stream{0};
    // Each element equals its index, which expected() relies on.
    Tensor x = VexaTest::deviceTensor<float>(DataType::FP32, {8}, {0, 1, 2, 3, 4, 5, 6, 7});
    // The scalar the kernel reads is element 2, at byte offset 8.
    Tensor scalars = VexaTest::deviceTensor<float>(DataType::FP32, {4}, {-1, -1, 2.5f, -1});
    // Gets no initial values here, so its contents mean something only after a run.
    Tensor y = Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {8}));
    // Two blocks of four threads: blockIdx.x * 4 + threadIdx.x takes the values 0 to 7, which
    // covers n = 8 exactly. With a single block, elements 4 to 7 would stay unwritten. The last
    // field is the dynamic shared memory in bytes.
    CudaKernelLaunchConfig launch{{2, 1, 1}, {4, 1, 1}, 0};
};

// Runs one stamped kernel twice, first directly and then through a plan, with both the device
// scalar and the host scalar changed in between. A value frozen at stamping would show up in the
// second comparison.
TEST_F(StampedCudaKernelTest, PassesEveryParameterKindToTheKernel) {
    const std::shared_ptr<StampedCudaKernel> kernel = stamp(params(), launch);
    EXPECT_TRUE(kernel->requiresRuntimeScalars());
    // Only h has to be supplied with a run. The device scalar s is read from its buffer, and c and
    // n are fixed in the parameter list.
    EXPECT_EQ(kernel->runtimeScalarNames(), (std::unordered_set<std::string>{"h"}));
    EXPECT_TRUE(kernel->getOutputTensor() == y);
    kernel->run({{"h", 0.5f}});
    EXPECT_EQ(VexaTest::readTensor<float>(y), expected(2.5f, 0.5f));

    // The device scalar is read when the kernel runs, so a new value needs no new stamping; here the
    // kernel runs as the stage of a plan, which hands it its scalar.
    const float four = 4.0f;
    // Pointer arithmetic on float, so + 2 addresses byte 8, the place the binding names. Writing
    // any other element would leave the result unchanged.
    ASSERT_EQ(cudaMemcpy(scalars.getMemPtr<float>() + 2, &four, sizeof(four), cudaMemcpyHostToDevice), cudaSuccess);
    StampedExecutionPlan plan({StampedExecutionStage(kernel, {}, 16, 64)}, {{"y", y}}, stream);
    EXPECT_EQ(plan.runtimeScalarNames(), (std::unordered_set<std::string>{"h"}));
    plan.run({{"h", -1.0f}});
    // Element 2 is now 2 * 4 - 1 + 3 = 10, where the first run gave 8.5.
    EXPECT_EQ(VexaTest::readTensor<float>(y), expected(4.0f, -1.0f));
    EXPECT_EQ(plan.getStages()[0].gpu_num, 0u);
}

// Collects the faults that are reported when a kernel runs: missing or surplus scalars, a stream
// on the wrong GPU, an empty launch grid and bad parameter entries.
TEST_F(StampedCudaKernelTest, RefusesBadRunsBeforeLaunching) {
    const std::shared_ptr<StampedCudaKernel> kernel = stamp(params(), launch);
    EXPECT_EQ(thrownText([&] { kernel->run(); }),
              "StampedCudaKernel::runOn requires runtime scalar values. Call run(runtime_scalars).");
    // The required h is present, so the surplus g alone causes the refusal.
    EXPECT_EQ(thrownText([&] { kernel->run({{"h", 1.0f}, {"g", 1.0f}}); }),
              "Unexpected runtime scalar override for stamped CUDA kernel: g");
    Stream otherGpu(1);
    EXPECT_EQ(thrownText([&] { kernel->runOn(otherGpu, {{"h", 1.0f}}); }),
              "StampedCudaKernel::runOn stream GPU does not match compiled kernel GPU.");
    // A zero extent is refused when the kernel runs, not when it is built.
    const std::shared_ptr<StampedCudaKernel> empty = stamp(params(), {{2, 0, 1}, {4, 1, 1}, 0});
    EXPECT_EQ(thrownText([&] { empty->run({{"h", 1.0f}}); }),
              "StampedCudaKernel launch grid/block dimensions must be non-zero.");

    // Each list holds one element, so index 1 is the first one out of range. Kind 7 stands for a
    // value the kernel's parameter handling doesn't know.
    const std::vector<std::pair<Param, std::string>> badParams = {
        {{Param::TensorInput, "x", 1, 0}, "StampedCudaKernel tensor input parameter index out of range: x"},
        {{Param::TensorRuntimeScalarInput, "s", 1, 0},
         "StampedCudaKernel tensor runtime scalar parameter index out of range: s"},
        {{Param::TensorOutput, "y", 1, 0}, "StampedCudaKernel tensor output parameter index out of range: y"},
        {{7, "odd", 0, 0}, "StampedCudaKernel encountered unknown parameter kind."},
    };
    // Starts the count afresh, so the zero checked after the loop speaks for the bad parameter
    // entries only.
    VexaEmulation::resetCallCounts();
    for (const auto &[param, message] : badParams) {
        std::vector<Param> kernelParams = params();
        // Puts the bad entry in the slot of the parameter it replaces: 3 for the output, 4 (the
        // place of c) for the unknown kind. For the two tensor input kinds the kind's own number
        // serves as position, which fits only while these numbers match the order in params().
        kernelParams[param.kind == Param::TensorOutput ? 3 : param.kind == 7 ? 4 : param.kind] = param;
        // Stamping and running share one lambda, so the check accepts the message from either
        // step.
        EXPECT_EQ(thrownText([&] { stamp(kernelParams, launch)->run({{"h", 1.0f}}); }), message);
    }
    EXPECT_EQ(VexaEmulation::callCount("cuLaunchKernel"), 0u);
}

// Walks through the constructor's checks. Each row starts from a valid set of arguments and
// changes one, so the message can be traced to that argument.
TEST_F(StampedCudaKernelTest, RefusesTensorsAndStreamsOffTheKernelsGpu) {
    const Tensor onHost(TensorPlacement(TensorPlacement::MemDevices::CPU, 0), TensorDescriptor(DataType::FP32, {8}));
    const Tensor onGpu1(gpu(1), TensorDescriptor(DataType::FP32, {8}));
    auto compiled = compiledAffine();
    // Holds the construction as a deferred call; done directly in the table, the first exception
    // would escape before thrownText could catch it.
    struct Case {
        std::function<void()> build;
        std::string message;
    };
    const auto build = [&](std::shared_ptr<CompiledCudaKernel> kernel, std::vector<Tensor> inputs,
                           std::vector<TensorScalarBinding> bindings, std::vector<Tensor> outputs, Stream on) {
        // The returned lambda outlives the parameters of build, so it must copy them; capturing by
        // reference would leave it with dangling references. The temporary kernel is dropped at
        // once, as only its constructor is under test.
        return [=, this] { StampedCudaKernel(kernel, inputs, bindings, outputs, params(), launch, on); };
    };
    const TensorScalarBinding binding{scalars, 8, DataType::FP32};
    // In the row with offset 13, a float would end at byte 17, past the 16 bytes of the
    // four-element buffer; offset 12 would be the last to fit.
    const std::vector<Case> cases = {
        {build(nullptr, {x}, {binding}, {y}, stream), "StampedCudaKernel requires a compiled CUDA kernel."},
        {build(std::make_shared<CompiledCudaKernel>(), {x}, {binding}, {y}, stream),
         "StampedCudaKernel compiled kernel handle is null."},
        {build(compiled, {x}, {binding}, {}, stream), "StampedCudaKernel requires at least one output tensor."},
        {build(compiled, {Tensor()}, {binding}, {y}, stream), "StampedCudaKernel input tensor is not initialized."},
        {build(compiled, {onHost}, {binding}, {y}, stream), "StampedCudaKernel input tensor is not on GPU."},
        {build(compiled, {onGpu1}, {binding}, {y}, stream),
         "StampedCudaKernel input tensor GPU does not match compiled kernel GPU."},
        {build(compiled, {x}, {{onHost, 0, DataType::FP32}}, {y}, stream),
         "StampedCudaKernel tensor runtime scalar buffer is not on GPU."},
        {build(compiled, {x}, {{scalars, 13, DataType::FP32}}, {y}, stream),
         "StampedCudaKernel tensor runtime scalar binding lies outside its buffer."},
        {build(compiled, {x}, {binding}, {onGpu1}, stream),
         "StampedCudaKernel output tensor GPU does not match compiled kernel GPU."},
        {build(compiled, {x}, {binding}, {y}, Stream(1)),
         "StampedCudaKernel stream GPU does not match compiled kernel GPU."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.build), c.message);

    // Two outputs are legal to stamp, even with the same tensor twice; only the accessor for a
    // single output refuses them.
    const StampedCudaKernel twoOutputs(compiled, {x}, {binding}, {y, y}, params(), launch, stream);
    EXPECT_EQ(thrownText([&] { twoOutputs.getOutputTensor(); }),
              "StampedCudaKernel::getOutputTensor called for a multi-output kernel.");
}

// Checks that a driver error surfaces with both the failed call and the status, which is what a
// reader of a log has to go on.
TEST_F(StampedCudaKernelTest, FailedLaunchNamesTheCall) {
    const std::shared_ptr<StampedCudaKernel> kernel = stamp(params(), launch);
    // Armed after stamping, so the failure meets the launch of the run below.
    VexaEmulation::injectFailure("cuLaunchKernel", CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
    const std::string text = thrownText([&] { kernel->run({{"h", 1.0f}}); });
    // The expected text is the launch call as spelled in the source, argument names included.
    // Renaming a variable in that call means changing this string too.
    EXPECT_TRUE(VexaTest::isStatusFailure(
        text, "cuLaunchKernel(compiled->kernel, launch_config.grid.x, launch_config.grid.y, launch_config.grid.z, "
              "launch_config.block.x, launch_config.block.y, launch_config.block.z, "
              "launch_config.dynamic_shared_bytes, reinterpret_cast<CUstream>(run_stream.getStream()), "
              "kernel_args.data(), nullptr)"))
        << text;
    // Stops at the colon, leaving the description that follows the status name unchecked.
    EXPECT_TRUE(VexaTest::contains(text, " failed with CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES: ")) << text;
}

}  // namespace
