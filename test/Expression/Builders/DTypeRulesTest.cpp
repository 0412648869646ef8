/*
 * Pins down which data type an operation computes in. The first tests cover the free functions
 * that promote pairs and lists of types, the next the rule for each operation, and the last the
 * builder calls that write type overrides into the root node of an expression. Accepted inputs
 * stand in tables beside their expected result. Refused ones go through expectRefusals, which here
 * compares the exact exception type and the whole message, so rewording an error text fails these
 * tests.
 */
#include "BuilderTestSupport.h"

#include "Utilities/Expression/Typing/ExpressionDTypes.h"

namespace VexaBuilderTest {
namespace {

constexpr DataType F16 = DataType::FP16, F32 = DataType::FP32, F64 = DataType::FP64, BF = DataType::BF16,
                   E4 = DataType::FP8_E4M3, E5 = DataType::FP8_E5M2, I32 = DataType::INT32, I64 = DataType::INT64,
                   U8 = DataType::UINT8, U32 = DataType::UINT32, U64 = DataType::UINT64, B = DataType::BOOLEAN,
                   TF = DataType::TF32;

TEST(ExpressionDTypeRules, PairwisePromotionTableIsSymmetric) {
    const std::vector<DataType> types{F16, F32, BF, E4, E5};
    // Rows and columns both follow the order of types, so a new type needs a new row and a new
    // column. Row 0, column 2 is FP16 with BF16 and gives FP32, as neither 16-bit format can hold
    // all values of the other. Row 3, column 4 pairs the two FP8 formats and gives BF16.
    const DataType table[5][5] = {
        {F16, F32, F32, F16, F16}, {F32, F32, F32, F32, F32}, {F32, F32, BF, BF, BF},
        {F16, F32, BF, E4, BF},    {F16, F32, BF, BF, E5},
    };
    // All 25 ordered pairs are run, so each mixed pair is tried both ways round.
    for (size_t i = 0; i < types.size(); ++i)
        for (size_t j = 0; j < types.size(); ++j) {
            SCOPED_TRACE(testing::Message() << i << "," << j);
            EXPECT_EQ(promoteTensorValueDTypes(types[i], types[j]), table[i][j]);
            // For two types the list form agrees with the pairwise table.
            EXPECT_EQ(promoteTensorValueDTypes(std::vector<DataType>{types[i], types[j]}), table[i][j]);
        }
    // Equal types pass through unchanged, even integers, which have no place in the table.
    EXPECT_EQ(promoteTensorValueDTypes(I32, I32), I32);
    // The list form is not a left-to-right fold of the pairwise table. Folding would give E4 with
    // E5 = BF16, then BF16 with FP16 = FP32, yet FP16 is expected, so the list has to be judged as
    // a whole.
    EXPECT_EQ(promoteTensorValueDTypes(std::vector<DataType>{E4, E5, F16}), F16);
    EXPECT_EQ(promoteTensorValueDTypes(std::vector<DataType>{E4, F16, BF}), F32);
    EXPECT_EQ(promoteTensorValueDTypes(std::vector<DataType>{I64, I64, I64}), I64);
}

TEST(ExpressionDTypeRules, WhereBranchAndDefaultComputeTypes) {
    // No branch types at all means FP32 here, whereas the list form of promoteTensorValueDTypes
    // throws on an empty list.
    EXPECT_EQ(promoteWhereBranchDTypes({}), F32);
    EXPECT_EQ(promoteWhereBranchDTypes({I64, I64}), I64);
    EXPECT_EQ(promoteWhereBranchDTypes({F16, E5}), F16);

    // FP8 formats do not compute in themselves by default: both map to BF16, and the other three
    // types map to themselves.
    const std::pair<DataType, DataType> defaults[] = {{F16, F16}, {F32, F32}, {BF, BF}, {E4, BF}, {E5, BF}};
    for (const auto &[in, out] : defaults)
        EXPECT_EQ(defaultComputeDType(in), out);
    // The second argument is the output type, and it takes part in the choice. E4 with FP16 gives
    // FP16; replacing E4 by its own default BF16 first would have led to FP32.
    EXPECT_EQ(defaultComputeDType(F16, BF), F32);
    EXPECT_EQ(defaultComputeDType(E4, F16), F16);

    // The optional is an accumulator that the calls update in place. INT32 leaves it empty, BF16
    // fills it, and FP16 then merges with the BF16 to give FP32, so the order of these calls
    // matters.
    std::optional<DataType> required;
    seedRequiredComputeDType(required, I32);
    EXPECT_FALSE(required.has_value());
    seedRequiredComputeDType(required, BF);
    seedRequiredComputeDType(required, F16);
    EXPECT_EQ(required, F32);

    EXPECT_TRUE(isSupportedFusionFloatingType(E5));
    EXPECT_FALSE(isSupportedFusionFloatingType(F64));
    EXPECT_FALSE(isSupportedFusionFloatingType(TF));
    EXPECT_TRUE(isFp8Type(E4));
    EXPECT_FALSE(isFp8Type(BF));

    // An INT32 pair was accepted above, so the first row is refused for mixing an integer with a
    // float, not for the integer itself.
    expectRefusals({
        {"int with float", [] { promoteTensorValueDTypes(I32, F32); }, Thrown::Runtime,
         "Unsupported dtype in promoteTensorValueDTypes."},
        {"empty list", [] { promoteTensorValueDTypes(std::vector<DataType>{}); }, Thrown::Runtime,
         "promoteTensorValueDTypes requires at least one dtype."},
        {"fp64 in list", [] { promoteTensorValueDTypes(std::vector<DataType>{F64, F32}); }, Thrown::Runtime,
         "Unsupported dtype in promoteTensorValueDTypes."},
        {"where int64 fp32", [] { promoteWhereBranchDTypes({I64, F32}); }, Thrown::Runtime,
         "Where branch dtypes must either match exactly or be supported floating dtypes."},
        {"default fp64", [] { defaultComputeDType(F64); }, Thrown::Runtime, "Unsupported dtype in defaultComputeDType."},
        {"default pair int", [] { defaultComputeDType(I32, F32); }, Thrown::Runtime,
         "Unsupported dtype in defaultComputeDType(input_dtype, output_dtype)."},
    });
}

TEST(ExpressionDTypeRules, ComputeTypeOfEachOperationFamily) {
    struct Row {
        ExprOp op;
        DataType requested;
        DataType computed;
    };
    // The same request ends differently by family. FP8 is raised to BF16 for ADD, SUB and WHERE
    // and to FP32 for MATMUL and ROPE, but is kept by CAST and SEGMENTED_REDUCE_SUM. The
    // reductions RSUM and RARGMAX raise 16-bit floats to FP32, and EQ turns a UINT8 request into
    // BOOLEAN.
    const Row accepted[] = {
        {ExprOp::ADD, F16, F16},       {ExprOp::ADD, E4, BF},           {ExprOp::EXP, BF, BF},
        {ExprOp::EQ, F32, F32},        {ExprOp::EQ, U8, B},             {ExprOp::LAND, B, B},
        {ExprOp::WHERE, E5, BF},       {ExprOp::CAST, E4, E4},          {ExprOp::CAST, I64, I64},
        {ExprOp::RESHAPE, B, B},       {ExprOp::BROADCAST_TO, I32, I32}, {ExprOp::SCAN, F64, F64},
        {ExprOp::SEGMENTED_SCAN, U64, U64}, {ExprOp::SEGMENTED_REDUCE_SUM, E5, E5},
        {ExprOp::SEGMENTED_BROADCAST, F64, F64}, {ExprOp::SEG_REDUCE_MAX_BW, BF, BF},
        {ExprOp::MATMUL, TF, TF},      {ExprOp::GEMM, BF, BF},          {ExprOp::MATMUL, E4, F32},
        {ExprOp::CONV2D, TF, TF},      {ExprOp::CONV3D, BF, F32},       {ExprOp::RAGGED_CONV1D_CAUSAL, F16, F16},
        {ExprOp::RSUM, F16, F32},      {ExprOp::RARGMAX, BF, F32},      {ExprOp::RMSNORM, F16, F32},
        {ExprOp::ATTENTION, BF, F32},  {ExprOp::ROPE, E4, F32},         {ExprOp::SOFTMAX, BF, BF},
        {ExprOp::SUB, U32, U32},       {ExprOp::SUB, E5, BF},
    };
    for (const Row &row : accepted) {
        SCOPED_TRACE(opName(row.op) + " " + std::to_string(static_cast<int>(row.requested)));
        EXPECT_EQ(toSupportedComputeDType(row.op, row.requested), row.computed);
    }

    // Captures by value, because the returned lambda runs later inside expectRefusals, when the
    // parameters o and t no longer exist.
    const auto refuse = [](ExprOp o, DataType t) { return [o, t] { toSupportedComputeDType(o, t); }; };
    // Several types refused here are accepted by another family above: FP64 fails for CAST but
    // passes for SCAN, and TF32 fails for MUL but passes for MATMUL. A refusal therefore belongs
    // to the pair of operation and type.
    expectRefusals({
        {"compare int", refuse(ExprOp::LT, I32), Thrown::Runtime,
         "Unsupported boolean/comparison/where dtype in toSupportedComputeDType."},
        {"cast fp64", refuse(ExprOp::CAST, F64), Thrown::Runtime,
         "Unsupported passthrough dtype in toSupportedComputeDType."},
        {"transpose tf32", refuse(ExprOp::TRANSPOSE, TF), Thrown::Runtime,
         "Unsupported passthrough dtype in toSupportedComputeDType."},
        {"scan fp8", refuse(ExprOp::SCAN, E4), Thrown::Runtime, "Unsupported scan dtype in toSupportedComputeDType."},
        {"segmented reduce int", refuse(ExprOp::SEGMENTED_REDUCE_MEAN, I32), Thrown::Runtime,
         "Unsupported segmented-reduction dtype in toSupportedComputeDType."},
        {"segmented broadcast int", refuse(ExprOp::SEGMENTED_BROADCAST, U32), Thrown::Runtime,
         "Unsupported segmented-broadcast dtype in toSupportedComputeDType."},
        {"segmented min backward int", refuse(ExprOp::SEG_REDUCE_MIN_BW, I64), Thrown::Runtime,
         "Unsupported segmented reduce-min/max backward dtype in toSupportedComputeDType."},
        {"softmax fp8", refuse(ExprOp::SOFTMAX, E5), Thrown::InvalidArgument,
         "Softmax does not support FP8 compute. Cast FP8 values to FP16, BF16, or FP32 before Softmax."},
        {"sub int32", refuse(ExprOp::SUB, I32), Thrown::Runtime, "Unsupported dtype in toSupportedComputeDType."},
        {"add fp64", refuse(ExprOp::ADD, F64), Thrown::Runtime, "Unsupported dtype in toSupportedComputeDType."},
        {"pointwise tf32", refuse(ExprOp::MUL, TF), Thrown::Runtime, "Unsupported dtype in toSupportedComputeDType."},
        {"reduction int", refuse(ExprOp::RPROD, I32), Thrown::Runtime, "Unsupported dtype in toSupportedComputeDType."},
        {"matmul int", refuse(ExprOp::MATMUL, I32), Thrown::Runtime, "Unsupported dtype in toSupportedComputeDType."},
        {"unknown op", refuse(static_cast<ExprOp>(0), F32), Thrown::Runtime, "Unknown ExprOp"},
    });
    // A missing request and an FP16 request both end in FP32.
    EXPECT_EQ(validate_reduction_compute_type(std::nullopt), F32);
    EXPECT_EQ(validate_reduction_compute_type(F16), F32);
}

TEST(ExpressionDTypeBuilders, OverridesCopyTheRootAndCastSetsEveryType) {
    // Compute and output type differ on purpose, so an override that touched the wrong field would
    // show.
    const Expression base = x().exp().withDTypes(DataType::BF16, DataType::FP16);
    const Expression output = base.withOutputDType(DataType::FP32);
    EXPECT_EQ(node(output).compute_dtype, DataType::BF16);  // left as it was
    EXPECT_EQ(node(output).output_dtype, DataType::FP32);
    EXPECT_EQ(node(base).output_dtype, DataType::FP16);  // the original is untouched
    EXPECT_EQ(node(base.withComputeDType(DataType::FP32)).compute_dtype, DataType::FP32);

    // With nothing to override, a new root is still made, but its operand node is shared with base
    // and not cloned.
    const Expression same = base.withDTypes(std::nullopt, std::nullopt);
    EXPECT_NE(&root(same), &root(base));
    EXPECT_EQ(node(same).compute_dtype, DataType::BF16);
    EXPECT_EQ(node(same).output_dtype, DataType::FP16);
    EXPECT_EQ(root(same).dependencies[0].node, root(base).dependencies[0].node);

    // Overriding an input keeps its binding.
    const Expression typedInput = x().withOutputDType(DataType::FP16);
    // The binding sits beside the ExprNode in the logical node, so copying only the ExprNode would
    // lose the input's name.
    EXPECT_EQ(root(typedInput).inputBinding->name, "x");

    // node() returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the test, after the temporary expression is gone.
    const ExprNode &cast = node(x().cast(DataType::INT32));
    EXPECT_EQ(cast.op, ExprOp::CAST);
    for (const auto &t : {cast.output_dtype, cast.compute_dtype, cast.backward_output_dtype, cast.backward_compute_dtype})
        EXPECT_EQ(t, DataType::INT32);

    expectRefusals({
        {"withDTypes empty", [] { Expression().withDTypes(DataType::FP32, std::nullopt); }, Thrown::Runtime,
         "Cannot override dtypes on an empty expression"},
        {"cast empty", [] { Expression().cast(DataType::FP32); }, Thrown::Runtime,
         "Cannot apply unary op to empty expression"},
    });
}

}  // namespace
}  // namespace VexaBuilderTest
