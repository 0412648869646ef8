// The interface pooling layer: the builder's geometry rules, its memory estimate, JSON and the
// loader's refusals, and placed max and average pooling against host references.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using Vexa::Network;
using Vexa::Pooling;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

// Adds an input layer to `network` and hands back its output tensor. `dims` leave out the batch,
// and the fixed name "x" is the key the placed test later feeds its batch under.
Tensor input(Network &network, std::vector<uint64_t> dims, DataType type = DataType::FP32) {
    return Vexa::NetworkInput::Builder()
        .network(network)
        .name("x")
        .dimensions(dims)
        .dataType(type)
        .build()
        .getFeatureOutput()
        .value();
}

/// A builder with the required options for a window of `h` x `w`.
Pooling::Builder window(Network &network, const Tensor &x, uint32_t h, uint32_t w, Pooling::Type type = Pooling::Type::MAX) {
    Pooling::Builder builder;
    builder.network(network).featureInput(x).type(type).windowHeight(h).windowWidth(w);
    return builder;
}

}  // namespace

// Expected sizes follow floor((input + 2 * padding - window) / stride) + 1 on each axis. For the
// 3x3 window with stride 2 over 10x9, that is floor(7 / 2) + 1 = 4 rows and floor(6 / 2) + 1 = 4
// columns.
TEST(Pooling, BuilderGeometryAndItsRefusals) {
    Network network;
    const Tensor x = input(network, {3, 10, 9});
    const Pooling strided = window(network, x, 3, 3).verticalStride(2).horizontalStride(2).build();
    EXPECT_EQ(strided.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{3, 4, 4}));
    // Same padding is (window - 1) / 2 on each side, so window 3x5 pads by 1 and 2. Stride 1 then
    // gives 10 + 2 - 3 + 1 = 10 rows and 9 + 4 - 5 + 1 = 9 columns.
    const Pooling same = window(network, x, 3, 5, Pooling::Type::AVERAGE).samePadding().build();
    EXPECT_EQ(same.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{3, 10, 9}));
    EXPECT_EQ(same.getSettings().verticalPadding, 1u);
    EXPECT_EQ(same.getSettings().horizontalPadding, 2u);
    // The horizontal stride is left unset and acts as 1: the rows give (10 + 2 - 2) / 2 + 1 = 6,
    // the columns 9 + 2 - 2 + 1 = 10.
    const Pooling padded = window(network, x, 2, 2).verticalPadding(1).horizontalPadding(1).verticalStride(2).build();
    EXPECT_EQ(padded.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{3, 6, 10}));

    struct Case {
        std::function<void(Pooling::Builder &)> configure;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {[](auto &b) { b.verticalStride(0); }, "Pooling vertical stride must be non-zero."},
        {[](auto &b) { b.horizontalPadding(3); }, "Pooling horizontal padding must be below windowWidth."},
        {[](auto &b) { b.verticalSamePadding().verticalStride(2); },
         "Pooling vertical same padding requires verticalStride 1 and an odd windowHeight."},
    };
    for (const Case &c : cases) {
        // Every case starts from a fresh, valid 3x3 builder, so the one edited option is the sole
        // cause of the refusal.
        Pooling::Builder builder = window(network, x, 3, 3);
        // Runs outside `thrownText`, so these setters must accept the bad value; the refusal has
        // to come from `build()`, where window, stride and padding are known together.
        c.configure(builder);
        EXPECT_EQ(thrownText([&] { builder.build(); }), c.refusal);
    }
    // A height of 11 exceeds the 10 unpadded rows, so not even one window position exists.
    EXPECT_EQ(thrownText([&] { window(network, x, 11, 3).build(); }), "Pooling windowHeight must fit the padded input.");
    EXPECT_EQ(thrownText([&] { window(network, x, 3, 0).build(); }), "Pooling windowWidth must be non-zero.");
    // An even window cannot be padded equally on both sides to keep its size. The width of 3 is
    // acceptable, so the message names the vertical axis.
    EXPECT_EQ(thrownText([&] { window(network, x, 2, 3).samePadding().build(); }),
              "Pooling vertical same padding requires verticalStride 1 and an odd windowHeight.");
    EXPECT_EQ(thrownText([&] { Pooling::Builder().network(network).featureInput(x).type(Pooling::Type::MAX).build(); }),
              "Pooling::Builder requires windowHeight() and windowWidth().");
    EXPECT_EQ(thrownText([&] { Pooling::Builder().network(network).featureInput(x).windowHeight(2).windowWidth(2).build(); }),
              "Pooling::Builder requires type().");
    // Unlike the geometry rules, a repeated option is refused by the setter itself, without any
    // call to `build()`.
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] { window(network, x, 3, 3).windowWidth(2); }),
                                        "!this->_windowWidth.has_value()"));

    Network half;
    const Pooling fp16 = window(half, input(half, {16, 28, 28}, DataType::FP16), 2, 2).verticalStride(2).horizontalStride(2).build();
    // The estimate equals the output alone: 16 * 14 * 14 = 3136 elements, times 2 bytes for FP16,
    // times a batch of 32, is 200704. The input, four times larger, is not counted.
    EXPECT_EQ(fp16.getFirstInstanceMemRequirementInBytes(32, VexaImplementation::TensorPlacement()), 200704u);
}

