/*
 * Builds attention expressions without running them and checks what the builder records: node
 * flags and options, the kinds and order of dependencies, and the text of refusals. The fixture
 * supplies named inputs, and helpers leave out optional tensors by passing null pointers to one
 * general call. One test covers accepted combinations and their lowering, a table covers the
 * refusals in the order of the builder's checks, and the last test shows which refusals
 * environment switches lift. Those switches are process-wide state, so each test has to begin and
 * leave with them cleared.
 */
#include "BuilderTestSupport.h"

#include <cmath>
#include <cstdlib>

namespace VexaBuilderTest {
namespace {

using K = LogicalDependencyKind;
using Layout = AttentionTensorLayout;
using Mask = AttentionMaskKind;

// Each of these switches is enough on its own, as the last test shows by setting them one at a
// time. A new switch has to be added here, or it could stay set from one test to the next.
constexpr const char *kProbeVariables[] = {"VEXA_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE",
                                           "VEXA_RUN_EXPERIMENTAL_CUDNN_ATTENTION_SUPPORT_SURFACE",
                                           "VEXA_RUN_EXPERIMENTAL_CUDNN_FP8_ATTENTION_SUPPORT_SURFACE"};

// Every test starts and ends with the experimental support-surface switches unset.
class AttentionBuilders : public testing::Test {
   protected:
    void SetUp() override { clearProbe(); }
    void TearDown() override { clearProbe(); }
    static void clearProbe() {
        for (const char *name : kProbeVariables)
            unsetenv(name);
    }

    // Tests compare operands by address with the roots of these members, so the builder has to
    // link to the given expressions; a copied node would fail.
    const Expression q = Expression::input("q");
    const Expression k = Expression::input("k");
    const Expression v = Expression::input("v");
    const Expression bias = Expression::input("bias");
    const Expression qLen = Expression::input("q_len");
    const Expression kvLen = Expression::input("kv_len");
    const Expression qOffsets = Expression::input("q_offsets");
    const Expression kvOffsets = Expression::input("kv_offsets");
    const Expression pageK = Expression::input("page_k");
    const Expression pageV = Expression::input("page_v");
    const Expression seed = Expression::input("seed");
    const Expression offset = Expression::input("offset");
    // The order is that of the FP8 arguments: descale q, k, v, s, then scale s, o, then amax s, o.
    // Tests address the tensors by index, for example 0 for descale q and 7 for amax o.
    const std::vector<Expression> fp8 = {
        Expression::input("dq"), Expression::input("dk"), Expression::input("dv"), Expression::input("ds"),
        Expression::input("ss"), Expression::input("so"), Expression::input("as"), Expression::input("ao")};

