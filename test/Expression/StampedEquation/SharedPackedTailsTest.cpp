// The fan-out of a packed value several layers read zeroes the rows its readers' tail stages would,
// once a batch, and those stages then write nothing; whatever it cannot vouch for they still zero.
#include "Utilities/Expression/StampedEquation/SharedPackedTails.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/StampedEquation/StampedSanitizePackedTail.h"
#include "Utilities/TensorOperations/Matmul/RaggedCapacityBuckets.h"

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t kCapacity = 16, kChannels = 4;

Tensor gpuTensorSharedTails(DataType dtype, std::vector<uint64_t> dims) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(dtype, std::move(dims)));
}

struct SharedPackedTailsTest : ::testing::Test {
    Stream stream{0};
    Tensor values = gpuTensorSharedTails(DataType::FP32, {kCapacity, kChannels});
    Tensor offsets = gpuTensorSharedTails(DataType::UINT64, {3});

    /// Publishes a batch of `active` values on the values themselves and on the readers' offsets.
    void publish(uint64_t activeOnValues, uint64_t activeOnOffsets) {
        const RowPartitionDescriptor descriptor(2, kCapacity, 0, DataType::UINT64);
        RowPartitionRuntime::publishHostState(values, descriptor, 7, {0, 1, activeOnValues});
        RowPartitionRuntime::publishHostState(offsets, descriptor, 7, {0, 1, activeOnOffsets});
    }
    void fillRows(float value) {
        const std::vector<float> rows(kCapacity * kChannels, value);
        ASSERT_EQ(cudaMemcpy(values.getMemPtr<void>(), rows.data(), rows.size() * sizeof(float), cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    /// The first value of every packed row.
    std::vector<float> rowHeads() {
        stream.synchronize();
        std::vector<float> rows(kCapacity * kChannels);
        EXPECT_EQ(cudaMemcpy(rows.data(), values.getMemPtr<void>(), rows.size() * sizeof(float), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        std::vector<float> heads;
        for (uint64_t row = 0; row < kCapacity; ++row) heads.push_back(rows[row * kChannels]);
        return heads;
    }
    static std::vector<float> heads(uint64_t ones, uint64_t zeros, float rest) {
        std::vector<float> expected(ones, 1.0f);
        expected.resize(ones + zeros, 0.0f);
        expected.resize(kCapacity, rest);
        return expected;
    }
};

TEST_F(SharedPackedTailsTest, TheFanOutZeroesEveryReadersRowsOnceAndTheReadersWriteNothing) {
    SharedPackedTails::share(values);
    // Two readers with different bucket tables: the fan-out zeroes up to the larger bucket.
    StampedSanitizePackedTail matmulReader(values, offsets, 2, kCapacity, stream, true);
    StampedSanitizePackedTail wideReader(values, offsets, 2, kCapacity, stream, true);
    wideReader.capacityBuckets = {kCapacity};
    SharedPackedTails::registerReader(values, kCapacity, kChannels, wideReader.capacityBuckets);
    ASSERT_TRUE(matmulReader.sharedReader);
    const uint64_t bucket = chooseRaggedMatmulCapacityBucket(5, makeRaggedMatmulCapacityBuckets(kCapacity));
    ASSERT_LT(bucket, kCapacity);

    fillRows(1.0f);
    publish(5, 5);
    SharedPackedTails::zeroTailForBatch(values, stream);
    EXPECT_EQ(rowHeads(), heads(5, kCapacity - 5, 0.0f));
    EXPECT_TRUE(SharedPackedTails::tailZeroedUpstream(values, 5, bucket));
    // What the readers find is what they leave: they do not write the shared tail again.
    fillRows(1.0f);
    matmulReader.run();
    wideReader.run();
    EXPECT_EQ(rowHeads(), heads(kCapacity, 0, 1.0f));

    // The readers' own partition disagrees with the count the fan-out zeroed for: each zeroes its own
    // rows.
    publish(3, 5);
    SharedPackedTails::zeroTailForBatch(values, stream);
    EXPECT_FALSE(SharedPackedTails::tailZeroedUpstream(values, 5, bucket));
    fillRows(1.0f);
    matmulReader.run();
    EXPECT_EQ(rowHeads(), heads(5, bucket - 5, 1.0f));
    SharedPackedTails::unshare(values);
}

TEST_F(SharedPackedTailsTest, AValueNoFanOutSharesIsLeftToItsReaders) {
    StampedSanitizePackedTail reader(values, offsets, 2, kCapacity, stream, true);
    EXPECT_FALSE(reader.sharedReader);
    fillRows(1.0f);
    publish(5, 5);
    SharedPackedTails::zeroTailForBatch(values, stream);
    EXPECT_EQ(rowHeads(), heads(kCapacity, 0, 1.0f));
    const uint64_t bucket = chooseRaggedMatmulCapacityBucket(5, makeRaggedMatmulCapacityBuckets(kCapacity));
    reader.run();
    EXPECT_EQ(rowHeads(), heads(5, bucket - 5, 1.0f));

    // A stage over values its own plan produces never leaves them to a fan-out.
    SharedPackedTails::share(values);
    StampedSanitizePackedTail producedInPlan(values, offsets, 2, kCapacity, stream);
    EXPECT_FALSE(producedInPlan.sharedReader);
    SharedPackedTails::unshare(values);
}

}  // namespace
