// Seed networks for the document harnesses beyond the loader tests' small ones: the layer kinds
// those leave out (expression-defined losses, metrics and accuracies, the other losses, and the
// shaping and normalising layers), built with the project's own builders so that every document a
// builder writes has a seed to mutate.
#pragma once

#include "test/Support/LoaderSeedNetworks.h"

#include "DeepLearning/Api/Layers/Learning/Embedding.h"
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Metrics/BinaryAccuracy.h"
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"
#include "DeepLearning/Api/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Api/Layers/Metrics/LossMetric.h"
#include "DeepLearning/Api/Layers/Metrics/ReductionMetrics.h"
#include "DeepLearning/Api/Layers/Utility/Concatenate.h"
#include "DeepLearning/Api/Layers/Utility/DropOut.h"
#include "DeepLearning/Api/Layers/Utility/Flatten.h"
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"
#include "DeepLearning/Api/Layers/Utility/Reshape.h"
#include "DeepLearning/Api/Layers/Utility/Transpose.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace VexaFuzz {

namespace seed_layers {

using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::Expression;

inline DynamicExpression single(const std::string &name, const Expression &expression) {
    return DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{name, expression}})));
}

inline Expression difference(const std::string &p, const std::string &y) {
    return Expression::input(p, DataType::FP32, DataType::FP32) - Expression::input(y, DataType::FP32, DataType::FP32);
}

}  // namespace seed_layers

/// Seed networks by the name of the seed they give, each defined by a function of its network.
using NamedSeedNetworks = std::vector<std::pair<std::string, std::function<void(Vexa::Network &)>>>;

/// p [4] against y [4] into an expression-defined loss (the built-in regression and binary losses
/// save as one too, with larger expressions).
inline void defineCustomLossNetwork(Vexa::Network &network) {
    using namespace seed_layers;
    using VexaTest::seed_networks::input;
    using VexaTest::seed_networks::output;
    const Vexa::Tensor p = input(network, "p", {4});
    const Vexa::Tensor y = input(network, "y", {4});
    const Expression d = difference("predictions", "labels");
    output(network, "loss",
           Vexa::CustomLoss::Builder()
               .network(network)
               .predictions(p)
               .labels(y)
               .lossExpression(single("loss", d * d))
               .gradientExpression(single("predictions_grad", d * 2.0))
               .build()
               .getLoss());
}

/// p [4] against y [4] into a loss metric, a custom metric, reductions and a weighted mean; a
/// probability [1] against its truth [1] into a binary accuracy; logits [3] against one-hot labels
/// [3] into a categorical accuracy.
inline void defineMetricsNetwork(Vexa::Network &network) {
    using namespace seed_layers;
    using VexaTest::seed_networks::input;
    using VexaTest::seed_networks::output;
    const Vexa::Tensor p = input(network, "p", {4});
    const Vexa::Tensor y = input(network, "y", {4});
    output(network, "loss_metric", Vexa::LossMetric::Builder().network(network).predictions(p).labels(y).build().getMetric());
    // The batch's mean of p - l over the valid examples.
    const Expression valid = Expression::input(Vexa::BATCH_VALIDITY_MASK_NAME, DataType::FP32, DataType::FP32);
    const auto sum = [](const Expression &e) { return e.reduction(VexaImplementation::ExprOp::RSUM, {0, 1}, {0}, DataType::FP32); };
    Vexa::CustomMetric custom(single("metric", sum(difference("p", "l") * valid) / sum(valid)), p, y,
                              Vexa::MetricAggregation::MEAN_BY_EXAMPLE, "p", "l", "metric", std::nullopt, "Offset", true);
    custom.addToNetwork(&network);
    output(network, "custom_metric", custom.getMetric());
    output(network, "mean", Vexa::Mean::Builder().network(network).values(p).build().getMetric());
    output(network, "max", Vexa::Max::Builder().network(network).values(p).build().getMetric());
    output(network, "weighted_mean", Vexa::WeightedMean::Builder().network(network).values(p).weights(y).build().getMetric());
    const Vexa::Tensor probability = input(network, "probability", {1});
    const Vexa::Tensor truth = input(network, "truth", {1});
    output(network, "binary_accuracy",
           Vexa::BinaryAccuracy::Builder().network(network).predictions(probability).labels(truth).build().getMetric());
    const Vexa::Tensor logits = input(network, "logits", {3});
    const Vexa::Tensor labels = input(network, "labels", {3});
    output(network, "accuracy",
           Vexa::CategoricalAccuracy::Builder()
               .network(network)
               .predictions(logits)
               .labels(labels)
               .receivesOneHotLabels()
               .build()
               .getMetric());
}

/// x [2, 4, 4] through shaping and normalising layers, a convolution and an embedding of ids [5].
inline void defineShapingNetwork(Vexa::Network &network) {
    using namespace seed_layers;
    using VexaTest::seed_networks::input;
    using VexaTest::seed_networks::output;
    const Vexa::Tensor x = input(network, "x", {2, 4, 4});
    const Vexa::Tensor convolved = Vexa::Convolution2d::Builder()
                                       .network(network)
                                       .featureInput(x)
                                       .numOutputChannels(2)
                                       .filterHeight(3)
                                       .filterWidth(3)
                                       .samePadding()
                                       .hasBias(true)
                                       .build()
                                       .getFeatureOutput()
                                       .value();
    const Vexa::Tensor dropped =
        Vexa::DropOut::Builder().network(network).featureInput(convolved).dropProportion(0.25f).build().getFeatureOutput().value();
    const Vexa::Tensor flat =
        Vexa::Flatten::Builder().network(network).featureInput(dropped).numOutputDimensions(1).build().getFeatureOutput().value();
    const Vexa::Tensor normalised = Vexa::LayerNorm::Builder().network(network).featureInput(flat).build().getFeatureOutput().value();
    const Vexa::Tensor rms = Vexa::RMSNorm::Builder().network(network).featureInput(normalised).build().getFeatureOutput().value();
    const Vexa::Tensor joined =
        Vexa::Concatenate::Builder().network(network).featureInput(rms).featureInput(flat).concatenationAxis(0).build().getFeatureOutput().value();
    const Vexa::Tensor reshaped =
        Vexa::Reshape::Builder().network(network).featureInput(joined).newDimensions({8, 8}).build().getFeatureOutput().value();
    const Vexa::Tensor transposed =
        Vexa::Transpose::Builder().network(network).featureInput(reshaped).build().getFeatureOutput().value();
    output(network, "shaped",
           Vexa::TypeConverter::Builder().network(network).featureInput(transposed).newDataType(DataType::FP16).build().getFeatureOutput().value());
    const Vexa::Tensor ids = input(network, "ids", {5}, DataType::UINT32);
    output(network, "embedded",
           Vexa::Embedding::Builder()
               .network(network)
               .featureInput(ids)
               .vocabularySize(16)
               .embeddingDim(4)
               .build()
               .getFeatureOutput()
               .value());
}

}  // namespace VexaFuzz
