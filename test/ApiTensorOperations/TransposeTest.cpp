// Transpose: shapes, output types and epilogue rules, the fused transpose, conversion and epilogue
// on the GPU, and its JSON, held to the builder's rules on load.
#include "DeepLearning/Api/Layers/Utility/Transpose.h"

#include "Support/ThrownText.h"
#include "TensorOperationsTestSupport.h"

using namespace TensorOperationsTest;
using Vexa::Transpose;
using VexaImplementation::Expression;
using VexaTest::thrownText;

TEST(Transpose, SwapsTheLastTwoDimensionsAndChecksItsOptions) {
    Vexa::Network network;
    // Rank 3 shows that only the trailing pair swaps while the leading 3 stays in place.
    const Tensor x = networkInput(network, "x", {3, 5, 7});
    const Transpose plain = Transpose::Builder().network(network).featureInput(x).build();
    EXPECT_EQ(plain.getFeatureOutput()->getDimensions(), (std::vector<uint64_t>{3, 7, 5}));
    EXPECT_EQ(plain.getFeatureOutput()->getDataType(), DataType::FP32) << "the input's type by default";
    const Tensor line = networkInput(network, "line", {4});
    EXPECT_EQ(thrownText([&] { Transpose::Builder().network(network).featureInput(line).build(); }),
              "Transpose requires feature input rank >= 2.");
    // The setter throws by itself, with no network, input or build() involved. TF32 is a named
    // data type and is still refused as an output.
    for (DataType invalid : {DataType::TF32, static_cast<DataType>(9)})
        EXPECT_EQ(thrownText([&] { Transpose::Builder().outputDataType(invalid); }), "Transpose outputDataType is invalid.");
    // The epilogue reads a second input beside kEpilogueInput, which the setter refuses. Only the
    // start of the message is compared.
    EXPECT_TRUE(VexaTest::startsWith(
        thrownText([&] { Transpose::Builder().epilogue(Expression::input(Transpose::kEpilogueInput) + Expression::input("other")); }),
        "Transpose"));
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] { Transpose::Builder().network(network).network(network); }),
                                        "!this->_network.has_value()"));
}

TEST(Transpose, TransposesConvertsAndAppliesTheEpilogueOnTheGpu) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {2, 3});
    const Tensor y = Transpose::Builder().network(network).featureInput(x).outputDataType(DataType::FP32)
                         .epilogue(Expression::input(Transpose::kEpilogueInput) * 2.0).build().getFeatureOutput().value();
    networkOutput(network, "y", y);
    // The leading 2 is the batch size, followed by the per-example shape {2, 3}.
    const VexaImplementation::Tensor batch = hostBatch({2, 2, 3});
    const std::vector<float> result = hostValues(inferOnce(network, 2, {{"x", batch}}).at("y"));
    // Stops the test on a wrong size, since the loops below index up to element 11.
    ASSERT_EQ(result.size(), 12u);
    // Each example holds 6 values. Output rows are 2 wide and input rows 3 wide, hence the
    // different strides. For e=1, r=2, c=0, result[10] must be twice input[8].
    for (uint64_t e = 0; e < 2; ++e)
        for (uint64_t r = 0; r < 3; ++r)
            for (uint64_t c = 0; c < 2; ++c)
                EXPECT_FLOAT_EQ(result[e * 6 + r * 2 + c], 2.0f * batch.getMemPtr<float>()[e * 6 + c * 3 + r]);
}

TEST(Transpose, JsonRoundTripsWithItsEpilogueAndEditedFieldsAreRefused) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {2, 3});
    const nlohmann::json j = Transpose::Builder().network(network).featureInput(x).outputDataType(DataType::FP16)
                                 .epilogue(Expression::input(Transpose::kEpilogueInput) * 2.0).build().architectureJson();
    EXPECT_EQ(j.at("output_data_type"), "fp16");
    EXPECT_FALSE(j.at("epilogue").is_null());
    // A null reader is enough, as neither layer loaded here needs data from an archive.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    const auto load = [&](const nlohmann::json &document) {
        Vexa::Network loaded;
        // The input layer goes in first, because the transpose document names its feature input by
        // reference and needs it present in the network.
        Vexa::Layer::deserialize(noArchive, network.getLayers()[0]->architectureJson(), &loaded);
        const std::string thrown = thrownText([&] { Vexa::Layer::deserialize(noArchive, document, &loaded); });
        // thrownText returns this marker when nothing was thrown. Only then is there a second
        // layer whose JSON can be compared.
        if (thrown == "<no exception>") {
            const nlohmann::json again = loaded.getLayers().back()->architectureJson();
            // The null default lets a document without an epilogue match a layer that writes null
            // for it.
            EXPECT_EQ(again.at("epilogue"), document.value("epilogue", nlohmann::json(nullptr)));
            EXPECT_EQ(again.at("output_data_type"), "fp16");
        }
        return thrown;
    };
    EXPECT_EQ(load(j), "<no exception>");
    nlohmann::json withoutType = j;
    withoutType.erase("output_data_type");
    EXPECT_EQ(load(withoutType), "<no exception>") << "the output's type is the type";
    nlohmann::json otherType = j;
    // Only this field changes. feature_output still says fp16, so the two disagree.
    otherType["output_data_type"] = "fp32";
    EXPECT_EQ(load(otherType), "Transpose::deserialize feature_output dtype must match output_data_type.");
    nlohmann::json unswapped = j;
    // An input of {2, 3} must give {3, 2}, so repeating the input's shape is refused.
    unswapped["feature_output"]["dimensions"] = {2, 3};
    EXPECT_EQ(load(unswapped),
              "Transpose::deserialize feature_output dimensions do not match feature_input trailing-dimension transpose.");
}
