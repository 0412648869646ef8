// A tensor buffer queue whose buffers do not all fit: the emulated GPU's memory is large enough for
// two of three buffers, and none is ever touched, so nothing is committed.
#include "Utilities/WorkQueue/AsyncTensorQueue.h"

#include "Tensor/TensorTestSupport.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

using namespace VexaImplementation;

TEST(AsyncTensorQueueAllocation, FailedOpenLeavesNoBuffersBehind) {
    size_t freeBefore = 0;
    size_t total = 0;
    ASSERT_EQ(cudaMemGetInfo(&freeBefore, &total), cudaSuccess);
    const uint64_t bufferBytes = total / 5 * 2;
    AsyncTensorQueue queue(3, TensorDescriptor(DataType::UINT8, {bufferBytes}), VexaTest::gpuPlacement(0));
    EXPECT_THROW(queue.open(), std::runtime_error);
    EXPECT_FALSE(queue.isOpen());
    const AsyncTensorQueue::Snapshot snapshot = queue.snapshot();
    EXPECT_EQ(snapshot.emptyBuffers, 0u);
    size_t freeAfter = 0;
    ASSERT_EQ(cudaMemGetInfo(&freeAfter, &total), cudaSuccess);
    EXPECT_EQ(freeAfter, freeBefore);

    // A later open circulates exactly queueSize buffers.
    queue.resize(3, TensorDescriptor(DataType::UINT8, {64}), VexaTest::gpuPlacement(0));
    queue.open();
    EXPECT_EQ(queue.snapshot().emptyBuffers, 3u);
}
