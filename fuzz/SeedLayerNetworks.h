// Seed networks for the document harnesses beyond the loader tests' small ones: the layer kinds
// those leave out (expression-defined losses, metrics and accuracies, the other losses, and the
// shaping and normalising layers), built with the project's own builders so that every document a
// builder writes has a seed to mutate.
#pragma once

#include "test/Support/LoaderSeedNetworks.h"

#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitActivation.h"
#include "DeepLearning/Api/Layers/Learning/Convolution1d.h"
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Learning/Embedding.h"
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"
#include "DeepLearning/Api/Layers/Loss/BinaryCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/BoxIouLoss.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/CtcLoss.h"
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/MultiInputCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Layers/Metrics/BinaryAccuracy.h"
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"
#include "DeepLearning/Api/Layers/Metrics/CustomMetric.h"
#include "DeepLearning/Api/Layers/Metrics/LossMetric.h"
#include "DeepLearning/Api/Layers/Metrics/ReductionMetrics.h"
#include "DeepLearning/Api/Layers/Utility/AdaptiveLayerNorm.h"
#include "DeepLearning/Api/Layers/Utility/Concatenate.h"
#include "DeepLearning/Api/Layers/Utility/DropOut.h"
#include "DeepLearning/Api/Layers/Utility/FiniteCheck.h"
#include "DeepLearning/Api/Layers/Utility/Flatten.h"
#include "DeepLearning/Api/Layers/Utility/GradientControl.h"
#include "DeepLearning/Api/Layers/Utility/InstanceNorm.h"
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"
#include "DeepLearning/Api/Layers/Utility/PaddedDenseToRagged.h"
#include "DeepLearning/Api/Layers/Utility/RaggedGather.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedRowLengths.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceConcatenate.h"
#include "DeepLearning/Api/Layers/Utility/RaggedSequenceSlice.h"
#include "DeepLearning/Api/Layers/Utility/RaggedToPaddedDense.h"
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"
#include "DeepLearning/Api/Layers/Utility/Reshape.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedBroadcast.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedReduction.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedSoftmax.h"
#include "DeepLearning/Api/Layers/Utility/Slice.h"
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

// Wraps one expression as a definition with a single output called `name`. The layer given the
// result finds the output by that name, so callers repeat it where they state names themselves:
// "metric" in the CustomMetric constructor, "y" in the custom layer's outputNames.
inline DynamicExpression single(const std::string &name, const Expression &expression) {
    return DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{name, expression}})));
}

