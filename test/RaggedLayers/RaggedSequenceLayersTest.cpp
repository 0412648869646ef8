/*
 * Checks layers that pack, pad, slice, join and gather rows of varying length, both the values
 * they produce and the gradients they send back. A graph of probe layers feeds the layer under
 * test, with packed or dense values on the first ports and row offsets on later ones. The layer
 * runs once its last input has arrived, so tests fire the sources in various orders and then read
 * the output. For the way back, a test copies a known gradient into the layer's error input, calls
 * backward and reads what reached the source. Ramp values differ at every position, so a misplaced
 * copy shows up as a wrong number.
 */
#include "DeepLearning/Implementation/Layers/Utility/PaddedDenseToRagged.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedGather.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceConcatenate.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedSequenceSlice.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedToPaddedDense.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "RaggedLayers/RaggedLayersTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

using Offsets = std::vector<uint64_t>;

// The capacity goes into both halves, as the leading dimension of the values and as the
// partition's limit, so the two agree. For example (3, 6, 3, {2}) gives values of shape [6, 2]
// split over 3 rows. A maxPerRow of 0 leaves the row maximum undeclared, which RaggedToPaddedDense
// refuses.
RaggedTensorDescriptor raggedDescriptor(uint64_t batchSize, uint64_t capacity, uint64_t maxPerRow,
                                        std::vector<uint64_t> trailing = {}, DataType values = DataType::FP32) {
    std::vector<uint64_t> dimensions{capacity};
    dimensions.insert(dimensions.end(), trailing.begin(), trailing.end());
    return RaggedTensorDescriptor(TensorDescriptor(values, dimensions),
                                  RowPartitionDescriptor(batchSize, capacity, maxPerRow, DataType::UINT64));
}

// Yields base, base + 1 and so on. Such small whole numbers are exact in FP32, so results can be
// compared with plain equality.
std::vector<float> rampRaggedSequenceLayers(uint64_t count, float base) {
    std::vector<float> values(count);
    for (uint64_t i = 0; i < count; ++i)
        values[i] = base + float(i);
    return values;
}

/// Sources on ports 0..n-1 (each on a stream of its own) -> layer -> consumer.
struct RaggedGraph {
    // Declared ahead of the probes because they are built with it and write to it; members are
    // destroyed in reverse order, so the log also outlives them.
    CallLog log;
    // Held by pointer so that a probe keeps its address when the vector grows, since earlier
    // probes are already connected to the layer while later ones are being added.
    std::vector<std::unique_ptr<ProbeLayer>> sources;
    ProbeLayer consumer{"consumer", log};

    /// Port i gets `inputs[i]`; only the first `gradientPorts` sources ask for a gradient.
    RaggedGraph(Layer &layer, const std::vector<Tensor> &inputs, uint32_t gradientPorts, bool consumerWantsGradient = true) {
        for (size_t port = 0; port < inputs.size(); ++port) {
            sources.push_back(std::make_unique<ProbeLayer>("source" + std::to_string(port), log));
            sources[port]->makeSource(inputs[port], Stream(0));
            // Must be set before the connection is made, because a layer may refuse a gradient
            // request for its dtype while connecting.
            sources[port]->wantsGradient = port < gradientPorts;
            sources[port]->connectToNextLayer(&layer, 0, static_cast<int>(port));
        }
        // Decided before the layer meets its consumer. With no gradient wanted downstream, the
        // layer drops the error output of its values port even though the source asked for one.
        consumer.setConstructForInferenceOnly(!consumerWantsGradient);
        layer.connectToNextLayer(&consumer);
        // Compilation runs from the sources through the layer to the consumer. An exception on the
        // way leaves this constructor, which lets a test read the text of a refused input.
        for (auto &source : sources) {
            source->compile();
            source->initialize();
        }
        layer.compile();
        layer.initialize();
        consumer.compile();
        consumer.initialize();
    }
    /// Sources fire in `order`.
    void forward(const std::vector<size_t> &order, uint32_t validExamples = 0) {
        // A validExamples of 0 stands for the whole batch: the concatenation test commits its plan
        // for 3 rows and then fires with 0.
        for (const size_t port : order)
            sources[port]->forward(std::nullopt, false, validExamples);
    }
};

