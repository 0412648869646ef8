/*
 * Checks how a raw loss tensor is reduced to one value per batch, per example or per output, and
 * when it is passed through untouched. ShaperChain wires a source, the shaper and a reader, so a
 * single forward on the source drives the whole path and carries the valid example count. The
 * tests then compare the shaper's output with sums made on the host. Batch and per-output results
 * are divided by the valid count, per-example results are not. The static shape helpers are tested
 * without a chain.
 */
#include "DeepLearning/Implementation/Layers/Loss/LossShaper.h"

#include "LossTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

using Type = LossShaper::OutputLossType;

/// raw loss head -> shaper -> reader.
struct ShaperChain {
    // Members are constructed in declaration order, so the log has to stand before the probes that
    // take it.
    CallLog log;
    Stream stream{0};
    ProbeLayer rawLoss{"rawLoss", log}, reader{"reader", log};
    LossShaper shaper;

    ShaperChain(Type type, Tensor input) : shaper(type) {
        rawLoss.makeSource(input, stream);
        rawLoss.connectToNextLayer(&shaper);
        shaper.connectToNextLayer(&reader);
        // Layers are compiled and initialised from source to reader, in the order the data flows.
        // The casts give the braced list one element type, without which it cannot be deduced.
        for (Layer *layer : {(Layer *)&rawLoss, (Layer *)&shaper, (Layer *)&reader}) {
            layer->compile();
            layer->initialize();
        }
    }
};

}  // namespace

// [8, 3] with 6 valid rows whose tail a loss has already zeroed.
TEST(LossShaper, ReducesToTheBatchPerExampleOrPerOutputLoss) {
    std::vector<float> values(24, 0.0f);
    // Rows 0 to 5 hold 0.5 to 4.75 and add up to 47.25; rows 6 and 7 stay zero.
    for (uint32_t i = 0; i < 18; ++i)
        values[i] = 0.5f + 0.25f * i;
    std::vector<float> rowSums(8, 0.0f), columnSums(3, 0.0f);
    float total = 0.0f;
    for (uint32_t i = 0; i < 24; ++i) {
        // Values are row-major, so i / 3 is the example and i % 3 the output.
        rowSums[i / 3] += values[i];
        columnSums[i % 3] += values[i];
        total += values[i];
    }
    struct Case {
        Type type;
        std::vector<uint64_t> outputDims;
        std::vector<float> expected;
    };
    // The divisor is the 6 valid rows, not the capacity of 8: the batch loss is 47.25 / 6 = 7.875.
    // PER_EXAMPLE sums across the outputs without dividing, so its first row is 2.25.
    const std::vector<Case> cases = {
        {Type::BATCH, {1, 1}, {total / 6}},
        {Type::PER_OUTPUT, {1, 3}, {columnSums[0] / 6, columnSums[1] / 6, columnSums[2] / 6}},
        {Type::PER_EXAMPLE, {8, 1}, rowSums},
    };
    for (const DataType dataType : {DataType::FP32, DataType::FP16})
        for (const Case &c : cases) {
            SCOPED_TRACE(static_cast<int>(c.type));
            ShaperChain chain(c.type, uploadAs(dataType, {8, 3}, values));
            chain.rawLoss.forward(std::nullopt, false, 6);
            const Tensor output = chain.shaper.getFeatureOutput().value();
            EXPECT_EQ(output.getDimensions(), c.outputDims);
            EXPECT_EQ(output.getDataType(), dataType);
            expectNear(downloadAsFloat(output), c.expected, dataType == DataType::FP16 ? 2e-3 : 1e-6, "shaped loss");
            EXPECT_EQ(chain.log.entries.back(), "reader.infer") << "the shaped loss goes on";
        }
}

