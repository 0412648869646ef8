/*
 * Checks how separate phase networks are merged into one network by matching output names to input
 * names. Small helpers build phases around relu layers with dense or ragged inputs, and each phase
 * is passed on as a named spec with an active flag. The tests then read the composed network's
 * layers together with the maps of external input and output tensors that come back beside it.
 * Inputs of the same name in several phases must become one, and they are refused when their
 * descriptors differ.
 */
#include "DeepLearning/Api/Training/PhaseGraphConnector.h"

#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

Tensor relu(Network &network, const Tensor &input) {
    return Relu::Builder().network(network).featureInput(input).build()->getFeatureOutputs().front();
}

// The external flag separates an input fed from outside the composed graph from one that another
// phase's output must supply.
Tensor dense(Network &network, const std::string &name, bool external, std::vector<uint64_t> dims = {4}) {
    return NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(DataType::FP32).external(external).build()
        .getFeatureOutput()
        .value();
}

// The built layer is not kept here, because the builder has already registered it with the
// network, where getLayers later finds it.
void output(Network &network, const std::string &name, const Tensor &tensor, bool external) {
    NetworkOutput::Builder().network(network).name(name).inputTensor(tensor).external(external).build();
}

/// `input` (external when `externalInput`) -> relu -> `outputName`.
std::shared_ptr<Network> reluPhase(const std::string &networkName, const std::string &input, bool externalInput,
                                   const std::string &outputName, bool externalOutput, std::vector<uint64_t> dims = {4}) {
    auto network = std::make_shared<Network>(networkName);
    // The nested calls run from the inside out, so the input is added first, then the relu, then
    // the output.
    output(*network, outputName, relu(*network, dense(*network, input, externalInput, dims)), externalOutput);
    return network;
}

/// A ragged input "tokens" of FP32 pairs with a row partition of its own.
RaggedTensor tokensInput(Network &network, uint64_t maxTotalValues) {
    // The value capacity is the one setting left to the caller. Two phases can therefore declare
    // "tokens" alike in every other respect and still disagree, as 16 and 32 do in the last test.
    return RaggedNetworkInput::Builder()
        .network(network)
        .name("tokens")
        .valuesDataType(DataType::FP32)
        .trailingDimensions({2})
        .maxTotalValues(maxTotalValues)
        .batchSize(4)
        .build();
}

/// Ragged "tokens" with partition of its own and "tags" sharing it, each through a relu to
/// `prefix` + "tokens" and `prefix` + "tags".
std::shared_ptr<Network> raggedPhase(const std::string &prefix) {
    auto network = std::make_shared<Network>(prefix + "ragged");
    const RaggedTensor tokens = tokensInput(*network, 16);
    // "tags" gives no capacity or batch size of its own, since it takes its row partition from
    // "tokens". Its trailing dimension differs, 3 against 2, so the two share rows but not value
    // shape.
    const RaggedTensor tags = RaggedNetworkInput::Builder()
                                  .network(*network)
                                  .name("tags")
                                  .valuesDataType(DataType::FP32)
                                  .trailingDimensions({3})
                                  .partition(tokens)
                                  .build();
    // The prefix goes on the outputs and not on the inputs. Phases built with "a_" and "b_" thus
    // export distinct names while both read "tokens" and "tags", which is what lets their inputs
    // merge.
    output(*network, prefix + "tokens", relu(*network, tokens.getValues()), true);
    output(*network, prefix + "tags", relu(*network, tags.getValues()), true);
    return network;
}

// A std::map iterates in ascending key order, so expected lists compared with this result are
// alphabetical and say nothing about phase order.
std::vector<std::string> keysOf(const std::map<std::string, Tensor> &tensors) {
    std::vector<std::string> keys;
    for (const auto &[name, tensor] : tensors)
        keys.push_back(name);
    return keys;
}

}  // namespace

