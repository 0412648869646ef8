// The interface batch normalisation layer: builder defaults and refusals, a placed layer training
// and inferring against host references, and a reload that keeps the running statistics' history.
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/BatchNormalization.h"

#include "Placement/PlacementTestLayers.h"
#include "Support/ArchiveRewrite.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>

using Vexa::BatchNormalization;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

// Each channel has kBatch * kPlane = 4 * 10 = 40 values behind its statistics, and a full batch
// holds 4 * 3 * 10 = 120.
constexpr uint32_t kBatch = 4;
constexpr uint64_t kBatchNormalizationChannels = 3, kHeight = 2, kWidth = 5;
constexpr uint64_t kPlane = kHeight * kWidth;

// The contents depend on the salt alone, so calling this twice with one salt gives identical
// batches. The tests rely on that to recompute a batch's statistics on the host while training on
// another copy of it.
VexaImplementation::Tensor hostBatch(int salt) {
    VexaImplementation::Tensor tensor(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(DataType::FP32, {kBatch, kBatchNormalizationChannels, kHeight, kWidth}));
    // The index runs in N, C, H, W order with W fastest. The sine is stretched by 1, 2 or 3 in
    // turn; element 4, for example, is sin(1.48 + salt) * 2. Different salts therefore give
    // batches with different means and variances.
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        tensor.getMemPtr<float>()[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i) + salt) * (1 + i % 3));
    return tensor;
}

// Reads through the raw pointer, so the tensor must live in host memory. Device tensors go through
// VexaTest::readTensor instead.
std::vector<float> values(const VexaImplementation::Tensor &tensor) {
    const float *data = tensor.getMemPtr<float>();
    return std::vector<float>(data, data + tensor.getTotalNumElements());
}

/// Per channel over the batch and the plane: the mean and the biased and unbiased variances.
struct ChannelStatistics {
    // All three are indexed by channel. The tests expect the biased variance where a training
    // batch is normalised and the unbiased one where the running variance is updated, so the two
    // must not be swapped.
    std::vector<double> mean, variance, unbiasedVariance;
};

// Works in two passes, the mean first and then the squared deviations from it, summed in double so
// that the reference carries less rounding error than the fp32 result it is compared with.
ChannelStatistics statistics(const std::vector<float> &x) {
    ChannelStatistics s;
    // Held as a double so that the divisions below are not integer ones. Here it is 40, so the
    // biased variance divides by 40 and the unbiased one by 39, a gap of about 2.5 percent that
    // expectNear's tolerance can tell apart.
    const double count = kBatch * kPlane;
    for (uint64_t c = 0; c < kBatchNormalizationChannels; ++c) {
        double sum = 0.0, squares = 0.0;
        // The flat index is (n * channels + c) * plane + p: batch item 1, channel 2, position 3
        // lies at (1 * 3 + 2) * 10 + 3 = 53.
        for (uint64_t n = 0; n < kBatch; ++n)
            for (uint64_t p = 0; p < kPlane; ++p)
                sum += x[(n * kBatchNormalizationChannels + c) * kPlane + p];
        const double mean = sum / count;
        for (uint64_t n = 0; n < kBatch; ++n)
            for (uint64_t p = 0; p < kPlane; ++p)
                squares += std::pow(x[(n * kBatchNormalizationChannels + c) * kPlane + p] - mean, 2);
        // One push per channel in rising order keeps position c in each vector equal to channel c.
        s.mean.push_back(mean);
        s.variance.push_back(squares / count);
        s.unbiasedVariance.push_back(squares / (count - 1));
    }
    return s;
}

