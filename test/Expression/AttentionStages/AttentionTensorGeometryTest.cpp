// The semantic [B, H, S, D] form of attention tensors: dense specs and views of both layouts, packed
// ragged specs and the spec choice of each sequence domain, the refusals of malformed tensors, and the
// runtime geometry and work counts of ragged calls from published row partitions.
#include "Support/ThrownText.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/StampedEquation/AttentionTensorGeometry.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;
using Layout = AttentionTensorLayout;
using Dims = std::vector<uint64_t>;

const TensorPlacement gpu0(TensorPlacement::MemDevices::GPU, 0);

// Nothing here writes the elements, so a test may check types, dimensions, strides and addresses
// but must not rely on the contents.
Tensor tensorOf(Dims dims, DataType type = DataType::FP16) { return Tensor(gpu0, TensorDescriptor(type, std::move(dims))); }

/// Row offsets of a ragged batch, with `offsets` published as the host state of this batch.
Tensor rowPartition(const Dims &offsets, uint64_t capacity) {
    // B rows need B + 1 offsets, so the row count is one less than the number of offsets: {0, 3,
    // 7} describes two rows. An empty list would wrap this unsigned subtraction, so at least one
    // offset must be passed.
    const RowPartitionDescriptor descriptor(offsets.size() - 1, capacity, capacity, DataType::UINT64);
    Tensor tensor(gpu0, descriptor.getOffsetsDescriptor());
    // Only the host state receives the offsets; the elements of the device tensor stay unwritten.
    // That is enough for the geometry test below, which gets no result for a partition without
    // published offsets.
    RowPartitionRuntime(tensor, descriptor).setHostOffsets(offsets);
    return tensor;
}

// Everything but the layouts and the ragged flag keeps its default, so a test that needs maximum
// row lengths sets them afterwards.
CompiledAttentionSettings tokenMajor(bool ragged) {
    CompiledAttentionSettings s;
    s.qLayout = s.kLayout = s.vLayout = s.oLayout = static_cast<int32_t>(Layout::BSHD);
    s.raggedOffsets = ragged;
    return s;
}

TEST(AttentionTensorGeometry, DenseTensorsInSemanticOrder) {
    // `physical` is in storage order, while `dims` and `strides` are the expected values in [B, H,
    // S, D] order whatever the layout.
    struct Case {
        Layout layout;
        Dims physical;
        std::vector<int64_t> dims, strides;
    };
    // For BSHD the storage {2, 5, 3, 4} has strides 60, 12, 4, 1 in its own order. Read as B, H,
    // S, D the last head step is 4 and the token step is 3 * 4 = 12, which gives {60, 4, 12, 1}.
    // For BHSD the two orders coincide.
    const Case cases[] = {
        {Layout::BHSD, {2, 3, 5, 4}, {2, 3, 5, 4}, {60, 20, 4, 1}},
        {Layout::BSHD, {2, 5, 3, 4}, {2, 3, 5, 4}, {60, 4, 12, 1}},
    };
    for (const Case &c : cases) {
        const Tensor tensor = tensorOf(c.physical, DataType::BF16);
        const AttentionTensorSpec spec = attentionSpecForTensor(tensor, c.layout, "q");
        EXPECT_EQ(spec.dims, c.dims);
        EXPECT_EQ(spec.strides, c.strides);
        EXPECT_EQ(spec.dtype, DataType::BF16);
        EXPECT_FALSE(spec.ragged);
        EXPECT_EQ(spec.packedTokenCapacity, 0);
        // The view aliases the same memory with the semantic dims and strides.
        const Tensor view = cudnnSemanticTensorView(tensor, c.layout, "q");
        EXPECT_EQ(view.getDimensions(), Dims(c.dims.begin(), c.dims.end()));
        EXPECT_EQ(view.getStridesElements(), Dims(c.strides.begin(), c.strides.end()));
        // An equal address shows that the view only reorders dimensions and strides and copies no
        // elements.
        EXPECT_EQ(const_cast<Tensor &>(view).getMemPtr<void>(), const_cast<Tensor &>(tensor).getMemPtr<void>());
    }
}

