// Test helper: the small networks the loader tests and the loader fuzz harnesses build, with the
// project's own builders, to save and load.
#pragma once

#include "DeepLearning/Api/Network/Network.h"
#include "NetworkInputs.h"

#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"

namespace VexaTest {

namespace seed_networks {

inline Vexa::Tensor input(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dimensions,
                          VexaImplementation::DataType type = VexaImplementation::DataType::FP32) {
    return networkInput(network, name, std::move(dimensions), type);
}

inline void output(Vexa::Network &network, const std::string &name, const Vexa::Tensor &tensor) {
    Vexa::NetworkOutput::Builder()
        .network(network)
        .name(name)
        .inputTensor(tensor)
        .dataType(tensor.getDataType())
        .build();
}

/// x [6] -> FullyConnected(3) with a bias and no activation: the logits.
inline Vexa::Tensor logitsOfSix(Vexa::Network &network) {
    return Vexa::FullyConnected::Builder()
        .network(network)
        .featureInput(input(network, "x", {6}))
        .numOutputFeatures(3)
        .hasBias(true)
        .noActivation()
        .build()
        .getFeatureOutput()
        .value();
}

/// x [6] -> FullyConnected(3), optionally batch-normalised, -> cross-entropy "loss".
inline void classifier(Vexa::Network &network, bool batchNormalized) {
    Vexa::Tensor logits = logitsOfSix(network);
    if (batchNormalized)
        logits = Vexa::BatchNormalization::Builder()
                     .network(network)
                     .featureInput(logits)
                     .build()
                     .getFeatureOutput()
                     .value();
    const Vexa::Tensor labels = input(network, "labels", {3});
    output(
        network, "loss",
        Vexa::CategoricalCrossEntropy::Builder().network(network).predictions(logits).labels(labels).build().getLoss());
}

}  // namespace seed_networks

/// x [6] -> FullyConnected(3) -> BatchNormalization -> categorical cross-entropy against one-hot
/// labels [3], "loss" out, trained by Adam. Small enough for its trained archive to be a seed.
inline void defineDenseNetwork(Vexa::Network &network) {
    seed_networks::classifier(network, true);
    network.setDefaultOptimizer(Vexa::Adam::Builder().alpha(0.01f).build());
}

/// The dense network's layers without batch normalisation, an attention layer over q [8, 64], a
/// max pooling of p [1, 4, 4] by 2 x 2 and SGD: a definition whose document holds many integers.
inline void defineMixedNetwork(Vexa::Network &network) {
    seed_networks::classifier(network, false);
    const Vexa::Tensor q = seed_networks::input(network, "q", {8, 64}, VexaImplementation::DataType::FP16);
    seed_networks::output(network, "attended",
                          Vexa::Attention::Builder()
                              .network(network)
                              .queryInput(q)
                              .keyInput(q)
                              .valueInput(q)
                              .numHeads(8)
                              .build()
                              .getFeatureOutput()
                              .value());
    const Vexa::Tensor p = seed_networks::input(network, "p", {1, 4, 4});
    seed_networks::output(network, "pooled",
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

}  // namespace VexaTest