// "head" is listed first but waits for h, so "enc" leads. Once "enc" is placed, "head" is ready
// and was listed before "aux", which gives enc, head, aux. The inactive spec with an empty name
// and a null network must be skipped without an error.
TEST(PhaseGraphComposition, PhasesJoinByNameBehindOneSetOfExternalInputs) {
    // "head" reads what "enc" exports; "aux" shares the external input x with "enc".
    const std::vector<PhaseGraphNetworkSpec> specs = {
        {"head", reluPhase("head_net", "h", false, "y", true), true},
        {"enc", reluPhase("enc_net", "x", true, "h", false), true},
        {"aux", reluPhase("aux_net", "x", true, "z", true), true},
        {"", nullptr, false},
    };
    const ComposedPhaseGraph composed = buildComposedPhaseGraphByName(specs, {"joined"});
    ASSERT_NE(composed.network, nullptr);
    EXPECT_EQ(composed.network->getNetworkName(), "joined");
    EXPECT_EQ(composed.activePhaseNames, (std::vector<std::string>{"enc", "head", "aux"}));
    EXPECT_EQ(keysOf(composed.externalInputTensors), (std::vector<std::string>{"x"}));
    EXPECT_EQ(composed.network->getExternalNetworkInputNames(), (std::vector<std::string>{"x"}));
    // The map also holds h, although it only links two phases, so callers can still reach the
    // internal tensor.
    EXPECT_EQ(keysOf(composed.outputTensors), (std::vector<std::string>{"h", "y", "z"}));

    // Only the outputs built external in their phase are exported again.
    std::vector<std::string> exported;
    std::vector<std::string> cloneKeys;
    // Layers come in composition order, which the two lists below rely on. Each cloned relu has a
    // source key that starts with its phase name and a slash, and the substring keeps just that
    // prefix. A key without a slash would yield an empty string, because npos + 1 wraps to 0, and
    // would fail the comparison.
    for (const std::shared_ptr<Layer> &layer : composed.network->getLayers()) {
        if (const auto out = std::dynamic_pointer_cast<NetworkOutput>(layer)) {
            exported.push_back(out->getName());
            EXPECT_TRUE(out->isExternal());
            EXPECT_EQ(out->getFeatureInput().value(), composed.outputTensors.at(out->getName()));
        } else if (const auto key = composed.network->getCloneSourceKeyForLayerId(layer->getId())) {
            cloneKeys.push_back(key->substr(0, key->find('/') + 1));
        }
    }
    EXPECT_EQ(exported, (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(cloneKeys, (std::vector<std::string>{"enc/", "head/", "aux/"}));

    // With both flags false the same specs must leave no NetworkOutput layer at all, not even for
    // y and z, which their phases built as external.
    const PhaseGraphComposeOptions keepInternal{"joined", false, false};
    const ComposedPhaseGraph unexported = buildComposedPhaseGraphByName(specs, keepInternal);
    EXPECT_TRUE(std::none_of(unexported.network->getLayers().begin(), unexported.network->getLayers().end(),
                             [](const auto &layer) { return std::dynamic_pointer_cast<NetworkOutput>(layer) != nullptr; }));
}

// Each phase declares both ragged inputs, so four declarations must shrink to two. The merged
// "tags" must still take its partition from the merged "tokens" and not from a leftover copy.
TEST(PhaseGraphComposition, RaggedInputsOfSeveralPhasesBecomeOneWithTheirSharedPartition) {
    const ComposedPhaseGraph composed = buildComposedPhaseGraphByName(
        {{"first", raggedPhase("a_"), true}, {"second", raggedPhase("b_"), true}}, {"joined"});
    const std::vector<RaggedNetworkInputReference> ragged = composed.network->getExternalRaggedNetworkInputs();
    // This is an assertion that stops the test because the lookup below dereferences its search
    // result directly, so both names have to be present.
    ASSERT_EQ(ragged.size(), 2u);
    const auto named = [&](const std::string &name) {
        return *std::find_if(ragged.begin(), ragged.end(), [&](const auto &r) { return r.name == name; });
    };
    EXPECT_EQ(named("tags").partitionInputName, std::optional<std::string>("tokens"));
    EXPECT_TRUE(named("tags").raggedTensor.sharesPartitionWith(named("tokens").raggedTensor));
    EXPECT_EQ(named("tokens").raggedTensor.getMaxTotalValues(), 16u);
    // A ragged input is listed under its name with ".values" appended, unlike a dense input, which
    // keeps its plain name.
    EXPECT_EQ(keysOf(composed.externalInputTensors), (std::vector<std::string>{"tags.values", "tokens.values"}));
    EXPECT_EQ(composed.externalInputTensors.at("tags.values"), named("tags").raggedTensor.getValues());
    EXPECT_EQ(keysOf(composed.outputTensors), (std::vector<std::string>{"a_tags", "a_tokens", "b_tags", "b_tokens"}));
}

// In the first case x has width 4 in one phase and 8 in the other. Output names differ, so the
// input descriptor is the only thing in conflict.
TEST(PhaseGraphComposition, DescriptorsThatDisagreeAcrossPhasesAreRefused) {
    EXPECT_EQ(thrownText([] {
                  buildComposedPhaseGraphByName({{"a", reluPhase("a", "x", true, "p", true), true},
                                                 {"b", reluPhase("b", "x", true, "q", true, {8}), true}},
                                                {"joined"});
              }),
              "Phase graph external input 'x' has incompatible descriptors across active phases.");

    // Capacity 32 against the 16 in raggedPhase is the mismatch. The output is called "w" so that
    // it cannot collide with the "a_" names.
    auto wider = std::make_shared<Network>("wider");
    output(*wider, "w", relu(*wider, tokensInput(*wider, 32).getValues()), true);
    EXPECT_EQ(thrownText([&] {
                  buildComposedPhaseGraphByName({{"a", raggedPhase("a_"), true}, {"b", wider, true}}, {"joined"});
              }),
              "Phase graph logical ragged external input 'tokens' has incompatible descriptor/partition topology "
              "across active phases.");
}
