// The flat scatter-add: duplicate and dropped indices summed against a host reference, both index
// policies, empty updates, and runs refused on tensors other than the prepared ones.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/FlatScatterAddKernel.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

TensorPlacement gpu() { return TensorPlacement(TensorPlacement::MemDevices::GPU, 0); }

// Allocates by dtype and dims but copies values.size() * sizeof(T) bytes, so T must have the
// storage size of the dtype and the vector must hold exactly as many elements as the dims
// describe.
template <typename T>
Tensor tensorWith(DataType type, std::vector<uint64_t> dims, const std::vector<T> &values) {
    Tensor tensor(gpu(), TensorDescriptor(type, dims));
    // The default copy kind lets the runtime work out the direction from the two pointers. EXPECT
    // is used because ASSERT needs a function that returns void.
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), values.size() * sizeof(T), cudaMemcpyDefault),
              cudaSuccess);
    return tensor;
}
// Waits for the device first, because the scatter is launched on a stream and may still be
// running. The copy assumes 4-byte elements, so this works for FP32 tensors only.
std::vector<float> contents(const Tensor &tensor) {
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> out(tensor.getTotalNumElements());
    EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), out.size() * 4, cudaMemcpyDefault), cudaSuccess);
    return out;
}

class FlatScatterAddTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    // Drains the queued host cleanup work before the next test starts, so that it does not overlap
    // with another test's tensors.
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
};

TEST_F(FlatScatterAddTest, SortAndReduceSumsDuplicatesAndDropsOutOfRangeIndices) {
    // The updates are shaped [30, 100] below while the output is flat with 97 elements; an index
    // addresses the output directly, whatever the shape of the updates.
    constexpr uint64_t n = 3000, m = 97;
    std::mt19937 generator(1);
    std::vector<float> updates(n);
    std::vector<uint32_t> indices(n);
    std::vector<double> expected(m, 0.0);
    for (uint64_t i = 0; i < n; ++i) {
        // Updates are integers from -8 to 8, so a sum is at most 24000 in magnitude and exact in
        // float. The order of addition therefore cannot change the result, which allows exact
        // comparison.
        updates[i] = float(int(generator() % 17) - 8);
        const uint32_t pick = generator() % 110;  // some past the output
        // One index in 50 is the largest UINT32 value, 60 in all, next to the picks from 97 to 109
        // that lie just past the end. Both kinds must be dropped.
        indices[i] = i % 50 == 0 ? 0xFFFFFFFFu : pick;
        if (indices[i] < m)
            expected[indices[i]] += updates[i];
    }
    Tensor u = tensorWith(DataType::FP32, {30, 100}, updates);
    Tensor k = tensorWith(DataType::UINT32, {30, 100}, indices);
    Tensor out = tensorWith(DataType::FP32, {m}, std::vector<float>(m, 123.0f));  // overwritten, not added to
    // Preparation is tied to these three tensors; the runs below must pass the same ones again.
    auto plan = prepareFlatScatterAdd(u, k, out, FlatScatterAddIndexPolicy::SortAndReduce);
    for (int run = 0; run < 2; ++run) {  // a second run starts from nothing of the first
        runFlatScatterAdd(plan, u, k, out, stream);
        const std::vector<float> result = contents(out);
        for (uint64_t i = 0; i < m; ++i)
            ASSERT_EQ(result[i], float(expected[i])) << i;
    }
}

