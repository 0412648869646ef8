// The interface optimizers on the shared scheme: ids, the registry, defaults and checks, JSON, the
// SGD schedule start, and Adam state through an archive onto several stamps.
#include "DeepLearning/Api/Optimizers/ASGD.h"
#include "DeepLearning/Api/Optimizers/Adafactor.h"
#include "DeepLearning/Api/Optimizers/CustomOptimizer.h"
#include "DeepLearning/Api/Optimizers/Adadelta.h"
#include "DeepLearning/Api/Optimizers/Adagrad.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Api/Optimizers/AdamW.h"
#include "DeepLearning/Api/Optimizers/Adamax.h"
#include "DeepLearning/Api/Optimizers/Lamb.h"
#include "DeepLearning/Api/Optimizers/Lars.h"
#include "DeepLearning/Api/Optimizers/Muon.h"
#include "DeepLearning/Api/Optimizers/NAdam.h"
#include "DeepLearning/Api/Optimizers/RAdam.h"
#include "DeepLearning/Api/Optimizers/RMSprop.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/Optimizers/SelectingOptimizer.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <functional>
#include <set>
#include <thread>

namespace {

using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

// Eight threads load the same saved id at once and must all see one process id, so the mapping has
// to hold under concurrent first use. Each thread writes its own element, and the ids are read
// after every join, so the test itself shares nothing unsynchronized.
TEST(StandardOptimizers, SavedIdsMapToOneProcessIdAcrossThreads) {
    std::vector<uint64_t> ids(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&ids, i] { ids[i] = Vexa::Adam(424242).getId(); });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 1u);
    const Vexa::Sgd fresh;
    // An optimizer made without a saved id gets its own, which is also its original id. One made
    // from a saved id keeps that number as its original id, whatever id it has in this process.
    EXPECT_NE(fresh.getId(), ids[0]);
    EXPECT_EQ(fresh.getOriginalId(), fresh.getId());
    EXPECT_EQ(Vexa::Sgd(424242).getOriginalId(), 424242u);
}

TEST(StandardOptimizers, RegistryAndRefusedJson) {
    std::shared_ptr<vexa_file::TarReader> noArchive;
    const nlohmann::json adam = Vexa::Adam().architectureJson();
    const nlohmann::json sgd = Vexa::Sgd().architectureJson();
    // The document is taken by value, so each case changes a copy and `adam` and `sgd` stay valid
    // for the later ones.
    auto with = [](nlohmann::json j, const std::string &key, const nlohmann::json &value) {
        j[key] = value;
        return j;
    };
    // The first case goes through the registry, which picks the class from "optimizer_type". The
    // other two call a class directly, and that class must itself refuse a foreign type or
    // version. The lambdas capture by reference and run while those locals are still alive.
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
    // Just the start is compared, because the message goes on with the document it was given.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { Vexa::Optimizer::deserialize(noArchive, untyped, nullptr); }),
                                     "Saved optimizer document needs a string field 'optimizer_type', got {"));
    // Adam without amsgrad keeps m and v, so naming just the m file leaves half a state. It is
    // refused from the document alone, with no archive to look in.
    nlohmann::json halfState = adam;
    halfState["m_tensor"] = "opt7_adam_m.tensor";
    EXPECT_EQ(thrownText([&] { Vexa::Optimizer::deserialize(noArchive, with(adam, "alpha", -1), nullptr); }),
              "Saved Adam optimizer document field 'alpha' must be greater than 0, got -1.0.");
    // 1e39 fits the double that JSON holds but exceeds the largest float, about 3.4e38, so the
    // range has to be checked before narrowing.
    EXPECT_EQ(thrownText([&] { Vexa::Optimizer::deserialize(noArchive, with(adam, "alpha", 1e39), nullptr); }),
              "Saved Adam optimizer document field 'alpha' must be a number within the 32-bit floating-point range, got "
              "1e+39.");
    EXPECT_EQ(thrownText([&] { Vexa::Optimizer::deserialize(noArchive, halfState, nullptr); }),
              "Saved Adam optimizer document holds some of its state tensors but not 'v_tensor'.");
    // The opposite gap from the Adam case: the update average is named and the gradient average is
    // absent. The check has to name whichever tensor is missing, not just notice that one follows
    // another.
    nlohmann::json laterHalf = Vexa::Adadelta().architectureJson();
    laterHalf["update_square_average_tensor"] = "opt7_adadelta_update_square_average.tensor";
    EXPECT_EQ(thrownText([&] { Vexa::Optimizer::deserialize(noArchive, laterHalf, nullptr); }),
              "Saved Adadelta optimizer document holds some of its state tensors but not 'gradient_square_average_tensor'.");

    // A round trip through the registry keeps every value.
    const std::shared_ptr<Vexa::Adam> built = Vexa::Adam::Builder().alpha(0.02f).beta2(0.95f).amsgrad(true).build();
    const std::shared_ptr<Vexa::Optimizer> loaded =
        Vexa::Optimizer::deserialize(noArchive, built->architectureJson(), nullptr);
    EXPECT_EQ(loaded->getType(), "Adam");
    nlohmann::json expected = built->architectureJson(), actual = loaded->architectureJson();
    // Ids are left out because a saved id is mapped to a process id on loading; everything else
    // must be equal.
    expected.erase("id");
    actual.erase("id");
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(Vexa::Optimizer::deserialize(noArchive, sgd, nullptr)->architectureJson().at("use_nesterov"), false);
}