// Puts the same offsets on the device and in the host state, so both views of the partition agree.
// N rows need N + 1 offsets, hence size() - 1: {0, 2, 2, 5} describes 3 rows. The list must not be
// empty, or the subtraction would wrap around.
Tensor offsetsTensor(const Offsets &host) {
    Tensor offsets = deviceTensor<uint64_t>(DataType::UINT64, {host.size()}, host);
    RowPartitionRuntime(offsets, RowPartitionDescriptor(host.size() - 1, 1u << 20, 0, DataType::UINT64))
        .setHostOffsets(host);
    return offsets;
}

}  // namespace

TEST(RaggedToPaddedDense, PadsEveryUncoveredPositionAndGathersTheGradientBack) {
    // Rows of lengths 2, 0, 3 with two channels, padded to width 3.
    const Offsets host{0, 2, 2, 5};
    // Twelve floats fill all 6 slots of two channels, but the offsets end at 5. The last slot,
    // holding 11 and 12, is spare capacity and must not turn up in the dense output.
    const std::vector<float> values = rampRaggedSequenceLayers(12, 1.0f);
    // The padding value -7 does not occur in the ramp 1 to 12, so padded and copied positions
    // cannot be confused.
    RaggedToPaddedDense layer(raggedDescriptor(3, 6, 3, {2}), TensorDescriptor(DataType::FP32, {3, 3, 2}), -7.0);
    RaggedGraph graph(layer, {deviceTensor<float>(DataType::FP32, {6, 2}, values), offsetsTensor(host)}, 1);

    // Nothing runs until the last input is in, whichever comes first.
    graph.forward({1});
    EXPECT_EQ(graph.log.entries, (std::vector<std::string>{"source1.infer"}));
    graph.forward({0});
    const std::vector<float> dense = readTensor<float>(*layer.getFeatureOutput());
    // Starts with padding everywhere and overwrites the covered positions. Row 2 begins at packed
    // slot 2, so its first float is values[4] = 5 and lands at index (2 * 3 + 0) * 2 = 12. Ten
    // floats are copied and 8 stay at -7: two in row 0 and all six of the empty row 1.
    std::vector<float> expected(18, -7.0f);
    for (uint64_t row = 0; row < 3; ++row)
        for (uint64_t position = 0; position < host[row + 1] - host[row]; ++position)
            for (uint64_t channel = 0; channel < 2; ++channel)
                expected[(row * 3 + position) * 2 + channel] = values[(host[row] + position) * 2 + channel];
    EXPECT_EQ(dense, expected);
    EXPECT_EQ(graph.log.entries.back(), "consumer.infer");

    // Backward takes each row's prefix of the dense gradient back into the packed gradient.
    const std::vector<float> denseGradient = rampRaggedSequenceLayers(18, 100.0f);
    Tensor gradient = *layer.getErrorInputs()[0];
    // The gradient has to be in place before backward is called, and copyNow waits for the copy,
    // so the temporary on the right may be destroyed straight away.
    copyNow(gradient, deviceTensor<float>(DataType::FP32, {3, 3, 2}, denseGradient));
    layer.backward(gradient, 0);
    // The mapping is the forward one reversed: for row 2, packed[4] comes from denseGradient[12],
    // which is 112. The spare sixth slot belongs to no row and is not compared.
    const std::vector<float> packed = readTensor<float>(*graph.sources[0]->getErrorInput());
    for (uint64_t row = 0; row < 3; ++row)
        for (uint64_t position = 0; position < host[row + 1] - host[row]; ++position)
            for (uint64_t channel = 0; channel < 2; ++channel)
                EXPECT_EQ(packed[(host[row] + position) * 2 + channel], denseGradient[(row * 3 + position) * 2 + channel]);
    EXPECT_EQ(graph.log.entries.back(), "source0.backProp");

    // Active values once on each side: 5 values of 8 bytes read and written.
    EXPECT_EQ(layer.logicalByteCountForward(0), 80u);
    // With 2 valid rows the active count is host[2] = 2, so 2 values of 8 bytes, read and written,
    // make 32.
    EXPECT_EQ(layer.logicalByteCountBackward(2), 32u);
}

