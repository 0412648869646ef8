// The emitter's spelling table: type names and sizes per element type, lane access, fp8 packs,
// the shared tile, the prelude, and the scalar and two-lane operation spellings that the table
// tests of the emitted kernels cannot tell apart by their results.
#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/Vector2OperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/VectorNodeDefinitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Walks one table through all the type lookups. An empty string in a row means that the lookup
// must throw, and the message must end with the type's name.
TEST(EmitterSpelling, TypeTableCoversEveryStoredTypeAndRefusesTheOthers) {
    struct Row {
        DataType dtype;
        const char *scalar;
        uint32_t bytes;
        const char *vector2;  // "" when refused
        const char *pack;
    };
    // Where a pack exists it fills four bytes: two lanes of a 2-byte type or four lanes of an fp8
    // type. FP32 has a two-lane type but no pack, and the integer types and BOOLEAN have neither.
    const std::vector<Row> rows = {
        {DataType::FP16, "half", 2, "half2", "half2"},
        {DataType::FP32, "float", 4, "float2", ""},
        {DataType::INT8, "signed char", 1, "", ""},
        {DataType::INT16, "short", 2, "", ""},
        {DataType::INT32, "int", 4, "", ""},
        {DataType::INT64, "long long", 8, "", ""},
        {DataType::UINT8, "unsigned char", 1, "", ""},
        {DataType::UINT16, "unsigned short", 2, "", ""},
        {DataType::UINT32, "unsigned int", 4, "", ""},
        {DataType::UINT64, "unsigned long long", 8, "", ""},
        {DataType::BOOLEAN, "unsigned char", 1, "", ""},
        {DataType::FP8_E4M3, "__nv_fp8_e4m3", 1, "__nv_fp8x2_e4m3", "__nv_fp8x4_e4m3"},
        {DataType::FP8_E5M2, "__nv_fp8_e5m2", 1, "__nv_fp8x2_e5m2", "__nv_fp8x4_e5m2"},
        {DataType::BF16, "__nv_bfloat16", 2, "__nv_bfloat162", "__nv_bfloat162"},
    };
    for (const Row &row : rows) {
        const std::string name = TensorDescriptor::getElementTypeName(row.dtype);
        EXPECT_EQ(scalarStorageType(row.dtype), row.scalar) << name;
        // Two separate functions report the storage size, so both are held to the same column and
        // cannot drift apart.
        EXPECT_EQ(dataTypeStorageBytes(row.dtype), row.bytes) << name;
        EXPECT_EQ(scalarStorageTypeSizeBytes(row.dtype), row.bytes) << name;
        // Tests the first character, so an empty string takes the branch that expects a refusal.
        if (*row.vector2 != '\0')
            EXPECT_EQ(transposeVector2StorageType(row.dtype), row.vector2);
        else
            EXPECT_EQ(thrownText([&] { transposeVector2StorageType(row.dtype); }),
                      "Unsupported transpose vector2 dtype: " + name);
        if (*row.pack != '\0')
            EXPECT_EQ(transposePackType(row.dtype), row.pack);
        else
            EXPECT_EQ(thrownText([&] { transposePackType(row.dtype); }), "Unsupported transpose pack dtype: " + name);
    }
    // These types have no storage spelling. Each of the three lookups refuses them with its own
    // wording, which tells a reader of the message which lookup was called.
    for (DataType unstored : {DataType::FP64, DataType::TF32}) {
        const std::string name = TensorDescriptor::getElementTypeName(unstored);
        EXPECT_EQ(thrownText([&] { scalarStorageType(unstored); }),
                  "Unsupported scalar storage dtype in fused stage emitter: " + name);
        EXPECT_EQ(thrownText([&] { dataTypeStorageBytes(unstored); }), "Unsupported dtype in dataTypeStorageBytes: " + name);
        EXPECT_EQ(thrownText([&] { scalarStorageTypeSizeBytes(unstored); }),
                  "Unsupported scalar storage dtype size in transpose emitter: " + name);
    }
}

