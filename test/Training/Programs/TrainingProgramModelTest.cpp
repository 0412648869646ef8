/*
 * Checks the rules that input bindings, phases, steps and programs keep when they are built
 * directly in code. Two helpers wrap small loss networks in phases and phases in steps, with
 * defaults that form a valid step, so a test states only the part it is about. Most checks compare
 * the exact message of a refusal, including which fault is reported when there are several. The
 * others cover how disabled steps and phases drop out of the active queries and out of
 * compilation.
 */
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"

#include "ProgramTestNetworks.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace Vexa;
using ProgramTest::lossNetwork;
using ProgramTest::PhaseNetwork;
using VexaTest::thrownText;

namespace {

using Policy = TrainingStep::GradientClearPolicy;
using PhaseList = std::vector<std::shared_ptr<TrainingPhase>>;

// The phase takes the shared pointer, not a copy of the graph, so two calls with the same
// PhaseNetwork give two phases over one Network.
std::shared_ptr<TrainingPhase> phaseOf(const std::string &name, const PhaseNetwork &network, bool enabled = true) {
    return std::make_shared<TrainingPhase>(name, network.network, enabled);
}

// The optimizer is null throughout, and the defaults give an enabled step that runs once. The
// TrainingStep constructor validates, so a bad argument throws out of this call.
std::shared_ptr<TrainingStep> stepOf(const std::string &name, PhaseList phases, bool enabled = true,
                                     std::vector<TrainingInputBinding> bindings = {},
                                     std::vector<ParameterReference> parameters = {}, unsigned repeats = 1) {
    return std::make_shared<TrainingStep>(name, std::move(phases), nullptr, std::move(parameters), repeats,
                                          Policy::CLEAR_BEFORE_STEP, std::move(bindings), enabled);
}

}  // namespace

TEST(TrainingInputBinding, NamesAreCheckedNetworkInputFirstAndOrderedByInitializedThenNames) {
    // Both names are empty, and the network input is the one reported.
    EXPECT_EQ(thrownText([] { TrainingInputBinding("", ""); }),
              "TrainingInputBinding requires a non-empty network input name.");
    EXPECT_EQ(thrownText([] { TrainingInputBinding("x", ""); }),
              "TrainingInputBinding requires a non-empty batch input name.");
    // A default-constructed binding is an uninitialized placeholder and passes its own validation.
    // A step that is given one refuses it.
    EXPECT_EQ(thrownText([] { TrainingInputBinding().validate(); }), "<no exception>");

    // The four values are named in their expected ascending order. The batch name decides only
    // between equal network inputs: "a"/"c" comes before "b"/"a" because "a" is less than "b",
    // although "c" is greater than "a".
    const TrainingInputBinding unset, ab("a", "b"), ac("a", "c"), ba("b", "a");
    EXPECT_TRUE(unset < ab);
    EXPECT_TRUE(ab < ac);
    EXPECT_TRUE(ac < ba);
    // The order must be strict, as sorted containers require: a value is not less than itself.
    EXPECT_FALSE(ab < ab);
    EXPECT_EQ(ab, TrainingInputBinding("a", "b"));
    EXPECT_FALSE(ab == ac);
}

TEST(TrainingPhase, ValidationMessagesAndSortedOutputs) {
    const PhaseNetwork net = lossNetwork();
    EXPECT_EQ(thrownText([&] { TrainingPhase("", net.network, true); }), "TrainingPhase requires a non-empty name.");
    EXPECT_EQ(thrownText([] { TrainingPhase("p", nullptr, true); }), "TrainingPhase requires a phase Network.");
    EXPECT_EQ(thrownText([] { TrainingPhase("p", std::make_shared<Network>(""), true); }),
              "TrainingPhase network must have a non-empty Network name.");

    // Outputs come back by name, whatever order their layers were added in.
    PhaseNetwork two;
    const Tensor a = two.graph->input("a"), b = two.graph->input("b");
    two.graph->output(b, "zeta");
    two.graph->output(a, "alpha");
    TrainingPhase phase("p", two.network, true);
    const std::map<std::string, Tensor> outputs = phase.getOutputs();
    ASSERT_EQ(outputs.size(), 2u);
    // "zeta" was added first, but the map sorts its keys, so "alpha" leads.
    EXPECT_EQ(outputs.begin()->first, "alpha");
    // The map holds the tensor that was fed into the output layer, so it compares equal to the
    // network input itself.
    EXPECT_EQ(outputs.at("alpha"), a);
    EXPECT_EQ(outputs.at("zeta"), b);

    PhaseNetwork duplicated;
    const Tensor c = duplicated.graph->input("c");
    duplicated.graph->output(c, "same");
    // The second output reads a different tensor, so the clash lies in the name alone.
    duplicated.graph->output(duplicated.graph->dense(c), "same");
    // Construction accepts the duplicated name. The clash comes to light only when the outputs are
    // asked for.
    const TrainingPhase duplicatePhase("p", duplicated.network, true);
    EXPECT_EQ(thrownText([&] { duplicatePhase.getOutputs(); }),
              "TrainingPhase network contains duplicate NetworkOutput name 'same'.");
    // A failed fill is not cached: the next read walks again and fails again.
    EXPECT_EQ(thrownText([&] { duplicatePhase.getOutputs(); }),
              "TrainingPhase network contains duplicate NetworkOutput name 'same'.");
}

