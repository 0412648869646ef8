/*
 * Pins down the data type table and the shape arithmetic built on it. Names and element sizes are
 * looked up by type code, strides are computed from the dimensions, and byte sizes combine the
 * two. Construction and reshaping reject shapes that break their rules, and copies may share a
 * shape without seeing each other's reshapes. Failures are compared by message text, so changing a
 * message in the implementation means changing it here too.
 */
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace VexaImplementation;

namespace {

// Runs the function and returns the message of what it threw, or a marker text when it returned
// normally, so a missing exception shows up as a readable mismatch. Anything not derived from
// std::exception passes through and fails the test by itself.
std::string failureText(const std::function<void()> &function) {
    try {
        function();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "<no exception>";
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWithTensorDescriptor(const std::string &text, const std::string &prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

TEST(DataTypeTable, CodesNamesAndSizes) {
    struct Case {
        DataType type;
        int code;
        const char *name;
        double size;  // 0: no size
    };
    // The codes run without a gap from 10 to 25, which the range quoted in the refusal message
    // relies on. A size of 0 is this table's own marker for a type whose size lookup must throw.
    const Case cases[] = {
        {DataType::FP16, 10, "fp16", 2},       {DataType::FP32, 11, "fp32", 4},
        {DataType::FP64, 12, "fp64", 8},       {DataType::INT8, 13, "int8", 1},
        {DataType::INT16, 14, "int16", 2},     {DataType::INT32, 15, "int32", 4},
        {DataType::INT64, 16, "int64", 8},     {DataType::UINT8, 17, "uint8", 1},
        {DataType::UINT16, 18, "uint16", 2},   {DataType::UINT32, 19, "uint32", 4},
        {DataType::UINT64, 20, "uint64", 8},   {DataType::BOOLEAN, 21, "bool", 1},
        {DataType::FP8_E4M3, 22, "fp8_e4m3", 1}, {DataType::FP8_E5M2, 23, "fp8_e5m2", 1},
        {DataType::BF16, 24, "bf16", 2},       {DataType::TF32, 25, "tf32", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(c.type), c.code);
        EXPECT_EQ(TensorDescriptor::getElementTypeName(c.type), c.name);
        if (c.size > 0) {
            EXPECT_EQ(TensorDescriptor::getElementSizeInBytes(c.type), c.size);
        } else {
            EXPECT_EQ(failureText([&] { TensorDescriptor::getElementSizeInBytes(c.type); }),
                      "DataType tf32 has no element size: it is a way of multiplying fp32 values, which are stored "
                      "as fp32.");
        }
    }
}

TEST(DataTypeTable, CodesOutsideTheTableAreRefused) {
    // 9 and 26 are the direct neighbours of the valid range, so an off-by-one in either bound is
    // caught; 0, -1 and 99 lie further out.
    for (int code : {9, 26, 0, -1, 99}) {
        const std::string expected = "DataType code " + std::to_string(code) +
                                     " names no data type; the codes are 10 (fp16) to 25 (tf32).";
        EXPECT_EQ(failureText([&] { TensorDescriptor::getElementTypeName(static_cast<DataType>(code)); }), expected);
        EXPECT_EQ(failureText([&] { TensorDescriptor::getElementSizeInBytes(static_cast<DataType>(code)); }), expected);
    }
}

TEST(TensorDescriptor, DenseStridesSizesAndText) {
    const TensorDescriptor descriptor(DataType::FP32, {2, 3, 4});
    EXPECT_EQ(descriptor.getTotalNumElements(), 24u);
    EXPECT_EQ(descriptor.getNumDimensions(), 3u);
    // Each stride is the product of the dimensions after it: 3 * 4 = 12, then 4, then 1 for the
    // last.
    EXPECT_EQ(descriptor.getStrides(), (std::vector<uint64_t>{12, 4, 1}));
    // 24 elements of 4 bytes each.
    EXPECT_EQ(descriptor.getArraySizeInBytes(), 96u);
    EXPECT_EQ(descriptor.toString(), "DataType fp32\nDimensions [2 3 4]\n");

    const TensorDescriptor single(DataType::BF16, {7});
    EXPECT_EQ(single.getStrides(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(single.getArraySizeInBytes(), 14u);
    EXPECT_EQ(single.toString(), "DataType bf16\nDimensions [7]\n");

    const TensorDescriptor copy = descriptor;
    EXPECT_EQ(copy, descriptor);
    EXPECT_FALSE(copy == single);
    // Equality is by type and dimensions, whether or not the descriptors share their shape.
    EXPECT_EQ(TensorDescriptor(DataType::FP32, {2, 3, 4}), descriptor);
    EXPECT_FALSE(TensorDescriptor(DataType::FP16, {2, 3, 4}) == descriptor);
    // {6, 4} also holds 24 fp32 elements, so equality must compare the dimensions and not just the
    // total.
    EXPECT_FALSE(TensorDescriptor(DataType::FP32, {6, 4}) == descriptor);
    // Comparing a default descriptor with a filled one must give false rather than fail, and two
    // default ones are equal.
    EXPECT_FALSE(TensorDescriptor() == descriptor);
    EXPECT_EQ(TensorDescriptor(), TensorDescriptor());
    EXPECT_EQ(TensorDescriptor().getNumDimensions(), 0u);
    EXPECT_TRUE(TensorDescriptor().getStrides().empty());
}

TEST(TensorDescriptor, RefusesEmptyOrZeroDimensions) {
    struct Case {
        std::vector<uint64_t> dimensions;
        const char *condition;
    };
    // One zero anywhere makes the whole product zero, so {3, 0, 2} fails on the same condition as
    // {0}. An empty list needs a check of its own.
    const Case cases[] = {{{}, "!dimensions.empty()"}, {{0}, "totalNumElements > 0"}, {{3, 0, 2}, "totalNumElements > 0"}};
    for (const Case &c : cases) {
        const std::string text = failureText([&] { TensorDescriptor(DataType::FP32, c.dimensions); });
        // The source location follows " at ", so only the text before it and the function name are
        // compared.
        EXPECT_TRUE(startsWithTensorDescriptor(text, std::string("Vexa check failed: ") + c.condition + " at "))
            << text;
        EXPECT_NE(text.find(" in construct()"), std::string::npos) << text;
    }
}

TEST(TensorDescriptor, Tf32BuildsAndIsNamedButHasNoSize) {
    // The type is usable in a descriptor as long as nobody asks for bytes; the refusal comes from
    // the size lookup, not from construction.
    const TensorDescriptor descriptor(DataType::TF32, {4});
    EXPECT_EQ(descriptor.toString(), "DataType tf32\nDimensions [4]\n");
    EXPECT_TRUE(startsWithTensorDescriptor(failureText([&] { descriptor.getArraySizeInBytes(); }),
                                           "DataType tf32 has no element size"));
    // Construction accepts a code just past the table; the error appears only when the name is
    // needed for the text.
    const TensorDescriptor unknown(static_cast<DataType>(26), {4});
    EXPECT_TRUE(startsWithTensorDescriptor(failureText([&] { (void)unknown.toString(); }),
                                           "DataType code 26 names no data type"));
}

TEST(TensorDescriptor, ReshapeKeepsTheElementCount) {
    TensorDescriptor descriptor(DataType::INT8, {2, 6});
    // 2 * 6 and 3 * 4 are both 12, so the reshape is allowed, and the strides must follow the new
    // dimensions.
    descriptor.reshape({3, 4});
    EXPECT_EQ(descriptor.getDimensions(), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(descriptor.getStrides(), (std::vector<uint64_t>{4, 1}));

    // 5 * 2 = 10 does not match the 12 elements held.
    const std::string text = failureText([&] { descriptor.reshape({5, 2}); });
    EXPECT_TRUE(startsWithTensorDescriptor(text, "Vexa check failed: newTotalNumElements == totalNumElements at "))
        << text;
    EXPECT_NE(text.find(" in reshape()"), std::string::npos);
    // A refused reshape leaves the descriptor as it was.
    EXPECT_EQ(descriptor.getDimensions(), (std::vector<uint64_t>{3, 4}));
    // Dimensions and strides are both checked, since a refusal halfway through an update could
    // leave them disagreeing.
    EXPECT_EQ(descriptor.getStrides(), (std::vector<uint64_t>{4, 1}));

    // Copies share their shape until one is reshaped: the others keep theirs.
    TensorDescriptor copy = descriptor;
    // This reference is held across the copy's reshape. It must still read {4, 1} afterwards, so
    // the reshape may neither edit the shared shape in place nor release the one this descriptor
    // uses.
    const std::vector<uint64_t> &stridesBefore = descriptor.getStrides();
    copy.reshape({12});
    EXPECT_EQ(copy.getDimensions(), (std::vector<uint64_t>{12}));
    EXPECT_EQ(copy.getStrides(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(descriptor.getDimensions(), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(stridesBefore, (std::vector<uint64_t>{4, 1}));
    EXPECT_FALSE(copy == descriptor);
}

TEST(DenseStridesForDims, OverflowAndEdgeCases) {
    // The total of 2^65 elements does not fit in 64 bits, but the first dimension never enters a
    // stride, so the largest value needed is 2^32.
    EXPECT_EQ(denseStridesForDims({1ull << 33, 1ull << 32}), (std::vector<uint64_t>{1ull << 32, 1}));
    EXPECT_EQ(denseStridesForDims({5}), (std::vector<uint64_t>{1}));
    // Zero dimensions are accepted here, unlike in a descriptor: from the right, 1, then 3, then 0
    // * 3 = 0.
    EXPECT_EQ(denseStridesForDims({4, 0, 3}), (std::vector<uint64_t>{0, 3, 1}));
    // With another dimension in front, the first stride would be 2^33 * 2^32 = 2^65, which
    // overflows.
    EXPECT_EQ(failureText([] { denseStridesForDims({2, 1ull << 33, 1ull << 32}); }),
              "Tensor dense stride computation overflowed.");
    EXPECT_EQ(failureText([] { denseStridesForDims({}); }), "Tensor dense strides require non-empty dimensions.");
}
