// The interface optimizers on the shared scheme: ids, the registry, defaults and checks, JSON, the
// SGD schedule start, and Adam state through an archive onto several stamps.
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <thread>

namespace {

using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

TEST(StandardOptimizers, SavedIdsMapToOneProcessIdAcrossThreads) {
    std::vector<uint64_t> ids(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&ids, i] { ids[i] = Vexa::Adam(424242).getId(); });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 1u);
    const Vexa::Sgd fresh;
    EXPECT_NE(fresh.getId(), ids[0]);
    EXPECT_EQ(fresh.getOriginalId(), fresh.getId());
    EXPECT_EQ(Vexa::Sgd(424242).getOriginalId(), 424242u);
}

TEST(StandardOptimizers, RegistryAndRefusedJson) {
    std::shared_ptr<vexa_file::TarReader> noArchive;
    const nlohmann::json adam = Vexa::Adam().architectureJson();
    const nlohmann::json sgd = Vexa::Sgd().architectureJson();
    auto with = [](nlohmann::json j, const std::string &key, const std::string &value) {
        j[key] = value;
        return j;
    };
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { Vexa::Optimizer::deserialize(noArchive, with(adam, "optimizer_type", "lion"), nullptr); },
         "Unknown optimizer type: lion"},
        {[&] { Vexa::Adam::deserialize(noArchive, with(adam, "optimizer_type", "sgd"), nullptr); },
         "Layer type mismatch in Adam::deserialize: sgd"},
        {[&] { Vexa::Sgd::deserialize(noArchive, with(sgd, "version", "2.0.0"), nullptr); },
         "Unsupported version in Sgd::deserialize: 2.0.0"},
    };
    for (const auto &[call, message] : refusals)
        EXPECT_EQ(thrownText(call), message);
    nlohmann::json untyped = adam;
    untyped.erase("optimizer_type");
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::Optimizer::deserialize(noArchive, untyped, nullptr); }),
                              "j.contains(\"optimizer_type\")"));
    nlohmann::json halfState = adam;
    halfState["m_tensor"] = "opt7_adam_m.tensor";
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::Optimizer::deserialize(noArchive, halfState, nullptr); }),
                              "j.contains(\"v_tensor\")"));

    // A round trip through the registry keeps every value.
    const std::shared_ptr<Vexa::Adam> built = Vexa::Adam::Builder().alpha(0.02f).beta2(0.95f).amsgrad(true).build();
    const std::shared_ptr<Vexa::Optimizer> loaded =
        Vexa::Optimizer::deserialize(noArchive, built->architectureJson(), nullptr);
    EXPECT_EQ(loaded->getType(), "Adam");
    nlohmann::json expected = built->architectureJson(), actual = loaded->architectureJson();
    expected.erase("id");
    actual.erase("id");
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(Vexa::Optimizer::deserialize(noArchive, sgd, nullptr)->architectureJson().at("use_nesterov"), false);
}

TEST(StandardOptimizers, DefaultsChecksAndPlacedSetters) {
    const Vexa::Adam adam;
    EXPECT_EQ(std::vector<float>({adam.getAlpha(), adam.getBeta1(), adam.getBeta2(), adam.getEpsilon()}),
              std::vector<float>({0.001f, 0.9f, 0.999f, 1e-7f}));
    EXPECT_FALSE(adam.getAmsgrad());
    const Vexa::Sgd sgd;
    EXPECT_EQ(std::vector<float>({sgd.getInitialLearningRate(), sgd.getDecay(), sgd.getMomentum()}),
              std::vector<float>({0.01f, 0.0f, 0.0f}));

    const std::vector<std::pair<std::function<void()>, std::string>> failedChecks = {
        {[] { Vexa::Sgd().setDecay(-0.1f); }, "newDecay >= 0.0f"},
        {[] { Vexa::Sgd().setDecay(1.5f); }, "newDecay <= 1.0f"},
        {[] { Vexa::Sgd().setMomentum(-1.0f); }, "newMomentum >= 0.0f"},
        {[] { Vexa::Sgd::Builder().initialLearningRate(-1.0f).build(); }, "sgd.initialLearningRate >= 0.0f"},
        {[] { Vexa::Adam::Builder().beta1(1.0f).build(); }, "adam.beta1 >= 0.0f && adam.beta1 < 1.0f"},
        {[] { Vexa::Adam::Builder().alpha(1.0f).alpha(2.0f); }, "!this->_alpha.has_value()"},
        {[] {
             Vexa::Adam unchecked;
             unchecked.setEpsilon(0.0f);
             unchecked.stamp(nullptr);
         },
         "state.epsilon > 0.0f"},
    };
    for (const auto &[call, condition] : failedChecks)
        EXPECT_TRUE(isFailedCheck(thrownText(call), condition)) << condition << ": " << thrownText(call);
    Vexa::Sgd decayed;
    decayed.setDecay(1.0f);
    EXPECT_EQ(decayed.getDecay(), 1.0f);

    // A placed network's stamps cannot take Adam's new value: refused, and the old one kept.
    Vexa::PlacedNetwork placed;
    Vexa::Adam placedAdam;
    EXPECT_EQ(thrownText([&] { placedAdam.setAlpha(0.5f, &placed); }), "FIXME: Implement Adam::updateParameters()");
    EXPECT_EQ(placedAdam.getAlpha(), 0.001f);
    EXPECT_EQ(thrownText([&] { placedAdam.getAllHyperParameters(&placed); }),
              "Adam::getAllHyperParameters is not supported: each parameter's optimizer holds its own "
              "hyper-parameters.");
    decayed.setConstantLearningRate(0.3f, &placed);
    EXPECT_EQ(decayed.getInitialLearningRate(), 0.3f);
    EXPECT_EQ(decayed.getDecay(), 0.0f);
}

