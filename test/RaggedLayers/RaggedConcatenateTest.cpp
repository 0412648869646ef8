// The ragged concatenate between probe producers (two values tensors and the active-count carrier)
// and a consumer: only the active packed rows are joined and split back, the partition goes on to
// the output, and the shape and carrier refusals.
#include "DeepLearning/Implementation/Layers/Utility/RaggedConcatenate.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

// The packed capacity counts rows of values over all examples, while kBatch counts examples.
constexpr uint64_t kCapacity = 10;
constexpr uint64_t kBatch = 4;

// The bases keep the inputs apart: left covers 100 to 139 and right 500 to 559, so a joined value
// tells which input and position it came from.
std::vector<float> ramp(uint64_t count, float base) {
    std::vector<float> values(count);
    for (uint64_t i = 0; i < count; ++i)
        values[i] = base + float(i);
    return values;
}

/// Values [10, 4] and [10, 6] with rows 0-2, 3-6, 7-8 and 9 of four examples.
struct ConcatenateGraph {
    CallLog log;
    Stream stream{0};
    ProbeLayer left{"left", log}, right{"right", log}, carrierSource{"carrier", log}, consumer{"consumer", log};
    // Two values inputs joined along axis 1. They take ports 0 and 1, and the active count takes
    // the port after them, 2.
    RaggedConcatenate concatenate{2, 1, kBatch};
    std::vector<float> leftValues = ramp(kCapacity * 4, 100.0f), rightValues = ramp(kCapacity * 6, 500.0f);
    Tensor carrier = gpuTensor(DataType::UINT32, {1});

    ConcatenateGraph() {
        // Offset n is the number of active rows for n valid examples: two examples give 7 rows,
        // all four give 10, the full capacity.
        RowPartitionRuntime::publishValidatedHostState(carrier, RowPartitionDescriptor(kBatch, kCapacity, 0, DataType::UINT32),
                                                       7, {0, 3, 7, 9, 10});
        left.makeSource(deviceTensor<float>(DataType::FP32, {kCapacity, 4}, leftValues), stream);
        right.makeSource(deviceTensor<float>(DataType::FP32, {kCapacity, 6}, rightValues), stream);
        carrierSource.makeSource(carrier, stream);
        // Both values producers ask for a gradient before they are connected, and the test reads
        // it back from their error inputs. The carrier source does not ask for one.
        left.wantsGradient = right.wantsGradient = true;
        left.connectToNextLayer(&concatenate, 0, 0);
        right.connectToNextLayer(&concatenate, 0, 1);
        carrierSource.connectToNextLayer(&concatenate, 0, 2);
        concatenate.connectToNextLayer(&consumer);
        for (Layer *layer : {(Layer *)&left, (Layer *)&right, (Layer *)&carrierSource, (Layer *)&concatenate, (Layer *)&consumer}) {
            layer->compile();
            layer->initialize();
        }
    }
    // Takes a number of examples, not rows; the layer turns it into rows through the partition.
    // All three inputs have to be sent before the join has what it needs.
    void forward(uint32_t validExamples) {
        for (ProbeLayer *source : {&left, &right, &carrierSource})
            source->forward(std::nullopt, false, validExamples);
    }
};

}  // namespace

