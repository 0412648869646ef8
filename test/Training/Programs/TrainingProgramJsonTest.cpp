/*
 * Checks how training programs, steps, phases and input bindings are read from JSON and written
 * back. Small helpers build real networks, collect their layers' own records and wrap them in
 * phase, step and program records, which the tests then alter before deserializing. Accepted
 * records are checked through the getters of the objects they produce, refused ones through the
 * exact exception text. The last test writes a program whose steps share a phase, a network and an
 * optimizer, reads it back, and expects equal values held in separate objects.
 */
#include "DeepLearning/Api/Training/Programs/TrainingProgram.h"

#include "DeepLearning/Api/Optimizers/Sgd.h"

#include "ProgramTestNetworks.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace Vexa;
using nlohmann::json;
using VexaTest::thrownText;
using VexaImplementation::DataType;

namespace {

using Policy = TrainingStep::GradientClearPolicy;

/// A network's record as a phase embeds it: its name and its layers' own records.
json networkRecord(const Network &network) {
    // Starting from an explicit array makes a network without layers give [] here; a default json
    // value would stay null.
    json layers = json::array();
    for (const std::shared_ptr<Layer> &layer : network.getLayers())
        layers.push_back(layer->architectureJson());
    // Braces holding pairs that begin with a string become a JSON object, so this is an object
    // with two keys and not an array.
    return {{"name", network.getNetworkName()}, {"layers", layers}};
}

/// "x" exported as "prediction", both ends kept.
json plainNetworkRecord(const std::string &name) {
    // The network lives only for this call. The returned JSON holds its own data, so callers can
    // copy and alter it freely.
    Network network(name);
    // The external flag is left at the builder's default. A later test binds a batch value to "x",
    // which a step accepts only for an external input of one of its phases.
    const Tensor x =
        NetworkInput::Builder().network(network).name("x").dimensions({4}).dataType(DataType::FP32).build().getFeatureOutput().value();
    // The output name is the key under which the phase's getOutputs() later reports this tensor.
    NetworkOutput::Builder().network(network).name("prediction").inputTensor(x).build();
    return networkRecord(network);
}

/// Ragged "tokens" (its own partition) and "tags" (sharing it), listed sharer first.
json raggedNetworkRecord(const std::string &tokensVersion = "1.3.0") {
    Network network("ragged");
    const auto input = [&](const std::string &name, std::vector<uint64_t> dims, DataType type, bool external) {
        return NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(type).external(external).build().getFeatureOutput().value();
    };
    const Tensor tokens = input("tokens.values", {64}, DataType::FP32, true);
    // Unlike the two value inputs, the partition input is marked as not external.
    const Tensor offsets = input("__vexa_row_partition.tokens", {5}, DataType::UINT32, false);
    const Tensor tags = input("tags.values", {64}, DataType::FP32, true);
    // Each of the three tensors gets a Stub layer as its consumer, so no input in the record is
    // left without a reader.
    for (const Tensor &t : {tokens, offsets, tags})
        Stub::Builder().network(network).inputTensor(t).build();
    json record = networkRecord(network);
    // The key that holds the partition's tensor id depends on the record version: 1.3.0 uses the
    // row partition token key, other versions the offsets key. A test that passes "9.9.9"
    // therefore gets the offsets key, but expects to be refused for the version.
    const char *partitionKey = tokensVersion == "1.3.0" ? "row_partition_token_tensor_id" : "offsets_tensor_id";
    // "tags" names "tokens" as its partition before "tokens" has appeared, so a reader that
    // resolved entries strictly one by one would fail here. The list also mixes entry versions,
    // 1.2.0 for the sharer and 1.3.0 by default for the owner. The tensor ids come from the same
    // network that produced the layer records, which is what lets them match.
    record["ragged_network_inputs"] = json::array(
        {{{"version", "1.2.0"}, {"name", "tags"}, {"values_input_name", "tags.values"},
          {"values_tensor_id", tags.getOriginalId()}, {"partition_input_name", "tokens"}, {"max_values_per_row", 3}},
         {{"version", tokensVersion}, {"name", "tokens"}, {"values_input_name", "tokens.values"},
          {"values_tensor_id", tokens.getOriginalId()}, {partitionKey, offsets.getOriginalId()}}});
    return record;
}

// The "enabled" key is written only when a value is given, so a test can also check what a phase
// reads as when the key is absent.
json phaseRecord(const std::string &name, json network, std::optional<bool> enabled = std::nullopt) {
    json record{{"version", "1.1.0"}, {"name", name}, {"network", std::move(network)}};
    if (enabled.has_value())
        record["enabled"] = *enabled;
    return record;
}

// The binding class writes its own record here, which keeps version and key names in step with the
// reader. Its constructor refuses empty names, so a test that needs one must put it into the
// finished record.
json bindingRecord(const std::string &networkInput, const std::string &batchInput) {
    return TrainingInputBinding(networkInput, batchInput).architectureJson();
}

// The policy is a json value rather than a string so that a test can also pass something that is
// not a word, such as the number 1. The "optimizer", "input_bindings" and "enabled" keys are left
// out; tests add the latter two where they matter.
json stepRecord(const std::string &name, json phases, json policy = "clear_before_step") {
    return {{"version", "1.2.0"}, {"name", name},          {"repeat_count", 1},
            {"phases", phases},   {"update_parameters", json::array()}, {"gradient_clear_policy", policy}};
}

}  // namespace

