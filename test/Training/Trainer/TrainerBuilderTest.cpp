/*
 * Checks what a trainer refuses, and when: at build(), when its data is replaced or its model
 * saved, when fit options are validated, and while a request runs. A shared fixture supplies a
 * valid single-network builder and a phase-backed program, and each case changes a little of that
 * valid setup to reach one message. No real training takes place: the executor does nothing or
 * replays scripted events. Messages are compared in full, so the order of the checks matters
 * wherever a setup breaks more than one rule.
 */
#include "DeepLearning/Api/Training/Trainer.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Training/LineStatsReporter.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/TrainingExecutor.h"
#include "Support/ThrownText.h"
#include "Training/Programs/ProgramTestNetworks.h"
#include "Training/Trainer/TrainerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::thrownText;
using namespace TrainerTest;

namespace {

/// Runs nothing; a trainer only needs one to be built.
class IdleExecutor : public TrainingExecutor {
   public:
    // Returns at once without reporting any event to the observer.
    void fit(const TrainingRunRequest &, TrainingObserver &) override {}
};

// Holds one network and one executor for a whole test. Both methods return a new object on each
// call, so a case can alter its builder without affecting the others, though they share the
// network.
struct Fixture {
    ProgramTest::PhaseNetwork model = ProgramTest::lossNetwork();
    std::shared_ptr<TrainingExecutor> executor = std::make_shared<IdleExecutor>();

    // Supplies network, data and executor, so the builder is valid as it stands and a later setter
    // can replace any of the three.
    Trainer::Builder single() const {
        return Trainer::Builder().network(model.network).trainingData(trainingData()).executor(executor);
    }
    // Builds the smallest program the tests need: one step that holds one phase over the fixture's
    // network.
    std::shared_ptr<TrainingProgram> phaseProgram() const {
        auto phase = std::make_shared<TrainingPhase>("p", model.network, true);
        auto step = std::make_shared<TrainingStep>("s", std::vector<std::shared_ptr<TrainingPhase>>{phase}, nullptr,
                                                   std::vector<ParameterReference>{}, 1,
                                                   TrainingStep::GradientClearPolicy::CLEAR_BEFORE_STEP,
                                                   std::vector<TrainingInputBinding>{}, true);
        return std::make_shared<TrainingProgram>(std::vector<std::shared_ptr<TrainingStep>>{step});
    }
};

TrainingRuntimeConfig withCaptures(std::vector<NsightSystemsProfileCaptureConfig> captures) {
    TrainingRuntimeConfig config;
    // The profile is set even when the list is empty. An empty list is therefore different from
    // having no profile, and the builder refuses it.
    config.nsightSystemsProfile = std::move(captures);
    return config;
}

}  // namespace