TEST(EmitterSpelling, LiteralsAndLaneAccess) {
    // A whole number printed without an exponent needs the added ".0", because 100000000f is not a
    // valid C++ literal. From 1e9 the exponent form is used, and that is already a floating
    // literal.
    EXPECT_EQ(emitScalarFpLiteral(100000000.0), "100000000.0f");
    EXPECT_EQ(emitScalarFpLiteral(1e9), "1e+09f");
    // A finite double beyond the float range turns into infinity, written through its bit pattern.
    // The negative form is wrapped in parentheses, so its minus sign cannot join a preceding one.
    EXPECT_EQ(emitScalarFpLiteral(1e300), "__int_as_float(0x7f800000)") << "beyond the float range";
    EXPECT_EQ(emitScalarFpLiteral(-1e300), "(-__int_as_float(0x7f800000))");
    EXPECT_EQ(emitFloatArrayLiteral({}), "{}");
    EXPECT_EQ(emitFloatArrayLiteral({1.0, 0.25}), "{1.0f, 0.25f}");

    // When the chunk is a float4 and the element is FP32, the lane text is turned into a member
    // name, 2 becoming z. It must therefore be a number from 0 to 3: 4 is out of range, and a
    // variable name such as "lane" cannot be converted at all.
    EXPECT_EQ(emitChunkLaneReadExpr("c", "float4", DataType::FP32, "2", ""), "c.z");
    EXPECT_EQ(thrownText([&] { emitChunkLaneReadExpr("c", "float4", DataType::FP32, "4", ""); }),
              "float4 lane out of range.");
    EXPECT_THROW(emitChunkLaneReadExpr("c", "float4", DataType::FP32, "lane", ""), std::invalid_argument);
    // For other element types the chunk is reinterpreted as an array and subscripted, so here a
    // lane known only at run time is allowed.
    EXPECT_EQ(emitChunkLaneReadExpr("c", "float4", DataType::FP16, "lane", ""),
              "reinterpret_cast<const half*>(&c)[lane]");
    // A non-empty last argument names an array to index directly, and the chunk variable is then
    // left out of the text.
    EXPECT_EQ(emitChunkLaneReadExpr("c", "unsigned int", DataType::BF16, "1", "d"), "d[1]");
    // Writes follow the same choice as reads: a member for float lanes, a reinterpreted subscript
    // for other types, and the named array when one is given. The result is a whole statement with
    // its indent and newline.
    EXPECT_EQ(emitChunkLaneWriteStmt("c", "float4", DataType::FP32, 3, "v", "  ", ""), "  c.w = v;\n");
    EXPECT_EQ(emitChunkLaneWriteStmt("c", "unsigned long long", DataType::INT16, 1, "v", "", ""),
              "reinterpret_cast<short*>(&c)[1] = v;\n");
    EXPECT_EQ(emitChunkLaneWriteStmt("c", "float4", DataType::UINT8, 5, "v", "", "p"), "p[5] = v;\n");

    // Lane 1 is the y member. The emitted lambda puts the raw byte into the storage field of a
    // fresh fp8 value, so the bits are carried over unchanged instead of being converted as a
    // number.
    EXPECT_EQ(emitFp8PackLaneMemberExpr("pk", 1, DataType::FP8_E5M2),
              "([](unsigned char raw) { __nv_fp8_e5m2 v; v.__x = static_cast<__nv_fp8_storage_t>(raw); return v; })"
              "((pk).y)");
    // A pack has four lanes, 0 to 3, and only fp8 types are accepted; the two refusals have
    // separate messages.
    EXPECT_EQ(thrownText([&] { emitFp8PackLaneMemberExpr("pk", 4, DataType::FP8_E4M3); }), "Unsupported fp8 pack lane: 4");
    EXPECT_EQ(thrownText([&] { emitFp8PackLaneMemberExpr("pk", 0, DataType::FP16); }),
              "Unsupported fp8 pack lane dtype: fp16");

    // The given text becomes the second extent only, while the row count stays TILE_DIM. Only the
    // ending is compared, so whatever is emitted ahead of the declaration is left open.
    std::ostringstream tile;
    emitSharedTransposeTileDeclaration(tile, "TILE_DIM + 1");
    EXPECT_THAT(tile.str(), ::testing::EndsWith("\n  __shared__ unsigned int tile[TILE_DIM][TILE_DIM + 1];\n"));
}