// Each case builds a step that must be refused. Where a case holds two faults, the expected
// message fixes which check comes first.
TEST(TrainingStep, ValidationReportsTheFirstFailureInOrder) {
    const PhaseNetwork net = lossNetwork();
    const std::shared_ptr<TrainingPhase> phase = phaseOf("p", net);
    const ParameterReference weights(7, "weights");
    struct Case {
        std::string name;
        std::function<void()> build;
        std::string message;
    };
    // Some cases are arranged to pin down details. Zero repeats come with an empty phase list, so
    // the count must be checked first. The repeated parameter has another one between its two
    // copies, so comparing neighbours would not find it. The input "x" is bound to two different
    // batch names, so bindings clash on the network input alone.
    const std::vector<Case> cases = {
        {"empty name", [&] { stepOf("", {phase}); }, "TrainingStep requires a non-empty name."},
        {"zero repeats before missing phases", [&] { stepOf("s", {}, true, {}, {}, 0); },
         "TrainingStep repeat_count must be >= 1."},
        {"no phases", [&] { stepOf("s", {}); }, "TrainingStep requires at least one TrainingPhase."},
        {"null phase", [&] { stepOf("s", {phase, nullptr}); },
         "TrainingStep phases must not contain null TrainingPhase references."},
        {"uninitialized phase", [&] { stepOf("s", {std::make_shared<TrainingPhase>()}); },
         "TrainingStep phases must all be initialized TrainingPhase objects."},
        {"duplicate phase", [&] { stepOf("s", {phase, phaseOf("p", lossNetwork())}); },
         "TrainingStep 's' contains duplicate phase name 'p'."},
        {"uninitialized parameter", [&] { stepOf("s", {phase}, true, {}, {ParameterReference()}); },
         "TrainingStep update parameters must all be initialized ParameterReference objects."},
        {"duplicate parameter", [&] { stepOf("s", {phase}, true, {}, {weights, ParameterReference(8, "w"), weights}); },
         "TrainingStep update parameter list contains a duplicate reference to layer id 7 parameter 'weights'."},
        {"uninitialized binding", [&] { stepOf("s", {phase}, true, {TrainingInputBinding()}); },
         "TrainingStep input bindings must all be initialized TrainingInputBinding objects."},
        {"duplicate binding", [&] { stepOf("s", {phase}, true, {{"x", "a"}, {"x", "b"}}); },
         "TrainingStep input bindings contain duplicate binding for network input 'x'."},
        {"unknown input", [&] { stepOf("s", {phase}, true, {{"y", "a"}}); },
         "TrainingStep input binding references NetworkInput 'y', which is not an external input of any phase in "
         "the step."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.build), c.message) << c.name;

    // Two inputs may read one batch value; an input of a disabled phase may be bound.
    const PhaseNetwork other = lossNetwork("z");
    EXPECT_EQ(thrownText([&] { stepOf("s", {phase, phaseOf("q", other, false)}, true, {{"x", "a"}, {"z", "a"}}); }), "<no exception>");
    // An uninitialized step passes its own validation, just like an uninitialized binding; it is
    // the program that refuses to take one.
    EXPECT_EQ(thrownText([] { TrainingStep().validate(); }), "<no exception>");
}

// Contrasts the queries that respect the enabled flags with getObjectiveRoots, which ignores them.
TEST(TrainingStep, DisabledStepsAndPhasesDropOutOfTheActiveQueries) {
    const PhaseNetwork first = lossNetwork(), second = lossNetwork();
    const Tensor firstRoot = first.network->getLossRootTensors().at(0);
    const Tensor secondRoot = second.network->getLossRootTensors().at(0);
    const std::shared_ptr<TrainingPhase> on = phaseOf("on", first), off = phaseOf("off", second, false);
    // A network shared by two phases contributes its roots twice.
    const std::shared_ptr<TrainingPhase> again = phaseOf("again", first);

    const std::shared_ptr<TrainingStep> step = stepOf("s", {on, off, again});
    // The roots come in phase order and include the disabled phase: first, second, first.
    EXPECT_EQ(step->getObjectiveRoots(), (std::vector<Tensor>{firstRoot, secondRoot, firstRoot}));
    EXPECT_EQ(step->getActiveObjectiveRoots(), (std::vector<Tensor>{firstRoot, firstRoot}));
    EXPECT_EQ(step->getActivePhaseNames(), (std::vector<std::string>{"on", "again"}));
    const std::vector<PhaseGraphNetworkSpec> specs = step->getActivePhaseNetworkSpecs();
    ASSERT_EQ(specs.size(), 2u);
    // Positions count active phases only. "again" is the third phase of the step but the second
    // spec, because "off" is skipped.
    EXPECT_EQ(specs[1].phaseName, "again");
    EXPECT_EQ(specs[1].network, first.network);
    EXPECT_TRUE(specs[1].active);

    // Disabling the step empties the active queries even though two of its phases are still
    // enabled. The full list of roots keeps its three entries.
    step->disable();
    EXPECT_TRUE(step->getActiveObjectiveRoots().empty());
    EXPECT_TRUE(step->getActivePhaseNames().empty());
    EXPECT_TRUE(step->getActivePhaseNetworkSpecs().empty());
    EXPECT_EQ(step->getObjectiveRoots().size(), 3u);

    EXPECT_FALSE(step->updatesParameter(ParameterReference(7, "w")));
    const std::shared_ptr<TrainingStep> listing = stepOf("t", {on}, true, {}, {ParameterReference(7, "w")});
    EXPECT_TRUE(listing->updatesParameter(ParameterReference(7, "w")));
    // A parameter matches on both layer id and name, so id 7 with another name does not count as
    // updated.
    EXPECT_FALSE(listing->updatesParameter(ParameterReference(7, "v")));
}