TEST(AttentionTensorGeometry, PackedRaggedSpecsAndTheSpecChoiceOfEachDomain) {
    // Packed storage is [T, H, D]: 10 tokens of all rows together, 2 heads, head dimension 8.
    const Tensor packedQ = tensorOf({10, 2, 8}), packedO = tensorOf({10, 2, 8});
    // With 3 rows of at most 4 tokens the token stride is 2 * 8 = 16 and the nominal batch stride
    // 4 * 16 = 64. The logical shape has 3 * 4 = 12 token slots but the storage holds 10, which is
    // why the spec carries the packed capacity separately.
    const AttentionTensorSpec capped = packedRaggedAttentionSpecForTensor(packedQ, Layout::BSHD, 3, 4, "q");
    EXPECT_EQ(capped.dims, (std::vector<int64_t>{3, 2, 4, 8}));
    EXPECT_EQ(capped.strides, (std::vector<int64_t>{64, 8, 16, 1}));
    EXPECT_TRUE(capped.ragged);
    EXPECT_EQ(capped.packedTokenCapacity, 10);
    // A maximum length of 0 means that none is given, and the sequence dimension falls back to the
    // whole token capacity of 10.
    EXPECT_EQ(packedRaggedAttentionSpecForTensor(packedQ, Layout::BSHD, 3, 0, "q").dims[2], 10);

    CompiledAttentionSettings s = tokenMajor(true);
    // The two caps differ so that a spec built with the other domain's cap would show up in its
    // sequence dimension.
    s.raggedQueryMaxSequenceLength = 4;
    s.raggedKvMaxSequenceLength = 6;
    const Tensor denseK = tensorOf({3, 6, 2, 8}), denseV = tensorOf({3, 6, 2, 8});
    const Tensor packedK = tensorOf({12, 2, 8}), packedV = tensorOf({12, 2, 8});
    const Tensor denseQ = tensorOf({3, 4, 2, 8}), denseO = tensorOf({3, 4, 2, 8});
    // Mixed: each domain's specs carry that domain's packedness.
    const AttentionCallSpecs mixed = attentionSpecsForCall(s, packedQ, denseK, denseV, packedO, 3);
    EXPECT_TRUE(mixed.q.ragged && mixed.o.ragged);
    EXPECT_FALSE(mixed.k.ragged || mixed.v.ragged);
    EXPECT_EQ(mixed.q.dims, (std::vector<int64_t>{3, 2, 4, 8}));
    // K is dense here, so its strides come from its real storage [3, 6, 2, 8]: 6 tokens of 16
    // elements make a batch stride of 96.
    EXPECT_EQ(mixed.k.strides, (std::vector<int64_t>{96, 8, 16, 1}));
    // The opposite mix: K and V are packed, and their sequence dimension of 6 comes from the
    // key/value cap and not from the 12 stored tokens.
    const AttentionCallSpecs packed = attentionSpecsForCall(s, denseQ, packedK, packedV, denseO, 3);
    EXPECT_EQ(packed.k.dims, (std::vector<int64_t>{3, 2, 6, 8}));
    EXPECT_EQ(packed.k.packedTokenCapacity, 12);
    // Neither packed: token-major dense storage addressed through the offsets, all ragged.
    const AttentionCallSpecs neither = attentionSpecsForCall(s, denseQ, denseK, denseV, denseO, 3);
    EXPECT_TRUE(neither.q.ragged && neither.k.ragged && neither.v.ragged && neither.o.ragged);
    // A ragged spec with capacity 0 is how token-major dense storage is told apart from packed
    // storage.
    EXPECT_EQ(neither.q.packedTokenCapacity, 0);
    // K is packed and V is dense. One set of offsets addresses both, so the pair is refused.
    EXPECT_EQ(thrownText([&] { attentionSpecsForCall(s, packedQ, packedK, denseV, packedO, 3); }),
              "Attention mixed ragged storage requires Q/O and K/V to agree within each sequence domain.");
    // Without ragged offsets every tensor is dense whatever its rank says.
    const AttentionCallSpecs dense = attentionSpecsForCall(tokenMajor(false), denseQ, denseK, denseV, denseO, 0);
    EXPECT_FALSE(dense.q.ragged || dense.k.ragged);
}

