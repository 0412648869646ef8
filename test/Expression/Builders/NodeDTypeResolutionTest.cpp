/*
 * Checks which data types each node of a lowered expression receives once the dtypes of its inputs
 * are known. An expression is lowered to a flat node list, its named inputs are turned into a
 * vector of dtypes indexed by slot, and resolution then fills the dtype fields of the nodes in
 * place. The tests look at the root for the promotion rules, at the input leaves, and at inner
 * nodes for the way a wider output raises the compute type of its producers. The last two tests
 * cover the refusals with their exact messages and the queries that read types out of nodes that
 * are already resolved.
 */
#include "BuilderTestSupport.h"

#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

namespace VexaBuilderTest {
namespace {

constexpr DataType F16 = DataType::FP16, F32 = DataType::FP32, BF = DataType::BF16, E4 = DataType::FP8_E4M3,
                   E5 = DataType::FP8_E5M2, I32 = DataType::INT32, I64 = DataType::INT64, U32 = DataType::UINT32,
                   U64 = DataType::UINT64, B = DataType::BOOLEAN;

// Lowers `e` and resolves it with the input dtypes given by name.
PhysicalExpression resolved(const Expression &e, const std::map<std::string, DataType> &types) {
    // Resolution overwrites node fields, so it runs on a local object, and the caller gets a
    // separate resolved result for each call.
    PhysicalExpression p = e.expression();
    std::vector<DataType> slots(p.inputs.size());
    // Types are given by name but stored by slot, so a test does not depend on the order in which
    // lowering numbers the inputs. A name absent from `types` makes `at` throw instead of
    // resolving with a default dtype.
    for (const NamedInput &input : p.inputs)
        slots.at(input.slot) = types.at(input.name);
    resolveExpressionDTypesInPlace(p, slots);
    return p;
}

// The reference points into `p.nodes`, so `p` has to be a named object that outlives it.
const ExprNode &rootOf(const PhysicalExpression &p) { return p.nodes[p.output_node]; }

// The node of the first operation `o` in node order.
const ExprNode &first(const PhysicalExpression &p, ExprOp o) {
    for (const ExprNode &n : p.nodes)
        if (n.op == o)
            return n;
    // An operation that is absent ends the test with an exception, since there is no node a
    // reference could be bound to.
    throw std::runtime_error("no such node");
}

// One row of the table below. `output` is expected for both the forward and the backward output
// type of the root, while `compute` is compared with the forward compute type only.
struct Case {
    const char *label;
    Expression e;
    // Keyed by input name; it stays empty for an expression built from constants alone.
    std::map<std::string, DataType> types;
    DataType output;
    DataType compute;
};

TEST(NodeDTypeResolution, OutputAndComputeTypesOfTheRoot) {
    const Expression a = x();
    const Expression b = y();
    const Expression s = Expression::runtimeScalar("s");
    const Expression offsets = Expression::input("o");
    // The rows pin promotion between operands: fp16 with bf16 widens to fp32, the two fp8 kinds
    // meet at bf16, and fp8 with fp16 or bf16 takes the 16-bit type. A runtime scalar does not
    // widen a tensor, so fp16 plus an fp32 scalar stays fp16. Output and compute are separate
    // answers: an int32 comparison yields boolean but computes in fp32, and fp8 `exp` stores fp8
    // but computes in bf16. Argmin replaces even a preset fp16 output by uint32.
    const Case cases[] = {
        {"scalar leaf not promoted", a + s, {{"x", F16}, {"s", F32}}, F16, F16},
        {"two constants", Expression(1.0) + Expression(2.0), {}, F32, F32},
        {"fp16 with bf16", a * b, {{"x", F16}, {"y", BF}}, F32, F32},
        {"the two fp8 kinds", a * b, {{"x", E4}, {"y", E5}}, BF, BF},
        {"fp8 with fp16", a * b, {{"x", E4}, {"y", F16}}, F16, F16},
        {"fp8 with bf16", a - b, {{"x", E5}, {"y", BF}}, BF, BF},
        {"fp8 pointwise", a.exp(), {{"x", E4}}, E4, BF},
        {"argmin ignores a preset output", a.argmin({0}).withOutputDType(F16), {{"x", F16}}, U32, F32},
        {"int comparison", a < b, {{"x", I32}, {"y", I32}}, B, F32},
        {"bool logic", a.logicalAnd(b), {{"x", B}, {"y", B}}, B, B},
        {"float comparison", a == b, {{"x", BF}, {"y", BF}}, B, BF},
        {"where takes the tensor branch", Expression::where(a < b, a, Expression(0.0)), {{"x", F16}, {"y", F16}}, F16,
         F16},
        {"where of two constants", Expression::where(a < b, Expression(1.0), Expression(0.0)),
         {{"x", F16}, {"y", F16}}, F32, F32},
        {"broadcast keeps int64", a.broadcastTo({4, 3}), {{"x", I64}}, I64, I64},
        {"offset subtraction", a - b, {{"x", U32}, {"y", U32}}, U32, U32},
        {"reduction computes fp32", a.reduce_sum({0}), {{"x", F16}}, F32, F32},
        {"fp8 matmul computes fp32", Expression::matmul(a, b), {{"x", E4}, {"y", F16}}, F16, F32},
        {"fp8 convolution computes fp32", Expression::conv2d(a, b, {}), {{"x", E5}, {"y", E5}}, E5, F32},
        {"tf32 convolution request kept", Expression::conv2d(a, b, {}, DataType::TF32), {{"x", F32}, {"y", F32}}, F32,
         DataType::TF32},
        {"embedding takes the weights", Expression::embeddingLookup(a, b), {{"x", U32}, {"y", BF}}, BF, BF},
        {"arg scan", a.scanWithIndices(ScanOp::Max, -1, true).second, {{"x", F16}}, U32, U32},
        {"segmented reduction", a.segmentedReduceMean(offsets), {{"x", BF}, {"o", U64}}, BF, BF},
        {"reshape of int", a.reshape({6}), {{"x", I32}}, I32, I32},
        {"cast", a.cast(F16), {{"x", F32}}, F16, F16},
        {"rmsnorm", Expression::rmsNorm(a, b, 8, 1e-5), {{"x", BF}, {"y", BF}}, BF, F32},
    };
    for (const Case &c : cases) {
        // Adds the row's label to a failure message, as the rows share the same assertions.
        SCOPED_TRACE(c.label);
        const PhysicalExpression p = resolved(c.e, c.types);
        const ExprNode &r = rootOf(p);
        EXPECT_EQ(r.output_dtype, c.output);
        EXPECT_EQ(r.compute_dtype, c.compute);
        EXPECT_EQ(r.backward_output_dtype, c.output);
        // The root alone could be right while an operand was left unresolved, so all four optional
        // types must be set on every node of the list.
        for (const ExprNode &n : p.nodes)
            EXPECT_TRUE(n.output_dtype && n.compute_dtype && n.backward_output_dtype && n.backward_compute_dtype);
    }
}

// An input node carries the dtype of the bound tensor apart from the dtype of the value it yields,
// and the two may differ.
TEST(NodeDTypeResolution, InputNodes) {
    const PhysicalExpression integer = resolved(x().reshape({4}), {{"x", I32}});
    EXPECT_EQ(first(integer, ExprOp::IN).input_tensor_dtype, I32);
    EXPECT_EQ(first(integer, ExprOp::IN).compute_dtype, I32);

    // The input itself asks for fp32 while the bound tensor is fp16: the tensor type stays fp16,
    // and the value and its computation become fp32.
    const PhysicalExpression widened = resolved(Expression::input("x", std::nullopt, F32).exp(), {{"x", F16}});
    EXPECT_EQ(first(widened, ExprOp::IN).input_tensor_dtype, F16);
    EXPECT_EQ(first(widened, ExprOp::IN).output_dtype, F32);
    EXPECT_EQ(first(widened, ExprOp::IN).compute_dtype, F32);

    // An fp8 leaf follows the same rule as an fp8 pointwise node and computes in bf16.
    const PhysicalExpression fp8 = resolved(x().exp(), {{"x", E4}});
    EXPECT_EQ(first(fp8, ExprOp::IN).compute_dtype, BF);
}

TEST(NodeDTypeResolution, OutputPrecisionIsPulledBackThroughTheChain) {
    // fp16 pointwise nodes feeding an fp32 output compute in fp32 and keep their fp16 values.
    const Expression a = x();
    // Only the outer negation asks for fp32; the multiplication and the exponential below it have
    // to learn of it from their consumer.
    const PhysicalExpression chain = resolved((-(a.exp() * a)).withOutputDType(F32), {{"x", F16}});
    EXPECT_EQ(first(chain, ExprOp::EXP).output_dtype, F16);
    EXPECT_EQ(first(chain, ExprOp::EXP).compute_dtype, F32);
    EXPECT_EQ(first(chain, ExprOp::MUL).compute_dtype, F32);
    EXPECT_EQ(first(chain, ExprOp::IN).compute_dtype, F16);  // leaves are not raised

    // A cast bounds the raise.
    const PhysicalExpression cast = resolved((-a.exp().cast(F16)).withOutputDType(F32), {{"x", F16}});
    // The negation is raised by its own fp32 output, but the request ends at the cast, so the cast
    // and the exponential beneath it both stay in fp16.
    EXPECT_EQ(first(cast, ExprOp::NEG).compute_dtype, F32);
    EXPECT_EQ(first(cast, ExprOp::CAST).compute_dtype, F16);
    EXPECT_EQ(first(cast, ExprOp::EXP).compute_dtype, F16);

    // A reduction passes on only its input's own type.
    const PhysicalExpression reduced = resolved(a.exp().reduce_sum({0}), {{"x", F16}});
    EXPECT_EQ(first(reduced, ExprOp::RSUM).compute_dtype, F32);
    // The sum computes in fp32 by its own rule, yet the exponential feeding it sees only a demand
    // for fp16.
    EXPECT_EQ(first(reduced, ExprOp::EXP).compute_dtype, F16);

    // An explicit compute type never changes.
    const PhysicalExpression explicitCompute =
        resolved((-a.exp().withComputeDType(F16)).withOutputDType(F32), {{"x", F16}});
    // The fp32 output would otherwise raise this node, as it did in the first chain.
    EXPECT_EQ(first(explicitCompute, ExprOp::EXP).compute_dtype, F16);

    // An index scan feeding a float output keeps its integer compute type.
    const Expression indices = a.cast(U32).scan(ScanOp::Sum, -1, true);
    // The scan supplies positions, not values, so the fp32 demand on the gather raises the gather
    // alone and the scan goes on in uint32.
    const PhysicalExpression taken = resolved(Expression::takeAlongAxis(a, indices, -1).withOutputDType(F32), {{"x", F16}});
    EXPECT_EQ(first(taken, ExprOp::SCAN).compute_dtype, U32);
    EXPECT_EQ(first(taken, ExprOp::TAKE_ALONG_AXIS).compute_dtype, F32);

    // Several outputs: each raises its own producers.
    PhysicalOutputs outputs = Expression::outputs({{"wide", a.exp().withOutputDType(F32)}, {"narrow", -a}}).physicalOutputs();
    // Both outputs read the same input `x`, so a single slot is enough.
    resolveOutputsDTypesInPlace(outputs, {F16});
    EXPECT_EQ(first(*outputs.expression, ExprOp::EXP).compute_dtype, F32);
    // The fp32 demand of the output "wide" must not spill over to its neighbour, which shares only
    // the input with it.
    EXPECT_EQ(first(*outputs.expression, ExprOp::NEG).compute_dtype, F16);
}

TEST(NodeDTypeResolution, Refusals) {
    const Expression a = x();
    const Expression b = y();
    // The returned closure copies the expression and the map, so it can run after the arguments of
    // `resolve` are gone. The expression is built while the table is being filled, outside the
    // closure, so what the closure can throw comes from lowering or resolution and not from a
    // builder.
    const auto resolve = [](Expression e, std::map<std::string, DataType> t) { return [=] { resolved(e, t); }; };
    // The builder accepts uint64 as the output of an index scan; the refusal comes only when the
    // types are resolved.
    const Expression argScan = a.scanWithIndices(ScanOp::Max, -1, true).second.withOutputDType(U64);
    expectRefusals({
        {"fp64 input", resolve(a.exp(), {{"x", DataType::FP64}}), Thrown::Runtime,
         "Unsupported input dtype in resolveExpressionDTypesInPlace: fp64"},
        {"where condition", resolve(Expression::where(a, b, b), {{"x", F32}, {"y", F32}}), Thrown::Runtime,
         "Where condition must have BOOLEAN dtype, received: fp32"},
        {"arg scan output", resolve(argScan, {{"x", F16}}), Thrown::Runtime,
         "Expression arg scan output dtype must be UINT32."},
        {"scan output", resolve(a.scan(ScanOp::Sum, -1, true).withOutputDType(F32), {{"x", F16}}), Thrown::Runtime,
         "Expression scan currently requires output dtype to match input dtype."},
        {"broadcast changes type", resolve(a.broadcastTo({2}).withOutputDType(F32), {{"x", F16}}), Thrown::Runtime,
         "BROADCAST_TO preserves dtype; use CAST as a separate operation for dtype conversion."},
        {"fp8 matmul bf16 compute", resolve(Expression::matmul(a, b, false, false, BF), {{"x", E4}, {"y", E4}}),
         Thrown::Runtime, "FP8 MATMUL/GEMM storage requires FP32 compute; requested bf16."},
        {"take indices", resolve(a.takeAlongAxis(b, -1), {{"x", F16}, {"y", I32}}), Thrown::Runtime,
         "take_along_axis indices must have UINT32 or UINT64 dtype, received: int32"},
        {"segmented offsets", resolve(a.segmentedReduceSum(b), {{"x", F16}, {"y", I64}}), Thrown::Runtime,
         "segmented-reduction offsets must have UINT32 or UINT64 dtype, received: int64"},
        {"softmax fp8", resolve(a.softmax(CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL), {{"x", E5}}),
         Thrown::InvalidArgument, "Softmax does not accept FP8 input storage. Cast to FP16, BF16, or FP32 before Softmax."},
        {"dense reduction output", resolve(a.reduce_max({}).withOutputDType(I32), {{"x", F16}}), Thrown::Runtime,
         "Dense floating-point reduction requested unsupported output dtype: int32"},
        {"comparison input", resolve(a < b, {{"x", F16}, {"y", DataType::FP64}}), Thrown::Runtime,
         "Unsupported input dtype in resolveExpressionDTypesInPlace: fp64"},
    });

    PhysicalExpression p = a.exp().expression();
    // `x` needs slot 0, and the vector of slot dtypes is empty.
    EXPECT_THROW(resolveExpressionDTypesInPlace(p, {}), std::runtime_error);  // slot out of range
    // The expression has far fewer nodes than this, so the index lies past the end of the list.
    p.output_node = 99;
    expectRefusals({
        {"output node", [&] { resolveExpressionDTypesInPlace(p, {F16}); }, Thrown::Runtime,
         "resolveExpressionDTypesInPlace requires a valid output_node."},
        {"outputs without expression", [] {
             // Default construction leaves the shared expression pointer null, which has to be
             // reported before it is followed.
             PhysicalOutputs none;
             resolveOutputsDTypesInPlace(none, {});
         },
         Thrown::Runtime, "resolveOutputsDTypesInPlace requires non-null outputs.expr."},
    });
}

TEST(NodeDTypeResolution, QueriesOfResolvedTypes) {
    // The reshape only passes a value on, so the query walks from it towards its source and
    // reports the dtype found there, here the fp16 of `x`.
    const PhysicalExpression p = resolved(x().transpose().reshape({6}), {{"x", F16}});
    EXPECT_EQ(materializedValueStorageDType(p, p.output_node), F16);

    PhysicalExpression broken = p;
    // Cutting the root's operand leaves the walk with nowhere to go.
    broken.nodes[p.output_node].lhs = kNoExprNode;
    PhysicalExpression cyclic = p;
    // Node 0 becomes a reshape of the root, which closes a loop. This relies on node 0 lying on
    // the path that the query walks from the root.
    cyclic.nodes[0].op = ExprOp::RESHAPE;
    cyclic.nodes[0].lhs = p.output_node;
    // Only the operation is set here; the optional dtypes are still unset, as on a node that was
    // never resolved.
    ExprNode empty;
    empty.op = ExprOp::ADD;
    expectRefusals({
        {"query range", [&] { materializedValueStorageDType(p, 9); }, Thrown::Runtime,
         "Materialized value dtype query node index out of range."},
        {"missing source", [&] { materializedValueStorageDType(broken, broken.output_node); }, Thrown::Runtime,
         "Materialized value dtype passthrough node is missing its source."},
        {"cycle", [&] { materializedValueStorageDType(cyclic, cyclic.output_node); }, Thrown::Runtime,
         "Materialized value dtype query encountered a cycle."},
        {"output", [&] { requireNodeOutputDType(empty); }, Thrown::Runtime,
         "Fused stage node is missing resolved output_dtype."},
        {"input", [&] { requireNodeInputTensorDType(empty); }, Thrown::Runtime,
         "Fused stage INPUT node is missing resolved input_tensor_dtype."},
        {"compute", [&] { emittedScalarNodeValueDType(empty); }, Thrown::Runtime,
         "Fused stage node is missing resolved compute_dtype."},
        {"size fp64", [] { dataTypeSizeBytes(DataType::FP64); }, Thrown::Runtime, "Unsupported dtype in dataTypeSizeBytes."},
        {"size tf32", [] { dataTypeSizeBytes(DataType::TF32); }, Thrown::Runtime, "Unsupported dtype in dataTypeSizeBytes."},
        {"input storage int", [] { toSupportedInputDType(ExprOp::ADD, I32); }, Thrown::Runtime,
         "Unsupported dtype in toSupportedInputDType."},
        {"input storage softmax", [] { toSupportedInputDType(ExprOp::SOFTMAX, E4); }, Thrown::InvalidArgument,
         "Softmax does not accept FP8 input storage. Cast to FP16, BF16, or FP32 before Softmax."},
    });
    EXPECT_EQ(emittedScalarNodeValueDType(first(p, ExprOp::IN)), F16);
    EXPECT_EQ(dataTypeSizeBytes(BF), 2u);
    EXPECT_EQ(dataTypeSizeBytes(U64), 8u);
    EXPECT_EQ(dataTypeSizeBytes(E5), 1u);
    // Integer and boolean storage passes through unchanged for these operations, whereas int32 for
    // an addition is refused in the table above.
    EXPECT_EQ(toSupportedInputDType(ExprOp::SUB, U64), U64);
    EXPECT_EQ(toSupportedInputDType(ExprOp::BROADCAST_TO, B), B);
}

}  // namespace
}  // namespace VexaBuilderTest