// Reads a program of two steps that differ in nearly every field, so a value taken from the wrong
// step or replaced by a default shows up.
TEST(TrainingProgramJson, ReadsStepsPhasesAndRaggedInputsInOrder) {
    json first = stepRecord("first", json::array({phaseRecord("encode", raggedNetworkRecord()),
                                                  phaseRecord("decode", plainNetworkRecord("decoder"), false)}));
    first["repeat_count"] = 3;
    first["gradient_clear_policy"] = "accumulate";
    // The two bindings reach into different phases: "tags" belongs to "encode" and "x" to
    // "decode". The second phase is disabled, yet its input may still be bound.
    first["input_bindings"] = json::array({bindingRecord("tags", "labels"), bindingRecord("x", "features")});
    first["update_parameters"] = json::array({ParameterReference(5, "weights").architectureJson()});
    json second = stepRecord("second", json::array({phaseRecord("only", plainNetworkRecord("solo"))}));
    // The second step uses the older step version 1.1.0 and has no "input_bindings" key, which
    // must read as an empty list.
    second["version"] = "1.1.0";
    second["enabled"] = false;
    const json record{{"version", "1.0.0"}, {"steps", json::array({first, second})}};

    // Going through text gives the reader the value types a saved document has. For example, the
    // repeat count 3 is stored above as a signed integer and comes back from the parser as an
    // unsigned one.
    const TrainingProgram program = TrainingProgram::deserialize(json::parse(record.dump()), nullptr, nullptr);
    ASSERT_EQ(program.getSteps().size(), 2u);
    const TrainingStep &a = program.getStep(0), &b = program.getStep(1);
    EXPECT_EQ(a.getName(), "first");
    EXPECT_TRUE(a.isEnabled());
    EXPECT_EQ(a.getRepeatCount(), 3u);
    EXPECT_EQ(a.getGradientClearPolicy(), Policy::ACCUMULATE);
    EXPECT_EQ(a.getInputBindings(), (std::vector<TrainingInputBinding>{{"tags", "labels"}, {"x", "features"}}));
    EXPECT_EQ(a.getUpdateParameters(), (std::vector<ParameterReference>{ParameterReference(5, "weights")}));
    // The record has no "optimizer" key, which reads as a null optimizer and not as an error.
    EXPECT_EQ(a.getOptimizer(), nullptr);
    ASSERT_EQ(a.getPhases().size(), 2u);
    EXPECT_EQ(a.getPhases()[0]->getName(), "encode");
    EXPECT_TRUE(a.getPhases()[0]->isEnabled());
    EXPECT_FALSE(a.getPhases()[1]->isEnabled());
    EXPECT_EQ(a.getPhases()[1]->getNetwork()->getNetworkName(), "decoder");
    EXPECT_EQ(a.getPhases()[1]->getOutputs().count("prediction"), 1u);

    const std::vector<RaggedNetworkInputReference> ragged = a.getPhases()[0]->getNetwork()->getExternalRaggedNetworkInputs();
    ASSERT_EQ(ragged.size(), 2u);
    // Looks entries up by name because the order in which the network lists them is not part of
    // what is checked. The found iterator is dereferenced at once, so only names present in the
    // list may be passed.
    const auto byName = [&](const std::string &name) {
        return *std::find_if(ragged.begin(), ragged.end(), [&](const auto &r) { return r.name == name; });
    };
    EXPECT_EQ(byName("tags").partitionInputName, std::optional<std::string>("tokens"));
    // A matching partition name is not enough: the two ragged tensors must report that they really
    // share one partition.
    EXPECT_TRUE(byName("tags").raggedTensor.sharesPartitionWith(byName("tokens").raggedTensor));

    EXPECT_FALSE(b.isEnabled());
    EXPECT_TRUE(b.getInputBindings().empty());
    EXPECT_EQ(b.getPhases()[0]->getNetwork()->getNetworkName(), "solo");
}

