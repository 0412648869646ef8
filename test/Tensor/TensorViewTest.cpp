/*
 * Tensors are built in host memory with a known type and shape, views are cut from them with
 * aliasView, and the results are checked through byte addresses, reported shapes and error texts.
 * No element is ever read or written, so the contents of the memory do not matter. Two kinds of
 * failure are kept apart: broken internal checks surface as std::logic_error and are matched by
 * the condition they name, while requests that do not fit the allocation surface as
 * std::runtime_error. Views share the allocation of their source, which is why expected addresses
 * are worked out from the source's base pointer.
 */
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "Tensor/TensorTestSupport.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <functional>
#include <stdexcept>

using namespace VexaImplementation;
using VexaTest::hostPlacement;

namespace {

// Returns char * so that adding to it counts bytes; the expected address of a view is then this
// base plus element offset times element size.
char *bytesOf(const Tensor &tensor) { return static_cast<char *>(tensor.getBaseMemPtr()); }

// No strides are passed, so the tensor gets the dense default layout and hasCustomStrides() is
// false for it.
Tensor hostTensor(DataType type, std::vector<uint64_t> dimensions) {
    return Tensor(hostPlacement(), TensorDescriptor(type, dimensions));
}

}  // namespace

TEST(TensorTypedPointers, MatchTheOwnTypeAndAdvanceByTheOffset) {
    Tensor fp32 = hostTensor(DataType::FP32, {20});
    EXPECT_EQ(static_cast<void *>(fp32.getMemPtr<float>()), fp32.getBaseMemPtr());
    // The offset is in elements, not bytes: 10 elements of 4 bytes put the view 40 bytes past the
    // base.
    Tensor view = fp32.aliasView({5}, {1}, 10);
    EXPECT_EQ(reinterpret_cast<char *>(view.getMemPtr<float>()), bytesOf(fp32) + 40);
    // The const overload is a separate function and has to apply the same offset.
    const Tensor &constView = view;
    EXPECT_EQ(reinterpret_cast<const char *>(constView.getMemPtr<float>()), bytesOf(fp32) + 40);

    // BF16 elements take 2 bytes, so offset 3 means 6 bytes. Asking for void skips the match with
    // the element type but must still advance by whole elements of the tensor's type.
    Tensor bf16 = hostTensor(DataType::BF16, {8});
    EXPECT_EQ(static_cast<char *>(bf16.aliasView({2}, {1}, 3).getMemPtr<void>()), bytesOf(bf16) + 6);
    EXPECT_EQ(reinterpret_cast<char *>(bf16.aliasView({2}, {1}, 3).getMemPtr<__nv_bfloat16>()), bytesOf(bf16) + 6);

    // char is accepted for both signed and unsigned bytes, and one element is one byte, so offset
    // 5 is also 5 bytes.
    for (DataType type : {DataType::INT8, DataType::UINT8}) {
        Tensor bytes = hostTensor(type, {8});
        EXPECT_EQ(bytes.aliasView({2}, {1}, 5).getMemPtr<char>(), bytesOf(bytes) + 5);
    }
}

