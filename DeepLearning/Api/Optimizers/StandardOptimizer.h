// The scheme every named optimizer follows, run from its row (OptimizerRow.h): construction with
// defaults, validated setters, clone, JSON, deserialisation, stamping the implementation optimizer,
// preparing its state tensors and saving them.
#pragma once

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Optimizers/OptimizerRow.h"
#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/SelectingOptimizer.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Vexa {

template <typename Product, typename Self>
class StandardOptimizerBuilder;

namespace OptimizerScheme {
/// The inner custom optimizer a compiled selecting optimizer chose (failed check "selected != nullptr").
inline std::shared_ptr<VexaImplementation::CustomOptimizer> selectedStateHolder(
    const VexaImplementation::SelectingOptimizer &physical) {
    const auto selected = std::dynamic_pointer_cast<VexaImplementation::CustomOptimizer>(physical.getSelectedOptimizer());
    if (selected == nullptr)
        failCheck("selected != nullptr");
    return selected;
}
}  // namespace OptimizerScheme

// Note [A frozen parameter's optimizer holds no state]
// A parameter whose training is off when the network is placed keeps the optimizer it was given
// (it is stamped with the parameter) but never compiles it, so the stamp has no state tensors to
// fill: initialization leaves it alone. Turning the parameter's training on in the placed network
// compiles the optimizer, which makes its state zeroed before the first update; a later placement
// with training on initializes it as usual.

// Note [Saved optimizer state reaches every stamp]
// Placement stamps every GPU's instance of a loaded network as a first stamp, and the archive reads
// it registers run only after all of them are initialized. So the reader and the file names stay
// with the optimizer (as a loaded parameter keeps its storage file) and every stamp that finds names
// registers its own reads; a stamp marked to start afresh zero-fills instead. Compiling the
// implementation optimizer zero-filled its state on the gradient update stream, so that stream is
// drained before the host-side reads are queued: a late fill would overwrite what was read.

/// `Traits` gives `Implementation` (a built-in implementation optimizer), `progress`, `row()` and
/// `completeState(State&)`, which derives the state's remaining fields before the stamp. An
/// implementation that passes its work to a selected inner optimizer adds `selectedKind(const
/// Implementation&)` (the kind of the row's states in use) and `stateHolder(const Implementation&)`
/// (the custom optimizer holding them). `Derived` may define `makeImplementation(std::shared_ptr<State>)`
/// for an implementation built from more than the id and the state.
template <typename Derived, typename Traits>
class StandardOptimizer : public Optimizer {
   public:
    using Implementation = typename Traits::Implementation;
    using State = typename Implementation::RuntimeState;

    static const OptimizerRow<State> &row() { return Traits::row(); }

    std::string getType() const override { return row().className; }
    std::shared_ptr<Optimizer> clone() const override {
        return std::make_shared<Derived>(static_cast<const Derived &>(*this));
    }

    nlohmann::json architectureJson() const override {
        nlohmann::json j{{"optimizer_type", row().typeWord}, {"version", getVersion()}, {"id", getId()}};
        if constexpr (Traits::progress == OptimizerProgress::STEP_COUNT)
            j["t"] = t;
        else if constexpr (Traits::progress == OptimizerProgress::EPOCH)
            j["epoch"] = epoch;
        for (size_t i = 0; i < floats.size(); ++i)
            j[row().floats[i].jsonKey] = floats[i];
        for (size_t i = 0; i < flags.size(); ++i)
            j[row().flags[i].jsonKey] = static_cast<bool>(flags[i]);
        return j;
    }

