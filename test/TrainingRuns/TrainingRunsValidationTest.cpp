/*
 * Builds TrainingRuns from lists of specifications and compares the text of the exception, or the
 * mark for none, with an exact expected string. Accepted lists are then asked for their validation
 * metadata, turned into ensemble results, or fitted. The specifications may share a network but
 * need a trainer each, so most cases call the trainer helper anew for each one. Validation happens
 * in the constructor and reports its progress on standard error, which is why each test captures
 * that stream before it builds anything; two tests also read the captured lines.
 */
#include "Support/ThrownText.h"
#include "TrainingRuns/TrainingRunsTestSupport.h"

#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/Programs/TrainingStep.h"

#include <filesystem>
#include <limits>

using namespace Vexa;
using namespace TrainingRunsTest;
using VexaTest::thrownText;

namespace {

/// x -> dense -> one output, without a loss.
std::shared_ptr<Network> outputOnlyNetwork(const std::string &outputName) {
    // The returned pointer aims at the network inside the graph but shares ownership of the whole
    // graph. Without this, the graph and its network would be destroyed when the function returns.
    auto graph = std::make_shared<GraphTest::Graph>();
    graph->output(graph->dense(graph->input("x")), outputName);
    return std::shared_ptr<Network>(graph, &graph->network);
}

// The search resumes one character after the start of the last match, so overlapping matches
// count: "aa" occurs twice in "aaa". An empty part would match at every position, including the
// end.
size_t occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

TEST(TrainingRunsValidation, SpecificationsAreCheckedInOrderAndTheFirstFaultIsNamed) {
    QuietStderr quiet;
    const auto network = tinyNetwork();
    // This is the one trainer that two specifications share, in the last case. The others make
    // their own over the same network, so that reuse is not reported in their place.
    const auto shared = trainer(network);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<TrainingRunsSpec> specs;
        std::string thrown;
    };
    // The list mixes faults of a single run with faults between runs. Infinity is above zero and
    // NaN compares false with every number, so a plain test for weights at or below zero would let
    // both pass; the finiteness check has to catch them. In the duplicate name case the trainers
    // differ, and in the reused trainer case the names differ, so each message has one possible
    // cause.
    const std::vector<Case> cases = {
        {{}, "TrainingRuns requires at least one run."},
        {{spec("a", trainer(network)), spec("", trainer(network))}, "TrainingRuns run at index 1 has an empty name."},
        {{spec("a", nullptr)}, "TrainingRuns run 'a' has a null trainer."},
        {{spec("a", trainer(network), std::nullopt, 0.0)},
         "TrainingRuns run 'a' has invalid ensemble_weight; it must be finite and > 0."},
        {{spec("a", trainer(network), std::nullopt, -1.0)},
         "TrainingRuns run 'a' has invalid ensemble_weight; it must be finite and > 0."},
        {{spec("a", trainer(network), std::nullopt, inf)},
         "TrainingRuns run 'a' has invalid ensemble_weight; it must be finite and > 0."},
        {{spec("a", trainer(network), std::nullopt, nan)},
         "TrainingRuns run 'a' has invalid ensemble_weight; it must be finite and > 0."},
        {{spec("a", trainer(network), std::string())}, "TrainingRuns run 'a' has an empty ensemble_group."},
        {{spec("a", trainer(network)), spec("a", trainer(network))}, "TrainingRuns contains duplicate run name 'a'."},
        {{spec("a", shared), spec("b", shared)}, "TrainingRuns run 'b' reuses a Trainer that is already present."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { TrainingRuns runs(c.specs); }), c.thrown);

