/*
 * Feeds tensors with known NaNs and infinities through a FiniteCheck layer and checks its counts,
 * its exact report line and when it throws. A source probe pushes the tensor into the check, which
 * scans it and passes it on to a consumer probe, and the shared log shows how far a pass got. A
 * finding is thrown out of the source's forward() when failOnNonFinite is set and otherwise goes
 * to stderr. The ragged form takes an active count on a second port and scans once both inputs are
 * there.
 */
#include "DeepLearning/Implementation/Layers/Utility/FiniteCheck.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/CudaDriver/CudaGraph.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

const TensorPlacement kHost(TensorPlacement::MemDevices::CPU, 0);
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The dimensions must multiply out to values.size(), since the copy writes straight into the
// tensor's memory without comparing the two.
Tensor hostTensor(const std::vector<float> &values, std::vector<uint64_t> dimensions) {
    Tensor tensor(kHost, TensorDescriptor(DataType::FP32, dimensions));
    std::copy(values.begin(), values.end(), tensor.getMemPtr<float>());
    return tensor;
}

/// source -> check -> consumer over one tensor.
struct CheckGraph {
    CallLog log;
    ProbeLayer source{"source", log}, consumer{"consumer", log};
    FiniteCheck check;

    // The defaults of two samples and label "h" are written out in expectedLine(), so a graph
    // built with other values cannot be compared with that line.
    CheckGraph(Tensor input, bool failOnNonFinite, uint32_t samples = 2, std::string label = "h")
        : check(std::move(label), 11, 12, true, true, failOnNonFinite, samples, true) {
        source.makeSource(input, Stream(0));
        source.connectToNextLayer(&check);
        check.connectToNextLayer(&consumer);
        for (Layer *layer : {(Layer *)&source, (Layer *)&check, (Layer *)&consumer}) {
            layer->compile();
            layer->initialize();
        }
    }
    // Spells out the report for kFindings as [2, 3]: NaN at 1 and 5, +Inf at 2 and -Inf at 3 make
    // 2 + 1 + 1 = 4. Only the first two positions are sampled, so 3 and 5 are counted but not
    // listed. Flat index 2 becomes [0, 2]. The layer and physical tensor ids are read from the
    // live graph.
    std::string expectedLine(const std::string &tail) {
        return "FiniteCheck detected non-finite values: label=\"h\" finite_check_layer_id=" +
               std::to_string(check.getId()) + " direction=forward tensor_role=activation api_tensor_id=11 "
               "original_api_tensor_id=12 physical_tensor_id=" + std::to_string(check.getFeatureInput()->getTensorId()) +
               " dtype=fp32 shape=[2, 3] elements=6 checked_elements=6 non_finite=4 nan=2 positive_infinity=1 "
               "negative_infinity=1 samples=[{flat_index=1, index=[0, 1], value=NaN}, {flat_index=2, index=[0, 2], "
               "value=+Inf}]" + tail;
    }
};

// The counts and samples in expectedLine() are derived from these values, so the two have to
// change together.
const std::vector<float> kFindings{1, kNaN, kInf, -kInf, 5, kNaN};

}  // namespace

TEST(FiniteCheck, ReportsOrThrowsOneLineForHostTensors) {
    CheckGraph reporting(hostTensor(kFindings, {2, 3}), false);
    // Capturing has to start before the pass, and GetCapturedStderr() ends it. The comparison
    // covers all of stderr, so a second line would fail the test.
    testing::internal::CaptureStderr();
    reporting.source.forward(std::nullopt, false, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), reporting.expectedLine(" action=report_only") + "\n");
    // The output is the input itself, passed on unchanged.
    EXPECT_TRUE(reporting.check.getFeatureOutput().value() == reporting.check.getFeatureInput().value());
    EXPECT_EQ(reporting.log.entries.back(), "consumer.infer");

    CheckGraph failing(hostTensor(kFindings, {2, 3}), true);
    // When throwing, the exception carries the same line, without the action suffix and the
    // newline.
    EXPECT_EQ(thrownText([&] { failing.source.forward(std::nullopt, false, 0); }), failing.expectedLine(""));

    // Zero samples removes the samples list altogether instead of printing an empty one.
    CheckGraph countsOnly(hostTensor(kFindings, {2, 3}), true, 0, "");
    const std::string counts = thrownText([&] { countsOnly.source.forward(std::nullopt, false, 0); });
    EXPECT_TRUE(contains(counts, "label=\"<unnamed>\"")) << counts;
    EXPECT_FALSE(contains(counts, "samples=[")) << counts;
}

TEST(FiniteCheck, GpuScanGivesTheSameCountsAndRefusesGraphCapture) {
    CheckGraph graph(deviceTensor<float>(DataType::FP32, {2, 3}, kFindings), true);
    const std::string text = thrownText([&] { graph.source.forward(std::nullopt, false, 0); });
    EXPECT_TRUE(contains(text, " checked_elements=6 non_finite=4 nan=2 positive_infinity=1 negative_infinity=1 ")) << text;
    {
        // The capture is opened on the check's own stream, so the next pass meets it there. The
        // refusal has to replace the usual report, although the tensor still holds its four
        // findings.
        CudaGraphCaptureBuilder capture(graph.check.getStream(), cudaStreamCaptureModeGlobal);
        EXPECT_EQ(thrownText([&] { graph.source.forward(std::nullopt, false, 0); }),
                  "FiniteCheck cannot execute during CUDA graph capture. Disable graph capture while using diagnostic "
                  "FiniteCheck layers.");
        // Ends the capture by discarding it, before cleanup() runs on the layer.
        capture.abortCaptureNoThrow();
    }
    graph.check.cleanup();
}

