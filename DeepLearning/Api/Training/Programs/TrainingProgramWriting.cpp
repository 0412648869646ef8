// Writing training programs, steps and phases as JSON: each phase embeds its network's whole
// architecture, so one document describes a complete multi-network program.
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"

#include <stdexcept>

namespace Vexa {

using json = nlohmann::json;

json TrainingPhase::architectureJson() const {
    validate();
    // A default phase validates silently but has no network whose architecture could be written.
    if (!initialized)
        throw std::runtime_error("TrainingPhase::architectureJson requires an initialized TrainingPhase.");
    json networkJson = network->architectureJson();
    // Set after the architecture is taken, so this name is the one that ends up in the record.
    // readPhaseNetwork looks for it under the same key and would otherwise use its fallback.
    networkJson["name"] = network->getNetworkName();
    // A braced list of pairs that each start with a string becomes a JSON object, not an array of
    // arrays.
    return {{"version", "1.1.0"}, {"name", name}, {"enabled", enabled}, {"network", std::move(networkJson)}};
}

std::string TrainingPhase::architectureJsonString() const { return architectureJson().dump(); }

json TrainingStep::architectureJson() const {
    validate();
    // The three lists start as empty arrays so that their keys exist even with nothing to write.
    // TrainingStep::deserialize reads update_parameters with at(), which throws when the key is
    // missing.
    json j = {{"version", "1.2.0"},
              {"name", name},
              {"enabled", enabled},
              {"repeat_count", repeatCount},
              {"gradient_clear_policy",
               gradientClearPolicy == GradientClearPolicy::ACCUMULATE ? "accumulate" : "clear_before_step"},
              {"phases", json::array()},
              {"update_parameters", json::array()},
              {"input_bindings", json::array()}};
    // A network shared by two phases is written out twice, once in each phase record.
    for (const std::shared_ptr<TrainingPhase> &phase : phases)
        j["phases"].push_back(phase->architectureJson());
    for (const ParameterReference &reference : updateParameters)
        j["update_parameters"].push_back(reference.architectureJson());
    for (const TrainingInputBinding &binding : inputBindings)
        j["input_bindings"].push_back(binding.architectureJson());
    // Omitted when the step has no optimizer; the reader takes the missing key as a null
    // optimizer.
    if (optimizer != nullptr)
        j["optimizer"] = optimizer->architectureJson();
    return j;
}

std::string TrainingStep::architectureJsonString() const { return architectureJson().dump(); }

json TrainingProgram::architectureJson() const {
    // Refuses an empty program, so the written array has at least one step, which the reader's
    // constructor requires.
    validate();
    json j = {{"version", "1.0.0"}, {"steps", json::array()}};
    for (const std::shared_ptr<TrainingStep> &step : steps)
        j["steps"].push_back(step->architectureJson());
    return j;
}

std::string TrainingProgram::architectureJsonString() const { return architectureJson().dump(); }

}  // namespace Vexa