/// (x - mean) / sqrt(variance + epsilon) * weights + biases, channel by channel.
std::vector<double> normalized(const std::vector<float> &x, const std::vector<double> &mean,
                               const std::vector<double> &variance, const std::vector<float> &weights,
                               const std::vector<float> &biases, double epsilon) {
    // mean, variance, weights and biases need one entry per channel, while x holds whole batches
    // in N, C, H, W order.
    std::vector<double> y(x.size());
    for (uint64_t i = 0; i < x.size(); ++i) {
        // Undoes the flat index used in statistics(): element 53 gives 53 / 10 = 5, and 5 % 3 = 2,
        // so it belongs to channel 2.
        const uint64_t c = (i / kPlane) % kBatchNormalizationChannels;
        // Epsilon is added under the square root, not to the deviation afterwards, and the scale
        // is applied before the shift.
        y[i] = (x[i] - mean[c]) / std::sqrt(variance[c] + epsilon) * weights[c] + biases[c];
    }
    return y;
}

void expectNear(const std::vector<float> &actual, const std::vector<double> &expected, const std::string &what) {
    // A fatal assertion leaves this helper at once, which keeps the loop from indexing past the
    // shorter vector. The calling test carries on.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // The tolerance is absolute up to a magnitude of 1 and relative above it: an expected 0.5
    // allows 2e-5, an expected 3 allows 6e-5.
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 2e-5 * std::max(1.0, std::fabs(expected[i]))) << what << " at " << i;
}

/// x [C, H, W] -> BatchNormalization -> y, trained towards the labels by squared error and SGD.
struct PlacedBatchNorm {
    // Either build(), placeSecondOf(), or a network load followed by setting layerId and calling
    // place() must come first. run(), parameter() and physical() all work on `placed`, and the
    // last two also need layerId to find the layer.
    PlacementTest::Graph graph;
    uint64_t layerId = 0;
    std::shared_ptr<Vexa::PlacedNetwork> placed;

    void build(double factor) {
        // Graph shapes leave out the batch dimension. It comes in when the network is placed with
        // kBatch, so [3, 2, 5] here takes the [4, 3, 2, 5] tensors of hostBatch().
        const Tensor x = graph.input("x", {kBatchNormalizationChannels, kHeight, kWidth});
        const BatchNormalization layer =
            BatchNormalization::Builder().network(graph.network).featureInput(x).exponentialRunningAverageFactor(factor).build();
        layerId = layer.getId();
        addHead(layer.getFeatureOutput().value());
        place();
    }
    // The labels take the dimensions of y, which equal those of x, so run() can feed the input
    // batch itself as labels. The squared error then pulls the output back towards the
    // unnormalised input, which gives the scale and shift a gradient to follow.
    void addHead(const Tensor &y) {
        graph.output("y", y);
        const Tensor labels = graph.input("labels", y.getDimensions());
        graph.output("loss", Vexa::MSE::Builder().network(graph.network).predictions(y).labels(labels).build().getLoss());
        Vexa::Sgd::Builder().network(graph.network).initialLearningRate(0.1f).build();
    }
    /// A second placement of `source`'s network, trained one batch of its own.
    void placeSecondOf(PlacedBatchNorm &source) {
        // The placement below comes from the source's network, so the source's layer id is the
        // right key for physical(). This object's own graph plays no part.
        layerId = source.layerId;
        std::vector<VexaImplementation::Event> events;
        placed = source.graph.network.place(kBatch, events, false);
        for (VexaImplementation::Event &event : events)
            event.synchronize();
        // Salt 5 differs from the batches the source is trained on, and one training batch leaves
        // a count of 1. A hand-over that misses the parameters, the statistics or the count
        // therefore shows up as a difference.
        run(hostBatch(5), false);
    }
    void place() {
        std::vector<VexaImplementation::Event> events;
        // The last argument is false because this placement has to train; the inference tests pass
        // true. The returned events are waited for below, before a batch is submitted.
        placed = graph.network.place(kBatch, events, false);
        for (VexaImplementation::Event &event : events)
            event.synchronize();
    }
    // Finds the implementation layer that the first stamped network made for layerId. An id that
    // is not in the map makes at() throw, and a layer of another type comes back as a null
    // pointer.
    std::shared_ptr<VexaImplementation::BatchNormalization> physical() const {
        return std::dynamic_pointer_cast<VexaImplementation::BatchNormalization>(
            placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(layerId));
    }
    // Returns a host copy, so a vector taken before a training step keeps the old values and can
    // be compared with the state after it.
    std::vector<float> parameter(const std::string &name) const {
        return VexaTest::readTensor<float>(physical()->getParameter(name)->getStorage().value());
    }
    // Returns y as computed with the parameters the batch started from: after the first training
    // batch the tests compare it with scale 1 and shift 0, although the weights have moved by the
    // time this returns.
    std::vector<float> run(const VexaImplementation::Tensor &x, bool inference) {
        Vexa::PlacedNetwork::TensorMap outputs;
        Vexa::PlacedNetwork::EventMap ready;
        Vexa::PlacedNetwork::TensorMap inputs = {{"x", x}};
        // The labels input is supplied for training alone. An inference submission carries just x.
        if (!inference)
            inputs.emplace("labels", x);
        // Both the batch and the placed network are waited for before y is read, so that a
        // parameter() call right after run() sees the finished update as well.
        placed->submitBatch(0, inputs, outputs, ready, inference).synchronize();
        placed->synchronize();
        return VexaTest::readTensor<float>(outputs.at("y"));
    }
};

}  // namespace

