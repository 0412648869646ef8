// An fp16 stack of layer norm, RMS norm and two fully connected layers placed on emulated GPU 0:
// within fp16 tolerance of a host reference in double, and a saved and reloaded copy predicts
// exactly what the original does; the same with a causal rotary attention and its residual between
// the two norms.
#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

#include "Placement/PlacementTestLayers.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

using Vexa::Tensor;
using VexaImplementation::DataType;

namespace {

// The batch size is fixed when the network is placed, so placeForInference and the first dimension
// of the input tensors must use this same value.
constexpr uint32_t kNormalizedStackBatch = 4;
// With these sizes an input is [4, 3, 32]; the first dense layer sees 3 * 32 = 96 values per
// example and gives 48, and the second gives 32, so y holds 4 * 32 = 128 values.
constexpr uint64_t kNormalizedStackRows = 3, kFeatures = 32, kHidden = 48;

// Widens a tensor to double for the host arithmetic. Only FP16 is told apart; every other type is
// read as float, so a tensor of any other element type must not be passed in.
std::vector<double> asDoubles(const VexaImplementation::Tensor &tensor) {
    std::vector<double> values;
    if (tensor.getDataType() == DataType::FP16) {
        // The copy reinterprets the 16 bits as a half instead of converting the integer: the word
        // 0x3C00 becomes 1.0, not 15360.
        for (const uint16_t word : VexaTest::readTensor<uint16_t>(tensor)) {
            __half half;
            std::memcpy(&half, &word, 2);
            values.push_back(__half2float(half));
        }
    } else {
        for (const float value : VexaTest::readTensor<float>(tensor))
            values.push_back(value);
    }
    return values;
}

// Rounds to the nearest fp16 with ties to even, then widens again, so the reference carries the
// same kind of rounding as the layers. Near 2048 the fp16 step is 2, so 2049 becomes 2048.
double toHalf(double value) { return __half2float(__float2half_rn(static_cast<float>(value))); }

/// Every row of `features` values normalised (centred first for the layer norm), rounded to fp16.
std::vector<double> normalizeRows(const std::vector<double> &x, bool centre) {
    // The length of x must be a multiple of kFeatures, because the inner loops read whole rows.
    std::vector<double> y(x.size());
    for (size_t start = 0; start < x.size(); start += kFeatures) {
        double mean = 0.0, squares = 0.0;
        for (uint64_t f = 0; f < kFeatures; ++f)
            mean += x[start + f];
        // Without centring the mean stays 0 and the sum below is of the raw squares, which turns
        // the same code into an RMS norm. A row alternating 1 and 3 gives about -1 and 1 when
        // centred (mean 2, variance 1), and about 0.447 and 1.342 when not (mean square 5).
        mean = centre ? mean / kFeatures : 0.0;
        for (uint64_t f = 0; f < kFeatures; ++f)
            squares += std::pow(x[start + f] - mean, 2);
        // The epsilon sits inside the root, so an all-zero row gives 0 and not NaN. It has to
        // equal the default of both norm layers, since Stack::build sets none. No scale or bias is
        // applied here, so the match also needs norm parameters that leave values unchanged.
        const double rstd = 1.0 / std::sqrt(squares / kFeatures + 1e-5);
        for (uint64_t f = 0; f < kFeatures; ++f)
            y[start + f] = toHalf((x[start + f] - mean) * rstd);
    }
    return y;
}

/// x [rows, k] W [k, n] + b, then the activation, rounded to fp16.
std::vector<double> dense(const std::vector<double> &x, const std::vector<double> &w, const std::vector<double> &b,
                          uint64_t k, uint64_t n, bool gelu) {
    // The row count follows from k, so flattening needs no reshape: 4 * 3 * 32 = 384 values with k
    // = 96 are 4 rows, and y gets 4 * 48 = 192 values.
    std::vector<double> y(x.size() / k * n);
    for (size_t r = 0; r < x.size() / k; ++r)
        for (uint64_t j = 0; j < n; ++j) {
            // The sum starts from the bias of output j; the weights are laid out with the input
            // index first, so input i's weight for output j is at i * n + j.
            double sum = b[j];
            for (uint64_t i = 0; i < k; ++i)
                sum += x[r * k + i] * w[i * n + j];
            // This is the exact, erf-based GELU: a sum of 1 gives 0.5 * 1 * (1 + 0.6827) = 0.8413.
            // Only the final value is rounded to fp16; the sum itself stays in double.
            y[r * n + j] = toHalf(gelu ? 0.5 * sum * (1.0 + std::erf(sum / std::sqrt(2.0))) : sum);
        }
    return y;
}

// Keeps the ids of the dense layers next to the graph, because the reference takes their weights
// from the placed network and not from fixed values.
struct Stack {
    PlacementTest::Graph graph;
    uint64_t firstDense = 0, secondDense = 0;