TEST(LossShaper, AFullBatchByDefaultAndACountAboveTheBatchIsRefused) {
    ShaperChain chain(Type::BATCH, uploadAs(DataType::FP32, {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}));
    // A count of 0 stands for all 4 rows, so it must not be used as the divisor directly.
    chain.rawLoss.forward(std::nullopt, false, 0);
    EXPECT_FLOAT_EQ(downloadAsFloat(chain.shaper.getFeatureOutput().value())[0], 36.0f / 4);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { chain.rawLoss.forward(std::nullopt, false, 5); }),
                              "currentValidExampleCount <= physicalBatchCapacity"));
}

// A raw loss already in the reported shape is handed on as it is.
TEST(LossShaper, AMatchingShapeAliasesItsInput) {
    for (const auto &[type, dims] : std::vector<std::pair<Type, std::vector<uint64_t>>>{
             {Type::PER_EXAMPLE, {8, 1}}, {Type::PER_OUTPUT, {1, 5}}, {Type::BATCH, {1, 1}}}) {
        SCOPED_TRACE(static_cast<int>(type));
        std::vector<float> values(dims[0] * dims[1], 2.0f);
        ShaperChain chain(type, uploadAs(DataType::FP32, dims, values));
        // Compared before any forward, so the sharing is already in place once the chain is built.
        EXPECT_TRUE(chain.shaper.getFeatureOutput().value() == chain.rawLoss.getFeatureOutput().value());
        // With one valid row out of 8 in the PER_EXAMPLE case, the other seven must still read 2:
        // the pass-through neither clears nor divides.
        chain.rawLoss.forward(std::nullopt, false, 1);
        EXPECT_EQ(downloadAsFloat(chain.reader.getFeatureInput().value()), values) << "nothing rescaled";
    }
}

// One loss per example as [B] (a class-index loss over [B, C] logits) is shaped as [B, 1].
TEST(LossShaper, ALossOfOneValuePerExampleIsShapedAsAColumn) {
    ShaperChain batch(Type::BATCH, uploadAs(DataType::FP32, {4}, {1, 2, 3, 4}));
    batch.rawLoss.forward(std::nullopt, false, 0);
    EXPECT_EQ(batch.shaper.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{1, 1}));
    EXPECT_FLOAT_EQ(downloadAsFloat(batch.shaper.getFeatureOutput().value())[0], 10.0f / 4);
    // With one value per example nothing is left to sum, so the raw tensor itself is expected as
    // the output.
    ShaperChain perExample(Type::PER_EXAMPLE, uploadAs(DataType::FP32, {4}, {1, 2, 3, 4}));
    EXPECT_TRUE(perExample.shaper.getFeatureOutput().value() == perExample.rawLoss.getFeatureOutput().value());
}

TEST(LossShaper, ShapesAndRefusals) {
    EXPECT_EQ(LossShaper::getReductionAxes({2, 3, 4}, Type::BATCH), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(LossShaper::getReductionAxes({2, 3, 4}, Type::PER_EXAMPLE), (std::vector<uint32_t>{1, 2}));
    // Reduced axes stay as size 1 instead of being removed; PER_OUTPUT reduces only axis 0, so {2,
    // 3, 4} becomes {1, 3, 4}.
    EXPECT_EQ(LossShaper::getOutputDimensions({2, 3, 4}, Type::PER_OUTPUT), (std::vector<uint64_t>{1, 3, 4}));
    // The helper itself refuses rank 1, so a [B] loss has to be treated as [B, 1] before its
    // dimensions are asked for.
    EXPECT_TRUE(isFailedCheck(thrownText([] { LossShaper::getOutputDimensions({4}, Type::BATCH); }),
                              "inputDimensions.size() >= 2"));
    // The cast makes a value that is none of the three reductions, which must end in an error and
    // not in some default shape.
    EXPECT_TRUE(startsWith(thrownText([] { LossShaper::getOutputDimensions({2, 3}, static_cast<Type>(3)); }),
                           "Vexa reached code that should be unreachable"));
    LossShaper shaper(Type::BATCH);
    EXPECT_TRUE(shaper.isInferenceOnly());
    EXPECT_EQ(shaper.getType(), "LossShaper");
}