// Nothing is placed here: the defaults, the parameter list and the refusals all belong to the
// interface layer.
TEST(BatchNormalization, BuilderDefaultsParametersAndRefusals) {
    PlacementTest::Graph graph;
    const Tensor a = graph.input("a", {kBatchNormalizationChannels, kHeight, kWidth});
    const Tensor b = graph.input("b", {kBatchNormalizationChannels, kHeight, kWidth});
    // Two inputs of equal shape let the test tell ports apart: b is the second input, so its
    // connection type is 1 and the layer has two outputs.
    const BatchNormalization layer = BatchNormalization::Builder().network(graph.network).featureInput(a).featureInput(b).build();
    EXPECT_EQ(layer.getExponentialRunningAverageFactor(), 0.05);
    EXPECT_EQ(layer.getEpsilon(), 0.0001);
    EXPECT_EQ(layer.listParameters(), (std::vector<std::string>{"weights", "biases", "running_mean", "running_variance"}));
    for (const auto &parameter : layer.getParameters()) {
        EXPECT_EQ(parameter->getShape(), std::vector<uint64_t>{kBatchNormalizationChannels});
        EXPECT_EQ(parameter->getDtype(), DataType::FP32);
        // The running statistics are parameters, so they are listed and saved with the others, but
        // they are not trainable: batches move them, not the optimizer.
        EXPECT_EQ(parameter->isTrainable(), parameter->getName() == "weights" || parameter->getName() == "biases");
    }
    ASSERT_EQ(layer.getFeatureOutputs().size(), 2u);
    EXPECT_EQ(layer.getFeatureOutput(b).getDimensions(), b.getDimensions());
    EXPECT_EQ(layer.getConnectionType(b), 1);
    // The factor's range is open at 0 and closed at 1. This covers the accepted end, and the table
    // below covers 0.0 and 1.5.
    EXPECT_EQ(BatchNormalization::Builder().network(graph.network).featureInput(a).exponentialRunningAverageFactor(1.0).build()
                  .getExponentialRunningAverageFactor(),
              1.0);

    // Pairs a builder call with the text of the condition it must violate. The setter cases fail
    // inside the setter, without a network or a build(); the last two entries fail in build(), for
    // a missing input and a missing network.
    const std::vector<std::pair<std::function<void()>, std::string>> failedChecks = {
        {[&] { BatchNormalization::Builder().exponentialRunningAverageFactor(0.0); },
         "exponentialRunningAverageFactor > 0.0"},
        {[&] { BatchNormalization::Builder().exponentialRunningAverageFactor(1.5); },
         "exponentialRunningAverageFactor <= 1.0"},
        {[&] { BatchNormalization::Builder().epsilon(0.0); }, "epsilon > 0.0"},
        {[&] { BatchNormalization::Builder().epsilon(-1e-3); }, "epsilon > 0.0"},
        {[&] { BatchNormalization::Builder().epsilon(1e-3).epsilon(1e-3); }, "!_epsilon.has_value()"},
        {[&] {
             // The second input is [3] against the first one's [3, 2, 5]. Inputs of one layer
             // share a single set of per-channel parameters and must agree in every dimension, not
             // just in the channel count.
             BatchNormalization::Builder().featureInput(a).featureInput(
                 graph.input("c", {kBatchNormalizationChannels}));
         },
         "_featureInputs.back().getDimensions() == _featureInputs.front().getDimensions()"},
        {[&] { BatchNormalization::Builder().network(graph.network).build(); }, "!_featureInputs.empty()"},
        {[&] { BatchNormalization::Builder().featureInput(a).build(); }, "_network.has_value()"},
    };
    for (const auto &[call, condition] : failedChecks)
        EXPECT_TRUE(VexaTest::isFailedCheck(thrownText(call), condition)) << condition << ": " << thrownText(call);
    // The implementation layer takes [N, C], [N, C, H, W] and [N, C, D, H, W] batches only.
    EXPECT_EQ(thrownText([&] { BatchNormalization::Builder().network(graph.network).featureInput(graph.input("d", {4, 6})).build(); }),
              "BatchNormalization feature inputs must have dimensions [C], [C, H, W] or [C, D, H, W].");
}