    EXPECT_EQ(thrownText([&] { TrainingRuns({spec("a", trainer(network))}, TrainingRunsFailurePolicy::CONTINUE, -1.0); }),
              "TrainingRuns maxSummaryLogsPerSecond must be finite and >= 0.");
    EXPECT_EQ(thrownText([&] { TrainingRuns({spec("a", trainer(network))}, TrainingRunsFailurePolicy::CONTINUE, nan); }),
              "TrainingRuns maxSummaryLogsPerSecond must be finite and >= 0.");
    // The log rate of 1.0 is valid here, which leaves the zero in the fourth argument as the only
    // fault.
    EXPECT_EQ(thrownText([&] { TrainingRuns({spec("a", trainer(network))}, TrainingRunsFailurePolicy::CONTINUE, 1.0, 0); }),
              "TrainingRuns maxParallelRuns must be >= 1 when specified.");
    // Zero is the lowest accepted log rate, whereas the parallel run limit above must be at least
    // 1.
    EXPECT_EQ(thrownText([&] { TrainingRuns({spec("a", trainer(network))}, TrainingRunsFailurePolicy::CONTINUE, 0.0); }),
              "<no exception>");
}

TEST(TrainingRunsValidation, TheEmptyListFailsAfterTheStartingLine) {
    QuietStderr quiet;
    EXPECT_EQ(thrownText([] { TrainingRuns runs({}); }), "TrainingRuns requires at least one run.");
    // Comparing the whole capture, not searching in it, shows that no further line follows the
    // starting one. Taking the text also ends the capture, and the destructor then leaves it
    // alone.
    EXPECT_EQ(quiet.take(), "INFO TrainingRuns startup validation starting: runs=0\n");
}

TEST(TrainingRunsValidation, SaveDirectoriesCollideWhenTheyNameTheSameDirectory) {
    QuietStderr quiet;
    const auto network = tinyNetwork();
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("vexa_runs_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "real");
    // Two different paths now lead to one directory. The "m" below it is never created here, so
    // the comparison has to resolve the link even though the last part of the path does not exist.
    std::filesystem::create_symlink(root / "real", root / "alias");
    // Relative directories are reported as absolute paths, so the expected text depends on where
    // the test is started.
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string first, second, collidingDirectory;
    };
    // An empty third entry means that the pair is accepted. Dots and a trailing slash disappear
    // from the reported path: "./out/./model" becomes the working directory followed by
    // "/out/model". For the link, the message keeps the second run's spelling, "alias/m", instead
    // of the resolved "real/m".
    const std::vector<Case> cases = {
        {"out/model", "./out/./model", cwd + "/out/model"},
        {"out/model", cwd + "/out/model/", cwd + "/out/model"},
        {(root / "real/m").string(), (root / "alias/m").string(), (root / "alias/m").string()},
        {"out/model", "out/other", ""},
    };
    for (const Case &c : cases) {
        const std::string thrown = thrownText([&] {
            TrainingRuns runs({spec("a", trainer(network, std::make_shared<FunctionExecutor>(), c.first)),
                               spec("b", trainer(network, std::make_shared<FunctionExecutor>(), c.second))});
        });
        if (c.collidingDirectory.empty())
            EXPECT_EQ(thrown, "<no exception>");
        else
            EXPECT_EQ(thrown, "TrainingRuns save_model_dir collision: runs 'a' and 'b' both save model output to '" +
                                  c.collidingDirectory +
                                  "'. Give each trainer a distinct save_model_dir or disable saving for one of them.");
    }
    // An empty directory is not the same as none: the helper passes on an optional that holds an
    // empty string, and validation refuses it, while a trainer without a directory is accepted.
    EXPECT_EQ(thrownText([&] { TrainingRuns({spec("a", trainer(network, std::make_shared<FunctionExecutor>(), ""))}); }),
              "TrainingRuns run 'a' has an empty trainer save_model_dir.");
    // Removal deletes the link itself and does not follow it. A failed EXPECT does not leave the
    // test, so this line is still reached after one.
    std::filesystem::remove_all(root);
}

