/*
 * Checks how a training step is resolved against a placed network and how several resolved steps
 * form a plan. A step is built over a phase network, a scripted placement answers for the placed
 * network without stamping anything, and StepExecutable works out input bindings and update
 * parameters from the two. ExecutableTrainingPlan then collects these executables, sums their
 * repeats, merges the batch inputs they need and decides whether the native queued executor can
 * run them.
 */
#include "DeepLearning/Api/Training/Programs/ExecutableTrainingPlan.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"

#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "ProgramTestNetworks.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace Vexa;
using ProgramTest::lossNetwork;
using ProgramTest::PhaseNetwork;
using ProgramTest::ScriptedPlacement;
using VexaTest::thrownText;

namespace {

using Policy = TrainingStep::GradientClearPolicy;

// Wraps the network in a single active phase named "p". With the defaults there are no explicit
// bindings, no listed parameters and no step optimizer, so each test passes only what it is about.
TrainingStep stepOver(const PhaseNetwork &network, std::vector<TrainingInputBinding> bindings = {},
                      std::vector<ParameterReference> parameters = {}, std::shared_ptr<Optimizer> optimizer = nullptr,
                      unsigned repeats = 1, const std::string &name = "s", Policy policy = Policy::CLEAR_BEFORE_STEP) {
    return TrainingStep(name, {std::make_shared<TrainingPhase>("p", network.network, true)}, std::move(optimizer),
                        std::move(parameters), repeats, policy, std::move(bindings), true);
}

// Turns bindings into plain pairs that can be compared and printed, with the network input first
// and the batch value it reads second.
std::vector<std::pair<std::string, std::string>> pairsOf(const std::vector<TrainingInputBinding> &bindings) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const TrainingInputBinding &binding : bindings)
        pairs.emplace_back(binding.getNetworkInputName(), binding.getBatchInputName());
    return pairs;
}

/// a, b -> weighted (parameters "w", with its own optimizer, "bare" without one, and "frozen",
/// not training-enabled) -> loss against b.
struct TrainableNetwork {
    PhaseNetwork phase;
    uint64_t layerId = 0;

    TrainableNetwork() {
        GraphTest::Graph &g = *phase.graph;
        const Tensor a = g.input("a"), b = g.input("b");
        // The output tensor is created before its layer and passed in, so the same tensor can go
        // on to the loss.
        const Tensor y = GraphTest::tensor();
        const auto optimizer = std::make_shared<GraphTest::CountingOptimizer>();
        // This parameter has an optimizer, so when it is rejected the cause is the final false,
        // which turns training off, and not a missing optimizer.
        const auto frozen = std::make_shared<ParameterSpecification>(
            "frozen", std::vector<uint64_t>{4}, VexaImplementation::DataType::FP32,
            std::make_shared<UniformRandom>(-1.0f, 1.0f), true, optimizer, false);
        g.add(GraphTest::Weighted(a, y, {GraphTest::parameter("w", true, optimizer), GraphTest::parameter("bare"), frozen}));
        phase.loss(y, b);
        // The id can be read only after the weighted layer has been added. The tests need it
        // because a parameter reference pairs a layer id with a parameter name.
        layerId = phase.network->getTrainableLayers().at(0)->getParameterizableId();
    }
};

}  // namespace

// Input c feeds no loss, yet it must still be bound and required like the others.
TEST(StepExecutable, ExplicitBindingsRenameAndTheOtherInputsBindByName) {
    PhaseNetwork net;
    const Tensor a = net.graph->input("a"), b = net.graph->input("b"), c = net.graph->input("c");
    net.loss(net.graph->dense(a), b);
    net.graph->stub(c);
    ScriptedPlacement placement(net.network);

    // The pair says that network input a reads the batch value x. The required names therefore
    // contain x and not a, while b and c fall back to their own names.
    const StepExecutable renamed(stepOver(net, {{"a", "x"}}), placement, true);
    EXPECT_EQ(pairsOf(renamed.getResolvedInputBindings()),
              (std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"b", "b"}, {"c", "c"}}));
    EXPECT_EQ(renamed.getRequiredBatchInputNames(), (std::vector<std::string>{"b", "c", "x"}));
    // This accessor returns just the bindings the step stated, without the ones filled in by name.
    EXPECT_EQ(pairsOf(renamed.getInputBindings()), (std::vector<std::pair<std::string, std::string>>{{"a", "x"}}));

    // Two network inputs may read one batch value, which is then required once.
    const StepExecutable shared(stepOver(net, {{"a", "c"}, {"b", "c"}}), placement, true);
    EXPECT_EQ(shared.getRequiredBatchInputNames(), (std::vector<std::string>{"c"}));

    // Placed, the network may lack an input the step's phases have.
    PhaseNetwork narrower;
    // This network has inputs b and c but no a. The step is valid for its own phases, so the
    // binding is refused only when it is checked against the placement.
    narrower.loss(narrower.graph->input("b"), narrower.graph->input("c"));
    ScriptedPlacement narrowPlacement(narrower.network);
    EXPECT_EQ(thrownText([&] { StepExecutable(stepOver(net, {{"a", "x"}}), narrowPlacement, true); }),
              "StepExecutable input binding references unknown NetworkInput 'a'.");
}

