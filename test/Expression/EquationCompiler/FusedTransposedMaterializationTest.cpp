// Transposed materialization of TRANSPOSE nodes as fused stages.
#include "CompiledEquationTestSupport.h"

#include "Utilities/Expression/EquationCompiler/FusedTransposedMaterialization.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;
using VexaTest::thrownText;

// Supplies the planning state with a callback that records which nodes it is asked to materialize.
// The callback captures this object's address, so a Planner must not be copied or moved.
struct Planner {
    explicit Planner(const PhysicalExpression &expr)
        : state{expr, valueIds, [this](uint32_t node) { materialize(node); }, stages} {}

    void materialize(uint32_t node) {
        materialized.push_back(node);
        // The node is recorded before the size is read, so ids start at 51. They stay apart from
        // the input ids 0 and 1 and from the result ids the tests pass in.
        valueIds.emplace(node, 50 + static_cast<uint32_t>(materialized.size()));
    }

    std::unordered_map<uint32_t, uint32_t> valueIds;
    std::vector<PhysicalExecutionStage> stages;
    std::vector<uint32_t> materialized;
    // Declared last because members are initialized in declaration order and the state is built
    // from the containers above.
    StagePlanningState state;
};

TEST(FusedTransposedMaterialization, FusableSourceIsWrittenTransposedByItsOwnStage) {
    StageBuilder planned;
    const uint32_t x = planned.input("x");
    const uint32_t product = planned.op(ExprOp::MATMUL, x, x);
    const uint32_t sum = planned.op(ExprOp::ADD, product, planned.input("y"));
    const uint32_t transpose = planned.op(ExprOp::TRANSPOSE, sum);
    Planner planner(planned.stage.expr);
    // The ADD joins the new stage, while the MATMUL can't be fused and is handed to the callback
    // first. The caller chooses 9 as the value id of the transposed result.
    ASSERT_TRUE(planFusedTransposedMaterialization(planner.state, transpose, 9, "t"));
    EXPECT_EQ(planner.materialized, std::vector<uint32_t>{product}) << "the boundary the region reads";
    EXPECT_EQ(planner.valueIds.at(transpose), 9u);
    ASSERT_EQ(planner.stages.size(), 1u);
    const PhysicalExecutionStage &stage = planner.stages[0];
    ASSERT_EQ(stage.outputs.size(), 1u);
    EXPECT_EQ(stage.outputs[0].layout, 1u);
    EXPECT_EQ(stage.outputs[0].valueId, 9u);
    // The stage ends in the ADD, with no TRANSPOSE node as its output: the transposition is
    // carried by the output layout.
    EXPECT_EQ(stage.expr.nodes[stage.outputs[0].node].op, ExprOp::ADD);
    EXPECT_EQ(stage.inputValueIds, (std::vector<uint32_t>{1, 51})) << "y (slot 1), then the product";

    // A node that isn't a TRANSPOSE is declined with false, so the caller can plan it another way;
    // an index outside the expression is an error and throws.
    EXPECT_FALSE(planFusedTransposedMaterialization(planner.state, sum, 9, "t"));
    EXPECT_EQ(thrownText([&] { planFusedTransposedMaterialization(planner.state, 99, 9, "t"); }),
              "Transpose node index out of range while planning fused transposed materialization.");
}

// An input is read directly through its slot id 0 and never materialized. The product is therefore
// the first node given to the callback and gets 51.
TEST(FusedTransposedMaterialization, LeafAndBoundarySourcesAreReadAsTheOnlyInput) {
    StageBuilder planned;
    const uint32_t x = planned.input("x", DataType::FP16);
    const uint32_t inputTranspose = planned.op(ExprOp::TRANSPOSE, x);
    const uint32_t product = planned.op(ExprOp::MATMUL, x, x, DataType::BF16);
    const uint32_t productTranspose = planned.op(ExprOp::TRANSPOSE, product);
    Planner planner(planned.stage.expr);
    ASSERT_TRUE(planFusedTransposedMaterialization(planner.state, inputTranspose, 7, "a"));
    ASSERT_TRUE(planFusedTransposedMaterialization(planner.state, productTranspose, 8, "b"));
    ASSERT_EQ(planner.stages.size(), 2u);
    EXPECT_EQ(planner.stages[0].inputValueIds, std::vector<uint32_t>{0});
    EXPECT_EQ(planner.stages[0].expr.nodes[0].input_tensor_dtype, DataType::FP16);
    EXPECT_EQ(planner.stages[1].inputValueIds, std::vector<uint32_t>{51});
    // The product has no input name of its own, so the stage gives it a generated one and takes
    // over its bf16 dtype.
    EXPECT_EQ(planner.stages[1].expr.inputs[0].name, "__arg0");
    EXPECT_EQ(planner.stages[1].expr.nodes[0].output_dtype, DataType::BF16);
    EXPECT_EQ(planner.stages[1].outputs[0].layout, 1u);

    planned.stage.expr.nodes[product].output_dtype.reset();
    // A new planner is needed because the first already holds value ids for the product and its
    // transpose.
    Planner unresolved(planned.stage.expr);
    EXPECT_EQ(thrownText([&] { planFusedTransposedMaterialization(unresolved.state, productTranspose, 8, "b"); }),
              "Transposed input materialization parent is missing resolved dtype metadata.");
}

TEST(FusedTransposedMaterialization, RegionsWithShapeOnlyOperationsAreNotPlannedHere) {
    StageBuilder planned;
    const uint32_t reshaped = planned.op(ExprOp::RESHAPE, planned.op(ExprOp::EXP, planned.input("x")));
    const uint32_t transpose = planned.op(ExprOp::TRANSPOSE, reshaped);
    Planner planner(planned.stage.expr);
    // Declining has to leave the state as it was. A leftover stage or value id would make the
    // transpose look planned to whatever handles it next.
    EXPECT_FALSE(planFusedTransposedMaterialization(planner.state, transpose, 7, "t"));
    EXPECT_TRUE(planner.stages.empty());
    EXPECT_EQ(planner.valueIds.count(transpose), 0u);
}

}  // namespace