    void build() {
        // The cast comes first so that both norms and the dense layers work on fp16, while callers
        // feed FP32.
        const Tensor x = Vexa::TypeConverter::Builder()
                             .network(graph.network)
                             .featureInput(graph.input("x", {kNormalizedStackRows, kFeatures}))
                             .newDataType(DataType::FP16)
                             .build()
                             .getFeatureOutput()
                             .value();
        // Neither norm is given a shape or an epsilon; normalizeRows relies on their defaults, the
        // last dimension (32 values) and 1e-5.
        const Tensor normalized = Vexa::LayerNorm::Builder().network(graph.network).featureInput(x).build().getFeatureOutputs().front();
        const Tensor scaled = Vexa::RMSNorm::Builder().network(graph.network).featureInput(normalized).build().getFeatureOutputs().front();
        // No activation is chosen here, so the layer uses its default, which the reference takes
        // to be GELU.
        const Vexa::FullyConnected hidden = Vexa::FullyConnected::Builder().network(graph.network).featureInput(scaled)
                                                .numOutputFeatures(kHidden).hasBias(true).build();
        const Vexa::FullyConnected output = Vexa::FullyConnected::Builder().network(graph.network)
                                                .featureInput(hidden.getFeatureOutputs().front())
                                                .numOutputFeatures(kFeatures).hasBias(true).noActivation().build();
        // After placement these ids are the keys by which parameter() finds the physical layers.
        firstDense = hidden.getId();
        secondDense = output.getId();
        graph.output("y", output.getFeatureOutputs().front());
    }
};

// Places for inference only and waits for each event that placement hands back, so the caller can
// run or read the network at once.
std::shared_ptr<Vexa::PlacedNetwork> placeForInference(Vexa::Network &network) {
    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(kNormalizedStackBatch, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    return placed;
}

// Reads a parameter of the copy on the first stamped network. An unknown id makes at() throw; the
// id must belong to a trainable layer, because the cast result is used directly.
std::vector<double> parameter(Vexa::PlacedNetwork &placed, uint64_t layerId, const std::string &name) {
    const auto layer = std::dynamic_pointer_cast<VexaImplementation::TrainableLayer>(
        placed.getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(layerId));
    return asDoubles(layer->getParameter(name)->getStorage().value());
}

}  // namespace

// Runs in two halves: the prediction y is first compared with the host reference, then used itself
// as the expected value for the reloaded network.
TEST(NormalizedStack, Fp16LayersMatchTheHostAndSurviveAReload) {
    Stack stack;
    stack.build();
    const std::shared_ptr<Vexa::PlacedNetwork> placed = placeForInference(stack.graph.network);
    VexaImplementation::Tensor x(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(DataType::FP32, {kNormalizedStackBatch, kNormalizedStackRows, kFeatures}));
    // A fixed formula gives both networks and the reference the same input. Signs vary and the
    // factor cycles through 1, 2 and 3, so values stay within -3 and 3; element 2 is sin(0.74) *
    // 3, about 2.02.
    for (uint64_t i = 0; i < x.getTotalNumElements(); ++i)
        x.getMemPtr<float>()[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * (1 + i % 3));
    const std::vector<float> y = VexaTest::readTensor<float>(placed->infer({{"x", x}}).at("y"));

    // The reference starts by rounding the input to fp16, as the type converter does, and then
    // follows the layers in graph order.
    std::vector<double> reference;
    for (uint64_t i = 0; i < x.getTotalNumElements(); ++i)
        reference.push_back(toHalf(x.getMemPtr<float>()[i]));
    // The inner call is the layer norm and the outer one the RMS norm; swapping the flags would
    // describe a different stack.
    reference = normalizeRows(normalizeRows(reference, true), false);
    // The first fully connected layer reads each example's [rows, features] flattened.
    reference = dense(reference, parameter(*placed, stack.firstDense, "weights"),
                      parameter(*placed, stack.firstDense, "biases"), kNormalizedStackRows * kFeatures, kHidden, true);
    reference = dense(reference, parameter(*placed, stack.secondDense, "weights"),
                      parameter(*placed, stack.secondDense, "biases"), kHidden, kFeatures, false);
    // The loop below indexes both vectors by the size of y, so a mismatch has to end the test
    // here.
    ASSERT_EQ(y.size(), reference.size());
    // The tolerance is 0.02 for references up to 1 in size and 2% beyond that: a reference of 5
    // allows 0.1.
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_NEAR(y[i], reference[i], 2e-2 * std::max(1.0, std::fabs(reference[i]))) << i;

    // The process id keeps test processes running at the same time out of each other's directory;
    // the removal below clears leftovers from an earlier process with the same id.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa-normalized-stack-" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    // Saving comes before the release, while the placed network still holds its parameters. The
    // release in turn comes before the second placement, so the two copies do not hold GPU
    // resources together.
    placed->save(directory.string(), true, false);
    placed->releaseGpuResources();
    Vexa::Network loaded(stack.graph.network.getNetworkName());
    loaded.load(directory.string());
    const std::shared_ptr<Vexa::PlacedNetwork> reloaded = placeForInference(loaded);
    // The directory is removed only after placement, so the files exist for as long as the loaded
    // network is being set up.
    std::filesystem::remove_all(directory);
    // Equality is exact here, without a tolerance: the same weights and input must give the same
    // floats.
    EXPECT_EQ(VexaTest::readTensor<float>(reloaded->infer({{"x", x}}).at("y")), y);
    reloaded->releaseGpuResources();
}

// There is no host reference for attention, so this test checks the output's size and finiteness,
// and then that a reloaded copy repeats it exactly.
TEST(NormalizedStack, AttentionBetweenTheNormsRunsAndSurvivesAReload) {
    // kModel equals 4 heads of 16, and it is also the attention's output width, which gives the
    // output the [16, 64] shape of the residual x.
    constexpr uint64_t kSequence = 16, kModel = 64;
    PlacementTest::Graph graph;
    const Tensor x = Vexa::TypeConverter::Builder().network(graph.network).featureInput(graph.input("x", {kSequence, kModel}))
                         .newDataType(DataType::FP16).build().getFeatureOutput().value();
    const Tensor normalized = Vexa::LayerNorm::Builder().network(graph.network).featureInput(x).build().getFeatureOutputs().front();
    // One tensor serves as query, key and value, which makes this self-attention. The residual is
    // x from before the layer norm, not the normalised tensor.
    const Vexa::Attention attention = Vexa::Attention::Builder()
                                          .network(graph.network)
                                          .queryInput(normalized)
                                          .keyInput(normalized)
                                          .valueInput(normalized)
                                          .numHeads(4)
                                          .headDim(16)
                                          .outputFeatures(kModel)
                                          .causal(true)
                                          .useRope(true)
                                          .residualInput(x)
                                          .build();
    const Tensor scaled = Vexa::RMSNorm::Builder().network(graph.network).featureInput(attention.getFeatureOutputs().front())
                              .build().getFeatureOutputs().front();
    // The layer takes each example's whole [16, 64] block, 1024 values, so the sequence dimension
    // is gone from here on.
    const Vexa::FullyConnected hidden =
        Vexa::FullyConnected::Builder().network(graph.network).featureInput(scaled).numOutputFeatures(kHidden).hasBias(true).build();
    const Vexa::FullyConnected output = Vexa::FullyConnected::Builder().network(graph.network)
                                            .featureInput(hidden.getFeatureOutputs().front())
                                            .numOutputFeatures(kModel).hasBias(true).noActivation().build();
    graph.output("y", output.getFeatureOutputs().front());
    const std::shared_ptr<Vexa::PlacedNetwork> placed = placeForInference(graph.network);

    VexaImplementation::Tensor input(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(DataType::FP32, {kNormalizedStackBatch, kSequence, kModel}));
    for (uint64_t i = 0; i < input.getTotalNumElements(); ++i)
        input.getMemPtr<float>()[i] = static_cast<float>(std::cos(0.21 * static_cast<double>(i)) * (1 + i % 5));
    const std::vector<float> y = VexaTest::readTensor<float>(placed->infer({{"x", input}}).at("y"));
    // One vector of 64 per example: 4 * 64 = 256 values, with no factor of 16 for the sequence.
    ASSERT_EQ(y.size(), kNormalizedStackBatch * kModel);
    // The finiteness check also supports the comparison at the end, since a NaN never equals
    // itself and would fail there without showing why.
    for (const float value : y)
        ASSERT_TRUE(std::isfinite(value));

    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa-normalized-attention-" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    // As in the test above, save, release, load and place must run in this order.
    placed->save(directory.string(), true, false);
    placed->releaseGpuResources();
    Vexa::Network loaded(graph.network.getNetworkName());
    loaded.load(directory.string());
    const std::shared_ptr<Vexa::PlacedNetwork> reloaded = placeForInference(loaded);
    std::filesystem::remove_all(directory);
    EXPECT_EQ(VexaTest::readTensor<float>(reloaded->infer({{"x", input}}).at("y")), y);
    reloaded->releaseGpuResources();
}
