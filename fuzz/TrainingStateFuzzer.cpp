// A saved archive, or a model document written into one (Note [Archive inputs]), through
// PlacedNetwork::loadTrainingStateFromSameNetworkArtifact into one placed
// network kept for the whole run. A refused load must leave every parameter, every optimizer state
// tensor, every hyper-parameter and the batch norm's count of observed batches as they were
// (Note [Artifact loads check before they read]); a change is thrown as a finding.
#include "FuzzSupport.h"
#include "test/Support/LoaderSeedNetworks.h"

#include "test/Support/ArchiveRewrite.h"

#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/BatchNormalization.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"

#include <cuda_runtime_api.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace VexaFuzz {

namespace {

// Owns the network definition together with its placement. Members are destroyed in reverse order,
// so placed releases its reference before network goes away.
struct PlacedDenseNetwork {
    Vexa::Network network{"net"};
    std::shared_ptr<Vexa::PlacedNetwork> placed;

    // The network is defined first because place works from its layers. Waiting on every returned
    // event lets the placement's asynchronous work finish before the first snapshot reads any
    // tensor.
    PlacedDenseNetwork() {
        VexaTest::defineDenseNetwork(network);
        std::vector<VexaImplementation::Event> events;
        placed = network.place(2, events, false);
        for (VexaImplementation::Event &event : events)
            event.synchronize();
    }
};

// The static is built on the first call and then shared, so placement is paid for once and values
// loaded by one accepted input remain for the next.
PlacedDenseNetwork &fixture() {
    static PlacedDenseNetwork instance;
    return instance;
}

// Copies a tensor's raw bytes to the host. The string serves as a byte buffer, so embedded zeros
// are kept and equality is bitwise. A failed read throws rather than yielding a buffer that could
// be mistaken for tensor contents.
std::string bytesOf(const VexaImplementation::Tensor &tensor) {
    std::string bytes(tensor.getArraySizeInBytes(), '\0');
    // Pending device work is finished first, so the copy sees settled values. cudaMemcpyDefault
    // lets the runtime infer the copy direction from the pointers.
    if (cudaDeviceSynchronize() != cudaSuccess ||
        cudaMemcpy(bytes.data(), tensor.getMemPtr<void>(), bytes.size(), cudaMemcpyDefault) != cudaSuccess)
        throw std::logic_error("The harness could not read a placed tensor back.");
    return bytes;
}

/// Every value a training-state load may change, by name.
std::map<std::string, std::string> placedState() {
    std::map<std::string, std::string> state;
    PlacedDenseNetwork &f = fixture();
    // Reads the first stamped network. Keys join the layer id, parameter and optimizer entry, as
    // in layer3.weights.optimizer.alpha, so equal names in different layers stay apart.
    for (const auto &[id, layer] : f.placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared) {
        const std::string prefix = "layer" + std::to_string(id) + ".";
        // The batch count is not among the listed parameters, so it is read through its own
        // getter, before the cast below can skip the layer.
        if (auto *batchNorm = dynamic_cast<VexaImplementation::BatchNormalization *>(layer.get()))
            state[prefix + "num_items_observed"] = std::to_string(batchNorm->getNumItemsObserved());
        auto *parameters = dynamic_cast<VexaImplementation::Parameterizable *>(layer.get());
        if (parameters == nullptr)
            continue;
        for (const std::string &name : parameters->listParameters()) {
            const std::shared_ptr<VexaImplementation::PhysicalParameter> parameter = parameters->getParameter(name);
            if (parameter->getStorage().has_value())
                state[prefix + name] = bytesOf(*parameter->getStorage());
            const std::shared_ptr<VexaImplementation::Optimizer> optimizer = parameter->getOptimizer();
            // A parameter without a compiled optimizer contributes only its own bytes to the
            // snapshot.
            if (optimizer == nullptr || !optimizer->isCompiled())
                continue;
            for (const auto &[key, value] : optimizer->getAllHyperParameters())
                state[prefix + name + ".optimizer." + key] = std::to_string(value);
            for (const std::string &stateName : optimizer->listParameters())
                if (const auto stored = optimizer->getParameter(stateName)->getStorage())
                    state[prefix + name + ".optimizer." + stateName] = bytesOf(*stored);
        }
    }
    return state;
}

}  // namespace

// Saves the placed network once and derives all seeds from that archive: an unchanged copy first,
// then variants with an edited model document.
void writeSeeds(const std::filesystem::path &directory) {
    const std::filesystem::path saved = scratchFolder() / "seed";
    fixture().placed->save(saved.string(), true, true);
    const auto keep = [&](const std::string &name) {
        // The archive is called net after the network's name. Overwriting lets the seeds be
        // regenerated into a directory that already holds them, where copy_file would otherwise
        // throw.
        std::filesystem::copy_file(saved / "net.vexa.tar", directory / name,
                                   std::filesystem::copy_options::overwrite_existing);
    };
    keep("trained.vexa.tar");
    // Loads that were refused only after every tensor had been overwritten.
    std::vector<std::pair<std::string, std::function<void(nlohmann::json &)>>> edits;
    // The four counts are a string, a negative number, one beyond the 64-bit integer range (1e20
    // against about 1.8e19) and a JSON null. Each lambda owns a copy of its value, because the
    // edits run after this temporary list is gone.
    for (const auto &[name, value] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"string", "2"}, {"negative", -1}, {"huge", 1e20}, {"missing", nullptr}})
        edits.emplace_back("num-items-observed-" + name, [count = value](nlohmann::json &model) {
            VexaTest::setLayerMember(model, "num_items_observed", count);
        });
    writeModelDocumentSeeds(saved, directory, "trained", edits);
    // Removed last, since the edited seeds are made from the saved folder.
    std::filesystem::remove_all(saved);
}

// Writes the input out as an archive, then compares the placed state around the load if that load
// is refused.
void fuzzOne(const uint8_t *data, size_t size) {
    const std::filesystem::path directory = scratchFolder() / "state";
    refusalsAllowed([&] { writeArchiveInput(data, size, directory, keptTensorFiles("TrainingStateFuzzer")); });
    // Input refused while being written may leave no archive, and then there is nothing to load.
    if (!std::filesystem::exists(directory / "net.vexa.tar"))
        return;
    // Taken anew for each input, because an earlier accepted load may have changed the shared
    // network.
    const std::map<std::string, std::string> before = placedState();
    bool accepted = false;
    refusalsAllowed([&] {
        fixture().placed->loadTrainingStateFromSameNetworkArtifact(directory.string(), "net");
        accepted = true;
    });
    // An accepted load is expected to change the state, so only refusals go on to the comparison.
    if (accepted)
        return;
    const std::map<std::string, std::string> after = placedState();
    // The comparison runs outside refusalsAllowed, so its exception is not taken for a refusal. If
    // an entry has disappeared, at throws as well.
    for (const auto &[name, value] : before)
        if (after.at(name) != value)
            throw std::logic_error("A refused training-state load changed " + name + ".");
}

}  // namespace VexaFuzz
