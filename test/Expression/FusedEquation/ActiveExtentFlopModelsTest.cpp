// Flop models of element-wise stages run over the active values of a padded ragged batch, against
// hand counts.
#include "FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/ActiveExtentFlopModels.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace {

using namespace VexaImplementation;
using VexaTest::gpuTensor;
using VexaTest::thrownText;

// y = v * w + b * b over 10 packed values of 3 channels: v and w [10, 3], a per-channel b [3].
constexpr uint64_t kRows = 2, kCapacity = 10, kChannels = 3;

// Compiles the equation afresh for each test and derives what the flop model takes: the single
// stage, dimensions indexed by input slot, and an extent whose carrier is one slot past the
// stage's inputs. Tests look slots up by name, so they do not depend on the order in which the
// compiler numbers them.
class ActiveExtentFlopModels : public ::testing::Test {
   protected:
    void SetUp() override {
        const Expression v = Expression::input("v"), w = Expression::input("w"), b = Expression::input("b");
        const FusedEquation::TensorMap inputs{{"v", gpuTensor(DataType::FP32, {kCapacity, kChannels})},
                                              {"w", gpuTensor(DataType::FP32, {kCapacity, kChannels})},
                                              {"b", gpuTensor(DataType::FP32, {kChannels})}};
        const std::shared_ptr<CompiledOutputs> compiled =
            FusedEquation::compile(VexaTest::outputsOf({{"y", v * w + b * b}}), 0).compileForInputs(inputs, {}, {});
        // The slot tables and the hand counts assume that everything fused into one stage. A fatal
        // failure here ends SetUp and GoogleTest then skips the test body, so an empty `stage` is
        // not dereferenced there.
        ASSERT_EQ(compiled->stages.size(), 1u);
        stage = compiled->stages[0];
        dims.resize(stage->expr.inputs.size());
        for (const NamedInput &input : stage->expr.inputs) {
            slots[input.name] = input.slot;
            dims[input.slot] = inputs.at(input.name).getDimensions();
        }
        // The row offsets sit after the stage's inputs.
        dims.push_back({kRows + 1});
        // With three inputs in slots 0 to 2, the entry just pushed is slot 3, so this must run
        // after the push. Two rows need three offsets, one more than the row count.
        extent = ActiveExtent{static_cast<uint32_t>(dims.size() - 1), kRows, kCapacity};
    }

    std::optional<ActiveExtentFusedStageFlopModel> model(const std::unordered_set<uint32_t> &ragged,
                                                         const std::vector<uint32_t> &multiplicities = {}) const {
        return computeActiveExtentFusedStageFlopModel(*stage, dims, extent, ragged, multiplicities);
    }

    std::optional<CompiledExecutionStage> stage;
    std::map<std::string, uint32_t> slots;
    std::vector<std::vector<uint64_t>> dims;
    ActiveExtent extent;
};

TEST_F(ActiveExtentFlopModels, NodesOverTheRaggedInputsCountPerActiveValue) {
    // v * w and the sum: 2 per channel of each active value; b * b once per channel.
    for (const std::unordered_set<uint32_t> &ragged :
         {std::unordered_set<uint32_t>{slots.at("v"), slots.at("w")}, std::unordered_set<uint32_t>{slots.at("w")}}) {
        // The second set marks w alone, yet the counts stay at 6 per value and 3 fixed: one ragged
        // operand is enough to make v * w, and the sum that uses it, count per active value.
        const std::optional<ActiveExtentFusedStageFlopModel> flops = model(ragged);
        ASSERT_TRUE(flops.has_value());
        EXPECT_EQ(flops->carrierSlot, extent.carrierSlot);
        EXPECT_EQ(flops->rowCount, kRows);
        EXPECT_EQ(flops->valueCapacity, kCapacity);
        EXPECT_EQ(flops->flopsPerValue, 2 * kChannels);
        EXPECT_EQ(flops->fixedFlops, kChannels);
    }
    // A node standing for two equal nodes counts twice.
    std::vector<uint32_t> multiplicities(stage->expr.nodes.size(), 1);
    for (uint32_t node = 0; node < stage->expr.nodes.size(); ++node)
        if (stage->expr.nodes[node].op == ExprOp::ADD)
            multiplicities[node] = 2;
    // The product gives 3 and the doubled sum 6, so 9 per active value.
    EXPECT_EQ(model({slots.at("v")}, multiplicities)->flopsPerValue, 3 * kChannels);
    // With no ragged input there is nothing to count per value, which is reported as an empty
    // optional and not as an error.
    EXPECT_FALSE(model({}).has_value());
}

TEST_F(ActiveExtentFlopModels, MalformedExtentsAreRefused) {
    extent.rowCount = 0;
    EXPECT_EQ(thrownText([&] { model({slots.at("v")}); }),
              "Active-extent fused FLOP accounting requires a non-zero row count and value capacity.");
    // Restored so that the refusals below can come only from the ragged slot.
    extent.rowCount = kRows;
    const std::string notPacked =
        "Active-extent fused FLOP accounting ragged input slot is not a packed tensor input of the stage.";
    EXPECT_EQ(thrownText([&] { model({slots.at("b")}); }), notPacked);
    // The carrier is slot 3, which has dimensions but is not one of the stage's inputs.
    EXPECT_EQ(thrownText([&] { model({extent.carrierSlot}); }), notPacked);
}

}  // namespace
