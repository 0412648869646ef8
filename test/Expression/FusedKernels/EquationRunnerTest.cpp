// The equation runner's refusals: every argument is checked against the compiled kernel and the
// launch before anything runs; and a device scalar is read at its binding's offset.
#include "FusedKernelStages.h"
#include "FusedKernelTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;
using VexaTest::multiplyAddStage;

// Calls the runner with arguments that do not fit the compiled kernel and compares the text of the
// error, then runs a kernel whose scalar lives in device memory. The first test compiles one
// multiply-add stage and reuses it for its table of bad calls; the second checks a real result
// before trying bad bindings. Tensors made by gpuTensor are given no element values, so they serve
// as arguments to be refused or as outputs to be written.
Tensor gpuTensor(DataType dtype, std::vector<uint64_t> dims, int gpu = 0) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, gpu), TensorDescriptor(dtype, std::move(dims)));
}

TEST(EquationRunner, RefusesArgumentsTheKernelWasNotCompiledFor) {
    const auto compiled = VexaTest::compileStage(multiplyAddStage());
    const Tensor x = gpuTensor(DataType::FP32, {256}), w = gpuTensor(DataType::FP32, {256});
    const Tensor y = gpuTensor(DataType::FP32, {256});
    // Twice the length of y, so a view of 256 elements with stride 2 stays inside it (last index
    // 510) and is wrong only in not being dense.
    const Tensor wide = gpuTensor(DataType::FP32, {512});
    const Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {256}));
    struct Case {
        // The whole message is compared, including a trailing newline where there is one.
        std::string expected;
        std::function<void(Stream &)> run;
    };
    const auto withInputs = [&](std::vector<RuntimeInput> inputs, std::vector<Tensor> outputs) {
        // The vectors are captured by copy because they are parameters that end when withInputs
        // returns, while the case runs later.
        return [&, inputs, outputs](Stream &stream) { EquationRunner::run(compiled, inputs, outputs, stream); };
    };
    // Each call has a single mistake, so the text shows which check fired; with a second mistake
    // the result would depend on the order of the checks. The valid call is {x, 1.0f, w} into {y},
    // in slot order.
    const std::vector<Case> cases = {
        {"EquationInstance has no compiled equation.",
         [&](Stream &stream) { EquationRunner::run(nullptr, {x, 1.0f, w}, {y}, stream); }},
        {"Wrong number of inputs actual 2 vs expected 3\n", withInputs({x, 1.0f}, {y})},
        {"Wrong number of outputs passed to EquationRunner::run.", withInputs({x, 1.0f, w}, {})},
        {"Output tensor is not located on a GPU.", withInputs({x, 1.0f, w}, {host})},
        {"Output type mismatch. Got: fp16 Expected: fp32", withInputs({x, 1.0f, w}, {gpuTensor(DataType::FP16, {256})})},
        {"Output tensor GPU does not match compiled fused equation device.",
         withInputs({x, 1.0f, w}, {gpuTensor(DataType::FP32, {256}, 1)})},
        {"Output tensor 0 must be densely packed: a fused kernel reads and writes it element after element.",
         withInputs({x, 1.0f, w}, {wide.aliasView({256}, {2}, 0)})},
        {"Fused equation expected a tensor input at slot 0.", withInputs({1.0f, 1.0f, w}, {y})},
        {"Fused equation expected a runtime scalar input at slot 1.", withInputs({x, w, w}, {y})},
        {"Fused equation input dtype mismatch", withInputs({x, 1.0f, gpuTensor(DataType::FP16, {256})}, {y})},
        {"Input tensor is not located on a GPU.", withInputs({host, 1.0f, w}, {y})},
        {"Input tensor GPU does not match compiled fused equation device.",
         withInputs({x, 1.0f, gpuTensor(DataType::FP32, {256}, 1)}, {y})},
        {"Input tensor at slot 2 holds 100 elements, but the fused kernel reads 256.",
         withInputs({x, 1.0f, gpuTensor(DataType::FP32, {100})}, {y})},
        {"Input tensor at slot 0 must be densely packed: a fused kernel reads and writes it element after element.",
         withInputs({wide.aliasView({256}, {2}, 0), 1.0f, w}, {y})},
        {"The stream is on GPU 1, but the fused equation was compiled for GPU 0.",
         [&](Stream &) {
             // The stream passed in is on GPU 0, so this case ignores it and opens its own when it
             // runs.
             Stream other(1);
             EquationRunner::run(compiled, {x, 1.0f, w}, {y}, other);
         }},
    };
    Stream stream(0);
    for (const Case &c : cases)
        EXPECT_EQ(VexaTest::thrownText([&] { c.run(stream); }), c.expected);
}

TEST(EquationRunner, DeviceScalarsAreReadAtTheirBindingAndCheckedAgainstTheirBuffer) {
    StageBuilder builder;
    const uint32_t x = builder.input("x");
    // This kind takes a tensor and an offset at slot 1, where RUNTIME_SCALAR in the test above
    // takes a host float.
    const uint32_t s = builder.input("s", DataType::FP32, NamedInput::Kind::TENSOR_RUNTIME_SCALAR);
    builder.output("y", builder.op(ExprOp::MUL, x, s));
    const auto compiled = VexaTest::compileStage(builder.stage);
    const Tensor tx = VexaTest::deviceTensor(DataType::FP32, {5}, std::vector<float>{1, 2, 3, 4, 5});
    const Tensor scalars = VexaTest::deviceTensor(DataType::FP32, {4}, std::vector<float>{10, 20, 30, 40});
    const Tensor y = gpuTensor(DataType::FP32, {5});
    // The offset counts bytes: 8 / 4 selects element 2 of scalars, which is 30, so x = 5 gives
    // 150.
    VexaTest::runAndWait(compiled, {tx, TensorScalarBinding{scalars, 8, DataType::FP32}}, {y});
    EXPECT_EQ(VexaTest::readTensor<float>(y), (std::vector<float>{30, 60, 90, 120, 150}));
    Stream stream(0);
    // The buffer holds 16 bytes, so 12 is the last offset where four bytes fit. 13 would end at
    // 17, 16 starts at the end, and 2^40 lies far outside. Only some error is required here,
    // whatever its text.
    for (const uint64_t offset : {13ull, 16ull, 1ull << 40})
        EXPECT_NE(VexaTest::thrownText([&] {
                      EquationRunner::run(compiled, {tx, TensorScalarBinding{scalars, offset, DataType::FP32}}, {y},
                                          stream);
                  }),
                  "")
            << offset;
    EXPECT_EQ(VexaTest::thrownText([&] {
                  EquationRunner::run(compiled, {tx, TensorScalarBinding{scalars, 16, DataType::FP32}}, {y}, stream);
              }),
              "Tensor-backed runtime scalar binding exceeds backing buffer size.");
    // A host float is refused even though its type matches, because the slot was compiled to read
    // device memory.
    EXPECT_EQ(VexaTest::thrownText([&] { EquationRunner::run(compiled, {tx, 2.0f}, {y}, stream); }),
              "Fused equation expected a tensor-backed runtime scalar input at slot 1.");
}

}  // namespace
