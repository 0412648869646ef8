// The embedding layer: builder checks in their order, outputs and weights, ragged ports and memory,
// the JSON with the checks the loader makes on stored values, and a stamped lookup.
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Learning/Embedding.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"

#include "Support/DeviceTensors.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

// Every table built through this helper has 100 rows of 16 values unless a test overrides them.
// The expected shapes, the largest padding index and the index arithmetic of the stamped lookup
// all rest on these two numbers.
Embedding::Builder table(Network &network, const Tensor &indices) {
    Embedding::Builder builder;
    builder.network(network).featureInput(indices).vocabularySize(100).embeddingDim(16);
    return builder;
}

}  // namespace

TEST(Embedding, BuildsOutputsAndWeights) {
    Network network("net");
    const Tensor indices(DataType::UINT32, {8});
    // 99 is the last row of a 100-row table and so the largest padding index accepted; the refusal
    // test uses 100 for the other side of that limit.
    const Embedding embedding = table(network, indices).paddingIndex(99).build();
    EXPECT_EQ(embedding.getFeatureOutputs().at(0).getDataType(), DataType::FP32);
    // The embedding dimension is appended to the index shape, so [8] becomes [8, 16]. The output
    // type follows the weights, not the integer indices.
    EXPECT_EQ(embedding.getFeatureOutputs().at(0).getDimensions(), (std::vector<uint64_t>{8, 16}));
    EXPECT_TRUE(embedding.getSparseGradients());
    EXPECT_EQ(embedding.getParameterSpecification("weights")->getShape(), (std::vector<uint64_t>{100, 16}));
    // With dense inputs each index tensor drives its own output, so an output need not wait for
    // the other inputs.
    EXPECT_FALSE(embedding.mustConnectAllInputsToDriveOutput());
    EXPECT_EQ(embedding.getConnectionType(embedding.getFeatureOutputs().at(0)), 0);
    // This tensor has the same type and shape as `indices` and is still unknown to the layer,
    // which shows that tensors are matched by identity and not by description.
    EXPECT_EQ(thrownText([&] { embedding.getConnectionType(Tensor(DataType::UINT32, {8})); }),
              "Tensor is not connected to this Embedding layer.");
}

TEST(Embedding, RefusesConfigurationsInOrder) {
    Network network("net");
    const Tensor indices(DataType::UINT32, {8});
    // The first three entries pin the order of the checks. With nothing set, the network is missed
    // first. With a network and both sizes zero, the input is missed next. With an input added,
    // the vocabulary size is reported before the equally wrong embedding dimension. The two signed
    // index types are refused by featureInput itself, without a build() call.
    const std::vector<std::pair<std::function<void()>, std::string>> refused = {
        {[] { Embedding::Builder().build(); }, "Embedding::Builder requires network()."},
        {[&] { Embedding::Builder().network(network).vocabularySize(0).embeddingDim(0).build(); },
         "Embedding::Builder requires at least one featureInput()."},
        {[&] { Embedding::Builder().network(network).featureInput(indices).vocabularySize(0).embeddingDim(0).build(); },
         "Embedding vocabularySize must be non-zero."},
        {[&] { table(network, indices).sparseGradients(false).build(); },
         "Embedding only supports sparseGradients(true); dense gradients are intentionally not implemented."},
        {[&] { table(network, indices).weightsDataType(DataType::FP64).build(); },
         "Embedding weightsDataType must be fp16, bf16, or fp32. Got fp64."},
        {[&] { table(network, indices).weightsDataType(DataType::FP8_E4M3).build(); },
         "Embedding weightsDataType must be fp16, bf16, or fp32. Got fp8_e4m3."},
        {[&] { table(network, indices).paddingIndex(100).build(); }, "Embedding paddingIndex must be less than vocabularySize."},
        {[] { Embedding::Builder().featureInput(Tensor(DataType::INT32, {8})); },
         "Embedding featureInput dtype must be uint8, uint16, uint32, or uint64. Got int32."},
        {[] { Embedding::Builder().featureInput(RaggedTensor(DataType::INT64, {}, 2, 8, DataType::UINT32)); },
         "Embedding ragged featureInput values dtype must be uint8, uint16, uint32, or uint64. Got int64."},
    };
    for (const auto &[call, message] : refused)
        EXPECT_EQ(thrownText(call), message);
    // Dense and ragged inputs may not be mixed in one layer, and the next two checks try both
    // orders because each featureInput overload has to look at the other kind's list.
    const RaggedTensor ragged(DataType::UINT32, {}, 2, 8, DataType::UINT32);
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { Embedding::Builder().featureInput(indices).featureInput(ragged); }),
                                     "Vexa check failed: "));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Embedding::Builder().featureInput(ragged).featureInput(indices); }),
                              "_raggedFeatureInputs.empty()"));
    // Two ragged inputs must share one row partition. The second one here is constructed
    // separately with another row setting, in contrast to the port test below, which builds its
    // second input from the first one's token.
    EXPECT_TRUE(VexaTest::startsWith(
        thrownText([&] { Embedding::Builder().featureInput(ragged).featureInput(RaggedTensor(DataType::UINT32, {}, 3, 8, DataType::UINT32)); }),
        "Vexa check failed: "));
    // A refused build must not leave a half-configured layer behind, so the network is searched
    // after all the refusals.
    for (const auto &layer : network.getLayers())
        EXPECT_EQ(std::dynamic_pointer_cast<Embedding>(layer), nullptr);
}