TEST(RaggedToPaddedDense, RefusesBadShapesAndUntrainableDtypes) {
    EXPECT_EQ(thrownText([] { RaggedToPaddedDense(raggedDescriptor(3, 6, 0), TensorDescriptor(DataType::FP32, {3, 3}), 0); }),
              "RaggedToPaddedDense requires max_values_per_row on its ragged input descriptor.");
    // Every candidate breaks one part of the expected [3, 3, 2] FP32 shape: a width of 4 instead
    // of 3, another dtype, a channel count of 1, and no channel dimension at all.
    for (const TensorDescriptor &output : {TensorDescriptor(DataType::FP32, {3, 4, 2}), TensorDescriptor(DataType::FP16, {3, 3, 2}),
                                           TensorDescriptor(DataType::FP32, {3, 3, 1}), TensorDescriptor(DataType::FP32, {3, 3})})
        EXPECT_EQ(thrownText([&] { RaggedToPaddedDense(raggedDescriptor(3, 6, 3, {2}), output, 0); }),
                  "RaggedToPaddedDense output descriptor must be [B, max_values_per_row, ...trailing].");

    // Integer values connect for inference but not when a gradient is asked for.
    const auto descriptor = raggedDescriptor(3, 6, 3, {}, DataType::INT32);
    // Building the layer with INT32 values succeeds; the refusal comes later, when a source that
    // wants a gradient connects to port 0.
    RaggedToPaddedDense layer(descriptor, TensorDescriptor(DataType::INT32, {3, 3}), 0);
    CallLog log;
    ProbeLayer values("values", log);
    values.makeSource(gpuTensor(DataType::INT32, {6}), Stream(0));
    values.wantsGradient = true;
    EXPECT_EQ(thrownText([&] { values.connectToNextLayer(&layer, 0, 0); }),
              "RaggedToPaddedDense training supports only FP16, BF16, and FP32 values.");
}

TEST(RaggedSequenceSlice, CutsTheWindowOfEveryRowAndScattersTheGradientBack) {
    // Rows 0..2 of lengths 3, 0, 4; window start 1, length 2.
    const Offsets source{0, 3, 3, 7};
    // The layer receives the output offsets as an input, so the test works them out: a row keeps
    // min(length - 1, 2) values, or none if it is too short. Lengths 3, 0 and 4 become 2, 0 and 2.
    const Offsets output{0, 2, 2, 4};
    const std::vector<float> values = rampRaggedSequenceLayers(7, 10.0f);
    RaggedSequenceSlice layer(raggedDescriptor(3, 7, 0), raggedDescriptor(3, 7, 0), 1, 2);
    RaggedGraph graph(layer, {deviceTensor<float>(DataType::FP32, {7}, values), offsetsTensor(source), offsetsTensor(output)}, 1);
    graph.forward({2, 0, 1});
    const std::vector<float> sliced = readTensor<float>(*layer.getFeatureOutput());
    // Row 0 holds 10, 11, 12 and gives 11, 12; row 2 holds 13 to 16 and gives 14, 15. The output
    // has room for 7 values but its offsets end at 4, so the rest is not compared.
    EXPECT_EQ(std::vector<float>(sliced.begin(), sliced.begin() + 4), (std::vector<float>{11, 12, 14, 15}));

    Tensor gradient = *layer.getErrorInputs()[0];
    copyNow(gradient, deviceTensor<float>(DataType::FP32, {7}, rampRaggedSequenceLayers(7, 1.0f)));
    layer.backward(gradient, 0);
    // The first four gradients, 1 to 4, return to source slots 1, 2, 4 and 5. Slots outside the
    // window get 0, and gradients 5 to 7 lie past the last output offset, so they must not appear.
    EXPECT_EQ(readTensor<float>(*graph.sources[0]->getErrorInput()), (std::vector<float>{0, 1, 2, 0, 3, 4, 0}));
    // The offsets producers receive no backward call.
    EXPECT_EQ(graph.log.entries.back(), "source0.backProp");

    EXPECT_EQ(thrownText([] { RaggedSequenceSlice(raggedDescriptor(3, 7, 0), raggedDescriptor(3, 7, 0), 0, 0); }),
              "RaggedSequenceSlice length must be greater than zero.");
    EXPECT_EQ(thrownText([] { RaggedSequenceSlice(raggedDescriptor(3, 7, 0), raggedDescriptor(2, 7, 0), 0, 1); }),
              "RaggedSequenceSlice input/output descriptors are incompatible.");
}

TEST(RaggedSequenceSlice, CompileRefusesInputsThatDoNotMatchTheirPorts) {
    RaggedSequenceSlice layer(raggedDescriptor(3, 7, 0), raggedDescriptor(3, 7, 0), 0, 1);
    EXPECT_EQ(thrownText([&] {
                  // Three offsets describe 2 rows while the descriptor declares 3, which needs
                  // four. The exception comes out of the graph's constructor.
                  RaggedGraph graph(layer, {gpuTensor(DataType::FP32, {7}), offsetsTensor({0, 1, 2, 3}), offsetsTensor({0, 1, 2})}, 1);
              }),
              "RaggedSequenceSlice output offsets input does not match its declared descriptor.");
}