// Builds p - y over two FP32 expression inputs. The arguments are names inside the expression, not
// names of network inputs: the metrics network passes "p" and "l" and binds "l" to its tensor y.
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
    // Both tensors are [4] because the loss subtracts them value by value.
    const Vexa::Tensor p = input(network, "p", {4});
    const Vexa::Tensor y = input(network, "y", {4});
    // The loss is d * d and its derivative by the prediction is 2 * d, so the two expressions
    // below have to change together. For a prediction of 3 and a label of 1, d is 2, the loss 4
    // and the gradient 4. The builder is told no expression names, so "predictions", "labels" and
    // "predictions_grad" are fixed by the loss, not free choices.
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
    // These two inputs feed several metrics: y is the label of the loss metric and the custom
    // metric, and the weight of the weighted mean.
    const Vexa::Tensor p = input(network, "p", {4});
    const Vexa::Tensor y = input(network, "y", {4});
    output(network, "loss_metric", Vexa::LossMetric::Builder().network(network).predictions(p).labels(y).build().getMetric());
    // The batch's mean of p - l over the valid examples.
    const Expression valid = Expression::input(Vexa::BATCH_VALIDITY_MASK_NAME, DataType::FP32, DataType::FP32);
    // Numerator and denominator of the metric go through this same reduction, so their shapes
    // agree for the division. An example whose mask is 0 adds 0 to both sums and so does not move
    // the result.
    const auto sum = [](const Expression &e) { return e.reduction(VexaImplementation::ExprOp::RSUM, {0, 1}, {0}, DataType::FP32); };
    // The strings "p", "l" and "metric" tie the tensors to the expression: they must equal the
    // input names given to `difference` and the output name given to `single`. The label tensor is
    // y, but the expression knows it as "l".
    Vexa::CustomMetric custom(single("metric", sum(difference("p", "l") * valid) / sum(valid)), p, y,
                              Vexa::MetricAggregation::MEAN_BY_EXAMPLE, "p", "l", "metric", std::nullopt, "Offset", true);
    // The constructor above is given no network, unlike the builders, so the metric has to be
    // added by hand. That comes before getMetric, whose tensor is then made an output of the same
    // network.
    custom.addToNetwork(&network);
    output(network, "custom_metric", custom.getMetric());
    output(network, "mean", Vexa::Mean::Builder().network(network).values(p).build().getMetric());
    output(network, "max", Vexa::Max::Builder().network(network).values(p).build().getMetric());
    // The weights have the shape of the values, [4], so each value of p is paired with one of y.
    output(network, "weighted_mean", Vexa::WeightedMean::Builder().network(network).values(p).weights(y).build().getMetric());
    const Vexa::Tensor probability = input(network, "probability", {1});
    const Vexa::Tensor truth = input(network, "truth", {1});
    output(network, "binary_accuracy",
           Vexa::BinaryAccuracy::Builder().network(network).predictions(probability).labels(truth).build().getMetric());
    // One-hot labels need a value per class, so they have the logits' shape [3]: class 1 is
    // written 0, 1, 0. The sparse cross entropy in defineLayerLossesNetwork takes the other form,
    // a single class index.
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
    // The shapes along this chain depend on one another: [2, 4, 4] holds 32 values, flattening
    // gives [32], joining two such tensors gives [64], and the reshape to [8, 8] needs exactly
    // those 64. A change of size here or in the convolution has to be carried through to
    // newDimensions.
    const Vexa::Tensor x = input(network, "x", {2, 4, 4});
    // Same padding keeps the 4 by 4 extent, and 2 output channels keep the total at 32 values.
    // Without the padding a 3 by 3 filter would leave 2 by 2, or 8 values in all, and the later
    // reshape to 64 values could not hold.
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
    // One output dimension collapses channels, height and width together, giving the [32] that the
    // normalising layers and the concatenation work on.
    const Vexa::Tensor flat =
        Vexa::Flatten::Builder().network(network).featureInput(dropped).numOutputDimensions(1).build().getFeatureOutput().value();
    const Vexa::Tensor normalised = Vexa::LayerNorm::Builder().network(network).featureInput(flat).build().getFeatureOutput().value();
    const Vexa::Tensor rms = Vexa::RMSNorm::Builder().network(network).featureInput(normalised).build().getFeatureOutput().value();
    // The second featureInput call adds an input instead of replacing the first. `flat` is
    // therefore used twice, once through the two norms and once directly, which also gives the
    // saved document a branch that joins again.
    const Vexa::Tensor joined =
        Vexa::Concatenate::Builder().network(network).featureInput(rms).featureInput(flat).concatenationAxis(0).build().getFeatureOutput().value();
    const Vexa::Tensor reshaped =
        Vexa::Reshape::Builder().network(network).featureInput(joined).newDimensions({8, 8}).build().getFeatureOutput().value();
    // No axis order is given, so the layer's default is what gets saved. Both sides are 8, so the
    // shape stays [8, 8] when the two axes swap.
    const Vexa::Tensor transposed =
        Vexa::Transpose::Builder().network(network).featureInput(reshaped).build().getFeatureOutput().value();
    // The conversion stands last so that the layers before it keep the type of their input, and
    // only the network output is FP16.
    output(network, "shaped",
           Vexa::TypeConverter::Builder().network(network).featureInput(transposed).newDataType(DataType::FP16).build().getFeatureOutput().value());
    // A separate branch that shares nothing with x. Ids are whole numbers that select one of 16
    // vocabulary rows, so 0 to 15 are in range; five ids with 4 values each come out as [5, 4].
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

