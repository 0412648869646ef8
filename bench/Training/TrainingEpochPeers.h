// What the training benchmarks share: a dataset written to disk from examples
// in memory, one epoch of Trainer::fit over it (a training pass and one
// validation pass, as the demo runs it), a plain loop of placed-network steps
// over the same batches, and PyTorch's eager epoch over the same shapes at its
// fastest thread count.
#pragma once

#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Training/LocalTrainingExecutor.h"
#include "DeepLearning/Api/Training/Trainer.h"
#include "DeepLearning/Api/Training/TrainingObserver.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "Support/PeerTiming.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace VexaBench {

class SilentObserver : public Vexa::TrainingObserver {
   public:
    void onTrainingEvent(const Vexa::TrainingEvent &) override {}
    void flush() override {}
    void close() override {}
};

/// A float field "examples" of `featureDimensions` and a field "labels" (uint8
/// one-hot of `classes`, or float of `labelDimensions` when `floatLabels` holds
/// values) for `rows` examples.
struct EpochData {
    std::vector<uint64_t> featureDimensions;
    std::vector<float> features;
    std::vector<uint64_t> labelDimensions;
    std::vector<uint8_t> oneHotLabels;
    std::vector<float> floatLabels;
    uint64_t rows = 0;

    uint64_t featureSize() const;
    uint64_t labelSize() const;
};

inline uint64_t elementsOf(const std::vector<uint64_t> &dimensions) {
    uint64_t n = 1;
    for (uint64_t d : dimensions)
        n *= d;
    return n;
}
inline uint64_t EpochData::featureSize() const {
    return elementsOf(featureDimensions);
}
inline uint64_t EpochData::labelSize() const {
    return elementsOf(labelDimensions);
}

/// `rows` random grey images of `featureDimensions` with uniformly drawn one-hot labels of `classes`.
inline EpochData randomImages(uint64_t rows, std::vector<uint64_t> featureDimensions, uint64_t classes, uint32_t seed) {
    EpochData d;
    d.featureDimensions = std::move(featureDimensions);
    d.labelDimensions = {classes};
    d.rows = rows;
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> grey(0.0f, 1.0f);
    d.features.resize(rows * d.featureSize());
    for (float &value : d.features)
        value = grey(random);
    d.oneHotLabels.assign(rows * classes, 0);
    for (uint64_t e = 0; e < rows; ++e)
        d.oneHotLabels[e * classes + random() % classes] = 1;
    return d;
}

/// `rows` points x drawn from [-3, 3] with labels sin(x).
inline EpochData sinePoints(uint64_t rows) {
    EpochData d;
    d.featureDimensions = {1};
    d.labelDimensions = {1};
    d.rows = rows;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> along(-3.0f, 3.0f);
    for (uint64_t i = 0; i < rows; ++i) {
        d.features.push_back(along(random));
        d.floatLabels.push_back(std::sin(d.features.back()));
    }
    return d;
}

/// A fresh folder under the temporary directory for this process, removed with
/// the object.
struct BenchDirectory {
    std::filesystem::path path;
    explicit BenchDirectory(const std::string &name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
    }
    ~BenchDirectory() { std::filesystem::remove_all(path); }
};

inline std::shared_ptr<Vexa::FileDataset> writeDataset(const std::filesystem::path &directory, const EpochData &data) {
    using VexaImplementation::DataType;
    const bool floatLabels = !data.floatLabels.empty();
    const DataType labelType = floatLabels ? DataType::FP32 : DataType::UINT8;
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"examples", data.featureDimensions, DataType::FP32}, {"labels", data.labelDimensions, labelType}});
    std::vector<uint64_t> featureShape{data.rows}, labelShape{data.rows};
    featureShape.insert(featureShape.end(), data.featureDimensions.begin(), data.featureDimensions.end());
    labelShape.insert(labelShape.end(), data.labelDimensions.begin(), data.labelDimensions.end());
    DatasetWriter writer(directory, layout, 65536, data.rows, false);
    const void *labels = floatLabels ? static_cast<const void *>(data.floatLabels.data()) : data.oneHotLabels.data();
    const size_t labelBytes = floatLabels ? data.floatLabels.size() * sizeof(float) : data.oneHotLabels.size();
    writer.writeIndexedExamples(
        {{"examples", {DataType::FP32, featureShape, data.features.data(), data.features.size() * sizeof(float)}},
         {"labels", {labelType, labelShape, labels, labelBytes}}});
    writer.close();
    return Vexa::FileDataset::open(directory);
}

