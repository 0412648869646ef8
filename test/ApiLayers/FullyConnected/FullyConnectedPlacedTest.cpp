// Fully connected layers placed on emulated GPU 0: the forward pass and one training step against
// host references in double precision.
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnectedExpression.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/FullyConnected.h"

#include "Placement/PlacementTestLayers.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

using Vexa::FullyConnected;
using Vexa::Tensor;
using VexaImplementation::DataType;

namespace {

// Batch size for the networks here except the classifier's. The host gradients divide by it, so it
// must match the size passed to place().
constexpr uint32_t kBatch = 4;

/// A host fp32 tensor of `dims` filled by a fixed pattern.
VexaImplementation::Tensor hostTensor(std::vector<uint64_t> dims, int salt) {
    // The tensor lives in host memory because the loop below, and hostValues later, go through its
    // raw pointer.
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, dims));
    // The sine keeps values within [-1, 1] with both signs, so a relu sees both of its branches.
    // With salt 1, element 0 is sin(1.0), about 0.84, and element 4 is sin(3.8), about -0.61. A
    // different salt gives a different but repeatable tensor.
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        tensor.getMemPtr<float>()[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i) + salt));
    return tensor;
}

// Reads the memory as float without a type check, so it fits only fp32 tensors on the host; fp16
// ones go through fp16Values.
std::vector<float> hostValues(const VexaImplementation::Tensor &tensor) {
    const float *data = tensor.getMemPtr<float>();
    return std::vector<float>(data, data + tensor.getTotalNumElements());
}

/// One placed x -> FC -> y network; the stamped layer's parameters are reachable.
struct PlacedFc {
    // The graph holds the API network that the tensors below belong to. The members layerId and
    // placed are filled in while the network is placed, and the methods below need both.
    PlacementTest::Graph graph;
    Tensor x, y, labels, rawLoss;
    uint64_t layerId = 0;
    std::shared_ptr<Vexa::PlacedNetwork> placed;

    // Maps the API layer's id to the layer stamped for GPU 0. An unknown id throws from at(),
    // while a layer of another type gives a null pointer.
    std::shared_ptr<VexaImplementation::FullyConnected> physical() const {
        return std::dynamic_pointer_cast<VexaImplementation::FullyConnected>(
            placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(layerId));
    }
    // Copies the parameter's present values to the host. A training step overwrites them on the
    // device, so a test that needs the starting values must call this before run().
    std::vector<float> parameter(const std::string &name) const {
        return VexaTest::readTensor<float>(physical()->getParameter(name)->getStorage().value());
    }
    Vexa::PlacedNetwork::TensorMap run(std::map<std::string, VexaImplementation::Tensor> inputs, bool inference) {
        Vexa::PlacedNetwork::TensorMap outputs;
        Vexa::PlacedNetwork::EventMap ready;
        // Waits for the submitted batch and then for the whole placed network, so outputs and
        // updated parameters are complete on return. That is why the per-output events in `ready`
        // can be dropped.
        placed->submitBatch(0, std::move(inputs), outputs, ready, inference).synchronize();
        placed->synchronize();
        return outputs;
    }
};

/// x [K] -> FullyConnected(N) -> y, placed for training with a loss whose gradient is y itself
/// (the loss 0.5 * y^2 per element) and SGD at rate 0.1.
void place(PlacedFc &fc, uint64_t k, std::function<void(FullyConnected::Builder &)> configure, bool training) {
    fc.x = fc.graph.input("x", {k});
    FullyConnected::Builder builder;
    builder.network(fc.graph.network).featureInput(fc.x);
    // The callback runs when the graph and x exist but the layer is not yet built, so it can still
    // add further inputs to the graph and attach them to the layer.
    configure(builder);
    const FullyConnected layer = builder.build();
    fc.layerId = layer.getId();
    fc.y = layer.getFeatureOutputs().at(0);
    fc.graph.output("y", fc.y);
    if (training) {
        // The labels take the shape of y, and a training run has to feed them along with x, even
        // though their values do not enter the gradient.
        fc.labels = fc.graph.input("labels", fc.y.getDimensions());
        fc.rawLoss = fc.graph.loss(fc.y, fc.labels);
        fc.graph.output("loss", fc.rawLoss);
        Vexa::Sgd::Builder().network(fc.graph.network).initialLearningRate(0.1f).build();
    }
    std::vector<VexaImplementation::Event> events;
    // The last argument asks for an inference-only placement, hence the negation. Work started by
    // placing is reported through the events and awaited below, before anyone reads a parameter or
    // submits a batch.
    fc.placed = fc.graph.network.place(kBatch, events, !training);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
}