    /// The registered deserialiser of the row's type word; the network is not used.
    static std::shared_ptr<Optimizer> deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader,
                                                  const nlohmann::json &j, Network *) {
        const OptimizerRow<State> &r = row();
        OptimizerScheme::checkTypeAndVersion(j, r.typeWord, r.className, r.typeMismatch, "1.0.0");
        std::shared_ptr<Derived> loaded = std::make_shared<Derived>(
            VexaImplementation::checkedJsonMember<uint64_t>(j, "id", "Saved optimizer document"));
        StandardOptimizer &optimizer = *loaded;
        if constexpr (Traits::progress == OptimizerProgress::STEP_COUNT)
            optimizer.t = VexaImplementation::checkedJsonMember<float>(j, "t", "Saved optimizer document");
        else if constexpr (Traits::progress == OptimizerProgress::EPOCH)
            optimizer.epoch = VexaImplementation::checkedJsonMember<uint64_t>(j, "epoch", "Saved optimizer document");
        const std::string document = std::string("Saved ") + r.className + " optimizer document";
        for (size_t i = 0; i < r.floats.size(); ++i) {
            optimizer.floats[i] =
                r.floats[i].optionalInJson
                    ? VexaImplementation::checkedJsonMemberOr(j, r.floats[i].jsonKey, r.floats[i].defaultValue, document)
                    : VexaImplementation::checkedJsonMember<float>(j, r.floats[i].jsonKey, document);
            OptimizerScheme::checkSavedBounds(optimizer.floats[i], r.floats[i].bounds, r.className, r.floats[i].jsonKey);
        }
        for (size_t i = 0; i < r.flags.size(); ++i)
            optimizer.flags[i] = r.flags[i].requiredInJson ? j.at(r.flags[i].jsonKey).template get<bool>()
                                                           : j.value(r.flags[i].jsonKey, r.flags[i].defaultValue);
        // Files saved together are read together: any saved state of the selection-free kind asks
        // for all the others the flags give. Which kind of state was saved is checked against the
        // stamp's selection at initialize.
        bool stateSaved = false;
        for (const StateTensorRow &state : r.states)
            stateSaved = stateSaved || (state.kind == nullptr && j.contains(stateKey(state)));
        for (const StateTensorRow &state : r.states) {
            if (state.kind == nullptr && !optimizer.stateExists(state, optimizer.flags, nullptr))
                continue;
            const std::string key = stateKey(state);
            if (stateSaved && state.kind == nullptr && !j.contains(key))
                throw std::runtime_error("Saved " + std::string(r.className) +
                                         " optimizer document holds some of its state tensors but not '" + key + "'.");
            if (j.contains(key))
                optimizer.stateFiles[state.name] = j.at(key).template get<std::string>();
        }
        if (j.contains("selected_optimizer"))
            optimizer.savedStateKind = j.at("selected_optimizer").template get<std::string>();
        if (!optimizer.stateFiles.empty())
            optimizer.archiveReader = archiveReader;
        optimizer.validate("the saved optimizer holds");
        return loaded;
    }

    /// The implementation optimizer over a new runtime state; the hyper-parameters are checked here,
    /// since a loaded or hand-set value may break the bounds. The layer is not used.
    std::shared_ptr<VexaImplementation::Optimizer> stamp(std::shared_ptr<VexaImplementation::TrainableLayer>) override {
        validate("at placement it holds");
        auto state = std::make_shared<State>();
        for (size_t i = 0; i < floats.size(); ++i)
            (*state).*(row().floats[i].field) = floats[i];
        for (size_t i = 0; i < flags.size(); ++i)
            (*state).*(row().flags[i].field) = flags[i];
        if constexpr (Traits::progress == OptimizerProgress::EPOCH)
            state->epoch = isStateInitializedAsNew() ? 0 : epoch;
        Traits::completeState(*state);
        std::shared_ptr<Implementation> physical;
        if constexpr (requires(Derived &derived) { derived.makeImplementation(state); })
            physical = static_cast<Derived &>(*this).makeImplementation(std::move(state));
        else
            physical = std::make_shared<Implementation>(getId(), std::move(state));
        if constexpr (Traits::progress == OptimizerProgress::STEP_COUNT)
            physical->setT(isStateInitializedAsNew() ? 0.0f : t);
        return physical;
    }

    /// Fills the state tensors of a compiled stamp: from the saved files, with zeros, or (a later
    /// stamp of a network trained in this process) from the sister stamp after its loaded event.
    std::vector<VexaImplementation::Event> initialize(std::shared_ptr<VexaImplementation::Optimizer> physicalOptimizer,
                                                      bool isFirstStamp,
                                                      std::shared_ptr<VexaImplementation::Optimizer> sisterPhysicalOptimizer,
                                                      std::optional<VexaImplementation::Event> sisterOptimizerLoadedEvent) override {
        const std::string className = row().className;
        const std::shared_ptr<Implementation> physical = std::dynamic_pointer_cast<Implementation>(physicalOptimizer);
        if (physical == nullptr)
            OptimizerScheme::failCheck("physical" + className + " != nullptr");
        // Note [A frozen parameter's optimizer holds no state]
        if (!physical->isCompiled())
            return {};
        VexaImplementation::Stream stream = physical->getGradientUpdateStream();
        const char *kind = selectedKind(*physical);
        const bool fromArchive = !stateFiles.empty() && !isStateInitializedAsNew();
        if (kind != nullptr && !isStateInitializedAsNew() && savedStateKind.has_value() && *savedStateKind != kind)
            OptimizerScheme::failCheck(std::string("selectedOptimizerStateKind.value() == \"") + kind + "\"");
        const std::shared_ptr<VexaImplementation::CustomOptimizer> holder = stateHolder(physical);
        std::vector<std::pair<const StateTensorRow *, VexaImplementation::Tensor>> states;
        for (const StateTensorRow &state : row().states) {
            if (!stateExists(state, flags, kind)) {
                if (state.kind != nullptr && fromArchive && stateFiles.count(state.name) != 0)
                    OptimizerScheme::failCheck("!" + OptimizerScheme::camelCase(state.name) + "File.has_value()");
                continue;
            }
            const std::optional<VexaImplementation::Tensor> storage = holder->getStateTensor(state.name);
            if (!storage.has_value())
                OptimizerScheme::failCheck(std::string(state.name) + ".has_value()");
            states.emplace_back(&state, *storage);
        }

        if (fromArchive) {
            for (const auto &[state, storage] : states)
                if (stateFiles.count(state->name) == 0)
                    OptimizerScheme::failCheck(OptimizerScheme::camelCase(state->name) + "File.has_value()");
            if (archiveReader == nullptr)
                OptimizerScheme::failCheck("archiveReader != nullptr");
            stream.synchronize();  // Note [Saved optimizer state reaches every stamp]
            for (auto &[state, storage] : states)
                archiveReader->registerReadRequest(stateFiles.at(state->name), storage);
        } else if (isFirstStamp) {
            for (auto &[state, storage] : states)
                storage.fillZero(stream);
        } else {
            if (sisterPhysicalOptimizer == nullptr)
                OptimizerScheme::failCheck("sisterPhysicalOptimizer != nullptr");
            if (sisterOptimizerLoadedEvent.has_value())
                stream.waitEvent(*sisterOptimizerLoadedEvent);
            const auto sister = std::dynamic_pointer_cast<Implementation>(sisterPhysicalOptimizer);
            const std::string sisterName = "sisterPhysical" + className;
            if (sister == nullptr)
                OptimizerScheme::failCheck(sisterName + " != nullptr");
            for (auto &[state, storage] : states) {
                if constexpr (requires { sister->getRuntimeState(); }) {
                    if (state->enabledByFlag >= 0) {
                        const FlagHyperParameter<State> &flag = row().flags.at(state->enabledByFlag);
                        if (!((*sister->getRuntimeState()).*(flag.field)))
                            OptimizerScheme::failCheck(OptimizerScheme::qualifiedName(sisterName + "->get", flag.name) +
                                                       "()");
                    }
                }
                const std::optional<VexaImplementation::Tensor> sisterStorage =
                    stateHolder(sister)->getStateTensor(state->name);
                if (!sisterStorage.has_value())
                    OptimizerScheme::failCheck(sisterName + "->getParameter(\"" + state->name +
                                               "\")->getStorage().has_value()");
                storage.copyFromAsync(*sisterStorage, stream);
            }
        }
        return {stream.putEvent()};
    }

    /// The JSON with the stamp's live progress and, with `saveOptimizerState`, its state tensors
    /// added to the archive as <prefix>_<type word>_<state>.tensor.
    nlohmann::json serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream,
                             std::shared_ptr<VexaImplementation::Optimizer> physicalOptimizer, std::string filenamePrefix,
                             bool saveOptimizerState) const override {
        nlohmann::json j = architectureJson();
        if (!saveOptimizerState)
            return j;
        if (physicalOptimizer == nullptr)
            OptimizerScheme::failCheck("physicalOptimizer != nullptr");
        if (!row().states.empty() && filenamePrefix.empty())
            OptimizerScheme::failCheck("!filenamePrefix.empty()");
        const std::shared_ptr<Implementation> physical = std::dynamic_pointer_cast<Implementation>(physicalOptimizer);
        if (physical == nullptr)
            OptimizerScheme::failCheck("physical" + std::string(row().className) + " != nullptr");
        std::vector<bool> liveFlags = flags;
        if constexpr (requires { physical->getRuntimeState(); }) {
            for (size_t i = 0; i < flags.size(); ++i) {
                liveFlags[i] = (*physical->getRuntimeState()).*(row().flags[i].field);
                j[row().flags[i].jsonKey] = static_cast<bool>(liveFlags[i]);
            }
        }
        // Note [A frozen parameter's optimizer holds no state]: the document names no state tensor
        // then, so a later placement that trains the parameter starts it afresh.
        if (physical->isCompiled()) {
            const char *kind = selectedKind(*physical);
            if (kind != nullptr)
                j["selected_optimizer"] = kind;
            const std::shared_ptr<VexaImplementation::CustomOptimizer> holder = stateHolder(physical);
            const std::string prefix = filenamePrefix + "_" + row().typeWord;
            for (const StateTensorRow &state : row().states) {
                if (!stateExists(state, liveFlags, kind))
                    continue;
                const std::string file = prefix + "_" + state.name + ".tensor";
                j[stateKey(state)] = file;
                if (const std::optional<VexaImplementation::Tensor> storage = holder->getStateTensor(state.name))
                    archiveWriter.addArchiveFile(file, *storage);
            }
        }
        if constexpr (Traits::progress == OptimizerProgress::STEP_COUNT) {
            j["t"] = physical->getT();
        } else if constexpr (Traits::progress == OptimizerProgress::EPOCH) {
            j["epoch"] = physical->getRuntimeState()->epoch;
            j["current_learning_rate"] = physical->getRuntimeState()->currentLearningRate;
        }
        return j;
    }

    /// What a setter given a placed network does before storing: nothing, or refuse.
    void updateParameters(PlacedNetwork *) const {
        if (row().placedSetterRefused)
            OptimizerScheme::refusePlacedSetter(row().className);
    }

    /// State name -> archive file, read by each stamp's initialize (empty: fresh state).
    const std::map<std::string, std::string> &getStateFiles() const { return stateFiles; }

   protected:
    StandardOptimizer() { fillDefaults(); }
    explicit StandardOptimizer(uint64_t originalId) : Optimizer(originalId) { fillDefaults(); }

    const std::optional<std::string> &getSavedStateKind() const { return savedStateKind; }
    float getFloat(size_t index) const { return floats.at(index); }
    bool getFlag(size_t index) const { return flags.at(index); }
    void setFloat(size_t index, float value, PlacedNetwork *placedNetwork) {
        const FloatHyperParameter<State> &parameter = row().floats.at(index);
        if (row().settersValidate)
            OptimizerScheme::checkBounds(value, parameter.bounds, row().className, parameter.name,
                                         "the setter was given");
        if (placedNetwork != nullptr)
            updateParameters(placedNetwork);
        floats[index] = value;
    }
    void setFlag(size_t index, bool value, PlacedNetwork *placedNetwork) {
        if (placedNetwork != nullptr)
            updateParameters(placedNetwork);
        flags.at(index) = value;
    }

    /// Progress carried between saves (the row's kind decides which one is used).
    float t = 0.0f;
    uint64_t epoch = 0;

   private:
    template <typename Product, typename Self>
    friend class StandardOptimizerBuilder;

    void fillDefaults() {
        for (const FloatHyperParameter<State> &parameter : row().floats)
            floats.push_back(parameter.defaultValue);
        for (const FlagHyperParameter<State> &flag : row().flags)
            flags.push_back(flag.defaultValue);
    }
    /// Note [One check of the hyper-parameters]: the builder, a saved document's loader and every
    /// stamp check the floats against the row's bounds here, so a value refused by one is refused by
    /// all; `source` says where the value came from in the message.
    void validate(const char *source) const {
        for (size_t i = 0; i < floats.size(); ++i)
            OptimizerScheme::checkBounds(floats[i], row().floats[i].bounds, row().className, row().floats[i].name,
                                         source);
    }
    static bool stateExists(const StateTensorRow &state, const std::vector<bool> &flagValues, const char *kind) {
        if (state.kind != nullptr && (kind == nullptr || std::string(state.kind) != kind))
            return false;
        return state.enabledByFlag < 0 || flagValues.at(state.enabledByFlag);
    }
    static const char *selectedKind(const Implementation &physical) {
        if constexpr (requires { Traits::selectedKind(physical); })
            return Traits::selectedKind(physical);
        else
            return nullptr;
    }
    static std::shared_ptr<VexaImplementation::CustomOptimizer> stateHolder(const std::shared_ptr<Implementation> &physical) {
        if constexpr (requires { Traits::stateHolder(*physical); })
            return Traits::stateHolder(*physical);
        else
            return physical;
    }
    static std::string stateKey(const StateTensorRow &state) { return std::string(state.name) + "_tensor"; }

    std::vector<float> floats;
    std::vector<bool> flags;
    std::shared_ptr<vexa_file::TarReader> archiveReader;
    std::map<std::string, std::string> stateFiles;
    /// "selected_optimizer" as saved, for rows whose states depend on the selection.
    std::optional<std::string> savedStateKind;
};