TEST(TrainingRunsValidation, ASharedNetworkIsValidatedOnceAndItsBoundaryRecorded) {
    QuietStderr quiet;
    const auto network = tinyNetwork();
    const TrainingRuns runs({spec("a", trainer(network)), spec("b", trainer(network))});
    // The constructor has finished by now, so the capture holds the complete validation log.
    const std::string log = quiet.take();
    EXPECT_EQ(occurrences(log, "INFO TrainingRuns validating network graph: run=a role=active network=tiny\n"), 1u);
    // This shorter text would also match a line for run "b" or for another role, so one match in
    // total proves that the shared network was checked once.
    EXPECT_EQ(occurrences(log, "validating network graph:"), 1u);
    // The searched text stops before the elapsed time, which varies between runs.
    EXPECT_EQ(occurrences(log, "INFO TrainingRuns startup validation completed: runs=2 elapsed_ms="), 1u);

    // The second run is the one whose network was not checked again, so this shows that its
    // metadata is recorded all the same.
    const TrainingRuns::ValidatedRunMetadata &metadata = runs.validatedMetadataForSpec(runs.getSpecs()[1]);
    EXPECT_TRUE(metadata.hasActiveNetwork);
    // The shapes leave out the batch dimension: a width of 4 and 3 classes, the defaults of the
    // network helper, give [4] and [3].
    EXPECT_EQ(inputSignatureToString(metadata.activeInputSignature),
              "{examples:[4]:fp32:batch_excluded, labels:[3]:uint8:batch_excluded}");
    EXPECT_EQ(outputSignatureToString(metadata.activeOutputSignature), "{predictions:[3]:fp32, loss:[1]:fp32}");
    ASSERT_EQ(metadata.activeLosses.size(), 1u);
    EXPECT_EQ(metadata.activeLosses[0].lossName, "loss");
    EXPECT_EQ(inputSignatureToString(metadata.programInputSignature),
              inputSignatureToString(metadata.activeInputSignature));
    // The lookup fails for a specification that was not given to the constructor.
    EXPECT_EQ(thrownText([&] { runs.validatedMetadataForSpec(spec("c", nullptr)); }),
              "TrainingRuns internal error: validation metadata is unavailable for run 'c'.");
}

TEST(TrainingRunsValidation, EnsembleMembersNeedPredictionsAndCompatibleInputs) {
    QuietStderr quiet;
    const auto network = tinyNetwork();
    // Only a "loss" output: nothing to average, though the network is fine outside a group.
    const auto lossOnly = outputOnlyNetwork("loss");
    EXPECT_EQ(thrownText([&] { TrainingRuns({spec("a", trainer(lossOnly), std::string("g"))}); }),
              "TrainingRuns run 'a' is in ensemble_group 'g' but its network has no non-loss NetworkOutput prediction "
              "tensor to ensemble.");
    EXPECT_EQ(thrownText([&] { TrainingRuns({spec("a", trainer(lossOnly))}); }), "<no exception>");

    // Only the width of "examples" differs, 5 against 4; the labels agree. The message still
    // prints both complete signatures.
    const auto widerInput = tinyNetwork(5);
    EXPECT_EQ(thrownText([&] {
                  TrainingRuns({spec("a", trainer(network), std::string("g")),
                                spec("b", trainer(widerInput), std::string("g"))});
              }),
              "TrainingRuns ensemble_group 'g' has incompatible input signatures: run 'a' has "
              "{examples:[4]:fp32:batch_excluded, labels:[3]:uint8:batch_excluded}, but run 'b' has "
              "{examples:[5]:fp32:batch_excluded, labels:[3]:uint8:batch_excluded}.");
    // Without reported losses the members' outputs must match too.
    const auto a = outputOnlyNetwork("prediction"), b = outputOnlyNetwork("scores");
    EXPECT_EQ(thrownText([&] {
                  TrainingRuns({spec("a", trainer(a), std::string("g")), spec("b", trainer(b), std::string("g"))});
              }),
              "TrainingRuns ensemble_group 'g' has incompatible output signatures: run 'a' has {prediction:[4]:fp32}, "
              "but run 'b' has {scores:[4]:fp32}.");
    // The two networks are separate objects with equal signatures, so compatibility is judged by
    // signature and not by identity.
    EXPECT_EQ(thrownText([&] {
                  TrainingRuns({spec("a", trainer(network), std::string("g")),
                                spec("b", trainer(tinyNetwork()), std::string("g"))});
              }),
              "<no exception>");
}