/// x [4] through every element-wise activation in turn, and into each gated linear unit.
inline void defineActivationsNetwork(Vexa::Network &network) {
    using VexaTest::seed_networks::input;
    using VexaTest::seed_networks::output;
    const Vexa::Tensor x = input(network, "x", {4});
    // The builders are of unrelated types, hence the generic parameter, which also binds to the
    // temporaries passed below. Here build() gives something reached through an arrow, unlike the
    // layer builders in the other functions, so this helper does not fit those as it stands.
    const auto apply = [&](auto &&builder, const Vexa::Tensor &in) {
        return builder.network(network).featureInput(in).build()->getFeatureOutput().value();
    };
    // From here y is overwritten by each step, so every activation reads the one before it. A
    // single network output at the end then keeps the whole chain in use, with no output needed
    // per activation.
    Vexa::Tensor y = apply(Vexa::Relu::Builder(), x);
    y = apply(Vexa::Sigmoid::Builder(), y);
    y = apply(Vexa::Tanh::Builder(), y);
    y = apply(Vexa::Elu::Builder(), y);
    y = apply(Vexa::Exponential::Builder(), y);
    y = apply(Vexa::HardSigmoid::Builder(), y);
    y = apply(Vexa::HardSwish::Builder(), y);
    y = apply(Vexa::HardTanh::Builder(), y);
    y = apply(Vexa::Mish::Builder(), y);
    y = apply(Vexa::Relu6::Builder(), y);
    y = apply(Vexa::Selu::Builder(), y);
    y = apply(Vexa::SoftPlus::Builder(), y);
    y = apply(Vexa::SoftSign::Builder(), y);
    y = apply(Vexa::Swish::Builder(), y);
    output(network, "activated", apply(Vexa::Threshold::Builder(), y));
    // The gated units start from x again and not from y. A gated linear unit by its usual
    // definition multiplies one half of the features by a gate made from the other half, so 4
    // features become 2; chained, the third unit would have a single feature left and nothing to
    // split.
    output(network, "glu", apply(Vexa::ActivationBuilder<Vexa::Glu>(), x));
    output(network, "reglu", apply(Vexa::ActivationBuilder<Vexa::Reglu>(), x));
    output(network, "geglu", apply(Vexa::ActivationBuilder<Vexa::Geglu>(), x));
    output(network, "swiglu", apply(Vexa::ActivationBuilder<Vexa::Swiglu>(), x));
    output(network, "bilinear_glu", apply(Vexa::ActivationBuilder<Vexa::BilinearGlu>(), x));
}

/// x [2, 8] through a slice, the gradient controls, a finite check, an instance norm and a 1-d
/// convolution; v [1, 3, 3, 3] through a 3-d convolution; s [2, 3, 4] into a scaled dot-product
/// self-attention (half precision); p [4] into the min and sum metrics.
inline void defineUtilityNetwork(Vexa::Network &network) {
    using VexaTest::seed_networks::input;
    using VexaTest::seed_networks::output;
    // Two channels of length 8, the layout the one-dimensional convolution at the end of the chain
    // reads.
    const Vexa::Tensor x = input(network, "x", {2, 8});
    // Keeps positions 2 to 5 of the 8 along axis 1, so the shape becomes [2, 4]. Start plus
    // length, here 6, must not pass 8.
    const Vexa::Tensor sliced =
        Vexa::Slice::Builder().network(network).featureInput(x).axis(1).start(2).length(4).build().getFeatureOutput().value();
    // The two gradient controls act on the backward pass and hand the values on as they are. Going
    // backwards, the gradient is first halved by the scaling layer and then ends here, before it
    // reaches the slice.
    const Vexa::Tensor stopped =
        Vexa::StopGradient::Builder().network(network).featureInput(sliced).build().getFeatureOutput().value();
    const Vexa::Tensor scaled =
        Vexa::ScaleGradient::Builder().scale(0.5f).network(network).featureInput(stopped).build().getFeatureOutput().value();
    const Vexa::Tensor checked =
        Vexa::FiniteCheck::Builder().network(network).featureInput(scaled).tensorLabel("sliced").build().getFeatureOutput().value();
    // This layer returns a list of outputs; one input was given, so the first entry is the one
    // wanted.
    const Vexa::Tensor normalised =
        Vexa::InstanceNorm::Builder().network(network).featureInput(checked).build().getFeatureOutputs().front();
    // The filter of width 3 has to fit the length of 4 that the slice left; a shorter slice would
    // need a narrower filter.
    output(network, "convolved",
           Vexa::Convolution1d::Builder()
               .network(network)
               .featureInput(normalised)
               .numOutputChannels(2)
               .filterWidth(3)
               .build()
               .getFeatureOutput()
               .value());
    // One channel of a 3 by 3 by 3 volume, just large enough for the filter of 2 in each direction
    // to move.
    const Vexa::Tensor v = input(network, "v", {1, 3, 3, 3});
    output(network, "convolved_3d",
           Vexa::Convolution3d::Builder()
               .network(network)
               .featureInput(v)
               .numOutputChannels(1)
               .filterDepth(2)
               .filterHeight(2)
               .filterWidth(2)
               .build()
               .getFeatureOutput()
               .value());
    // The input itself is declared FP16, so the attention runs in half precision without a
    // converter before it. Only selfInput is set, so queries, keys and values all come from this
    // tensor.
    const Vexa::Tensor s = input(network, "s", {2, 3, 4}, VexaImplementation::DataType::FP16);
    output(network, "attended",
           Vexa::ScaledDotProductAttention::Builder().network(network).selfInput(s).build().getOutput("output"));
    // Min and Sum complete the reductions; Mean, Max and WeightedMean are in defineMetricsNetwork.
    const Vexa::Tensor p = input(network, "p", {4});
    output(network, "min", Vexa::Min::Builder().network(network).values(p).build().getMetric());
    output(network, "sum", Vexa::Sum::Builder().network(network).values(p).build().getMetric());
}