TEST(TrainerBuilder, ChecksRunInOrder) {
    const Fixture f;
    const auto config = [](uint64_t inFlight, double interval) {
        TrainingRuntimeConfig c;
        c.maxInFlightBatches = inFlight;
        c.statsIntervalSeconds = interval;
        return c;
    };
    const NsightSystemsProfileCaptureConfig good{"train", 1, 1, "out/a.nsys-rep"};
    // Copies the valid capture and applies one change, so a refusal can be traced to that single
    // field.
    const auto capture = [&](auto change) {
        NsightSystemsProfileCaptureConfig c = good;
        change(c);
        return c;
    };
    struct Case {
        Trainer::Builder builder;
        std::string message;
    };
    // Several setups break two rules and so fix the order. The first has both an empty program and
    // a network, and the program is reported first. The second has a network beside the program
    // and also lacks training data, and the network is reported first. The later cases start from
    // a valid single-network builder. The capture path must end in the lower-case suffix, and two
    // captures may not share a path even when their phases differ.
    const std::vector<Case> cases = {
        {f.single().trainingProgram(std::make_shared<TrainingProgram>()), "Trainer received an uninitialized TrainingProgram."},
        {Trainer::Builder().trainingProgram(f.phaseProgram()).network(f.model.network),
         "Trainer phase-backed execution takes its model from TrainingPhase networks; do not provide network."},
        {Trainer::Builder().trainingProgram(f.phaseProgram()), "Trainer requires TrainingData."},
        {Trainer::Builder().trainingProgram(f.phaseProgram()).trainingData(trainingData()).inputBindings(DatasetInputBindings()),
         "Trainer phase-backed execution resolves dataset fields from the active phase graph. Use TrainingStep input "
         "bindings for explicit name remapping."},
        {Trainer::Builder().trainingData(trainingData()),
         "Trainer requires network for single-network execution or a phase-backed TrainingProgram."},
        {Trainer::Builder().network(f.model.network), "Trainer requires TrainingData."},
        {f.single().runtimeConfig(config(0, 1.0)), "Trainer maxInFlightBatches must be >= 1."},
        {f.single().runtimeConfig(config(1, -1.0)), "Trainer statsIntervalSeconds must be finite and >= 0."},
        {f.single().runtimeConfig(config(1, std::nan(""))), "Trainer statsIntervalSeconds must be finite and >= 0."},
        {f.single().runtimeConfig(config(1, std::numeric_limits<double>::infinity())),
         "Trainer statsIntervalSeconds must be finite and >= 0."},
        {f.single().runtimeConfig(withCaptures({})), "Trainer Nsight profile must contain at least one capture."},
        {f.single().runtimeConfig(withCaptures({capture([](auto &c) { c.phaseName = ""; })})),
         "Trainer Nsight profile capture phaseName must not be empty."},
        {f.single().runtimeConfig(withCaptures({capture([](auto &c) { c.startEpoch = 0; })})),
         "Trainer Nsight profile capture startEpoch must be >= 1."},
        {f.single().runtimeConfig(withCaptures({capture([](auto &c) { c.epochCount = 0; })})),
         "Trainer Nsight profile capture epochCount must be >= 1."},
        {f.single().runtimeConfig(withCaptures({capture([](auto &c) { c.outputPath = ""; })})),
         "Trainer Nsight profile capture outputPath must not be empty."},
        {f.single().runtimeConfig(withCaptures({capture([](auto &c) { c.outputPath = "a.NSYS-REP"; })})),
         "Trainer Nsight profile capture outputPath must end in '.nsys-rep'."},
        {f.single().runtimeConfig(withCaptures({capture([](auto &c) { c.outputPath = "a.nsys-rep.gz"; })})),
         "Trainer Nsight profile capture outputPath must end in '.nsys-rep'."},
        {f.single().runtimeConfig(withCaptures({capture([](auto &c) { c.outputPath = "d.nsys-rep/report"; })})),
         "Trainer Nsight profile capture outputPath must end in '.nsys-rep'."},
        {f.single().runtimeConfig(withCaptures({good, capture([](auto &c) { c.phaseName = "other"; })})),
         "Trainer Nsight profile capture outputPath values must be unique."},
        // Without an executor the trainer runs on the local executor.
        {Trainer::Builder().network(f.model.network).trainingData(trainingData()), "<no exception>"},
        {f.single().runtimeConfig(config(1, 0.0)).observer(std::make_shared<LineStatsReporter>(nullptr, 0.0, false, LineStatsColorMode::Never)), "<no exception>"},
        {f.single().runtimeConfig(withCaptures({good, capture([](auto &c) { c.outputPath = "b/c.nsys-rep"; })})),
         "<no exception>"},
    };
    // The table is filled outside this check, so the setters must accept bad values without
    // throwing; the refusal has to come from build().
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { c.builder.build(); }), c.message);
}

