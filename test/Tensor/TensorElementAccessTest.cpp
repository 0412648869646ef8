/*
 * Exercises reading, writing and addressing single elements from the host. An index is turned into
 * an address through the tensor's strides and storage offset, so aliased views reach the same
 * memory as the tensor they came from. Access is refused for a bad index, a value type of the
 * wrong size, an uninitialized handle, or memory on a GPU, although a GPU element's address can
 * still be computed.
 */
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include "Tensor/TensorTestSupport.h"

#include <gtest/gtest.h>

#include <cuda_fp16.h>

#include <stdexcept>

using namespace VexaImplementation;
using VexaTest::hostPlacement;

TEST(TensorElementAccess, IndexAddressesByStridesAndOffset) {
    Tensor matrix(hostPlacement(), TensorDescriptor(DataType::FP32, {2, 3}));
    char *base = static_cast<char *>(matrix.getBaseMemPtr());
    struct Case {
        std::vector<uint64_t> index;
        uint64_t element;
    };
    // An index may be shorter than the shape, with the missing trailing positions counting as 0:
    // {1} is 1 * 3 = element 3, and {} is element 0.
    for (const Case &c : {Case{{1, 2}, 5}, Case{{1}, 3}, Case{{}, 0}, Case{{0, 1}, 1}})
        EXPECT_EQ(matrix.getElementPointer<void>(c.index), base + 4 * c.element) << c.element;
    EXPECT_EQ(reinterpret_cast<char *>(matrix.getElementPointer<float>({1, 2})), base + 20);

    // A transposed view at element offset 4: [i, j] is element 4 + i + 3j.
    Tensor storage(hostPlacement(), TensorDescriptor(DataType::INT32, {10}));
    // The last position, [2, 1], is 4 + 2 + 3 = 9, the final element of the storage, so the view
    // just fits.
    Tensor transposed = storage.aliasView({3, 2}, {1, 3}, 4);
    // The values are written through the storage after the view was made and read back through the
    // view, which proves that they share memory.
    for (int i = 0; i < 10; ++i)
        storage.setElement<int>({static_cast<uint64_t>(i)}, 100 + i);
    for (uint64_t i = 0; i < 3; ++i)
        for (uint64_t j = 0; j < 2; ++j)
            EXPECT_EQ(transposed.getElement<int>({i, j}), 100 + 4 + static_cast<int>(i + 3 * j));
}

TEST(TensorElementAccess, WritesReadBackAndReinterpretBits) {
    Tensor matrix(hostPlacement(), TensorDescriptor(DataType::FP32, {2, 3}));
    matrix.setElement<float>({0, 1}, 1.5f);
    EXPECT_EQ(matrix.getElement<float>({0, 1}), 1.5f);
    matrix.setElement<float>({1, 0}, 1.0f);
    // int and float are both 4 bytes, so the read is allowed and returns the raw bits of 1.0f,
    // 0x3F800000.
    EXPECT_EQ(matrix.getElement<int>({1, 0}), 1065353216);

    Tensor halves(hostPlacement(), TensorDescriptor(DataType::FP16, {4}));
    halves.setElement<__half>({3}, __float2half(-2.25f));
    EXPECT_EQ(__half2float(halves.getElement<__half>({3})), -2.25f);
    // A value type of another size than the element would reach into the next element or past the
    // end (a double at index 3 of four halves reads 6 bytes beyond the tensor).
    EXPECT_EQ(VexaTest::thrownText<std::invalid_argument>([&] { halves.getElement<double>({3}); }),
              "Tensor::getElement was given a value type of 8 bytes, but the tensor holds fp16 elements of 2 bytes; "
              "use a type of the element's size.");
    // A smaller type is refused as well: one byte would overwrite only half of an fp16 element.
    EXPECT_THROW(halves.setElement<char>({0}, 'x'), std::invalid_argument);
    EXPECT_EQ(__half2float(halves.getElement<__half>({3})), -2.25f);
}

TEST(TensorElementAccess, RefusesBadIndicesUninitializedAndGpuTensors) {
    Tensor matrix(hostPlacement(), TensorDescriptor(DataType::FP32, {2, 3}));
    matrix.setElement<float>({1, 2}, 7.0f);
    // Each position is checked against its own dimension, not just the final address: {0, 3} would
    // land on element 3, which is inside the tensor but belongs to [1, 0].
    EXPECT_FAILED_CHECK(matrix.getElement<float>({2, 0}), "dimensionIndex[i] < dims[i]");
    EXPECT_FAILED_CHECK(matrix.setElement<float>({0, 3}, 1.0f), "dimensionIndex[i] < dims[i]");
    EXPECT_FAILED_CHECK(matrix.getElementPointer<void>({0, 0, 0}), "dimensionIndex.size() <= dims.size()");
    EXPECT_EQ(matrix.getElement<float>({1, 2}), 7.0f);

    Tensor uninitialized;
    // An empty index is valid on an initialized tensor, so the failure can come only from the
    // missing memory.
    EXPECT_FAILED_CHECK(uninitialized.getElement<float>({}), "!uninitialized()");
    EXPECT_FAILED_CHECK(uninitialized.setElement<float>({}, 1.0f), "!uninitialized()");
    EXPECT_FAILED_CHECK(uninitialized.getElementPointer<void>({}), "!uninitialized()");

    // Device memory is not host-addressable: the address is available, reads and writes are not.
    Tensor onGpu(VexaTest::gpuPlacement(0), TensorDescriptor(DataType::FP32, {4}));
    // Index 2 of a 4-byte type lies 8 bytes in; computing it does not touch device memory.
    EXPECT_EQ(static_cast<char *>(onGpu.getElementPointer<void>({2})), static_cast<char *>(onGpu.getBaseMemPtr()) + 8);
    EXPECT_PRED2(VexaTest::contains, VexaTest::thrownText<std::invalid_argument>([&] { onGpu.getElement<float>({0}); }),
                 "placed on GPU 0");
    EXPECT_THROW(onGpu.setElement<float>({0}, 1.0f), std::invalid_argument);
}
