// Byte models of fused stages over the active values of a ragged batch, against hand counts.
#include "FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/FlopAndByteModels.h"
#include "Utilities/Expression/FusedEquation/RaggedLogicalByteModels.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace VexaImplementation;
using VexaTest::gpuTensor;
using VexaTest::outputsOf;
using VexaTest::thrownText;

// y = v * w + b over 10 packed values of 3 channels: v fp32 [10, 3], w fp16 [10, 3], a per-channel
// bias b fp32 [3], y fp32; a ragged variant reads v through an extent over 2 rows of offsets o.
constexpr uint64_t kRows = 2, kCapacity = 10, kChannels = 3;

// A compiled stage with the input shapes its byte models need. dims is indexed by input slot and
// slots maps an input's name to that index, so a test can find one input's shape, or overwrite it
// to present a shape the stage was not compiled for.
struct StageUnderTest {
    CompiledExecutionStage stage;
    std::map<std::string, uint32_t> slots;
    std::vector<std::vector<uint64_t>> dims;
};

// Compiles y and copies its single stage out, because the compiled outputs are local to this
// function. Each input the stage reads must have an entry in inputs, or the at() lookup below
// throws.
StageUnderTest compileOnlyStage(const Expression &y, const FusedEquation::TensorMap &inputs) {
    const FusedEquation equation = FusedEquation::compile(outputsOf({{"y", y}}), 0);
    const std::shared_ptr<CompiledOutputs> compiled = equation.compileForInputs(inputs, {}, {});
    // A function that returns a value cannot use ASSERT_EQ, so a wrong count is recorded here and
    // an empty stage list makes at(0) throw.
    EXPECT_EQ(compiled->stages.size(), 1u);
    StageUnderTest result{compiled->stages.at(0), {}, {}};
    // Slots index straight into dims, so it gets its full size before the loop fills it in
    // whatever order the inputs are listed.
    result.dims.resize(result.stage.expr.inputs.size());
    for (const NamedInput &input : result.stage.expr.inputs) {
        result.slots[input.name] = input.slot;
        result.dims[input.slot] = inputs.at(input.name).getDimensions();
    }
    return result;
}

FusedEquation::TensorMap denseInputs() {
    return {{"v", gpuTensor(DataType::FP32, {kCapacity, kChannels})},
            {"w", gpuTensor(DataType::FP16, {kCapacity, kChannels})},
            {"b", gpuTensor(DataType::FP32, {kChannels})}};
}

// Builds the y of the file comment with v read through a ragged extent carried by o. The source
// decides what o must look like: kRows + 1 = 3 offsets for DEVICE_OFFSETS, or a single element for
// DEVICE_ACTIVE_COUNT.
StageUnderTest raggedStage(RaggedRuntimeExtentSource source, std::vector<uint64_t> carrierDims) {
    const Expression v = Expression::input("v"), w = Expression::input("w"), b = Expression::input("b");
    const Expression o = Expression::input("o");
    FusedEquation::TensorMap inputs = denseInputs();
    inputs.emplace("o", gpuTensor(DataType::UINT32, std::move(carrierDims)));
    return compileOnlyStage(v.withRaggedRuntimeExtent(o, kRows, kCapacity, kChannels, source) * w + b, inputs);
}

// Evaluates the linear model for a number of active values. With none the result is 0, not
// fixedBytes, so an empty batch is not charged for the bias or the carrier.
uint64_t bytesAt(const RaggedFusedStageLogicalByteModel &model, uint64_t active) {
    return active == 0 ? 0 : active * model.bytesPerValue + model.fixedBytes;
}