/// x W + b for each batch row of `x` [B, K], W [K, N], b [N] (empty: no bias), in double.
std::vector<double> affine(const std::vector<float> &x, const std::vector<float> &w, const std::vector<float> &b,
                           uint64_t k, uint64_t n) {
    // Everything ahead of the last dimension is flattened into rows, so prefix dimensions need no
    // special case: a [4, 3, 8] tensor has 96 values and gives 12 rows with k = 8.
    const uint64_t rows = x.size() / k;
    std::vector<double> y(rows * n);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t j = 0; j < n; ++j) {
            double sum = b.empty() ? 0.0 : b[j];
            // Weights are stored row by row as [K, N]. With n = 7, the weight from input 2 to
            // output 3 is at 2 * 7 + 3 = 17.
            for (uint64_t i = 0; i < k; ++i)
                sum += static_cast<double>(x[r * k + i]) * w[i * n + j];
            y[r * n + j] = sum;
        }
    return y;
}

void expectNear(const std::vector<float> &actual, const std::vector<double> &expected, double relative,
                const std::string &what) {
    // A failed ASSERT leaves only this helper, not the calling test; it keeps the loop from
    // indexing past the shorter vector.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // The tolerance is relative for large values and absolute below 1. At 1e-5, an expected 20 may
    // be off by 2e-4 and an expected 0.01 by 1e-5, so values near zero do not demand impossible
    // precision.
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], relative * std::max(1.0, std::fabs(expected[i]))) << what << " at " << i;
}

}  // namespace

TEST(FullyConnectedPlaced, ForwardIsTheMatrixProductPlusBiasThenTheActivation) {
    struct Case {
        std::string what;
        std::function<void(FullyConnected::Builder &)> configure;
        std::function<double(double)> activation;
        double tolerance = 1e-5;
    };
    const std::vector<Case> cases = {
        {"no activation", [](auto &b) { b.noActivation(); }, [](double v) { return v; }},
        {"relu", [](auto &b) { b.activation(Vexa::Relu::Builder().build()); }, [](double v) { return v > 0 ? v : 0.0; }},
        // The equation compiler moves an exact GELU after a matrix product into the GEMM's GELU
        // epilogue, which evaluates the tanh form: it differs from the erf form by up to about 3e-4.
        {"gelu by default", [](auto &) {}, [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }, 5e-4},
    };
    // K and N differ, so a weight matrix read in transposed order would give different numbers and
    // fail.
    constexpr uint64_t k = 33, n = 7;
    for (const Case &c : cases) {
        PlacedFc fc;
        // The size and bias are common to the cases; the case then adds only its activation, or
        // nothing at all to get the default.
        place(fc, k, [&](FullyConnected::Builder &b) {
            b.numOutputFeatures(n).hasBias(true);
            c.configure(b);
        }, false);
        const VexaImplementation::Tensor x = hostTensor({kBatch, k}, 1);
        const auto outputs = fc.run({{"x", x}}, true);
        // The weights are whatever the placed layer was initialised with, so the reference is
        // built from values read back from the device. An inference run does not change them, so
        // reading them afterwards is fine.
        std::vector<double> expected = affine(hostValues(x), fc.parameter("weights"), fc.parameter("biases"), k, n);
        for (double &v : expected)
            v = c.activation(v);
        expectNear(hostValues(outputs.at("y")), expected, c.tolerance, c.what);
        // The stamped layer's name carries the API layer's id, which links the two.
        EXPECT_EQ(fc.physical()->getName(), "FullyConnected#" + std::to_string(fc.layerId)) << c.what;
    }
}

