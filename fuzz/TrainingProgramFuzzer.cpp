// Training-program documents through TrainingProgram::deserialize. An accepted program must also
// be written back and read again.
#include "FuzzSupport.h"
#include "SeedLayerNetworks.h"
#include "test/Support/LoaderSeedNetworks.h"

#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Training/Programs/TrainingPhase.h"
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"
#include "DeepLearning/Api/Training/Programs/TrainingStep.h"

#include <functional>

namespace VexaFuzz {

// Builds one single-step program around each seed network and stores its architecture JSON as
// name.json, for example program.json. The text comes from the same serializer that fuzzOne reads
// back, so these seeds follow the current document format.
void writeSeeds(const std::filesystem::path &directory) {
    for (const auto &[name, define] : NamedSeedNetworks{
             {"program", VexaTest::defineMixedNetwork}, {"metrics-program", defineMetricsNetwork}}) {
        auto network = std::make_shared<Vexa::Network>("phase");
        define(*network);
        auto phase = std::make_shared<Vexa::TrainingPhase>("classify", network, true);
        auto step = std::make_shared<Vexa::TrainingStep>(
            "step", std::vector<std::shared_ptr<Vexa::TrainingPhase>>{phase},
            Vexa::Sgd::Builder().initialLearningRate(0.1f).build(), std::vector<Vexa::ParameterReference>{}, 2,
            Vexa::TrainingStep::GradientClearPolicy::ACCUMULATE, std::vector<Vexa::TrainingInputBinding>{}, true);
        const Vexa::TrainingProgram program({step});
        writeText(directory / (name + ".json"), program.architectureJsonString());
    }
}

// Input that does not parse as JSON ends here, before the program loader is reached.
void fuzzOne(const uint8_t *data, size_t size) {
    nlohmann::json document;
    if (!parseJson(data, size, document))
        return;
    // Declared outside the lambda because an accepted program is still needed after the guarded
    // call.
    Vexa::TrainingProgram program;
    bool accepted = false;
    refusalsAllowed([&] {
        program = Vexa::TrainingProgram::deserialize(document, nullptr, nullptr);
        accepted = true;
    });
    // This second read stands outside refusalsAllowed on purpose: the loader may refuse arbitrary
    // input, but an exception over a document the program wrote itself escapes and counts as a
    // finding. Going through text also covers the JSON printing and parsing.
    if (accepted)
        Vexa::TrainingProgram::deserialize(nlohmann::json::parse(program.architectureJsonString()), nullptr, nullptr);
}

}  // namespace VexaFuzz