TEST(TrainingProgram, ConstructionAndValidationMessages) {
    const PhaseNetwork net = lossNetwork();
    const std::shared_ptr<TrainingStep> a = stepOf("a", {phaseOf("p", net)});

    // An empty program may be constructed this way and filled later; only validate() objects to
    // it. The constructor that takes a list refuses an empty one at once, as checked below.
    TrainingProgram program;
    EXPECT_EQ(thrownText([&] { program.validate(); }), "TrainingProgram requires at least one TrainingStep.");
    program.addStep(a);
    EXPECT_EQ(thrownText([&] { program.validate(); }), "<no exception>");
    EXPECT_EQ(thrownText([&] { program.addStep(stepOf("a", {phaseOf("q", net)})); }),
              "TrainingProgram already contains a step named 'a'.");
    EXPECT_EQ(thrownText([&] { program.addStep(nullptr); }),
              "TrainingProgram cannot contain a null TrainingStep reference.");
    EXPECT_EQ(thrownText([&] { program.addStep(std::make_shared<TrainingStep>()); }),
              "TrainingProgram cannot contain an uninitialized TrainingStep.");
    // The three refused additions must have left the program as it was, with its single step.
    EXPECT_EQ(program.getSteps().size(), 1u);
    // The program keeps the very step object it was given, not a copy.
    EXPECT_EQ(program.getStepReference(0), a);
    // With one step, index 1 is the first one past the end.
    EXPECT_EQ(thrownText([&] { program.getStep(1); }), "TrainingProgram step index out of range.");

    EXPECT_EQ(thrownText([] { TrainingProgram(std::vector<std::shared_ptr<TrainingStep>>{}); }), "TrainingProgram requires at least one TrainingStep.");
    EXPECT_EQ(thrownText([&] { TrainingProgram({a, std::make_shared<TrainingStep>()}); }),
              "TrainingProgram cannot contain an uninitialized TrainingStep.");
    // The same step object listed twice is refused through its name, with the same message as two
    // separate steps of that name.
    EXPECT_EQ(thrownText([&] { TrainingProgram({a, a}); }), "TrainingProgram already contains a step named 'a'.");
}

TEST(TrainingProgram, CompileRefusesStepsWithoutActiveLosses) {
    const PhaseNetwork net = lossNetwork();
    // The placement is built on the same network that the phases of each program below use.
    ProgramTest::ScriptedPlacement placement(net.network);

    // Here both steps are disabled, so the message is about the program and names no step.
    const TrainingProgram allDisabled({stepOf("a", {phaseOf("p", net)}, false), stepOf("b", {phaseOf("p", net)}, false)});
    EXPECT_EQ(thrownText([&] { allDisabled.compile(placement, true); }),
              "TrainingProgram has no enabled TrainingStep with active graph losses.");

    // Step "a" is disabled and is passed over. Step "b" is enabled but its only phase is not, so
    // the message names "b".
    const TrainingProgram idlePhases({stepOf("a", {phaseOf("p", net)}, false), stepOf("b", {phaseOf("p", net, false)})});
    EXPECT_EQ(thrownText([&] { idlePhases.compile(placement, true); }),
              "TrainingProgram enabled TrainingStep 'b' has no active graph losses in its enabled phases.");

    // Only enabled steps yield an executable, so an index into the result is not a step index: "c"
    // is step 2 but executable 1.
    const TrainingProgram mixed({stepOf("a", {phaseOf("p", net)}), stepOf("b", {phaseOf("p", net)}, false),
                                 stepOf("c", {phaseOf("p", net)})});
    const std::vector<StepExecutable> executables = mixed.compile(placement, true);
    ASSERT_EQ(executables.size(), 2u);
    EXPECT_EQ(executables[0].getName(), "a");
    EXPECT_EQ(executables[1].getName(), "c");
}
