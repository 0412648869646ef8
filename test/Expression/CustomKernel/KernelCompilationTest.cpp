/*
 * Compiles kernels into GPU modules and checks when a module is shared and when compiling fails.
 * Each compile() looks for a live module by GPU and by a key made from the name, entry and
 * compiled source. The cache holds weak references, so a module lives as long as some caller keeps
 * its pointer. The tests need two GPUs, numbered 0 and 1.
 */
#include "CustomKernelTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/Expression/CustomKernel/CompiledCudaKernel.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <gtest/gtest.h>

namespace {

using namespace CustomKernelTest;
using VexaTest::thrownText;

TEST(KernelCompilation, EqualKernelsShareOneLiveModule) {
    const CudaKernelExpression two = scaleBuilder(2.0f).build();
    // The second launchGrid1D() replaces the one set by scaleBuilder(). This kernel differs from
    // the other in factor and block size, but has the same source.
    const CudaKernelExpression three = scaleBuilder(3.0f).launchGrid1D(numelOf("x"), 64, 0).build();
    // Read before the first compile, so that the comparison at the end covers both compiles of
    // this kernel.
    const uint64_t buildsBefore = EquationCompiler::compiledEquationBuildCountForTests();
    std::shared_ptr<CompiledCudaKernel> first = two.compile(0);
    ASSERT_NE(first->kernel, nullptr);
    EXPECT_EQ(first->gpuNum, 0);
    EXPECT_EQ(first->entry, "scale");
    // The key opens with readable fields and ends with the whole compiled source, so a change to
    // either gives another module.
    EXPECT_TRUE(first->cacheKey.starts_with("cuda_kernel_expression:v4\nname=scale\nentry=scale\nsm="));
    EXPECT_TRUE(first->cacheKey.ends_with(two.compiledSource()));
    // Scalar values and launch policies are not part of the key.
    EXPECT_EQ(three.compile(0), first);
    // The pointer returned for the other kernel was a temporary, so first is the last owner and
    // its reset must free the module.
    const std::weak_ptr<CompiledCudaKernel> watch = first;
    first.reset();
    EXPECT_TRUE(watch.expired()) << "the cache holds no strong reference";
    const std::shared_ptr<CompiledCudaKernel> again = two.compile(0);
    EXPECT_NE(again->kernel, nullptr);
    // The kernel's own cache does not go through the compiled-equation loader.
    EXPECT_EQ(EquationCompiler::compiledEquationBuildCountForTests(), buildsBefore);
}

TEST(KernelCompilation, EachGpuGetsItsOwnModule) {
    const CudaKernelExpression kernel = scaleBuilder().build();
    const std::shared_ptr<CompiledCudaKernel> first = kernel.compile(0);
    const std::shared_ptr<CompiledCudaKernel> second = kernel.compile(1);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->gpuNum, 0);
    EXPECT_EQ(second->gpuNum, 1);
    EXPECT_NE(first->module, second->module);
    // Asking again for GPU 1 finds the live module there, even though GPU 0 holds one for the same
    // source.
    EXPECT_EQ(kernel.compile(1), second);
}

TEST(KernelCompilation, LoadedSourcesNeedPermissionAndBadSourcesAddNoEntry) {
    const CudaKernelExpression kernel = scaleBuilder().build();
    // The same kernel goes through JSON and comes back without permission to compile, so the
    // refusal is due to that flag and not to the source.
    const CudaKernelExpression loaded = CudaKernelExpressionReaderForTests::read(kernel.architectureJson(), false);
    EXPECT_TRUE(thrownText([&] { loaded.compile(0); })
                    .starts_with("Refusing to compile CudaKernelExpression 'scale' because its CUDA source was loaded "
                                 "from a serialized model. Custom CUDA source in loaded models is unsafe code execution."));
    const CudaKernelExpression broken =
        CudaKernelExpression::Builder("broken").source("this is not CUDA").entry("broken").input("x", DataType::FP32)
            .outputLike("y", DataType::FP32, "x").launchGrid1D(numelOf("x"), 32, 0).build();
    // build() accepted this text because it does not compile the source. The error appears here,
    // and must appear again on the second call.
    EXPECT_THROW(broken.compile(0), std::runtime_error);
    EXPECT_THROW(broken.compile(0), std::runtime_error) << "a failed compile is not cached";
    // The source itself compiles, but has no function called "missing", so the failure comes from
    // the lookup after the module is loaded.
    const CudaKernelExpression wrongEntry = CudaKernelExpression::Builder("scale").source(kScaleSource).entry("missing")
                                                .input("x", DataType::FP32).outputLike("y", DataType::FP32, "x")
                                                .launchGrid1D(numelOf("x"), 32, 0).build();
    EXPECT_TRUE(VexaTest::isStatusFailure(thrownText([&] { wrongEntry.compile(0); }),
                                          "cuModuleGetFunction(&compiled->kernel, compiled->module, entry_.c_str())"));
}

}  // namespace