TEST(StandardOptimizers, DefaultsChecksAndPlacedSetters) {
    const Vexa::Adam adam;
    // Exact comparison works here because both sides are the same float literals, with no
    // arithmetic in between.
    EXPECT_EQ(std::vector<float>({adam.getAlpha(), adam.getBeta1(), adam.getBeta2(), adam.getEpsilon()}),
              std::vector<float>({0.001f, 0.9f, 0.999f, 1e-7f}));
    EXPECT_FALSE(adam.getAmsgrad());
    const Vexa::Sgd sgd;
    EXPECT_EQ(std::vector<float>({sgd.getInitialLearningRate(), sgd.getDecay(), sgd.getMomentum()}),
              std::vector<float>({0.01f, 0.0f, 0.0f}));

    // A value out of range is the caller's mistake: a sentence naming the optimizer, the setting, where
    // the value came from and the value, as std::invalid_argument.
    const std::vector<std::pair<std::function<void()>, std::string>> refused = {
        {[] { Vexa::Sgd().setDecay(-0.1f); },
         "Sgd decay must be at least 0, but the setter was given -0.1. Use a finite decay at least 0."},
        {[] { Vexa::Sgd().setDecay(1.5f); },
         "Sgd decay must be at most 1, but the setter was given 1.5. Use a finite decay at most 1."},
        {[] { Vexa::Sgd::Builder().initialLearningRate(-1.0f).build(); },
         "Sgd initialLearningRate must be at least 0, but the builder was given -1. Use a finite initialLearningRate "
         "at least 0."},
        {[] { Vexa::Adam::Builder().alpha(-0.001f).build(); },
         "Adam alpha must be greater than 0, but the builder was given -0.001. Use a finite alpha greater than 0."},
        {[] { Vexa::Adam::Builder().alpha(std::nanf("")).build(); },
         "Adam alpha must be greater than 0, but the builder was given nan. Use a finite alpha greater than 0."},
        {[] { Vexa::Adam::Builder().beta1(1.0f).build(); },
         "Adam beta1 must be at least 0 and below 1, but the builder was given 1. Use a finite beta1 at least 0 and "
         "below 1."},
        {[] {
             // This setter lets 0 through: the expected sentence says "at placement", so the
             // refusal comes from stamp(). Placement is thus the last point where a bad setting is
             // caught, and it comes before any weights are involved.
             Vexa::Adam unchecked;
             unchecked.setEpsilon(0.0f);
             unchecked.stamp(nullptr);
         },
         "Adam epsilon must be greater than 0, but at placement it holds 0. Use a finite epsilon greater than 0."},
    };
    // Each call runs twice, once for its text and once for its type. That works because every
    // lambda builds a fresh object, so the second run starts from the same state as the first.
    for (const auto &[call, sentence] : refused) {
        EXPECT_EQ(thrownText(call), sentence);
        EXPECT_THROW(call(), std::invalid_argument) << sentence;
    }
    // A saved document is checked against the same bounds when it is loaded: a file's fault, named by
    // its document and field.
    const auto loadBeta1 = [] {
        std::shared_ptr<vexa_file::TarReader> noArchive;
        nlohmann::json j = Vexa::Adam().architectureJson();
        j["beta1"] = 1.0f;
        Vexa::Optimizer::deserialize(noArchive, j, nullptr);
    };
    EXPECT_EQ(thrownText(loadBeta1), "Saved Adam optimizer document field 'beta1' must be at least 0 and below 1, got 1.0.");
    // A different type from the caller's mistakes above. std::invalid_argument derives from
    // std::logic_error, not from std::runtime_error, so a handler for one does not catch the
    // other.
    EXPECT_THROW(loadBeta1(), std::runtime_error);
    // Setting the same builder field twice is refused at the second call, even with a valid value
    // and before build().
    EXPECT_TRUE(isFailedCheck(thrownText([] { Vexa::Adam::Builder().alpha(1.0f).alpha(2.0f); }),
                              "!this->_alpha.has_value()"));
    // The upper bound is inclusive: a decay of 1 is accepted, while 1.5 was refused above.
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
    // A constant rate also clears the decay, here from 1 to 0; otherwise the schedule would go on
    // lowering the rate. The placed network has no stamps, and the call still updates the
    // optimizer's own values.
    decayed.setConstantLearningRate(0.3f, &placed);
    EXPECT_EQ(decayed.getInitialLearningRate(), 0.3f);
    EXPECT_EQ(decayed.getDecay(), 0.0f);
}