TEST(TrainingRunsValidation, MinimumSuccessfulModelsMustFitTheirGroup) {
    QuietStderr quiet;
    const auto network = tinyNetwork();
    // The group always has the two members "a" and "b" and every other argument is valid, so the
    // outcome depends on the map of minimums alone.
    const auto build = [&](std::map<std::string, uint64_t> minimums) {
        return thrownText([&] {
            TrainingRuns({spec("a", trainer(network), std::string("g")), spec("b", trainer(network), std::string("g"))},
                         TrainingRunsFailurePolicy::CONTINUE, 1.0, std::nullopt, minimums);
        });
    };
    // With two members the accepted range is 1 to 2, and this is its upper end.
    EXPECT_EQ(build({{"g", 2}}), "<no exception>");
    EXPECT_EQ(build({{"g", 3}}),
              "TrainingRuns min_successful_models for ensemble_group 'g' is 3, but the ensemble only has 2 member(s).");
    // Zero is refused here, although an ensemble result that holds a minimum of 0 reads it as
    // requiring all members.
    EXPECT_EQ(build({{"g", 0}}), "TrainingRuns min_successful_models for ensemble_group 'g' must be >= 1.");
    EXPECT_EQ(build({{"h", 1}}), "TrainingRuns min_successful_models targets unknown ensemble_group 'h'.");
    EXPECT_EQ(build({{"", 1}}), "TrainingRuns min_successful_models contains an empty ensemble_group name.");
}

TEST(TrainingRunsValidation, EnsembleResultsFollowRunOrderAndGroupNamesWithoutValues) {
    QuietStderr quiet;
    const auto network = tinyNetwork();
    // The groups are interleaved: "a" owns the first, third and fourth runs, with "B" between
    // them. The weights 2.0 and 0.5 identify a1 and a2 further down.
    TrainingRuns runs({spec("a1", trainer(network), std::string("a"), 2.0), spec("b1", trainer(network), std::string("B")),
                       spec("a2", trainer(network), std::string("a"), 0.5), spec("a3", trainer(network), std::string("a")),
                       spec("c1", trainer(network), std::string("c"))});
    const auto result = [](const std::string &name, TrainingRunStatus status, std::optional<double> trainLoss) {
        TrainingRunResult run;
        run.runName = name;
        run.status = status;
        // No specification has this weight, so the 2.0 and 0.5 expected below can only come from
        // the specifications, not from the results.
        run.ensembleWeight = 9.0;
        if (trainLoss.has_value()) {
            run.training.emplace();
            run.training->loss = trainLoss;
        }
        return run;
    };
    // Out of order, a duplicate name (the first wins), no result for a3 and c1.
    const std::vector<TrainingRunResult> results = {result("a2", TrainingRunStatus::FAILED, std::nullopt),
                                                    result("a1", TrainingRunStatus::COMPLETED, 0.5),
                                                    result("a1", TrainingRunStatus::FAILED, 7.0),
                                                    result("b1", TrainingRunStatus::COMPLETED, std::nullopt)};
    const std::vector<TrainingEnsembleResult> ensembles = runs.buildEnsembleResults(results);
    ASSERT_EQ(ensembles.size(), 3u);
    // Groups come sorted by name in byte order, where upper case precedes lower case. "B" is
    // therefore first, although "a" was specified before it.
    EXPECT_EQ(ensembles[0].name, "B");
    EXPECT_EQ(ensembles[1].name, "a");
    EXPECT_EQ(ensembles[2].name, "c");
    const TrainingEnsembleResult &a = ensembles[1];
    // The group has three runs but a3 brought no result, so it has two members. They follow the
    // order of the specifications, a1 before a2, although the results list a2 first.
    ASSERT_EQ(a.members.size(), 2u);
    EXPECT_EQ(a.members[0].runName, "a1");
    EXPECT_EQ(a.members[0].weight, 2.0);
    EXPECT_EQ(a.members[0].status, TrainingRunStatus::COMPLETED);
    // The loss is that of the first a1 result; the later duplicate would have given 7.0.
    EXPECT_EQ(a.members[0].trainingLoss, std::optional<double>(0.5));
    EXPECT_EQ(a.members[1].runName, "a2");
    EXPECT_EQ(a.members[1].weight, 0.5);
    EXPECT_FALSE(a.members[1].trainingLoss.has_value());
    // The loss is listed by name even though no ensemble value exists for it, so a reader must
    // check the values before using them.
    ASSERT_EQ(a.namedLossResults.size(), 1u);
    EXPECT_EQ(a.namedLossResults[0].name, "loss");
    EXPECT_FALSE(a.namedLossResults[0].trainingValue.has_value() || a.ensembleTrainingLoss.has_value());
    // A group without any results still gets an entry, and its output signature is filled in
    // regardless.
    EXPECT_TRUE(ensembles[2].members.empty());
    EXPECT_EQ(outputSignatureToString(ensembles[2].outputSignature), "{predictions:[3]:fp32, loss:[1]:fp32}");
}

