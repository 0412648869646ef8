// The network graph: registration, the four graph checks and their texts, the stamping order and the
// freeze.
#include "GraphTestLayers.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>


namespace {

using namespace GraphTest;
using Vexa::Network;
using Status = Network::StatusCode;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Builds small graphs, validates or freezes them in training mode (false) or inference mode
// (true), and compares the status, the error text and the resulting layer order. Ids are assigned
// at run time, so this helper and header assemble the expected texts from the live tensors and
// layers. Tests find layers by index in getLayers(), which follows the order of the helper calls;
// adding or moving a call shifts those indexes. Texts are mostly compared whole, so a change of
// wording or spacing in the network shows up here.
std::string described(const Tensor &t) {
    return "tensor{id=" + std::to_string(t.getId()) + ", original_id=" + std::to_string(t.getOriginalId()) +
           ", descriptor=" + t.getDescriptorString() + "}";
}

// The network name is fixed to "net", the one Graph uses, and the mode must match the flag given
// to evaluateGraph.
std::string header(const char *code, const char *mode) {
    return std::string("Vexa graph validation failed: ") + code + "\nNetwork: \"net\"\nGraph mode: " + mode + "\n";
}

TEST(NetworkRegistration, RepeatsChangeNothingButUnfreeze) {
    Graph g;
    const Tensor x = g.input("x");
    const Tensor y = tensor();
    Dense dense(x, y);
    g.add(Dense(dense));
    g.stub(y);
    ASSERT_EQ(g.network.createDagAndFreeze(false), Status::SUCCESS);
    EXPECT_TRUE(g.network.isFrozen());
    // A copy of this layer was registered above, and the original counts as the same layer. The
    // list stays at input, dense and stub, but the freeze is lifted all the same.
    dense.addToNetwork(&g.network);
    EXPECT_EQ(g.network.getLayers().size(), 3u);
    EXPECT_FALSE(g.network.isFrozen());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { g.network.addToNetwork(static_cast<Vexa::Layer *>(nullptr)); }), "layer != nullptr"));

    g.add(Dense(x, y));  // a second driver of y
    // Adding the second driver succeeds; the conflict appears when evaluation builds the map from
    // tensors to their driving layers.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { g.network.evaluateGraph(false); }),
                              "apiTensorToApiDrivingLayer.count(outputTensor) == 0"));
}

TEST(NetworkRegistration, EachKindIndexesItsTensorsByOriginalId) {
    Graph g;
    const Tensor x = g.input("x");
    const Tensor passed = Vexa::NetworkInput::Builder().network(g.network).passThroughSource(x).build().getFeatureOutput().value();
    const Tensor labels = g.input("labels");
    const Tensor weights = g.input("w");
    const TestLoss loss(x, labels, weights);
    g.add(TestLoss(loss));
    const TestMetric metric(x, std::nullopt);
    g.add(TestMetric(metric));
    // Covers an input, a pass-through input, labels, weights, a raw loss and a metric. The last
    // two come from local instances whose copies were registered, and are still found by their
    // original id.
    for (const Tensor &t : {x, passed, labels, weights, loss.getRawLoss(), metric.getMetric()})
        EXPECT_EQ(g.network.resolveApiTensorByOriginalId(t.getOriginalId()), t);
    // A junction without outputs and one without inputs are both refused during registration.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { g.add(Junction({x}, {}, true)); }), "!outputTensors.empty()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { g.add(Junction({}, {tensor()}, false)); }), "!inputTensors.empty()"));
    // The pass-through input stays out of the graph indexes: x has the loss and the metric as consumers only.
    g.network.rebuildApiGraphIndexes(false);
    // Four inputs, the loss and the metric make six; the two refused junctions left nothing
    // behind.
    EXPECT_EQ(g.network.getGraphLayers().size(), 6u);

    Network empty("empty");
    // This lookup appends the known ids to its message, and an empty network has none, so the text
    // ends at the colon. The resolve variant below gives no list.
    EXPECT_EQ(thrownText([&] { empty.getApiTensorByOriginalId(7); }),
              "Tensor with original id 7 does not belong to network 'empty'. Known tensor original ids:");
    EXPECT_EQ(thrownText([&] { empty.resolveApiTensorByOriginalId(7); }),
              "Tensor with original id 7 does not belong to network 'empty'.");
}