TEST(FullyConnectedPlaced, OneSgdStepMovesWeightsAndBiasesByTheHostGradient) {
    constexpr uint64_t k = 5, n = 3;
    PlacedFc fc;
    // Without an activation the gradient of y reaches the weights unchanged, so the host update
    // needs no derivative of its own.
    place(fc, k, [](FullyConnected::Builder &b) { b.numOutputFeatures(n).hasBias(true).noActivation(); }, true);
    // Taken before the run, because the step replaces these values on the device.
    const std::vector<float> w0 = fc.parameter("weights"), b0 = fc.parameter("biases");
    const VexaImplementation::Tensor x = hostTensor({kBatch, k}, 2);
    // The labels are arbitrary: this loss has y itself as its gradient, so they appear nowhere in
    // the expected update.
    const auto outputs = fc.run({{"x", x}, {"labels", hostTensor({kBatch, n}, 3)}}, false);
    const std::vector<float> xs = hostValues(x);
    const std::vector<double> y = affine(xs, w0, b0, k, n);
    expectNear(hostValues(outputs.at("y")), y, 1e-5, "the forward reads the weights before the update");

    // dL/dy = y; SGD divides the summed gradient by the batch size.
    const double step = 0.1 / kBatch;
    // The update starts from double copies of the old parameters, so rounding does not build up
    // over the sums. With rate 0.1 and 4 examples the step is 0.025.
    std::vector<double> w1(w0.begin(), w0.end()), b1(b0.begin(), b0.end());
    for (uint64_t r = 0; r < kBatch; ++r)
        for (uint64_t j = 0; j < n; ++j) {
            // Each row adds its share to the same bias. The y used here comes from the old
            // parameters throughout, so changing b1 and w1 inside the loop does not feed back into
            // the gradient.
            b1[j] -= step * y[r * n + j];
            for (uint64_t i = 0; i < k; ++i)
                w1[i * n + j] -= step * xs[r * k + i] * y[r * n + j];
        }
    expectNear(fc.parameter("weights"), w1, 1e-5, "weights");
    expectNear(fc.parameter("biases"), b1, 1e-5, "biases");
}

TEST(FullyConnectedPlaced, ResidualAndEpilogueInputsArriveThroughTheirOwnPorts) {
    constexpr uint64_t k = 6, n = 4;
    const VexaImplementation::Tensor x = hostTensor({kBatch, k}, 4), extra = hostTensor({kBatch, n}, 5);
    {
        PlacedFc fc;
        // The residual input "r" is added to the graph from inside the callback, so it exists
        // before the layer is built and must be fed by name at run time.
        place(fc, k, [&](FullyConnected::Builder &b) {
            b.numOutputFeatures(n).hasBias(true).noActivation().residualInput(fc.graph.input("r", {n}));
        }, false);
        const auto outputs = fc.run({{"x", x}, {"r", extra}}, true);
        std::vector<double> expected = affine(hostValues(x), fc.parameter("weights"), fc.parameter("biases"), k, n);
        // The residual has the output's shape, [4, 4] here, and is added element by element after
        // the bias.
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] += hostValues(extra)[i];
        expectNear(hostValues(outputs.at("y")), expected, 1e-5, "residual");
    }
    {
        // The epilogue reads the activated result: relu(x W) * scale.
        PlacedFc fc;
        const VexaImplementation::Expression primary = VexaImplementation::Expression::input("__fully_connected_epilogue_input");
        place(fc, k, [&](FullyConnected::Builder &b) {
            // No bias is requested in this layer, which is why the reference below passes an empty
            // bias vector to affine.
            b.numOutputFeatures(n)
                .activation(Vexa::Relu::Builder().build())
                .epilogueInput("scale", fc.graph.input("s", {n}))
                .epilogue(primary * VexaImplementation::Expression::input("scale"));
        }, false);
        const auto outputs = fc.run({{"x", x}, {"s", extra}}, true);
        std::vector<double> expected = affine(hostValues(x), fc.parameter("weights"), {}, k, n);
        // The order matters: the negative part is cut first and the scale applied afterwards, so a
        // result can still be negative where the scale is. Scaling first would give other values.
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = std::max(expected[i], 0.0) * hostValues(extra)[i];
        expectNear(hostValues(outputs.at("y")), expected, 1e-5, "epilogue");
    }
}