TEST(EmitterSpelling, PreludeHoldsWhatTheTypesAndOperationsNeed) {
    // Builds an expression from bare nodes and returns the prelude emitted for it. The nodes need
    // no operands, since these cases depend only on their types and operations.
    const auto prelude = [](std::vector<ExprNode> nodes) {
        PhysicalExpression expr;
        expr.nodes = std::move(nodes);
        std::ostringstream out;
        emitRequiredHeaders(out, expr);
        return out.str();
    };
    // Sets the three type fields separately, with nullopt for unset, so a case can show which
    // field makes a header necessary.
    const auto node = [](ExprOp op, std::optional<DataType> in, std::optional<DataType> out, std::optional<DataType> compute) {
        ExprNode n;
        n.op = op;
        n.input_tensor_dtype = in;
        n.output_dtype = out;
        n.compute_dtype = compute;
        return n;
    };
    EXPECT_EQ(prelude({}), "");
    EXPECT_EQ(prelude({node(ExprOp::ADD, std::nullopt, DataType::FP32, DataType::FP32)}), "");
    // The stored type alone is enough to require the bf16 header, even when the computation is in
    // FP32.
    EXPECT_EQ(prelude({node(ExprOp::ADD, std::nullopt, DataType::BF16, DataType::FP32)}), "#include <cuda_bf16.h>\n");
    // Here the fp8 type appears only as the compute type. It brings in the fp16 header ahead of
    // the fp8 one, and conversion helpers for E5M2 only.
    const std::string e5m2 = prelude({node(ExprOp::ADD, std::nullopt, DataType::FP32, DataType::FP8_E5M2)});
    EXPECT_THAT(e5m2, ::testing::StartsWith("#include <cuda_fp16.h>\n#include <cuda_fp8.h>\n\n"));
    EXPECT_THAT(e5m2, ::testing::HasSubstr("vexa_to_fp8x2_e5m2_nosat(float2 value)"));
    EXPECT_THAT(e5m2, ::testing::HasSubstr("__NV_NOSAT, __NV_E5M2"));
    EXPECT_THAT(e5m2, ::testing::Not(::testing::HasSubstr("e4m3")));
    // The types are spread over the input, output and compute fields of two nodes, so the prelude
    // has to collect them from all nodes before writing.
    const std::string both = prelude({node(ExprOp::IN, DataType::FP8_E4M3, DataType::BF16, std::nullopt),
                                      node(ExprOp::DIGAMMA, std::nullopt, DataType::FP8_E5M2, DataType::FP32)});
    EXPECT_THAT(both, ::testing::StartsWith("#include <cuda_fp16.h>\n#include <cuda_bf16.h>\n#include <cuda_fp8.h>\n"));
    // The order of the helpers is fixed, E4M3 before E5M2. E4M3 has no infinity, so its conversion
    // saturates to the largest finite value, while the E5M2 one does not saturate.
    EXPECT_LT(both.find("vexa_to_fp8_e4m3_satfinite"), both.find("vexa_to_fp8_e5m2_nosat"));
    EXPECT_THAT(both, ::testing::HasSubstr("__NV_SATFINITE, __NV_E4M3"));
    // This helper is needed because of the operation, not because of a type.
    EXPECT_THAT(both, ::testing::HasSubstr("__device__ __forceinline__ float vexa_digammaf(float x) {"));
}

