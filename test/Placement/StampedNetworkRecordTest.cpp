// The stamped network record on its own: the twin audit, copies, work accounting with overflow and
// the partial-batch report.
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Metric.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutput.h"

#include "PlacementTestLayers.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace PlacementTest;
using VexaImplementation::StampedNetwork;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

/// A copy layer that reports chosen per-example operation counts.
class CountingLayer : public CopyLayer {
   public:
    // Both counts are per example; the record multiplies them by the batch size.
    CountingLayer(uint64_t forward, uint64_t backward) : forward(forward), backward(backward) {}
    uint64_t floatingPointOperationsPerExampleForward() override { return forward; }
    uint64_t floatingPointOperationsPerExampleBackward() override { return backward; }
    // The batch size is ignored, so the number set in forwardBytes is the count for the whole
    // batch.
    uint64_t logicalByteCountForward(uint64_t) override { return forwardBytes; }
    uint64_t logicalByteCountBackward(uint64_t) override { return 0; }
    uint64_t forward, backward, forwardBytes = 0;
};

VexaImplementation::TensorPlacement gpu0() {
    return VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
}

// The capacity feeds both the values and the row partition, so descriptors with capacities 8 and
// 16 compare as different.
VexaImplementation::RaggedTensorDescriptor raggedDescriptor(uint64_t capacity) {
    return VexaImplementation::RaggedTensorDescriptor(
        VexaImplementation::TensorDescriptor(DataType::FP32, {capacity}),
        VexaImplementation::RowPartitionDescriptor(2, capacity, capacity, DataType::UINT64));
}

/// A record with one entry in every owner and its twin, which passes the audit.
StampedNetwork filledRecord() {
    // Each list or map named Shared owns its objects, and the one without that suffix holds raw
    // pointers to the same objects. Both must be filled in step, or initialize() rejects the
    // record. Trainable layers stay empty here, which the audit accepts.
    StampedNetwork record;
    auto input = std::make_shared<VexaImplementation::NetworkInput>(gpu0(), DataType::FP32, std::vector<uint64_t>{2, 4});
    auto managed = std::make_shared<VexaImplementation::NetworkInput>(gpu0(), DataType::UINT64, std::vector<uint64_t>{3});
    auto output = std::make_shared<VexaImplementation::NetworkOutput>(gpu0());
    auto other = std::make_shared<CopyLayer>();
    const Tensor x = tensor();
    record.inputsShared = {input};
    record.inputs = {input.get()};
    record.managedPartitionInputsShared = {managed};
    record.managedPartitionInputs = {managed.get()};
    record.outputsShared = {output};
    record.outputs = {output.get()};
    record.otherLayersShared = {other};
    record.otherLayers = {other.get()};
    record.apiTensorToPhysicalDrivingLayerShared[x] = input;
    record.apiTensorToPhysicalDrivingLayer[x] = input.get();
    // The id 40 only has to agree with the reverse maps below. This value, the entry in
    // otherLayersShared and the key in physicalLayerToApiLayerShared are the three owners that
    // remain once the local pointer is gone.
    record.apiLayerToPhysicalLayerShared[40] = other;
    record.apiLayerToPhysicalLayer[40] = other.get();
    record.physicalLayerToApiLayerShared[other] = 40;
    record.physicalLayerToApiLayer[other.get()] = 40;
    auto apiLayer = std::make_shared<Relay>(x, tensor());
    record.apiTensorToApiDrivingLayerShared[x] = apiLayer;
    record.apiTensorToApiDrivingLayer[x] = apiLayer.get();
    record.inputNamedShared["x"] = input;
    record.inputNamed["x"] = input.get();
    // One binding is copied into both maps, so the two descriptors start out equal.
    const StampedNetwork::RaggedInputBinding binding{"r.values", std::nullopt, raggedDescriptor(8), 7};
    record.raggedInputNamedShared.emplace("r", binding);
    record.raggedInputNamed.emplace("r", binding);
    record.outputNamedShared["y"] = output;
    record.outputNamed["y"] = output.get();
    return record;
}

}  // namespace

