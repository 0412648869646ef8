// Helpers of the ragged gather tests: GPU tensors from host vectors, contents read back, and ragged
// batches with their host reference.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace RaggedGatherTest {

using namespace VexaImplementation;

inline TensorPlacement gpu(int n) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }
inline TensorPlacement host() { return TensorPlacement(TensorPlacement::MemDevices::CPU, 0); }

/// Writes raw bytes at a tensor's first element.
inline void writeBytes(Tensor &tensor, const void *bytes, size_t count) {
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes, count, cudaMemcpyDefault), cudaSuccess);
}

template <typename T>
void writeValues(Tensor &tensor, const std::vector<T> &values) {
    writeBytes(tensor, values.data(), values.size() * sizeof(T));
}

/// The first `count` elements of type T from a tensor's first element, after the device is idle.
template <typename T>
std::vector<T> readValues(const Tensor &tensor, size_t count) {
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<T> out(count);
    EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), count * sizeof(T), cudaMemcpyDefault), cudaSuccess);
    return out;
}

/// An index or offsets tensor of UINT32 or UINT64 holding `values`.
inline Tensor indexTensor(const std::vector<uint64_t> &values, DataType type, int device = 0) {
    Tensor tensor(gpu(device), TensorDescriptor(type, {values.size()}));
    if (type == DataType::UINT32) {
        std::vector<uint32_t> narrow(values.begin(), values.end());
        writeValues(tensor, narrow);
    } else {
        writeValues(tensor, values);
    }
    return tensor;
}

/// A ragged batch: per row, the source length and the index values (some out of range).
struct RaggedBatch {
    std::vector<uint64_t> sourceOffsets{0};
    std::vector<uint64_t> indicesOffsets{0};
    std::vector<uint64_t> indices;
    uint64_t rows() const { return sourceOffsets.size() - 1; }

    void addRow(uint64_t sourceLength, const std::vector<uint64_t> &rowIndices) {
        sourceOffsets.push_back(sourceOffsets.back() + sourceLength);
        indicesOffsets.push_back(indicesOffsets.back() + rowIndices.size());
        indices.insert(indices.end(), rowIndices.begin(), rowIndices.end());
    }

    /// Rows of the given source lengths with `indexCounts` random indices each, about one in ten
    /// past the row's end.
    static RaggedBatch random(const std::vector<uint64_t> &sourceLengths, const std::vector<uint64_t> &indexCounts,
                              uint32_t seed) {
        std::mt19937_64 generator(seed);
        RaggedBatch batch;
        for (size_t r = 0; r < sourceLengths.size(); ++r) {
            std::vector<uint64_t> rowIndices(indexCounts[r]);
            for (uint64_t &index : rowIndices)
                index = generator() % (sourceLengths[r] + sourceLengths[r] / 10 + 1);
            batch.addRow(sourceLengths[r], rowIndices);
        }
        return batch;
    }
};

/// Every test starts on device 0 and leaves no argument block behind.
class RaggedGatherFixture : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
};

}  // namespace RaggedGatherTest