/// The losses that are themselves the network's layer: the four box IoU losses of boxes [4]
/// against boxes [4], a raw binary cross entropy of z [1] against t [1] and a sparse cross entropy
/// of logits [3] against a class index [1].
inline void defineLayerLossesNetwork(Vexa::Network &network) {
    using VexaTest::seed_networks::input;
    using VexaTest::seed_networks::output;
    // The four box losses share this one pair of inputs, so the network has one output per loss
    // but no further box inputs.
    const Vexa::Tensor box = input(network, "box", {4});
    const Vexa::Tensor truth = input(network, "truth", {4});
    output(network, "iou", Vexa::IoULoss::Builder().network(network).predictions(box).labels(truth).build().getLoss());
    output(network, "giou", Vexa::GIoULoss::Builder().network(network).predictions(box).labels(truth).build().getLoss());
    output(network, "diou", Vexa::DIoULoss::Builder().network(network).predictions(box).labels(truth).build().getLoss());
    output(network, "ciou", Vexa::CIoULoss::Builder().network(network).predictions(box).labels(truth).build().getLoss());
    const Vexa::Tensor z = input(network, "z", {1});
    const Vexa::Tensor t = input(network, "t", {1});
    // rawLossAddedToNetwork is what makes this loss a layer of its own kind in the saved document.
    // The built-in binary losses otherwise save as an expression-defined loss, which
    // defineCustomLossNetwork already covers.
    output(network, "bce",
           Vexa::BinaryCrossEntropy::Builder()
               .network(network)
               .predictions(z)
               .labels(t)
               .reportsPerExampleLoss()
               .rawLossAddedToNetwork()
               .build()
               .getLoss());
    const Vexa::Tensor logits = input(network, "logits", {3});
    // The label is the class number itself, so it is one unsigned integer. With numClasses(3),
    // matching the 3 logits, the indices in range are 0, 1 and 2.
    const Vexa::Tensor index = input(network, "index", {1}, VexaImplementation::DataType::UINT32);
    output(network, "sparse_cce",
           Vexa::SparseCategoricalCrossEntropy::Builder()
               .network(network)
               .predictions(logits)
               .labels(index)
               .numClasses(3)
               .build()
               .getLoss());
}