TEST(AttentionTensorGeometry, MalformedTensorsAreRefused) {
    const Tensor rank3 = tensorOf({10, 2, 8}), rank4 = tensorOf({2, 3, 4, 8});
    // These stand for row offsets: 3 entries are two rows, 4 entries three rows, and a single
    // entry describes no row at all.
    const std::optional<Tensor> three = tensorOf({3}, DataType::UINT64), four = tensorOf({4}, DataType::UINT64),
                                one = tensorOf({1}, DataType::UINT64);
    // This is 2^63, the smallest unsigned value that an int64_t dimension cannot hold.
    constexpr uint64_t huge = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    // Each entry breaks one precondition and pairs the call with its whole message, so a check
    // that fires too early for another reason fails the comparison too.
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { attentionSpecForTensor(rank3, Layout::BSHD, "q"); }, "Vexa attention expression tensor 'q' must have rank 4."},
        {[&] { attentionSpecForTensor(rank4, static_cast<Layout>(7), "k"); }, "Unsupported attention layout for tensor 'k'."},
        {[&] { semanticAttentionDims({2, huge, 4, 8}, Layout::BHSD, "v"); },
         "Attention tensor 'v' dimension exceeds int64_t range."},
        {[&] { packedRaggedAttentionSpecForTensor(rank3, Layout::BHSD, 3, 0, "q"); },
         "Canonical ragged attention tensor 'q' requires BSHD/token-major layout."},
        {[&] { packedRaggedAttentionSpecForTensor(rank4, Layout::BSHD, 3, 0, "q"); },
         "Canonical ragged attention tensor 'q' must use packed [T,H,D] storage with a non-zero logical batch."},
        {[&] { packedRaggedAttentionSpecForTensor(rank3, Layout::BSHD, 0, 0, "q"); },
         "Canonical ragged attention tensor 'q' must use packed [T,H,D] storage with a non-zero logical batch."},
        {[&] { packedRaggedAttentionSpecForTensor(rank3, Layout::BSHD, 3, 11, "o"); },
         "Canonical ragged attention tensor 'o' has an invalid per-row max sequence length."},
        {[&] { attentionRaggedBatchSize(true, three, std::nullopt, "StampedAttention"); },
         "StampedAttention requires canonical q/kv row partitions for ragged attention."},
        {[&] { attentionRaggedBatchSize(true, three, four, "StampedAttention"); },
         "StampedAttention ragged q/kv row partitions must both have shape [B+1]."},
        {[&] { attentionRaggedBatchSize(true, one, one, "StampedAttention"); },
         "StampedAttention ragged q/kv row partitions must both have shape [B+1]."},
        {[&] { attentionLogicalTokenCapacity(rank4, Layout::BSHD, 3, "k"); },
         "Ragged attention tensor 'k' batch does not match row partitions."},
    };
    for (const auto &c : cases) EXPECT_EQ(thrownText(c.call), c.message);
    // Without ragged attention the missing partitions are accepted and the batch size is 0.
    EXPECT_EQ(attentionRaggedBatchSize(false, std::nullopt, std::nullopt, "x"), 0u);
    EXPECT_EQ(attentionRaggedBatchSize(true, four, four, "x"), 3u);
    // Read as BSHD, {2, 3, 4, 8} holds 2 * 3 = 6 tokens of 4 * 8 = 32 elements. The packed {10, 2,
    // 8} has 2 * 8 = 16 elements per token.
    EXPECT_EQ(attentionLogicalTokenCapacity(rank4, Layout::BSHD, 2, "k"), 6u);
    EXPECT_EQ(attentionLogicalElementsPerToken(rank4, Layout::BSHD, 2, "k"), 32u);
    EXPECT_EQ(attentionLogicalElementsPerToken(rank3, Layout::BSHD, 2, "k"), 16u);
}

// Two rows of (query, key/value) lengths (3, 5) and (4, 4), 8 heads, head dimension 64.
struct RaggedCall {
    CompiledAttention compiled;
    // The token counts are the sums of the row lengths, 3 + 4 = 7 for q and o and 5 + 4 = 9 for k
    // and v, so they must change together with the offsets below.
    Tensor q = tensorOf({7, 8, 64}), k = tensorOf({9, 8, 64}), v = tensorOf({9, 8, 64}), o = tensorOf({7, 8, 64});
    std::optional<Tensor> qRows = rowPartition({0, 3, 7}, 7), kvRows = rowPartition({0, 5, 9}, 9);
    RaggedCall() { compiled.settings = tokenMajor(true); }
    // A count of 0 asks for all rows, a smaller count than the batch for the leading rows, and a
    // count above the batch gives no geometry.
    std::optional<RuntimeLogicalAttentionGeometry> geometry(uint64_t numValidExamples) const {
        return runtimeLogicalAttentionGeometry(compiled, q, k, v, o, qRows, kvRows, numValidExamples);
    }
};