// The words are matched exactly: "ACCUMULATE" in capitals and the number 1 both fall back to
// clearing before the step and raise no error.
TEST(TrainingProgramJson, GradientPolicyWordsAndDefaults) {
    const json phases = json::array({phaseRecord("p", plainNetworkRecord("n"))});
    for (const auto &[policy, expected] : std::vector<std::pair<json, Policy>>{{"accumulate", Policy::ACCUMULATE},
                                                                              {"clear_before_step", Policy::CLEAR_BEFORE_STEP},
                                                                              {"ACCUMULATE", Policy::CLEAR_BEFORE_STEP},
                                                                              {1, Policy::CLEAR_BEFORE_STEP}})
        EXPECT_EQ(TrainingStep::deserialize(stepRecord("s", phases, policy), nullptr, nullptr).getGradientClearPolicy(),
                  expected)
            << policy.dump();

    // Without a name in its record the network gets a fixed fallback name, and without an
    // "enabled" key the phase counts as enabled.
    json unnamed = plainNetworkRecord("n");
    unnamed.erase("name");
    const TrainingPhase phase = TrainingPhase::deserialize(phaseRecord("p", unnamed), nullptr);
    EXPECT_EQ(phase.getNetwork()->getNetworkName(), "training_phase_network");
    EXPECT_TRUE(phase.isEnabled());
}

