// Ragged layer norm, RMS norm and adaptive layer norm placed on emulated GPU 0: every active value
// row normalised over its channels (and scaled and shifted by its example's inputs), against host
// references in double, with rows of length 0 and 1 among them.
#include "DeepLearning/Api/Layers/Utility/AdaptiveLayerNorm.h"
#include "DeepLearning/Api/Layers/Utility/LayerNorm.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RMSNorm.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include <gtest/gtest.h>

#include <cmath>

#include "RaggedNormalizationTestSupport.h"

using namespace RaggedNormalizationTest;
using Vexa::RaggedTensor;

// Both tests build a small network around one ragged input, place it, wait for the placement
// events, run one host batch through inferLogical and compare the active values with a reference
// computed in double from the same host floats. Value rows lie packed one after another, so a
// value's channels are found from its index alone, and the row offsets matter to the reference
// only where an example's own inputs apply, as in the adaptive test. GPU resources are released
// last, once the outputs have been read.
TEST(RaggedNormalization, LayerNormAndRmsNormNormaliseEveryActiveValueRow) {
    Vexa::Network network("ragged");
    const RaggedTensor x = raggedChannels(network, "x");
    const Vexa::LayerNorm layerNorm = Vexa::LayerNorm::Builder().network(network).featureInput(x).build();
    const Vexa::RMSNorm rmsNorm = Vexa::RMSNorm::Builder().network(network).featureInput(x).build();
    Vexa::RaggedNetworkOutput::Builder().network(network).name("layer").input(layerNorm.getRaggedFeatureOutputs().front()).build();
    Vexa::RaggedNetworkOutput::Builder().network(network).name("rms").input(rmsNorm.getRaggedFeatureOutputs().front()).build();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(kRows, events, true);
    // Placement hands back events for work that may still be running, so each is waited on before
    // a batch is fed.
    for (VexaImplementation::Event &event : events)
        event.synchronize();

    // Rows of 3, 0, 1 and 2 values: six active of ten.
    const std::vector<uint64_t> offsets = {0, 3, 3, 4, 6};
    VexaImplementation::Tensor values = hostTensor(DataType::FP32, {kCapacity, kChannels});
    // All ten rows are filled, also the four past the last offset. The amplitude cycles through 1,
    // 2, 3 while a row has 8 channels, so neighbouring rows start at different points of the
    // cycle.
    for (uint64_t i = 0; i < values.getTotalNumElements(); ++i)
        values.getMemPtr<float>()[i] = static_cast<float>(std::sin(0.83 * static_cast<double>(i)) * (1 + i % 3));
    VexaImplementation::Tensor rowOffsets = hostTensor(DataType::UINT32, {offsets.size()});
    for (size_t i = 0; i < offsets.size(); ++i)
        rowOffsets.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
    Batch batch;
    batch.insert("x", VexaImplementation::RaggedTensor(values, rowOffsets));
    const auto outputs = placed->inferLogical(batch);

    // Holding the name as std::string makes the comparison with "layer" below compare characters,
    // not pointers.
    for (const std::string name : {"layer", "rms"}) {
        const Vexa::PlacedNetwork::LogicalOutput &output = outputs.at(name);
        // The norm must keep the partition as it was fed, including the repeated 3 that marks the
        // empty example.
        EXPECT_EQ(output.rowOffsets, offsets) << name;
        const float *y = output.values.getMemPtr<float>();
        // offsets.back() is 6, so rows 6 to 9 are outside the active values and are not compared.
        for (uint64_t value = 0; value < offsets.back(); ++value) {
            const float *row = values.getMemPtr<float>() + value * kChannels;
            double mean = 0.0, squares = 0.0;
            for (uint64_t c = 0; c < kChannels; ++c)
                mean += row[c];
            mean /= kChannels;
            // One formula serves both norms: with a center of 0, squares / kChannels is the mean
            // square that RMS norm uses, and with the mean it is the variance.
            const double center = name == "layer" ? mean : 0.0;
            for (uint64_t c = 0; c < kChannels; ++c)
                squares += std::pow(row[c] - center, 2);
            // The sum is divided by 8, not 7, and 1e-5 is added inside the root, which keeps the
            // scale finite for a row whose squares sum to 0.
            const double scale = 1.0 / std::sqrt(squares / kChannels + 1e-5);
            for (uint64_t c = 0; c < kChannels; ++c) {
                const double expected = (row[c] - center) * scale;
                // The tolerance is absolute up to magnitude 1 and relative above it: an expected
                // 2.0 allows 2e-5.
                EXPECT_NEAR(y[value * kChannels + c], expected, 1e-5 * std::max(1.0, std::fabs(expected)))
                    << name << " value " << value << " channel " << c;
            }
        }
    }
    placed->releaseGpuResources();
}

