/*
 * Covers the step from a kernel expression to something a stream can run: tensors and runtime
 * scalars are bound to the declared parameters, output shapes and launch size are worked out, and
 * the result is stamped. One test runs the kernel on GPU 0 and reads the outputs back. The others
 * stop at stamping and compare exact error texts, scalar conversions or inferred shapes.
 * affineKernel() is shared by the tests that bind tensors because it mixes tensor, host scalar,
 * tensor scalar, output and constant scalar parameters.
 */
#include "CustomKernelTestSupport.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/CustomKernel/CompiledCudaKernel.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"
#include "Utilities/Expression/StampedEquation/StampedCudaKernel.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace CustomKernelTest;
using VexaTest::deviceTensor;
using VexaTest::readTensor;
using VexaTest::thrownText;
using Param = StampedCudaKernelParam;

// y = x * host + *bias, with an int64 element count and a second output of numel(x) / 2 zeros.
CudaKernelExpression affineKernel() {
    // The parameter order in the source must match the order of the declarations below, since
    // arguments are passed by position. The shape of "half" is the constant 2 while the kernel
    // writes n / 2 elements, so a run needs an x of at most five elements to stay inside that
    // output.
    return CudaKernelExpression::Builder("affine")
        .source("extern \"C\" __global__ void affine(const float *x, float host, const float *bias, float *y,\n"
                "                                     float *half, long long n) {\n"
                "  const long long i = blockIdx.x * (long long)blockDim.x + threadIdx.x;\n"
                "  if (i < n) y[i] = x[i] * host + *bias;\n"
                "  if (i < n / 2) half[i] = 0.0f;\n"
                "}\n")
        .entry("affine")
        .input("x", DataType::FP32)
        .hostRuntimeScalarInput("host", DataType::FP32)
        .tensorRuntimeScalarInput("bias", DataType::FP32)
        .outputLike("y", DataType::FP32, "x")
        .output("half", DataType::FP32, {Dim{.kind = Dim::CONSTANT, .value = 2}})
        .scalar("n", DataType::INT64, numelOf("x"))
        .launchGrid1D(numelOf("y"), 2, 0)
        .build();
}

// The five-element x makes the derived numbers uneven: five elements in blocks of two need a
// rounded-up grid, and 5 / 2 gives two zeros.
TEST(KernelStamping, ArgumentsFollowTheDeclarationAndTheKernelRuns) {
    Stream stream(0);
    const CudaKernelExpression kernel = affineKernel();
    const Tensor x = deviceTensor<float>(DataType::FP32, {5}, {1, 2, 3, 4, 5});
    // The bias is the third element of a buffer: bound by byte offset.
    const Tensor buffer = deviceTensor<float>(DataType::FP32, {4}, {0, 0, 0.5f, 0});
    // Byte offset 8 is 2 * 4, the third float, so the bias is 0.5. The host scalar is not given
    // here; it is supplied when the plan runs.
    StampedExecutionPlan plan = kernel.stamp({{"x", x}}, {}, stream, {{"bias", TensorScalarBinding{buffer, 8, DataType::FP32}}});
    ASSERT_EQ(plan.getStages().size(), 1u);
    const StampedCudaKernel &stamped = *plan.getStages()[0].cuda_kernel;
    const std::vector<Param> &params = stamped.getParams();
    ASSERT_EQ(params.size(), 6u);
    // One entry for each kernel argument, in declaration order. Inputs and runtime scalars come
    // first, then the outputs, then the plain scalar.
    const uint8_t kinds[] = {Param::TensorInput, Param::HostRuntimeScalarInput, Param::TensorRuntimeScalarInput,
                             Param::TensorOutput, Param::TensorOutput, Param::Scalar};
    for (size_t i = 0; i < params.size(); ++i)
        EXPECT_EQ(params[i].kind, kinds[i]) << i;
    // The index counts within the outputs, not within the whole argument list: "half" is argument
    // 4 but output 1.
    EXPECT_EQ(params[4].index, 1u);
    // numelOf("x") has already been resolved to a plain int64 value at stamping.
    EXPECT_EQ(std::get<int64_t>(params[5].value), 5);
    // The launch covers numel(y) = 5 elements with blocks of 2, so the grid is 5 / 2 rounded up,
    // which is 3. The sixth thread is held back by the kernel's own i < n test.
    EXPECT_EQ(stamped.getLaunchConfig().grid.x, 3u);
    EXPECT_EQ(plan.getOutputs().size(), 2u);

    plan.runOn(stream, {{"host", 2.0f}});
    // The run is asynchronous on the stream, so the outputs may be read only after it has been
    // synchronized.
    stream.synchronize();
    // y = x * 2 + 0.5, so 1 gives 2.5 and 5 gives 10.5.
    EXPECT_EQ(readTensor<float>(plan.getOutputs().at("y")), (std::vector<float>{2.5f, 4.5f, 6.5f, 8.5f, 10.5f}));
    EXPECT_EQ(readTensor<float>(plan.getOutputs().at("half")), (std::vector<float>{0, 0}));

    // A supplied output is used as it is, even when it is also the input.
    CudaKernelTensorMap outputs;
    const auto compiled = kernel.compile(0);
    const Tensor half(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {2}));
    // The requested shape for "y" matches the spec. The empty one for "half" is accepted although
    // its tensor has shape {2}, so an empty shape makes no demand. Offset 12 binds the last float
    // of the buffer.
    kernel.stampCompiled(compiled, {{"x", x}}, {{"y", x}, {"half", half}}, {{"y", {5}}, {"half", {}}}, stream, outputs,
                         {{"bias", TensorScalarBinding{buffer, 12, DataType::FP32}}});
    EXPECT_EQ(outputs.at("y"), x);
    EXPECT_EQ(outputs.at("half"), half);
}