TEST(TrainerBuilder, DefaultsAndTheBindingsOfASingleNetwork) {
    const Fixture f;
    const Trainer trainer = f.single().build();
    // With no observer given, the builder creates a line reporter itself.
    EXPECT_NE(dynamic_cast<LineStatsReporter *>(trainer.getObserver().get()), nullptr);
    EXPECT_EQ(trainer.getRuntimeConfig().maxInFlightBatches, 32u);
    EXPECT_EQ(trainer.getRuntimeConfig().statsIntervalSeconds, 10.0);
    EXPECT_EQ(trainer.getRuntimeConfig().requestedStatNames, (std::set<std::string>{"loss"}));
    // Each input of the network is bound to the dataset field of the same name, with "labels"
    // listed before "x".
    EXPECT_EQ(trainer.getCompiledInputBindings().trainingBindings, (std::vector<TrainingInputBinding>{{"labels", "labels"}, {"x", "x"}}));
    // No fit has run yet, so there is no placed network and the selected epoch is 0.
    EXPECT_EQ(trainer.getPlacedNetwork(), nullptr);
    EXPECT_EQ(trainer.getSelectedEpoch(), 0u);

    const Trainer phased = Trainer::Builder().trainingProgram(f.phaseProgram()).trainingData(trainingData()).executor(f.executor).build();
    // A phase-backed trainer has no compiled bindings, since its dataset fields are resolved from
    // the active phase graph.
    EXPECT_TRUE(phased.getCompiledInputBindings().trainingBindings.empty());
}

TEST(Trainer, TrainingDataReplacementAndSavingNeedTheRightTrainer) {
    const Fixture f;
    Trainer single = f.single().build();
    EXPECT_EQ(thrownText([&] { single.setTrainingData(trainingData()); }),
              "Trainer::setTrainingData currently supports phase-backed Trainers only. Standalone Trainers may retain "
              "explicit compiled input bindings that cannot be safely rebound.");
    // Null data is refused with std::invalid_argument on a single-network trainer as well.
    EXPECT_THROW(single.setTrainingData(nullptr), std::invalid_argument);
    // The directory is checked before the fit: this trainer was never fitted, yet the empty path
    // is what gets reported.
    EXPECT_EQ(thrownText([&] { single.saveModel("", true, true); }), "Trainer::saveModel directory must not be empty.");
    EXPECT_EQ(thrownText([&] { single.saveModel("model", true, true); }),
              "Trainer::saveModel requires a completed fit before saving trained model state.");
    // Releasing the placed network before any fit must not throw, and saving is refused with the
    // same message afterwards.
    single.releasePlacedNetworkAfterLastFit();
    EXPECT_EQ(thrownText([&] { single.saveModel("model", true, true); }),
              "Trainer::saveModel requires a completed fit before saving trained model state.");

    Trainer phased = Trainer::Builder().trainingProgram(f.phaseProgram()).trainingData(trainingData()).executor(f.executor).build();
    const std::shared_ptr<const TrainingData> replacement = trainingData(4);
    // A phase-backed trainer accepts new data after it was built and hands back the very same
    // object.
    phased.setTrainingData(replacement);
    EXPECT_EQ(phased.getTrainingData(), replacement);
}