TEST(Pooling, JsonRoundTripAndTheLoaderRefusals) {
    Network network;
    const Tensor x = input(network, {2, 7, 7});
    const Pooling layer = window(network, x, 3, 3).verticalStride(2).horizontalStride(2).build();
    const nlohmann::json j = layer.architectureJson();
    EXPECT_EQ(j.at("factory"), "layer");
    EXPECT_EQ(j.at("layer_type"), "pooling");
    EXPECT_EQ(j.at("type"), "max");
    EXPECT_EQ(j.at("vertical_stride"), 2);
    EXPECT_FALSE(j.contains("layer_name"));

    Network loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The input layer is loaded first because the pooling document refers to its feature input,
    // which must already exist in `loaded`. This document needs no archive, hence the null reader.
    Vexa::Layer::deserialize(noArchive, network.getLayers().at(0)->architectureJson(), &loaded);
    const size_t before = loaded.getLayers().size();
    Pooling::deserialize(j, &loaded);
    ASSERT_EQ(loaded.getLayers().size(), before + 1);
    const auto rebuilt = std::dynamic_pointer_cast<Pooling>(loaded.getLayers().back());
    ASSERT_NE(rebuilt, nullptr);
    // Loading creates a layer with a new id, whereas `clone()` below keeps the id of the layer it
    // copies.
    EXPECT_NE(rebuilt->getId(), layer.getId());
    EXPECT_EQ(rebuilt->getSettings().windowHeight, 3u);
    EXPECT_EQ(rebuilt->getSettings().type, Pooling::Type::MAX);
    EXPECT_EQ(rebuilt->clone()->getId(), rebuilt->getId());

    // Each edit breaks one field of an otherwise valid document. The {2, 5, 5} output is what
    // stride 1 would give, while the stored stride of 2 gives floor((7 - 3) / 2) + 1 = 3 per axis.
    const std::vector<std::pair<std::function<void(nlohmann::json &)>, std::string>> refusals = {
        {[](auto &e) { e["version"] = "1.0.1"; }, "Unsupported version in Pooling::deserialize: 1.0.1"},
        {[](auto &e) { e["layer_type"] = "Pooling"; }, "Layer type mismatch in Pooling::deserialize: Pooling"},
        {[](auto &e) { e["type"] = "min"; }, "Pooling type must be \"average\" or \"max\", got \"min\"."},
        {[](auto &e) { e["window_height"] = 0; }, "Pooling windowHeight must be non-zero."},
        {[](auto &e) { e["vertical_padding"] = 3; }, "Pooling vertical padding must be below windowHeight."},
        {[](auto &e) { e["feature_output"]["dimensions"] = {2, 5, 5}; },
         "Pooling serialized feature_output does not match the output its settings give."},
        {[](auto &e) { e.erase("feature_input"); }, "Pooling::deserialize requires feature_input and feature_output."},
    };
    for (const auto &[edit, message] : refusals) {
        nlohmann::json bad = j;
        edit(bad);
        const size_t count = loaded.getLayers().size();
        EXPECT_EQ(thrownText([&] { Pooling::deserialize(bad, &loaded); }), message);
        // A refused document must leave the network as it was, with no half-loaded layer added.
        EXPECT_EQ(loaded.getLayers().size(), count);
    }
}