namespace {

/// The plan the stamped network writes for a batch: spans of the valid rows, offsets derived over all.
Offsets writeConcatenationPlan(RaggedSequenceConcatenate &layer, const std::vector<Offsets> &inputs,
                               uint32_t validExamples, const Tensor &output, const RowPartitionDescriptor &partition) {
    // Reserves the upper limit of one span per input and valid row. Empty rows write no span, so
    // the count passed to the commit can be smaller.
    RaggedSequenceCopySpan64 *spans = layer.beginBatchCopyPlan64(inputs.size() * validExamples);
    Offsets derived{0};
    uint64_t spanCount = 0;
    uint64_t destination = 0;
    // Inputs must have the same number of rows as inputs[0], and validExamples may not exceed it,
    // because derived is indexed with it below.
    for (uint64_t row = 0; row + 1 < inputs[0].size(); ++row) {
        // Inputs form the inner loop, so the parts of one row lie next to each other in the
        // output, in port order.
        for (uint32_t k = 0; k < inputs.size(); ++k) {
            const uint64_t length = inputs[k][row + 1] - inputs[k][row];
            // For three valid rows of the test below this writes 4 of the 6 reserved spans. The
            // last one, {1, 0, 1, 4, 2}, moves 2 values of input 1 from slot 1 to output slot 4.
            if (row < validExamples && length > 0)
                spans[spanCount++] = {k, 0, inputs[k][row], destination, length};
            // Advances for invalid rows too, so the derived offsets cover the whole batch while
            // the spans stop at the valid rows.
            destination += length;
        }
        derived.push_back(destination);
    }
    // The value count is the offset at which the valid rows end: 6 for three valid rows of the
    // test below, 3 for two.
    layer.commitBatchCopyPlan(spanCount, validExamples, derived[validExamples]);
    RowPartitionRuntime::publishValidatedHostState(output, partition, 4242, derived);
    return derived;
}

}  // namespace

TEST(RaggedSequenceConcatenate, JoinsRowsByPlanAndSplitsTheGradientAlongIt) {
    // Two inputs with two channels: lengths (2, 0, 1) and (1, 0, 2); the second row stays empty.
    const std::vector<Offsets> offsets{{0, 2, 2, 3}, {0, 1, 1, 3}};
    const std::vector<std::vector<float>> values{rampRaggedSequenceLayers(8, 0.0f),
                                                 rampRaggedSequenceLayers(6, 100.0f)};
    // Capacity 7 is the sum of the inputs' capacities, 4 and 3, so the joined rows fit even if
    // both inputs are full.
    const RaggedTensorDescriptor outputDescriptor = raggedDescriptor(3, 7, 0, {2});
    RaggedSequenceConcatenate layer(outputDescriptor, 2, 2);
    Tensor a = deviceTensor<float>(DataType::FP32, {4, 2}, values[0]);
    Tensor b = deviceTensor<float>(DataType::FP32, {3, 2}, values[1]);
    RaggedGraph graph(layer, {a, b, offsetsTensor(offsets[0]), offsetsTensor(offsets[1])}, 2);
    const Tensor output = *layer.getFeatureOutput();
    for (uint32_t k = 0; k < 2; ++k)  // the values' own host state, as the network publishes it
        RowPartitionRuntime::publishValidatedHostState(graph.sources[k]->getFeatureOutput().value(),
                                                       RowPartitionDescriptor(3, 4 - k, 0, DataType::UINT64), 1 + k, offsets[k]);

    // The plan has to be committed before the sources fire, because forward copies along it.
    EXPECT_EQ(writeConcatenationPlan(layer, offsets, 3, output, outputDescriptor.getRowPartition()), (Offsets{0, 3, 3, 6}));
    graph.forward({3, 1, 0, 2});
    const std::vector<float> joined = readTensor<float>(output);
    EXPECT_EQ(std::vector<float>(joined.begin(), joined.begin() + 12),
              (std::vector<float>{0, 1, 2, 3, 100, 101, 4, 5, 102, 103, 104, 105}));
    // 3 + 3 values of 8 bytes read, 6 written.
    EXPECT_EQ(layer.logicalByteCountForward(0), 96u);

    Tensor gradient = *layer.getErrorInputs()[0];
    // Feeding the output back as its own gradient makes the expected result simple: splitting
    // along the plan must return each input's own values.
    copyNow(gradient, output);
    layer.backward(gradient, 0);
    const std::vector<float> gradientA = readTensor<float>(*graph.sources[0]->getErrorInput());
    const std::vector<float> gradientB = readTensor<float>(*graph.sources[1]->getErrorInput());
    // Input 0 has a spare fourth slot that no span touches, so its first 6 floats are compared;
    // input 1 is full and is compared whole.
    EXPECT_EQ(std::vector<float>(gradientA.begin(), gradientA.begin() + 6), std::vector<float>(values[0].begin(), values[0].begin() + 6));
    EXPECT_EQ(gradientB, values[1]);

    // A plan committed for another valid count is refused at the next batch's forward.
    writeConcatenationPlan(layer, offsets, 2, output, outputDescriptor.getRowPartition());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.forward({0, 1, 2, 3}, 3); }),
                              "stagedValidExampleCount == validExampleCount"));
    EXPECT_EQ(thrownText([&] { layer.beginBatchCopyPlan32(1); }),
              "RaggedSequenceConcatenate requested UINT32 copy-plan storage for a non-UINT32 partition.");
    layer.cleanup();
}