TEST(RaggedConcatenate, JoinsAndSplitsOnlyTheActiveRowsAndHandsThePartitionOn) {
    ConcatenateGraph graph;
    // This handle refers to the layer's output memory, so it can be filled before the pass and
    // read after it without being fetched again.
    const Tensor output = graph.concatenate.getFeatureOutputs()[0].value();
    ASSERT_EQ(output.getDimensions(), (std::vector<uint64_t>{kCapacity, 10}));
    // Neither input contains -1, so a row that still holds it was not written by the layer.
    std::vector<float> sentinel(kCapacity * 10, -1.0f);
    // Every producer and the layer run on the graph's one stream, so the copies below are ordered
    // with the layer's work.
    Tensor(output).copyFromAsync(deviceTensor<float>(DataType::FP32, {kCapacity, 10}, sentinel), graph.stream);
    graph.forward(2);  // two examples: rows 0-6
    const std::vector<float> joined = readTensor<float>(output);
    for (uint64_t row = 0; row < kCapacity; ++row)
        for (uint64_t column = 0; column < 10; ++column) {
            // Output columns 0 to 3 come from left and 4 to 9 from right. Row 6, column 5 is
            // right's element 6 * 6 + 1 = 37, which is 537.
            const float expected = row >= 7 ? -1.0f
                                   : column < 4 ? graph.leftValues[row * 4 + column]
                                                : graph.rightValues[row * 6 + column - 4];
            EXPECT_EQ(joined[row * 10 + column], expected) << row << "," << column;
        }
    // The count is 10 and not 7: the whole partition is handed on, and the number of valid
    // examples limits only the rows that are copied.
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(output), 10u) << "the partition goes on";
    // Seven active rows, each with 4 + 6 values read and 10 written, at 4 bytes a value: 560
    // bytes.
    EXPECT_EQ(graph.concatenate.logicalByteCountForward(2), 7u * (4 + 6 + 10) * 4);

    Tensor gradient = graph.concatenate.getErrorInputs()[0].value();
    // Using the joined output as the gradient makes the split the reverse of the join, so each
    // producer has to get its own values back. The copy is queued before backward() on the same
    // stream.
    gradient.copyFromAsync(output, graph.stream);
    graph.concatenate.backward(gradient, 2);
    const std::vector<float> leftGradient = readTensor<float>(graph.left.getErrorInput().value());
    const std::vector<float> rightGradient = readTensor<float>(graph.right.getErrorInput().value());
    // Only the seven active rows are compared, 28 values on the left and 42 on the right; nothing
    // is asserted about the rows after them.
    for (uint64_t i = 0; i < 7 * 4; ++i)
        EXPECT_EQ(leftGradient[i], graph.leftValues[i]) << i;
    for (uint64_t i = 0; i < 7 * 6; ++i)
        EXPECT_EQ(rightGradient[i], graph.rightValues[i]) << i;
}

TEST(RaggedConcatenate, ShapeAndCarrierRefusals) {
    EXPECT_EQ(thrownText([] { RaggedConcatenate layer(1, 1, 4); }), "RaggedConcatenate requires at least two values inputs.");
    EXPECT_EQ(thrownText([] { RaggedConcatenate layer(2, 1, 0); }), "RaggedConcatenate batch size must be positive.");
    // Left stays [10, 4] throughout, and each case puts one thing out of line. Axis 0 is refused
    // because it is the packed row dimension, which the inputs share.
    const struct {
        std::vector<uint64_t> right;
        std::vector<uint64_t> carrier;
        DataType carrierType;
        uint32_t axis;
        std::string message;
    } cases[] = {
        {{kCapacity, 6}, {1}, DataType::UINT32, 0, "RaggedConcatenate axis must name a trailing packed-value dimension."},
        {{kCapacity + 1, 6}, {1}, DataType::UINT32, 1, "RaggedConcatenate values inputs must share dtype, rank, and packed capacity."},
        {{kCapacity, 6, 2}, {1}, DataType::UINT32, 1, "RaggedConcatenate values inputs must share dtype, rank, and packed capacity."},
        {{kCapacity, 6}, {2}, DataType::UINT32, 1, "RaggedConcatenate active-count shape must be [1]."},
        {{kCapacity, 6}, {1}, DataType::INT32, 1, "RaggedConcatenate active count must use UINT32 or UINT64 storage."},
    };
    // Each case gets its own probes and layer, so a refusal cannot affect the next one.
    for (const auto &c : cases) {
        CallLog log;
        ProbeLayer left("left", log), right("right", log), carrier("carrier", log), consumer("consumer", log);
        left.makeSource(gpuTensor(DataType::FP32, {kCapacity, 4}), Stream(0));
        right.makeSource(gpuTensor(DataType::FP32, c.right), Stream(0));
        carrier.makeSource(gpuTensor(c.carrierType, c.carrier), Stream(0));
        RaggedConcatenate layer(2, c.axis, kBatch);
        left.connectToNextLayer(&layer, 0, 0);
        right.connectToNextLayer(&layer, 0, 1);
        carrier.connectToNextLayer(&layer, 0, 2);
        // The three inputs connect without complaint even when their shapes disagree; the refusal
        // comes when the output is connected.
        EXPECT_EQ(thrownText([&] { layer.connectToNextLayer(&consumer); }), c.message);
    }
    CallLog log;
    ProbeLayer extra("extra", log);
    extra.makeSource(gpuTensor(DataType::FP32, {kCapacity, 4}), Stream(0));
    RaggedConcatenate layer(2, 1, kBatch);
    // Two values inputs and the count use ports 0 to 2, so 3 is the first port out of range.
    // Unlike the cases above, this is refused at the input connection itself.
    EXPECT_EQ(thrownText([&] { extra.connectToNextLayer(&layer, 0, 3); }),
              "RaggedConcatenate connection type is outside its declared input range.");
}