TEST(Pooling, PlacedMaxAndAveragePoolingMatchTheHost) {
    constexpr uint32_t kBatch = 2;
    // Height and width differ so that swapped axes show up in the output shape or the values.
    constexpr uint64_t c = 2, h = 7, w = 6;
    struct Case {
        Pooling::Type type;
        uint32_t window, stride, padding;
    };
    // Max without padding gives a 3x2 output whose windows never reach the last input column;
    // average with padding 1 keeps 7x6 and exercises windows that hang over the border.
    for (const Case &pool : {Case{Pooling::Type::MAX, 3, 2, 0}, Case{Pooling::Type::AVERAGE, 3, 1, 1}}) {
        Network network;
        const Tensor x = input(network, {c, h, w});
        const Pooling layer = window(network, x, pool.window, pool.window, pool.type)
                                  .verticalStride(pool.stride)
                                  .horizontalStride(pool.stride)
                                  .verticalPadding(pool.padding)
                                  .horizontalPadding(pool.padding)
                                  .build();
        Vexa::NetworkOutput::Builder().network(network).name("y").inputTensor(*layer.getFeatureOutput()).dataType(DataType::FP32).build();
        std::vector<VexaImplementation::Event> events;
        const std::shared_ptr<Vexa::PlacedNetwork> placed = network.place(kBatch, events, true);
        // Placement hands back events to wait on; they are synchronized before inference uses the
        // placed network.
        for (VexaImplementation::Event &event : events)
            event.synchronize();

        // Here the batch is an explicit leading dimension, whereas the tensors used to build the
        // network leave it out.
        VexaImplementation::Tensor batch(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                         VexaImplementation::TensorDescriptor(DataType::FP32, {kBatch, c, h, w}));
        float *values = batch.getMemPtr<float>();
        for (uint64_t i = 0; i < batch.getTotalNumElements(); ++i)
            values[i] = static_cast<float>(std::sin(1.3 * static_cast<double>(i)));
        const auto outputs = placed->infer({{"x", batch}});
        const VexaImplementation::Tensor &y = outputs.at("y");
        const std::vector<uint64_t> out = layer.getFeatureOutput()->getDimensions();
        ASSERT_EQ(y.getDimensions(), (std::vector<uint64_t>{kBatch, out[0], out[1], out[2]}));
        const float *result = y.getMemPtr<float>();
        for (uint64_t n = 0; n < kBatch; ++n)
            for (uint64_t ch = 0; ch < c; ++ch)
                for (uint64_t oy = 0; oy < out[1]; ++oy)
                    for (uint64_t ox = 0; ox < out[2]; ++ox) {
                        // Starting at minus infinity keeps the maximum right for windows holding
                        // negative values only, which the sine input can produce.
                        double best = -std::numeric_limits<double>::infinity(), sum = 0.0;
                        int count = 0;
                        for (uint32_t dy = 0; dy < pool.window; ++dy)
                            for (uint32_t dx = 0; dx < pool.window; ++dx) {
                                // The cast to signed comes before the subtraction: at output 0
                                // with padding 1 the position is -1, which unsigned arithmetic
                                // would wrap to a huge number.
                                const int64_t iy = static_cast<int64_t>(oy * pool.stride + dy) - pool.padding;
                                const int64_t ix = static_cast<int64_t>(ox * pool.stride + dx) - pool.padding;
                                // Padded positions are skipped, not read as zeros, so they affect
                                // neither the maximum nor the average's divisor.
                                if (iy < 0 || ix < 0 || iy >= static_cast<int64_t>(h) || ix >= static_cast<int64_t>(w))
                                    continue;
                                const double v = values[((n * c + ch) * h + iy) * w + ix];
                                best = std::max(best, v);
                                sum += v;
                                ++count;
                            }
                        // The average divides by the real elements only: with window 3 and padding
                        // 1 a corner divides by 4 and an interior position by 9. Padding below the
                        // window size keeps `count` above zero.
                        const double expected = pool.type == Pooling::Type::MAX ? best : sum / count;
                        // The reference is computed in double and the layer reports FP32, so the
                        // comparison allows a small tolerance.
                        EXPECT_NEAR(result[((n * c + ch) * out[1] + oy) * out[2] + ox], expected, 1e-5)
                            << n << "," << ch << "," << oy << "," << ox;
                    }
        // Released inside the loop, so one configuration's GPU resources are given back before the
        // next is placed.
        placed->releaseGpuResources();
    }
}