TEST(StandardOptimizers, SgdStartsAtTheLoadedEpochsRate) {
    std::shared_ptr<vexa_file::TarReader> noArchive;
    nlohmann::json j = Vexa::Sgd::Builder().initialLearningRate(0.1f).decay(0.1f).build()->architectureJson();
    // The epoch is set in the document, as if training had stopped there. The rate is initial * (1
    // - decay)^epoch, so 0.1 * 0.9^3 = 0.0729.
    j["epoch"] = 3;
    const std::shared_ptr<Vexa::Optimizer> loaded = Vexa::Optimizer::deserialize(noArchive, j, nullptr);
    // Every call stamps a new implementation optimizer, so it reads the rate that a stamp made now
    // would start with. The stamp also has to carry the interface optimizer's id.
    auto rate = [&] {
        const auto physical = std::dynamic_pointer_cast<VexaImplementation::Sgd>(loaded->stamp(nullptr));
        EXPECT_NE(physical, nullptr);
        EXPECT_EQ(physical->getId(), loaded->getId());
        return physical->getCurrentLearningRate();
    };
    EXPECT_FLOAT_EQ(rate(), 0.0729f);
    // Starting as new drops the loaded epoch, so a fresh stamp begins at the initial 0.1 again.
    loaded->initializeStateAsNew();
    EXPECT_FLOAT_EQ(rate(), 0.1f);
}

