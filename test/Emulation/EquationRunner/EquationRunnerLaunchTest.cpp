// The equation runner's launch on the emulated driver: a refused run makes no driver launch, and a
// launch the driver fails is thrown with the call and the driver's error name.
#include "Expression/FusedKernels/FusedKernelStages.h"
#include "Expression/FusedKernels/FusedKernelTestSupport.h"

#include <VexaEmulation/TestHooks.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;

TEST(EquationRunnerLaunch, RefusalsLaunchNothingAndDriverFailuresAreThrown) {
    const auto compiled = VexaTest::compileStage(VexaTest::multiplyAddStage());
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    const Tensor x(gpu, TensorDescriptor(DataType::FP32, {300})), w(gpu, TensorDescriptor(DataType::FP32, {300}));
    const Tensor y(gpu, TensorDescriptor(DataType::FP32, {300})), shortW(gpu, TensorDescriptor(DataType::FP32, {299}));
    Stream stream(0);
    VexaEmulation::resetCallCounts();
    EXPECT_THROW(EquationRunner::run(compiled, {x, 2.0f, shortW}, {y}, stream), std::runtime_error);
    EXPECT_EQ(VexaEmulation::callCount("cuLaunchKernel"), 0u);
    EquationRunner::run(compiled, {x, 2.0f, w}, {y}, stream);
    EXPECT_EQ(VexaEmulation::callCount("cuLaunchKernel"), 1u);

    VexaEmulation::injectFailure("cuLaunchKernel", CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
    const std::string failure = VexaTest::thrownText([&] { EquationRunner::run(compiled, {x, 2.0f, w}, {y}, stream); });
    EXPECT_THAT(failure, ::testing::HasSubstr("EquationRunner.cpp"));
    EXPECT_THAT(failure, ::testing::HasSubstr("cuLaunchKernel("));
    EXPECT_THAT(failure, ::testing::HasSubstr("CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"));
    stream.synchronize();
}

}  // namespace
