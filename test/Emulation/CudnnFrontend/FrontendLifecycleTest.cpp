// The emulated graph library's lifecycle: heuristic candidates with distinct engines, knobs and
// workspaces, explicit engine configurations, deselection by numerical note, plan reads, the
// variant-pack and workspace refusals, serialization of the whole graph, injected engine faults, and
// pointwise nodes with broadcasting.
#include "FrontendTestSupport.h"

#include <VexaEmulation/TestHooks.h>

#include <set>

using namespace FrontendTest;

namespace {

/// y = x + bias (bias broadcast over rows) on a [rows, cols] fp32 input.
class PointwiseGraph : public HandleFixture {
protected:
    // Static, so the buffer initializers further down can use them. As the extents differ, a bias
    // applied along the wrong axis could not reproduce expected().
    static constexpr int64_t rows = 5, cols = 7;

    // Engine faults are global state and are cleared before the test as well as after it, so a
    // test starts without faults whatever ran before. The base class goes first because the
    // uploads come after its setup.
    void SetUp() override {
        HandleFixture::SetUp();
        VexaEmulation::clearFrontendEngineFaults();
        std::mt19937 random(5);
        x = randomValues(random, rows * cols, fe::DataType_t::FLOAT);
        bias = randomValues(random, cols, fe::DataType_t::FLOAT);
        dX.upload(x);
        dB.upload(bias);
    }
    // Runs even when an assertion ended the test early, so an injected fault cannot reach the next
    // test.
    void TearDown() override {
        VexaEmulation::clearFrontendEngineFaults();
        HandleFixture::TearDown();
    }

    // Adds a ReLU after the sum, so the output is max(0, x + bias). The sum itself gets no uid and
    // is not marked as an output, which keeps it internal to the graph and out of the variant
    // pack. The uids 1, 2 and 3 must match the pack in run().
    void describe(fe::graph::Graph &graph) {
        graph.set_io_data_type(fe::DataType_t::FLOAT).set_compute_data_type(fe::DataType_t::FLOAT);
        auto X = graph.tensor(fe::graph::Tensor_attributes().set_name("X").set_dim({rows, cols}).set_uid(1));
        auto B = graph.tensor(fe::graph::Tensor_attributes().set_name("B").set_dim({1, cols}).set_uid(2));
        auto sum = graph.pointwise(X, B, fe::graph::Pointwise_attributes().set_mode(fe::PointwiseMode_t::ADD));
        auto relu = graph.pointwise(sum, fe::graph::Pointwise_attributes().set_mode(fe::PointwiseMode_t::RELU_FWD));
        relu->set_output(true).set_uid(3);
    }
    // Stops just before plans are created, so that each test can choose between heuristics and an
    // explicit engine.
    void toOperationGraph(fe::graph::Graph &graph) {
        describe(graph);
        ASSERT_TRUE(graph.validate().is_good());
        ASSERT_TRUE(graph.build_operation_graph(handle).is_good());
    }
    std::vector<double> expected() const {
        std::vector<double> y(rows * cols);
        // The sum is rounded to float before the clamp, as the graph computes in fp32, which lets
        // the tests compare for exact equality. `i % cols` selects the bias column: element 9 is
        // row 1, column 2.
        for (int64_t i = 0; i < rows * cols; ++i) y[i] = std::max(0.0f, static_cast<float>(x[i] + bias[i % cols]));
        return y;
    }
    // Returns the status instead of asserting, so tests can also use it where a refusal is
    // expected. It synchronizes only after a successful submission.
    fe::error_t run(const fe::graph::Graph &graph) {
        const auto status = graph.execute(handle, {{1, dX.get()}, {2, dB.get()}, {3, dY.get()}}, workspace.get());
        if (status.is_good()) synchronize();
        return status;
    }