// Adam state saved from one stamp and restored onto two: each stamp is initialized as placement
// does (as a first stamp), the reads run afterwards, and both stamps hold the saved m and v.
TEST(StandardOptimizers, AdamStateThroughAnArchiveReachesEveryStamp) {
    // Declared first so that it is destroyed last, after the readers that use the archive inside
    // it.
    VexaTest::ScratchDirectory folder;
    const std::vector<float> weightValues(12, 0.5f);
    // m rises while v falls, so a swap of the two files would be noticed.
    const std::vector<float> mValues{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<float> vValues{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    VexaImplementation::Stream stream(0);
    // Makes a stamp and compiles it for 4 x 3 weights. The weights go into the caller's variable
    // so that they outlive this call along with the stamp. The cast gives null if the stamp is not
    // an Adam.
    auto compiledStamp = [&](Vexa::Optimizer &optimizer, VexaImplementation::Tensor &weights) {
        weights = VexaTest::deviceTensor<float>(DataType::FP32, {4, 3}, weightValues);
        const std::shared_ptr<VexaImplementation::Optimizer> physical = optimizer.stamp(nullptr);
        physical->compile(weights, stream, false);
        return std::dynamic_pointer_cast<VexaImplementation::Adam>(physical);
    };

    // The document and the weights live outside the block, while the optimizer, its stamp and the
    // writer end with it. What is restored below can therefore come from the document and the
    // archive alone.
    nlohmann::json saved;
    VexaImplementation::Tensor savedWeights;
    {
        Vexa::Adam adam;
        const auto physical = compiledStamp(adam, savedWeights);
        ASSERT_NE(physical, nullptr);
        // The state is initialized before the known values are copied in; the other way round,
        // initialization would overwrite them.
        adam.initialize(physical, true, nullptr, std::nullopt);
        const VexaImplementation::Tensor m = VexaTest::deviceTensor<float>(DataType::FP32, {4, 3}, mValues);
        const VexaImplementation::Tensor v = VexaTest::deviceTensor<float>(DataType::FP32, {4, 3}, vValues);
        physical->getStateTensor("m")->copyFromAsync(m, stream);
        physical->getStateTensor("v")->copyFromAsync(v, stream);
        // The copies are asynchronous, so m and v must stay alive until this wait, and the state
        // must be complete before it is serialized.
        stream.synchronize();
        physical->setT(120.0f);
        vexa_file::TarWriter writer("net", 1 << 20, 1 << 20);
        // The returned document names the files, while the tensors go to the writer under the
        // prefix "opt7". createArchive() then puts them on disk, so it has to follow.
        saved = adam.serialize(writer, stream, physical, "opt7", true);
        writer.createArchive(folder.path, false);
    }
    EXPECT_EQ(saved.at("m_tensor"), "opt7_adam_m.tensor");
    EXPECT_EQ(saved.at("v_tensor"), "opt7_adam_v.tensor");
    // No vhat file, because amsgrad is off by default.
    EXPECT_FALSE(saved.contains("vhat_tensor"));
    EXPECT_EQ(saved.at("t"), 120.0f);

    auto reader = std::make_shared<vexa_file::TarReader>("net", folder.path);
    const std::shared_ptr<Vexa::Optimizer> loaded = Vexa::Optimizer::deserialize(reader, saved, nullptr);
    VexaImplementation::Tensor weights[2];
    std::shared_ptr<VexaImplementation::Adam> stamps[2];
    for (int i = 0; i < 2; ++i) {
        stamps[i] = compiledStamp(*loaded, weights[i]);
        // The step count is already there after stamping and compiling, before initialize() deals
        // with the tensors.
        EXPECT_EQ(stamps[i]->getT(), 120.0f);
        loaded->initialize(stamps[i], true, nullptr, std::nullopt);
    }
    // initialize() queues reads and does not perform them. Two stamps with m and v each make 4
    // requests, so the second stamp queues its own instead of relying on the first.
    EXPECT_EQ(reader->getNumPendingReadRequests(), 4u);
    // The state tensors hold the saved values from here on, not before.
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
    // Zero pending also shows that the four earlier requests were used up and not kept for a
    // second run.
    EXPECT_EQ(reader->getNumPendingReadRequests(), 0u);
    EXPECT_EQ(VexaTest::readTensor<float>(*fresh->getStateTensor("m")), std::vector<float>(12, 0.0f));

    // Saved without state: zeros, with the saved t.
    nlohmann::json stateless = saved;
    for (const std::string key : {"m_tensor", "v_tensor"})
        stateless.erase(key);
    const std::shared_ptr<Vexa::Optimizer> withoutState = Vexa::Optimizer::deserialize(reader, stateless, nullptr);
    VexaImplementation::Tensor statelessWeights;
    const auto zeroed = compiledStamp(*withoutState, statelessWeights);
    // The tensor is first filled with the saved non-zero v, so the zeros found below must have
    // been written by initialize() and were not just left in new memory.
    zeroed->getStateTensor("v")->copyFromAsync(stamps[0]->getStateTensor("v").value(), stream);
    withoutState->initialize(zeroed, true, nullptr, std::nullopt);
    EXPECT_EQ(zeroed->getT(), 120.0f);
    EXPECT_EQ(VexaTest::readTensor<float>(*zeroed->getStateTensor("v")), std::vector<float>(12, 0.0f));

    // A later stamp of a network trained here copies its sister's state.
    VexaImplementation::Tensor sisterWeights;
    const auto later = compiledStamp(*loaded, sisterWeights);
    // With the first-stamp flag false, the state comes from the stamp passed in. `loaded` was
    // marked to start afresh above, yet the sister's values win, so a new stamp joins training at
    // the same state as the others. The event marks the work already queued on the stream.
    loaded->initialize(later, false, stamps[0], stream.putEvent());
    EXPECT_EQ(VexaTest::readTensor<float>(*later->getStateTensor("v")), vValues);
}

/// A loaded state restamped so that it selects the other kind of state.
struct OtherSelection {
    // Changes the saved document before it is loaded. It does nothing where the weight shape alone
    // decides the selection.
    std::function<void(nlohmann::json &)> edit;
    // Weight shape of the new stamp, which like every shape here must hold 15 elements.
    std::vector<uint64_t> shape;
    // The kind the new stamp selects, as quoted in the failed check. State saved as factored and
    // restamped with factoring off gives "unfactored".
    std::string kind;
};

// What one optimizer is expected to save. `files` must be listed in sorted order, since the names
// found are sorted before comparison, and an empty list means that no state is written.
// `stepCount` tells whether the document has a "t".
struct SavedRow {
    std::function<std::shared_ptr<Vexa::Optimizer>()> make;
    std::vector<std::string> files;
    bool stepCount;
    std::vector<uint64_t> shape = {3, 5};
    std::optional<OtherSelection> otherSelection = std::nullopt;
};

// The fill is 15 values, so a shape must multiply out to 15, as {3, 5} and {15} do. The weights
// are handed back to the caller, who keeps them for as long as the stamp is used.
std::shared_ptr<VexaImplementation::Optimizer> compiledStamp(Vexa::Optimizer &optimizer, VexaImplementation::Tensor &weights,
                                                             VexaImplementation::Stream &stream,
                                                             std::vector<uint64_t> shape = {3, 5}) {
    weights = VexaTest::deviceTensor<float>(DataType::FP32, shape, std::vector<float>(15, 0.25f));
    const std::shared_ptr<VexaImplementation::Optimizer> physical = optimizer.stamp(nullptr);
    physical->compile(weights, stream, false);
    return physical;
}

/// The custom optimizer holding the state: the stamp itself, or the inner optimizer it selected.
std::shared_ptr<VexaImplementation::CustomOptimizer> stateHolder(const std::shared_ptr<VexaImplementation::Optimizer> &physical) {
    // A selecting optimizer has to be unwrapped first, because the state belongs to its inner
    // optimizer. Ask after compile(), since the weight shape can decide the choice. The result is
    // null when no custom optimizer is found.
    if (const auto selecting = std::dynamic_pointer_cast<VexaImplementation::SelectingOptimizer>(physical))
        return std::dynamic_pointer_cast<VexaImplementation::CustomOptimizer>(selecting->getSelectedOptimizer());
    return std::dynamic_pointer_cast<VexaImplementation::CustomOptimizer>(physical);
}

// Every row: state filled with distinct values and t = 120 on a stamp, saved under prefix opt7,
// loaded through the registry and restored bit-equal onto a new stamp with the live t.
TEST(StandardOptimizers, EveryRowSavesAndRestoresItsState) {
    // Adafactor and Muon appear twice because each can hold two kinds of state. Adafactor's
    // setting picks row and column moments or one full moment. Muon goes by shape: {3, 5} keeps a
    // momentum, while {15} falls back to AdamW with its m and v. The second member of each pair
    // checks the refusal in the opposite direction.
    const std::vector<SavedRow> rows = {
        {[] { return Vexa::Adam::Builder().amsgrad(true).build(); },
         {"opt7_adam_m.tensor", "opt7_adam_v.tensor", "opt7_adam_vhat.tensor"}, true},
        {[] { return Vexa::AdamW::Builder().build(); }, {"opt7_adamw_m.tensor", "opt7_adamw_v.tensor"}, true},
        {[] { return Vexa::Adamax::Builder().build(); }, {"opt7_adamax_m.tensor", "opt7_adamax_u.tensor"}, true},
        {[] { return Vexa::NAdam::Builder().build(); }, {"opt7_nadam_m.tensor", "opt7_nadam_v.tensor"}, true},
        {[] { return Vexa::RAdam::Builder().build(); }, {"opt7_radam_m.tensor", "opt7_radam_v.tensor"}, true},
        {[] { return Vexa::Lamb::Builder().build(); }, {"opt7_lamb_m.tensor", "opt7_lamb_v.tensor"}, true},
        {[] { return Vexa::Lars::Builder().build(); }, {"opt7_lars_velocity.tensor"}, false},
        {[] { return Vexa::RMSprop::Builder().build(); }, {"opt7_rmsprop_square_average.tensor"}, false},
        {[] { return Vexa::Adagrad::Builder().build(); }, {"opt7_adagrad_accumulator.tensor"}, false},
        {[] { return Vexa::ASGD::Builder().build(); }, {"opt7_asgd_averaged_weights.tensor"}, true},
        {[] { return Vexa::Adadelta::Builder().build(); },
         {"opt7_adadelta_gradient_square_average.tensor", "opt7_adadelta_update_square_average.tensor"}, false},
        {[] { return Vexa::Sgd::Builder().momentum(0.9f).build(); }, {}, false},
        {[] { return Vexa::Adafactor::Builder().build(); },
         {"opt7_adafactor_column_second_moment.tensor", "opt7_adafactor_row_second_moment.tensor"}, false, {3, 5},
         OtherSelection{[](nlohmann::json &j) { j["factor_second_moment"] = false; }, {3, 5}, "unfactored"}},
        {[] { return Vexa::Adafactor::Builder().factorSecondMoment(false).build(); },
         {"opt7_adafactor_second_moment.tensor"}, false, {3, 5},
         OtherSelection{[](nlohmann::json &j) { j["factor_second_moment"] = true; }, {3, 5}, "factored"}},
        {[] { return Vexa::Muon::Builder().build(); }, {"opt7_muon_momentum.tensor"}, false, {3, 5},
         OtherSelection{[](nlohmann::json &) {}, {15}, "fallback"}},
        {[] { return Vexa::Muon::Builder().build(); },
         {"opt7_muon_fallback_adamw_m.tensor", "opt7_muon_fallback_adamw_v.tensor"}, false, {15},
         OtherSelection{[](nlohmann::json &) {}, {3, 5}, "muon"}},
    };
    VexaImplementation::Stream stream(0);
    for (const SavedRow &row : rows) {
        const std::shared_ptr<Vexa::Optimizer> optimizer = row.make();
        SCOPED_TRACE(optimizer->getType());
        VexaTest::ScratchDirectory folder;
        VexaImplementation::Tensor weights;
        const auto physical = compiledStamp(*optimizer, weights, stream, row.shape);
        optimizer->initialize(physical, true, nullptr, std::nullopt);
        std::map<std::string, std::vector<float>> saved;
        std::vector<VexaImplementation::Tensor> sources;
        // The counter runs on across all states of a row, so no two elements start from the same
        // number: 1/7, 2/7, 3/7 and so on. Most sevenths have no exact float form, so a restore
        // that rounded or went through short text would differ.
        float fill = 1.0f;
        for (const VexaImplementation::CustomOptimizerStateSpec &spec : stateHolder(physical)->getStateSpecs()) {
            VexaImplementation::Tensor state = *stateHolder(physical)->getStateTensor(spec.name);
            std::vector<float> values(state.getArraySizeInBytes() / sizeof(float));
            for (float &value : values)
                value = fill++ / 7.0f;
            // The sources are kept in a vector because the copies are asynchronous and need them
            // until the stream is synchronized after the loop.
            sources.push_back(VexaTest::deviceTensor<float>(DataType::FP32, state.getDimensions(), values));
            state.copyFromAsync(sources.back(), stream);
            saved[spec.name] = values;
        }
        stream.synchronize();
        // Every row is given t, including those that do not count steps; for them the check below
        // expects no "t" in the document.
        physical->restoreHyperParameters({{"t", 120.0f}});
        nlohmann::json j;
        {
            vexa_file::TarWriter writer("net", 1 << 20, 1 << 20);
            j = optimizer->serialize(writer, stream, physical, "opt7", true);
            if (!row.files.empty())
                writer.createArchive(folder.path, false);
        }
        std::vector<std::string> files;
        // Muon's fallback keeps its file names in a nested object, so both levels are searched;
        // other rows get an empty object there. The length test guards substr(), which would throw
        // for a key shorter than the 7 characters of "_tensor".
        for (const nlohmann::json &object : {j, j.value("fallback_optimizer_state", nlohmann::json::object())})
            for (const auto &[key, value] : object.items())
                if (key.size() > 7 && key.substr(key.size() - 7) == "_tensor")
                    files.push_back(value.get<std::string>());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, row.files);
        EXPECT_EQ(j.contains("t"), row.stepCount);
        if (row.stepCount)
            EXPECT_EQ(j.at("t"), 120.0f);

        // Stays null for a row without files, where no archive was created. Loading must manage
        // without a reader then.
        std::shared_ptr<vexa_file::TarReader> reader;
        if (!row.files.empty())
            reader = std::make_shared<vexa_file::TarReader>("net", folder.path);
        const std::shared_ptr<Vexa::Optimizer> loaded = Vexa::Optimizer::deserialize(reader, j, nullptr);
        EXPECT_EQ(loaded->getType(), optimizer->getType());
        VexaImplementation::Tensor restoredWeights;
        // The same shape as before, so the stamp selects the same kind of state that was saved.
        const auto restored = compiledStamp(*loaded, restoredWeights, stream, row.shape);
        loaded->initialize(restored, true, nullptr, std::nullopt);
        if (reader != nullptr)
            reader->executeReadRequests();
        for (const auto &[name, values] : saved) {
            const std::vector<float> restoredValues = VexaTest::readTensor<float>(*stateHolder(restored)->getStateTensor(name));
            // Sgd's momentum state was filled too but is not saved, so its new stamp must hold
            // zeros instead of the old values.
            EXPECT_EQ(restoredValues, row.files.empty() ? std::vector<float>(values.size(), 0.0f) : values) << name;
        }
        if (row.stepCount)
            EXPECT_EQ(restored->getAllHyperParameters().at("t"), 120.0f);
        // The two documents differ by design: `original` was written with a stamp and its files,
        // `reloaded` without. Keys tied to the id or to one stamp are dropped from both sides. "t"
        // stays in, so the loaded optimizer must still report 120 for rows that count steps.
        nlohmann::json reloaded = loaded->architectureJson(), original = j;
        for (nlohmann::json *side : {&reloaded, &original})
            for (const std::string key :
                 {"id", "current_learning_rate", "selected_optimizer", "fallback_optimizer", "fallback_optimizer_state"})
                side->erase(key);
        // File entries are found by value, because their keys vary by optimizer. erase() returns
        // the next iterator, so the loop steps forward itself just when nothing was removed;
        // advancing an erased iterator would be invalid.
        for (const std::string &file : row.files)
            for (auto item = original.begin(); item != original.end();)
                item = item.value() == file ? original.erase(item) : std::next(item);
        EXPECT_EQ(reloaded, original);

        // A row whose state depends on the selection refuses a stamp that selected the other kind.
        if (row.otherSelection.has_value()) {
            nlohmann::json other = j;
            row.otherSelection->edit(other);
            const std::shared_ptr<Vexa::Optimizer> mismatched = Vexa::Optimizer::deserialize(reader, other, nullptr);
            VexaImplementation::Tensor otherWeights;
            // Loading, stamping and compiling all succeed, since the document and the weights are
            // each valid alone. The conflict appears in initialize(), where the saved kind meets
            // the selected one: Muon state saved from {3, 5} meets a {15} stamp that chose the
            // fallback.
            const auto otherStamp = compiledStamp(*mismatched, otherWeights, stream, row.otherSelection->shape);
            EXPECT_TRUE(isFailedCheck(thrownText([&] { mismatched->initialize(otherStamp, true, nullptr, std::nullopt); }),
                                      "selectedOptimizerStateKind.value() == \"" + row.otherSelection->kind + "\""));
        }
    }
}

TEST(StandardOptimizers, RowChecks) {
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Every row's bounds go through the same check.
    const std::vector<std::pair<std::function<void()>, std::string>> refused = {
        {[] { Vexa::AdamW().setBeta1(1.0f); }, "AdamW beta1 must be at least 0 and below 1, but the setter was given 1."},
        {[] { Vexa::Lamb().setTrustRatioEpsilon(0.0f); },
         "Lamb trustRatioEpsilon must be greater than 0, but the setter was given 0."},
        {[] { Vexa::Lars().setMomentum(-0.1f); }, "Lars momentum must be at least 0, but the setter was given -0.1."},
        {[] { Vexa::RMSprop().setRho(1.0f); }, "RMSprop rho must be at least 0 and below 1, but the setter was given 1."},
        {[] { Vexa::ASGD().setT0(0.5f); }, "ASGD t0 must be at least 1, but the setter was given 0.5."},
        {[] { Vexa::Adagrad().setEpsilon(std::nanf("")); },
         "Adagrad epsilon must be greater than 0, but the setter was given nan."},
    };
    // rfind() with position 0 can match at the very start and nowhere else, so this is a prefix
    // test. The closing advice of each message is left out of the table.
    for (const auto &[call, start] : refused)
        EXPECT_EQ(thrownText(call).rfind(start, 0), 0u) << thrownText(call);

    Vexa::Lars lars;
    // Momentum has no upper bound here: 1.5 is accepted, unlike the beta and rho settings, which
    // must stay below 1.
    lars.setMomentum(1.5f);
    Vexa::PlacedNetwork placed;
    EXPECT_EQ(thrownText([&] { lars.setUseNesterovMomentum(true, &placed); }), "FIXME: Implement Lars::updateParameters()");
    EXPECT_FALSE(lars.getUseNesterovMomentum());

    // The wording differs between the two classes, so each message is written out. The calls below
    // pick their row by index, so the order of the pairs matters.
    const std::vector<std::pair<nlohmann::json, std::string>> refusals = {
        {Vexa::AdamW().architectureJson(), "Optimizer type mismatch in Lamb::deserialize: adamw"},
        {Vexa::Adagrad().architectureJson(), "Layer type mismatch in RMSprop::deserialize: adagrad"},
    };
    EXPECT_EQ(thrownText([&] { Vexa::Lamb::deserialize(noArchive, refusals[0].first, nullptr); }), refusals[0].second);
    EXPECT_EQ(thrownText([&] { Vexa::RMSprop::deserialize(noArchive, refusals[1].first, nullptr); }), refusals[1].second);

    // Files saved before the trust-ratio epsilon existed read the default; a missing weight decay does not.
    nlohmann::json lamb = Vexa::Lamb::Builder().trustRatioEpsilon(1e-3f).build()->architectureJson();
    lamb.erase("trust_ratio_epsilon");
    EXPECT_FLOAT_EQ(std::dynamic_pointer_cast<Vexa::Lamb>(Vexa::Optimizer::deserialize(noArchive, lamb, nullptr))
                        ->getTrustRatioEpsilon(),
                    1e-6f);
    // The epsilon is still missing at this point, yet the error names just the weight decay, which
    // shows that one absence is tolerated and the other is not.
    lamb.erase("weight_decay");
    EXPECT_EQ(thrownText([&] { Vexa::Optimizer::deserialize(noArchive, lamb, nullptr); }),
              "Saved Lamb optimizer document field 'weight_decay' is missing.");
}

// A stamped trainable layer that only holds its parameters.
class ParameterHolder : public VexaImplementation::TrainableLayer {
   public:
    // Registering the parameters is the purpose of this class: it lets the schedule update reach
    // their optimizers through a stamp's trainable layers.
    explicit ParameterHolder(const std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> &parameters)
        : TrainableLayer(VexaTest::gpu0(), false, 7) {
        for (const auto &parameter : parameters)
            addParameter(parameter);
    }
    std::string getLayerType() override { return "ParameterHolder"; }
    // The layer is never run in these tests, so zero counts and an empty forward step suffice.
    uint64_t flopCountForward() override { return 0; }
    uint64_t flopCountBackward() override { return 0; }

   protected:
    void computeFeatureOut(uint32_t) override {}
};

// Two stamps on one GPU own separate implementation optimizers, each with its own schedule: every
// one advances.
TEST(StandardOptimizers, ScheduleAdvancesEveryStampsOptimizers) {
    const std::shared_ptr<Vexa::Sgd> sgd = Vexa::Sgd::Builder().initialLearningRate(1.0f).decay(0.5f).build();
    std::vector<std::shared_ptr<VexaImplementation::Sgd>> stamped;
    Vexa::PlacedNetwork placed;
    for (int stamp = 0; stamp < 2; ++stamp) {
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> parameters;
        // Stamping inside the loop gives each stamp its own optimizer, so advancing the first does
        // nothing for the second.
        const auto shared = std::dynamic_pointer_cast<VexaImplementation::Sgd>(sgd->stamp(nullptr));
        stamped.push_back(shared);
        // Both parameters share the stamp's optimizer, so it can be reached twice in one update.
        // The result must not compound.
        for (const std::string name : {"weights", "biases"}) {
            parameters.push_back(std::make_shared<VexaImplementation::PhysicalParameter>(name, true));
            parameters.back()->setOptimizer(std::shared_ptr<VexaImplementation::Optimizer>(shared));
        }
        VexaImplementation::StampedNetwork stampedNetwork;
        stampedNetwork.trainableLayersShared.push_back(std::make_shared<ParameterHolder>(parameters));
        placed.addStampedNetwork(stampedNetwork);
    }
    // For epoch 2 the rate is 1 * 0.5^2 = 0.25. Applying the decay twice over for the shared
    // optimizer would give 0.0625, and missing the second stamp would leave its rate at 1.
    Vexa::Optimizer::updateHyperParameters(&placed, 2, 0, 10);
    for (const auto &physical : stamped) {
        EXPECT_FLOAT_EQ(physical->getCurrentLearningRate(), 0.25f);
        EXPECT_EQ(physical->getEpoch(), 2u);
    }
}

TEST(StandardOptimizers, CustomOptimizerTrainsButIsNotSaved) {
    // An empty update function is refused by the constructor, long before a stamp would need to
    // call it.
    EXPECT_TRUE(isFailedCheck(thrownText([] { Vexa::CustomOptimizer({}, {}, {}, false); }),
                              "static_cast<bool>(this->updateExpressionBuilder)"));
    // The update is an expression built from the context, keyed by the tensor it replaces. This
    // one halves the weights and leaves the declared state alone.
    const VexaImplementation::CustomOptimizerUpdateExpressionBuilder halveWeights =
        [](const VexaImplementation::CustomOptimizerUpdateContext &context) {
            return VexaImplementation::CustomOptimizerUpdateExpression{
                {"weights", context.weights(DataType::FP32, DataType::FP32) * 0.5f}};
        };
    const Vexa::CustomOptimizer custom({{"trace", DataType::FP32, std::nullopt, false}}, halveWeights, {}, true);
    // The stamp is made from the clone and still has to carry the first object's id, so cloning
    // keeps the identity as well as the state list and the update function.
    const std::shared_ptr<Vexa::Optimizer> copy = custom.clone();
    EXPECT_EQ(copy->getType(), "CustomOptimizer");
    const auto physical = std::dynamic_pointer_cast<VexaImplementation::CustomOptimizer>(copy->stamp(nullptr));
    ASSERT_NE(physical, nullptr);
    EXPECT_EQ(physical->getId(), custom.getId());
    EXPECT_TRUE(physical->supportsSparseRowUpdateFusion());
    ASSERT_EQ(physical->getStateSpecs().size(), 1u);
    EXPECT_EQ(physical->getStateSpecs()[0].name, "trace");
    vexa_file::TarWriter writer("net", 1 << 20, 1 << 20);
    // Refused with and without state, because the part that cannot be written is the C++ function,
    // not the tensors. The writer never creates an archive here.
    for (bool saveState : {false, true})
        EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { copy->serialize(writer, VexaImplementation::Stream(0), physical, "opt7", saveState); }),
                                         "CustomOptimizer is not serializable because arbitrary C++ update-expression"));
}

