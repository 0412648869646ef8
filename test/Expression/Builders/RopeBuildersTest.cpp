/*
 * Checks how rotary position embedding options turn into a ROPE node, how its attention factor is
 * derived, how position ids and a sequence length become extra operands, and which options are
 * refused. Two option factories supply starting points, which the refusal test then spoils field
 * by field. Validation happens when the builder is called, so a bad option throws before a node is
 * returned. The order of the checks is tested too, because some calls break two rules at once.
 */
#include "BuilderTestSupport.h"

#include <cmath>

namespace VexaBuilderTest {
namespace {

using K = LogicalDependencyKind;
using Kind = RotaryScalingKind;

// The non-zero default maximum satisfies the kinds that require original_max_position_embeddings,
// such as YaRN and dynamic NTK; pass 0 to provoke that refusal. LongRope needs more than this sets
// and is completed by longRope.
RotaryPositionEmbeddingOptions scaled(Kind kind, double factor, uint64_t originalMax = 4096) {
    RotaryPositionEmbeddingOptions o;
    o.scaling_kind = kind;
    o.scaling_factor = factor;
    o.original_max_position_embeddings = originalMax;
    return o;
}

// LongRoPE wants short and long lists of rotary_dim / 2 entries, so a dimension of 4 goes with two
// factors in each list. Change the dimension and the lists together.
RotaryPositionEmbeddingOptions longRope(double factor, uint64_t originalMax) {
    RotaryPositionEmbeddingOptions o = scaled(Kind::LongRope, factor, originalMax);
    o.rotary_dim = 4;
    o.long_rope_short_factors = {1.0, 1.5};
    o.long_rope_long_factors = {2.0, 3.0};
    return o;
}

TEST(RopeBuilders, OptionsBecomeNodeAttributes) {
    RotaryPositionEmbeddingOptions o = longRope(1.0, 2048);
    o.sequence_axis = 1;
    o.head_dim_axis = 3;
    o.base = 500000.0;
    o.position_offset = 7;
    o.interleaved = true;
    o.inverse = true;
    // A YaRN setting on a LongRope node: the value must reach the node although the scaling kind
    // differs.
    o.yarn_beta_fast = 16.0;
    o.output_dtype = DataType::BF16;
    o.compute_dtype = DataType::FP32;
    o.allow_in_place_materialization = true;
    const Expression rope = x().rotaryPositionEmbedding(o);
    const ExprNode n = node(rope);
    EXPECT_EQ(n.op, ExprOp::ROPE);
    EXPECT_EQ(n.rope_sequence_axis, 1u);
    EXPECT_EQ(n.rope_head_dim_axis, 3u);
    EXPECT_EQ(n.rope_rotary_dim, 4u);
    EXPECT_EQ(n.rope_base, 500000.0);
    EXPECT_EQ(n.rope_position_offset, 7);
    EXPECT_TRUE(n.rope_interleaved && n.rope_inverse && n.rope_allow_in_place_materialization);
    // The node holds the scaling kind as a number, so this fixes LongRope to 4 for code that reads
    // the node.
    EXPECT_EQ(n.rope_scaling_kind, 4);
    EXPECT_EQ(n.rope_original_max_position_embeddings, 2048u);
    EXPECT_EQ(n.rope_yarn_beta_fast, 16.0);
    EXPECT_EQ(n.rope_long_rope_short_factors, (std::vector<double>{1.0, 1.5}));
    EXPECT_EQ(n.rope_long_rope_long_factors, (std::vector<double>{2.0, 3.0}));
    EXPECT_EQ(n.output_dtype, DataType::BF16);
    EXPECT_EQ(n.compute_dtype, DataType::FP32);
    EXPECT_EQ(dependencyKinds(rope), (std::vector<K>{K::Lhs}));
    EXPECT_FALSE(node(x().rotaryPositionEmbedding({})).compute_dtype.has_value());
}

TEST(RopeBuilders, AttentionFactorIsDerivedWhenAbsent) {
    // ln(e) = 1, so the YaRN rule 1 + 0.1 * ln(factor) gives the 1.1 expected below.
    const double e = std::exp(1.0);
    RotaryPositionEmbeddingOptions given = scaled(Kind::Yarn, 4.0);
    given.attention_factor = 0.7;
    struct Row {
        const char *label;
        RotaryPositionEmbeddingOptions options;
        double factor;
    };
    // An explicit attention factor wins: YaRN with factor 4 would derive about 1.139, but 0.7 is
    // kept. LongRoPE uses sqrt(1 + ln(factor) / ln(original maximum)); for 8 and 4096, which are
    // 2^3 and 2^12, that is sqrt(1 + 3/12), about 1.118. Linear and Llama3 scaling stay at 1.0
    // even with a factor above 1.
    const Row rows[] = {
        {"default", {}, 1.0},
        {"yarn factor 1", scaled(Kind::Yarn, 1.0), 1.0},
        {"yarn factor e", scaled(Kind::Yarn, e), 1.1},
        {"yarn given", given, 0.7},
        {"longrope factor 1", longRope(1.0, 4096), 1.0},
        {"longrope factor 8", longRope(8.0, 4096), std::sqrt(1.0 + std::log(8.0) / std::log(4096.0))},
        {"linear factor 4", scaled(Kind::Linear, 4.0), 1.0},
        {"llama3 factor 8", scaled(Kind::Llama3, 8.0), 1.0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_DOUBLE_EQ(node(x().rotaryPositionEmbedding(row.options)).rope_attention_factor, row.factor);
    }
}

TEST(RopeBuilders, ExtraInputsAreCastAndAttachedAsNamedDependencies) {
    const Expression ids = Expression::input("ids");
    const Expression length = Expression::input("length");
    const Expression both = x().rotaryPositionEmbeddingWithPositionIdsAndEffectiveSequenceLength(ids, length, {});
    // The length comes before the ids here, the reverse of the argument order, and the vector
    // comparison depends on that order.
    EXPECT_EQ(dependencyKinds(both), (std::vector<K>{K::Lhs, K::RopeEffectiveSequenceLength, K::RopePositionIds}));
    // The operand is a cast to FP32 placed over the ids, and the cast in turn points at the
    // caller's own input node.
    const LogicalExpressionNode &idsCast = operand(both, K::RopePositionIds);
    EXPECT_EQ(idsCast.expr.op, ExprOp::CAST);
    EXPECT_EQ(idsCast.expr.output_dtype, DataType::FP32);
    EXPECT_EQ(&lhs(idsCast), &root(ids));
    EXPECT_EQ(&lhs(operand(both, K::RopeEffectiveSequenceLength)), &root(length));

    EXPECT_EQ(dependencyKinds(x().rotaryPositionEmbeddingWithPositionIds(ids, {})),
              (std::vector<K>{K::Lhs, K::RopePositionIds}));
    RotaryPositionEmbeddingOptions offset;
    offset.position_offset = 3;
    // The offset only conflicts with explicit ids.
    EXPECT_EQ(dependencyKinds(x().rotaryPositionEmbeddingWithEffectiveSequenceLength(length, offset)),
              (std::vector<K>{K::Lhs, K::RopeEffectiveSequenceLength}));

    // The physical form carries the dependencies as node indices.
    const PhysicalExpression physical = both.expression();
    const ExprNode &ropeNode = physical.nodes[physical.output_node];
    EXPECT_EQ(physical.nodes.at(ropeNode.rope_position_ids_node).op, ExprOp::CAST);
    EXPECT_EQ(physical.nodes.at(ropeNode.rope_effective_sequence_length_node).op, ExprOp::CAST);
}

TEST(RopeBuilders, RefusalsInTheirOrder) {
    const Expression a = x();
    const Expression ids = Expression::input("ids");
    const Expression empty;
    const auto with = [](auto change) {
        RotaryPositionEmbeddingOptions o;
        change(o);
        return o;
    };
    // The options are captured by value because the returned callable runs later, inside
    // expectRefusals, when the parameter is gone; the expression lives for the whole test and can
    // be held by reference.
    const auto build = [&](RotaryPositionEmbeddingOptions o) { return [&a, o] { a.rotaryPositionEmbedding(o); }; };
    RotaryPositionEmbeddingOptions badYarn = scaled(Kind::Yarn, 2.0);
    badYarn.yarn_beta_slow = 0.0;
    RotaryPositionEmbeddingOptions equalLlama = scaled(Kind::Llama3, 2.0);
    // The low factor must be strictly below the high one, so 4.0 fails against the default high
    // factor.
    equalLlama.llama3_low_freq_factor = 4.0;
    RotaryPositionEmbeddingOptions noRotaryDim = scaled(Kind::LongRope, 2.0);
    RotaryPositionEmbeddingOptions shortList = longRope(2.0, 4096);
    shortList.long_rope_long_factors = {1.0};
    RotaryPositionEmbeddingOptions badShort = longRope(2.0, 4096);
    // Both lists are bad, the short one at index 1 and the long one at index 0. The short list is
    // the one reported, so it has to be checked in full first; a pairwise loop would meet the long
    // list's fault earlier.
    badShort.long_rope_short_factors[1] = 0.0;
    badShort.long_rope_long_factors[0] = -1.0;
    RotaryPositionEmbeddingOptions badLong = longRope(2.0, 4096);
    // Ordered comparisons with NaN are false, so a check written as value <= 0 would let it
    // through; the rule has to be that value > 0 holds.
    badLong.long_rope_long_factors[1] = std::nan("");
    RotaryPositionEmbeddingOptions offset = with([](auto &o) { o.position_offset = 1; });
    // A base of 0 with a factor of -1 reports the base. An empty embedded expression is reported
    // before bad options but after the checks on ids: with ids and an offset of 1 the offset
    // conflict is reported instead.
    expectRefusals({
        {"base before factor", build(with([](auto &o) {
             o.base = 0.0;
             o.scaling_factor = -1.0;
         })),
         Thrown::Runtime, "RoPE base must be positive."},
        {"base NaN", build(with([](auto &o) { o.base = std::nan(""); })), Thrown::Runtime, "RoPE base must be positive."},
        {"scaling factor", build(with([](auto &o) { o.scaling_factor = 0.0; })), Thrown::Runtime,
         "RoPE scaling factor must be positive."},
        {"attention factor", build(with([](auto &o) { o.attention_factor = 0.0; })), Thrown::Runtime,
         "RoPE attention_factor must be positive."},
        {"odd rotary dim", build(with([](auto &o) { o.rotary_dim = 3; })), Thrown::Runtime,
         "RoPE rotary_dim must be even."},
        {"dynamic ntk", build(scaled(Kind::DynamicNtk, 2.0, 0)), Thrown::Runtime,
         "Dynamic-NTK RoPE scaling requires original_max_position_embeddings."},
        {"yarn no maximum", build(scaled(Kind::Yarn, 2.0, 0)), Thrown::Runtime,
         "This RoPE scaling kind requires original_max_position_embeddings."},
        {"yarn beta", build(badYarn), Thrown::Runtime, "YaRN RoPE scaling requires positive beta parameters."},
        {"llama3 equal factors", build(equalLlama), Thrown::Runtime,
         "Llama3 RoPE scaling requires 0 < low_freq_factor < high_freq_factor."},
        {"longrope rotary dim", build(noRotaryDim), Thrown::Runtime, "LongRoPE scaling requires an explicit rotary_dim."},
        {"longrope list length", build(shortList), Thrown::Runtime,
         "LongRoPE scaling requires short/long factor lists of length rotary_dim / 2."},
        {"longrope short before long", build(badShort), Thrown::Runtime, "LongRoPE short factors must be positive."},
        {"longrope long NaN", build(badLong), Thrown::Runtime, "LongRoPE long factors must be positive."},
        // ln(1) = 0 would make the derived attention factor infinite.
        {"longrope original maximum 1", build(longRope(2.0, 1)), Thrown::Runtime,
         "LongRoPE scaling requires original_max_position_embeddings > 1 to derive its attention factor."},
        {"empty before options", [&] { empty.rotaryPositionEmbedding(with([](auto &o) { o.base = -1.0; })); },
         Thrown::Runtime, "Cannot build RoPE from an empty expression."},
        {"empty ids", [&] { a.rotaryPositionEmbeddingWithPositionIds(empty, {}); }, Thrown::Runtime,
         "RoPE position ids cannot be an empty expression."},
        {"empty length", [&] { a.rotaryPositionEmbeddingWithPositionIdsAndEffectiveSequenceLength(ids, empty, {}); },
         Thrown::Runtime, "RoPE effective sequence length cannot be an empty expression."},
        {"ids with offset before the expression", [&] { empty.rotaryPositionEmbeddingWithPositionIds(ids, offset); },
         Thrown::Runtime,
         "RoPE explicit position ids require position_offset == 0 because the ids are absolute positions."},
        {"extras then expression", [&] { empty.rotaryPositionEmbeddingWithPositionIds(ids, {}); }, Thrown::Runtime,
         "Cannot build RoPE from an empty expression."},
    });
    // A rotary dimension of 0 is even; LongRoPE with a maximum of 1 and no derived factor is accepted.
    EXPECT_NO_THROW(a.rotaryPositionEmbedding({}));
    EXPECT_NO_THROW(a.rotaryPositionEmbedding(longRope(1.0, 1)));
    // Giving the attention factor skips the derivation, so nothing is divided by ln(1) and a
    // maximum of 1 is accepted even with scaling factor 2.
    RotaryPositionEmbeddingOptions givenFactor = longRope(2.0, 1);
    givenFactor.attention_factor = 1.2;
    EXPECT_NO_THROW(a.rotaryPositionEmbedding(givenFactor));
    // Kind 4 without rotary dimension fails even with both lists empty.
    EXPECT_THROW(a.rotaryPositionEmbedding(scaled(Kind::LongRope, 1.0)), std::runtime_error);
}

}  // namespace
}  // namespace VexaBuilderTest