TEST(FullyConnectedPlaced, PrefixDimensionsAreKeptAndInvalidBatchRowsAreZero) {
    constexpr uint64_t k = 8, n = 4;
    PlacedFc fc;
    // The network is built by hand because place() makes only one-dimensional inputs. Each example
    // here holds 3 rows of k features.
    fc.x = fc.graph.input("x", {3, k});
    const FullyConnected layer = FullyConnected::Builder()
                                     .network(fc.graph.network)
                                     .featureInput(fc.x)
                                     .numOutputFeatures(n)
                                     .hasBias(true)
                                     .preserveInputPrefixDimensions(true)
                                     .noActivation()
                                     .build();
    fc.layerId = layer.getId();
    fc.graph.output("y", layer.getFeatureOutputs().at(0));
    std::vector<VexaImplementation::Event> events;
    fc.placed = fc.graph.network.place(kBatch, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();

    const VexaImplementation::Tensor x = hostTensor({kBatch, 3, k}, 6);
    // Computed once for the full batch, since inference leaves the parameters alone; the loop
    // below only blanks the tail of a copy.
    const std::vector<double> affineRows = affine(hostValues(x), fc.parameter("weights"), fc.parameter("biases"), k, n);
    // The layer keeps its batch-validity mask while the count repeats, so every change of the
    // count, back and forth, must still reach it.
    for (const uint32_t valid : {uint32_t(kBatch - 1), uint32_t(kBatch - 1), uint32_t(kBatch), uint32_t(1), uint32_t(kBatch)}) {
        ::Batch batch({{"x", x}});
        // The batch tensor always has kBatch rows; this count says how many of them, from the
        // front, are real examples.
        batch.setValidExampleCount(valid);
        const auto outputs = fc.placed->infer(batch);
        // The batch dimension comes first, the prefix 3 is kept, and only the last dimension
        // changes from k to n.
        ASSERT_EQ(outputs.at("y").getDimensions(), (std::vector<uint64_t>{kBatch, 3, n}));
        std::vector<double> expected = affineRows;
        // One example covers 3 rows of 4 outputs, or 12 values. With 1 valid example the first 12
        // of the 48 values stay and the other 36 must be exactly zero in the reference, without
        // even the bias.
        std::fill(expected.begin() + valid * 3 * n, expected.end(), 0.0);
        expectNear(hostValues(outputs.at("y")), expected, 1e-5,
                   "rows from " + std::to_string(valid) + " on are invalid: bias included, they are 0");
    }
}

TEST(FullyConnectedPlaced, SwitchingTrainingDropoutSelectsTheVariantWithoutIt) {
    PlacedFc fc;
    place(fc, 6, [](FullyConnected::Builder &b) { b.numOutputFeatures(4).noActivation().outputDropoutProbability(0.5f); }, true);
    ASSERT_TRUE(fc.physical()->hasOutputDropout());
    // With dropout on, the layer trains in variant 0; the switch below must move the already
    // stamped layer to the evaluation variant.
    EXPECT_EQ(fc.physical()->getActiveTrainingExecutionVariant(), 0u);
    fc.placed->setTrainingDropoutEnabled(false);
    EXPECT_FALSE(fc.physical()->isTrainingDropoutEnabled());
    EXPECT_EQ(fc.physical()->getActiveTrainingExecutionVariant(), Vexa::FC_EVALUATION_VARIANT);

    // A layer switched off before placement starts in the variant without dropout.
    PlacedFc off;
    off.x = off.graph.input("x", {6});
    FullyConnected layer =
        FullyConnected::Builder().network(off.graph.network).featureInput(off.x).numOutputFeatures(4).noActivation()
            .outputDropoutProbability(0.5f).build();
    off.layerId = layer.getId();
    off.graph.output("y", layer.getFeatureOutputs().at(0));
    // Set on the API network ahead of place(), whereas the first half of the test switches a
    // network that is already placed.
    off.graph.network.setTrainingDropoutEnabled(false);
    std::vector<VexaImplementation::Event> events;
    off.placed = off.graph.network.place(kBatch, events, true);
    EXPECT_EQ(off.physical()->getActiveTrainingExecutionVariant(), Vexa::FC_EVALUATION_VARIANT);
    EXPECT_FALSE(off.physical()->isTrainingDropoutEnabled());
}

// Two layers in a chain, as in a classifier: the gradient crosses the first layer's fused relu.
TEST(FullyConnectedPlaced, AChainOfTwoLayersTrainsBothAgainstTheHostGradient) {
    constexpr uint64_t k = 6, h = 5, n = 3;
    PlacementTest::Graph graph;
    const Tensor x = graph.input("x", {k});
    const FullyConnected hidden = FullyConnected::Builder()
                                      .network(graph.network)
                                      .featureInput(x)
                                      .numOutputFeatures(h)
                                      .hasBias(true)
                                      .activation(Vexa::Relu::Builder().build())
                                      .build();
    // The top layer reads the hidden layer's activated output, so its input gradient has to travel
    // back through the relu to reach the first weights.
    const FullyConnected top = FullyConnected::Builder()
                                   .network(graph.network)
                                   .featureInput(hidden.getFeatureOutputs().at(0))
                                   .numOutputFeatures(n)
                                   .hasBias(true)
                                   .noActivation()
                                   .build();
    const Tensor y = top.getFeatureOutputs().at(0);
    graph.output("y", y);
    graph.output("loss", graph.loss(y, graph.input("labels", {n})));
    Vexa::Sgd::Builder().network(graph.network).initialLearningRate(0.1f).build();
    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(kBatch, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    // Does the work of PlacedFc::parameter, but takes the layer's id because two layers are
    // involved.
    const auto parameter = [&](uint64_t id, const std::string &name) {
        auto layer = std::dynamic_pointer_cast<VexaImplementation::FullyConnected>(
            placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(id));
        return VexaTest::readTensor<float>(layer->getParameter(name)->getStorage().value());
    };
    // All four parameters are saved before the step, both as the start of the update and because
    // the backward pass must use the old top weights.
    const std::vector<float> w1 = parameter(hidden.getId(), "weights"), b1 = parameter(hidden.getId(), "biases");
    const std::vector<float> w2 = parameter(top.getId(), "weights"), b2 = parameter(top.getId(), "biases");

    const VexaImplementation::Tensor input = hostTensor({kBatch, k}, 7);
    Vexa::PlacedNetwork::TensorMap outputs;
    Vexa::PlacedNetwork::EventMap ready;
    placed->submitBatch(0, {{"x", input}, {"labels", hostTensor({kBatch, n}, 8)}}, outputs, ready, false).synchronize();
    placed->synchronize();

    const std::vector<float> xs = hostValues(input);
    // The values before the relu are kept apart from the activated ones: their sign decides later
    // which units pass a gradient.
    const std::vector<double> z = affine(xs, w1, b1, k, h);
    std::vector<float> a(z.size());
    // Narrowed to float because affine takes its input as float, as the device does for an fp32
    // layer.
    for (size_t i = 0; i < z.size(); ++i)
        a[i] = static_cast<float>(std::max(z[i], 0.0));
    const std::vector<double> out = affine(a, w2, b2, h, n);
    expectNear(hostValues(outputs.at("y")), out, 1e-5, "forward");

    const double step = 0.1 / kBatch;
    // The updated parameters go into separate vectors, so w1 and w2 stay readable with their old
    // values during the whole loop.
    std::vector<double> w1n(w1.begin(), w1.end()), b1n(b1.begin(), b1.end()), w2n(w2.begin(), w2.end()),
        b2n(b2.begin(), b2.end());
    for (uint64_t r = 0; r < kBatch; ++r) {
        for (uint64_t j = 0; j < n; ++j) {
            b2n[j] -= step * out[r * n + j];
            for (uint64_t i = 0; i < h; ++i)
                w2n[i * n + j] -= step * a[r * h + i] * out[r * n + j];
        }
        for (uint64_t i = 0; i < h; ++i) {
            // Gradient at hidden unit i for this example, gathered from every output through the
            // old w2. Using w2n instead would mix the update into the backward pass.
            double dz = 0.0;
            for (uint64_t j = 0; j < n; ++j)
                dz += out[r * n + j] * w2[i * n + j];
            // The relu passes nothing where its input was not positive, so such a unit leaves its
            // bias and incoming weights unchanged for this example.
            if (z[r * h + i] <= 0.0)
                dz = 0.0;
            b1n[i] -= step * dz;
            // The first weights are laid out as [K, H], so input q of unit i is at q * h + i: with
            // h = 5, input 2 of unit 3 is at 13.
            for (uint64_t q = 0; q < k; ++q)
                w1n[q * h + i] -= step * xs[r * k + q] * dz;
        }
    }
    expectNear(parameter(top.getId(), "weights"), w2n, 1e-5, "top weights");
    expectNear(parameter(top.getId(), "biases"), b2n, 1e-5, "top biases");
    expectNear(parameter(hidden.getId(), "weights"), w1n, 1e-5, "hidden weights");
    expectNear(parameter(hidden.getId(), "biases"), b1n, 1e-5, "hidden biases");
}

// The classifier of the examples: {784} -> FC 128 relu -> FC 10 -> categorical cross entropy. On one
// fixed batch the loss must fall steadily as SGD memorises it.
TEST(FullyConnectedPlaced, AClassifierOfTwoLayersLowersItsCrossEntropy) {
    constexpr uint32_t batch = 8;
    PlacementTest::Graph graph;
    const Tensor x = graph.input("x", {784});
    const Tensor labels = graph.input("labels", {10});
    const FullyConnected hidden = FullyConnected::Builder()
                                      .network(graph.network)
                                      .featureInput(x)
                                      .numOutputFeatures(128)
                                      .hasBias(true)
                                      .activation(Vexa::Relu::Builder().build())
                                      .build();
    const FullyConnected logits = FullyConnected::Builder()
                                      .network(graph.network)
                                      .featureInput(hidden.getFeatureOutputs().at(0))
                                      .numOutputFeatures(10)
                                      .hasBias(true)
                                      .noActivation()
                                      .build();
    // The top layer has no activation, so the loss receives its raw outputs as predictions.
    const Vexa::CategoricalCrossEntropy loss = Vexa::CategoricalCrossEntropy::Builder()
                                                   .network(graph.network)
                                                   .predictions(logits.getFeatureOutputs().at(0))
                                                   .labels(labels)
                                                   .build();
    graph.output("loss", loss.getLoss());
    Vexa::Sgd::Builder().network(graph.network).initialLearningRate(0.01f).build();
    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(batch, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();

    const VexaImplementation::Tensor inputs = hostTensor({batch, 784}, 9);
    // The helper serves only to allocate the tensor; the loop below overwrites its whole pattern
    // with ones and zeros.
    VexaImplementation::Tensor oneHot = hostTensor({batch, 10}, 0);
    // Row r belongs to class 3r mod 10, so the eight rows get classes 0, 3, 6, 9, 2, 5, 8 and 1.
    // No two examples share a class, and each row holds a single 1.
    for (uint32_t r = 0; r < batch; ++r)
        for (uint32_t c = 0; c < 10; ++c)
            oneHot.getMemPtr<float>()[r * 10 + c] = c == (r * 3) % 10 ? 1.0f : 0.0f;
    std::vector<float> losses;
    // The same batch is fed in every step, so a falling loss shows memorising, not generalising.
    // The forward pass reads the weights before the update, so the first entry is the loss of the
    // untrained network.
    for (int step = 0; step < 30; ++step) {
        Vexa::PlacedNetwork::TensorMap outputs;
        Vexa::PlacedNetwork::EventMap ready;
        placed->submitBatch(0, {{"x", inputs}, {"labels", oneHot}}, outputs, ready, false).synchronize();
        placed->synchronize();
        const std::vector<float> values = hostValues(outputs.at("loss"));
        // Averages however many values the loss output holds, so the curve does not depend on its
        // shape.
        double mean = 0.0;
        for (const float value : values)
            mean += value / values.size();
        losses.push_back(static_cast<float>(mean));
    }
    ASSERT_TRUE(std::isfinite(losses.front()));
    // An even guess among ten classes costs ln 10, about 2.3; the bound of 1.0 leaves room for
    // random starting weights while still showing there is something to learn.
    EXPECT_GT(losses.front(), 1.0f) << "ten classes start near ln 10";
    EXPECT_LT(losses.back(), 0.4f * losses.front()) << "first " << losses.front() << ", last " << losses.back();
    // Compares steps five apart, 5 with 0 up to 25 with 20, so a small rise between neighbouring
    // steps is tolerated. The last step, 29, is covered only by the bound above.
    for (size_t i = 5; i < losses.size(); i += 5)
        EXPECT_LT(losses[i], losses[i - 5]) << "step " << i;
}

namespace {

VexaImplementation::Tensor toFp16(const VexaImplementation::Tensor &tensor) {
    // The copy takes the source's placement, and the loop reads and writes raw pointers, so the
    // source must be an fp32 tensor in host memory.
    VexaImplementation::Tensor half16(tensor.getPlacement(),
                                      VexaImplementation::TensorDescriptor(DataType::FP16, tensor.getDimensions()));
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        half16.getMemPtr<half>()[i] = __float2half(tensor.getMemPtr<float>()[i]);
    return half16;
}

// The fp16 counterpart of hostValues. Widening to float is exact, so no further rounding is added
// here.
std::vector<float> fp16Values(const VexaImplementation::Tensor &tensor) {
    std::vector<float> values;
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        values.push_back(__half2float(tensor.getMemPtr<half>()[i]));
    return values;
}

}  // namespace

// An fp16 layer over [B, T, D] with the prefix kept, trained by mean squared error whose batch loss
// is reported in fp32: the fp16 loss reaches the output through a type conversion, which must not
// take the loss's leading 1 for the batch's examples. One step moves the parameters by the host
// gradient of every token.
TEST(FullyConnectedPlaced, AnFp16LayerKeepingItsPrefixTrainsWithAnFp32ReportedLoss) {
    constexpr uint64_t t = 3, k = 8, n = 4;
    PlacementTest::Graph graph;
    // Makes fp16 inputs, so that the layer and the loss both compute in fp16.
    auto input = [&](const std::string &name, std::vector<uint64_t> dimensions) {
        return Vexa::NetworkInput::Builder().network(graph.network).name(name).dimensions(dimensions).dataType(DataType::FP16)
            .build().getFeatureOutput().value();
    };
    const FullyConnected layer = FullyConnected::Builder()
                                     .network(graph.network)
                                     .featureInput(input("x", {t, k}))
                                     .numOutputFeatures(n)
                                     .hasBias(true)
                                     .noActivation()
                                     .preserveInputPrefixDimensions(true)
                                     .build();
    const Tensor y = layer.getFeatureOutputs().at(0);
    const Vexa::MSE loss = Vexa::MSE::Builder().network(graph.network).predictions(y).labels(input("labels", {t, n})).build();
    // A precondition of the test: if the loss were already fp32, no type conversion would lie
    // between it and the reported output.
    ASSERT_EQ(loss.getLoss().getDataType(), DataType::FP16);
    graph.output("loss", loss.getLoss());
    // y is requested explicitly in fp16 so that the test can read it back with fp16Values, while
    // the loss output is reported in fp32.
    Vexa::NetworkOutput::Builder().network(graph.network).name("y").inputTensor(y).dataType(DataType::FP16).build();
    Vexa::Sgd::Builder().network(graph.network).initialLearningRate(0.1f).build();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(kBatch, events, false);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    const auto physical = std::dynamic_pointer_cast<VexaImplementation::FullyConnected>(
        placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(layer.getId()));
    // The parameters are stored in fp16 as well, so they are read as half and widened for the host
    // arithmetic.
    auto parameter = [&](const std::string &name) {
        std::vector<float> values;
        for (const half value : VexaTest::readTensor<half>(physical->getParameter(name)->getStorage().value()))
            values.push_back(__half2float(value));
        return values;
    };
    const std::vector<float> w0 = parameter("weights"), b0 = parameter("biases");
    // The inputs are rounded to fp16 before the run, and the reference below reads these rounded
    // values back, so input rounding does not count as an error of the layer.
    const VexaImplementation::Tensor x = toFp16(hostTensor({kBatch, t, k}, 1)), labels = toFp16(hostTensor({kBatch, t, n}, 2));
    Vexa::PlacedNetwork::TensorMap outputs;
    Vexa::PlacedNetwork::EventMap ready;
    placed->submitBatch(0, {{"x", x}, {"labels", labels}}, outputs, ready, false).synchronize();
    placed->synchronize();

    const std::vector<float> xs = fp16Values(x), ls = fp16Values(labels);
    // The tokens of all examples count as rows, so 4 examples of 3 tokens give 12 rows sharing the
    // same weights and bias.
    const std::vector<double> expected = affine(xs, w0, b0, k, n);
    // The tolerance is a thousand times wider than in the fp32 tests, because fp16 keeps only 11
    // significant bits, about three decimal digits.
    expectNear(fp16Values(outputs.at("y")), expected, 1e-2, "forward");
    double squares = 0.0;
    for (size_t i = 0; i < expected.size(); ++i)
        squares += (expected[i] - ls[i]) * (expected[i] - ls[i]);
    ASSERT_EQ(outputs.at("loss").getDataType(), DataType::FP32);
    // The sum runs over 4 * 3 * 4 = 48 squares but is divided by 4, the number of examples.
    // Dividing by the 48 elements, or by a leading dimension of 1, would give a clearly different
    // value.
    EXPECT_NEAR(outputs.at("loss").getMemPtr<float>()[0], squares / kBatch, 1e-2 * squares / kBatch)
        << "the batch loss is the summed squares over the batch's examples";

    // dL/dy = 2 (y - labels); SGD divides the summed gradient by the batch size.
    const double step = 0.1 / kBatch;
    std::vector<double> w1(w0.begin(), w0.end()), b1(b0.begin(), b0.end());
    // Every token adds to the gradient, yet the step is still divided by the 4 examples and not by
    // the 12 rows, which leaves it at 0.025.
    for (uint64_t r = 0; r < kBatch * t; ++r)
        for (uint64_t j = 0; j < n; ++j) {
            // The labels do matter here, unlike in the fp32 training tests: the factor 2 comes
            // from differentiating the square, with no further scaling per element.
            const double dy = 2.0 * (expected[r * n + j] - ls[r * n + j]);
            b1[j] -= step * dy;
            for (uint64_t i = 0; i < k; ++i)
                w1[i * n + j] -= step * xs[r * k + i] * dy;
        }
    expectNear(parameter("weights"), w1, 1e-2, "weights");
    expectNear(parameter("biases"), b1, 1e-2, "biases");
}
