// See SeedNetworks.h.
#include "SeedNetworks.h"

#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"

namespace VexaFuzz {

using Vexa::Tensor;
using VexaImplementation::DataType;

namespace {

// Declares a network input and returns its tensor for the next builder to consume. build() also
// registers the layer with the network, so the temporary layer object can be dropped here. The
// value() call throws if the layer has no feature output.
Tensor input(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dimensions,
             DataType type = DataType::FP32) {
    return Vexa::NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions(std::move(dimensions))
        .dataType(type)
        .build()
        .getFeatureOutput()
        .value();
}

// Takes the data type from the tensor itself, so an FP16 result such as the attention output is
// exported as FP16 without each caller repeating the type.
void output(Vexa::Network &network, const std::string &name, const Tensor &tensor) {
    Vexa::NetworkOutput::Builder().network(network).name(name).inputTensor(tensor).dataType(tensor.getDataType()).build();
}

/// x [6] -> FullyConnected(3), optionally batch-normalised, -> cross-entropy "loss".
void classifier(Vexa::Network &network, bool batchNormalized) {
    // The names x, labels and loss are used up here, so a network that calls this must name its
    // further inputs and outputs differently.
    const Tensor x = input(network, "x", {6});
    Tensor logits = Vexa::FullyConnected::Builder()
                        .network(network)
                        .featureInput(x)
                        .numOutputFeatures(3)
                        .hasBias(true)
                        .noActivation()
                        .build()
                        .getFeatureOutput()
                        .value();
    // logits is rebound to the normalised tensor, so the loss below reads whichever tensor came
    // last and needs no branch of its own.
    if (batchNormalized)
        logits = Vexa::BatchNormalization::Builder()
                     .network(network)
                     .featureInput(logits)
                     .build()
                     .getFeatureOutput()
                     .value();
    // The label width has to equal numOutputFeatures above: three logits are compared with three
    // label values.
    const Tensor labels = input(network, "labels", {3});
    output(network, "loss",
           Vexa::CategoricalCrossEntropy::Builder().network(network).predictions(logits).labels(labels).build().getLoss());
}

}  // namespace

void defineDenseNetwork(Vexa::Network &network) {
    classifier(network, true);
    network.setDefaultOptimizer(Vexa::Adam::Builder().alpha(0.01f).build());
}

void defineMixedNetwork(Vexa::Network &network) {
    classifier(network, false);
    // The same tensor serves as query, key and value, which makes this self-attention. Its 64
    // features divide evenly over the 8 heads, 8 for each.
    const Tensor q = input(network, "q", {8, 64}, DataType::FP16);
    output(network, "attended",
           Vexa::Attention::Builder()
               .network(network)
               .queryInput(q)
               .keyInput(q)
               .valueInput(q)
               .numHeads(8)
               .build()
               .getFeatureOutput()
               .value());
    // One channel of 4 x 4 values, which the 2 x 2 window fits exactly twice along each side.
    const Tensor p = input(network, "p", {1, 4, 4});
    output(network, "pooled",
           Vexa::Pooling::Builder()
               .network(network)
               .featureInput(p)
               .type(Vexa::Pooling::Type::MAX)
               .windowHeight(2)
               .windowWidth(2)
               .build()
               .getFeatureOutput()
               .value());
    network.setDefaultOptimizer(Vexa::Sgd::Builder().initialLearningRate(0.1f).build());
}

}  // namespace VexaFuzz
