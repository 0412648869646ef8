// A small classification dataset written to disk and trainers of small classifiers over it, for
// training-runs tests that train for real on the emulated platform.
#pragma once

#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "TrainingRuns/TrainingRunsTestSupport.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include <unistd.h>

#include <filesystem>
#include <random>

namespace TrainingRunsTest {

using VexaImplementation::DataType;

// The split in the constructor below uses plain numbers, 12 + 4 + 6 = 22, so a change to EXAMPLES
// needs a matching change there.
constexpr uint64_t FEATURES = 4, CLASSES = 3, EXAMPLES = 22, BATCH = 8;

/// Random examples with one-hot labels; rows 0-11 train (a partial tail batch of 4), 12-15
/// validate, 16-21 test (one partial batch of 6).
struct WrittenData {
    // The path depends only on the process id, and construction clears it, so one process may hold
    // only one of these objects at a time.
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("vexa-runs-e2e-" + std::to_string(::getpid()));
    std::vector<float> examples, labels;
    std::shared_ptr<TrainingData> data;

    WrittenData() {
        // The fixed seed makes the examples repeat from one run to the next.
        std::mt19937 random(11);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (uint64_t e = 0; e < EXAMPLES; ++e) {
            for (uint64_t f = 0; f < FEATURES; ++f)
                examples.push_back(uniform(random));
            // The class cycles with the row: row 4 has 4 % 3 = 1 and gets the labels 0, 1, 0. The
            // twelve training rows thus hold four of each class.
            for (uint64_t c = 0; c < CLASSES; ++c)
                labels.push_back(c == e % CLASSES ? 1.0f : 0.0f);
        }
        // This clears what an earlier process with the same id may have left behind.
        std::filesystem::remove_all(root);
        const DatasetLayout layout = DatasetLayout::fromTensorShapes(
            {{"examples", {FEATURES}, DataType::FP32}, {"labels", {CLASSES}, DataType::FP32}});
        DatasetWriter writer(root / "data", layout, 64, EXAMPLES, false);
        // The layout describes one example, while these shapes add the row count in front. The
        // sizes are in bytes: 22 * 4 floats make 352 and 22 * 3 make 264.
        writer.writeIndexedExamples(
            {{"examples", {DataType::FP32, {EXAMPLES, FEATURES}, examples.data(), examples.size() * sizeof(float)}},
             {"labels", {DataType::FP32, {EXAMPLES, CLASSES}, labels.data(), labels.size() * sizeof(float)}}});
        // The writer must be finished before the same directory is opened for reading.
        writer.close();
        const std::shared_ptr<FileDataset> dataset = FileDataset::open(root / "data");
        data = std::make_shared<TrainingData>(
            dataset,
            DatasetSplitManifest(*dataset, ExampleIndexSet::contiguous(0, 12), ExampleIndexSet::contiguous(12, 4),
                                 ExampleIndexSet::contiguous(16, 6)),
            BatchPolicy(BATCH, false, std::nullopt), DatasetAccessPolicy{}, "written");
    }
    // Saved models lie under the same root and go with it, so the object must outlive the
    // trainers' use of the data and model directories.
    ~WrittenData() { std::filesystem::remove_all(root); }

    std::string modelDirectory(const std::string &name) const { return (root / name).string(); }
};

inline std::shared_ptr<Network> classifier(const std::string &name) {
    FullyConnectedExampleNetwork description;
    description.name = name;
    description.examplesDimensions = {FEATURES};
    description.layers = {{static_cast<uint32_t>(CLASSES), 0, FullyConnectedExampleLayer::Activation::NONE}};
    description.numClasses = CLASSES;
    // This has to match the type the labels were written with; the tiny networks of the test
    // support use UINT8 instead.
    description.labelsDataType = DataType::FP32;
    description.withAccuracy = false;
    auto network = std::make_shared<Network>(buildFullyConnectedExampleNetwork(description));
    Sgd::Builder().network(*network).initialLearningRate(0.5f).build();
    return network;
}

// The name serves both the network and the model directory, so trainers combined in one
// TrainingRuns need different names to avoid a directory collision. The data is shared between
// them.
inline std::shared_ptr<Trainer> realTrainer(const WrittenData &written, const std::string &name,
                                            std::shared_ptr<TrainingExecutor> executor = nullptr) {
    return std::make_shared<Trainer>(Trainer::Builder()
                                         .network(classifier(name))
                                         .trainingData(written.data)
                                         .observer(std::make_shared<TrainerTest::CountingObserver>())
                                         .saveModelDir(written.modelDirectory(name))
                                         .executor(std::move(executor))
                                         .build());
}

}  // namespace TrainingRunsTest