TEST(AttentionTensorGeometry, RuntimeGeometryAndWorkOfARaggedCall) {
    const RaggedCall call;
    const std::optional<RuntimeLogicalAttentionGeometry> all = call.geometry(0);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->raggedBatch, 2u);
    EXPECT_EQ(all->activeBatch, 2u);
    EXPECT_EQ(all->activeQueryTokens, 7u);
    EXPECT_EQ(all->activeKeyValueTokens, 9u);
    // Pairs are counted within each row, 3 * 5 + 4 * 4 = 31, and not over the whole batch, which
    // would give 7 * 9 = 63. With 8 heads this makes the 248 scores used below.
    EXPECT_EQ(all->queryKeyPairs, 31u);
    EXPECT_EQ(all->heads, 8u);
    EXPECT_EQ(all->qkHeadDim, 64u);
    EXPECT_EQ(all->vHeadDim, 64u);
    // scores 248: 2 * 248 * 64 twice for the two products, 5 * 248 for the softmax.
    EXPECT_EQ(attentionForwardLogicalFlops(*all, "test"), 64728u);
    // The third gradient alone costs one product, 2 * 248 * 64 = 31744. Asking for the first two
    // as well adds the score gradient, a product plus 5 * 248 for the softmax, and one more
    // product for each of them.
    EXPECT_EQ(attentionBackwardLogicalFlops(*all, {false, false, true, false}, "test"), 2u * 248 * 64);
    EXPECT_EQ(attentionBackwardLogicalFlops(*all, {true, true, true, false}, "test"),
              (2u * 248 * 64 + 5 * 248) + 2 * (2u * 248 * 64) + 2u * 248 * 64);

    const std::optional<RuntimeLogicalAttentionGeometry> first = call.geometry(1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->activeBatch, 1u);
    EXPECT_EQ(first->activeQueryTokens, 3u);
    EXPECT_EQ(first->activeKeyValueTokens, 5u);
    EXPECT_EQ(first->queryKeyPairs, 15u);
    // Three valid examples exceed the two rows, and the result is empty rather than clamped.
    EXPECT_FALSE(call.geometry(3).has_value());

    RaggedCall unpublished;
    // This tensor has the right shape [B + 1] for two rows but no published host offsets, so the
    // geometry is unknown and no error is raised.
    unpublished.kvRows = tensorOf({3}, DataType::UINT64);
    EXPECT_FALSE(unpublished.geometry(0).has_value());
    RaggedCall dense;
    // The partitions are still present; the setting alone turns the ragged geometry off.
    dense.compiled.settings.raggedOffsets = false;
    EXPECT_FALSE(dense.geometry(0).has_value());
    EXPECT_EQ(thrownText([] { attentionFlopCheckedAdd(std::numeric_limits<uint64_t>::max(), 1, "x"); }), "FLOP count overflow in x.");
}

TEST(AttentionTensorGeometry, BiasGradientBytesFollowTheActiveRows) {
    // A [4, ...] dBias with 3 of its 4 rows active: three quarters; other first dims: all of it.
    EXPECT_EQ(attentionBiasGradientLogicalBytes(800, 4, 4, 3), std::optional<uint64_t>(600));
    EXPECT_EQ(attentionBiasGradientLogicalBytes(800, 4, 4, 4), std::optional<uint64_t>(800));
    EXPECT_EQ(attentionBiasGradientLogicalBytes(800, 1, 4, 3), std::optional<uint64_t>(800));
    // A quarter of 802 bytes is 200.5, so the bytes do not divide into whole rows and no count is
    // returned.
    EXPECT_EQ(attentionBiasGradientLogicalBytes(802, 4, 4, 3), std::nullopt);
}

TEST(AttentionTensorGeometry, WorkspaceDetailNamesTheProblem) {
    CompiledAttention compiled;
    compiled.settings = tokenMajor(false);
    compiled.graphName = "vexa_expr_attention";
    // The dimensions are token-major, so q reads as B=2, Sq=3, Hq=4. Every size that the detail
    // prints separately differs between q and k or v, which makes a swapped field visible: 4 query
    // heads over 2 key/value heads, and D of 8 for q and k but 16 for v and o.
    const Tensor q = tensorOf({2, 3, 4, 8}), k = tensorOf({2, 9, 2, 8}), v = tensorOf({2, 9, 2, 16}), o = tensorOf({2, 3, 4, 16});
    const CudnnAttentionDescriptor descriptor = compiled.descriptorFor(q, k, v, o, 0);
    EXPECT_EQ(attentionWorkspaceDetail(descriptor, false), "B=2 Hq=4 Hkv=2 Sq=3 Skv=9 Dqk=8 Dv=16 ragged=false stats=false");
}

}  // namespace