TEST(BatchNormalization, PlacedLayerTrainsOnBatchStatisticsAndInfersWithRunningOnes) {
    // The expected share of the nth batch is the larger of 1/n and the factor. With 0.75 the
    // second batch takes 0.75 rather than 1/2, so this test exercises the factor, while the reload
    // test with 0.05 exercises the 1/n side.
    constexpr double kFactor = 0.75;
    PlacedBatchNorm bn;
    bn.build(kFactor);
    // Three salts give three sets of statistics, so normalising with the wrong batch's mean or
    // variance cannot go unnoticed.
    const VexaImplementation::Tensor first = hostBatch(1), second = hostBatch(2), probe = hostBatch(3);
    const std::vector<float> ones(kBatchNormalizationChannels, 1.0f), zeros(kBatchNormalizationChannels, 0.0f);

    // The first training batch normalises with its own statistics and, whatever the factor, replaces
    // the running ones; the second moves them by the factor (above the cumulative average's 1/2).
    const ChannelStatistics s1 = statistics(values(first));
    // The reference uses the biased variance, the initial scale 1 and shift 0, and the builder's
    // default epsilon of 1e-4.
    expectNear(bn.run(first, false), normalized(values(first), s1.mean, s1.variance, ones, zeros, 1e-4), "first batch");
    expectNear(bn.parameter("running_mean"), s1.mean, "running mean after one batch");
    // The same batch that was normalised with the biased variance is recorded with the unbiased
    // one.
    expectNear(bn.parameter("running_variance"), s1.unbiasedVariance, "running variance after one batch");
    const std::vector<float> weights = bn.parameter("weights"), biases = bn.parameter("biases");
    EXPECT_NE(weights, ones) << "the loss's gradient reaches the scale";

    const ChannelStatistics s2 = statistics(values(second));
    // The output is dropped on purpose; this step is run for its effect on the running statistics
    // and the count.
    bn.run(second, false);
    std::vector<double> mean(kBatchNormalizationChannels), variance(kBatchNormalizationChannels);
    for (uint64_t c = 0; c < kBatchNormalizationChannels; ++c) {
        // With first and second means of 0.2 and 0.6, for example, the result is 0.25 * 0.2 + 0.75
        // * 0.6 = 0.5.
        mean[c] = (1 - kFactor) * s1.mean[c] + kFactor * s2.mean[c];
        variance[c] = (1 - kFactor) * s1.unbiasedVariance[c] + kFactor * s2.unbiasedVariance[c];
    }
    expectNear(bn.parameter("running_mean"), mean, "running mean after two batches");
    expectNear(bn.parameter("running_variance"), variance, "running variance after two batches");
    EXPECT_EQ(bn.physical()->getNumItemsObserved(), 2u);

    // Inference reads the running statistics and the trained scale and shift, and changes nothing.
    const std::vector<float> w = bn.parameter("weights"), b = bn.parameter("biases");
    // The probe's own statistics differ from the running ones, so a layer that normalised with the
    // batch at hand would fail here.
    expectNear(bn.run(probe, true), normalized(values(probe), mean, variance, w, b, 1e-4), "inference");
    expectNear(bn.parameter("running_mean"), mean, "inference leaves the running mean");
    // Comes after the last parameter() call, since those calls read from the placed layer's
    // storage.
    bn.placed->releaseGpuResources();
}

