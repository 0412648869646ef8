// A run whose trained network fails to come off the device: a completed run becomes failed, a run
// that failed already keeps its own error with the release failure added. The failure is the
// emulated device failing the next wait for an event, armed right after the run's training returns.
#include "DeepLearning/Api/Training/LocalTrainingExecutor.h"
#include "TrainingRuns/TrainingRunsTestSupport.h"
#include "TrainingRuns/WrittenTrainingData.h"
#include "VexaEmulation/TestHooks.h"

#include <cuda_runtime.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Vexa;
using namespace TrainingRunsTest;

namespace {

/// Trains for real, then arms a failure of the next wait for a device event (the release's) and
/// optionally fails the run itself.
class ReleaseFailingExecutor : public TrainingExecutor {
   public:
    explicit ReleaseFailingExecutor(bool runFails) : runFails(runFails) {}
    void fit(const TrainingRunRequest &request, TrainingObserver &observer) override {
        training.fit(request, observer);
        VexaEmulation::injectFailure("cudaEventSynchronize", cudaErrorLaunchFailure);
        if (runFails)
            throw std::runtime_error("broken after training");
    }

   private:
    LocalTrainingExecutor training;
    bool runFails;
};

}  // namespace

TEST(PlacedNetworkReleaseFailure, ACompletedRunBecomesFailedAndAFailedRunKeepsItsOwnError) {
    WrittenData written;
    for (const bool runFails : {false, true}) {
        SCOPED_TRACE(runFails ? "failed run" : "completed run");
        QuietStderr quiet;
        testing::internal::CaptureStdout();
        const std::string name = runFails ? "failing" : "completing";
        TrainingRuns runs({spec(name, realTrainer(written, name, std::make_shared<ReleaseFailingExecutor>(runFails)))},
                          TrainingRunsFailurePolicy::CONTINUE, 0.0);
        const TrainingRunsResult result = runs.fit(epochs(1));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(VexaEmulation::failureArmed("cudaEventSynchronize")) << "the release waited for the device";
        VexaEmulation::clearInjectedFailures();

        ASSERT_EQ(result.runs.size(), 1u);
        const TrainingRunResult &run = result.runs[0];
        EXPECT_EQ(run.status, TrainingRunStatus::FAILED);
        const std::string cleanup = "placed-network cleanup failed: ";
        if (runFails) {
            EXPECT_NE(run.exceptionType, "PlacedNetworkReleaseFailure");
            EXPECT_EQ(run.errorMessage.rfind("broken after training; " + cleanup, 0), 0u) << run.errorMessage;
        } else {
            EXPECT_EQ(run.exceptionType, "PlacedNetworkReleaseFailure");
            EXPECT_EQ(run.errorMessage.rfind(cleanup, 0), 0u) << run.errorMessage;
        }
        // The reporter shows the run as failed, and the device is usable again afterwards.
        EXPECT_NE(printed.find("failed=1"), std::string::npos) << printed;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
}