TEST(TrainingRunsValidation, APhaseProgramIsValidatedThroughItsOneStep) {
    QuietStderr quiet;
    const auto network = tinyNetwork(4, 3, false, "phased");
    // The builder's result is not kept. The steps fetch their optimizer from the network through
    // getDefaultOptimizer, so this line has to run before the first step is made.
    Sgd::Builder().network(*network).initialLearningRate(0.1f).build();
    const auto step = [&](const std::string &name) {
        auto phase = std::make_shared<TrainingPhase>(name + "_phase", network, true);
        return std::make_shared<TrainingStep>(name, std::vector<std::shared_ptr<TrainingPhase>>{phase},
                                              network->getDefaultOptimizer(), std::vector<ParameterReference>{}, 1,
                                              TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP,
                                              std::vector<TrainingInputBinding>{}, true);
    };
    // No network is given to this builder; validation reaches it only through the phases of the
    // program's steps.
    const auto phaseTrainer = [&](std::vector<std::shared_ptr<TrainingStep>> steps) {
        return std::make_shared<Trainer>(Trainer::Builder()
                                             .trainingProgram(std::make_shared<TrainingProgram>(std::move(steps)))
                                             .trainingData(tinyData())
                                             .executor(std::make_shared<FunctionExecutor>())
                                             .observer(std::make_shared<TrainerTest::CountingObserver>())
                                             .build());
    };
    const TrainingRuns runs({spec("one", phaseTrainer({step("s")}))});
    const TrainingRuns::ValidatedRunMetadata &metadata = runs.validatedMetadataForSpec(runs.getSpecs()[0]);
    EXPECT_TRUE(metadata.hasActiveNetwork);
    EXPECT_EQ(metadata.programLosses.size(), 1u);
    // Both steps use the same network and differ only in name, so it is their number that is
    // refused. The message is that of TrainingRuns, so the trainer itself was built with two
    // steps.
    EXPECT_EQ(thrownText([&] { TrainingRuns({spec("two", phaseTrainer({step("s"), step("t")}))}); }),
              "TrainingRuns run 'two' uses TrainingPhase objects, but ensemble/report validation currently supports "
              "exactly one TrainingStep.");
}

TEST(TrainingRunsValidation, EveryEnsembleMemberReportsWhatTheFirstMemberReports) {
    QuietStderr quiet;
    TrainingRunsSessionOptions options;
    options.evaluation.evaluate_ensembles = false;
    // Only the first member has an accuracy metric, and every report of the group is asked for.
    TrainingRuns runs({spec("a", trainer(tinyNetwork(4, 3, true)), std::string("g")),
                       spec("b", trainer(tinyNetwork(4, 3, false)), std::string("g"))});
    // The runs were constructed above without an exception, so the missing metric is detected by
    // fit and not by the constructor. The extra accuracy output of "a" is no signature conflict
    // there, because both members report a loss.
    EXPECT_EQ(thrownText([&] { runs.fit(epochs(1), options); }),
              "TrainingRuns reports for ensemble_group 'g' run 'b' is missing graph metric 'accuracy'.");
}