TEST(RaggedByteModels, DenseActiveExtentAndRaggedStagesAgreeOnTheTouchedBytes) {
    const Expression v = Expression::input("v"), w = Expression::input("w"), b = Expression::input("b");
    const StageUnderTest dense = compileOnlyStage(v * w + b, denseInputs());
    // v 120 + w 60 + b 12 read, y 120 written.
    EXPECT_EQ(computeFusedStageLogicalBytes(dense.stage, dense.dims), 312u);
    // A stage without a ragged extent has no carrier to follow, so the model is absent rather than
    // a constant one.
    EXPECT_FALSE(computeRaggedFusedStageLogicalByteModel(dense.stage, dense.dims).has_value());

    const StageUnderTest ragged = raggedStage(RaggedRuntimeExtentSource::DEVICE_OFFSETS, {kRows + 1});
    // Per active value v 12 + w 6 + y 12; b read whole, and the one offset the kernel loads.
    const std::optional<RaggedFusedStageLogicalByteModel> model =
        computeRaggedFusedStageLogicalByteModel(ragged.stage, ragged.dims);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->carrierSlot, ragged.slots.at("o"));
    EXPECT_EQ(model->rowCount, kRows);
    EXPECT_EQ(model->valueCapacity, kCapacity);
    EXPECT_EQ(model->bytesPerValue, 30u);
    // b takes 3 * 4 = 12 bytes and one uint32 offset takes 4, although the carrier holds three
    // offsets.
    EXPECT_EQ(model->fixedBytes, 16u);
    EXPECT_TRUE(model->exact);
    // At full capacity the model gives 10 * 30 + 16 = 316, the dense 312 plus the loaded offset.
    // With 4 active values it gives 4 * 30 + 16 = 136.
    EXPECT_EQ(bytesAt(*model, kCapacity), 312u + 4u);
    EXPECT_EQ(bytesAt(*model, 4), 136u);

    // The same stage run over an active extent whose ragged inputs are v and w: the offsets are an
    // ordinary fixed input (3 uint32).
    const ActiveExtent extent{ragged.slots.at("o"), kRows, kCapacity};
    const std::optional<RaggedFusedStageLogicalByteModel> active = computeActiveExtentFusedStageLogicalByteModel(
        ragged.stage, ragged.dims, extent, {ragged.slots.at("v"), ragged.slots.at("w")});
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->bytesPerValue, 30u);
    // b's 12 bytes plus all three offsets, 3 * 4 = 12.
    EXPECT_EQ(active->fixedBytes, 24u);
    EXPECT_TRUE(active->exact);

    // Only w ragged: v is read whole, y still follows the active values through w.
    const std::optional<RaggedFusedStageLogicalByteModel> onlyW =
        computeActiveExtentFusedStageLogicalByteModel(ragged.stage, ragged.dims, extent, {ragged.slots.at("w")});
    // w's 6 and y's 12 bytes follow the active values; v's 120 bytes join b's 12 and the offsets'
    // 12 in the fixed part, 144 in all.
    EXPECT_EQ(onlyW->bytesPerValue, 18u);
    EXPECT_EQ(onlyW->fixedBytes, 144u);

    // A capacity of 7 divides none of v's 120, w's 60 or y's 120 bytes: inexact, none counted.
    const std::optional<RaggedFusedStageLogicalByteModel> inexact = computeActiveExtentFusedStageLogicalByteModel(
        ragged.stage, ragged.dims, ActiveExtent{ragged.slots.at("o"), kRows, 7},
        {ragged.slots.at("v"), ragged.slots.at("w")});
    EXPECT_FALSE(inexact->exact);
    EXPECT_EQ(inexact->bytesPerValue, 0u);
    // The fixed part does not depend on the capacity, so it keeps the 24 bytes of the exact case.
    EXPECT_EQ(inexact->fixedBytes, 24u);

    // With no ragged slot named, nothing ties the stage to the active values and no model is
    // returned.
    EXPECT_FALSE(computeActiveExtentFusedStageLogicalByteModel(ragged.stage, ragged.dims, extent, {}).has_value());
}

TEST(RaggedByteModels, ActiveCountCarrierAddsOneElement) {
    const StageUnderTest ragged = raggedStage(RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT, {1});
    const std::optional<RaggedFusedStageLogicalByteModel> model =
        computeRaggedFusedStageLogicalByteModel(ragged.stage, ragged.dims);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->bytesPerValue, 30u);
    // The count is one uint32, so the fixed part is 12 + 4 = 16, the same as when one offset is
    // loaded.
    EXPECT_EQ(model->fixedBytes, 16u);
}

TEST(RaggedByteModels, RefusesBadCarriersAndExtents) {
    StageUnderTest offsets = raggedStage(RaggedRuntimeExtentSource::DEVICE_OFFSETS, {kRows + 1});
    const uint32_t o = offsets.slots.at("o");
    // The shapes are one offset short, the right length with an extra axis, and the shape of a
    // count carrier. The second shows that the rank must match too, not just the element count.
    for (const std::vector<uint64_t> &carrier : std::vector<std::vector<uint64_t>>{{kRows}, {kRows + 1, 1}, {1}}) {
        offsets.dims[o] = carrier;
        EXPECT_EQ(thrownText([&] { computeRaggedFusedStageLogicalByteModel(offsets.stage, offsets.dims); }),
                  "Ragged fused logical-byte accounting DEVICE_OFFSETS carrier shape mismatch.")
            << carrier.size();
    }
    StageUnderTest count = raggedStage(RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT, {1});
    // The reverse mix-up: a count carrier given the shape of an offsets carrier.
    count.dims[count.slots.at("o")] = {kRows + 1};
    EXPECT_EQ(thrownText([&] { computeRaggedFusedStageLogicalByteModel(count.stage, count.dims); }),
              "Ragged fused logical-byte accounting DEVICE_ACTIVE_COUNT carrier shape mismatch.");

    // A fresh stage is needed because the loop above left a bad carrier shape in offsets.dims. The
    // slot o is still valid here, since both stages come from the same call with the same
    // arguments.
    const StageUnderTest ragged = raggedStage(RaggedRuntimeExtentSource::DEVICE_OFFSETS, {kRows + 1});
    const uint32_t v = ragged.slots.at("v");
    struct Case {
        ActiveExtent extent;
        std::unordered_set<uint32_t> slots;
        std::string message;
    };
    // Three rows would need 4 offsets where o has 3, and a carrier slot outside the stage gets the
    // same message. An unknown ragged slot has its own. With 0 rows the offsets shape would not
    // match either, so the expected text also fixes that the zero check comes first.
    const std::vector<Case> cases = {
        {{o, kRows + 1, kCapacity}, {v}, "Active-extent fused logical-byte accounting row offsets shape mismatch."},
        {{99, kRows, kCapacity}, {v}, "Active-extent fused logical-byte accounting row offsets shape mismatch."},
        {{o, kRows, kCapacity}, {99},
         "Active-extent fused logical-byte accounting ragged input slot is not a tensor input of the stage."},
        {{o, 0, kCapacity}, {v},
         "Active-extent fused logical-byte accounting requires a non-zero row count and value capacity."},
        {{o, kRows, 0}, {v},
         "Active-extent fused logical-byte accounting requires a non-zero row count and value capacity."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] {
                      computeActiveExtentFusedStageLogicalByteModel(ragged.stage, ragged.dims, c.extent, c.slots);
                  }),
                  c.message);
}

}  // namespace