TEST(Trainer, FitOptionsAreCheckedBeforeAnyRun) {
    const Fixture f;
    // Starts from one epoch and applies one change, so the remaining options keep their defaults.
    const auto options = [](auto change) {
        TrainerFitOptions o;
        o.epochs = 1;
        change(o);
        return o;
    };
    const auto restart = [](uint32_t epochs, double percentage) {
        TrainingRestartPolicy policy;
        policy.progress_check_epochs = epochs;
        policy.progress_improvement_min_percentage = percentage;
        return policy;
    };
    // A policy that would stop at the first check; validation only needs it to be callable.
    const TrainingEarlyCompletionPolicy stopAtOnce = [](double, double, uint64_t, uint64_t) { return true; };
    struct Case {
        TrainerFitOptions options;
        std::string message;
    };
    // Errors name the zero-based position of the bad entry, so a valid entry is placed first in
    // some cases to show that index 1 is reported. The percentage range includes both ends: 0.0
    // and 100.0 pass, while 100.5 and NaN are refused.
    const std::vector<Case> cases = {
        {options([](auto &o) { o.epochs = 0; }), "Trainer::fit epochs must be >= 1."},
        {options([&](auto &o) { o.earlyCompletionPolicies = {stopAtOnce}; }),
         "Trainer::fit early_completion_policies require check_best_model_every_epochs > 0."},
        {options([](auto &o) { o.maxTrainingBatchesPerEpoch = 0; }),
         "Trainer::fit max_training_batches_per_epoch must be >= 1 or None."},
        {options([&](auto &o) { o.restartConditions = {restart(1, 0.0), restart(0, 5.0)}; }),
         "Trainer restart_condition at index 1 must have progress_check_epochs >= 1."},
        {options([&](auto &o) { o.restartConditions = {restart(1, std::nan(""))}; }),
         "Trainer restart_condition at index 0 must have progress_improvement_min_percentage in [0, 100]."},
        {options([&](auto &o) { o.restartConditions = {restart(1, 100.5)}; }),
         "Trainer restart_condition at index 0 must have progress_improvement_min_percentage in [0, 100]."},
        {options([&](auto &o) {
             // Early completion needs a model check interval above zero. Setting it here leaves
             // the empty second policy as the only fault.
             o.checkBestModelEveryEpochs = 1;
             o.earlyCompletionPolicies = {stopAtOnce, TrainingEarlyCompletionPolicy()};
         }),
         "Trainer early_completion_policy at index 1 must have a completion_condition."},
        {options([&](auto &o) { o.restartConditions = {restart(1, 0.0), restart(2, 100.0)}; }), "<no exception>"},
    };
    const Trainer trainer = f.single().build();
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { trainer.validateFitOptions(c.options); }), c.message);

    // Building with an empty train partition succeeds; the refusal comes only when the fit options
    // are validated.
    const Trainer emptyTrain = f.single().trainingData(trainingData(0)).build();
    EXPECT_EQ(thrownText([&] { emptyTrain.validateFitOptions(options([](auto &) {})); }),
              "Trainer::fit requires a non-empty train partition.");

    // The temporary directory serves as a path that already exists. The options are validated here
    // but fit() is not called.
    const std::string existing = std::filesystem::temp_directory_path().string();
    EXPECT_EQ(thrownText([&] { f.single().saveModelDir(existing).build().validateFitOptions(options([](auto &) {})); }),
              "Trainer::fit save_model_dir '" + existing + "' already exists; set save_model_overwrite=true to replace it.");
    EXPECT_EQ(thrownText([&] {
                  f.single().saveModelDir(existing).saveModelOverwrite(true).build().validateFitOptions(options([](auto &) {}));
              }),
              "<no exception>");
    EXPECT_EQ(thrownText([&] { f.single().saveModelDir("").build().validateFitOptions(options([](auto &) {})); }),
              "Trainer::fit save_model_dir must not be empty.");
}

TEST(Trainer, RequestsRunUnderTheNonFiniteLossCheckAndAlwaysFlush) {
    const Fixture f;
    const auto executor = std::make_shared<ScriptedExecutor>();
    const Trainer trainer = f.single().executor(executor).build();
    struct Case {
        std::vector<TrainingEvent> events;
        std::exception_ptr failure;
        std::string message;
        int forwarded;
    };
    // The second case shows the order inside the check: the NaN batch throws before it is
    // forwarded, so the observer sees one event and the batch of 0.5 is never reached. The third
    // passes its one event on and then fails with the executor's own error.
    const std::vector<Case> cases = {
        {{trainingBatch(1.0), trainingBatch(0.5)}, nullptr, "<no exception>", 2},
        {{trainingBatch(1.0), trainingBatch(std::nan("")), trainingBatch(0.5)},
         nullptr,
         "non-finite training loss detected at epoch 1: nan",
         1},
        {{trainingBatch(1.0)}, std::make_exception_ptr(std::runtime_error("device lost")), "device lost", 1},
    };
    for (const Case &c : cases) {
        // Replaces the script for each case, since the trainer and its executor are shared by the
        // loop.
        executor->runs = {{c.events, c.failure}};
        CountingObserver observer;
        EXPECT_EQ(thrownText([&] { trainer.executeRequest(TrainingRunRequest(), observer); }), c.message);
        EXPECT_EQ(static_cast<int>(observer.events.size()), c.forwarded);
        // Exactly one flush is expected, whether the run ends normally, is stopped by the loss
        // check or fails in the executor.
        EXPECT_EQ(observer.flushes, 1);
    }
    // The observers passed to executeRequest() do not replace the trainer's own observer.
    EXPECT_EQ(&trainer.effectiveObserver(), trainer.getObserver().get());
}