// Starts from records that would be accepted, breaks them, and compares the whole message, so a
// change of wording or of the order of checks fails here.
TEST(TrainingProgramJson, RefusalsNameTheRecordAndTheFault) {
    const json phase = phaseRecord("p", plainNetworkRecord("n"));
    const json step = stepRecord("s", json::array({phase}));
    // Takes the record by value and returns the changed copy, so the shared base records stay
    // valid for the other cases.
    const auto with = [](json record, const std::string &key, json value) {
        record[key] = std::move(value);
        return record;
    };
    // Does the same one level deeper, for a key inside the phase's embedded network.
    const auto withNetworkKey = [&](const std::string &key, json value) {
        json record = phase;
        record["network"][key] = std::move(value);
        return record;
    };
    json withoutNetwork = phase;
    withoutNetwork.erase("network");
    // This step lacks both phases and a name. The expected message is the one about phases, which
    // fixes that check as the earlier one.
    json emptyUnnamedStep = with(step, "phases", json::array());
    emptyUnnamedStep.erase("name");
    // The entry holds nothing but a version, so the version must be refused before the reader asks
    // for other fields.
    json raggedOutput = withNetworkKey("ragged_network_outputs", json::array({{{"version", "9.9.9"}}}));
    json missingPartition = phaseRecord("p", raggedNetworkRecord());
    // Index 1 is "tokens", the owner of the partition. Removing it leaves "tags" pointing at a
    // partition that no longer exists.
    missingPartition["network"]["ragged_network_inputs"].erase(1);

    // The read is kept as a closure so that it throws inside thrownText in the loop below, not
    // while the table is being built.
    struct Case {
        std::function<void()> read;
        std::string message;
    };
    // The closures refer to the local records above, which must outlive the loop. Each kind of
    // record counts its own versions: 1.0.0 is accepted for a program but refused for a phase.
    const std::vector<Case> cases = {
        {[&] { TrainingProgram::deserialize({{"version", "9.9.9"}, {"steps", {step}}}, nullptr, nullptr); },
         "Unsupported TrainingProgram version: 9.9.9"},
        {[&] { TrainingProgram::deserialize({{"version", "1.0.0"}, {"steps", {step, step}}}, nullptr, nullptr); },
         "TrainingProgram already contains a step named 's'."},
        {[&] { TrainingStep::deserialize(with(step, "version", "9.9.9"), nullptr, nullptr); },
         "Unsupported TrainingStep version: 9.9.9"},
        {[&] { TrainingStep::deserialize(emptyUnnamedStep, nullptr, nullptr); },
         "TrainingStep serialized data requires one or more TrainingPhase entries."},
        {[&] { TrainingStep::deserialize(with(step, "phases", {phase, phase}), nullptr, nullptr); },
         "TrainingStep 's' contains duplicate phase name 'p'."},
        {[&] { TrainingStep::deserialize(with(step, "input_bindings", {bindingRecord("y", "y")}), nullptr, nullptr); },
         "TrainingStep input binding references NetworkInput 'y', which is not an external input of any phase in the "
         "step."},
        {[&] { TrainingPhase::deserialize(with(phase, "version", "1.0.0"), nullptr); },
         "Unsupported TrainingPhase version: 1.0.0"},
        {[&] { TrainingPhase::deserialize(withoutNetwork, nullptr); },
         "TrainingPhase serialized data requires a phase Network."},
        {[&] { TrainingPhase::deserialize(with(phase, "name", ""), nullptr); }, "TrainingPhase requires a non-empty name."},
        {[&] { TrainingPhase::deserialize(withNetworkKey("layers", json::object()), nullptr); },
         "TrainingPhase network 'layers' is not a JSON array."},
        {[&] { TrainingPhase::deserialize(withNetworkKey("ragged_network_inputs", 3), nullptr); },
         "TrainingPhase network 'ragged_network_inputs' is not a JSON array."},
        {[&] { TrainingPhase::deserialize(phaseRecord("p", raggedNetworkRecord("9.9.9")), nullptr); },
         "Unsupported TrainingPhase network ragged_network_inputs version: 9.9.9"},
        {[&] { TrainingPhase::deserialize(raggedOutput, nullptr); },
         "Unsupported TrainingPhase network ragged_network_outputs version: 9.9.9"},
        {[&] { TrainingPhase::deserialize(missingPartition, nullptr); },
         "TrainingPhase shared ragged input 'tags' references missing partition input 'tokens'."},
        {[&] {
             json withoutPolicy = step;
             // A missing policy is refused, although an unknown word or a number is accepted as
             // clearing before the step.
             withoutPolicy.erase("gradient_clear_policy");
             TrainingStep::deserialize(withoutPolicy, nullptr, nullptr);
         },
         "Saved TrainingStep document field 'gradient_clear_policy' is missing."},
        {[&] { TrainingPhase::deserialize(with(phase, "enabled", 3), nullptr); },
         "Saved TrainingPhase document could not be read: type must be boolean, but is number."},
        {[&] { TrainingInputBinding::deserialize(with(bindingRecord("a", "b"), "version", "2.0.0")); },
         "Unsupported TrainingInputBinding version: 2.0.0"},
        {[&] { TrainingInputBinding::deserialize(with(bindingRecord("a", "b"), "network_input_name", "")); },
         "TrainingInputBinding requires a non-empty network input name."},
    };
    // A read that unexpectedly succeeds fails here too, since thrownText then returns "<no
    // exception>", which matches none of the messages.
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.read), c.message);
}

// The same phase record sits in two steps. Reading does not look for equal records, so each step
// gets a network of its own.
TEST(TrainingProgramJson, OnePhaseRecordReadTwiceBuildsTwoNetworks) {
    const json phase = phaseRecord("p", plainNetworkRecord("n"));
    const json record{{"version", "1.0.0"},
                      {"steps", {stepRecord("a", json::array({phase})), stepRecord("b", json::array({phase}))}}};
    const TrainingProgram program = TrainingProgram::deserialize(record, nullptr, nullptr);
    EXPECT_NE(program.getStep(0).getPhases()[0]->getNetwork(), program.getStep(1).getPhases()[0]->getNetwork());
    // The expected text depends on the JSON library keeping object keys in alphabetical order,
    // which puts the batch name first and the version last.
    EXPECT_EQ(TrainingInputBinding("a", "b").architectureJsonString(),
              R"({"batch_input_name":"b","network_input_name":"a","version":"1.0.0"})");
}