TEST(RaggedSequenceFrame, WiringFaultsAndPruning) {
    const RaggedTensorDescriptor outputDescriptor = raggedDescriptor(3, 7, 0);
    EXPECT_EQ(thrownText([&] { RaggedSequenceConcatenate(outputDescriptor, 1, 1); }),
              "RaggedSequenceConcatenate requires at least two value inputs.");
    EXPECT_EQ(thrownText([&] { RaggedSequenceConcatenate(outputDescriptor, 2, 0); }),
              "RaggedSequenceConcatenate requires at least one host partition carrier input.");

    RaggedSequenceConcatenate layer(outputDescriptor, 2, 1);
    CallLog log;
    ProbeLayer source("source", log);
    source.makeSource(gpuTensor(DataType::FP32, {4}), Stream(0));
    // Two value inputs and one partition carrier take ports 0 to 2, which makes 3 the first port
    // outside the range.
    EXPECT_EQ(thrownText([&] { source.connectToNextLayer(&layer, 0, 3); }),
              "RaggedSequenceConcatenate input connection type is outside its declared input range.");

    // A consumer that wants no gradient withdraws the values ports' error outputs from their producers.
    RaggedToPaddedDense dense(raggedDescriptor(3, 6, 3), TensorDescriptor(DataType::FP32, {3, 3}), 0);
    RaggedGraph graph(dense, {gpuTensor(DataType::FP32, {6}), offsetsTensor({0, 1, 2, 3})}, 1, false);
    EXPECT_FALSE(dense.getErrorOutputs()[0].has_value());
    EXPECT_EQ(graph.sources[0]->replacementsSeen.size(), 1u);
    EXPECT_FALSE(graph.sources[0]->getErrorInput().has_value());
    // Foreign or repeated arrivals are internal faults.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { dense.forward(gpuTensor(DataType::FP32, {6}), false, 0); }),
                              "waiting != stillWaitingForFeatureInputTensors.end()"));
    // Port 0 is now ticked off while port 1 is still awaited. A second arrival on port 0 therefore
    // finds nothing to tick off, and the later arrival on port 1 completes the set and reaches the
    // row count check, where 4 exceeds the 3 rows.
    graph.forward({0});
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.forward({0}); }),
                              "waiting != stillWaitingForFeatureInputTensors.end()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.forward({1}, 4); }),
                              "resolvedValidExampleCount >= 1 && resolvedValidExampleCount <= capacity"));
    // A tensor of the right shape is not enough: the layer accepts the gradient tensor it handed
    // out itself.
    EXPECT_EQ(thrownText([&] { dense.backward(gpuTensor(DataType::FP32, {3, 3}), 0); }),
              "RaggedToPaddedDense received an unknown output gradient.");
    RaggedToPaddedDense unconnected(raggedDescriptor(3, 6, 3), TensorDescriptor(DataType::FP32, {3, 3}), 0);
    EXPECT_EQ(thrownText([&] { unconnected.connectToNextLayer(&graph.consumer, 1); }),
              "RaggedToPaddedDense has only output connection type 0.");
}