TEST(StampedNetworkRecord, TheAuditNamesTheFirstBrokenTwinRule) {
    // The baseline: since the untouched record passes, a failure in the cases below comes from the
    // change that case makes.
    EXPECT_NO_THROW(filledRecord().initialize());
    EXPECT_NO_THROW(StampedNetwork().initialize()) << "empty lists pass";

    // Lives outside the cases so that the raw pointers they plant stay valid while the audit reads
    // them.
    auto stray = std::make_shared<CopyLayer>();
    struct Case {
        const char *rule;
        std::function<void(StampedNetwork &)> breakRule;
    };
    // Each rule is the text of the condition expected to fail, so rewording a condition in the
    // audit means changing it here too. Every change leaves the earlier rules intact. A repeated
    // entry makes the count 2, a cleared list makes it 0, and a null owner is not found in the
    // empty trainable list.
    const std::vector<Case> cases = {
        {"count(inputs, it->get()) == 1", [](StampedNetwork &r) { r.inputs.push_back(r.inputs[0]); }},
        {"count(managedPartitionInputs, it->get()) == 1", [](StampedNetwork &r) { r.managedPartitionInputs.clear(); }},
        {"count(outputs, it->get()) == 1", [](StampedNetwork &r) { r.outputs.clear(); }},
        {"count(trainableLayers, it->get()) == 1", [](StampedNetwork &r) { r.trainableLayersShared.push_back(nullptr); }},
        {"count(otherLayers, it->get()) == 1", [&](StampedNetwork &r) { r.otherLayers = {stray.get()}; }},
        {"apiTensorToPhysicalDrivingLayer[it->first] == it->second.get()",
         [&](StampedNetwork &r) { r.apiTensorToPhysicalDrivingLayer.begin()->second = stray.get(); }},
        {"apiLayerToPhysicalLayer.count(it->first) == 1", [](StampedNetwork &r) { r.apiLayerToPhysicalLayer.clear(); }},
        {"physicalLayerToApiLayer[it->first.get()] == it->second",
         [](StampedNetwork &r) { r.physicalLayerToApiLayer.begin()->second = 41; }},
        {"apiTensorToApiDrivingLayer.count(it->first) == 1", [](StampedNetwork &r) { r.apiTensorToApiDrivingLayer.clear(); }},
        {"inputNamed[it->first] == it->second.get()",
         [](StampedNetwork &r) { r.inputNamed["x"] = r.managedPartitionInputs[0]; }},
        {"raggedInputNamed[it->first].descriptor == it->second.descriptor",
         [](StampedNetwork &r) { r.raggedInputNamed.at("r").descriptor = raggedDescriptor(16); }},
        {"outputNamed.count(it->first) == 1", [](StampedNetwork &r) { r.outputNamed.clear(); }},
    };
    for (const Case &c : cases) {
        // A fresh record per case, so that one broken rule cannot hide the next.
        StampedNetwork record = filledRecord();
        c.breakRule(record);
        EXPECT_TRUE(isFailedCheck(thrownText([&] { record.initialize(); }), c.rule)) << c.rule;
    }
}

TEST(StampedNetworkRecord, ACopySharesTheLayersAndOutlivesItsSource) {
    // Held by pointer so that the source can be destroyed while the copy is still in use.
    auto source = std::make_unique<StampedNetwork>(filledRecord());
    const StampedNetwork copy = *source;
    EXPECT_EQ(copy.otherLayers[0], source->otherLayers[0]);
    source.reset();
    // The copied raw pointer is still good because the copy has its own shared owner of the same
    // layer.
    EXPECT_EQ(copy.otherLayersShared[0].get(), copy.otherLayers[0]);
    // While both records exist the count is 6, three from each. Dropping the source must release
    // exactly its own three.
    EXPECT_EQ(copy.otherLayersShared[0].use_count(), 3) << "owner, physical-to-api key and api-to-physical value";
}

TEST(StampedNetworkRecord, PhysicalLayersIterateInConstructionOrder) {
    StampedNetwork record;
    std::vector<std::shared_ptr<CopyLayer>> layers;
    for (int i = 0; i < 16; ++i)
        layers.push_back(std::make_shared<CopyLayer>());
    // Filled from last to first, so a map that kept insertion order would start with 15. The loop
    // below must instead meet ids 0 to 15 in ascending order, whatever addresses the layers
    // received.
    for (int i = 15; i >= 0; --i)
        record.physicalLayerToApiLayer[layers[i].get()] = static_cast<uint64_t>(i);
    uint64_t expected = 0;
    for (const auto &[layer, apiLayerId] : record.physicalLayerToApiLayer)
        EXPECT_EQ(apiLayerId, expected++);
}