/// The training data of the first `trainExamples` rows, validated on the
/// `validationExamples` after them.
inline std::shared_ptr<Vexa::TrainingData> splitData(const std::shared_ptr<Vexa::FileDataset> &dataset,
                                                     uint64_t trainExamples, uint64_t validationExamples,
                                                     uint64_t batch) {
    return std::make_shared<Vexa::TrainingData>(
        dataset,
        Vexa::DatasetSplitManifest(*dataset, Vexa::ExampleIndexSet::contiguous(0, trainExamples),
                                   Vexa::ExampleIndexSet::contiguous(trainExamples, validationExamples), std::nullopt),
        Vexa::BatchPolicy(batch, false, std::nullopt), Vexa::DatasetAccessPolicy{}, "bench");
}

/// A trainer of `network` on `data` with the local executor and no reporter, under `config`.
inline Vexa::Trainer silentTrainer(const std::shared_ptr<Vexa::Network> &network,
                                   const std::shared_ptr<Vexa::TrainingData> &data,
                                   const Vexa::TrainingRuntimeConfig &config = {}) {
    return Vexa::Trainer::Builder()
        .network(network)
        .trainingData(data)
        .runtimeConfig(config)
        .observer(std::make_shared<SilentObserver>())
        .executor(std::make_shared<Vexa::LocalTrainingExecutor>())
        .build();
}

/// Seconds of one epoch of `trainer.fit` after a short fit that keeps kernel
/// compilation and first-use allocations out of the time: the best of `rounds`
/// epochs.
inline double fitEpochSeconds(Vexa::Trainer &trainer, int rounds = 1) {
    Vexa::TrainerFitOptions warmUp;
    warmUp.epochs = 1;
    warmUp.maxTrainingBatchesPerEpoch = 16;
    trainer.fit(warmUp);
    double best = 1e30;
    for (int round = 0; round < rounds; ++round)
        best = std::min(best, secondsOf([&] { trainer.fit(1); }));
    return best;
}

inline VexaImplementation::Tensor hostTensor(VexaImplementation::DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(type, dimensions));
}

/// Rows [firstRow, firstRow + validRows) of `data` as one batch of `batch`
/// rows of host tensors, the rows past the valid ones zero.
inline Vexa::PlacedNetwork::TensorMap hostBatch(const EpochData &data, uint64_t firstRow, uint64_t validRows,
                                                uint64_t batch) {
    using VexaImplementation::DataType;
    const bool floatLabels = !data.floatLabels.empty();
    std::vector<uint64_t> featureShape{batch}, labelShape{batch};
    featureShape.insert(featureShape.end(), data.featureDimensions.begin(), data.featureDimensions.end());
    labelShape.insert(labelShape.end(), data.labelDimensions.begin(), data.labelDimensions.end());
    VexaImplementation::Tensor examples = hostTensor(DataType::FP32, featureShape);
    VexaImplementation::Tensor labels = hostTensor(floatLabels ? DataType::FP32 : DataType::UINT8, labelShape);
    float *exampleValues = examples.getMemPtr<float>();
    std::fill_n(exampleValues, batch * data.featureSize(), 0.0f);
    std::copy_n(data.features.data() + firstRow * data.featureSize(), validRows * data.featureSize(), exampleValues);
    if (floatLabels) {
        float *labelValues = labels.getMemPtr<float>();
        std::fill_n(labelValues, batch * data.labelSize(), 0.0f);
        std::copy_n(data.floatLabels.data() + firstRow * data.labelSize(), validRows * data.labelSize(), labelValues);
    } else {
        uint8_t *labelValues = labels.getMemPtr<uint8_t>();
        std::fill_n(labelValues, batch * data.labelSize(), uint8_t(0));
        std::copy_n(data.oneHotLabels.data() + firstRow * data.labelSize(), validRows * data.labelSize(), labelValues);
    }
    return {{"examples", examples}, {"labels", labels}};
}

/// The training batches of `data`'s first `trainExamples` rows as host tensors,
/// in order.
inline std::vector<Vexa::PlacedNetwork::TensorMap> hostBatches(const EpochData &data, uint64_t trainExamples,
                                                               uint64_t batch) {
    std::vector<Vexa::PlacedNetwork::TensorMap> batches;
    for (uint64_t first = 0; first + batch <= trainExamples; first += batch)
        batches.push_back(hostBatch(data, first, batch, batch));
    return batches;
}

/// One batch of a validation pass: full-shape tensors and how many of their
/// rows hold examples.
struct HostValidationBatch {
    Vexa::PlacedNetwork::TensorMap tensors;
    uint64_t validExamples = 0;
};

/// The `validationExamples` rows after the first `trainExamples` as the
/// trainer's batch session hands them to a validation pass: batches of the full
/// shape, the last one short when the rows do not fill it.
inline std::vector<HostValidationBatch> hostValidationBatches(const EpochData &data, uint64_t trainExamples,
                                                              uint64_t validationExamples, uint64_t batch) {
    std::vector<HostValidationBatch> batches;
    for (uint64_t first = 0; first < validationExamples; first += batch) {
        const uint64_t valid = std::min(batch, validationExamples - first);
        batches.push_back({hostBatch(data, trainExamples + first, valid, batch), valid});
    }
    return batches;
}