/// Rows of a and b (up to 4 values, in batches of one row, the batch the archive harness places)
/// through the sequence, segmented and padding layers, a gather by indices of a's partition, and a
/// mean squared error of a's softmax against b (a ragged expression-defined loss and its shaper);
/// and a CTC loss.
inline void defineRaggedNetwork(Vexa::Network &network) {
    using VexaImplementation::DataType;
    using VexaTest::seed_networks::output;
    // Returns the builder before build() so that a caller can still add settings. One row may hold
    // all 4 values, since the limit per row equals the limit in total. The batch size of 1 has to
    // agree with the 1 that fuzzOne in the archive harness passes to place.
    const auto raggedInput = [&](const std::string &name) {
        Vexa::RaggedNetworkInput::Builder builder;
        builder.network(network).name(name).valuesDataType(DataType::FP32).maxTotalValues(4).maxValuesPerRow(4).batchSize(1);
        return builder;
    };
    // A ragged tensor leaves the network through a layer of its own, not through the `output`
    // helper used for dense tensors. Building that layer registers it, so nothing is returned.
    const auto raggedOutput = [&](const std::string &name, const Vexa::RaggedTensor &tensor) {
        Vexa::RaggedNetworkOutput::Builder().network(network).name(name).input(tensor).build();
    };
    const Vexa::RaggedTensor a = raggedInput("a").build();
    // Taking the partition of a gives b the same row lengths: when a's row has 3 values, so has
    // b's. No limits are set here because they come with the partition. The loss below depends on
    // this, as it compares a's softmax with b value by value.
    const Vexa::RaggedTensor b = Vexa::RaggedNetworkInput::Builder().network(network).name("b").valuesDataType(DataType::FP32).partition(a).build();
    raggedOutput("joined", Vexa::RaggedSequenceConcatenate::Builder().network(network).featureInput(a).featureInput(b).build().getRaggedFeatureOutput());
    // Of a full row of 4 this keeps positions 1 and 2.
    raggedOutput("window",
                 Vexa::RaggedSequenceSlice::Builder().network(network).featureInput(a).start(1).length(2).build().getRaggedFeatureOutput());
    // Kept in a variable and not made an output, because the mean squared error further down
    // consumes it.
    const Vexa::RaggedTensor softmax = Vexa::SegmentedSoftmax::Builder().network(network).featureInput(a).build().getRaggedFeatureOutput();
    raggedOutput("log_softmax", Vexa::SegmentedLogSoftmax::Builder().network(network).featureInput(b).build().getRaggedFeatureOutput());
    // The reduction leaves one value per row, a dense tensor: a row of 1, 2, 3 gives 6. The row
    // lengths are lost at this point.
    const Vexa::Tensor sums = Vexa::SegmentedReduction::Builder()
                                  .network(network)
                                  .featureInput(a)
                                  .reductionType(Vexa::SegmentedReduction::Type::Sum)
                                  .build()
                                  .getFeatureOutput()
                                  .value();
    output(network, "sums", sums);
    // Repeats each row's sum along the row, so the 6 from a row of three values becomes 6, 6, 6.
    // The dense sums carry no row lengths, which is why a is passed as the partition.
    raggedOutput("spread",
                 Vexa::SegmentedBroadcast::Builder().network(network).featureInput(sums).partitionInput(a).build().getRaggedFeatureOutput());
    output(network, "lengths", Vexa::RaggedRowLengths::Builder().network(network).featureInput(a).build().getFeatureOutput().value());
    // Fills short rows up to a common width: with room for 4, the row 1, 2, 3 becomes 1, 2, 3, -1.
    // The value -1 may also occur as real data, so it cannot mark where a row ends.
    const Vexa::Tensor padded =
        Vexa::RaggedToPaddedDense::Builder().network(network).featureInput(a).paddingValue(-1.0).build().getFeatureOutput().value();
    output(network, "padded", padded);
    // Undoes the padding by a's partition, not by looking for the padding value, so a real -1 in a
    // row survives.
    raggedOutput("unpadded",
                 Vexa::PaddedDenseToRagged::Builder().network(network).featureInput(padded).partitionInput(a).build().getRaggedFeatureOutput());
    // Indices are unsigned integers, one for each value of a, since the partition is a's. The
    // gather therefore yields as many values as a has, picked from b.
    const Vexa::RaggedTensor indices = Vexa::RaggedNetworkInput::Builder().network(network).name("indices").valuesDataType(DataType::UINT32).partition(a).build();
    raggedOutput("gathered", Vexa::RaggedGather::Builder().network(network).sourceInput(b).indicesInput(indices).build().getRaggedFeatureOutput());
    output(network, "loss", Vexa::MSE::Builder().network(network).predictions(softmax).labels(b).build().getLoss());
    // Scores [4 steps, 3 classes] against class sequences, each as long as its input length [1].
    const Vexa::RaggedTensor sequences = Vexa::RaggedNetworkInput::Builder()
                                             .network(network)
                                             .name("sequences")
                                             .valuesDataType(DataType::INT32)
                                             .offsetsDataType(DataType::UINT32)
                                             .maxTotalValues(4)
                                             .batchSize(1)
                                             .build();
    // The sequences above are built without the raggedInput helper, as they need INT32 values,
    // their own offsets type and a partition independent of a. CTC aligns at most one label to
    // each step, so 4 steps carry at most 4 labels, and fewer when equal labels follow each other,
    // since a blank must separate them.
    output(network, "ctc",
           Vexa::CtcLoss::Builder()
               .network(network)
               .predictions(VexaTest::seed_networks::input(network, "scores", {4, 3}))
               .labels(sequences)
               .inputLengths(VexaTest::seed_networks::input(network, "input_lengths", {1}, DataType::INT32))
               .reportsPerExampleLoss()
               .build()
               .getLoss());
}

