// A native queued run over a written dataset read by the file-backed batch session, with the
// training data in the request: the batches arrive in order with their values, named populations
// open their own sessions, and a second run continues the epoch count from the first.
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Training/LocalTrainingExecutor.h"
#include "DeepLearning/Api/Training/TrainingRunRequest.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "ExecutorTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace ExecutorTest;
using VexaImplementation::DataType;

namespace {

/// `count` examples: "x" [4] all e, "labels" [4] all 10 + e.
std::shared_ptr<FileDataset> writeCountingDataset(const std::filesystem::path &directory, uint64_t count) {
    std::vector<float> x, labels;
    // Example e becomes four equal floats in each field, so example 5 carries x 5 and labels 15.
    // The loss copies the labels, so a batch's loss tells which example it came from.
    for (uint64_t e = 0; e < count; ++e)
        for (int i = 0; i < 4; ++i) {
            x.push_back(static_cast<float>(e));
            labels.push_back(10.0f + static_cast<float>(e));
        }
    // Clears whatever is left under this path, so the dataset is written into an empty place.
    std::filesystem::remove_all(directory);
    const DatasetLayout layout = DatasetLayout::fromTensorShapes({{"x", {4}, DataType::FP32}, {"labels", {4}, DataType::FP32}});
    DatasetWriter writer(directory, layout, 4, count, false);
    // The fields are passed as raw pointers into `x` and `labels` with their sizes in bytes, so
    // both vectors have to stay alive and unchanged through this call.
    writer.writeIndexedExamples({{"x", {DataType::FP32, {count, 4}, x.data(), x.size() * sizeof(float)}},
                                 {"labels", {DataType::FP32, {count, 4}, labels.data(), labels.size() * sizeof(float)}}});
    // The dataset is opened again by its directory, so the writer has to finish first.
    writer.close();
    return FileDataset::open(directory);
}

// An empty `population` takes every population of the phase. A batch without a loss shows up as
// -1, which no label equals, so it breaks the comparison instead of vanishing from the list.
std::vector<double> lossesOf(const RecordingObserver &observer, TrainingEventPhase phase, const std::string &population = "") {
    std::vector<double> losses;
    for (const TrainingEvent &event : observer.events)
        if (event.kind == TrainingEventKind::BATCH_COMPLETED && event.stats.phase == phase &&
            (population.empty() || event.stats.populationName == population))
            losses.push_back(event.stats.loss.value_or(-1));
    return losses;
}

}  // namespace

TEST(FileSessionRun, AWrittenDatasetTrainsThroughTheQueuedRunAndASecondRunContinuesTheEpochs) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa-queued-file-run-" + std::to_string(::getpid()));
    std::shared_ptr<FileDataset> dataset = writeCountingDataset(directory, 8);
    // The eight examples are split without overlap: 0 to 3 train (losses 10 to 13), 4 and 5 are
    // "validate" (14, 15), 6 and 7 are "late" (16, 17).
    auto data = std::make_shared<TrainingData>(
        dataset,
        DatasetSplitManifest(*dataset, ExampleIndexSet::contiguous(0, 4),
                             {{"validate", ExampleIndexSet::contiguous(4, 2)}, {"late", ExampleIndexSet::contiguous(6, 2)}},
                             "validate", std::nullopt),
        BatchPolicy(1, false, std::nullopt), DatasetAccessPolicy{}, "counting");
    CopyLossNetwork net;
    std::shared_ptr<PlacedNetwork> placed;
    // Each call opens fresh sessions over the same data, while both requests share `net`, so the
    // second run goes on with the network the first one trained.
    auto request = [&](uint32_t epochs, uint64_t initialEpochs) {
        TrainingRunRequest r;
        r.network = net.network;
        r.trainingProgram = net.program();
        r.trainingData = data;
        r.batchSession = data->openSession(4);
        r.validationSessions = {{"late", data->openValidationSession("late", 4), {}}};
        r.epochs = epochs;
        r.initialCompletedEpochs = initialEpochs;
        r.runtimeConfig.maxInFlightBatches = 4;
        r.placedNetworkOut = &placed;
        return r;
    };

    RecordingObserver first;
    LocalTrainingExecutor().fit(request(2, 0), first);
    // Each epoch is a training phase of four batches, then "validate" and "late" with two each.
    EXPECT_EQ(first.kinds(), "SPBBBBCPBBCPBBCPBBBBCPBBCPBBCE");
    EXPECT_EQ(lossesOf(first, TrainingEventPhase::TRAIN), (std::vector<double>{10, 11, 12, 13, 10, 11, 12, 13}));
    EXPECT_EQ(lossesOf(first, TrainingEventPhase::VALIDATE, "validate"), (std::vector<double>{14, 15, 14, 15}));
    EXPECT_EQ(lossesOf(first, TrainingEventPhase::VALIDATE, "late"), (std::vector<double>{16, 17, 16, 17}));
    EXPECT_EQ(first.events.back().stats.datasetName, "counting");
    ASSERT_NE(placed, nullptr);

    RecordingObserver second;
    LocalTrainingExecutor().fit(request(1, 2), second);
    // Event 2 is the first batch, after the run and phase starts; two earlier epochs make its
    // epoch 3.
    EXPECT_EQ(second.events.at(2).stats.epoch, 3u) << "epochs continue from the earlier run";
    EXPECT_EQ(second.events.back().stats.scalars.at("completed_epoch"), 3.0);
    // The epoch total counts the earlier epochs too: 2 + 1, not the single epoch requested.
    EXPECT_EQ(second.events.back().stats.epochs, 3u);
    std::filesystem::remove_all(directory);
}