// Every case goes through stampCompiled() with a valid compiled kernel except the last, and
// nothing is launched. Each rejected binding must produce its own exact message.
TEST(KernelStamping, BindingsAreCheckedBeforeAnythingRuns) {
    Stream stream(0);
    const CudaKernelExpression kernel = affineKernel();
    const auto compiled = kernel.compile(0);
    const Tensor x = deviceTensor<float>(DataType::FP32, {5}, {1, 2, 3, 4, 5});
    const Tensor buffer = deviceTensor<float>(DataType::FP32, {4}, {0, 0, 0, 0});
    // Sixteen bytes are as large as four floats, so only the dtype differs from an acceptable kind
    // of input.
    const Tensor bytes(VexaTest::gpu0(), TensorDescriptor(DataType::UINT8, {16}));
    const Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {4}));
    // Two elements with a stride of two leave a gap between them, which a kernel that receives
    // only a raw pointer could not know about.
    const Tensor strided = buffer.aliasView({2}, {2}, 0);
    // Supplied outputs and requested shapes default to empty, so most cases name only the binding
    // they break. The outputs map is local because these cases look only at the exception.
    const auto stampWith = [&](CudaKernelTensorMap inputs, CudaKernelBindingMap bindings, CudaKernelTensorMap supplied = {},
                               CudaKernelShapeMap requested = {}) {
        CudaKernelTensorMap outputs;
        kernel.stampCompiled(compiled, inputs, supplied, requested, stream, outputs, bindings);
    };
    const auto bias = [&](Tensor tensor, uint64_t offset, DataType dtype = DataType::FP32) {
        return CudaKernelBindingMap{{"bias", TensorScalarBinding{tensor, offset, dtype}}};
    };
    // Each case spoils one thing in an otherwise valid call. In the shape cases x or y has four
    // elements where five are expected: the four-element buffer as x infers y as {4} against the
    // requested {5}, and as a supplied y it does not match the five elements of x.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { stampWith({}, bias(buffer, 0)); }, "CudaKernelExpression tensor input count mismatch. Expected {x}."},
        {[&] { stampWith({{"x", x}}, {}); }, "CudaKernelExpression tensor runtime scalar input count mismatch. Expected {bias}."},
        {[&] { stampWith({{"w", x}}, bias(buffer, 0)); }, "CudaKernelExpression received unexpected input tensor: w"},
        {[&] { stampWith({{"x", buffer}}, bias(buffer, 0), {}, {{"y", {5}}}); },
         "CudaKernelExpression requested output shape for 'y' does not match spec."},
        {[&] { stampWith({{"x", x}}, bias(buffer, 0), {{"y", buffer}}); }, "CudaKernelExpression output 'y' shape mismatch."},
        {[&] { stampWith({{"x", x}}, bias(buffer, 0), {{"z", buffer}}); },
         "CudaKernelExpression received unknown preallocated output: z"},
        {[&] { stampWith({{"x", strided}}, bias(buffer, 0)); },
         "CudaKernelExpression input tensor 'x' is not dense-contiguous. CudaKernelExpression raw pointer ABI requires "
         "contiguous tensors."},
        {[&] { stampWith({{"x", bytes}}, bias(buffer, 0)); },
         "CudaKernelExpression input 'x' dtype mismatch. Got uint8, expected fp32."},
        {[&] { stampWith({{"x", x}}, bias(host, 0)); }, "CudaKernelExpression tensor runtime scalar 'bias' buffer must be on GPU."},
        {[&] { stampWith({{"x", x}}, bias(buffer, 0, DataType::INT32)); },
         "CudaKernelExpression tensor runtime scalar 'bias' dtype mismatch. Got int32, expected fp32."},
        // The last element fits; one byte further does not; an offset that would wrap does not.
        {[&] { stampWith({{"x", x}}, bias(buffer, 13)); },
         "CudaKernelExpression tensor runtime scalar 'bias' binding exceeds backing buffer size."},
        {[&] { stampWith({{"x", x}}, bias(buffer, std::numeric_limits<uint64_t>::max() - 1)); },
         "CudaKernelExpression tensor runtime scalar 'bias' binding exceeds backing buffer size."},
        // Inside the buffer but not on a 4-byte boundary: the kernel would fault reading it.
        {[&] { stampWith({{"x", x}}, bias(buffer, 2)); },
         "CudaKernelExpression tensor runtime scalar 'bias' binding byte offset 2 is not aligned to its 4-byte element."},
    };
    for (const auto &[stampCase, message] : cases)
        EXPECT_EQ(thrownText(stampCase), message);
    // The stream belongs to GPU 0, so a tensor placed on GPU 1 must be refused even though its
    // dtype and shape are right.
    const Tensor otherGpu(TensorPlacement(TensorPlacement::MemDevices::GPU, 1), TensorDescriptor(DataType::FP32, {5}));
    EXPECT_EQ(thrownText([&] { stampWith({{"x", otherGpu}}, bias(buffer, 0)); }),
              "CudaKernelExpression input 'x' GPU does not match stream GPU.");
    const Tensor otherBuffer(TensorPlacement(TensorPlacement::MemDevices::GPU, 1), TensorDescriptor(DataType::FP32, {4}));
    EXPECT_EQ(thrownText([&] { stampWith({{"x", x}}, bias(otherBuffer, 0)); }),
              "CudaKernelExpression tensor runtime scalar 'bias' GPU does not match stream GPU.");
    // The upper limit is inclusive: offset 12 plus 4 bytes ends exactly at the 16 bytes of the
    // buffer.
    EXPECT_NO_THROW(stampWith({{"x", x}}, bias(buffer, 12)));
    EXPECT_EQ(thrownText([&] {
                  CudaKernelTensorMap outputs;
                  kernel.stampCompiled(nullptr, {{"x", x}}, {}, {}, stream, outputs, bias(buffer, 0));
              }),
              "CudaKernelExpression::stampCompiled requires a compiled kernel.");
}