/// An expression-defined loss of a [2] and b [2] weighted by w [2] that reports no loss (and the
/// stub that ends it), an adaptive layer
/// norm of x [32] (a multiple of 32 features, as it requires) by a scale [32] and a bias [32], and
/// a custom layer of x and the bias.
inline void defineMultiInputNetwork(Vexa::Network &network) {
    using VexaTest::seed_networks::input;
    using VexaTest::seed_networks::output;
    using namespace seed_layers;
    // Makes a fresh expression input at each call; equal names mean the same input, so the loss
    // and gradient expressions below can each name "a" anew.
    const auto fp32 = [](const std::string &name) { return Expression::input(name, DataType::FP32, DataType::FP32); };
    // The loss is a * b * w, so its gradient is b * w by a and a * w by b. With a = 2, b = 3 and w
    // = 0.5 the loss is 3 and the gradients are 1.5 and 1. The auxiliary input w gets no gradient
    // output. The result of build() is dropped because the loss reports nothing to connect, so
    // there is no output call here.
    Vexa::MultiInputCustomLoss::Builder()
        .network(network)
        .input("a", input(network, "a", {2}))
        .input("b", input(network, "b", {2}))
        .auxiliaryInput("w", input(network, "w", {2}))
        .lossExpression(single("loss", fp32("a") * fp32("b") * fp32("w")))
        .gradientExpression(DynamicExpression::fromExpressionDefinition(VexaImplementation::ExpressionDefinition::fromOutputs(
            Expression::outputs({{"a_grad", fp32("b") * fp32("w")}, {"b_grad", fp32("a") * fp32("w")}}))))
        .reportsNoLoss()
        .build();
    const Vexa::Tensor x = input(network, "x", {32});
    const Vexa::Tensor scale = input(network, "scale", {32});
    const Vexa::Tensor bias = input(network, "bias", {32});
    output(network, "modulated",
           Vexa::AdaptiveLayerNorm::Builder().network(network).featureInput(x).scaleInput(scale).biasInput(bias).build().getFeatureOutput().value());
    // Computes y = 2a + b, so x = 3 and a bias of 1 give 7. The names "a" and "b" are local to
    // this layer and stand for x and bias, not for the network inputs a and b of the loss above.
    // The expression, inputNames and the interface keys must agree on them.
    const Vexa::CustomLayer layer = Vexa::CustomLayer::Builder()
                                        .network(network)
                                        .expression(single("y", fp32("a") * 2.0 + fp32("b")))
                                        .inputNames({"a", "b"})
                                        .outputNames({"y"})
                                        .inputInterface(Vexa::CustomLayer::Interface{{"a", x}, {"b", bias}})
                                        .build();
    output(network, "custom", layer.getOutput("y"));
}

/// The seed networks a harness can also place (one example at a time), by seed name.
inline NamedSeedNetworks placeableSeedNetworks() {
    // The names become seed file names, such as "ragged.vexa.tar", so they must differ from one
    // another and from "definition" and "trained", which the archive harness adds itself and
    // writes with overwriting. A network listed here also has to place with a batch size of 1.
    return {{"custom-loss", defineCustomLossNetwork}, {"metrics", defineMetricsNetwork},
            {"shaping", defineShapingNetwork},        {"activations", defineActivationsNetwork},
            {"utility", defineUtilityNetwork},        {"layer-losses", defineLayerLossesNetwork},
            {"ragged", defineRaggedNetwork}};
}

/// Every seed network a document harness starts from: the placeable ones and the multi-input one,
/// whose loss reports no loss and cannot be placed for training.
inline NamedSeedNetworks documentSeedNetworks() {
    NamedSeedNetworks networks = placeableSeedNetworks();
    // Appended to this copy only. In the placeable list it would become a seed of the archive
    // harness, which goes on to place the archives it loads.
    networks.emplace_back("multi-input", defineMultiInputNetwork);
    return networks;
}

}  // namespace VexaFuzz