    std::vector<double> x, bias;
    // The workspace holds 4096 floats, 16384 bytes, and is passed without being resized. A plan
    // run through this fixture must not need more than that.
    DeviceBuffer dX{fe::DataType_t::FLOAT, rows * cols}, dB{fe::DataType_t::FLOAT, cols},
        dY{fe::DataType_t::FLOAT, rows * cols}, workspace{fe::DataType_t::FLOAT, 4096};
};

// Distinctness is shown by collecting engines and workspace sizes in sets: three plans must leave
// three members in each.
TEST_F(PointwiseGraph, HeuristicsOfferDistinctEnginesKnobsAndWorkspaces) {
    fe::graph::Graph graph;
    toOperationGraph(graph);
    ASSERT_TRUE(graph.create_execution_plans({fe::HeurMode_t::A, fe::HeurMode_t::FALLBACK}).is_good());
    ASSERT_TRUE(graph.check_support(handle).is_good());
    ASSERT_EQ(graph.get_execution_plan_count(), 3);  // the fallback's engine is already among A's
    std::set<int64_t> engines, workspaces;
    for (int64_t i = 0; i < 3; ++i) {
        int64_t engine = -1, bytes = -1;
        std::unordered_map<fe::KnobType_t, int64_t> knobs;
        ASSERT_TRUE(graph.get_engine_id_at_index(i, engine).is_good());
        ASSERT_TRUE(graph.get_knob_choices_at_index(i, knobs).is_good());
        ASSERT_TRUE(graph.get_workspace_size_plan_at_index(i, bytes).is_good());
        EXPECT_FALSE(knobs.empty());
        std::vector<fe::Knob> offered;
        // Every knob value the heuristic chose must lie within the range its own engine
        // advertises, both ends included. The choices can therefore be handed back as an explicit
        // configuration.
        ASSERT_TRUE(graph.get_knobs_for_engine(engine, offered).is_good());
        for (const auto &[type, value] : knobs)
            EXPECT_TRUE(std::any_of(offered.begin(), offered.end(), [&](const fe::Knob &k) {
                return k.type == type && value >= k.minValue && value <= k.maxValue;
            }));
        engines.insert(engine);
        workspaces.insert(bytes);
    }
    EXPECT_EQ(engines.size(), 3u);
    EXPECT_EQ(workspaces.size(), 3u);
    // Index 3 is one past the last of the three plans. The refusal's full text is pinned here, so
    // rewording the message breaks this test.
    int64_t beyond = 0;
    const auto status = graph.get_engine_id_at_index(3, beyond);
    EXPECT_TRUE(status.is_bad());
    EXPECT_EQ(status.get_message(), "Plan index 3 is invalid.");
}

// Takes the engine and knobs that the heuristic chose on one graph and recreates them by hand on a
// second one. Equal configurations must need equal workspaces, and changing a single knob must
// change the size.
TEST_F(PointwiseGraph, ExplicitEngineConfigurationsAreCheckedAndDetermineTheWorkspace) {
    fe::graph::Graph graph;
    toOperationGraph(graph);
    ASSERT_TRUE(graph.create_execution_plans({fe::HeurMode_t::A}).is_good());
    int64_t engine = -1;
    ASSERT_TRUE(graph.get_engine_id_at_index(0, engine).is_good());
    std::unordered_map<fe::KnobType_t, int64_t> knobs;
    ASSERT_TRUE(graph.get_knob_choices_at_index(0, knobs).is_good());
    int64_t heuristicBytes = 0;
    ASSERT_TRUE(graph.get_workspace_size_plan_at_index(0, heuristicBytes).is_good());

    fe::graph::Graph again;
    toOperationGraph(again);
    ASSERT_TRUE(again.create_execution_plan(engine, knobs).is_good());
    int64_t bytes = -1;
    ASSERT_TRUE(again.get_workspace_size_plan_at_index(0, bytes).is_good());
    EXPECT_EQ(bytes, heuristicBytes);  // the same configuration needs the same workspace
    std::unordered_map<fe::KnobType_t, int64_t> other = knobs;
    // Moves whichever knob the unordered map lists first by one step. This needs at least one
    // knob, and a choice that is not already at its maximum, or the creation below would be
    // refused.
    other.begin()->second += 1;
    ASSERT_TRUE(again.create_execution_plan(engine, other).is_good());
    // The second explicit plan was appended after the first, so it is found at index 1.
    ASSERT_TRUE(again.get_workspace_size_plan_at_index(1, bytes).is_good());
    EXPECT_NE(bytes, heuristicBytes);

    // Unknown engines, knobs the engine lacks, values out of range and unrecreatable knob types.
    EXPECT_TRUE(again.create_execution_plan(12345, {}).is_bad());
    EXPECT_TRUE(again.create_execution_plan(0, {{fe::KnobType_t::SPLIT_K, 2}}).is_bad());
    EXPECT_TRUE(again.create_execution_plan(0, {{fe::KnobType_t::TILE_SIZE, 99}}).is_bad());
    EXPECT_TRUE(again.create_execution_plan(9, {{fe::KnobType_t::WARP_SPEC_CFG, 0}}).is_bad());
    // Only the two accepted configurations count: a refused one leaves no plan behind.
    EXPECT_EQ(again.get_execution_plan_count(), 2);
}

TEST_F(PointwiseGraph, DeselectingANumericalNoteDropsTheEnginesCarryingIt) {
    fe::graph::Graph graph;
    toOperationGraph(graph);
    ASSERT_TRUE(graph.create_execution_plans({fe::HeurMode_t::A}).is_good());
    // Of the three plans that mode A offers, only one carries neither note, so the two others are
    // dropped.
    ASSERT_TRUE(graph.deselect_numeric_notes({fe::NumericalNote_t::TENSOR_CORE, fe::NumericalNote_t::NONDETERMINISTIC}).is_good());
    ASSERT_EQ(graph.get_execution_plan_count(), 1);
    std::vector<fe::NumericalNote_t> notes;
    ASSERT_TRUE(graph.get_numeric_notes_at_index(0, notes).is_good());
    EXPECT_TRUE(notes.empty());
    // The remaining plan carries no notes at all, so deselecting a further one must leave it in
    // place.
    ASSERT_TRUE(graph.deselect_numeric_notes({fe::NumericalNote_t::FFT}).is_good());
    EXPECT_EQ(graph.get_execution_plan_count(), 1);
    graph.deselect_numeric_notes({fe::NumericalNote_t::TENSOR_CORE});
    // Plans can still be added after a deselection: mode B's list is filtered first, then the
    // fallback is requested, and the graph must still pass the support check.
    fe::graph::Graph none;
    toOperationGraph(none);
    ASSERT_TRUE(none.create_execution_plans({fe::HeurMode_t::B}).is_good());
    ASSERT_TRUE(none.deselect_numeric_notes({fe::NumericalNote_t::NONDETERMINISTIC}).is_good());
    ASSERT_TRUE(none.create_execution_plans({fe::HeurMode_t::FALLBACK}).is_good());
    EXPECT_TRUE(none.check_support(handle).is_good());
}

TEST_F(PointwiseGraph, ExecutesWithBroadcastAndRefusesIncompleteVariantPacks) {
    fe::graph::Graph graph;
    describe(graph);
    ASSERT_NO_FATAL_FAILURE(prepare(graph));
    // Makes the null-workspace refusal below meaningful, since a plan that needs no workspace
    // accepts a null pointer.
    ASSERT_GT(graph.get_workspace_size(), 0);
    ASSERT_TRUE(run(graph).is_good());
    EXPECT_EQ(dY.download(), expected());

    // Leaves out the bias. The refusal must name the missing uid, so the caller can tell which
    // tensor has no pointer.
    const auto missing = graph.execute(handle, {{1, dX.get()}, {3, dY.get()}}, workspace.get());
    EXPECT_EQ(missing.get_code(), fe::error_code_t::INVALID_VARIANT_PACK);
    EXPECT_NE(missing.get_message().find("uid 2"), std::string::npos) << missing.get_message();
    const auto noWorkspace = graph.execute(handle, {{1, dX.get()}, {2, dB.get()}, {3, dY.get()}}, nullptr);
    EXPECT_EQ(noWorkspace.get_code(), fe::error_code_t::INVALID_VARIANT_PACK);
    EXPECT_TRUE(graph.execute(nullptr, {{1, dX.get()}, {2, dB.get()}, {3, dY.get()}}, workspace.get()).is_bad());

    // A plan that needs no workspace runs with a null workspace pointer.
    fe::graph::Graph light;
    toOperationGraph(light);
    // Engine 0 with no knobs given is the configuration that needs no workspace, as the size check
    // below confirms.
    ASSERT_TRUE(light.create_execution_plan(0, {}).is_good());
    ASSERT_TRUE(light.check_support(handle).is_good());
    ASSERT_TRUE(light.build_plan_at_index(handle, 0).is_good());
    EXPECT_EQ(light.get_workspace_size(), 0);
    EXPECT_TRUE(light.execute(handle, {{1, dX.get()}, {2, dB.get()}, {3, dY.get()}}, nullptr).is_good());
}

// Autotuning picks among plans that are already built, so it is refused first and accepted after
// all candidates are built. Whichever plan it selects, the following run must give the same
// values.
TEST_F(PointwiseGraph, AutotuneMakesABuiltPlanTheExecutedOne) {
    fe::graph::Graph graph;
    toOperationGraph(graph);
    ASSERT_TRUE(graph.create_execution_plans({fe::HeurMode_t::A}).is_good());
    ASSERT_TRUE(graph.check_support(handle).is_good());
    std::unordered_map<int64_t, void *> pack{{1, dX.get()}, {2, dB.get()}, {3, dY.get()}};
    EXPECT_TRUE(graph.autotune(handle, pack, workspace.get()).is_bad());  // nothing built yet
    ASSERT_TRUE(graph.build_plans(handle, fe::BuildPlanPolicy_t::ALL).is_good());
    ASSERT_TRUE(graph.autotune(handle, pack, workspace.get()).is_good());
    ASSERT_TRUE(run(graph).is_good());
    EXPECT_EQ(dY.download(), expected());
}

// Each refused call is followed by the step that was missing, which must then succeed. This also
// shows that a refusal leaves the graph usable.
TEST_F(PointwiseGraph, LifecycleStepsOutOfOrderAreRefused) {
    fe::graph::Graph graph;
    describe(graph);
    // The operation graph needs a successful validation first, and plans in turn need the
    // operation graph.
    EXPECT_TRUE(graph.build_operation_graph(handle).is_bad());
    ASSERT_TRUE(graph.validate().is_good());
    EXPECT_TRUE(graph.create_execution_plans({fe::HeurMode_t::A}).is_bad());
    EXPECT_TRUE(graph.build_operation_graph(nullptr).is_bad());
    ASSERT_TRUE(graph.build_operation_graph(handle).is_good());
    // Support can only be checked once there are candidate plans.
    EXPECT_TRUE(graph.check_support(handle).is_bad());
    ASSERT_TRUE(graph.create_execution_plans({fe::HeurMode_t::A}).is_good());
    EXPECT_TRUE(graph.build_plan_at_index(handle, 7).is_bad());
    EXPECT_TRUE(run(graph).is_bad());  // nothing built yet
    std::vector<uint8_t> bytes;
    // Serialization needs a built plan; having created the candidates is not enough.
    EXPECT_TRUE(graph.serialize(bytes).is_bad());

    // Uids are the keys of the variant pack, so two tensors sharing one could not be given
    // separate pointers.
    fe::graph::Graph duplicated;
    duplicated.set_io_data_type(fe::DataType_t::FLOAT);
    auto a = duplicated.tensor(fe::graph::Tensor_attributes().set_name("a").set_dim({4}).set_uid(1));
    auto b = duplicated.tensor(fe::graph::Tensor_attributes().set_name("b").set_dim({4}).set_uid(1));
    duplicated.pointwise(a, b, fe::graph::Pointwise_attributes().set_mode(fe::PointwiseMode_t::MUL))->set_output(true);
    EXPECT_NE(duplicated.validate().get_message().find("share uid 1"), std::string::npos);

    fe::graph::Graph foreign;
    foreign.set_io_data_type(fe::DataType_t::FLOAT);
    // Created on its own rather than through the graph's tensor(), so the graph does not know it
    // although a node uses it.
    auto stranger = std::make_shared<fe::graph::Tensor_attributes>(fe::graph::Tensor_attributes().set_name("stranger").set_dim({4}));
    foreign.pointwise(stranger, fe::graph::Pointwise_attributes().set_mode(fe::PointwiseMode_t::EXP))->set_output(true);
    EXPECT_NE(foreign.validate().get_message().find("not part of this graph"), std::string::npos);
}

TEST_F(PointwiseGraph, SerializationCarriesTheWholeGraphAndItsPlan) {
    fe::graph::Graph graph;
    toOperationGraph(graph);
    ASSERT_TRUE(graph.create_execution_plans({fe::HeurMode_t::B}).is_good());
    ASSERT_TRUE(graph.check_support(handle).is_good());
    ASSERT_TRUE(graph.build_plan_at_index(handle, 0).is_good());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(graph.serialize(bytes).is_good());

    // Never described: its tensors, uids and plan can come only from the serialized bytes.
    fe::graph::Graph restored;
    ASSERT_TRUE(restored.deserialize(handle, bytes).is_good());
    // The two starting values differ, so the comparison below cannot pass with both left
    // unwritten.
    int64_t engine = -1, original = -2;
    ASSERT_TRUE(restored.get_engine_id_at_index(0, engine).is_good());
    ASSERT_TRUE(graph.get_engine_id_at_index(0, original).is_good());
    EXPECT_EQ(engine, original);
    EXPECT_EQ(restored.get_workspace_size(), graph.get_workspace_size());
    ASSERT_TRUE(run(restored).is_good());
    EXPECT_EQ(dY.download(), expected());
    // The restored graph still knows its tensors: a missing one is refused.
    EXPECT_TRUE(restored.execute(handle, {{1, dX.get()}, {3, dY.get()}}, workspace.get()).is_bad());

    EXPECT_TRUE(restored.deserialize(handle, bytes).is_bad());  // only into an empty graph
    fe::graph::Graph garbage;
    // Half of the bytes, read into a fresh graph, so the refusal is due to the data and not to a
    // graph that is already filled.
    std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
    EXPECT_EQ(garbage.deserialize(handle, truncated).get_code(), fe::error_code_t::UNSUPPORTED_GRAPH_FORMAT);
}

// Gives the first plan's engine a build failure and the second's wrong results, then shows how
// each surfaces: as an error code when building, and as a successful run with shifted values.
TEST_F(PointwiseGraph, InjectedEngineFaultsFailBuildsOrCorruptResults) {
    fe::graph::Graph graph;
    toOperationGraph(graph);
    ASSERT_TRUE(graph.create_execution_plans({fe::HeurMode_t::A}).is_good());
    ASSERT_TRUE(graph.check_support(handle).is_good());
    int64_t first = -1, second = -1;
    ASSERT_TRUE(graph.get_engine_id_at_index(0, first).is_good());
    ASSERT_TRUE(graph.get_engine_id_at_index(1, second).is_good());
    VexaEmulation::setFrontendEngineFault(first, VexaEmulation::FrontendEngineFault::FailsToBuild);
    VexaEmulation::setFrontendEngineFault(second, VexaEmulation::FrontendEngineFault::WrongResults);
    // Asking for one plan by index does not fall back to another, so the fault is reported
    // directly.
    EXPECT_EQ(graph.build_plan_at_index(handle, 0).get_code(), fe::error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED);
    ASSERT_TRUE(graph.build_plans(handle).is_good());  // the heuristic's choice moves on to the next plan
    ASSERT_TRUE(run(graph).is_good());
    const auto wrong = dY.download(), right = expected();
    // The fault adds 1 to each output element, so one that the ReLU clamped to 0 reads 1. The
    // comparison allows for the fp32 rounding of that addition.
    for (size_t i = 0; i < wrong.size(); ++i) EXPECT_FLOAT_EQ(wrong[i], right[i] + 1.0);
    // Cleared without rebuilding: the plan already built must give correct results again, so the
    // fault acts at execution and is not baked into the plan.
    VexaEmulation::setFrontendEngineFault(second, VexaEmulation::FrontendEngineFault::None);
    ASSERT_TRUE(run(graph).is_good());
    EXPECT_EQ(dY.download(), right);
}

}  // namespace