TEST(NetworkRegistration, AFailedRegistrationStoresNothingSoARetryRegisters) {
    Graph g;
    const Tensor x = g.input("x");
    Dense dense(x, std::nullopt);
    // The layer has no output, so reading it throws std::bad_optional_access, whose text is
    // expected here. The count below shows that just the input is stored.
    EXPECT_EQ(thrownText([&] { dense.addToNetwork(&g.network); }), "bad optional access");
    EXPECT_EQ(g.network.getLayers().size(), 1u);
    const Tensor y = tensor();
    dense.setOutput(y);
    // The same object is registered again. Had the failed attempt left a trace, this call would be
    // taken for a repeat and y would never be indexed.
    dense.addToNetwork(&g.network);
    EXPECT_EQ(g.network.getLayers().size(), 2u);
    EXPECT_EQ(g.network.resolveApiTensorByOriginalId(y.getOriginalId()), y);
}

TEST(NetworkValidation, DuplicateInputNamesAreReportedFirstWithEveryDeclarer) {
    Graph g;
    // The output name "o" is duplicated as well, but the expected status is the one for inputs,
    // which fixes the order of the two checks.
    g.output(g.input("a"), "o");
    g.output(g.input("a"), "o");
    g.stub(g.input("b"));
    // The argument of output is evaluated first, so each pair adds its input before its output,
    // and the two inputs named "a" sit at indexes 0 and 2.
    const std::shared_ptr<Vexa::Layer> first = g.network.getLayers()[0], second = g.network.getLayers()[2];
    EXPECT_EQ(g.network.evaluateGraph(false), Status::DUPLICATE_NAMED_NETWORK_INPUT);
    EXPECT_EQ(g.network.getLastGraphValidationError(),
              header("DUPLICATE NAMED NETWORK INPUT", "training") +
                  "Found 1 duplicate network input name(s).\n"
                  "  name=\"a\" is declared by:\n"
                  "    - NetworkInput#" + std::to_string(first->getId()) + "(name=\"a\")\n"
                  "    - NetworkInput#" + std::to_string(second->getId()) + "(name=\"a\")\n"
                  "How to fix:\n"
                  "  Give every external NetworkInput and ragged NetworkInput a unique name. These names are runtime "
                  "feed keys.");
    // The stored text belongs to the duplicate input status. Asked about another status, the
    // network returns the bare name of that status instead of an unrelated report.
    EXPECT_EQ(g.network.graphValidationFailureMessage(Status::FLOATING_INPUT), "FLOATING INPUT");

    // Distinct input names remove the earlier error, so the duplicate output name can be reported.
    Graph outputs;
    outputs.output(outputs.input("a"), "o");
    outputs.output(outputs.input("b"), "o");
    const std::shared_ptr<Vexa::Layer> firstOutput = outputs.network.getLayers()[1];
    EXPECT_EQ(outputs.network.evaluateGraph(false), Status::DUPLICATE_NAMED_NETWORK_OUTPUT);
    EXPECT_TRUE(VexaTest::contains(outputs.network.getLastGraphValidationError(),
                                   "Found 1 duplicate network output name(s).\n  name=\"o\" is declared by:\n    - "
                                   "NetworkOutput#" + std::to_string(firstOutput->getId()) + "(name=\"o\")\n"));
}