TEST(TrainingProgramJson, AWrittenProgramReadsBackTheSameWithSharedPartsCopied) {
    json encode = stepRecord("first", json::array({phaseRecord("encode", raggedNetworkRecord()),
                                                   phaseRecord("decode", plainNetworkRecord("decoder"), false)}));
    // The phases are taken from a step that was itself read, which is a short way to get a network
    // with ragged inputs already registered.
    const TrainingStep read = TrainingStep::deserialize(encode, nullptr, nullptr);
    // 0.25 has an exact binary form, so it survives the way from float to JSON text and back, and
    // the comparison at the end can ask for equality.
    const std::shared_ptr<Optimizer> optimizer = Sgd::Builder().initialLearningRate(0.25f).build();
    // This phase is disabled. The third step reuses the phase object itself, while the second
    // wraps only its network in a new, enabled phase.
    const std::shared_ptr<TrainingPhase> decode = read.getPhases()[1];
    const auto first = std::make_shared<TrainingStep>(
        "first", read.getPhases(), optimizer, std::vector<ParameterReference>{}, 3, Policy::ACCUMULATE,
        std::vector<TrainingInputBinding>{{"tags", "labels"}, {"x", "features"}}, true);
    const auto second = std::make_shared<TrainingStep>(
        "second", std::vector<std::shared_ptr<TrainingPhase>>{std::make_shared<TrainingPhase>("again", decode->getNetwork(), true)},
        optimizer, std::vector<ParameterReference>{}, 2, Policy::CLEAR_BEFORE_STEP, std::vector<TrainingInputBinding>{}, false);
    // Has neither an optimizer nor bindings, to show how absent parts are written.
    const auto third = std::make_shared<TrainingStep>(
        "third", std::vector<std::shared_ptr<TrainingPhase>>{decode}, nullptr, std::vector<ParameterReference>{}, 1,
        Policy::CLEAR_BEFORE_STEP, std::vector<TrainingInputBinding>{}, true);
    const TrainingProgram program({first, second, third});

    const std::string text = program.architectureJsonString();
    const json written = json::parse(text);
    // A null optimizer leaves its key out altogether, while an empty binding list is still written
    // as an empty array.
    EXPECT_FALSE(written["steps"][2].contains("optimizer"));
    EXPECT_EQ(written["steps"][2]["input_bindings"], json::array());
    const TrainingProgram back = TrainingProgram::deserialize(written, nullptr, nullptr);
    ASSERT_EQ(back.getSteps().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const TrainingStep &was = program.getStep(i), &is = back.getStep(i);
        EXPECT_EQ(is.getName(), was.getName());
        EXPECT_EQ(is.isEnabled(), was.isEnabled());
        EXPECT_EQ(is.getRepeatCount(), was.getRepeatCount());
        EXPECT_EQ(is.getGradientClearPolicy(), was.getGradientClearPolicy());
        EXPECT_EQ(is.getInputBindings(), was.getInputBindings());
        // Only presence is compared here, because the optimizer read back is a different object.
        // Its learning rate is checked after the loop.
        EXPECT_EQ(is.getOptimizer() == nullptr, was.getOptimizer() == nullptr);
        ASSERT_EQ(is.getPhases().size(), was.getPhases().size());
        for (std::size_t p = 0; p < was.getPhases().size(); ++p) {
            EXPECT_EQ(is.getPhases()[p]->getName(), was.getPhases()[p]->getName());
            EXPECT_EQ(is.getPhases()[p]->isEnabled(), was.getPhases()[p]->isEnabled());
            EXPECT_EQ(is.getPhases()[p]->getNetwork()->getNetworkName(), was.getPhases()[p]->getNetwork()->getNetworkName());
        }
    }
    // The ragged inputs of the first phase must survive writing as well as reading.
    EXPECT_EQ(back.getStep(0).getPhases()[0]->getNetwork()->getExternalRaggedNetworkInputs().size(), 2u);
    // What was shared comes back as copies.
    EXPECT_NE(back.getStep(0).getPhases()[1]->getNetwork(), back.getStep(1).getPhases()[0]->getNetwork());
    // Must stop the test on null, since the last check calls through this pointer.
    ASSERT_NE(back.getStep(0).getOptimizer(), nullptr);
    EXPECT_NE(back.getStep(0).getOptimizer(), back.getStep(1).getOptimizer());
    EXPECT_EQ(back.getStep(0).getOptimizer()->architectureJson().at("initial_learning_rate"), 0.25);
}
