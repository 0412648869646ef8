// Integer fields of saved network documents read through Network::load: a fraction, a negative
// number for an unsigned field, a value beyond the field's type or a non-number is refused with a
// sentence naming the document, the field and the value, instead of being truncated or wrapped.
#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"

#include "Support/ArchiveRewrite.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <unistd.h>

using nlohmann::json;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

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

/// x [6] -> FullyConnected(3) -> categorical cross-entropy against one-hot labels, trained by SGD;
/// an attention layer over q [8, 64]; a max pooling of p [1, 4, 4] by 2 x 2.
void defineNetwork(Vexa::Network &network) {
    const Tensor x = input(network, "x", {6});
    const Tensor logits = Vexa::FullyConnected::Builder()
                              .network(network)
                              .featureInput(x)
                              .numOutputFeatures(3)
                              .hasBias(true)
                              .noActivation()
                              .build()
                              .getFeatureOutput()
                              .value();
    const Tensor labels = input(network, "labels", {3});
    const Tensor loss = Vexa::CategoricalCrossEntropy::Builder()
                            .network(network)
                            .predictions(logits)
                            .labels(labels)
                            .build()
                            .getLoss();
    Vexa::NetworkOutput::Builder().network(network).name("loss").inputTensor(loss).dataType(DataType::FP32).build();
    const Tensor q = input(network, "q", {8, 64}, DataType::FP16);
    const Tensor attended = Vexa::Attention::Builder()
                                .network(network)
                                .queryInput(q)
                                .keyInput(q)
                                .valueInput(q)
                                .numHeads(8)
                                .build()
                                .getFeatureOutput()
                                .value();
    Vexa::NetworkOutput::Builder().network(network).name("a").inputTensor(attended).dataType(DataType::FP16).build();
    const Tensor p = input(network, "p", {1, 4, 4});
    const Tensor pooled = Vexa::Pooling::Builder()
                              .network(network)
                              .featureInput(p)
                              .type(Vexa::Pooling::Type::MAX)
                              .windowHeight(2)
                              .windowWidth(2)
                              .build()
                              .getFeatureOutput()
                              .value();
    Vexa::NetworkOutput::Builder().network(network).name("pooled").inputTensor(pooled).dataType(DataType::FP32).build();
    network.setDefaultOptimizer(Vexa::Sgd::Builder().initialLearningRate(0.1f).build());
}

/// The first layer entry whose "layer_type" is `type`.
json &layerOfType(json &model, const std::string &type) {
    for (json &layer : model.at("layers"))
        if (layer.value("layer_type", "") == type)
            return layer;
    throw std::runtime_error("no saved layer of type " + type);
}

struct Case {
    std::string what;
    std::function<void(json &)> edit;
    std::string message;
};

}  // namespace

TEST(SavedIntegerFields, BadIntegersAreRefusedNamingDocumentFieldAndValue) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa_saved_integers_" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    Vexa::Network original("net");
    defineNetwork(original);
    original.save(directory.string(), true);
    {
        Vexa::Network loaded("net");
        ASSERT_NO_THROW(loaded.load(directory.string()));
    }
    const std::string u32 = " must be an unsigned integer of at most 32 bits, got ";
    const std::string u64 = " must be an unsigned integer of at most 64 bits, got ";
    const std::vector<Case> cases = {
        {"fraction", [](json &m) { layerOfType(m, "fully_connected")["num_output_features"] = 2.5; },
         "Saved FullyConnected layer document field 'num_output_features'" + u32 + "2.5."},
        {"beyond 32 bits", [](json &m) { layerOfType(m, "fully_connected")["num_output_features"] = 4294967297ull; },
         "Saved FullyConnected layer document field 'num_output_features'" + u32 + "4294967297."},
        {"negative class count", [](json &m) { layerOfType(m, "categorical_cross_entropy")["num_classes"] = -1; },
         "Saved CategoricalCrossEntropy loss document field 'num_classes'" + u32 + "-1."},
        {"negative head size", [](json &m) { layerOfType(m, "attention")["head_dim"] = -1; },
         "Saved Attention layer document field 'head_dim'" + u32 + "-1."},
        {"fractional window", [](json &m) { layerOfType(m, "pooling")["window_height"] = 2.5; },
         "Saved Pooling layer document field 'window_height'" + u32 + "2.5."},
        {"string window", [](json &m) { layerOfType(m, "pooling")["window_width"] = "2"; },
         "Saved Pooling layer document field 'window_width'" + u32 + "\"2\"."},
        {"negative epoch", [](json &m) { m.at("default_optimizer")["epoch"] = -1; },
         "Saved optimizer document field 'epoch'" + u64 + "-1."},
        {"negative parameter shape",
         [](json &m) {
             json &weights = layerOfType(m, "fully_connected").at("parameters").at("weights");
             weights.erase("storage");
             weights["shape"] = {-1, 3};
             weights["dtype"] = "fp32";
         },
         "Saved parameter specification field 'shape'" + u64 + "-1."},
        {"huge tensor dimension", [](json &m) { layerOfType(m, "pooling").at("feature_output")["dimensions"] = {1, 1e30, 2}; },
         "Saved tensor document field 'dimensions'" + u64 + "1e+30."},
        {"negative zero tensor dimension",
         [](json &m) { layerOfType(m, "pooling").at("feature_output")["dimensions"] = {1, -0.0, 2}; },
         "Saved tensor document field 'dimensions'" + u64 + "-0.0."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        original.save(directory.string(), true);
        VexaTest::rewriteArchive(directory, "net", c.edit);
        Vexa::Network loaded("net");
        EXPECT_EQ(thrownText([&] { loaded.load(directory.string()); }), c.message);
    }
    std::filesystem::remove_all(directory);
}
