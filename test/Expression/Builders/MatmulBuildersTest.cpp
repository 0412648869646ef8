/*
 * Covers how matrix products are described and recognised: the attributes that matmul and gemm
 * write into their node, the folding of constant factors out of GEMM scales, and the matching of a
 * product plus an addend. The first two tests use the public builders and inspect the logical
 * graph. The last one works on a node list built by hand, in which operands are indices and a
 * parallel table holds the dims of each node. Its variants are altered copies of one fixture, so
 * the same indices stay valid throughout.
 */
#include "BuilderTestSupport.h"

#include "Utilities/Expression/Shapes/GemmLoweringPattern.h"

namespace VexaBuilderTest {
namespace {

TEST(MatmulBuilders, MatmulNodeAttributes) {
    const Expression a = x();
    const Expression b = y();
    const ExprNode plain = node(Expression::matmul(a, b));
    EXPECT_EQ(plain.op, ExprOp::MATMUL);
    EXPECT_FALSE(plain.transpose_lhs || plain.transpose_rhs);
    // Without explicit types both fields stay empty, so the node records that nothing was chosen
    // and not some default type.
    EXPECT_FALSE(plain.compute_dtype.has_value() || plain.output_dtype.has_value());
    EXPECT_EQ(plain.matmul_packed_row_binding, MatmulPackedRowBinding::None);
    EXPECT_EQ(plain.matmul_packed_row_capacity, 0u);
    EXPECT_EQ(plain.alpha_fp, 1.0);
    EXPECT_EQ(plain.beta_fp, 0.0);
    EXPECT_EQ(plain.matmul_epilogue, MatmulEpilogue::Default);

    const Expression transposed = Expression::matmul(a.transpose(), b, true, true, DataType::TF32, DataType::FP16);
    EXPECT_TRUE(node(transposed).transpose_lhs && node(transposed).transpose_rhs);
    EXPECT_EQ(node(transposed).compute_dtype, DataType::TF32);
    EXPECT_EQ(node(transposed).output_dtype, DataType::FP16);
    // The TRANSPOSE node is not folded into transpose_lhs; the node and the flag stand side by
    // side.
    EXPECT_EQ(lhs(transposed).expr.op, ExprOp::TRANSPOSE);  // operands are not looked through
    EXPECT_EQ(&rhs(transposed), &root(b));

    // Giving a capacity is what switches the binding from None to RowsOfA.
    const ExprNode packed = node(Expression::matmul(a, b, false, false, std::nullopt, std::nullopt, 128));
    EXPECT_EQ(packed.matmul_packed_row_binding, MatmulPackedRowBinding::RowsOfA);
    EXPECT_EQ(packed.matmul_packed_row_capacity, 128u);

    // The rows fix the order of the checks. The first breaks three rules at once and must report
    // the empty operand; the second has a zero capacity and a transpose and must report the
    // capacity; only the third reaches the transpose rule.
    expectRefusals({
        {"empty before capacity", [&] { Expression::matmul(Expression(), b, true, false, {}, {}, 0); }, Thrown::Runtime,
         "Cannot combine empty expressions"},
        {"zero capacity with transpose", [&] { Expression::matmul(a, b, false, true, {}, {}, 0); },
         Thrown::InvalidArgument, "Expression::matmul packed_row_capacity must be non-zero when specified."},
        {"capacity with transpose", [&] { Expression::matmul(a, b, false, true, {}, {}, 8); }, Thrown::InvalidArgument,
         "Expression::matmul packed-row capacity currently requires a non-transposed row-major projection."},
        {"gemm empty", [&] { Expression::gemm(a, b, a, Expression(), Expression(1.0)); }, Thrown::Runtime,
         "Cannot build GEMM from empty expressions."},
    });
}

TEST(MatmulBuilders, GemmFoldsConstantScales) {
    const Expression a = x();
    const Expression b = y();
    const Expression c = Expression::input("c");
    const Expression s = Expression::runtimeScalar("s");
    const Expression t = Expression::tensorRuntimeScalar("t");
    using K = LogicalDependencyKind;
    struct Row {
        const char *label;
        Expression alpha, beta;
        double alphaFp, betaFp;
        std::vector<K> kinds;
        // Null means that no Alpha edge is expected, and the address check is then skipped.
        const LogicalExpressionNode *alphaNode;
    };
    // Both scales are named outside the table because its rows keep the addresses of their root
    // nodes.
    const Expression st = s * t;
    const Expression complexScale = s.exp();
    // A scale is split into a constant factor, stored in alpha_fp or beta_fp, and a runtime rest,
    // stored as an Alpha or Beta edge. 2 * 3 folds to 6 and needs no edge. 0.5 * s gives 0.5 and
    // an edge to s itself, not to the product. s * t has no constant part, so it stays whole with
    // factor 1.
    const Row rows[] = {
        {"constants", Expression(2.0) * Expression(3.0), Expression(0.25), 6.0, 0.25, {K::Lhs, K::Rhs, K::Aux}, nullptr},
        {"constant times scalar", Expression(0.5) * s, Expression(1.0), 0.5, 1.0, {K::Lhs, K::Rhs, K::Aux, K::Alpha},
         &root(s)},
        {"two scalars", st, Expression(2.0), 1.0, 2.0, {K::Lhs, K::Rhs, K::Aux, K::Alpha}, &root(st)},
        {"computed scale", complexScale, t * Expression(4.0), 1.0, 4.0, {K::Lhs, K::Rhs, K::Aux, K::Alpha, K::Beta},
         &root(complexScale)},
        {"input scale", c, Expression(1.0), 1.0, 1.0, {K::Lhs, K::Rhs, K::Aux, K::Alpha}, &root(c)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        const Expression g = Expression::gemm(a, b, c, row.alpha, row.beta, true, false, true, DataType::FP32);
        EXPECT_EQ(op(g), ExprOp::GEMM);
        EXPECT_DOUBLE_EQ(node(g).alpha_fp, row.alphaFp);
        EXPECT_DOUBLE_EQ(node(g).beta_fp, row.betaFp);
        // Compares the order as well: the optional Alpha and Beta edges come after the three
        // operands.
        EXPECT_EQ(dependencyKinds(g), row.kinds);
        if (row.alphaNode != nullptr)
            EXPECT_EQ(&operand(g, K::Alpha), row.alphaNode);
        EXPECT_TRUE(node(g).transpose_lhs && node(g).transpose_aux && !node(g).transpose_rhs);
        EXPECT_EQ(node(g).compute_dtype, DataType::FP32);
    }
    // A beta of 0 does not drop the addend; its Aux edge is still stored.
    const Expression numeric = Expression::gemm(a, b, c, 1.0, 0.0);
    EXPECT_EQ(node(numeric).alpha_fp, 1.0);
    EXPECT_EQ(node(numeric).beta_fp, 0.0);
    EXPECT_EQ(dependencyKinds(numeric), (std::vector<K>{K::Lhs, K::Rhs, K::Aux}));
    EXPECT_EQ(&operand(numeric, K::Aux), &root(c));
}

// A physical expression built by hand, with the dims table shape inference would give.
struct GemmFixture {
    PhysicalExpression e;
    // Entry i holds the dims of e.nodes[i]. add() appends to both vectors, which keeps them in
    // step.
    std::vector<std::vector<uint64_t>> dims;

    // Returns the index of the new node, which later calls pass as l or r, so operands have to be
    // added before the nodes that use them.
    uint32_t add(ExprOp o, std::vector<uint64_t> d, std::optional<DataType> dtype, uint32_t l = kNoExprNode,
                 uint32_t r = kNoExprNode, double scalar = 0.0) {
        ExprNode n;
        n.op = o;
        n.lhs = l;
        n.rhs = r;
        n.scalar_fp = scalar;
        n.output_dtype = dtype;
        e.nodes.push_back(n);
        dims.push_back(std::move(d));
        return static_cast<uint32_t>(e.nodes.size() - 1);
    }
};

TEST(GemmLoweringPatternTest, MatchesScaledProductsAndAddends) {
    const auto F16 = DataType::FP16;
    GemmFixture f;
    const uint32_t A = f.add(ExprOp::IN, {4, 8}, F16);
    const uint32_t B = f.add(ExprOp::IN, {8, 5}, F16);
    const uint32_t C = f.add(ExprOp::IN, {4, 5}, F16);
    const uint32_t bias = f.add(ExprOp::IN, {5}, F16);
    // The graph holds two candidates: sum is 2 * (A x B) + C * s, and biasSum is A x B + bias. A
    // of 4 by 8 times B of 8 by 5 gives 4 by 5, and the bias of length 5 fits the last dimension.
    const uint32_t product = f.add(ExprOp::MATMUL, {4, 5}, F16, A, B);
    const uint32_t two = f.add(ExprOp::F32, {}, DataType::FP32, kNoExprNode, kNoExprNode, 2.0);
    const uint32_t s = f.add(ExprOp::RIN, {}, DataType::FP32);
    const uint32_t scaledProduct = f.add(ExprOp::MUL, {4, 5}, F16, two, product);
    // The scale is the right operand here and the left one in scaledProduct, so both orders are
    // tried.
    const uint32_t scaledAddend = f.add(ExprOp::MUL, {4, 5}, F16, C, s);
    const uint32_t sum = f.add(ExprOp::ADD, {4, 5}, F16, scaledProduct, scaledAddend);
    const uint32_t biasSum = f.add(ExprOp::ADD, {4, 5}, F16, product, bias);

    GemmLoweringPattern p;
    // The two numbers before p are the signs of product and addend. Alpha becomes 1 * 2 = 2, with
    // the constant absorbed. The runtime scalar s has no known value, so beta keeps only the sign
    // -1 and s is reported in beta_scale_node.
    ASSERT_TRUE(tryBuildGemmLoweringPattern(f.e, f.e, sum, f.dims, scaledProduct, scaledAddend, 1.0, -1.0, p));
    EXPECT_EQ(p.a_node, A);
    EXPECT_EQ(p.b_node, B);
    EXPECT_EQ(p.addend_node, C);
    EXPECT_FALSE(p.bias);
    EXPECT_DOUBLE_EQ(p.alpha, 2.0);
    EXPECT_DOUBLE_EQ(p.beta, -1.0);
    EXPECT_EQ(p.alpha_scale_node, kNoExprNode);
    EXPECT_EQ(p.beta_scale_node, s);
    EXPECT_EQ(p.a_dtype, F16);

    ASSERT_TRUE(tryBuildGemmLoweringPattern(f.e, f.e, biasSum, f.dims, product, bias, 1.0, 1.0, p));
    EXPECT_TRUE(p.bias);
    EXPECT_EQ(p.addend_node, bias);
    EXPECT_EQ(p.beta_scale_node, kNoExprNode);
    // A bias cannot carry a sign, a transpose or a scale.
    EXPECT_FALSE(tryBuildGemmLoweringPattern(f.e, f.e, biasSum, f.dims, product, bias, 1.0, -1.0, p));
    EXPECT_EQ(p.addend_node, kNoExprNode);  // reset on every attempt
    // The operands the other way round: the bias is no product.
    EXPECT_FALSE(tryBuildGemmLoweringPattern(f.e, f.e, biasSum, f.dims, bias, product, 1.0, 1.0, p));

    GemmFixture t = f;
    t.e.nodes[product].transpose_lhs = true;
    EXPECT_FALSE(tryBuildGemmLoweringPattern(t.e, t.e, biasSum, t.dims, product, bias, 1.0, 1.0, p));
    GemmFixture epilogue = f;
    // Adding after an activation differs from adding before it: for a product of -1 and an addend
    // of 2, relu(-1) + 2 is 2, but relu(-1 + 2) is 1.
    epilogue.e.nodes[product].matmul_epilogue = MatmulEpilogue::Relu;
    EXPECT_FALSE(tryBuildGemmLoweringPattern(epilogue.e, epilogue.e, sum, epilogue.dims, scaledProduct, scaledAddend,
                                             1.0, 1.0, p));
    GemmFixture unresolved = f;
    unresolved.dims[C] = {4, 0};
    // The scaled addend then matches whole, as a tensor of its own with beta 1.
    ASSERT_TRUE(tryBuildGemmLoweringPattern(unresolved.e, unresolved.e, sum, unresolved.dims, scaledProduct,
                                            scaledAddend, 1.0, 1.0, p));
    EXPECT_EQ(p.addend_node, scaledAddend);
    EXPECT_EQ(p.beta, 1.0);
    // Now neither C nor the scaled addend has usable dims, so the fallback fails as well.
    unresolved.dims[scaledAddend] = {};
    EXPECT_FALSE(tryBuildGemmLoweringPattern(unresolved.e, unresolved.e, sum, unresolved.dims, scaledProduct,
                                             scaledAddend, 1.0, 1.0, p));
    GemmFixture mixed = f;
    mixed.e.nodes[C].output_dtype = DataType::FP32;
    EXPECT_FALSE(
        tryBuildGemmLoweringPattern(mixed.e, mixed.e, sum, mixed.dims, scaledProduct, scaledAddend, 1.0, 1.0, p));

    // With FP8 operands the types may differ, but a bias must match the matmul output exactly.
    GemmFixture fp8 = f;
    fp8.e.nodes[A].output_dtype = DataType::FP8_E4M3;
    // The matmul output is still FP16, so this BF16 bias differs from it. That raises an error,
    // while the mixed matrix addend above merely gave no match.
    fp8.e.nodes[bias].output_dtype = DataType::BF16;
    EXPECT_THROW(
        {
            try {
                tryBuildGemmLoweringPattern(fp8.e, fp8.e, biasSum, fp8.dims, product, bias, 1.0, 1.0, p);
            } catch (const std::runtime_error &error) {
                EXPECT_EQ(std::string(error.what()),
                          "GEMM bias epilogue requires the bias tensor dtype to match the matmul output dtype; Vexa "
                          "will not insert an implicit conversion for a cuBLASLt bias epilogue.");
                // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its
                // text was checked.
                throw;
            }
        },
        std::runtime_error);

    // Starts as true, so the first check proves that the call itself writes false.
    bool broadcast = true;
    EXPECT_TRUE(tryMatchScaledAddendPattern(f.dims, C, {4, 5}, broadcast));
    EXPECT_FALSE(broadcast);
    EXPECT_TRUE(tryMatchScaledAddendPattern(f.dims, bias, {4, 5}, broadcast));
    EXPECT_TRUE(broadcast);
    // The rest must not match: A has the wrong last dimension, the constant has no dims, and index
    // 99 lies beyond the table's 11 entries and has to be refused before it is used.
    EXPECT_FALSE(tryMatchScaledAddendPattern(f.dims, A, {4, 5}, broadcast));
    EXPECT_FALSE(tryMatchScaledAddendPattern(f.dims, two, {4, 5}, broadcast));
    EXPECT_FALSE(tryMatchScaledAddendPattern(f.dims, 99, {4, 5}, broadcast));
}

}  // namespace
}  // namespace VexaBuilderTest