TEST_F(FlatScatterAddTest, DirectPolicyAndEmptyUpdates) {
    Tensor u = tensorWith(DataType::FP32, {3}, std::vector<float>{1.5f, -2.0f, 4.0f});
    Tensor k = tensorWith(DataType::UINT32, {3}, std::vector<uint32_t>{4, 0, 2});
    Tensor out = tensorWith(DataType::FP32, {5}, std::vector<float>(5, 9.0f));
    // The indices 4, 0 and 2 are distinct and in range, so there is nothing to sort, combine or
    // drop. Elements 1 and 3 receive no update and must still change from 9 to 0.
    auto direct = prepareFlatScatterAdd(u, k, out, FlatScatterAddIndexPolicy::Direct);
    runFlatScatterAdd(direct, u, k, out, stream);
    EXPECT_EQ(contents(out), (std::vector<float>{-2.0f, 0, 4.0f, 0, 1.5f}));
    // One update aimed at no element: the output is zeroed, whatever it held.
    Tensor outTwo = tensorWith(DataType::FP32, {4}, std::vector<float>(4, 7.0f));
    Tensor oneU = tensorWith(DataType::FP32, {1}, std::vector<float>{5.0f});
    Tensor oneK = tensorWith(DataType::UINT32, {1}, std::vector<uint32_t>{0xFFFFFFFFu});
    // The only index is out of range, so no update is left after dropping, yet the run still has
    // to write the output.
    auto dropped = prepareFlatScatterAdd(oneU, oneK, outTwo, FlatScatterAddIndexPolicy::SortAndReduce);
    runFlatScatterAdd(dropped, oneU, oneK, outTwo, stream);
    EXPECT_EQ(contents(outTwo), std::vector<float>(4, 0.0f));
}

// Covers refusals at preparation, then at the run with a valid plan and with none.
TEST_F(FlatScatterAddTest, RefusesMismatchedTensors) {
    Tensor u = tensorWith(DataType::FP32, {2}, std::vector<float>{1, 2});
    Tensor k = tensorWith(DataType::UINT32, {2}, std::vector<uint32_t>{0, 1});
    Tensor out(gpu(), TensorDescriptor(DataType::FP32, {4}));
    Tensor other(gpu(), TensorDescriptor(DataType::FP32, {4}));
    Tensor signedIndices(gpu(), TensorDescriptor(DataType::INT32, {2}));
    // Holds the same two indices as k with an extra dimension, so the shapes differ although the
    // element counts agree.
    Tensor reshaped = tensorWith(DataType::UINT32, {2, 1}, std::vector<uint32_t>{0, 1});
    EXPECT_EQ(thrownText([&] { prepareFlatScatterAdd(u, signedIndices, out, FlatScatterAddIndexPolicy::SortAndReduce); }),
              "Flat scatter-add indices must be UINT32.");
    EXPECT_EQ(thrownText([&] { prepareFlatScatterAdd(u, reshaped, out, FlatScatterAddIndexPolicy::SortAndReduce); }),
              "Flat scatter-add updates and indices must have the same shape.");
    // The cast makes a value that matches no accepted policy, which preparation has to reject by
    // itself.
    EXPECT_EQ(thrownText([&] { prepareFlatScatterAdd(u, k, out, static_cast<FlatScatterAddIndexPolicy>(2)); }),
              "Unknown flat scatter-add index policy.");
    auto plan = prepareFlatScatterAdd(u, k, out, FlatScatterAddIndexPolicy::SortAndReduce);
    // The other tensor has the dtype and shape of the prepared output, so only its identity can
    // give it away.
    EXPECT_EQ(thrownText([&] { runFlatScatterAdd(plan, u, k, other, stream); }),
              "Flat scatter-add runtime tensors must be the tensors the plan was prepared with.");
    EXPECT_EQ(thrownText([&] { runFlatScatterAdd(nullptr, u, k, out, stream); }),
              "runFlatScatterAdd requires a prepared plan.");
    Tensor bigger(gpu(), TensorDescriptor(DataType::FP32, {5}));
    // This tensor is both a different one and a different size; the message about the shape shows
    // that shape is checked before identity.
    EXPECT_EQ(thrownText([&] { runFlatScatterAdd(plan, u, k, bigger, stream); }),
              "Flat scatter-add runtime tensors do not match the prepared plan shape.");
}

}  // namespace
