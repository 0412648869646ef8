// Plan selections and their exact replay: the selection's own checks, reading selections from
// heuristic plans (structured and, for knob types that cannot be recreated, serialized), replays that
// rebuild the very plan, and the refusals of replays and executions that would run something else.
#include "../CudnnFrontend/FrontendTestSupport.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"

#include <VexaEmulation/TestHooks.h>

using namespace FrontendTest;
using namespace VexaImplementation;

namespace {

// The exception type is named by the caller and checked along with the text, because the code
// under test separates bad arguments from failures at run time. Another type is not caught here
// and fails the test.
template <typename Exception, typename Call>
void expectMessage(Call call, const std::string &message) {
    try {
        call();
        ADD_FAILURE() << "expected: " << message;
    } catch (const Exception &error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

TEST(CudnnFrontendPlanSelection, SortsKnobsAndRefusesWhatCannotBeReplayed) {
    // Knobs are ordered by type, the first of each pair, so the order in which a caller lists them
    // does not affect the stored recipe.
    const CudnnFrontendPlanSelection sorted(3, {{8, 2}, {1, 4}, {3, 0}}, 128, {});
    EXPECT_EQ(sorted.knobs(), (CudnnFrontendKnobs{{1, 4}, {3, 0}, {8, 2}}));
    const std::vector<uint8_t> token{1, 2, 3};
    const std::string duplicate = "cuDNN Frontend plan selection contains a duplicate knob type.";
    expectMessage<std::invalid_argument>([] { CudnnFrontendPlanSelection(1, {{2, 1}, {2, 3}}, 0, {}); }, duplicate);
    // A duplicate type is refused even with a token, unlike the engine id and knob range checks
    // below, which apply only to structured selections.
    expectMessage<std::invalid_argument>([&] { CudnnFrontendPlanSelection(1, {{2, 1}, {2, 3}}, 0, token); }, duplicate);
    expectMessage<std::invalid_argument>([] { CudnnFrontendPlanSelection(-1, {}, 0, {}); },
                                         "cuDNN Frontend structured plan selection requires a non-negative engine id.");
    // 0 and 33 lie on either side of the knob types that can be rebuilt from numbers.
    for (int64_t type : {0, 33})
        expectMessage<std::invalid_argument>(
            [&] { CudnnFrontendPlanSelection(1, {{type, 1}}, 0, {}); },
            "cuDNN Frontend structured plan selection contains a knob type that the installed Frontend cannot replay; a "
            "serialized replay token is required.");
    // The same engine id and knob types pass once a token is present, since the replay no longer
    // has to be rebuilt from them.
    EXPECT_NO_THROW(CudnnFrontendPlanSelection(-1, {{33, 1}, {0, 2}}, 0, token));
}

TEST(CudnnFrontendExecutablePlan, RefusesGraphsItDoesNotOwnAloneAndMismatchedWorkspaces) {
    const CudnnFrontendPlanSelection selection(0, {}, 64, {});
    expectMessage<std::invalid_argument>([&] { CudnnFrontendExecutablePlan(nullptr, selection, 64, 0); },
                                         "cuDNN Frontend executable plan requires a graph.");
    // The local variable keeps a second reference while the constructor runs, which breaks
    // exclusive ownership. The cases after it pass a temporary pointer, so they get beyond this
    // check to the index and workspace rules.
    auto shared = std::make_shared<fe::graph::Graph>();
    expectMessage<std::invalid_argument>([&] { CudnnFrontendExecutablePlan(shared, selection, 64, 0); },
                                         "cuDNN Frontend executable plan requires exclusive graph ownership.");
    expectMessage<std::invalid_argument>(
        [&] { CudnnFrontendExecutablePlan(std::make_shared<fe::graph::Graph>(), selection, 64, -1); },
        "cuDNN Frontend executable plan requires a non-negative plan index.");
    // The caller's size of 32 contradicts the 64 recorded in the selection. Accepting it would let
    // a buffer be sized from one number and used under another.
    expectMessage<std::invalid_argument>(
        [&] { CudnnFrontendExecutablePlan(std::make_shared<fe::graph::Graph>(), selection, 32, 0); },
        "cuDNN Frontend executable workspace does not match its selection recipe.");
}

/// y = relu(x * 2) on [rows, cols] fp32, built by a factory as the operations do.
class ReplayFixture : public HandleFixture {
protected:
    // Length of the one-dimensional x and y.
    static constexpr int64_t count = 33;

    // The base class goes first because it provides the handle. Engine faults are set through free
    // functions and outlive a fixture, so they are cleared on both sides of a test, which also
    // covers a test that stops early.
    void SetUp() override {
        HandleFixture::SetUp();
        VexaEmulation::clearFrontendEngineFaults();
        std::mt19937 random(9);
        x = randomValues(random, count, fe::DataType_t::FLOAT);
        dX.upload(x);
    }
    void TearDown() override {
        VexaEmulation::clearFrontendEngineFaults();
        HandleFixture::TearDown();
    }

    // Each call returns a new graph that nobody else holds, as replay demands, and being static it
    // can be passed directly as the factory. The uids 1 and 2 are the keys under which execute
    // receives the x and y buffers; the doubled tensor is internal and needs none.
    static std::shared_ptr<fe::graph::Graph> makeGraph() {
        auto graph = std::make_shared<fe::graph::Graph>();
        graph->set_io_data_type(fe::DataType_t::FLOAT).set_compute_data_type(fe::DataType_t::FLOAT);
        auto X = graph->tensor(fe::graph::Tensor_attributes().set_name("x").set_dim({count}).set_uid(1));
        auto doubled = graph->pointwise(X, graph->tensor(2.0f), fe::graph::Pointwise_attributes().set_mode(fe::PointwiseMode_t::MUL));
        graph->pointwise(doubled, fe::graph::Pointwise_attributes().set_mode(fe::PointwiseMode_t::RELU_FWD))->set_output(true).set_uid(2);
        return graph;
    }
    // The steps must run in this order: the graph is validated and lowered, then plans are listed,
    // then unsupported ones are dropped. Indices are therefore only meaningful after the last
    // step. No plan is built yet; the tests do that for the index they want.
    std::shared_ptr<fe::graph::Graph> plannedGraph() {
        auto graph = makeGraph();
        EXPECT_TRUE(graph->validate().is_good());
        EXPECT_TRUE(graph->build_operation_graph(handle).is_good());
        EXPECT_TRUE(graph->create_execution_plans({fe::HeurMode_t::A}).is_good());
        EXPECT_TRUE(graph->check_support(handle).is_good());
        return graph;
    }
    void runAndCheck(const CudnnFrontendExecutablePlan &plan) {
        // Converts bytes to 4-byte floats with one to spare, which covers a remainder and avoids
        // an empty buffer: 0 bytes gives 1 element and 64 gives 17.
        DeviceBuffer workspace(fe::DataType_t::FLOAT, static_cast<int64_t>(plan.workspaceSize() / 4 + 1));
        plan.execute(handle, {{1, dX.get()}, {2, dY.get()}}, plan.workspaceSize() ? workspace.get() : nullptr);
        synchronize();
        const auto y = dY.download();
        // Exact equality is possible because doubling a float and clamping it at zero involve no
        // rounding.
        for (int64_t i = 0; i < count; ++i) ASSERT_EQ(y[i], std::max(0.0, 2.0 * x[i]));
    }

    std::vector<double> x;
    DeviceBuffer dX{fe::DataType_t::FLOAT, count}, dY{fe::DataType_t::FLOAT, count};
};

TEST_F(ReplayFixture, EveryHeuristicPlanReplaysExactlyStructuredOrByToken) {
    const auto graph = plannedGraph();
    const int64_t plans = graph->get_execution_plan_count();
    ASSERT_GE(plans, 3);
    int tokens = 0;
    for (int64_t index = 0; index < plans; ++index) {
        ASSERT_TRUE(graph->build_plan_at_index(handle, index).is_good());
        const CudnnFrontendPlanSelection selection = cudnnFrontendPlanSelectionAtIndex(*graph, index, "Test");
        // Engine and workspace are asked of the graph directly, as a check independent of the
        // selection. The starting -1 makes a query that wrote nothing stand out.
        int64_t engine = -1, bytes = -1;
        graph->get_engine_id_at_index(index, engine);
        graph->get_workspace_size_plan_at_index(index, bytes);
        EXPECT_EQ(selection.engineId(), engine);
        EXPECT_EQ(selection.workspaceSize(), static_cast<uint64_t>(bytes));
        const bool beyondRange = std::any_of(selection.knobs().begin(), selection.knobs().end(),
                                             [](const auto &k) { return k.first > 32; });
        // Checked in both directions: a knob type above 32 must bring a token, and a plan without
        // one must stay structured.
        EXPECT_EQ(selection.hasReplayToken(), beyondRange);
        tokens += selection.hasReplayToken();

        // Two replays of one selection must raise the counter by two and get different ids, which
        // shows that each prepares its own executable instead of sharing one.
        const uint64_t before = cudnnFrontendExecutablePreparationCountForTests();
        CudnnFrontendExecutablePlan first = replayCudnnFrontendExecutablePlan(&makeGraph, selection, handle, "Test");
        CudnnFrontendExecutablePlan second = replayCudnnFrontendExecutablePlan(&makeGraph, selection, handle, "Test");
        EXPECT_EQ(cudnnFrontendExecutablePreparationCountForTests(), before + 2);
        // The replayed graph is rebuilt around the chosen plan, so its index is 0 whatever index
        // the selection was read from.
        EXPECT_EQ(first.planIndex(), 0);
        EXPECT_EQ(first.workspaceSize(), selection.workspaceSize());
        EXPECT_NE(first.executableId(), second.executableId());
        runAndCheck(first);
    }
    EXPECT_GE(tokens, 1);  // the emulation offers an engine whose knob needs a token

    // The built plan as a pure token selection.
    const auto serialized = cudnnFrontendSelectedSerializedPlanSelection(*graph, "Test");
    // With no engine id and no knobs, the replay below has only the token to work from.
    EXPECT_EQ(serialized.engineId(), -1);
    EXPECT_TRUE(serialized.knobs().empty());
    runAndCheck(replayCudnnFrontendExecutablePlan(&makeGraph, serialized, handle, "Test"));
}

TEST_F(ReplayFixture, ReadingAPlanIndexRefusesNegativeAndMissingIndices) {
    const auto graph = plannedGraph();
    // A negative index is stopped by the function's own argument check, where an empty name is
    // worded as "operation". Index 99 reaches the Frontend instead, so it surfaces as a runtime
    // error that carries the Frontend's text.
    expectMessage<std::invalid_argument>([&] { cudnnFrontendPlanSelectionAtIndex(*graph, -1, ""); },
                                         "cuDNN Frontend operation selection requires a non-negative plan index.");
    expectMessage<std::runtime_error>([&] { cudnnFrontendPlanSelectionAtIndex(*graph, 99, "Test"); },
                                      "Failed to query cuDNN Frontend Test engine/knob selection: Plan index 99 is invalid.");
}

TEST_F(ReplayFixture, ReplaysThatWouldRunSomethingElseAreRefused) {
    // This recipe replays successfully in the next test, so each refusal here comes from the one
    // thing that is wrong beside it: the factory, the handle, the graph or the engine.
    const CudnnFrontendPlanSelection zeroWorkspace(0, {}, 0, {});
    expectMessage<std::invalid_argument>(
        [&] { replayCudnnFrontendExecutablePlan(CudnnFrontendGraphFactory(), zeroWorkspace, handle, "Test"); },
        "cuDNN Frontend Test replay requires a graph factory.");
    expectMessage<std::invalid_argument>([&] { replayCudnnFrontendExecutablePlan(&makeGraph, zeroWorkspace, nullptr, "Test"); },
                                         "cuDNN Frontend Test replay requires a cuDNN handle.");
    expectMessage<std::runtime_error>(
        [&] { replayCudnnFrontendExecutablePlan([] { return std::shared_ptr<fe::graph::Graph>(); }, zeroWorkspace, handle, "Test"); },
        "cuDNN Frontend Test graph factory returned null.");
    // The captured pointer still refers to the graph the factory returns. Two executables could
    // then change the same graph, so replay insists on being its sole owner.
    auto kept = makeGraph();
    expectMessage<std::runtime_error>(
        [&] { replayCudnnFrontendExecutablePlan([&] { return kept; }, zeroWorkspace, handle, "Test"); },
        "cuDNN Frontend Test graph factory returned aliased state; executable graphs must be operation-local.");
    // Engine 0 needs no workspace for this graph, so a recorded 512 shows that the rebuilt plan is
    // not the one selected. A caller relies on the recorded size to allocate, hence an error and
    // not a silent correction.
    const CudnnFrontendPlanSelection wrongWorkspace(0, {}, 512, {});
    expectMessage<std::runtime_error>([&] { replayCudnnFrontendExecutablePlan(&makeGraph, wrongWorkspace, handle, "Test"); },
                                      "cuDNN Frontend Test exact replay changed workspace from 512 to 0 bytes.");
    // The selection itself stays valid; only the build of engine 0 is made to fail. TearDown lifts
    // the fault.
    VexaEmulation::setFrontendEngineFault(0, VexaEmulation::FrontendEngineFault::FailsToBuild);
    try {
        replayCudnnFrontendExecutablePlan(&makeGraph, zeroWorkspace, handle, "Test");
        ADD_FAILURE();
    } catch (const std::runtime_error &error) {
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the Frontend's own wording after it open.
        EXPECT_EQ(std::string(error.what()).rfind("Failed to build exact-replay cuDNN Frontend Test execution plan: ", 0), 0u)
            << error.what();
    }
}

TEST_F(ReplayFixture, ExecutionChecksItsHandleAndWorkspace) {
    CudnnFrontendExecutablePlan light = replayCudnnFrontendExecutablePlan(&makeGraph, CudnnFrontendPlanSelection(0, {}, 0, {}), handle, "Test");
    light.execute(handle, {{1, dX.get()}, {2, dY.get()}}, nullptr);  // no workspace needed, none given
    synchronize();
    const auto graph = plannedGraph();
    ASSERT_TRUE(graph->build_plan_at_index(handle, 0).is_good());
    const auto selection = cudnnFrontendPlanSelectionAtIndex(*graph, 0, "Test");
    // Guards the null-workspace case below: a plan that needs 0 bytes accepts a null pointer, as
    // light has just shown.
    ASSERT_GT(selection.workspaceSize(), 0u);
    CudnnFrontendExecutablePlan heavy = replayCudnnFrontendExecutablePlan(&makeGraph, selection, handle, "Test");
    expectMessage<std::invalid_argument>([&] { heavy.execute(handle, {{1, dX.get()}, {2, dY.get()}}, nullptr); },
                                         "cuDNN Frontend executable plan requires non-null workspace.");
    // dX merely serves as a non-null workspace, so that the missing handle is the only thing left
    // to refuse.
    expectMessage<std::invalid_argument>([&] { heavy.execute(nullptr, {{1, dX.get()}, {2, dY.get()}}, dX.get()); },
                                         "cuDNN Frontend executable plan requires a cuDNN handle.");
    try {
        // The output with uid 2 is left unbound. The failure is reported at execution, so only the
        // prefix of the message is compared.
        light.execute(handle, {{1, dX.get()}}, nullptr);
        ADD_FAILURE();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()).rfind("Failed to execute cuDNN Frontend local executable plan: ", 0), 0u);
    }
    // Moving hands the graph to the new object. The emptied plan must answer a later execute with
    // a clear error and not follow a null pointer.
    CudnnFrontendExecutablePlan moved = std::move(light);
    expectMessage<std::runtime_error>([&] { light.execute(handle, {}, nullptr); },  // NOLINT(bugprone-use-after-move)
                                      "cuDNN Frontend executable plan lost its graph.");
}

}  // namespace