TEST(NetworkValidation, FloatingTensorsNameTheirConsumersAndStopListingAtTwenty) {
    Graph one;
    // The tensor is never the output of a layer, so the dense layer that reads it is the consumer
    // to be named.
    const Tensor orphan = tensor();
    one.stub(one.dense(orphan, "proj"));
    // Index 0 is the dense layer, since this graph has no NetworkInput and the inner call runs
    // before the stub is added.
    const std::shared_ptr<Vexa::Layer> dense = one.network.getLayers()[0];
    EXPECT_EQ(one.network.evaluateGraph(true), Status::FLOATING_INPUT);
    EXPECT_EQ(one.network.getLastGraphValidationError(),
              header("FLOATING INPUT", "inference") +
                  "Found 1 tensor(s) with no driving layer.\n"
                  "[1] " + described(orphan) + "\n"
                  "    produced_by: <none>\n"
                  "    consumed_by:\n"
                  "      - Dense#" + std::to_string(dense->getId()) + "(name=\"proj\") input_port=0 input_name=\"x\"\n"
                  "Why this happens:\n"
                  "  A layer input references a tensor that no layer or NetworkInput produces in this graph.\n"
                  "How to fix:\n"
                  "  Connect the tensor to a NetworkInput or to the output of another layer. If this is a "
                  "cloned/composed graph, make sure the source tensor was remapped into the destination graph.");

    Graph many;
    // Each round adds one tensor without a driver, and the stub keeps the dense output from being
    // unread.
    for (int i = 0; i < 25; ++i)
        many.stub(many.dense(tensor()));
    EXPECT_EQ(many.network.evaluateGraph(false), Status::FLOATING_INPUT);
    const std::string text = many.network.getLastGraphValidationError();
    // The headline counts all 25, the list ends at [20], and the remaining 25 - 20 = 5 are summed
    // up in one line.
    EXPECT_TRUE(VexaTest::contains(text, "Found 25 tensor(s) with no driving layer.\n[1] "));
    EXPECT_TRUE(VexaTest::contains(text, "\n[20] "));
    EXPECT_FALSE(VexaTest::contains(text, "[21] "));
    EXPECT_TRUE(VexaTest::contains(text, "\n... 5 additional floating tensor(s) omitted.\nWhy this happens:\n"));
}

TEST(NetworkValidation, ADanglingOutputOfAMultiOutputLayerListsItsSiblings) {
    Graph g;
    const std::vector<Tensor> outs = g.junction({g.input("x")}, 3, false);
    // Output 0 gets one reader, output 1 none and output 2 two, so the sibling list has to show
    // consumers=1, unconsumed and consumers=2.
    g.stub(outs[0]);
    g.stub(outs[2]);
    g.stub(outs[2]);
    const std::shared_ptr<Vexa::Layer> fork = g.network.getLayers()[1];
    const std::string forkText = "Fork#" + std::to_string(fork->getId());
    // This part is the same in both modes. Inference adds one more hint at the end, so the two
    // checks below share the string.
    const std::string body =
        "Found 1 tensor output(s) with no forward consumer.\n"
        "[1] " + described(outs[1]) + "\n"
        "    produced_by: " + forkText + " output_port=1\n"
        "    consumed_by: <none>\n"
        "    sibling_outputs:\n"
        "      - output_port=0 " + described(outs[0]) + " consumers=1\n"
        "      - output_port=1 " + described(outs[1]) + " unconsumed\n"
        "      - output_port=2 " + described(outs[2]) + " consumers=2\n"
        "Why this happens:\n"
        "  The tensor is produced during the forward graph but no downstream layer reads it. Backward use does not "
        "count as a forward consumer.\n"
        "How to fix:\n"
        "  - Connect an intentionally exposed value to a downstream layer or NetworkOutput.\n"
        "  - Connect an intentionally discarded value to Stub.\n"
        "  - For a loss used only as a training objective, configure LossShape::NONE (LossShape.none in Python) "
        "instead of requesting a report.\n";
    EXPECT_EQ(g.network.evaluateGraph(false), Status::DANGLING_OUTPUT);
    EXPECT_EQ(g.network.getLastGraphValidationError(), header("DANGLING OUTPUT", "training") + body);
    EXPECT_EQ(g.network.evaluateGraph(true), Status::DANGLING_OUTPUT);
    EXPECT_EQ(g.network.getLastGraphValidationError(),
              header("DANGLING OUTPUT", "inference") + body +
                  "  - For a loaded inference graph, verify that outputs used only by pruned training/loss branches are "
                  "also removed from the inference graph indexes.\n");
    g.stub(outs[1]);
    EXPECT_EQ(g.network.evaluateGraph(true), Status::SUCCESS);
    // A successful evaluation must also clear the text of the earlier failure.
    EXPECT_EQ(g.network.getLastGraphValidationError(), "");
}