// Pins the conversion of a scalar to its declared dtype, above all at the edges of each range,
// where a plain cast would wrap or be undefined.
TEST(KernelStamping, ScalarConversions) {
    const CudaKernelExpression kernel = scaleBuilder().build();
    const CudaKernelTensorMap none;
    // The tensor map is empty, which is enough because no scalar in this test refers to a tensor.
    const auto resolve = [&](DataType dtype, CudaKernelExpression::ScalarValue value) {
        return kernel.resolveScalar({"s", dtype, value}, none);
    };
    const double nan = std::nan("");
    // 2147483647 is the largest int32 value; one more must throw instead of wrapping to a negative
    // number.
    EXPECT_EQ(std::get<int32_t>(resolve(DataType::INT32, uint32_t{2147483647})), 2147483647);
    EXPECT_EQ(thrownText([&] { resolve(DataType::INT32, uint32_t{2147483648u}); }),
              "CudaKernelExpression scalar 's' is outside int32 range.");
    // Unlike int32, a uint64 value too large for int64 is not refused: 2^63 keeps its bits and
    // becomes the smallest int64.
    EXPECT_EQ(std::get<int64_t>(resolve(DataType::INT64, uint64_t{1} << 63)), std::numeric_limits<int64_t>::min());
    // Negative zero does not compare below zero, so it passes the sign check and converts to 0.
    EXPECT_EQ(std::get<uint32_t>(resolve(DataType::UINT32, -0.0)), 0u);
    EXPECT_EQ(thrownText([&] { resolve(DataType::UINT32, -1.0); }),
              "CudaKernelExpression cannot convert negative floating scalar to unsigned value.");
    EXPECT_EQ(thrownText([&] { resolve(DataType::UINT64, int32_t{-1}); }),
              "CudaKernelExpression cannot convert negative signed scalar to unsigned value.");
    EXPECT_EQ(thrownText([&] { resolve(DataType::UINT32, nan); }), "CudaKernelExpression scalar 's' is outside uint32 range.");
    EXPECT_EQ(thrownText([&] { resolve(DataType::INT32, nan); }), "CudaKernelExpression scalar 's' is outside int32 range.");
    // NaN is refused for the 32-bit types but converts to 2^63 for uint64. The test fixes this
    // exact result, so a change to the conversion must keep it.
    EXPECT_EQ(std::get<uint64_t>(resolve(DataType::UINT64, nan)), uint64_t{1} << 63);
    // Fractions are cut off towards zero, so -2.9 gives -2, not -3.
    EXPECT_EQ(std::get<int32_t>(resolve(DataType::INT32, -2.9f)), -2);
    EXPECT_EQ(std::get<float>(resolve(DataType::FP32, 0.1)), 0.1f);
    EXPECT_EQ(std::get<double>(resolve(DataType::FP64, 0.1f)), static_cast<double>(0.1f));
    // 1e19 lies above the int64 limit of about 9.22e18 but below the uint64 limit of about
    // 1.84e19, so a conversion by way of int64 would get it wrong.
    EXPECT_EQ(std::get<uint64_t>(resolve(DataType::UINT64, 1e19)), 10000000000000000000ull);
    // A dimension expression is stricter than a plain uint64 scalar: the same 2^63 that wraps
    // above is an error here.
    EXPECT_EQ(thrownText([&] { resolve(DataType::INT64, constant(uint64_t{1} << 63)); }),
              "CudaKernelExpression scalar expression exceeds int64_t range for scalar 's'.");
    EXPECT_EQ(thrownText([&] { resolve(DataType::FP16, 1.0); }),
              "CudaKernelExpression scalar 's' has unsupported dtype 'fp16'.");
}

// Shapes are inferred without tensors or a stream. An output may refer to one declared before it,
// as "b" does with "a".
TEST(KernelStamping, OutputShapesFromInputShapes) {
    const CudaKernelExpression kernel = CudaKernelExpression::Builder("k").source("s").entry("k")
                                            .input("x", DataType::FP32)
                                            .output("a", DataType::FP32, {dimOf("x", 1), constant(2)})
                                            .output("b", DataType::FP32, {numelOf("a")})
                                            .outputLike("c", DataType::FP32, "x")
                                            .launchGrid1D(constant(1), 1, 0)
                                            .build();
    // With x = {3, 4}, "a" takes dimension 1 and the constant for {4, 2}, "b" is its element count
    // 4 * 2 = 8, and "c" copies x. The results are in declaration order.
    EXPECT_EQ(kernel.inferOutputShapesFromInputShapes({{"x", {3, 4}}}),
              (std::vector<std::vector<uint64_t>>{{4, 2}, {8}, {3, 4}}));
    EXPECT_EQ(thrownText([&] { kernel.inferOutputShapesFromInputShapes({{"y", {3, 4}}}); }),
              "CudaKernelExpression dimension expression references unknown tensor shape 'x'.");
}

}  // namespace