// The expected condition names the type the tensor demands, not the one asked for. A char request
// is the exception: on the BOOLEAN tensor it fails a check that lists UINT8 and INT8, while on the
// FP16 tensor it fails the ordinary type comparison.
TEST(TensorTypedPointers, MismatchesFailTheCheckNamedAfterTheTensorType) {
    struct Case {
        DataType tensorType;
        // The requested type is a template argument, fixed at compile time, so each row brings its
        // own lambda. The UINT64 row goes through std::as_const to reach the const overload.
        std::function<void(Tensor &)> access;
        std::string condition;
    };
    const Case cases[] = {
        {DataType::INT32, [](Tensor &t) { t.getMemPtr<float>(); }, "(is_same<BaseT, int32_t>::value)"},
        {DataType::FP32, [](Tensor &t) { t.getMemPtr<int32_t>(); }, "(is_same<BaseT, float>::value)"},
        {DataType::FP16, [](Tensor &t) { t.getMemPtr<char>(); }, "(is_same<BaseT, half>::value)"},
        {DataType::BOOLEAN, [](Tensor &t) { t.getMemPtr<char>(); },
         "descriptor.getDataType() == DataType::UINT8 || descriptor.getDataType() == DataType::INT8"},
        {DataType::FP8_E5M2, [](Tensor &t) { t.getMemPtr<__nv_fp8_e4m3>(); }, "(is_same<BaseT, __nv_fp8_e5m2>::value)"},
        {DataType::UINT64, [](Tensor &t) { std::as_const(t).getMemPtr<int64_t>(); }, "(is_same<BaseT, uint64_t>::value)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        Tensor tensor = hostTensor(c.tensorType, {4});
        EXPECT_FAILED_CHECK(c.access(tensor), c.condition);
    }
    // Without storage there is no type to compare, so the initialization check has to fail first,
    // for the typed and the untyped pointer alike.
    Tensor uninitialized;
    EXPECT_FAILED_CHECK(uninitialized.getMemPtr<float>(), "isInitialized()");
    EXPECT_FAILED_CHECK(uninitialized.getBaseMemPtr(), "isInitialized()");
}

// A view is valid when its furthest element, offset plus the sum of (dimension - 1) * stride, lies
// inside the source. For {2, 3} with strides {1, 2} that is 1 + 4 = 5, the last of 6 elements;
// offset 1 makes it 6, which is refused.
TEST(TensorAliasView, BoundsAndShapeChecks) {
    struct Case {
        std::vector<uint64_t> dimensions;
        std::vector<uint64_t> strides;
        uint64_t offset;
        std::string error;  // empty: the view is valid
    };
    // The overflow rows each break a different step. 2 * UINT64_MAX overflows within one
    // dimension; two extents of UINT64_MAX fit singly but not when added; an extent of 1 plus an
    // offset of UINT64_MAX overflows only at the last addition. A wrapped result could look like a
    // small index and pass the bounds test.
    const Case cases[] = {
        {{2, 3}, {1, 2}, 0, ""},
        {{2, 3}, {1, 2}, 1, "Tensor::aliasView would address beyond the source tensor allocation."},
        {{1, 6}, {UINT64_MAX, 1}, 0, ""},  // a size-1 dimension reaches nothing, whatever its stride
        {{6}, {0}, 5, ""},                 // stride 0 repeats one element
        {{}, {}, 0, "Tensor::aliasView requires dimensions and strides with the same non-zero rank."},
        {{2, 3}, {1}, 0, "Tensor::aliasView requires dimensions and strides with the same non-zero rank."},
        {{2, 0}, {1, 1}, 0, "Tensor::aliasView dimensions must be non-zero."},
        {{3}, {UINT64_MAX}, 0, "Tensor alias view stride extent overflowed."},
        {{2, 2}, {UINT64_MAX, UINT64_MAX}, 0, "Tensor alias view max offset overflowed."},
        {{2}, {1}, UINT64_MAX, "Tensor::aliasView offset overflowed."},
    };
    Tensor source = hostTensor(DataType::FP32, {6});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " rank " << c.dimensions.size());
        if (c.error.empty()) {
            Tensor view = source.aliasView(c.dimensions, c.strides, c.offset);
            // Equality holds although shape, strides and offset may differ, so it does not compare
            // the layout.
            EXPECT_TRUE(view == source);
            EXPECT_EQ(view.getDimensions(), c.dimensions);
            EXPECT_EQ(view.getStridesElements(), c.strides);
            EXPECT_EQ(view.getStorageElementOffset(), c.offset);
        } else {
            EXPECT_EQ(VexaTest::thrownText<std::runtime_error>([&] { source.aliasView(c.dimensions, c.strides, c.offset); }),
                      c.error);
        }
    }
    // Neither the accepted nor the refused views may change the shape of the tensor they were
    // taken from.
    EXPECT_EQ(source.getDimensions(), std::vector<uint64_t>{6});
    EXPECT_FAILED_CHECK(Tensor().aliasView({1}, {1}, 0), "isInitialized()");
}