TEST(StandardOptimizers, StateTensorsByName) {
    // Stamped but not compiled, so the optimizer has seen no weights yet and both lookups by name
    // must refuse.
    const std::shared_ptr<VexaImplementation::Optimizer> physical = Vexa::Adam::Builder().build()->stamp(nullptr);
    EXPECT_EQ(thrownText([&] { physical->getOptimizerParameterNames(); }),
              "getOptimizerParameterNames() called on an uncompiled optimizer. It must be compiled first.");
    EXPECT_EQ(thrownText([&] { physical->getOptimizerParameterTensor("m"); }),
              "getOptimizerParameterTensor() called on an uncompiled optimizer. It must be compiled first.");
    VexaImplementation::Stream stream(0);
    VexaImplementation::Tensor weights = VexaTest::deviceTensor<float>(DataType::FP32, {3, 5}, std::vector<float>(15, 1.0f));
    physical->compile(weights, stream, true);
    // The weights are listed beside the state tensors. The check asks whether each name is
    // present, so further names would not fail it.
    const std::vector<std::string> names = physical->getOptimizerParameterNames();
    for (const std::string name : {"m", "v", "weights"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // Adam's m has one float per weight: 15 * 4 = 60 bytes.
    EXPECT_EQ(physical->getOptimizerParameterTensor("m").getArraySizeInBytes(), 15 * sizeof(float));
    // "u" is a state of Adamax and not of Adam. The message continues with the known names, so
    // just its beginning is compared.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { physical->getOptimizerParameterTensor("u"); }),
                                     "Request to get optimizer parameter u but the optimizer has no parameter by that "
                                     "name. Parameters: "));
}

}  // namespace