TEST(StepExecutable, UpdateParametersDefaultToTheTrainingEnabledOnesAndNeedOptimizers) {
    const TrainableNetwork net;
    ScriptedPlacement placement(net.phase.network);
    const ParameterReference w(net.layerId, "w"), bare(net.layerId, "bare"), frozen(net.layerId, "frozen");

    // No parameters are listed, so the final true fills in the training-enabled ones. The step
    // optimizer is needed here because "bare" has none of its own, and "frozen" is left out.
    const StepExecutable everything(stepOver(net.phase, {}, {}, std::make_shared<GraphTest::CountingOptimizer>()),
                                    placement, true);
    EXPECT_EQ(everything.getUpdateParameters(), (std::vector<ParameterReference>{w, bare}));
    EXPECT_EQ(everything.getResolvedUpdateParameters().size(), 2u);
    // With false the empty list stays empty, so no optimizer is needed even though the network has
    // trainable parameters.
    EXPECT_TRUE(StepExecutable(stepOver(net.phase), placement, false).getUpdateParameters().empty());

    struct Case {
        std::vector<ParameterReference> parameters;
        std::shared_ptr<Optimizer> stepOptimizer;
        std::string message;
    };
    // "frozen" is refused although an optimizer is available, so being enabled for training is a
    // separate condition. "bare" fails without a step optimizer and passes with one, while "w"
    // passes without one by using its own.
    const std::vector<Case> cases = {
        {{frozen}, std::make_shared<GraphTest::CountingOptimizer>(),
         "StepExecutable update parameter 'frozen' is not training-enabled in the placed network."},
        {{w, bare}, nullptr,
         "StepExecutable update parameter 'bare' does not have an optimizer. Provide a step optimizer, a network "
         "default optimizer, or a layer/parameter optimizer override."},
        {{w, bare}, std::make_shared<GraphTest::CountingOptimizer>(), "<no exception>"},
        {{w}, nullptr, "<no exception>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { StepExecutable(stepOver(net.phase, {}, c.parameters, c.stepOptimizer), placement, false); }),
                  c.message)
            << c.parameters.size();
}

// The two networks share the input "labels" and differ in the other, so the merged batch inputs
// are a, b and labels, with the shared name listed once. The repeats 2 and 3 add up to 5.
TEST(ExecutableTrainingPlan, SummariesJsonAndTheNativeQueuedLimits) {
    const PhaseNetwork first = lossNetwork("a"), second = lossNetwork("b");
    ScriptedPlacement placement(first.network);
    ScriptedPlacement otherPlacement(second.network);
    const auto step = [&](const PhaseNetwork &net, ScriptedPlacement &where, const std::string &name, unsigned repeats,
                          Policy policy = Policy::CLEAR_BEFORE_STEP) {
        return StepExecutable(stepOver(net, {}, {}, nullptr, repeats, name, policy), where, true);
    };

    const ExecutableTrainingPlan plan({step(first, placement, "one", 2), step(second, otherPlacement, "two", 3)});
    EXPECT_EQ(plan.getTotalStepRepeatsPerIteration(), 5u);
    EXPECT_EQ(plan.getRequiredBatchInputNames(), (std::vector<std::string>{"a", "b", "labels"}));
    const nlohmann::json j = nlohmann::json::parse(plan.architectureJsonString());
    EXPECT_EQ(j.at("total_step_repeats_per_iteration"), 5);
    EXPECT_EQ(j.at("step_count"), 2);
    EXPECT_EQ(j.at("steps").at(1).at("name"), "two");
    EXPECT_EQ(j.at("steps").at(1).at("gradient_clear_policy"), "clear_before_step");
    EXPECT_EQ(j.at("steps").at(1).at("resolved_objective_root_count"), 1);
    // Without a step optimizer the key is absent from the JSON, so readers must test for it before
    // access.
    EXPECT_FALSE(j.at("steps").at(1).contains("optimizer"));
    // Two steps have indices 0 and 1, which makes 2 the first invalid one.
    EXPECT_EQ(thrownText([&] { plan.getStep(2); }), "ExecutableTrainingPlan step index out of range.");

    // The names clash even though the steps use different networks and placements, so a step name
    // must be unique within the whole plan.
    EXPECT_EQ(thrownText([&] { ExecutableTrainingPlan({step(first, placement, "one", 1), step(second, otherPlacement, "one", 1)}); }),
              "ExecutableTrainingPlan contains duplicate step name 'one'.");
    EXPECT_EQ(thrownText([] { ExecutableTrainingPlan(std::vector<StepExecutable>{}); }),
              "ExecutableTrainingPlan requires at least one StepExecutable.");

    struct Case {
        std::vector<StepExecutable> steps;
        std::string messageStart;
    };
    // The first row breaks two limits, having two steps and repeats above 1, and expects the
    // step-count message, so that check must run first. The next two rows each break one limit,
    // and the last breaks none.
    const std::vector<Case> cases = {
        {{step(first, placement, "one", 2), step(second, otherPlacement, "two", 3)},
         "NativeQueuedTrainingExecutor currently supports only a single-step ExecutableTrainingPlan."},
        {{step(first, placement, "one", 2)}, "NativeQueuedTrainingExecutor currently supports only repeat_count=1."},
        {{step(first, placement, "one", 1, Policy::ACCUMULATE)},
         "NativeQueuedTrainingExecutor currently supports only clear_before_step gradient policy."},
        {{step(first, placement, "one", 1)}, "<no exception>"},
    };
    for (const Case &c : cases) {
        const ExecutableTrainingPlan candidate(c.steps);
        // Only the start of the message is compared, so the table can hold its first sentence. The
        // empty reference list is accepted in the last row because these steps update no
        // parameters.
        EXPECT_EQ(thrownText([&] { candidate.validateNativeQueuedExecutorCompatible({}); }).substr(0, c.messageStart.size()),
                  c.messageStart);
    }
    // The same plan passed with an empty list above. Naming one trainable parameter that the step
    // does not update is enough to have it refused.
    const ExecutableTrainingPlan single({step(first, placement, "one", 1)});
    EXPECT_EQ(thrownText([&] { single.validateNativeQueuedExecutorCompatible({ParameterReference(3, "w")}); }),
              "NativeQueuedTrainingExecutor currently requires the TrainingStep update parameter set to match all "
              "training-enabled network parameters. Selective parameter updates need per-step compiled graph/update "
              "commands.");
}

TEST(ExecutableTrainingPlan, CompilesAProgramInStepOrder) {
    const TrainableNetwork net;
    ScriptedPlacement placement(net.phase.network);
    const auto optimizer = std::make_shared<GraphTest::CountingOptimizer>("Adam");
    // The step is copied into shared ownership for the program. Its binding renames a to features,
    // so the compiled plan asks for b and features.
    const TrainingProgram program({std::make_shared<TrainingStep>(stepOver(net.phase, {{"a", "features"}}, {}, optimizer))});
    const ExecutableTrainingPlan plan = ExecutableTrainingPlan::compile(program, placement, true);
    ASSERT_EQ(plan.getNumSteps(), 1u);
    EXPECT_EQ(plan.getRequiredBatchInputNames(), (std::vector<std::string>{"b", "features"}));
    // The step listed no parameters, so compiling with true selected the training-enabled ones.
    // That set equals the network's own list, which is the condition the executor places on
    // updates.
    EXPECT_EQ(thrownText([&] { plan.validateNativeQueuedExecutorCompatible(net.phase.network->getTrainableParameterReferences(true)); }),
              "<no exception>");
    const nlohmann::json step = plan.getStep(0).architectureJson();
    // The type in the JSON is the name given to the counting optimizer above, so it describes the
    // step's optimizer and not the parameter's own.
    EXPECT_EQ(step.at("optimizer").at("optimizer_type"), "Adam");
    // The two entries are "w" and "bare", since "frozen" is not enabled for training.
    EXPECT_EQ(step.at("update_parameters").size(), 2u);
    EXPECT_EQ(step.at("active_phase_names"), nlohmann::json::array({"p"}));
}