TEST(BatchNormalization, ReloadKeepsParametersAndTheCountOfObservedBatches) {
    // Small enough that 1/3, the cumulative share of a third batch, is the larger value. A lost
    // count would show as a share of 1, and a plain use of the factor as 0.05.
    constexpr double kFactor = 0.05;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory. The removal below clears anything left under the same id.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa-batch-normalization-" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    PlacedBatchNorm trained;
    trained.build(kFactor);
    trained.run(hostBatch(1), false);
    trained.run(hostBatch(2), false);
    // Taken before the save as the starting point for the third batch's expected mean. The probe
    // run that follows is inference, so it does not alter the state being saved.
    const std::vector<float> runningMean = trained.parameter("running_mean");
    const std::vector<float> expectedProbe = trained.run(hostBatch(3), true);
    trained.placed->save(directory.string(), true, false);
    trained.placed->releaseGpuResources();

    PlacedBatchNorm loaded;
    // The graph is filled from the archive and build() is not called, because building would add a
    // second set of layers to the same network.
    loaded.graph.network.load(directory.string());
    std::shared_ptr<BatchNormalization> layer;
    // The layer is looked up by type, since the test holds no handle to a layer made by the
    // loader. A later match would replace an earlier one, but the saved network has just one.
    for (const auto &candidate : loaded.graph.network.getLayers())
        if (auto typed = std::dynamic_pointer_cast<BatchNormalization>(candidate))
            layer = typed;
    ASSERT_NE(layer, nullptr);
    // Checked on the interface layer before placement, so the 2 can only have come from the
    // archive.
    EXPECT_EQ(layer->getNumItemsObserved(), 2u);
    EXPECT_EQ(layer->getExponentialRunningAverageFactor(), kFactor);
    EXPECT_EQ(layer->listParameters().size(), 4u);
    // physical() looks the layer up by this id, so it must be the loaded layer's own.
    loaded.layerId = layer->getId();
    loaded.place();
    // The directory goes once placement has finished, so the runs below work without the archive
    // on disk.
    std::filesystem::remove_all(directory);
    // Compared exactly rather than with a tolerance: the same parameters and the same batch must
    // give the same floats after the round trip.
    EXPECT_EQ(loaded.run(hostBatch(3), true), expectedProbe);

    // The third batch of the layer's life moves the statistics by 1/3, not by 1 (a fresh start).
    const ChannelStatistics s3 = statistics(values(hostBatch(4)));
    loaded.run(hostBatch(4), false);
    // The count goes from 2 to 3, so the old mean keeps 2/3. A running mean of 0.3 and a batch
    // mean of 0.6, for example, give 0.2 + 0.2 = 0.4.
    std::vector<double> mean(kBatchNormalizationChannels);
    for (uint64_t c = 0; c < kBatchNormalizationChannels; ++c)
        mean[c] = (2.0 / 3.0) * runningMean[c] + (1.0 / 3.0) * s3.mean[c];
    expectNear(loaded.parameter("running_mean"), mean, "running mean after the reload");
    loaded.placed->releaseGpuResources();
}