TEST(RaggedGather, GathersIndexedValuesAndScattersTheGradientBack) {
    // Source rows of lengths 3 and 2 with two channels; row 0 takes its values 2 and 1, row 1 its value 1 twice.
    const std::vector<float> source = rampRaggedSequenceLayers(10, 1.0f);
    const auto sourceDescriptor = raggedDescriptor(2, 5, 0, {2});
    const auto indicesDescriptor = raggedDescriptor(2, 4, 0, {}, DataType::UINT32);
    RaggedGather layer(sourceDescriptor, indicesDescriptor, raggedDescriptor(2, 4, 0, {2}), false);
    RaggedGraph graph(layer,
                      {deviceTensor<float>(DataType::FP32, {5, 2}, source),
                       deviceTensor<uint32_t>(DataType::UINT32, {4}, {2, 1, 1, 1}), offsetsTensor({0, 3, 5}),
                       offsetsTensor({0, 2, 4})},
                      1);
    graph.forward({3, 2, 1, 0});
    // Indices count from the start of their own row. Row 0 takes slots 2 and 1, giving (5, 6) and
    // (3, 4); row 1 starts at slot 3, so its index 1 means slot 4, giving (9, 10) twice.
    EXPECT_EQ(readTensor<float>(*layer.getFeatureOutput()), (std::vector<float>{5, 6, 3, 4, 9, 10, 9, 10}));

    Tensor gradient = *layer.getErrorInputs()[0];
    copyNow(gradient, deviceTensor<float>(DataType::FP32, {4, 2}, rampRaggedSequenceLayers(8, 1.0f)));
    layer.backward(gradient, 0);
    // Repeated indices are summed; source values nobody gathered get 0.
    EXPECT_EQ(readTensor<float>(*graph.sources[0]->getErrorInput()), (std::vector<float>{0, 0, 3, 4, 1, 2, 0, 0, 12, 14}));

    EXPECT_EQ(thrownText([&] { RaggedGather(sourceDescriptor, raggedDescriptor(2, 4, 0, {}, DataType::INT32),
                                            raggedDescriptor(2, 4, 0, {2}), false); }),
              "RaggedGather indices must be scalar UINT32 or UINT64 ragged values.");
    EXPECT_EQ(thrownText([&] { RaggedGather(sourceDescriptor, indicesDescriptor, raggedDescriptor(2, 4, 0, {3}), false); }),
              "RaggedGather output must use source value geometry and indices partition Q.");
    // The last argument asks for one set of offsets to serve both source and indices. Their
    // capacities, 5 and 4, differ here, so the partitions cannot be the same.
    EXPECT_EQ(thrownText([&] { RaggedGather(sourceDescriptor, indicesDescriptor, raggedDescriptor(2, 4, 0, {2}), true); }),
              "RaggedGather shared-offset construction requires the same source/indices partition.");
}

TEST(PaddedDenseToRagged, PacksRowPrefixesAndPadsTheGradientWithZero) {
    // Offsets 0, 2, 5 over a [2, 4, 1] dense tensor give 5 packed values.
    const std::vector<float> dense = rampRaggedSequenceLayers(8, 1.0f);
    const auto partition = raggedDescriptor(2, 5, 4, {1});
    PaddedDenseToRagged layer(TensorDescriptor(DataType::FP32, {2, 4, 1}), partition, partition);
    RaggedGraph graph(layer, {deviceTensor<float>(DataType::FP32, {2, 4, 1}, dense), offsetsTensor({0, 2, 5})}, 1);
    // Known before any forward, from the host offsets: 5 values of 4 bytes, read and written.
    EXPECT_EQ(layer.logicalByteCountForward(0), 40u);
    graph.forward({0, 1});
    EXPECT_EQ(readTensor<float>(*layer.getFeatureOutput()), (std::vector<float>{1, 2, 5, 6, 7}));

    Tensor gradient = *layer.getErrorInputs()[0];
    copyNow(gradient, deviceTensor<float>(DataType::FP32, {5, 1}, rampRaggedSequenceLayers(5, 10.0f)));
    layer.backward(gradient, 0);
    // Row 0 gets 10 and 11, row 1 gets 12 to 14, and the positions past each row's length become
    // 0.
    EXPECT_EQ(readTensor<float>(*graph.sources[0]->getErrorInput()), (std::vector<float>{10, 11, 0, 0, 12, 13, 14, 0}));
    EXPECT_EQ(thrownText([] {
                  // A width of 3 cannot hold the declared row maximum of 4, even though no offsets
                  // are given yet.
                  PaddedDenseToRagged(TensorDescriptor(DataType::FP32, {2, 3, 1}), raggedDescriptor(2, 5, 4, {1}),
                                      raggedDescriptor(2, 5, 4, {1}));
              }),
              "PaddedDenseToRagged dense input must be [B, padded_width, ...] with padded_width >= max_values_per_row.");
}