// Offsets accumulate: 4 from the inner view and 3 from the nested one give element 7, which is
// byte 14 for 2-byte elements.
TEST(TensorAliasView, ViewsOfViewsAddOffsetsWithinTheSharedAllocation) {
    Tensor source = hostTensor(DataType::INT16, {10});
    Tensor inner = source.aliasView({6}, {1}, 4);
    Tensor nested = inner.aliasView({3}, {1}, 3);
    EXPECT_EQ(nested.getStorageElementOffset(), 7u);
    EXPECT_EQ(reinterpret_cast<char *>(nested.getMemPtr<int16_t>()), bytesOf(source) + 14);
    // The base offset counts against the source allocation, not the inner view's 6 elements.
    EXPECT_NO_THROW(inner.aliasView({1}, {1}, 5));
    // 4 + 6 = 10 is one past the last index, 9, of the source.
    EXPECT_EQ(VexaTest::thrownText<std::runtime_error>([&] { inner.aliasView({1}, {1}, 6); }),
              "Tensor::aliasView would address beyond the source tensor allocation.");
    // The request itself just fits, since UINT64_MAX - 1 plus an extent of 1 is UINT64_MAX; only
    // adding the inner view's offset of 4 overflows, hence the separate text.
    EXPECT_EQ(VexaTest::thrownText<std::runtime_error>([&] { inner.aliasView({2}, {1}, UINT64_MAX - 1); }),
              "Tensor::aliasView base offset overflowed.");
}