TEST(FiniteCheck, ConfigurationAndTypesThatAreNotChecked) {
    EXPECT_EQ(thrownText([] { FiniteCheck("x", 0, 0, false, false, false, 1, true); }),
              "FiniteCheck must check forward, backward, or both.");
    // 32 is the largest accepted sample limit and 33 the first refused one; checking a single
    // direction is enough for a valid layer.
    EXPECT_NO_THROW(FiniteCheck("x", 0, 0, true, false, false, 32, true));
    EXPECT_EQ(thrownText([] { FiniteCheck("x", 0, 0, true, false, false, 33, true); }),
              "FiniteCheck maxReportedIndices exceeds the supported maximum of 32.");
    EXPECT_EQ(thrownText([] { FiniteCheck("x", 0, 0, true, false, false, 1, true, FiniteCheck::RaggedConfiguration{1, 4, 1, DataType::INT64}); }),
              "Ragged FiniteCheck configuration is invalid.");

    // NaN-like bit patterns in an int32 tensor are never reported.
    Tensor integers(kHost, TensorDescriptor(DataType::INT32, {2}));
    // Read as fp32 these bits would be a NaN and +Inf. Throwing is on, so the pass would fail if
    // the check went by bit patterns and not by dtype.
    integers.getMemPtr<int32_t>()[0] = 0x7FC00000;
    integers.getMemPtr<int32_t>()[1] = 0x7F800000;
    CheckGraph graph(integers, true);
    EXPECT_NO_THROW(graph.source.forward(std::nullopt, false, 0));

    // With strides {1, 3} element [0, 1] lies three places after [0, 0], so the view is not
    // contiguous. The layout is refused during forward(), in place of a report on the NaNs it
    // contains.
    Tensor transposed = hostTensor(kFindings, {2, 3}).aliasView({3, 2}, {1, 3}, 0);
    CheckGraph view(transposed, true);
    EXPECT_EQ(thrownText([&] { view.source.forward(std::nullopt, false, 0); }),
              "FiniteCheck requires a dense contiguous tensor. label=\"h\" direction=forward dtype=fp32");
}

TEST(FiniteCheck, RaggedFormScansOnlyTheActivePrefix) {
    // Capacity 16 values of 4 elements, 10 active: element 60 lies beyond the 40 scanned.
    const FiniteCheck::RaggedConfiguration configuration{2, 16, 4, DataType::UINT64};
    FiniteCheck check("r", 1, 1, true, false, true, 4, true, configuration);
    std::vector<float> values(64, 1.0f);
    values[60] = kNaN;
    Tensor packed = hostTensor(values, {16, 4});
    Tensor active(kHost, TensorDescriptor(DataType::UINT64, {1}));
    // Offsets {0, 4, 10} give two rows of 4 and 6 values. The last one is the active count, so 10
    // * 4 = 40 elements are scanned. The test supplies the count through this published state and
    // does not write the tensor's element itself.
    RowPartitionRuntime::publishValidatedHostState(active, RowPartitionDescriptor(2, 16, 0, DataType::UINT64), 5,
                                                   {0, 4, 10});
    CallLog log;
    ProbeLayer valuesSource("values", log), activeSource("active", log), consumer("consumer", log);
    valuesSource.makeSource(packed, Stream(0));
    activeSource.makeSource(active, Stream(0));
    valuesSource.connectToNextLayer(&check, 0, 0);
    activeSource.connectToNextLayer(&check, 0, 1);
    check.connectToNextLayer(&consumer);
    for (Layer *layer : {(Layer *)&valuesSource, (Layer *)&activeSource, (Layer *)&check, (Layer *)&consumer}) {
        layer->compile();
        layer->initialize();
    }
    valuesSource.forward(std::nullopt, false, 0);
    EXPECT_EQ(log.entries.back(), "values.infer");  // waits for the active count
    // Throwing is on and element 60 is NaN, so a quiet pass proves that the scan stopped at the
    // active prefix.
    EXPECT_NO_THROW(activeSource.forward(std::nullopt, false, 0));
    EXPECT_EQ(log.entries.back(), "consumer.infer");

    // Element 39 is the last one inside the prefix: row 9, column 3, as 9 * 4 + 3 = 39. The source
    // shares this memory, so the next pass sees the write.
    packed.getMemPtr<float>()[39] = kNaN;
    // A new pass needs both inputs again; the exception therefore comes out of the second forward,
    // the one that completes the pair.
    valuesSource.forward(std::nullopt, false, 0);
    const std::string text = thrownText([&] { activeSource.forward(std::nullopt, false, 0); });
    EXPECT_TRUE(contains(text, "checked_elements=40 non_finite=1")) << text;
    EXPECT_TRUE(contains(text, "{flat_index=39, index=[9, 3], value=NaN}")) << text;

    FiniteCheck wrongCarrier("r", 1, 1, true, false, true, 4, true, configuration);
    ProbeLayer values2("values", log), badActive("active", log);
    values2.makeSource(hostTensor(values, {16, 4}), Stream(0));
    badActive.makeSource(Tensor(kHost, TensorDescriptor(DataType::UINT64, {2})), Stream(0));
    values2.connectToNextLayer(&wrongCarrier, 0, 0);
    // A carrier of shape [2] is turned away at the connection, before anything is compiled or run.
    EXPECT_EQ(thrownText([&] { badActive.connectToNextLayer(&wrongCarrier, 0, 1); }),
              "Ragged FiniteCheck partition carrier must be the managed [1] active-count tensor with the canonical "
              "partition dtype.");
}
