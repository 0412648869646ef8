// A device that faults in the middle of a fit runs nothing more, not even the host functions that
// deliver finished batches: the fit must end as failed with the device's error, not wait for them.
// In a program of its own, as the fault poisons the device for the rest of the process (which must
// also end without waiting for the host functions that never ran).
#include "IllegalWriteKernel.h"
#include "TrainingRuns/WrittenTrainingData.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace Vexa;
using namespace TrainingRunsTest;

namespace {

/// Faults the device once, when the first training batch has been delivered, and waits until the
/// fault is the device's error.
class FaultingObserver : public TrainingObserver {
   public:
    void onTrainingEvent(const TrainingEvent &event) override {
        if (event.kind != TrainingEventKind::BATCH_COMPLETED || faulted)
            return;
        faulted = true;
        cudaStream_t stream = nullptr;
        ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
        DeviceFaultDuringFit::launchIllegalWrite(stream);
        faultSeen = cudaStreamSynchronize(stream);
    }
    void flush() override {}
    void close() override {}

    bool faulted = false;
    cudaError_t faultSeen = cudaSuccess;
};

}  // namespace

TEST(DeviceFaultDuringFit, TheFitFailsWithTheDevicesErrorInsteadOfWaitingForBatchesThatNeverEnd) {
    WrittenData written;
    auto observer = std::make_shared<FaultingObserver>();
    Trainer trainer = Trainer::Builder()
                          .network(classifier("faulting"))
                          .trainingData(written.data)
                          .observer(observer)
                          .saveModelDir(written.modelDirectory("faulting"))
                          .build();
    // One epoch of two training batches and a validation batch: when the first is delivered, the
    // others are in flight, and nothing submitted later would meet the fault at its launch.
    std::string outcome;
    try {
        const TrainingRunResult result = trainer.fit(1);
        EXPECT_EQ(result.status, TrainingRunStatus::FAILED);
        outcome = result.errorMessage;
    } catch (const std::runtime_error &error) {
        outcome = error.what();
    }
    ASSERT_TRUE(observer->faulted);
    EXPECT_EQ(observer->faultSeen, cudaErrorIllegalAddress);
    // Which call meets the fault first (a launch, a wait for the device) depends on timing; each names
    // it its own way.
    EXPECT_FALSE(outcome.empty());
}