TEST(StampedNetworkRecord, WorkCountsFailOnOverflowInsteadOfWrapping) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t first, second, batchSize;
        std::optional<uint64_t> forward;
    };
    // The first case adds 2^63 twice and reaches 2^64, one too many; the second adds 2^63 - 1 and
    // 2^63, which is exactly the maximum. The third overflows in the product, 2^32 times 2^32. The
    // fourth, 2^32 times (2^32 - 1), still fits as 2^64 - 2^32. An empty batch gives 0.
    for (const Case &c : {Case{max / 2 + 1, max / 2 + 1, 1, std::nullopt}, Case{max / 2, max / 2 + 1, 1, max},
                          Case{1ull << 32, 0, 1ull << 32, std::nullopt}, Case{1ull << 32, 0, (1ull << 32) - 1, max - (1ull << 32) + 1},
                          Case{7, 0, 0, 0}}) {
        StampedNetwork record;
        auto a = std::make_shared<CountingLayer>(c.first, 0);
        auto b = std::make_shared<CountingLayer>(c.second, 0);
        // Only the raw list is filled, which is enough for counting because initialize() is not
        // called. The layers are owned by a and b.
        record.otherLayers = {a.get(), b.get()};
        if (c.forward.has_value()) {
            EXPECT_EQ(record.getFloatingPointOperationsCurrentBatchForward(c.batchSize), *c.forward);
            EXPECT_EQ(record.getLogicalWorkCurrentBatchForward(c.batchSize).first, *c.forward);
        } else {
            EXPECT_EQ(thrownText([&] { record.getFloatingPointOperationsCurrentBatchForward(c.batchSize); }),
                      "StampedNetwork forward FLOP count overflow.");
            // The backward counts are 0, so the overflow lies in the forward part, yet the message
            // names the total that was asked for.
            EXPECT_EQ(thrownText([&] { record.getLogicalWorkCurrentBatchTraining(c.batchSize); }),
                      "StampedNetwork training FLOP count overflow.");
        }
    }

    // Only the sum of the two directions overflows.
    StampedNetwork record;
    // Each direction is 2^63 and fits by itself, while their sum is 2^64. The backward count
    // therefore succeeds and the training count fails.
    auto layer = std::make_shared<CountingLayer>(max / 2 + 1, max / 2 + 1);
    layer->forwardBytes = max;
    record.otherLayers = {layer.get()};
    EXPECT_EQ(record.getFloatingPointOperationsCurrentBatchBackward(1), max / 2 + 1);
    EXPECT_EQ(thrownText([&] { record.getFloatingPointOperationsCurrentBatchTraining(1); }),
              "StampedNetwork training FLOP count overflow.");
    auto second = std::make_shared<CountingLayer>(0, 0);
    // The first layer already reports the maximum number of bytes, so a single byte more is enough
    // to overflow the sum.
    second->forwardBytes = 1;
    record.otherLayers.push_back(second.get());
    EXPECT_EQ(thrownText([&] { record.getLogicalBytesCurrentBatchForward(1); }),
              "StampedNetwork forward logical byte count overflow.");
    // Asking for neither direction is a failed check, not a count of zero.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { record.getLogicalWorkCurrentBatch(1, false, false); }),
                              "includeForward || includeBackward"));
    EXPECT_EQ(StampedNetwork().getLogicalWorkCurrentBatchTraining(64), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(StampedNetworkRecord, PartialBatchIncompatibilitiesAreJudgedOncePerLayerAndSorted) {
    StampedNetwork record;
    std::vector<std::shared_ptr<CopyLayer>> layers;
    for (const char *name : {"b", "a", "", "fine", "own"}) {
        layers.push_back(std::make_shared<CopyLayer>());
        layers.back()->setName(name);
        // Only "fine" accepts partial batches; the other four have to be reported.
        layers.back()->partialBatches = std::string(name) == "fine";
    }
    for (const auto &layer : layers)
        record.otherLayers.push_back(layer.get());
    // Lists "b" a second time. It must still give a single entry in the report.
    record.otherLayers.push_back(layers[0].get());
    // The first four layers share interface id 1 and "own" gets none. Sharing an id must not merge
    // layers: "b", "a" and the unnamed one are still reported separately.
    for (int i = 0; i < 4; ++i)
        record.physicalLayerToApiLayer[layers[i].get()] = 1;
    const auto found = record.getPartialBatchIncompatibilities();
    // Five distinct layers less "fine" leave four. The ASSERT also guards the indexing below,
    // which expects the empty name first, although the layers were listed as "b", "a" and then the
    // empty name.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].layerName, "");
    EXPECT_EQ(found[1].layerName, "a");
    EXPECT_EQ(found[2].layerName, "b");
    EXPECT_EQ(found[0].layerId, 1u);
    EXPECT_EQ(found[3].layerId, layers[4]->getId()) << "a layer without interface twin is reported under its own id";
    EXPECT_EQ(found[3].layerType, "Copy");
}