/// A plain loop of inference passes of `placed` over `batches` with the labels
/// (the loss is computed, as a validation pass computes it), each waited for.
inline void runPlacedValidation(Vexa::PlacedNetwork &placed, const std::vector<HostValidationBatch> &batches) {
    for (const HostValidationBatch &batch : batches) {
        ::Batch bound(batch.tensors);
        if (batch.validExamples < batch.tensors.begin()->second.getDescriptor().getDimensions()[0])
            bound.setValidExampleCount(uint32_t(batch.validExamples));
        Vexa::PlacedNetwork::TensorMap outputs;
        Vexa::PlacedNetwork::EventMap ready;
        placed.submitBatch(0, bound, outputs, ready, true).synchronize();
    }
}

/// A plain loop of training steps of `placed` over `batches`, each step waited
/// for before the next is submitted (as a user loop that reads each step's loss
/// would).
inline void runPlacedSteps(Vexa::PlacedNetwork &placed, const std::vector<Vexa::PlacedNetwork::TensorMap> &batches) {
    for (const Vexa::PlacedNetwork::TensorMap &batch : batches) {
        Vexa::PlacedNetwork::TensorMap outputs;
        Vexa::PlacedNetwork::EventMap ready;
        placed.submitBatch(0, batch, outputs, ready, false).synchronize();
    }
}

/// Seconds of runPlacedSteps: the best of `rounds` loops after one untimed
/// loop.
inline double placedStepLoopSeconds(Vexa::PlacedNetwork &placed,
                                    const std::vector<Vexa::PlacedNetwork::TensorMap> &batches, int rounds = 1) {
    runPlacedSteps(placed, batches);
    double best = 1e30;
    for (int round = 0; round < rounds; ++round)
        best = std::min(best, secondsOf([&] { runPlacedSteps(placed, batches); }));
    return best;
}

/// PyTorch's eager epoch for the same work, at its fastest thread count:
/// `model` (an expression of torch.nn), `loss` (a loss module), `makeData`
/// (statements defining xs and ys, the training batches, and vx and vy, the
/// validation batches, each indexed by batch), Adam at learning rate 0.001; the
/// epoch is every training step and one validation pass under no_grad, timed
/// after one untimed epoch.
inline PeerBest torchEpoch(const std::string &what, const std::string &model, const std::string &loss,
                           const std::string &makeData, int rounds = 1) {
    return bestTorchRun(what, "torch.manual_seed(0)\n" + makeData + "\nm=" + model + "\nf=" + loss +
                                  "\no=torch.optim.Adam(m.parameters(),lr=0.001)\n"
                                  "def epoch():\n"
                                  " m.train()\n"
                                  " for i in range(len(xs)):\n"
                                  "  o.zero_grad(); l=f(m(xs[i]),ys[i]); l.backward(); o.step()\n"
                                  " m.eval()\n"
                                  " with torch.no_grad():\n"
                                  "  for i in range(len(vx)): f(m(vx[i]),vy[i]).item()\n"
                                  "epoch()\n"
                                  "best=1e30\n"
                                  "for _ in range(" +
                                  std::to_string(rounds) +
                                  "):\n"
                                  " t=time.perf_counter(); epoch(); "
                                  "best=min(best,time.perf_counter()-t)\n"
                                  "print(best)\n");
}

/// The counters of one goal: ours and PyTorch's seconds, the thread count
/// PyTorch kept, and the ratio PyTorch / ours (above 1: the project is faster).
inline void reportAgainstTorch(benchmark::State &state, double vexa, const PeerBest &torch) {
    state.counters["vexa_ms"] = vexa * 1e3;
    if (!torch.found()) {
        state.SetLabel("python3-torch not installed");
        return;
    }
    state.counters["torch_ms"] = torch.first() * 1e3;
    state.counters["torch_threads"] = torch.threads;
    state.counters["torch_over_vexa"] = torch.first() / vexa;
}

/// The counters of a fit's epoch against the same network's own work: its
/// training steps as a plain loop over the epoch's batches, and the epoch's
/// validation pass as a plain loop of inference passes. The fit against the
/// steps and the validation pass together is what the trainer, the data path,
/// the statistics and the reporter add; against the steps alone it also holds
/// the validation pass the loop does not do.
inline void reportAgainstStepLoop(benchmark::State &state, double fit, double steps, double validation) {
    state.counters["step_loop_ms"] = steps * 1e3;
    state.counters["validation_loop_ms"] = validation * 1e3;
    state.counters["fit_over_step_loop"] = fit / steps;
    state.counters["fit_over_steps_and_validation"] = fit / (steps + validation);
}

}  // namespace VexaBench
