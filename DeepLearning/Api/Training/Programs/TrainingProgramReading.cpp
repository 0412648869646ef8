// Reading training programs, steps and phases from their JSON records. Each phase builds its own
// network, so sharing between phases or steps is not preserved by a write and read.
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Training/Programs/TrainingPhase.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/Programs/TrainingStep.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Common/SavedJsonDocument.h"

#include <stdexcept>

namespace Vexa {

namespace {

using nlohmann::json;

[[noreturn]] void failTrainingProgramReading(const std::string &message) { throw std::runtime_error(message); }

/// The entry's "version", refused unless it is one of `accepted`.
void requireVersion(const json &record, std::initializer_list<const char *> accepted, const std::string &what) {
    // A record without a version, or with one that is not a string, makes the JSON library throw
    // before the comparison.
    const std::string version = record.at("version").get<std::string>();
    // Versions are compared as whole strings, with no ordering or prefix match: "1.1" does not
    // pass for "1.1.0".
    for (const char *candidate : accepted)
        if (version == candidate)
            return;
    failTrainingProgramReading("Unsupported " + what + " version: " + version);
}

// An absent key gives null, which callers take as nothing to read. A key that is present with
// another type fails, and that includes an explicit JSON null. The pointer refers into
// networkRecord and is valid only as long as that record lives.
const json *arrayAt(const json &networkRecord, const std::string &key) {
    const auto found = networkRecord.find(key);
    if (found == networkRecord.end())
        return nullptr;
    if (!found->is_array())
        failTrainingProgramReading("TrainingPhase network '" + key + "' is not a JSON array.");
    return &*found;
}

// The ids in the record are looked up in the network being rebuilt, so the tensor must already be
// known there when this is called.
Tensor tensorById(Network &network, const json &entry, const char *key) {
    return network.getApiTensorByOriginalId(
        VexaImplementation::checkedJsonMember<uint64_t>(entry, key, "Saved training program document"));
}

// The caller picks the partition key, because which key an entry carries depends on its version
// and the version numbering differs between inputs and outputs.
RaggedTensor raggedTensorOf(Network &network, const json &entry, const char *partitionKey) {
    const Tensor values = tensorById(network, entry, "values_tensor_id");
    const Tensor partition = tensorById(network, entry, partitionKey);
    // The row limit is optional. When it is absent the two-argument constructor is used, so no
    // value is made up here.
    if (entry.contains("max_values_per_row"))
        return RaggedTensor(values, partition,
                            VexaImplementation::checkedJsonMember<uint64_t>(entry, "max_values_per_row",
                                                                            "Saved training program document"));
    return RaggedTensor(values, partition);
}

// Note [Ragged inputs in two walks]
// An input that shares another's row partition names it, and the array need not list the owner
// first: the owners are registered in a first walk and the sharers in a second. Every version is
// checked in the first walk, so a bad version fails there whatever kind of entry carries it.
void readRaggedInputs(Network &network, const json &entries) {
    const char *inputVersions = "TrainingPhase network ragged_network_inputs";
    for (const json &entry : entries) {
        requireVersion(entry, {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}, inputVersions);
        // Left for the second walk, but only after its version was checked above.
        if (entry.contains("partition_input_name"))
            continue;
        // Among the accepted input versions only 1.3.0 names its partition under the token key;
        // the three older ones use the offsets key. An entry that shares a partition reads
        // neither.
        const bool tokenPartition = entry.at("version").get<std::string>() == "1.3.0";
        network.registerRaggedNetworkInput(
            entry.at("name").get<std::string>(),
            raggedTensorOf(network, entry, tokenPartition ? "row_partition_token_tensor_id" : "offsets_tensor_id"),
            entry.at("values_input_name").get<std::string>());
    }
    // By now the partition owners are registered, whatever their place in the array. If "b" names
    // "a" as its partition input and is listed first, the first walk passes over "b" and registers
    // "a", and this walk then finds "a" for "b".
    for (const json &entry : entries) {
        if (!entry.contains("partition_input_name"))
            continue;
        const std::string name = entry.at("name").get<std::string>();
        const std::string partitionInputName = entry.at("partition_input_name").get<std::string>();
        const Tensor values = tensorById(network, entry, "values_tensor_id");
        // Stays empty when no registered input has the requested name, which tells a missing owner
        // apart from a found one after the loop.
        std::optional<RaggedTensor> partitionOwner;
        for (const RaggedNetworkInputReference &input : network.getExternalRaggedNetworkInputs())
            if (input.name == partitionInputName)
                partitionOwner = input.raggedTensor;
        if (!partitionOwner.has_value())
            failTrainingProgramReading("TrainingPhase shared ragged input '" + name +
                                       "' references missing partition input '" + partitionInputName + "'.");
        // The sharer combines its own values with the owner's ragged tensor and passes the owner's
        // name along, so the network is told about the sharing as well.
        network.registerRaggedNetworkInput(name, partitionOwner->withValues(values),
                                           entry.at("values_input_name").get<std::string>(), partitionInputName);
    }
}

// One walk is enough, because no output entry is read as naming another output's partition.
void readRaggedOutputs(Network &network, const json &entries) {
    for (const json &entry : entries) {
        requireVersion(entry, {"1.0.0", "1.1.0", "1.2.0"}, "TrainingPhase network ragged_network_outputs");
        // The token key starts at 1.2.0 for outputs but at 1.3.0 for inputs. The same version
        // string therefore selects different keys in the two readers, and the tests must not be
        // merged.
        const bool tokenPartition = entry.at("version").get<std::string>() == "1.2.0";
        network.registerRaggedNetworkOutput(
            entry.at("name").get<std::string>(),
            raggedTensorOf(network, entry, tokenPartition ? "row_partition_token_tensor_id" : "offsets_tensor_id"),
            entry.at("values_output_name").get<std::string>());
    }
}

// Rebuilds a network in a fixed order: default optimizer, layers, ragged inputs, ragged outputs.
// The ragged entries refer to tensors by id, so they have to follow the layers. The archive reader
// is shared by all the layer and optimizer reads.
std::shared_ptr<Network> readPhaseNetwork(const json &record, std::shared_ptr<vexa_file::TarReader> &archiveReader) {
    // A record without a name still loads, under this fallback.
    auto network = std::make_shared<Network>(record.value("name", std::string("training_phase_network")));
    if (record.contains("default_optimizer")) {
        const std::shared_ptr<Optimizer> optimizer =
            Optimizer::deserialize(archiveReader, record.at("default_optimizer"), network.get());
        VEXA_CHECK(optimizer != nullptr);
        network->addToNetwork(optimizer.get());
    }
    // Unlike the two ragged arrays, the layers are mandatory: a missing key fails just as a wrong
    // type does. An empty array passes this check.
    const auto layers = record.find("layers");
    if (layers == record.end() || !layers->is_array())
        failTrainingProgramReading("TrainingPhase network 'layers' is not a JSON array.");
    // The return value is not used; each layer is read with the new network as its target, in the
    // order of the record.
    for (const json &layer : *layers)
        Layer::deserialize(archiveReader, layer, network.get());
    if (const json *raggedInputs = arrayAt(record, "ragged_network_inputs"))
        readRaggedInputs(*network, *raggedInputs);
    if (const json *raggedOutputs = arrayAt(record, "ragged_network_outputs"))
        readRaggedOutputs(*network, *raggedOutputs);
    return network;
}

}  // namespace

// Each record names itself in the JSON library's errors its reader meets (Note [Saved document faults]).
TrainingPhase TrainingPhase::deserialize(const json &j, std::shared_ptr<vexa_file::TarReader> archiveReader) {
    return VexaImplementation::readingSavedDocument("Saved TrainingPhase document", [&] {
        requireVersion(j, {"1.1.0"}, "TrainingPhase");
        if (!j.contains("network"))
            failTrainingProgramReading("TrainingPhase serialized data requires a phase Network.");
        // A record without this key counts as enabled. The step reader applies the same default.
        const bool enabled = j.contains("enabled") ? j.at("enabled").get<bool>() : true;
        std::shared_ptr<Network> network = readPhaseNetwork(j.at("network"), archiveReader);
        // The constructor validates, so an empty phase name or an empty network name in the record
        // is refused here.
        return TrainingPhase(j.at("name").get<std::string>(), std::move(network), enabled);
    });
}

// The network argument serves only the step's own optimizer. The phases do not use it, as each
// builds its network from its own record.
TrainingStep TrainingStep::deserialize(const json &j, std::shared_ptr<vexa_file::TarReader> archiveReader,
                                       Network *network) {
    return VexaImplementation::readingSavedDocument("Saved TrainingStep document", [&] {
        requireVersion(j, {"1.1.0", "1.2.0"}, "TrainingStep");
        std::vector<ParameterReference> updateParameters;
        for (const json &reference : j.at("update_parameters"))
            updateParameters.push_back(ParameterReference::deserialize(reference));
        std::vector<TrainingInputBinding> inputBindings;
        // Optional, unlike update_parameters, which must be present even when empty. Without the
        // key the step gets no explicit bindings.
        if (j.contains("input_bindings"))
            for (const json &binding : j.at("input_bindings"))
                inputBindings.push_back(TrainingInputBinding::deserialize(binding));
        // Stays null when the record has no optimizer, matching the writer, which omits the key in
        // that case.
        std::shared_ptr<Optimizer> optimizer;
        if (j.contains("optimizer"))
            optimizer = Optimizer::deserialize(archiveReader, j.at("optimizer"), network);
        const unsigned int repeatCount =
            VexaImplementation::checkedJsonMember<uint32_t>(j, "repeat_count", "Saved training program document");
        // The key must exist, but its value is read leniently: only the exact string "accumulate"
        // selects accumulation. "clear_before_step", "Accumulate" and the number 1 all give
        // CLEAR_BEFORE_STEP.
        const json &policy = j.at("gradient_clear_policy");
        const GradientClearPolicy gradientClearPolicy = policy.is_string() && policy.get<std::string>() == "accumulate"
                                                            ? GradientClearPolicy::ACCUMULATE
                                                            : GradientClearPolicy::CLEAR_BEFORE_STEP;
        const bool enabled = j.contains("enabled") ? j.at("enabled").get<bool>() : true;
        const auto phaseRecords = j.find("phases");
        // Missing, null and empty are refused together, before the loop, so a step is not built
        // without phases.
        if (phaseRecords == j.end() || phaseRecords->is_null() || phaseRecords->empty())
            failTrainingProgramReading("TrainingStep serialized data requires one or more TrainingPhase entries.");
        std::vector<std::shared_ptr<TrainingPhase>> phases;
        // The reader pointer is copied for each phase, not moved, because the next phase needs it
        // too.
        for (const json &phase : *phaseRecords)
            phases.push_back(std::make_shared<TrainingPhase>(TrainingPhase::deserialize(phase, archiveReader)));
        return TrainingStep(j.at("name").get<std::string>(), std::move(phases), std::move(optimizer),
                            std::move(updateParameters), repeatCount, gradientClearPolicy, std::move(inputBindings), enabled);
    });
}

TrainingProgram TrainingProgram::deserialize(const json &j, std::shared_ptr<vexa_file::TarReader> archiveReader,
                                             Network *network) {
    return VexaImplementation::readingSavedDocument("Saved TrainingProgram document", [&] {
        requireVersion(j, {"1.0.0"}, "TrainingProgram");
        std::vector<std::shared_ptr<TrainingStep>> steps;
        for (const json &step : j.at("steps"))
            steps.push_back(std::make_shared<TrainingStep>(TrainingStep::deserialize(step, archiveReader, network)));
        // The constructor rejects an empty list and repeated step names, so a record with "steps":
        // [] passes the loop and fails here.
        return TrainingProgram(std::move(steps));
    });
}

}  // namespace Vexa