TEST(Embedding, RaggedInputsSharePortsAndCoverTheBatch) {
    Network network("net");
    const RaggedTensor first(DataType::UINT32, {4, 32}, 5, 1000, DataType::UINT32);
    const Tensor otherValues(DataType::UINT32, {1000, 4, 32});
    // The second ragged input wraps other values around the first one's partition token. This is
    // how two inputs come to share a partition.
    const RaggedTensor second(otherValues, first.getRowPartitionToken());
    Embedding::Builder builder;
    // With an embedding dimension of 1 the output still gains a trailing axis and becomes [1000,
    // 4, 32, 1].
    builder.network(network).featureInput(first).featureInput(second).vocabularySize(50).embeddingDim(1);
    Embedding embedding = builder.weightsDataType(DataType::FP16).build();
    const Tensor token = first.getRowPartitionToken();
    // Ports are laid out as pairs of values and token: values 0, token 1, values 2, token 3. The
    // shared token therefore sits on both odd ports.
    EXPECT_EQ(embedding.inputPortIndicesForTensor(token), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(embedding.getRaggedPartitionRequirementForInput(token), 2);
    // Each call hands out the next port of the shared token and starts again after the last: 1, 3,
    // 1. The query changes state, so a caller should ask once per connection it makes.
    EXPECT_EQ(embedding.getConnectionType(token), 1);
    EXPECT_EQ(embedding.getConnectionType(token), 3);
    EXPECT_EQ(embedding.getConnectionType(token), 1);
    // Two fp16 outputs of [1000, 4, 32, 1], whatever the batch.
    EXPECT_EQ(embedding.getOutputTensorBytes(7), 2u * 2 * 128000);
    // Another batch size, 9, must give the same 512000 bytes, as the packed value count already
    // covers the whole batch.
    EXPECT_EQ(embedding.getNonFirstInstanceMemRequirementInBytes(9, {}), 512000u);
    // The leading 1000 counts the values of all rows together, so the batch is already part of the
    // shape and must not be added again.
    EXPECT_TRUE(embedding.outputTensorDimensionsIncludeBatch(embedding.getFeatureOutputs().at(1)));

    // A shared token has to be reported once for each pair it belongs to. Values and the first
    // token report release output 0; the other values and the second token report release output
    // 1. After that a further query finds nothing left to hand out.
    embedding.informThatInputConnectionMade(first.getValues());
    EXPECT_TRUE(embedding.getOutputsFromInput(first.getValues()).empty());
    embedding.informThatInputConnectionMade(token);
    EXPECT_EQ(embedding.getOutputsFromInput(token), (std::vector<Tensor>{embedding.getFeatureOutputs().at(0)}));
    embedding.informThatInputConnectionMade(otherValues);
    embedding.informThatInputConnectionMade(token);
    EXPECT_EQ(embedding.getOutputsFromInput(token), (std::vector<Tensor>{embedding.getFeatureOutputs().at(1)}));
    EXPECT_TRUE(embedding.getOutputsFromInput(token).empty());
    EXPECT_EQ(thrownText([&] { embedding.getOutputsFromInput(Tensor(DataType::UINT32, {1})); }),
              "Embedding received an unknown ragged input tensor.");
    // A lookup produces one vector per index and leaves the row lengths alone, so the second
    // output also keeps the common partition.
    EXPECT_TRUE(embedding.getRaggedFeatureOutputs().at(1).sharesPartitionWith(first));
}

TEST(Embedding, JsonRoundTripsAndLoadsOnlyConsistentTables) {
    Network network("net");
    const Tensor indices(DataType::UINT16, {3, 5});
    const Embedding embedding = table(network, indices).build();
    const nlohmann::json j = embedding.architectureJson();
    EXPECT_EQ(j.at("version"), "1.1.0");
    EXPECT_TRUE(j.at("padding_index").is_null());
    EXPECT_EQ(j.at("use_ragged"), false);

    std::shared_ptr<vexa_file::TarReader> noArchive;
    Network loaded("loaded");
    Relu::Builder().network(loaded).featureInput(Tensor(DataType::FP32, {1})).build();
    // This small table brings `indices` into the loaded network, so the document's input can be
    // found there. Its vocabulary of 2 also tells it apart from the rebuilt table of 100 rows in
    // the search below.
    Embedding::Builder().network(loaded).featureInput(indices).vocabularySize(2).embeddingDim(1).build();
    // A 1.0.0 document without these two keys must still load. The loader then assumes sparse
    // gradients and no padding index, which are the values checked on the rebuilt layer.
    nlohmann::json older = j;
    older["version"] = "1.0.0";
    older.erase("sparse_gradients");
    older.erase("padding_index");
    Layer::deserialize(noArchive, older, &loaded);
    std::shared_ptr<Embedding> rebuilt;
    for (const auto &layer : loaded.getLayers())
        if (auto found = std::dynamic_pointer_cast<Embedding>(layer); found != nullptr && found->getVocabularySize() == 100)
            rebuilt = found;
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_TRUE(rebuilt->getSparseGradients());
    EXPECT_FALSE(rebuilt->getPaddingIndex().has_value());
    nlohmann::json rewritten = rebuilt->architectureJson();
    nlohmann::json original = j;
    // The layer name and the outputs belong to the individual layer instance and differ after
    // loading, so they are removed from both documents. The version stays in the comparison: a
    // layer read from a 1.0.0 document is written again as 1.1.0.
    for (nlohmann::json *document : {&rewritten, &original}) {
        document->erase("layer_name");
        document->erase("outputs");
    }
    EXPECT_EQ(rewritten, original);

    const auto edited = [&](const std::string &key, const nlohmann::json &value) {
        nlohmann::json document = j;
        document[key] = value;
        return document;
    };
    // The stored table claims rows of 8 values while embedding_dim still says 16, so the shape
    // check has to compare the two fields.
    nlohmann::json narrowWeights = j;
    narrowWeights["parameters"]["weights"]["shape"] = {100, 8};
    nlohmann::json noParameters = j;
    noParameters.erase("parameters");
    // Values that break a builder rule come back as the builder's own text behind a common prefix,
    // while the structural faults have messages of the loader. A parameters entry of the wrong
    // JSON kind and a missing one are told apart. Setting use_ragged alone fails because the
    // inputs and outputs are still listed as dense.
    const std::vector<std::pair<nlohmann::json, std::string>> refused = {
        {edited("version", "2.0.0"), "Unsupported version in Embedding::deserialize: 2.0.0"},
        {edited("padding_index", 100),
         "Saved Embedding layer document is refused: Embedding paddingIndex must be less than vocabularySize."},
        {edited("embedding_dim", 0), "Saved Embedding layer document is refused: Embedding embeddingDim must be non-zero."},
        {narrowWeights, "Embedding serialized weights must be [vocabulary_size, embedding_dim] of weights_data_type."},
        {edited("parameters", nlohmann::json::array()), "Embedding parameters must be an object keyed by parameter name."},
        {noParameters, "Embedding deserialize did not find required weights parameter."},
        {edited("use_ragged", true), "Embedding serialized ragged metadata does not match its input/output arity."},
    };
    for (const auto &[document, message] : refused)
        EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, document, &loaded); }), message);
    // The same edit gets another message under version 1.0.0, because ragged metadata does not
    // belong to that format at all.
    nlohmann::json raggedOld = edited("use_ragged", true);
    raggedOld["version"] = "1.0.0";
    EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, raggedOld, &loaded); }),
              "Embedding 1.0.0 archives cannot contain ragged metadata.");
}

