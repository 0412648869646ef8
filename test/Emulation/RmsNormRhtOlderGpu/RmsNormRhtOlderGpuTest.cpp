// The fused RMSNorm + Hadamard + abs-max refuses GPUs below compute capability 10.0 after its tensor
// checks; resolving the configuration needs no GPU.
#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnRmsNormRhtAbsMax.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;

// Checks that forward throws on a GPU below the required compute capability, while warmForward
// still resolves the same descriptor and caches it.
TEST(RmsNormRhtOlderGpuTest, ForwardRefusesTheGpuWhileWarmUpResolves) {
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    CudnnRmsNormRhtAbsMaxDescriptor d;
    d.outerSize = 2;
    d.normalizedFeatureCount = 256;
    // The sizes fit the descriptor: 2 * 256 = 512 values for input and output, 256 scales, and one
    // maximum for the two rows. A wrong size would raise a tensor message before the capability
    // check is reached.
    CudnnRmsNormRhtAbsMaxForwardArgs args{Tensor(gpu, TensorDescriptor(DataType::BF16, {512})),
                                          Tensor(gpu, TensorDescriptor(DataType::BF16, {256})),
                                          Tensor(gpu, TensorDescriptor(DataType::BF16, {512})),
                                          Tensor(gpu, TensorDescriptor(DataType::FP32, {1}))};
    Stream stream(0);
    EXPECT_EQ(VexaTest::thrownText([&] { CudnnRmsNormRhtAbsMax::instance().forward(d, args, stream); }),
              "RMSNorm+RHT+Amax follows the cuDNN Frontend SM100+ support surface and requires compute capability >= 10.0.");
    CudnnRmsNormRhtAbsMax::instance().warmForward(d, 0);
    // One entry is expected after both calls, since they share one descriptor.
    EXPECT_EQ(CudnnRmsNormRhtAbsMax::instance().cachedResolvedKernelCount(), 1u);
}

}  // namespace