// Both rounds build the same loop: the junction's first output goes through a dense layer back
// into the junction's second input. The junction's mode alone decides whether this is an error.
TEST(NetworkValidation, OnlyCyclesThroughLayersNeedingAllInputsDeadlock) {
    for (const bool needsAll : {true, false}) {
        SCOPED_TRACE(needsAll);
        Graph g;
        const Tensor x = g.input("x");
        // The tensor must exist before its producer, because the junction takes it as an input and
        // the dense layer is added afterwards to drive it.
        const Tensor back = tensor();
        const std::vector<Tensor> joined = g.junction({x, back}, 2, needsAll);
        g.add(Dense(joined[0], back));
        g.stub(joined[1]);
        // A Fork fires as soon as x arrives, so the fed-back tensor comes later and blocks
        // nothing.
        if (!needsAll) {
            EXPECT_EQ(g.network.evaluateGraph(false), Status::SUCCESS);
            continue;
        }
        // The input is at index 0, so the join is at 1 and the dense layer at 2.
        const std::shared_ptr<Vexa::Layer> join = g.network.getLayers()[1], dense = g.network.getLayers()[2];
        EXPECT_EQ(g.network.evaluateGraph(false), Status::DEADLOCK_CYCLE);
        // The path starts at the anchor's output 0, passes the dense layer and returns to the
        // anchor at input_port=1, the position of the fed-back tensor in the junction's input
        // list.
        EXPECT_EQ(g.network.getLastGraphValidationError(),
                  header("DEADLOCK CYCLE", "training") +
                      "A graph cycle feeds an output back into a layer that must receive all inputs before producing "
                      "output.\n"
                      "Cycle anchor: Join#" + std::to_string(join->getId()) +
                      " requires all inputs before it can produce an output.\n"
                      "Cycle path:\n"
                      "  starts at output_port=0 " + described(joined[0]) + "\n"
                      "    -> consumed by Dense#" + std::to_string(dense->getId()) + " input_port=0 input_name=\"x\"\n"
                      "       produces output_port=0 " + described(back) + "\n"
                      "    -> consumed by Join#" + std::to_string(join->getId()) + " input_port=1\n"
                      "How to fix:\n"
                      "  Break the feedback path, or use a layer whose connection semantics do not require every input "
                      "before driving its output.");
    }
}

TEST(NetworkOrder, ADiamondListsTheJoiningLayerOncePerInputInArrivalOrder) {
    Graph g;
    const Tensor x = g.input("x");
    const std::vector<Tensor> split = g.junction({x}, 2, false);
    // The left branch is declared first and so is registered first, which makes it layer 2 and the
    // right branch layer 3.
    const Tensor left = g.dense(split[0]), right = g.dense(split[1]);
    const std::vector<Tensor> joined = g.junction({left, right}, 1, true);
    g.stub(joined[0]);
    ASSERT_EQ(g.network.createDagAndFreeze(false), Status::SUCCESS);
    const auto &layers = g.network.getLayers();
    // Six layers give seven entries: the network input has no incoming tensor, and the joining
    // layer is listed once for left and once for right.
    const std::vector<std::pair<std::optional<Tensor>, std::shared_ptr<Vexa::Layer>>> expected{
        {std::nullopt, layers[0]}, {x, layers[1]},     {split[0], layers[2]}, {split[1], layers[3]},
        {left, layers[4]},         {right, layers[4]}, {joined[0], layers[5]}};
    EXPECT_EQ(g.network.getOrderedNetwork(), expected);
}

/// A chain of `layers` layers: an input, dense layers and a stub.
void buildChain(Graph &g, size_t layers) {
    Tensor t = g.input("x");
    // The input and the stub already account for two layers, so the loop adds layers - 2 dense
    // ones: 97 for a chain of 99. Any length below 2 still yields two layers.
    for (size_t i = 2; i < layers; ++i)
        t = g.dense(t);
    g.stub(t);
}