TEST(Embedding, StampedLayerLooksUpTheTableRows) {
    constexpr uint32_t batch = 2;
    Network network("lookup");
    const Tensor indices = NetworkInput::Builder().network(network).name("ids").dimensions({8}).dataType(DataType::UINT32).build()
                               .getFeatureOutput().value();
    // Vocabulary 100 and dimension 16 come from the helper and reappear below as the modulus of
    // the test indices and the stride of a table row.
    const Embedding embedding = table(network, indices).build();
    NetworkOutput::Builder().network(network).name("y").inputTensor(embedding.getFeatureOutputs().at(0)).dataType(DataType::FP32).build();
    ASSERT_EQ(network.connect(true), Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();
    std::vector<VexaImplementation::StampedNetwork> stamps;
    std::vector<VexaImplementation::Event> events;
    auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
    ASSERT_EQ(network.stampNetwork(0, events, batch, stamps, pool, true, false), Network::StatusCode::SUCCESS);
    // The stamp's pending work is awaited so that the table copied below is the one the lookup
    // will use.
    for (auto &event : events)
        event.synchronize();
    VexaImplementation::StampedNetwork &stamp = stamps.at(0);
    auto *physical = dynamic_cast<VexaImplementation::TrainableLayer *>(stamp.apiLayerToPhysicalLayer.at(embedding.getId()));
    ASSERT_NE(physical, nullptr);
    // Unlike the stamped ragged convolution, whose name ends in the layer id, this physical layer
    // is called plainly by its type.
    EXPECT_EQ(physical->getName(), "Embedding");
    const std::vector<float> weights = VexaTest::readTensor<float>(physical->getParameter("weights")->getStorage().value());

    // The physical input has the batch as an extra leading axis, so the API shape [8] becomes [2,
    // 8].
    VexaImplementation::Tensor ids(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                   VexaImplementation::TensorDescriptor(DataType::UINT32, {batch, 8}));
    // Multiplying by 37 spreads the indices over the table: i = 3 gives 111 % 100 = 11. As 37 and
    // 100 share no factor, the 16 indices are all different, and the modulus keeps each one below
    // the vocabulary size.
    for (uint32_t i = 0; i < batch * 8; ++i)
        ids.getMemPtr<uint32_t>()[i] = (i * 37) % 100;
    // One input slot and one output slot are enough, as a single batch is sent and awaited before
    // anything else happens.
    stamp.preallocateInputSlots(1);
    stamp.preallocateOutputSlots(1);
    std::map<std::string, VexaImplementation::Tensor> outputs;
    std::map<std::string, VexaImplementation::Event> ready;
    stamp.sendBatch({{"ids", ids}}, outputs, ready, true, nullptr, true).synchronize();
    const float *got = outputs.at("y").getMemPtr<float>();
    // Batch and position collapse into one running index i, since the output is a dense [2, 8, 16]
    // block. A lookup copies a row without arithmetic, so the comparison is exact; the assertion
    // stops at the first difference to avoid hundreds of repeated failures.
    for (uint32_t i = 0; i < batch * 8; ++i)
        for (uint32_t d = 0; d < 16; ++d)
            ASSERT_EQ(got[i * 16 + d], weights[ids.getMemPtr<uint32_t>()[i] * 16 + d]) << i << " " << d;
    // The stamp's outstanding events are awaited first, so clear() does not release memory that is
    // still in use.
    for (auto &event : stamp.getSynchronizeEvents())
        event.synchronize();
    stamp.clear();
}
