// The batch-major CTC tensor descriptor over the emulated legacy tensor descriptors: dimensions and
// strides for full and smaller active batches, and the checks that fail before cuDNN is called.
#include "Utilities/TensorOperations/DeepLearning/CudnnCtc/CudnnCtcTensorDescriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace VexaImplementation;

namespace {

// The rank has no field of its own: it is the length of dims and strides after read() has trimmed
// them.
struct Described {
    cudnnDataType_t type;
    std::vector<int> dims, strides;
};

Described read(cudnnTensorDescriptor_t descriptor) {
    // The type starts as DOUBLE, which no caller sets, so a getter that left it unwritten would
    // fail the FLOAT check instead of passing by luck.
    Described d{CUDNN_DATA_DOUBLE, std::vector<int>(8), std::vector<int>(8)};
    int count = 0;
    EXPECT_EQ(cudnnGetTensorNdDescriptor(descriptor, 8, &d.type, &count, d.dims.data(), d.strides.data()), CUDNN_STATUS_SUCCESS);
    // Trimming to the reported count makes the vector comparisons in the tests check the rank
    // along with the entries.
    d.dims.resize(count);
    d.strides.resize(count);
    return d;
}

// Passes only if the call throws a std::logic_error whose text holds both the condition and the
// name of the function that checked it. Another exception type is not caught here and fails the
// test.
void expectFailedCheck(const std::function<void()> &call, const std::string &condition, const std::string &function) {
    try {
        call();
        ADD_FAILURE() << condition;
    } catch (const std::logic_error &error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(condition), std::string::npos) << text;
        EXPECT_NE(text.find(function), std::string::npos) << text;
    }
}

TEST(BatchMajorCtcTensorDescriptor, StridesWalkBatchMajorMemoryForEveryActiveBatch) {
    cudnnTensorDescriptor_t descriptor = nullptr;
    ASSERT_EQ(cudnnCreateTensorDescriptor(&descriptor), CUDNN_STATUS_SUCCESS);
    const CudnnCtcLossConfig config{3, 4, 5};
    setBatchMajorPhysicalCtcTensorDescriptor(descriptor, config, 4);
    Described full = read(descriptor);
    EXPECT_EQ(full.type, CUDNN_DATA_FLOAT);
    EXPECT_EQ(full.dims, (std::vector<int>{3, 4, 5}));
    // Element (t, b, k) lies at 5t + 15b + k, where 15 = 3 * 5 is one whole batch entry. So (1, 2,
    // 3) is at 5 + 30 + 3 = 38.
    EXPECT_EQ(full.strides, (std::vector<int>{5, 15, 1}));
    setBatchMajorPhysicalCtcTensorDescriptor(descriptor, config, 2);
    Described smaller = read(descriptor);
    EXPECT_EQ(smaller.dims, (std::vector<int>{3, 2, 5}));
    // The strides come from the 3 and the 5, not from the active batch, so entry b stays at 15b
    // when only two of four are active.
    EXPECT_EQ(smaller.strides, full.strides);

    // Refusals leave the descriptor as it was.
    const std::string function = "setBatchMajorPhysicalCtcTensorDescriptor";
    // 0 and 5 are the nearest values outside the accepted range 1 to 4.
    for (uint32_t batch : {0u, 5u})
        expectFailedCheck([&] { setBatchMajorPhysicalCtcTensorDescriptor(descriptor, config, batch); },
                          "batchSize >= 1 && batchSize <= config.batchSize", function);
    expectFailedCheck([&] { setBatchMajorPhysicalCtcTensorDescriptor(nullptr, config, 1); }, "descriptor != nullptr", function);
    // 70000 * 70000 = 4,900,000,000 is beyond 32 bits. Wrapped it would be 605,032,704, which fits
    // an int and would pass the check, so the product has to be formed in a wider type.
    expectFailedCheck([&] { setBatchMajorPhysicalCtcTensorDescriptor(descriptor, CudnnCtcLossConfig{70000, 1, 70000}, 1); },
                      "value <= static_cast<uint32_t>(numeric_limits<int>::max())", "checkedInt");
    EXPECT_EQ(read(descriptor).dims, smaller.dims);
    EXPECT_EQ(cudnnDestroyTensorDescriptor(descriptor), CUDNN_STATUS_SUCCESS);
}

TEST(EmulatedTensorDescriptor, RefusesWhatCuDnnWouldRefuse) {
    cudnnTensorDescriptor_t descriptor = nullptr;
    ASSERT_EQ(cudnnCreateTensorDescriptor(&descriptor), CUDNN_STATUS_SUCCESS);
    cudnnDataType_t type;
    int count = 0, dims[8], strides[8];
    // A created descriptor has no shape until a set call succeeds, so reading it back is refused.
    EXPECT_EQ(cudnnGetTensorNdDescriptor(descriptor, 8, &type, &count, dims, strides), CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED);
    const int good[3] = {2, 3, 4}, zero[3] = {2, 0, 4}, packed[3] = {12, 4, 1};
    EXPECT_EQ(cudnnSetTensorNdDescriptor(descriptor, CUDNN_DATA_FLOAT, 3, zero, packed), CUDNN_STATUS_BAD_PARAM);
    // The arrays are the same as in the accepted call below; only the rank of 2 causes this
    // refusal.
    EXPECT_EQ(cudnnSetTensorNdDescriptor(descriptor, CUDNN_DATA_FLOAT, 2, good, packed), CUDNN_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(cudnnSetTensorNdDescriptor(descriptor, CUDNN_DATA_FLOAT, 3, good, packed), CUDNN_STATUS_SUCCESS);
    // Only two entries are asked for, so dims[2] and strides[2] may stay uninitialised and must
    // not be read afterwards.
    EXPECT_EQ(cudnnGetTensorNdDescriptor(descriptor, 2, &type, &count, dims, strides), CUDNN_STATUS_SUCCESS);
    EXPECT_EQ(count, 3);  // the full rank is reported even when fewer entries were asked for
    EXPECT_EQ(dims[1], 3);
    EXPECT_EQ(cudnnDestroyTensorDescriptor(descriptor), CUDNN_STATUS_SUCCESS);
}

}  // namespace