// A training-state copy into a second placement of the network, and a training-state load from an
// archive saved by the first, carry the running statistics and the batches they have seen: after
// one more training batch on each (which moves the statistics by 1/3 on both, not by 1 on a second
// placement that starts its count afresh) the two infer alike.
TEST(BatchNormalization, TrainingStateHandOverCarriesTheRunningStatisticsAndTheirBatchCount) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa-batch-normalization-state-" + std::to_string(::getpid()));
    // Both ways of handing over share one signature, destination first and source second, so the
    // loop below can hold them to the same expectations.
    const std::vector<std::pair<std::string, std::function<void(Vexa::PlacedNetwork &, Vexa::PlacedNetwork &)>>> handOvers = {
        {"copy", [](Vexa::PlacedNetwork &to, Vexa::PlacedNetwork &from) { to.copyTrainingStateFrom(from); }},
        {"load",
         [&](Vexa::PlacedNetwork &to, Vexa::PlacedNetwork &from) {
             // An earlier archive is removed first, so the load reads what this save wrote. The
             // name \"net\" selects the network inside the directory.
             std::filesystem::remove_all(directory);
             from.save(directory.string(), true, false);
             to.loadTrainingStateFromSameNetworkArtifact(directory.string(), "net");
             std::filesystem::remove_all(directory);
         }},
    };
    for (const auto &[what, handOver] : handOvers) {
        SCOPED_TRACE(what);
        // Fresh placements for each way of handing over keep the state left by the copy from
        // hiding a failure of the load.
        PlacedBatchNorm source;
        source.build(0.05);
        source.run(hostBatch(1), false);
        source.run(hostBatch(2), false);
        PlacedBatchNorm second;
        second.placeSecondOf(source);  // state of its own, which the hand-over must replace

        handOver(*second.placed, *source.placed);
        for (const char *name : {"weights", "biases", "running_mean", "running_variance"})
            EXPECT_EQ(second.parameter(name), source.parameter(name)) << name;
        // The second placement had counted one batch of its own, so 2 shows that the source's
        // count replaced it rather than being kept or added to.
        EXPECT_EQ(second.physical()->getNumItemsObserved(), 2u);
        // Both placements train on the same batch from the same state. Had the second kept its own
        // count of 1, it would move by 1/2 while the source moves by 1/3, and the running means
        // would part.
        second.run(hostBatch(4), false);
        source.run(hostBatch(4), false);
        EXPECT_EQ(second.parameter("running_mean"), source.parameter("running_mean"));
        // The inference also brings in the running variance, the scale and the shift, which the
        // comparison of running means alone does not cover.
        EXPECT_EQ(second.run(hostBatch(3), true), source.run(hostBatch(3), true));
        second.placed->releaseGpuResources();
        source.placed->releaseGpuResources();
    }
}