TEST(TensorAliasView, CustomStridesAndReshape) {
    Tensor source = hostTensor(DataType::FP32, {2, 3});
    EXPECT_FALSE(source.hasCustomStrides());
    EXPECT_TRUE(source.isDenseContiguous());

    // These strides equal the dense ones for {3, 2}, yet they still count as custom because they
    // were given explicitly. Density is judged by their values instead.
    Tensor dense = source.aliasView({3, 2}, {2, 1}, 0);
    EXPECT_TRUE(dense.hasCustomStrides());
    EXPECT_TRUE(dense.isDenseContiguous());

    // Reshaping drops the transposed strides for dense ones, so the element order seen through the
    // view is not preserved.
    Tensor transposed = source.aliasView({3, 2}, {1, 3}, 0);
    EXPECT_FALSE(transposed.isDenseContiguous());
    transposed.reshape({6});
    EXPECT_EQ(transposed.getStridesElements(), std::vector<uint64_t>{1});
    EXPECT_TRUE(transposed.isDenseContiguous());

    // Reshape replaces the strides but keeps the offset: the 4 dense elements start at element 1
    // and end at element 4, inside the 6 available.
    Tensor offsetView = source.aliasView({2, 2}, {1, 2}, 1);
    offsetView.reshape({4});
    EXPECT_EQ(offsetView.getStorageElementOffset(), 1u);
    EXPECT_EQ(offsetView.getStridesElements(), std::vector<uint64_t>{1});

    source.reshape({3, 2});
    EXPECT_EQ(source.getStridesElements(), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(source.dimensionsToString(), "[3, 2]");
    EXPECT_FAILED_CHECK(source.reshape({5, 2}), "newTotalNumElements == totalNumElements");
    // The product, 6 * 2^66, does not fit in 64 bits and must fail the same condition as a plain
    // mismatch such as 10 against 6.
    EXPECT_FAILED_CHECK(source.reshape({uint64_t{1} << 33, uint64_t{1} << 33, 6}), "newTotalNumElements == totalNumElements");
    EXPECT_FAILED_CHECK(Tensor().reshape({1}), "newTotalNumElements == totalNumElements");
    EXPECT_FAILED_CHECK(Tensor().dimensionsToString(), "!uninitialized()");
}

TEST(TensorAliasView, ReshapeRefusesADenseLayoutBeyondTheAllocation) {
    // Broadcasting views (a stride 0) present more elements than they reach: made dense from their
    // offsets they would address past the allocation, so the reshape refuses and leaves the view as
    // it was.
    Tensor source = hostTensor(DataType::FP32, {4});
    // All 2048 positions map to element 0, so the view is valid on 4 elements, but a dense layout
    // would need 2048.
    Tensor broadcast = source.aliasView({2048}, {0}, 0);
    // This reaches only elements 2 and 3, while 6 dense elements from offset 2 would run to index
    // 7.
    Tensor rowsBroadcast = source.aliasView({3, 2}, {0, 1}, 2);
    for (Tensor *view : {&broadcast, &rowsBroadcast}) {
        const std::vector<uint64_t> dimensions = view->getDimensions();
        const std::vector<uint64_t> strides = view->getStridesElements();
        // The requested count equals the view's own, so the element-count check passes and the
        // refusal comes from the allocation bound.
        EXPECT_THROW(view->reshape({view->getTotalNumElements()}), std::runtime_error);
        EXPECT_EQ(view->getDimensions(), dimensions);
        EXPECT_EQ(view->getStridesElements(), strides);
    }
    // Exactly the elements left from the offset is enough.
    Tensor tail = source.aliasView({3}, {1}, 1);
    tail.reshape({3, 1});
    EXPECT_EQ(tail.getStridesElements(), (std::vector<uint64_t>{1, 1}));
}

// The override is a separate description laid over the tensor: dimensions and byte size still come
// from the real one, 24 elements * 4 bytes = 96. The 48 FP16 elements also take 96 bytes, so the
// override just fits.
TEST(TensorDescriptorOverride, ChangesOnlyWhatGetDescriptorReturns) {
    Tensor tensor = hostTensor(DataType::FP32, {4, 6});
    const TensorDescriptor override(DataType::FP16, {48});
    tensor.overrideDescriptor(override);
    EXPECT_EQ(tensor.getDescriptor(), override);
    EXPECT_EQ(tensor.getDimensions(), (std::vector<uint64_t>{4, 6}));
    EXPECT_EQ(tensor.getArraySizeInBytes(), 96u);
    tensor.clearDescriptorOverride();
    EXPECT_EQ(tensor.getDescriptor(), TensorDescriptor(DataType::FP32, {4, 6}));
    EXPECT_FAILED_CHECK(Tensor().overrideDescriptor(override), "!uninitialized()");
    EXPECT_FAILED_CHECK(Tensor().clearDescriptorOverride(), "!uninitialized()");
}

TEST(TensorDescriptorOverride, RefusesOverridesBeyondTheAllocation) {
    Tensor tensor = hostTensor(DataType::FP32, {4, 6});  // 96 bytes
    // 13 * 8 = 104 bytes exceed the 96 allocated, while 12 * 8 = 96 fill them exactly.
    EXPECT_THROW(tensor.overrideDescriptor(TensorDescriptor(DataType::FP64, {13})), std::runtime_error);
    EXPECT_NO_THROW(tensor.overrideDescriptor(TensorDescriptor(DataType::FP64, {12})));

    // A view reaches only from its own first element to the end of the allocation.
    tensor.clearDescriptorOverride();
    // The override had to be cleared first, since a view inherits it and 96 bytes would not fit
    // here. From element 20 only 4 * 4 = 16 bytes remain, which is the limit tested below.
    Tensor tail = tensor.aliasView({4}, {1}, 20);
    EXPECT_THROW(tail.overrideDescriptor(TensorDescriptor(DataType::UINT8, {17})), std::runtime_error);
    EXPECT_NO_THROW(tail.overrideDescriptor(TensorDescriptor(DataType::UINT8, {16})));

    // A view inherits its source's override only while it still fits from the view's start.
    Tensor overridden = hostTensor(DataType::FP32, {8});
    overridden.overrideDescriptor(TensorDescriptor(DataType::FP32, {8}));
    EXPECT_EQ(overridden.aliasView({8}, {1}, 0).getDescriptor(), TensorDescriptor(DataType::FP32, {8}));
    // The view's own 4 elements are in bounds; it is the inherited override of 32 bytes that does
    // not fit in the 16 left, and aliasView itself throws.
    EXPECT_THROW(overridden.aliasView({4}, {1}, 4), std::runtime_error);
}
