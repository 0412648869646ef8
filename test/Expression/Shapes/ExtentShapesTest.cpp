/*
 * Checks the helpers that derive dimensions from ragged-extent metadata, packed attention shapes
 * and matmul operands, plus the lookup that finds a summary slot by its weakly held partner.
 * Accepted inputs are compared with exact results, while refused ones go to expectRefusals as rows
 * of label, call, exception kind and message. The shape tests work from literals and share no
 * state. The slot test is different: its steps build on one vector, so their order matters.
 */
#include "Expression/Builders/BuilderTestSupport.h"
#include "Utilities/Expression/Shapes/PairSummarySlot.h"
#include "Utilities/Expression/Shapes/RaggedExtentShapes.h"

#include <limits>
#include <memory>

namespace ShapesTest {
namespace {

using namespace VexaImplementation;
using VexaBuilderTest::expectRefusals;
using VexaBuilderTest::Thrown;
using Dims = std::vector<uint64_t>;

ExprNode extentNode(uint64_t maxActiveValues, uint64_t elementsPerValue) {
    ExprNode node;
    node.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
    node.ragged_runtime_max_active_values = maxActiveValues;
    node.ragged_runtime_elements_per_value = elementsPerValue;
    return node;
}

TEST(ExtentShapes, RaggedValuewiseExtentDims) {
    // The product of the two metadata fields must equal the element count of the dims. Here 10 * 4
    // = 40 fits both {10, 4} and the flat {40}, and the dims come back as given, not rebuilt from
    // the metadata.
    EXPECT_EQ(inferRaggedValuewiseExtentDims(extentNode(10, 4), {10, 4}), (Dims{10, 4}));
    EXPECT_EQ(inferRaggedValuewiseExtentDims(extentNode(10, 4), {40}), (Dims{40}));
    // Empty dims describe a scalar, which counts as one element, so 1 * 1 fits and 2 * 1 in the
    // "scalar" row does not.
    EXPECT_EQ(inferRaggedValuewiseExtentDims(extentNode(1, 1), {}), (Dims{}));
    // 2^32 * 2^32 is 2^64, one past the uint64_t range, so an unchecked product would wrap to 0.
    constexpr uint64_t big = uint64_t{1} << 32;
    // Zero metadata is refused even where the counts agree, as 0 * 4 does with {0, 4}. In "dims
    // overflow" the metadata product is only 4, so the failure comes from counting the dims and
    // carries that counter's message.
    expectRefusals({
        {"capacity", [] { inferRaggedValuewiseExtentDims(extentNode(10, 4), {10, 3}); }, Thrown::Runtime,
         "ragged valuewise extent metadata does not match values capacity."},
        {"scalar", [] { inferRaggedValuewiseExtentDims(extentNode(2, 1), {}); }, Thrown::Runtime,
         "ragged valuewise extent metadata does not match values capacity."},
        {"zero values", [] { inferRaggedValuewiseExtentDims(extentNode(0, 4), {0, 4}); }, Thrown::Runtime,
         "ragged valuewise extent metadata must be non-zero."},
        {"zero per value", [] { inferRaggedValuewiseExtentDims(extentNode(4, 0), {4}); }, Thrown::Runtime,
         "ragged valuewise extent metadata must be non-zero."},
        {"metadata overflow", [] { inferRaggedValuewiseExtentDims(extentNode(big, big), {4}); }, Thrown::Runtime,
         "ragged valuewise extent maximum element count overflows uint64_t."},
        {"dims overflow", [] { inferRaggedValuewiseExtentDims(extentNode(4, 1), {big, big}); }, Thrown::Runtime,
         "FLOP count overflow in numelFromDims."},
    });
}

TEST(ExtentShapes, SpecializedGroupAndActiveCountIndex) {
    // The capacity is divided by the number of packed values, 24 / 8 = 3, and must divide exactly:
    // 20 leaves a remainder of 4. A capacity of 0 divides evenly but yields 0 elements per value,
    // so it has a refusal of its own.
    EXPECT_EQ(specializedRaggedGroupElementsPerValue(8, 24), 3u);
    EXPECT_EQ(specializedRaggedGroupElementsPerValue(8, 8), 1u);
    // The result is an index as source text, hence the suffix. DEVICE_OFFSETS uses the second
    // argument as the index, while DEVICE_ACTIVE_COUNT ignores it and reads element 0.
    EXPECT_EQ(raggedActiveValueCountLoadIndex(RaggedRuntimeExtentSource::DEVICE_OFFSETS, 32), "32ULL");
    EXPECT_EQ(raggedActiveValueCountLoadIndex(RaggedRuntimeExtentSource::DEVICE_OFFSETS, 0), "0ULL");
    EXPECT_EQ(raggedActiveValueCountLoadIndex(RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT, 32), "0ULL");
    expectRefusals({
        {"no values", [] { specializedRaggedGroupElementsPerValue(0, 24); }, Thrown::Runtime,
         "ragged specialized broadcast requires non-zero max_active_values."},
        {"fraction", [] { specializedRaggedGroupElementsPerValue(8, 20); }, Thrown::Runtime,
         "ragged specialized broadcast output capacity must be an integer number of elements per packed value."},
        {"empty group", [] { specializedRaggedGroupElementsPerValue(8, 0); }, Thrown::Runtime,
         "ragged specialized broadcast output elements per packed value must be non-zero."},
        {"host extent", [] { raggedActiveValueCountLoadIndex(RaggedRuntimeExtentSource::HOST_EXTENT, 4); },
         Thrown::Runtime, "ragged valuewise extent has no device active-count source."},
    });
}

TEST(ExtentShapes, PackedRaggedAttentionDims) {
    constexpr AttentionTensorLayout bshd = AttentionTensorLayout::BSHD;
    // Packed [T, H, D] becomes [batch, H, length, D]. A requested length of 0 means none was
    // given, and the packed token count, 100, takes its place.
    EXPECT_EQ(packedRaggedAttentionDims({100, 8, 64}, 4, 0, bshd, "q"), (Dims{4, 8, 100, 64}));
    EXPECT_EQ(packedRaggedAttentionDims({100, 8, 64}, 4, 50, bshd, "q"), (Dims{4, 8, 50, 64}));
    // A length equal to the packed token count is the largest accepted, since one row cannot hold
    // more tokens than all rows together; 120 is refused below.
    EXPECT_EQ(packedRaggedAttentionDims({100, 8, 64}, 4, 100, bshd, "q"), (Dims{4, 8, 100, 64}));
    // In "empty" the requested length is 0 and the token count that replaces it is 0 as well, so
    // no usable length remains.
    expectRefusals({
        {"layout", [] { packedRaggedAttentionDims({100, 8, 64}, 4, 0, AttentionTensorLayout::BHSD, "k"); },
         Thrown::Runtime, "Canonical ragged attention tensor 'k' requires BSHD/token-major layout."},
        {"rank", [] { packedRaggedAttentionDims({4, 100, 8, 64}, 4, 0, bshd, "k"); }, Thrown::Runtime,
         "Canonical ragged attention tensor 'k' must use packed [T,H,D] storage with a non-zero logical batch."},
        {"batch", [] { packedRaggedAttentionDims({100, 8, 64}, 0, 0, bshd, "k"); }, Thrown::Runtime,
         "Canonical ragged attention tensor 'k' must use packed [T,H,D] storage with a non-zero logical batch."},
        {"too long", [] { packedRaggedAttentionDims({100, 8, 64}, 4, 120, bshd, "v"); }, Thrown::Runtime,
         "Canonical ragged attention tensor 'v' has an invalid per-row max sequence length."},
        {"empty", [] { packedRaggedAttentionDims({0, 8, 64}, 4, 0, bshd, "v"); }, Thrown::Runtime,
         "Canonical ragged attention tensor 'v' has an invalid per-row max sequence length."},
    });
}

TEST(ExtentShapes, CheckedDimAndMatmulOperands) {
    // The rank is checked along with the index, so asking for index 3 of a rank-3 shape is refused
    // instead of reading past its end. An extent above the int64_t range is refused too, as it
    // would turn negative when converted.
    EXPECT_EQ(checkedDim({2, 3, 4, 5}, 3, "q"), 5);
    EXPECT_NO_THROW(validateDimensions({3, 4}, "lhs"));
    EXPECT_NO_THROW(validateDimensions({2, 3, 4}, "rhs"));
    expectRefusals({
        {"index", [] { checkedDim({2, 3, 4}, 3, "q"); }, Thrown::Runtime, "Attention tensor 'q' must have rank 4."},
        {"range", [] { checkedDim({2, 3, std::numeric_limits<uint64_t>::max(), 4}, 2, "o"); }, Thrown::Runtime,
         "Attention tensor 'o' dimension exceeds int64_t range."},
        {"rank", [] { validateDimensions({4}, "lhs"); }, Thrown::Runtime,
         "lhs matmul operand must have rank at least two."},
        {"zero", [] { validateDimensions({4, 0, 2}, "rhs"); }, Thrown::Runtime, "rhs matmul dimensions must be non-zero."},
    });
}

/// A summary keyed like the row-partition pair summaries, with one payload field.
struct Summary {
    // The key of the entry. Being weak, it does not keep the partner alive, so an entry can
    // outlast its partner until a lookup removes it.
    std::weak_ptr<int> partner;
    uint64_t productSum = 0;
};

// A returned slot is good only until the next lookup, because dropping an expired entry shifts the
// ones behind it.
TEST(ExtentShapes, PairSummarySlotLookup) {
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    std::vector<Summary> summaries;
    EXPECT_EQ(findOrAppendPairSummarySlot(summaries, a), 0u);
    EXPECT_EQ(findOrAppendPairSummarySlot(summaries, b), 1u);
    summaries[1].productSum = 7;
    EXPECT_EQ(findOrAppendPairSummarySlot(summaries, b), 1u);
    EXPECT_EQ(summaries.size(), 2u);

    // An expired partner is dropped; the others keep their order and payload.
    auto c = std::make_shared<int>(3);
    EXPECT_EQ(findOrAppendPairSummarySlot(summaries, c), 2u);
    // This was the sole owner, so the partner expires at once, but its entry stays until the next
    // lookup. That call removes slot 0, moving b from 1 to 0 and c from 2 to 1.
    a.reset();
    EXPECT_EQ(findOrAppendPairSummarySlot(summaries, c), 1u);
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].productSum, 7u);
    EXPECT_EQ(summaries[0].partner.lock(), b);

    // With every partner released the vector empties and one fresh summary takes slot 0.
    b.reset();
    c.reset();
    auto d = std::make_shared<int>(4);
    EXPECT_EQ(findOrAppendPairSummarySlot(summaries, d), 0u);
    ASSERT_EQ(summaries.size(), 1u);
    // A zero here shows that the slot holds a new summary and not the earlier one, whose payload
    // was 7.
    EXPECT_EQ(summaries[0].productSum, 0u);
    EXPECT_EQ(summaries[0].partner.lock(), d);
}

}  // namespace
}  // namespace ShapesTest