// A training-state load whose saved count of observed batches is unusable is refused before it
// writes anything: the parameters, the running statistics and the count stay the second placement's.
TEST(BatchNormalization, RefusedTrainingStateLoadChangesNothing) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa-batch-normalization-refused-" + std::to_string(::getpid()));
    // The source ends with a count of 2 and the second placement with 1, with different parameters
    // too, so even a partly applied load would be visible.
    PlacedBatchNorm source;
    source.build(0.05);
    source.run(hostBatch(1), false);
    source.run(hostBatch(2), false);
    PlacedBatchNorm second;
    second.placeSecondOf(source);
    const std::vector<std::string> names = {"weights", "biases", "running_mean", "running_variance"};
    // Filled in the order of `names`, and compared by the same index after each refused load.
    std::vector<std::vector<float>> before;
    for (const std::string &name : names)
        before.push_back(second.parameter(name));

    // Pairs a stored count with the way the message must print it. Null is reported as missing;
    // the others are a string, a negative number, a value above the 64-bit limit of about 1.8e19,
    // and a fraction.
    const std::vector<std::pair<nlohmann::json, std::string>> counts = {
        {nullptr, "<missing>"}, {"2", "\"2\""}, {-1, "-1"}, {1e20, "1e+20"}, {2.5, "2.5"}};
    for (const auto &[count, shown] : counts) {
        SCOPED_TRACE(shown);
        // Each round saves a new archive, because the previous one had its count overwritten.
        std::filesystem::remove_all(directory);
        source.placed->save(directory.string(), true, false);
        // The init-capture gives the lambda its own copy of `count`. A structured binding cannot
        // be captured by a plain [&] before C++20.
        VexaTest::rewriteArchive(directory, "net", [&, count = count](nlohmann::json &model) {
            VexaTest::setLayerMember(model, "num_items_observed", count);
        });
        const std::string text =
            thrownText([&] { second.placed->loadTrainingStateFromSameNetworkArtifact(directory.string(), "net"); });
        // A missing field has its own message, which shows no value.
        if (count.is_null())
            EXPECT_EQ(text, "Saved BatchNormalization layer document field 'num_items_observed' is missing.");
        else
            EXPECT_EQ(text,
                      "Saved BatchNormalization layer document field 'num_items_observed' must be an unsigned integer "
                      "of at most 64 bits, got " +
                          shown + ".");
        // Rechecked after every refusal against the snapshot from before the loop, so a change
        // made by one case also fails the cases after it.
        for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(second.parameter(names[i]), before[i]) << names[i];
        EXPECT_EQ(second.physical()->getNumItemsObserved(), 1u);
    }
    std::filesystem::remove_all(directory);
    second.placed->releaseGpuResources();
    source.placed->releaseGpuResources();
}

