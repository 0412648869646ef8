// Ragged layer norm and adaptive layer norm trained on emulated GPU 0: a ragged custom layer
// (values times trainable per-channel factors) feeds the norm, a ragged MSE against labels closes
// the network, and plain SGD steps it. The step every parameter takes is its gradient, which must
// agree with central differences of a host model in double; the loss falls over the steps. The
// packed values past the active rows hold huge numbers: nothing of them may reach a gradient.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Utility/AdaptiveLayerNorm.h"
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"

#include "ApiCustomLayer/CustomLayerTestSupport.h"
#include "RaggedNormalizationTestSupport.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

using namespace CustomLayerTest;
using namespace RaggedNormalizationTest;
using Vexa::RaggedTensor;

namespace {

// These tests check training by comparing the placed network with a small model of it on the host.
// Each test builds its network, has place() add the optimizer and find the layers that hold the
// parameters, then fills the Trial with a batch and a hostLoss that repeats the forward pass in
// double. expectTrains drives the Trial: it reads the parameters, submits the batch, and sets the
// reported loss and the first parameter step against hostLoss. kOffsets is shared by the fed
// tensors and the host model, so both see the same partition.
constexpr float kRate = 0.05f;
// Rows of 3, 0, 1 and 2 values: six active of ten.
const std::vector<uint32_t> kOffsets = {0, 3, 3, 4, 6};
// Must equal the last entry of kOffsets: the host model loops over this many value rows, and
// features() puts its huge numbers after them.
constexpr uint64_t kActive = 6;

using Parameters = std::map<std::string, std::vector<double>>;

// Copies every element of values, so there must be no more of them than the dimensions hold; with
// fewer, the rest of the tensor is not written here.
VexaImplementation::Tensor hostFloats(std::vector<uint64_t> dimensions, const std::vector<float> &values) {
    VexaImplementation::Tensor tensor = hostTensor(DataType::FP32, dimensions);
    std::copy(values.begin(), values.end(), tensor.getMemPtr<float>());
    return tensor;
}

// Expects values for the full capacity of 10 rows, not just the active 6, since the packed tensor
// always has the {kCapacity, kChannels} shape.
VexaImplementation::RaggedTensor hostRagged(const std::vector<float> &values) {
    VexaImplementation::Tensor rowOffsets = hostTensor(DataType::UINT32, {kOffsets.size()});
    std::copy(kOffsets.begin(), kOffsets.end(), rowOffsets.getMemPtr<uint32_t>());
    return VexaImplementation::RaggedTensor(hostFloats({kCapacity, kChannels}, values), rowOffsets);
}

// A repeatable wave of amplitude 1, 2, 3 in turn. Different rates and salts keep features, labels
// and context from being copies of one another.
std::vector<float> pattern(uint64_t count, double rate, double salt) {
    std::vector<float> values(count);
    for (uint64_t i = 0; i < count; ++i)
        values[i] = static_cast<float>(std::sin(rate * static_cast<double>(i) + salt) * (1.0 + static_cast<double>(i % 3)));
    return values;
}

/// Packed features whose inactive rows hold huge values, and labels.
std::vector<float> features() {
    std::vector<float> values = pattern(kCapacity * kChannels, 0.83, 0.0);
    // Elements 48 to 79 are overwritten. 3e37 is still finite as a float, but its square overflows
    // to infinity, so an inactive row that leaked into a variance or a squared error would swamp
    // the result.
    for (uint64_t i = kActive * kChannels; i < values.size(); ++i)
        values[i] = 3e37f;
    return values;
}

/// Each active row of `features` times the per-channel `scale`, normalised over its channels.
std::vector<double> normalizedScaledRows(const std::vector<float> &features, const std::vector<double> &scale) {
    // Sized for the 48 active elements only, so the huge inactive features never enter the host
    // model.
    std::vector<double> x(kActive * kChannels);
    for (uint64_t i = 0; i < x.size(); ++i)
        x[i] = features[i] * scale[i % kChannels];
    std::vector<double> y(x.size());
    for (uint64_t v = 0; v < kActive; ++v) {
        double mean = 0.0, variance = 0.0;
        // Each term is divided by the channel count as it is added, so the sum ends as the mean
        // itself; the variance below is built the same way.
        for (uint64_t c = 0; c < kChannels; ++c)
            mean += x[v * kChannels + c] / kChannels;
        for (uint64_t c = 0; c < kChannels; ++c)
            variance += std::pow(x[v * kChannels + c] - mean, 2) / kChannels;
        for (uint64_t c = 0; c < kChannels; ++c)
            y[v * kChannels + c] = (x[v * kChannels + c] - mean) / std::sqrt(variance + 1e-5);
    }
    return y;
}

/// The network's batch MSE: squared errors over the active values, over the examples.
double meanSquaredError(const std::vector<double> &p, const std::vector<float> &labels) {
    // The divisor is the 4 examples, not the 6 active values or the 48 elements, and the empty
    // example counts too. If every error were 0.5, the sum would be 12 and the loss 3.
    double sum = 0.0;
    for (uint64_t i = 0; i < kActive * kChannels; ++i)
        sum += std::pow(p[i] - labels[i], 2);
    return sum / kRows;
}

// Finds the example that owns a packed value, which must be below kActive or the scan would run
// off the end of kOffsets. The <= steps over empty examples: for value 3 it passes offsets 3 and
// 3, stops at 4 and returns 2, not the empty example 1.
uint64_t rowOf(uint64_t value) {
    uint64_t row = 0;
    while (kOffsets[row + 1] <= value)
        ++row;
    return row;
}

/// One trainable network around a ragged norm, placed for training, with the host model it must
/// follow.
struct Trial {
    // The tests assign lambdas that capture their local vectors by reference, so it may be called
    // only while the test body that set it is still running.
    std::function<double(const Parameters &)> hostLoss;
    /// Parameter name -> the implementation layer holding it, once placed.
    std::map<std::string, std::shared_ptr<VexaImplementation::Parameterizable>> holders;
    std::shared_ptr<Vexa::PlacedNetwork> placed;
    // The same batch is submitted at every step, which is what makes the losses of successive
    // steps comparable.
    Batch batch;
};

// Returns a copy widened to double, so a snapshot taken before a step keeps its numbers when the
// step changes the stored parameters.
Parameters read(const Trial &trial) {
    Parameters values;
    for (const auto &[name, holder] : trial.holders) {
        const std::vector<float> stored = VexaTest::readTensor<float>(holder->getParameter(name)->getStorage().value());
        values[name].assign(stored.begin(), stored.end());
    }
    return values;
}

/// One SGD step: each parameter moves by -rate times its gradient, which must match central
/// differences of the host loss; then a few more steps, over which the loss falls.
void expectTrains(Trial &trial) {
    std::vector<float> losses;
    for (int step = 0; step < 5; ++step) {
        // Must be read before the submit: the reported loss belongs to the parameters as they were
        // before this step's update.
        const Parameters before = read(trial);
        Vexa::PlacedNetwork::TensorMap outputs;
        Vexa::PlacedNetwork::EventMap ready;
        // Both waits come before the loss and the updated parameters are read, so neither is
        // looked at while the step is still running.
        trial.placed->submitBatch(0, trial.batch, outputs, ready, false, nullptr, true).synchronize();
        trial.placed->synchronize();
        losses.push_back(outputs.at("loss").getMemPtr<float>()[0]);
        EXPECT_NEAR(losses.back(), trial.hostLoss(before), 1e-4 * std::max(1.0, trial.hostLoss(before))) << "step " << step;
        // The gradient check runs on the first step only, as it costs two host losses per
        // parameter element; later steps check just the loss.
        if (step > 0)
            continue;
        const Parameters after = read(trial);
        for (const auto &[name, values] : before)
            for (size_t i = 0; i < values.size(); ++i) {
                // A fresh copy for each element, so exactly one number differs from the parameters
                // the step started from.
                Parameters shifted = before;
                const double h = 1e-4;
                shifted[name][i] = values[i] + h;
                const double up = trial.hostLoss(shifted);
                // Set from the original value rather than by subtracting 2h, and only after `up`
                // has been computed with the upward shift.
                shifted[name][i] = values[i] - h;
                const double expected = (up - trial.hostLoss(shifted)) / (2 * h);
                // Undoes the SGD update, after = before - kRate * gradient: a move from 1.0 to
                // 0.99 means a gradient of 0.2. This holds only while the optimizer is plain SGD
                // at a constant rate.
                const double applied = (values[i] - after.at(name)[i]) / kRate;
                // The fixed part covers gradients near zero, where float rounding of the stored
                // parameters is divided by the small rate; the other part grows with the gradient.
                // An expected 1.0 allows 0.0022.
                EXPECT_NEAR(applied, expected, 2e-4 + 2e-3 * std::fabs(expected)) << name << "[" << i << "]";
            }
    }
    // Each of the five losses must be strictly below the one before it, so a larger kRate that
    // overshoots would fail here.
    for (size_t step = 1; step < losses.size(); ++step)
        EXPECT_LT(losses[step], losses[step - 1]) << "step " << step;
}

/// A custom layer q = input * factor over `interface` (dense or ragged), the per-channel factor
/// trainable from `start`.
template <typename Interface>
Vexa::CustomLayer scaledBy(Vexa::Network &network, const std::string &input, const std::string &factor, float start,
                           const Interface &interface) {
    // `input` must be the key used inside `interface`, which need not be the network input's name.
    // The output is always called "q", so callers tell these layers apart by object and id, not by
    // output name.
    return Vexa::CustomLayer::Builder()
        .network(network)
        .expression(fromOutputs(Expression::outputs({{"q", in(input) * in(factor)}})))
        .inputNames({input})
        .outputNames({"q"})
        .inputInterface(interface)
        .parameter(constantParameter(factor, {kChannels}, start))
        .build();
}

// Adds the optimizer before placing the network, then maps each parameter name to the placed layer
// behind the given API layer id. The names must be those the layers store their parameters under,
// as read() looks them up by the same key.
void place(Vexa::Network &network, Trial &trial, const std::map<std::string, uint64_t> &holderLayers) {
    Vexa::Sgd::Builder().network(network).initialLearningRate(kRate).build();
    std::vector<VexaImplementation::Event> events;
    trial.placed = network.place(kRows, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    const VexaImplementation::StampedNetwork &stamp = trial.placed->getStampedNetwork(0);
    for (const auto &[name, layerId] : holderLayers) {
        // The cast yields null when the placed layer holds no parameters, which the assertion
        // below reports by parameter name.
        trial.holders[name] =
            std::dynamic_pointer_cast<VexaImplementation::Parameterizable>(stamp.apiLayerToPhysicalLayerShared.at(layerId));
        ASSERT_NE(trial.holders[name], nullptr) << name;
    }
}

}  // namespace

// The factors of the custom layer sit before the norm, so their gradients are right only if the
// norm passes gradients back to its input as well as to its own weights and biases.
TEST(RaggedNormalizationTraining, LayerNormTrainsItsWeightsBiasesAndWhatFeedsIt) {
    Vexa::Network network("ragged_layer_norm_training");
    // The labels are built on x's partition, so predictions and labels line up value by value in
    // the loss.
    const RaggedTensor x = raggedChannels(network, "x"), labels = raggedChannels(network, "y", x);
    const Vexa::CustomLayer scaled = scaledBy(network, "x", "scale", 1.0f, Vexa::CustomLayer::RaggedInterface{{"x", x}});
    const Vexa::LayerNorm norm = Vexa::LayerNorm::Builder().network(network).featureInput(scaled.getRaggedOutput("q", 0)).build();
    const Vexa::MSE mse =
        Vexa::MSE::Builder().network(network).predictions(norm.getRaggedFeatureOutputs().front()).labels(labels).build();
    networkOutput(network, "loss", mse.getLoss());
    Trial trial;
    // Weights and biases both live in the norm, so two names share one layer id; "scale" belongs
    // to the custom layer.
    place(network, trial, {{"scale", scaled.getId()}, {"weights", norm.getId()}, {"biases", norm.getId()}});

    const std::vector<float> xv = features(), yv = pattern(kCapacity * kChannels, 0.37, 1.0);
    trial.batch.insert("x", hostRagged(xv));
    trial.batch.insert("y", hostRagged(yv));
    trial.hostLoss = [&](const Parameters &p) {
        std::vector<double> y = normalizedScaledRows(xv, p.at("scale"));
        for (uint64_t i = 0; i < y.size(); ++i)
            y[i] = y[i] * p.at("weights")[i % kChannels] + p.at("biases")[i % kChannels];
        return meanSquaredError(y, yv);
    };
    const Parameters start = read(trial);
    // Weights of 1 and biases of 0 make the first forward pass the bare normalisation. This has to
    // be checked before expectTrains, which changes them.
    EXPECT_EQ(start.at("weights"), std::vector<double>(kChannels, 1.0));
    EXPECT_EQ(start.at("biases"), std::vector<double>(kChannels, 0.0));
    expectTrains(trial);
}

// Three custom layers feed the norm's three inputs, and the tracked parameters all sit in them, so
// the gradient check covers what the norm sends back through each input.
TEST(RaggedNormalizationTraining, AdaptiveLayerNormTrainsWhatFeedsItsFeatureScaleAndBias) {
    Vexa::Network network("ragged_adaptive_layer_norm_training");
    const RaggedTensor x = raggedChannels(network, "x"), labels = raggedChannels(network, "y", x);
    const Tensor context = networkInput(network, "context", {kChannels});
    const Vexa::CustomLayer scaled = scaledBy(network, "x", "scale", 1.0f, Vexa::CustomLayer::RaggedInterface{{"x", x}});
    // Both layers read the same dense context under the inner name "c", each with its own
    // trainable factor.
    const auto perExample = [&](const std::string &factor, float start) {
        return scaledBy(network, "c", factor, start, Vexa::CustomLayer::Interface{{"c", context}});
    };
    const Vexa::CustomLayer gain = perExample("gain", 1.0f), shift = perExample("shift", 0.5f);
    const Vexa::AdaptiveLayerNorm norm = Vexa::AdaptiveLayerNorm::Builder()
                                             .network(network)
                                             .featureInput(scaled.getRaggedOutput("q", 0))
                                             .scaleInput(gain.getOutput("q"))
                                             .biasInput(shift.getOutput("q"))
                                             .build();
    // The norm's plain output goes back onto the partition of the layer that fed it, so the loss
    // can pair it with the ragged labels.
    const RaggedTensor predictions = scaled.getRaggedOutput("q", 0).withValues(norm.getFeatureOutput().value());
    const Vexa::MSE mse = Vexa::MSE::Builder().network(network).predictions(predictions).labels(labels).build();
    networkOutput(network, "loss", mse.getLoss());
    Trial trial;
    place(network, trial, {{"scale", scaled.getId()}, {"gain", gain.getId()}, {"shift", shift.getId()}});

    const std::vector<float> xv = features(), yv = pattern(kCapacity * kChannels, 0.37, 1.0);
    const std::vector<float> cv = pattern(kRows * kChannels, 0.61, 2.0);
    trial.batch.insert("x", hostRagged(xv));
    trial.batch.insert("y", hostRagged(yv));
    trial.batch.insert("context", hostFloats({kRows, kChannels}, cv));
    trial.hostLoss = [&](const Parameters &p) {
        std::vector<double> y = normalizedScaledRows(xv, p.at("scale"));
        for (uint64_t i = 0; i < y.size(); ++i) {
            // Maps a packed element to its example's context element. For i = 26 the value is 3
            // and the channel 2; rowOf(3) is 2, so the index is 2 * 8 + 2 = 18.
            const uint64_t c = i % kChannels, context = rowOf(i / kChannels) * kChannels + c;
            // The context enters twice, times gain as the scale and times shift as the bias,
            // matching the two layers built by perExample.
            y[i] = y[i] * cv[context] * p.at("gain")[c] + cv[context] * p.at("shift")[c];
        }
        return meanSquaredError(y, yv);
    };
    expectTrains(trial);
}