TEST(NetworkOrder, LargeGraphsAnnounceTheirValidation) {
    // The two sizes lie on either side of the limit: 99 layers stay silent and 100 print progress.
    for (const size_t layers : {99u, 100u}) {
        Graph g;
        buildChain(g, layers);
        testing::internal::CaptureStdout();
        ASSERT_EQ(g.network.createDagAndFreeze(false), Status::SUCCESS);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (layers == 99) {
            EXPECT_EQ(printed, "");
            continue;
        }
        EXPECT_TRUE(VexaTest::startsWith(printed, "INFO Vexa API graph-index rebuild starting: network=net layers=100\n"
                                                  "INFO Vexa API graph-index rebuild completed: network=net elapsed_ms="));
        // No layer in the chain needs all its inputs, so the cycle check has no anchors to start
        // from, yet it still announces itself.
        EXPECT_TRUE(VexaTest::contains(printed, "\nINFO Vexa deadlock-cycle validation starting: network=net "
                                                "candidate_anchors=0\nINFO Vexa deadlock-cycle validation completed: "
                                                "network=net elapsed_ms="));
        // Frozen in this mode: no second validation; the other mode validates again.
        testing::internal::CaptureStdout();
        EXPECT_EQ(g.network.createDagAndFreeze(false), Status::SUCCESS);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        testing::internal::CaptureStdout();
        // The earlier freeze was for training, so connecting for inference has to rebuild the
        // indexes and freezes the network again.
        EXPECT_EQ(g.network.connect(true), Status::SUCCESS);
        EXPECT_TRUE(VexaTest::startsWith(testing::internal::GetCapturedStdout(), "INFO Vexa API graph-index rebuild"));
        EXPECT_TRUE(g.network.isFrozen());
    }
}

/// A loaded network, validated as an inference placement does, whose inference rebuild drops its
/// last layer (its training-only part).
class LoadedNetwork : public Network {
   public:
    // Both flags are set by hand to put the network in the state of a loaded one without loading
    // anything.
    LoadedNetwork() : Network("net") {
        hasLoadedTrainingArtifacts = true;
        pruningLoadedTrainingArtifacts = true;
    }
    // Needs at least one graph layer, since it removes the last one unconditionally.
    void pruneLoadedTrainingArtifactsForInference() override { graphLayers.pop_back(); }
};

TEST(NetworkOrder, ATrainingEvaluationOfALoadedNetworkWalksItsWholeGraph) {
    LoadedNetwork network;
    const Tensor x = Vexa::NetworkInput::Builder().network(network).name("x").dimensions({4}).dataType(DataType::FP32).build().getFeatureOutput().value();
    Vexa::Stub::Builder().network(network).inputTensor(x).build();
    // The second stub is the layer that the inference rebuild removes. The first still reads x, so
    // the shortened graph passes validation.
    Vexa::Stub::Builder().network(network).inputTensor(x).build();
    ASSERT_EQ(network.createDagAndFreeze(true), Status::SUCCESS);
    EXPECT_EQ(network.getGraphLayers().size(), 2u);
    ASSERT_EQ(network.createDagAndFreeze(false), Status::SUCCESS);
    // Training must start from the full set of registered layers, not from the two that inference
    // left.
    EXPECT_EQ(network.getGraphLayers().size(), 3u);
    EXPECT_EQ(network.getOrderedNetwork().size(), 3u);
}

// How the time grows with the graph is measured in bench/Network; here a long chain must neither
// exhaust the stack nor lose a connection.
TEST(NetworkOrder, AHundredThousandLayerChainValidatesAndSorts) {
    Graph g;
    buildChain(g, 100000);
    // A chain this long prints progress lines, which are captured and dropped to keep the test
    // output short.
    testing::internal::CaptureStdout();
    EXPECT_EQ(g.network.createDagAndFreeze(false), Status::SUCCESS);
    testing::internal::GetCapturedStdout();
    // Each layer in a chain has at most one incoming tensor, so it has a single entry and the
    // count equals the number of layers.
    EXPECT_EQ(g.network.getOrderedNetwork().size(), 100000u);
}

}  // namespace