    // Ragged attention is refused unless all four layouts are BSHD, so ragged cases meant to get
    // past that check start from these options.
    static AttentionOptions bshd() {
        AttentionOptions o;
        o.q_layout = o.k_layout = o.v_layout = o.o_layout = Layout::BSHD;
        return o;
    }
    Expression fp8Forward(AttentionOptions o) const {
        return Expression::scaledDotProductAttentionFp8Forward(q, k, v, fp8[0], fp8[1], fp8[2], fp8[3], fp8[4], fp8[5],
                                                               fp8[6], fp8[7], o);
    }
    // Only the FP8 tensors in `given` (by position) are passed.
    Expression partialFp8(std::vector<size_t> given, AttentionOptions o = {}) const {
        // The zeroed array makes each tensor absent until its index is listed: {2} passes descale
        // v alone and seven null pointers.
        const Expression *t[8] = {};
        for (size_t i : given)
            t[i] = &fp8[i];
        return Expression::attentionWithOptionalMetadata(q, k, v, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, o, t[0], t[1], t[2], t[3], t[4],
                                                         t[5], t[6], t[7]);
    }
};

TEST_F(AttentionBuilders, NodesAndDependenciesOfTheForwarders) {
    const Expression plain = Expression::scaledDotProductAttention(q, k, v, {});
    const ExprNode n = node(plain);
    EXPECT_EQ(n.op, ExprOp::ATTENTION);
    EXPECT_EQ(dependencyKinds(plain), (std::vector<K>{K::Lhs, K::Rhs, K::Aux}));
    EXPECT_FALSE(n.attention_use_padding_mask || n.attention_use_bias || n.attention_use_ragged_offsets ||
                 n.attention_use_paged_kv_cache || n.attention_use_fp8_forward_scaling || n.attention_has_scale);
    EXPECT_FALSE(n.compute_dtype.has_value() || n.output_dtype.has_value());

    AttentionOptions o;
    o.mask_kind = Mask::SlidingWindow;
    // Neighbouring options get different values, such as 64 and 2 for the bounds and FP32 and BF16
    // for the types, so a swapped copy is caught.
    o.diagonal_left_bound = 64;
    o.diagonal_right_bound = 2;
    o.scale = 0.125f;
    o.compute_dtype = DataType::FP32;
    o.output_dtype = DataType::BF16;
    o.dropout_probability = 0.1f;
    const Expression dropout = Expression::scaledDotProductAttentionWithDropout(q, k, v, bias, seed, offset, o);
    const ExprNode d = node(dropout);
    // The node stores the mask kind as a number, and this pins SlidingWindow to 3. Reordering the
    // enumerators would change the stored value and fail here.
    EXPECT_EQ(d.attention_mask_kind, 3);
    EXPECT_EQ(d.attention_diagonal_left_bound, 64);
    EXPECT_EQ(d.attention_diagonal_right_bound, 2);
    EXPECT_TRUE(d.attention_has_scale);
    EXPECT_EQ(d.attention_scale, 0.125f);
    // No option asks for a bias; passing the tensor sets the flag, and the tensor itself travels
    // as the Alpha dependency.
    EXPECT_TRUE(d.attention_use_bias);
    EXPECT_EQ(d.attention_dropout_probability, 0.1f);
    EXPECT_EQ(d.compute_dtype, DataType::FP32);
    EXPECT_EQ(d.output_dtype, DataType::BF16);
    EXPECT_EQ(dependencyKinds(dropout),
              (std::vector<K>{K::Lhs, K::Rhs, K::Aux, K::Alpha, K::AttentionDropoutSeed, K::AttentionDropoutOffset}));
    EXPECT_EQ(&operand(dropout, K::Alpha), &root(bias));

    // The sequence-length forwarders turn the padding mask on even when the options had it off.
    const Expression padded = Expression::scaledDotProductAttention(q, k, v, bias, qLen, kvLen, {});
    EXPECT_TRUE(node(padded).attention_use_padding_mask);
    EXPECT_EQ(&operand(padded, K::AttentionSeqLenQ), &root(qLen));
    EXPECT_EQ(&operand(padded, K::AttentionSeqLenKv), &root(kvLen));

    // The ragged forwarders turn it off.
    AttentionOptions raggedOptions = bshd();
    // Set on purpose, so the later check proves that the forwarder clears the flag and not just
    // that it was off by default.
    raggedOptions.use_padding_mask = true;
    const Expression ragged = Expression::scaledDotProductAttentionRagged(q, k, v, qOffsets, kvOffsets, raggedOptions);
    EXPECT_FALSE(node(ragged).attention_use_padding_mask);
    EXPECT_TRUE(node(ragged).attention_use_ragged_offsets);
    EXPECT_EQ(dependencyKinds(ragged), (std::vector<K>{K::Lhs, K::Rhs, K::Aux, K::AttentionRaggedOffsetQ,
                                                      K::AttentionRaggedOffsetKv}));

    AttentionOptions pagedOptions;
    // One is the smallest maximum accepted, as paged attention requires a value above zero.
    pagedOptions.paged_kv_max_sequence_length = 1;
    const Expression paged = Expression::scaledDotProductAttentionPagedKv(q, k, v, qLen, kvLen, pageK, pageV, pagedOptions);
    EXPECT_TRUE(node(paged).attention_use_paged_kv_cache && node(paged).attention_use_padding_mask);
    EXPECT_EQ(node(paged).attention_paged_kv_max_sequence_length, 1);
    EXPECT_EQ(&operand(paged, K::AttentionPageTableV), &root(pageV));

    AttentionOptions causal;
    causal.mask_kind = Mask::Causal;
    const Expression scaled = fp8Forward(causal);
    EXPECT_TRUE(node(scaled).attention_use_fp8_forward_scaling);
    EXPECT_EQ(&operand(scaled, K::AttentionDescaleQ), &root(fp8[0]));
    EXPECT_EQ(&operand(scaled, K::AttentionAmaxO), &root(fp8[7]));
    const Expression scaledPadded = Expression::scaledDotProductAttentionFp8Forward(
        q, k, v, qLen, kvLen, fp8[0], fp8[1], fp8[2], fp8[3], fp8[4], fp8[5], fp8[6], fp8[7], {});
    EXPECT_TRUE(node(scaledPadded).attention_use_padding_mask);
    // Three operands, two sequence lengths and eight FP8 tensors make 13, so none is dropped or
    // added twice.
    EXPECT_EQ(root(scaledPadded).dependencies.size(), 13u);

    // Lowered, the side inputs become the node's index fields.
    const PhysicalExpression physical = padded.expression();
    // This local hides the helper root() for the rest of the test, so address comparisons with
    // root(...) have to stay above it.
    const ExprNode &root = physical.nodes[physical.output_node];
    // In the lowered form dependencies are indices into nodes. The bias sits in alpha_node, and an
    // input that was not given holds kNoExprNode, as the page table does here.
    EXPECT_EQ(physical.nodes.at(root.alpha_node).op, ExprOp::IN);
    EXPECT_NE(root.attention_seq_len_q_node, kNoExprNode);
    EXPECT_EQ(root.attention_page_table_k_node, kNoExprNode);

    // ALiBi with a causal mask and right bound 0 is on the supported surface.
    AttentionOptions alibi = causal;
    alibi.use_alibi_mask = true;
    EXPECT_TRUE(node(Expression::scaledDotProductAttention(q, k, v, alibi)).attention_use_alibi_mask);
}

// Where a case breaks more than one rule, the expected text is that of the earlier check. The
// ragged and paged case also leaves out the paged maximum, yet the message about combining the
// modes is expected, so moving a check can change results here.
TEST_F(AttentionBuilders, RefusalsInTheOrderOfTheChecks) {
    const Expression empty;
    // Returns a callable that builds later, when the table is run. The options are copied into it,
    // because the parameter is gone by then.
    const auto sdpa = [&](AttentionOptions o) { return [this, o] { Expression::scaledDotProductAttention(q, k, v, o); }; };
    // Changes a copy of the base options and returns it, so shared bases such as paged are not
    // altered between cases.
    const auto with = [](auto change, AttentionOptions o = {}) {
        change(o);
        return o;
    };
    AttentionOptions paged = with([](auto &o) { o.paged_kv_max_sequence_length = 4; });
    AttentionOptions bottomRight = with([](auto &o) { o.mask_kind = Mask::CausalBottomRight; });
    AttentionOptions dropout = with([](auto &o) { o.dropout_probability = 0.5f; });
    const std::string fp8All =
        "FP8 attention forward requires all descale_q/descale_k/descale_v/descale_s/scale_s/scale_o/amax_s/amax_o "
        "expressions.";
    // A null pointer leaves that input out, so half-given pairs can be built, such as one ragged
    // offset or one page table. The FP8 tensors are always null here.
    const auto meta = [&](const Expression *qs, const Expression *kvs, const Expression *qo, const Expression *kvo,
                          const Expression *pk, const Expression *pv, const Expression *sd, const Expression *of,
                          AttentionOptions o, const Expression *b = nullptr) {
        // The pointers are captured by value. They refer to fixture members, which outlive the
        // table, so the deferred call still finds its tensors.
        return [=, this] {
            Expression::attentionWithOptionalMetadata(q, k, v, b, qs, kvs, qo, kvo, pk, pv, sd, of, o, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        };
    };
    expectRefusals({
        // 1 to 5.
        {"empty operand", [&] { Expression::scaledDotProductAttention(q, empty, v, {}); }, Thrown::Runtime,
         "Cannot build attention from empty expressions."},
        {"empty metadata", [&] { Expression::scaledDotProductAttention(q, k, v, empty, {}); }, Thrown::Runtime,
         "Cannot build attention from empty expressions."},
        {"one ragged offset", meta(nullptr, nullptr, &qOffsets, nullptr, nullptr, nullptr, nullptr, nullptr, {}),
         Thrown::Runtime, "q_ragged_offsets and kv_ragged_offsets must be provided together for ragged attention."},
        {"one page table", meta(nullptr, nullptr, nullptr, nullptr, nullptr, &pageV, nullptr, nullptr, {}),
         Thrown::Runtime, "page_table_k and page_table_v must be provided together for paged KV attention."},
        {"one ragged maximum",
         [&] {
             // The base is BSHD and both offsets are given, which leaves the missing key/value
             // maximum as the one thing to refuse.
             Expression::scaledDotProductAttentionRagged(
                 q, k, v, qOffsets, kvOffsets, with([](auto &o) { o.ragged_query_max_sequence_length = 8; }, bshd()));
         },
         Thrown::Runtime,
         "Attention packed-ragged q/kv max-sequence capacities must either both be specified or both use legacy "
         "inference."},
        {"ragged layout", [&] { Expression::scaledDotProductAttentionRagged(q, k, v, qOffsets, kvOffsets, {}); },
         Thrown::Runtime,
         "Ragged attention requires BSHD physical layouts for q/k/v/o because cuDNN ragged offsets index packed "
         "token-contiguous THD storage."},
        {"maximum without ragged", sdpa(with([](auto &o) { o.ragged_kv_max_sequence_length = 8; })), Thrown::Runtime,
         "Attention ragged max-sequence capacities are valid only when canonical ragged offsets are supplied."},
        {"negative bound without mask", sdpa(with([](auto &o) { o.diagonal_left_bound = -1; })), Thrown::Runtime,
         "Attention diagonal/sliding-window bounds must be non-negative."},
        // 6 and 7.
        {"alibi right bound", sdpa(with([](auto &o) {
             // The mask is causal as ALiBi requires, so the right bound of 1 alone causes the
             // refusal; a bound of 0 is accepted in the test above.
             o.use_alibi_mask = true;
             o.mask_kind = Mask::Causal;
             o.diagonal_right_bound = 1;
         })),
         Thrown::Runtime,
         "AttentionOptions::use_alibi_mask requires causal diagonal masking with diagonal_right_bound == 0 because "
         "cuDNN rejects ALiBi with positive right bounds."},
        {"alibi no mask", sdpa(with([](auto &o) { o.use_alibi_mask = true; })), Thrown::Runtime,
         "AttentionOptions::use_alibi_mask requires causal diagonal masking with diagonal_right_bound == 0 because "
         "cuDNN rejects ALiBi with positive right bounds."},
        {"dropout 1", sdpa(with([](auto &o) { o.dropout_probability = 1.0f; })), Thrown::Runtime,
         "AttentionOptions::dropout_probability must be in [0, 1)."},
        {"dropout negative", sdpa(with([](auto &o) { o.dropout_probability = -0.1f; })), Thrown::Runtime,
         "AttentionOptions::dropout_probability must be in [0, 1)."},
        // A NaN probability would otherwise pass every range test and reach the kernel.
        {"dropout NaN",
         [&] {
             // Both p < 0 and p >= 1 are false for NaN, so a check for these two would let it
             // through. Seed and offset are supplied, so their absence cannot cause the refusal.
             Expression::scaledDotProductAttentionWithDropout(
                 q, k, v, seed, offset, with([](auto &o) { o.dropout_probability = std::nanf(""); }));
         },
         Thrown::Runtime, "AttentionOptions::dropout_probability must be in [0, 1)."},
        // 8.
        {"ragged and paged",
         meta(nullptr, nullptr, &qOffsets, &kvOffsets, &pageK, &pageV, nullptr, nullptr, with([](auto &) {}, bshd())),
         Thrown::Runtime,
         "Ragged attention and paged KV cache are separate variable-length modes and cannot be combined."},
        {"paged maximum",
         [&] { Expression::scaledDotProductAttentionPagedKv(q, k, v, qLen, kvLen, pageK, pageV, {}); },
         Thrown::Runtime, "Paged KV attention requires paged_kv_max_sequence_length > 0."},
        {"paged without padding", meta(nullptr, nullptr, nullptr, nullptr, &pageK, &pageV, nullptr, nullptr, paged),
         Thrown::Runtime, "Paged KV attention requires q_seq_len and kv_seq_len padding-mask tensors."},
        {"paged bias",
         meta(&qLen, &kvLen, nullptr, nullptr, &pageK, &pageV, nullptr, nullptr,
              with([](auto &o) { o.use_padding_mask = true; }, paged), &bias),
         Thrown::Runtime, "Paged KV attention with additive bias is disabled until the paged-bias layout is defined."},
        {"paged dropout",
         meta(&qLen, &kvLen, nullptr, nullptr, &pageK, &pageV, &seed, &offset, with([](auto &o) {
                  // Lengths, padding, page tables, the maximum and both dropout tensors are in
                  // place, so only the combination of paging with dropout is left to refuse.
                  o.use_padding_mask = true;
                  o.dropout_probability = 0.2f;
              }, paged)),
         Thrown::Runtime, "Paged KV attention is inference-only and cannot currently be combined with dropout."},
        {"bottom-right with bias", [&] { Expression::scaledDotProductAttention(q, k, v, bias, bottomRight); },
         Thrown::Runtime,
         "AttentionMaskKind::CausalBottomRight/SlidingWindowBottomRight is currently supported only without additive "
         "bias, ALiBi, or dropout in the cuDNN primary SDPA path."},
        {"padding without lengths", sdpa(with([](auto &o) { o.use_padding_mask = true; })), Thrown::Runtime,
         "AttentionOptions::use_padding_mask requires q_seq_len and kv_seq_len expressions."},
        {"lengths with ragged",
         meta(&qLen, &kvLen, &qOffsets, &kvOffsets, nullptr, nullptr, nullptr, nullptr, bshd()), Thrown::Runtime,
         "Ragged attention uses canonical q/kv row partitions; explicit q_seq_len/kv_seq_len padding metadata is "
         "redundant and unsupported."},
        {"lengths without padding", meta(&qLen, &kvLen, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}),
         Thrown::Runtime, "q_seq_len/kv_seq_len were provided but AttentionOptions::use_padding_mask is false."},
        // 9: the paged option passes step 8 and then misses its tables.
        {"paged option without tables",
         meta(&qLen, &kvLen, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, with([](auto &o) {
                  // The flag is set by hand with the maximum, padding and lengths in order, so the
                  // absent tables are the first thing missing.
                  o.use_paged_kv_cache = true;
                  o.use_padding_mask = true;
              }, paged)),
         Thrown::Runtime, "AttentionOptions::use_paged_kv_cache requires page_table_k and page_table_v expressions."},
        // 10.
        {"dropout without seed", sdpa(dropout), Thrown::Runtime,
         "AttentionOptions::dropout_probability requires dropout_seed and dropout_offset expressions."},
        {"seed alone", meta(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &seed, nullptr, dropout),
         Thrown::Runtime, "dropout_seed and dropout_offset must be provided together for attention dropout."},
        {"seed with zero probability", [&] { Expression::scaledDotProductAttentionWithDropout(q, k, v, seed, offset, {}); },
         Thrown::Runtime,
         "dropout_seed/dropout_offset were provided but AttentionOptions::dropout_probability is zero."},
        // 11.
        {"only descale_v", [&] { partialFp8({2}); }, Thrown::Runtime, fp8All},
        {"descale_q without the rest", [&] { partialFp8({0, 1, 2}); }, Thrown::Runtime, fp8All},
        {"fp8 option without tensors", sdpa(with([](auto &o) { o.use_fp8_forward_scaling = true; })), Thrown::Runtime,
         fp8All},
        {"fp8 bias",
         [&] {
             // Called directly because neither helper fits: meta passes no FP8 tensors, and
             // fp8Forward takes no bias.
             Expression::attentionWithOptionalMetadata(q, k, v, &bias, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, {}, &fp8[0], &fp8[1], &fp8[2],
                                                       &fp8[3], &fp8[4], &fp8[5], &fp8[6], &fp8[7]);
         },
         Thrown::Runtime, "FP8 attention forward does not support additive bias on the validated cuDNN support surface."},
        {"fp8 alibi", [&] { fp8Forward(with([](auto &o) {
             // A causal mask with the default right bound satisfies ALiBi's own rule, so the
             // message has to come from the FP8 check.
             o.use_alibi_mask = true;
             o.mask_kind = Mask::Causal;
         })); },
         Thrown::Runtime, "FP8 attention forward is not enabled for ALiBi on the validated cuDNN support surface."},
        {"fp8 sliding window", [&] { fp8Forward(with([](auto &o) { o.mask_kind = Mask::SlidingWindow; })); },
         Thrown::Runtime, "FP8 attention forward is enabled only for no-mask or causal-top-left mask semantics."},
    });
}

TEST_F(AttentionBuilders, ProbeSwitchesLiftTheExperimentalRestrictionsOnlyWhenExactlyOne) {
    // ALiBi with a right bound of 1 is refused in the table above, which makes acceptance below a
    // sign that a switch took effect.
    AttentionOptions alibi;
    alibi.use_alibi_mask = true;
    alibi.mask_kind = Mask::Causal;
    alibi.diagonal_right_bound = 1;
    // Near misses such as a trailing space, a longer number or a word must not count; only the
    // exact string 1 lifts the restrictions.
    for (const char *value : {"0", "1 ", "11", "true", ""}) {
        for (const char *name : kProbeVariables)
            setenv(name, value, 1);
        EXPECT_THROW(Expression::scaledDotProductAttention(q, k, v, alibi), std::runtime_error) << "'" << value << "'";
    }
    for (const char *name : kProbeVariables) {
        // Clearing first removes the switch of the previous round, or the leftovers of the loop
        // above, so the result belongs to this name alone.
        clearProbe();
        setenv(name, "1", 1);
        SCOPED_TRACE(name);
        EXPECT_TRUE(node(Expression::scaledDotProductAttention(q, k, v, alibi)).attention_use_alibi_mask);
        AttentionOptions bottomRight;
        bottomRight.mask_kind = Mask::CausalBottomRight;
        EXPECT_NO_THROW(Expression::scaledDotProductAttention(q, k, v, bias, bottomRight));
        // With the probe, ragged with paged reaches the paged checks and then the redundant lengths.
        AttentionOptions raggedPaged = bshd();
        // Maximum, padding and lengths satisfy the paged checks; without them the call would stop
        // at one of those messages instead.
        raggedPaged.paged_kv_max_sequence_length = 4;
        raggedPaged.use_padding_mask = true;
        // The text matters here and not just the throw: the message about combining the modes
        // would mean that the switch had not lifted that check.
        try {
            Expression::attentionWithOptionalMetadata(q, k, v, nullptr, &qLen, &kvLen, &qOffsets, &kvOffsets, &pageK,
                                                      &pageV, nullptr, nullptr, raggedPaged, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr, nullptr);
            ADD_FAILURE() << "ragged with paged was accepted";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()),
                      "Ragged attention uses canonical q/kv row partitions; explicit q_seq_len/kv_seq_len padding "
                      "metadata is redundant and unsupported.");
        }
        // The FP8 restrictions are not experimental.
        AttentionOptions window;
        window.mask_kind = Mask::SlidingWindow;
        // The switch is still set to 1 here, so the refusal has to hold in spite of it.
        EXPECT_THROW(fp8Forward(window), std::runtime_error);
    }
}

}  // namespace
}  // namespace VexaBuilderTest