TEST(EmitterSpelling, ScalarCasts) {
    struct Case {
        DataType from, to;
        const char *text;
    };
    // A cast to the same type returns the text untouched, even for FP64, which has no other cast.
    // Narrow floats pass through float on the way to another type. A cast to BOOLEAN compares with
    // zero instead of truncating, so 0.5 becomes true.
    const std::vector<Case> cases = {
        {DataType::FP64, DataType::FP64, "v"},
        {DataType::INT32, DataType::FP32, "float(v)"},
        {DataType::FP16, DataType::INT8, "static_cast<signed char>(float(v))"},
        {DataType::BOOLEAN, DataType::INT32, "static_cast<int>((v) ? 1 : 0)"},
        {DataType::BF16, DataType::BOOLEAN, "((float(v)) != 0.0f)"},
        {DataType::FP32, DataType::BOOLEAN, "((v) != 0.0f)"},
        {DataType::BOOLEAN, DataType::FP32, "(v ? 1.0f : 0.0f)"},
        {DataType::BF16, DataType::FP16, "half(float(v))"},
        {DataType::FP8_E4M3, DataType::BF16, "__nv_bfloat16(float(v))"},
        {DataType::FP16, DataType::FP8_E4M3, "vexa_to_fp8_e4m3_satfinite(float(v))"},
        {DataType::FP32, DataType::FP8_E5M2, "vexa_to_fp8_e5m2_nosat(v)"},
        {DataType::UINT16, DataType::INT64, "static_cast<long long>(v)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(castScalarExpr("v", c.from, c.to), c.text);
    // Pairs without a direct spelling are refused by name, including INT32 to FP16 and BOOLEAN to
    // fp8. The last case reaches an integer target from an unsupported source, and that path has
    // its own wording.
    EXPECT_EQ(thrownText([] { castScalarExpr("v", DataType::FP64, DataType::FP32); }),
              "Unsupported scalar cast in fused stage emitter from fp64 to fp32");
    EXPECT_EQ(thrownText([] { castScalarExpr("v", DataType::INT32, DataType::FP16); }),
              "Unsupported scalar cast in fused stage emitter from int32 to fp16");
    EXPECT_EQ(thrownText([] { castScalarExpr("v", DataType::BOOLEAN, DataType::FP8_E4M3); }),
              "Unsupported scalar cast in fused stage emitter from bool to fp8_e4m3");
    EXPECT_EQ(thrownText([] { castScalarExpr("v", DataType::TF32, DataType::INT32); }),
              "Unsupported scalar integral cast in fused stage emitter from tf32 to int32");
}

TEST(EmitterSpelling, ScalarOperationForms) {
    // FP16 has a native tanh, while BF16 widens to float, calls the float function and narrows the
    // result. FP16 takes the same detour for operations such as ABS and EXPM1.
    EXPECT_EQ(emitUnaryComputeExpr(ExprOp::TANH, "x", DataType::FP16), "htanh(x)");
    EXPECT_EQ(emitUnaryComputeExpr(ExprOp::TANH, "x", DataType::BF16), "__nv_bfloat16(tanhf(float(x)))");
    EXPECT_EQ(emitUnaryComputeExpr(ExprOp::ABS, "x", DataType::FP16), "half(fabsf(float(x)))");
    EXPECT_EQ(emitUnaryComputeExpr(ExprOp::EXPM1, "x", DataType::FP16), "half(expm1f(float(x)))");
    // CAST adds no conversion in this function; the operand text comes back as it is.
    EXPECT_EQ(emitUnaryComputeExpr(ExprOp::CAST, "x", DataType::INT8), "x");
    EXPECT_EQ(emitUnaryComputeExpr(ExprOp::LNOT, "x", DataType::BOOLEAN), "(!x)");
    // Narrow operands are widened for the comparison, but the result is left as a truth value and
    // not converted back to FP16.
    EXPECT_EQ(emitBinaryComputeExpr(ExprOp::LT, "a", "b", DataType::FP16), "(float(a) < float(b))");
    EXPECT_EQ(emitBinaryComputeExpr(ExprOp::LOR, "a", "b", DataType::BOOLEAN), "(a || b)");
    // The mask is the share of the gradient that goes to b: 1 where b is the smaller operand, 0
    // where a is, and 0.5 on a tie. If either operand is NaN, both comparisons fail and the result
    // is also 0.5.
    EXPECT_EQ(emitBinaryComputeExpr(ExprOp::MIN_GR, "a", "b", DataType::FP32),
              "((a > b) ? 1.0f : ((a < b) ? 0.0f : 0.5f))");
    // Integers stay integers (wrapping in the unsigned type of their width).
    EXPECT_EQ(emitBinaryComputeExpr(ExprOp::ADD, "a", "b", DataType::UINT32),
              "static_cast<unsigned int>(static_cast<unsigned int>(a) + static_cast<unsigned int>(b))");
    // The operands are compared as integers. Through float, neighbours such as 16777216 and
    // 16777217 would become equal.
    EXPECT_EQ(emitBinaryComputeExpr(ExprOp::LT, "a", "b", DataType::INT64), "(a < b)");
    // Operations of another shape, such as the three-operand WHERE or MATMUL, are refused by the
    // unary and binary emitters.
    EXPECT_EQ(thrownText([] { emitUnaryComputeExpr(ExprOp::WHERE, "x", DataType::FP32); }),
              "Unsupported unary op in fused stage emitter.");
    EXPECT_EQ(thrownText([] { emitBinaryComputeExpr(ExprOp::MATMUL, "a", "b", DataType::FP32); }),
              "Unsupported binary op in fused stage emitter.");
    // SIN itself is supported, so the failure comes from casting the FP64 operand to float, and
    // the message is that of the cast.
    EXPECT_EQ(thrownText([] { emitUnaryComputeExpr(ExprOp::SIN, "x", DataType::FP64); }),
              "Unsupported scalar cast in fused stage emitter from fp64 to fp32");
    EXPECT_EQ(emitWhereComputeExpr("c", "a", "b"), "(c ? a : b)");
}

TEST(EmitterSpelling, TwoLaneConversionsLiteralsAndOperations) {
    // Conversions between two different narrow pair types go through float2, then round to the
    // nearest value of the target.
    EXPECT_EQ(vector_compute_conversion("__nv_fp8x2_e4m3", "x", DataType::BF16),
              "__float22bfloat162_rn(static_cast<float2>(x))");
    EXPECT_EQ(vector_compute_conversion("__nv_bfloat162", "x", DataType::FP16),
              "__float22half2_rn(__bfloat1622float2(x))");
    // Storing to fp8 calls a helper that the prelude defines, so the kernel text must include the
    // prelude for that type.
    EXPECT_EQ(vector_storage_conversion("__nv_fp8x2_e5m2", "x", DataType::FP16),
              "vexa_to_fp8x2_e5m2_nosat(__half22float2(x))");
    // When the storage and compute types agree, no conversion text is added. FP32 is refused here
    // because float2 values have their own function, checked next.
    EXPECT_EQ(vector_storage_conversion("half2", "x", DataType::FP16), "x");
    EXPECT_EQ(thrownText([] { vector_storage_conversion("half2", "x", DataType::FP32); }),
              "Unsupported vector compute dtype in vector_storage_conversion: fp32");
    EXPECT_EQ(float2_storage_conversion("__nv_fp8x2_e5m2", "x"), "vexa_to_fp8x2_e5m2_nosat(x)");
    EXPECT_EQ(thrownText([] { float2_storage_conversion("ushort2", "x"); }),
              "Unsupported vector storage dtype in float2_storage_conversion: ushort2");
    EXPECT_EQ(thrownText([] { vector_compute_conversion("float2", "x", DataType::FP16); }),
              "Unsupported vector storage dtype in vector_compute_conversion: float2");
    // An fp8 compute type gets its literal as a half2: pairs of fp8 values are computed in half
    // precision. BF16 builds its pair straight from two floats.
    EXPECT_EQ(emitVector2ScalarLiteral(2.0, DataType::FP8_E5M2), "__halves2half2(__float2half_rn(2.0f), __float2half_rn(2.0f))");
    EXPECT_EQ(emitVector2ScalarLiteral(0.5, DataType::BF16), "__floats2bfloat162_rn(0.5f, 0.5f)");
    EXPECT_EQ(thrownText([] { emitVector2ScalarLiteral(1.0, DataType::FP32); }),
              "Unsupported dtype in emitVector2ScalarLiteral.");
    // CUDA defines no arithmetic operators for float2, so the operation is spelled out lane by
    // lane.
    EXPECT_EQ(emitFloat2Binary("*", "a", "b"), "make_float2(a.x * b.x, a.y * b.y)");

    // No type is passed, because CUDA overloads __hadd2 for both half2 and __nv_bfloat162.
    EXPECT_EQ(emitVector2Add("a", "b"), "__hadd2(a, b)");
    EXPECT_EQ(emitVector2Pow("a", "b", DataType::FP16), "__floats2half2_rn( powf(a.x, b.x), powf(a.y, b.y) )");
    // Without a two-lane intrinsic, each lane is widened, computed in float and packed again. TANH
    // on FP16 has such an intrinsic and uses it on the whole pair.
    EXPECT_EQ(emitVector2Unary(ExprOp::CEIL, "v", DataType::BF16),
              "__floats2bfloat162_rn(ceilf(float(v.x)), ceilf(float(v.y)))");
    EXPECT_EQ(emitVector2Unary(ExprOp::CEIL, "v", DataType::FP16),
              "__floats2half2_rn(ceilf(float(half(v.x))), ceilf(float(half(v.y))))");
    EXPECT_EQ(emitVector2Unary(ExprOp::TANH, "v", DataType::FP16), "h2tanh(v)");
    // MAX_GR turns the comparisons of MIN_GR around, so the mask is still the share of b. Lanes a
    // = (1, 4) and b = (2, 4) give (1, 0.5).
    EXPECT_EQ(emitVector2MinMaxGradMask(ExprOp::MAX_GR, "a", "b", DataType::BF16),
              "__floats2bfloat162_rn(((a.x < b.x) ? 1.0f : ((a.x > b.x) ? 0.0f : 0.5f)), "
              "((a.y < b.y) ? 1.0f : ((a.y > b.y) ? 0.0f : 0.5f)))");
    // MIN is the operation and not its gradient mask, so it must not slip through to one of the
    // two mask forms.
    EXPECT_EQ(thrownText([] { emitFloat2MinMaxGradMask(ExprOp::MIN, "a", "b"); }),
              "Unsupported min/max grad mask op in float2 vector emitter.");
    // Joins two separately loaded scalars into one pair. half to bf16 must round through float,
    // while fp8 to half is a plain cast, as half holds every fp8 value exactly.
    EXPECT_EQ(emitVector2BroadcastPackLoad("half", "lo", "hi", DataType::BF16),
              "__floats2bfloat162_rn(float(lo), float(hi))");
    EXPECT_EQ(emitVector2BroadcastPackLoad("__nv_fp8_e4m3", "lo", "hi", DataType::FP16),
              "__halves2half2(static_cast<half>(lo), static_cast<half>(hi))");
    EXPECT_EQ(thrownText([] { emitVector2BroadcastPackLoad("float", "lo", "hi", DataType::FP16); }),
              "Unsupported scalar storage dtype in emitVector2BroadcastPackLoad: float");
    // Reads both lanes with a single load, so in0 + off has to meet the four-byte alignment of
    // half2.
    EXPECT_EQ(emitVector2BroadcastNativeLoad("half2", "in0", "off", DataType::FP16),
              "reinterpret_cast<const half2*>(in0 + off)[0]");

    VexaTest::StageBuilder builder;
    // A runtime scalar lives in a buffer of its own type, so element 0 is read through a float
    // pointer, narrowed, and repeated in both lanes.
    const uint32_t s = builder.input("s", DataType::FP32, NamedInput::Kind::TENSOR_RUNTIME_SCALAR);
    EXPECT_EQ(emitVector2RuntimeScalarValue(builder.stage.expr, builder.stage.expr.nodes[s], DataType::FP16),
              "__halves2half2(half(reinterpret_cast<const float*>(in0)[0]), half(reinterpret_cast<const float*>(in0)[0]))");
    EXPECT_EQ(thrownText([&] { emitVector2RuntimeScalarValue(builder.stage.expr, builder.stage.expr.nodes[s], DataType::FP32); }),
              "Unsupported vector runtime-scalar compute dtype.");
}

// Emits the same three-node chain of input, TANH and CAST through the float2, scalar and two-lane
// emitters, which differ in the operations they accept.
TEST(EmitterSpelling, WholeGraphDefinitionForms) {
    VexaTest::StageBuilder builder;
    const uint32_t x = builder.input("x", DataType::FP16);
    const uint32_t t = builder.op(ExprOp::TANH, x, kNoExprNode, DataType::FP16);
    // The cast is declared as no output; it is there so that the emitters, which walk the whole
    // graph, come to a third node.
    const uint32_t c = builder.op(ExprOp::CAST, t, kNoExprNode, DataType::FP16);
    (void)c;
    const PhysicalExpression &expr = builder.stage.expr;
    // Supplies the load text for an input slot in the stored type; the emitters wrap it in
    // whatever conversion the compute type needs.
    const NodeInputLoad load = [](uint32_t slot) { return "in" + std::to_string(slot) + "[i]"; };
    std::ostringstream pairs;
    EXPECT_EQ(thrownText([&] { emitFloat2NodeDefinitionsForSuffix(pairs, expr, "half2", "_p", "  ", load, {}); }),
              "Unsupported op in float2 fused transpose emitter: 21");
    // Definitions are written while the graph is walked, so the first two are already in the
    // stream when the cast is refused. A caller that catches the exception must discard that text.
    EXPECT_EQ(pairs.str(), "  float2 t0_p = __half22float2(in0[i]);\n  float2 t1_p = make_float2(tanhf(t0_p.x), tanhf(t0_p.y));\n");
    std::ostringstream scalars;
    EXPECT_EQ(thrownText([&] { emitFloatScalarNodeDefinitions(scalars, expr, "", load); }),
              "Unsupported op in fp32 scalar transpose fallback emitter: 57");
    std::ostringstream lanes, computeForm, none;
    // The compute type argument decides, not the types on the nodes: the FP16 chain is emitted in
    // BF16, and the cast becomes a plain copy. An empty filter lets every node through.
    emitVector2NodeDefinitionsForSuffix(lanes, expr, DataType::BF16, "half2", "_v", "", load, {}, false, {});
    EXPECT_EQ(lanes.str(), "__nv_bfloat162 t0_v = __float22bfloat162_rn(__half22float2(in0[i]));\n"
                           "__nv_bfloat162 t1_v = __floats2bfloat162_rn(tanhf(float(t0_v.x)), tanhf(float(t0_v.y)));\n"
                           "__nv_bfloat162 t2_v = t1_v;\n");
    // The filter keeps node 0 only. Storage and compute type are both half here, so the load is
    // assigned without a conversion.
    emitVector2NodeDefinitionsForSuffix(computeForm, expr, DataType::FP16, "half2", "", "", load, {}, true,
                                        [](uint32_t node) { return node == 0; });
    EXPECT_EQ(computeForm.str(), "half2 t0 = in0[i];\n");
    // A filter that rejects every node writes nothing, not even a blank line.
    emitVector2NodeDefinitionsForSuffix(none, expr, DataType::FP16, "half2", "", "", load, {}, false,
                                        [](uint32_t) { return false; });
    EXPECT_EQ(none.str(), "");
    // FP32 is refused up front, since this emitter covers only the narrow types that pack two
    // lanes into one value.
    EXPECT_EQ(thrownText([&] { emitVector2NodeDefinitionsForSuffix(none, expr, DataType::FP32, "half2", "", "", load, {},
                                                                   false, {}); }),
              "emitVector2NodeDefinitionsForSuffix called with non-vectorizable dtype.");
    // Chunk sizes map to a type of the same width, and a size without an entry throws instead of
    // falling back to a smaller type.
    EXPECT_EQ(chunkScalarTypeForBytes(16), "float4");
    EXPECT_EQ(thrownText([] { chunkScalarTypeForBytes(2); }), "Unsupported wide flat chunk size: 2");
}

}  // namespace