TEST(BatchNormalization, LoaderRefusals) {
    PlacementTest::Graph graph;
    const Tensor x = graph.input("x", {kBatchNormalizationChannels});
    const BatchNormalization layer = BatchNormalization::Builder().network(graph.network).featureInput(x).build();
    // The unedited document is kept as the model. Each refusal edits a copy, so exactly one thing
    // is wrong at a time.
    const nlohmann::json j = layer.architectureJson();
    EXPECT_EQ(j.at("factory"), "learning");
    EXPECT_EQ(j.at("layer_type"), "batch_normalization");
    EXPECT_EQ(j.at("layer_name"), "layer" + std::to_string(layer.getId()));
    EXPECT_EQ(j.at("num_items_observed"), 0);

    Vexa::Network loaded;
    // Stays null: the loads in this test work from the JSON document alone.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The graph's first layer, declared for x before the normalisation, is loaded first so that
    // the normalisation's input exists in `loaded`.
    Vexa::Layer::deserialize(noArchive, graph.network.getLayers().at(0)->architectureJson(), &loaded);
    // The two epsilon cases expect different messages: a negative value also breaks the \"> 0\"
    // rule, yet is reported by the cuDNN minimum check, so that check has to come first.
    const std::vector<std::pair<std::function<void(nlohmann::json &)>, std::string>> refusals = {
        {[](auto &e) { e["version"] = "1.0.1"; }, "Unsupported version in BatchNormalization::deserialize: 1.0.1"},
        {[](auto &e) { e["layer_type"] = "layer_norm"; },
         "Layer type mismatch in BatchNormalization::deserialize: layer_norm"},
        {[](auto &e) { e["outputs"].push_back(e["outputs"][0]); },
         "BatchNormalization deserialize expected equal numbers of inputs and outputs."},
        {[](auto &e) { e["epsilon"] = 0.0; }, "BatchNormalization epsilon must be > 0."},
        {[](auto &e) { e["epsilon"] = -1e-3; },
         "BatchNormalization epsilon must be >= CUDNN_BN_MIN_EPSILON for cuDNN batch normalization."},
        {[](auto &e) { e["exponential_running_average_factor"] = 1.5; },
         "BatchNormalization exponentialRunningAverageFactor must be in (0, 1]."},
        {[](auto &e) { e["parameters"] = nlohmann::json::array(); },
         "BatchNormalization parameters must be an object keyed by parameter name."},
        {[](auto &e) { e["parameters"]["weights"]["name"] = "biases"; },
         "BatchNormalization parameter key/name mismatch for 'weights'."},
        {[](auto &e) { e["parameters"].erase("running_mean"); },
         "BatchNormalization deserialize did not find required parameter 'running_mean'."},
        {[](auto &e) { e["parameters"]["running_mean"]["shape"] = {kBatchNormalizationChannels + 1}; },
         "BatchNormalization parameter 'running_mean' must be fp32 of dimensions [C]."},
        {[](auto &e) {
             // The copy is renamed to match its key. Otherwise the key/name mismatch check would
             // refuse it, and the rule of exactly four parameters would not be reached.
             e["parameters"]["extra"] = e["parameters"]["weights"];
             e["parameters"]["extra"]["name"] = "extra";
         },
         "BatchNormalization deserialize expected exactly weights, biases, running_mean, and running_variance "
         "parameters."},
    };
    for (const auto &[edit, message] : refusals) {
        nlohmann::json bad = j;
        edit(bad);
        // A refusal must leave no half-built layer behind, which matters here because all cases
        // and the final good load share this network.
        const size_t count = loaded.getLayers().size();
        EXPECT_EQ(thrownText([&] { BatchNormalization::deserialize(noArchive, bad, &loaded); }), message);
        EXPECT_EQ(loaded.getLayers().size(), count);
    }
    // The untouched document loads into the same network, which shows that the refusals came from
    // the edits and not from the base document.
    BatchNormalization::deserialize(noArchive, j, &loaded);
    const auto rebuilt = std::dynamic_pointer_cast<BatchNormalization>(loaded.getLayers().back());
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->listParameters(), layer.listParameters());
    EXPECT_EQ(rebuilt->getEpsilon(), 0.0001);
}

// Different salts for the two inputs make swapped outputs visible, as both ports have the same
// shape.
TEST(BatchNormalization, EachOfSeveralInputsReachesItsOwnOutput) {
    PlacementTest::Graph graph;
    const Tensor a = graph.input("a", {kBatchNormalizationChannels, kHeight, kWidth});
    const Tensor b = graph.input("b", {kBatchNormalizationChannels, kHeight, kWidth});
    const BatchNormalization layer = BatchNormalization::Builder().network(graph.network).featureInput(a).featureInput(b).build();
    graph.output("ya", layer.getFeatureOutput(a));
    graph.output("yb", layer.getFeatureOutput(b));
    std::vector<VexaImplementation::Event> events;
    // Placed for inference, so the graph needs no labels, loss or optimizer.
    const std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(kBatch, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    // Inference reads the initial running statistics (mean 0, variance 1): y = x / sqrt(1 + epsilon).
    // Both inputs are connected before either output, and each output is read on its own input's stream.
    const VexaImplementation::Tensor xa = hostBatch(5), xb = hostBatch(6);
    const auto outputs = placed->infer({{"a", xa}, {"b", xb}});
    // The pairs hold pointers, so the host tensors are not copied into the list.
    for (const auto &[name, x] : {std::pair{"ya", &xa}, std::pair{"yb", &xb}}) {
        std::vector<double> expected;
        // Epsilon matters at this tolerance: a value of 2 becomes about 1.9999, a shift of 1e-4
        // where 4e-5 is allowed.
        for (const float v : values(*x))
            expected.push_back(v / std::sqrt(1.0 + 1e-4));
        expectNear(VexaTest::readTensor<float>(outputs.at(name)), expected, name);
    }
    placed->releaseGpuResources();
}
