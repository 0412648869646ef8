/*
 * Checks how the exception that ended a run, or its absence, becomes a result record. A helper
 * captures real exception pointers, and fromException() derives the status, type name and message
 * from them. The second test passes no exception and checks that the run's records are carried
 * over.
 */
#include "DeepLearning/Api/Training/TrainingRunResult.h"

#include "DeepLearning/Api/Training/TrainingCancellation.h"
#include "DeepLearning/Implementation/Training/DeviceStartupMemoryChecks.h"

#include <gtest/gtest.h>

#include <new>

using namespace Vexa;

namespace {

// Throws and catches the value to obtain a pointer with exactly the type Thrown. Being a template,
// it also takes types that are not derived from std::exception, such as int.
template <typename Thrown>
std::exception_ptr thrown(Thrown value) {
    try {
        throw value;
    } catch (...) {
        return std::current_exception();
    }
}

TrainingRunResult resultOf(std::exception_ptr exception) {
    return TrainingRunResult::fromException("run", std::move(exception), std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt, {});
}

}  // namespace

TEST(TrainingRunResult, FromExceptionClassifiesStopsMemoryFailuresAndOtherFailures) {
    struct Case {
        const char *name;
        std::exception_ptr exception;
        TrainingRunStatus status;
        std::string exceptionType;
        std::string errorMessage;
    };
    // The stop types take precedence over the text: a cancellation that mentions "out of memory"
    // stays CANCELLED. For other errors the memory wording is matched whatever its case. The
    // start-up reserve error has no such wording, so its type must decide. A null pointer means
    // the run completed.
    const std::vector<Case> cases = {
        {"cancelled mentioning memory", thrown(TrainingCancelled("cancelled: out of memory")), TrainingRunStatus::CANCELLED,
         "TrainingCancelled", "cancelled: out of memory"},
        {"interrupted", thrown(TrainingInterrupted("Native queued trainer interrupted by SIGINT.")),
         TrainingRunStatus::INTERRUPTED, "TrainingInterrupted", "Native queued trainer interrupted by SIGINT."},
        {"bad_alloc", thrown(std::bad_alloc()), TrainingRunStatus::OUT_OF_MEMORY, "std::bad_alloc", std::bad_alloc().what()},
        {"upper-case CUDA name", thrown(std::runtime_error("launch: CUDA_ERROR_OUT_OF_MEMORY")), TrainingRunStatus::OUT_OF_MEMORY,
         typeid(std::runtime_error).name(), "launch: CUDA_ERROR_OUT_OF_MEMORY"},
        {"mixed-case words", thrown(std::runtime_error("Insufficient Device Memory here")), TrainingRunStatus::OUT_OF_MEMORY,
         typeid(std::runtime_error).name(), "Insufficient Device Memory here"},
        {"start-up reserve", thrown(VexaImplementation::DeviceStartupInsufficientMemoryError("x required_unused_bytes=2147483648")),
         TrainingRunStatus::OUT_OF_MEMORY, typeid(VexaImplementation::DeviceStartupInsufficientMemoryError).name(),
         "x required_unused_bytes=2147483648"},
        {"unrelated", thrown(std::runtime_error("bad shape")), TrainingRunStatus::FAILED, "St13runtime_error", "bad shape"},
        {"thrown int", thrown(7), TrainingRunStatus::FAILED, "unknown", "Non-standard exception."},
        {"none", nullptr, TrainingRunStatus::COMPLETED, "", ""},
    };
    for (const Case &c : cases) {
        const TrainingRunResult result = resultOf(c.exception);
        // The case name is printed on failure because the table is checked in one loop.
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.exceptionType, c.exceptionType) << c.name;
        EXPECT_EQ(result.errorMessage, c.errorMessage) << c.name;
    }
}

TEST(TrainingRunResult, FromExceptionKeepsTheRunsRecordsAndDefaults) {
    TrainingStatsSnapshot training;
    training.epoch = 3;
    // The null exception stands for a normal end, and the same snapshot serves as the training
    // record and as the "holdout" phase.
    const TrainingRunResult result = TrainingRunResult::fromException(
        "r1", nullptr, training, std::nullopt, std::nullopt, std::string("/tmp/a"), std::string("net"), {{"holdout", training}});
    EXPECT_EQ(result.runName, "r1");
    EXPECT_EQ(result.training->epoch, 3u);
    EXPECT_EQ(result.artifactDirectory, "/tmp/a");
    EXPECT_EQ(result.trainedArtifactNetworkName, "net");
    EXPECT_EQ(result.validationPhases.count("holdout"), 1u);
    EXPECT_EQ(result.ensembleWeight, 1.0);
    // The completed epoch stays empty although the training snapshot says epoch 3; it is not
    // derived from that snapshot.
    EXPECT_FALSE(result.completedEpoch.has_value());
    EXPECT_FALSE(result.selectionContext.has_value());
}