// The scale and bias arrive as dense inputs with one row per example, while x has one row per
// value, so this checks that each value row picks up the row of the example that owns it.
TEST(RaggedNormalization, AdaptiveLayerNormScalesEveryValueRowByItsExample) {
    Vexa::Network network("ragged");
    const RaggedTensor x = raggedChannels(network, "x");
    // The dimensions leave out the batch: the host tensors fed for these inputs are {kRows,
    // kChannels}.
    const auto dense = [&](const std::string &name) {
        return Vexa::NetworkInput::Builder().network(network).name(name).dimensions({kChannels}).dataType(DataType::FP32)
            .build().getFeatureOutput().value();
    };
    Vexa::AdaptiveLayerNorm::Builder builder;
    builder.network(network).featureInput(x).scaleInput(dense("scale")).biasInput(dense("bias"));
    const Vexa::AdaptiveLayerNorm layer = builder.build();
    // The layer's feature output is taken as a plain tensor, so withValues puts it back on x's
    // partition before it can become a ragged output.
    Vexa::RaggedNetworkOutput::Builder().network(network).name("y").input(x.withValues(layer.getFeatureOutput().value())).build();
    std::vector<VexaImplementation::Event> events;
    const std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(kRows, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();

    // Examples own 2, 0, 3 and 1 values, so value index and example index soon differ: value 4
    // belongs to example 2.
    const std::vector<uint64_t> offsets = {0, 2, 2, 5, 6};
    VexaImplementation::Tensor values = hostTensor(DataType::FP32, {kCapacity, kChannels});
    VexaImplementation::Tensor scale = hostTensor(DataType::FP32, {kRows, kChannels});
    VexaImplementation::Tensor bias = hostTensor(DataType::FP32, {kRows, kChannels});
    for (uint64_t i = 0; i < values.getTotalNumElements(); ++i)
        values.getMemPtr<float>()[i] = static_cast<float>(std::cos(0.71 * static_cast<double>(i)) * (1 + i % 4));
    // Both tensors hold 32 elements, so one loop fills them. The periods 7 and 5 do not divide 8,
    // which gives every example a different row and makes a mix-up of examples visible.
    for (uint64_t i = 0; i < scale.getTotalNumElements(); ++i) {
        scale.getMemPtr<float>()[i] = 0.5f + 0.1f * static_cast<float>(i % 7);
        bias.getMemPtr<float>()[i] = -0.25f + 0.05f * static_cast<float>(i % 5);
    }
    VexaImplementation::Tensor rowOffsets = hostTensor(DataType::UINT32, {offsets.size()});
    for (size_t i = 0; i < offsets.size(); ++i)
        rowOffsets.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
    Batch batch;
    batch.insert("x", VexaImplementation::RaggedTensor(values, rowOffsets));
    batch.insert("scale", scale);
    batch.insert("bias", bias);
    const auto outputs = placed->inferLogical(batch);
    const float *y = outputs.at("y").values.getMemPtr<float>();
    // Example 1 has equal offsets 2 and 2, so its inner loop does not run and its scale and bias
    // rows are not used.
    for (uint64_t example = 0; example < kRows; ++example)
        for (uint64_t value = offsets[example]; value < offsets[example + 1]; ++value) {
            const float *row = values.getMemPtr<float>() + value * kChannels;
            double mean = 0.0, squares = 0.0;
            for (uint64_t c = 0; c < kChannels; ++c)
                mean += row[c];
            mean /= kChannels;
            for (uint64_t c = 0; c < kChannels; ++c)
                squares += std::pow(row[c] - mean, 2);
            const double rstd = 1.0 / std::sqrt(squares / kChannels + 1e-5);
            for (uint64_t c = 0; c < kChannels; ++c) {
                // The scale multiplies directly, with no 1 added. For example 2, channel 0, the
                // index is 16, the scale 0.5 + 0.1 * 2 = 0.7 and the bias -0.25 + 0.05 * 1 = -0.2.
                const double expected = (row[c] - mean) * rstd * scale.getMemPtr<float>()[example * kChannels + c] +
                                        bias.getMemPtr<float>()[example * kChannels + c];
                EXPECT_NEAR(y[value * kChannels + c], expected, 1e-5 * std::max(1.0, std::fabs(expected)))
                    << "value " << value << " channel " << c;
            }
        }
    placed->releaseGpuResources();
}
