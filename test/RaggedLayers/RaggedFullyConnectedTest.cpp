/*
 * Wraps a small hand-written expression in a RaggedFullyConnected layer and checks what the layer
 * adds around it: the order of its input ports, the switch between execution variants for training
 * dropout, and the handing on of the row partition. The expression doubles the features, so the
 * expected numbers are plain. Features arrive on port 0 and the partition on port 1, and the
 * output has to show both the doubled values and the offsets of the partition.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/RaggedFullyConnected.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

/// feature_output = 2 * feature_input; the row partition only travels alongside.
DynamicExpression doublingExpression(std::vector<std::string> inputs) {
    // Further names in the input list, such as "a" or "residual_input", become declared inputs
    // that the callback does not read, so one expression serves the different port layouts.
    return DynamicExpression(
        std::move(inputs), {"feature_output"},
        [](const std::unordered_map<std::string, Tensor> &inputs, const std::unordered_map<std::string, Tensor> &outputs,
           Stream &stream) {
            // The partition enters only through a term that is always 0.
            const Expression rows = Expression::input("row_partition").reduce_sum({0}, {}, DataType::FP32);
            // For offsets {0, 1, 3} the sum is 4 and contributes 4 * 0 = 0. The offsets have to be
            // finite for that, since infinity times 0 is NaN.
            const Expression y = Expression::input("feature_input") * 2.0 + rows * 0.0;
            return DynamicExpressionBuild::compiled(Expression::outputs({{"feature_output", y}}).physicalOutputs(),
                                                    inputs, outputs, stream);
        });
}

}  // namespace

TEST(RaggedFullyConnected, PortLayoutAndDropoutSwitch) {
    RaggedFullyConnected plain(doublingExpression({"feature_input", "row_partition", "a"}), gpu0(), {}, true, 1, false,
                               {"a"}, std::nullopt, true);
    EXPECT_EQ(plain.getInputNames(), (std::vector<std::string>{"feature_input", "row_partition", "a"}));
    // With std::nullopt as the variant argument there is nothing to switch to: the dropout flag
    // changes, but the active variant stays 0.
    plain.setTrainingDropoutEnabled(false);
    EXPECT_FALSE(plain.isTrainingDropoutEnabled());
    EXPECT_EQ(plain.getActiveTrainingExecutionVariant(), 0u);

    // Here the variant argument is 1 and dropout starts switched off, so the layer begins on
    // variant 1. The residual input takes port 2, between the partition and the parameter "a".
    RaggedFullyConnected residual(doublingExpression({"feature_input", "row_partition", "residual_input", "a"}), gpu0(),
                                  {}, true, 1, true, {"a"}, 1, false);
    EXPECT_EQ(residual.getInputNames(),
              (std::vector<std::string>{"feature_input", "row_partition", "residual_input", "a"}));
    EXPECT_EQ(residual.getActiveTrainingExecutionVariant(), 1u);
    EXPECT_FALSE(residual.isTrainingDropoutEnabled());
    // Switching through the interface has to change the same state that the layer reports itself:
    // turning dropout on moves it from variant 1 to 0.
    TrainingDropoutControllable &controllable = residual;
    controllable.setTrainingDropoutEnabled(true);
    EXPECT_EQ(residual.getActiveTrainingExecutionVariant(), 0u);
    EXPECT_TRUE(controllable.isTrainingDropoutEnabled());
    EXPECT_EQ(residual.getLayerType(), "RaggedFullyConnected");
}

TEST(RaggedFullyConnected, OutputCarriesTheInputsRowPartition) {
    RaggedFullyConnected layer(doublingExpression({"feature_input", "row_partition"}), gpu0(), {}, true, 1, false, {},
                               std::nullopt, true);
    CallLog log;
    ProbeLayer values("values", log), partition("partition", log), consumer("consumer", log);
    // Any tensor carries a host row partition; this one is fp32 so the test expression can read it.
    const Tensor offsets = deviceTensor<float>(DataType::FP32, {3}, {0, 1, 3});
    // Two examples over a capacity of 4 rows: the first owns row 0, the second rows 1 and 2, and
    // row 3 is inactive.
    RowPartitionRuntime::publishValidatedHostState(offsets, RowPartitionDescriptor(2, 4, 0, DataType::UINT32), 77,
                                                   {0, 1, 3});
    values.makeSource(deviceTensor<float>(DataType::FP32, {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}), Stream(0));
    partition.makeSource(offsets, Stream(0));
    values.connectToNextLayer(&layer, 0, 0);
    partition.connectToNextLayer(&layer, 0, 1);
    layer.connectToNextLayer(&consumer);
    for (Layer *l : {(Layer *)&values, (Layer *)&partition, (Layer *)&layer, (Layer *)&consumer}) {
        l->compile();
        l->initialize();
    }
    values.forward(std::nullopt, false, 2);
    partition.forward(std::nullopt, false, 2);
    const Tensor output = *layer.getFeatureOutputs()[0];
    // All four rows are doubled, the inactive one included, because the test expression does not
    // limit itself to the active rows.
    EXPECT_EQ(readTensor<float>(output), (std::vector<float>{2, 4, 6, 8, 10, 12, 14, 16}));
    // The test publishes nothing on the output, so these offsets can only have come from the
    // partition input. Offset 1 is the end of the first example, and the count 3 is the last
    // offset.
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostOffsetIfAvailable(output, 1), 1u);
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(output), 3u);
}