TEST(StandardOptimizers, SgdStartsAtTheLoadedEpochsRate) {
    std::shared_ptr<vexa_file::TarReader> noArchive;
    nlohmann::json j = Vexa::Sgd::Builder().initialLearningRate(0.1f).decay(0.1f).build()->architectureJson();
    j["epoch"] = 3;
    const std::shared_ptr<Vexa::Optimizer> loaded = Vexa::Optimizer::deserialize(noArchive, j, nullptr);
    auto rate = [&] {
        const auto physical = std::dynamic_pointer_cast<VexaImplementation::Sgd>(loaded->stamp(nullptr));
        EXPECT_NE(physical, nullptr);
        EXPECT_EQ(physical->getId(), loaded->getId());
        return physical->getCurrentLearningRate();
    };
    EXPECT_FLOAT_EQ(rate(), 0.0729f);
    loaded->initializeStateAsNew();
    EXPECT_FLOAT_EQ(rate(), 0.1f);
}

// Adam state saved from one stamp and restored onto two: each stamp is initialized as placement
// does (as a first stamp), the reads run afterwards, and both stamps hold the saved m and v.
TEST(StandardOptimizers, AdamStateThroughAnArchiveReachesEveryStamp) {
    VexaTest::ScratchDirectory folder;
    const std::vector<float> weightValues(12, 0.5f);
    const std::vector<float> mValues{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<float> vValues{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    VexaImplementation::Stream stream(0);
    auto compiledStamp = [&](Vexa::Optimizer &optimizer, VexaImplementation::Tensor &weights) {
        weights = VexaTest::deviceTensor<float>(DataType::FP32, {4, 3}, weightValues);
        const std::shared_ptr<VexaImplementation::Optimizer> physical = optimizer.stamp(nullptr);
        physical->compile(weights, stream, false);
        return std::dynamic_pointer_cast<VexaImplementation::Adam>(physical);
    };

    nlohmann::json saved;
    VexaImplementation::Tensor savedWeights;
    {
        Vexa::Adam adam;
        const auto physical = compiledStamp(adam, savedWeights);
        ASSERT_NE(physical, nullptr);
        adam.initialize(physical, true, nullptr, std::nullopt);
        const VexaImplementation::Tensor m = VexaTest::deviceTensor<float>(DataType::FP32, {4, 3}, mValues);
        const VexaImplementation::Tensor v = VexaTest::deviceTensor<float>(DataType::FP32, {4, 3}, vValues);
        physical->getStateTensor("m")->copyFromAsync(m, stream);
        physical->getStateTensor("v")->copyFromAsync(v, stream);
        stream.synchronize();
        physical->setT(120.0f);
        vexa_file::TarWriter writer("net", 1 << 20, 1 << 20);
        saved = adam.serialize(writer, stream, physical, "opt7", true);
        writer.createArchive(folder.path, false);
    }
    EXPECT_EQ(saved.at("m_tensor"), "opt7_adam_m.tensor");
    EXPECT_EQ(saved.at("v_tensor"), "opt7_adam_v.tensor");
    EXPECT_FALSE(saved.contains("vhat_tensor"));
    EXPECT_EQ(saved.at("t"), 120.0f);

    auto reader = std::make_shared<vexa_file::TarReader>("net", folder.path);
    const std::shared_ptr<Vexa::Optimizer> loaded = Vexa::Optimizer::deserialize(reader, saved, nullptr);
    VexaImplementation::Tensor weights[2];
    std::shared_ptr<VexaImplementation::Adam> stamps[2];
    for (int i = 0; i < 2; ++i) {
        stamps[i] = compiledStamp(*loaded, weights[i]);
        EXPECT_EQ(stamps[i]->getT(), 120.0f);
        loaded->initialize(stamps[i], true, nullptr, std::nullopt);
    }
    EXPECT_EQ(reader->getNumPendingReadRequests(), 4u);
    reader->executeReadRequests();
    for (const auto &physical : stamps) {
        EXPECT_EQ(VexaTest::readTensor<float>(*physical->getStateTensor("m")), mValues);
        EXPECT_EQ(VexaTest::readTensor<float>(*physical->getStateTensor("v")), vValues);
    }

    // Marked to start afresh: zeros and t = 0, nothing read.
    loaded->initializeStateAsNew();
    VexaImplementation::Tensor freshWeights;
    const auto fresh = compiledStamp(*loaded, freshWeights);
    EXPECT_EQ(fresh->getT(), 0.0f);
    loaded->initialize(fresh, true, nullptr, std::nullopt);
    EXPECT_EQ(reader->getNumPendingReadRequests(), 0u);
    EXPECT_EQ(VexaTest::readTensor<float>(*fresh->getStateTensor("m")), std::vector<float>(12, 0.0f));

    // A later stamp of a network trained here copies its sister's state.
    VexaImplementation::Tensor sisterWeights;
    const auto later = compiledStamp(*loaded, sisterWeights);
    loaded->initialize(later, false, stamps[0], stream.putEvent());
    EXPECT_EQ(VexaTest::readTensor<float>(*later->getStateTensor("v")), vValues);
}

}  // namespace