/// The builder of a named optimizer: each value may be given once; the rest take the row's defaults.
template <typename Product, typename Self>
class StandardOptimizerBuilder {
   public:
    Self &network(Network &network) {
        if (_network.has_value())
            OptimizerScheme::failCheck("!this->_network.has_value()");
        _network = &network;
        return static_cast<Self &>(*this);
    }

    /// Checks the values; with a network, attaches the optimizer as its default and returns that one.
    std::shared_ptr<Product> build() {
        const auto &row = Product::row();
        auto optimizer = std::make_shared<Product>();
        for (const auto &[index, value] : _floats)
            optimizer->floats.at(index) = value;
        for (const auto &[index, value] : _flags)
            optimizer->flags.at(index) = value;
        if constexpr (requires(Self &self) { self.configure(*optimizer); })
            static_cast<Self &>(*this).configure(*optimizer);
        optimizer->validate("the builder was given");
        if (!_network.has_value())
            return optimizer;
        optimizer->addToNetwork(*_network);
        auto attached = std::dynamic_pointer_cast<Product>(_network.value()->getDefaultOptimizer());
        if (attached == nullptr)
            OptimizerScheme::failCheck(std::string("std::dynamic_pointer_cast<") + row.className +
                                       ">(_network.value()->getDefaultOptimizer()) != nullptr");
        return attached;
    }

   protected:
    Self &setFloat(size_t index, float value) {
        if (!_floats.emplace(index, value).second)
            OptimizerScheme::failCheck(std::string("!this->_") + Product::row().floats.at(index).name + ".has_value()");
        return static_cast<Self &>(*this);
    }
    Self &setFlag(size_t index, bool value) {
        if (!_flags.emplace(index, value).second)
            OptimizerScheme::failCheck(std::string("!this->_") + Product::row().flags.at(index).name + ".has_value()");
        return static_cast<Self &>(*this);
    }

   private:
    std::optional<Network *> _network;
    std::map<size_t, float> _floats;
    std::map<size_t, bool> _flags;
};

}  // namespace Vexa
