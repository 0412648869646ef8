/*
 * Checks the order in which phases are composed and the refusals raised when no valid order
 * exists. Phase networks are built from short lists of input ports and output names, then handed
 * to phaseCompositionOrder as specs. An output of one phase that matches an input of another makes
 * the first a producer that must come earlier.
 */
#include "DeepLearning/Api/Training/PhaseGraphConnector.h"

#include "ProgramTestNetworks.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace Vexa;
using ProgramTest::PhaseNetwork;
using VexaTest::thrownText;
using VexaImplementation::DataType;

namespace {

// The defaults let a port be written as just a name, meaning an external input of width 4. Adding
// false makes it depend on another phase, and a third value changes the width.
struct Port {
    std::string name;
    bool external = true;
    std::vector<uint64_t> dims = {4};
};

/// A phase network reading `inputs` and exporting each name of `outputs` (all of width 4, FP32).
std::shared_ptr<Network> phaseNetwork(const std::vector<Port> &inputs, const std::vector<std::string> &outputs) {
    PhaseNetwork phase;
    // Outputs are fed from the last input, and earlier ones stay unconnected. A call that names
    // outputs must therefore give at least one input, or the optional would be empty when read.
    std::optional<Tensor> last;
    for (const Port &port : inputs) {
        last = NetworkInput::Builder()
                   .network(phase.graph->network)
                   .name(port.name)
                   .dimensions(port.dims)
                   .dataType(DataType::FP32)
                   .external(port.external)
                   .build()
                   .getFeatureOutput();
    }
    // Each name gets its own dense layer, and repeated names are not filtered out, which is how
    // the duplicate "y" case is made.
    for (const std::string &name : outputs)
        phase.graph->output(phase.graph->dense(*last), name);
    // Returning just the network is enough to keep the graph alive, because this pointer shares
    // ownership with the graph that contains it.
    return phase.network;
}

std::vector<std::string> order(const std::vector<PhaseGraphNetworkSpec> &specs) {
    return phaseCompositionOrder(specs, PhaseGraphComposeOptions{"joined"});
}

}  // namespace

// A is listed first but cannot start until C has produced c_out. B and C have no producers, so
// they follow in listed order and A comes last.
TEST(PhaseGraphOrder, ProducersComeFirstAndTiesKeepTheListedOrder) {
    // C feeds A; B and C are ready first, and B was listed before C.
    const std::vector<PhaseGraphNetworkSpec> specs = {
        {"A", phaseNetwork({{"c_out", false}}, {"a_out"}), true},
        {"B", phaseNetwork({{"x"}}, {"b_out"}), true},
        {"ignored", nullptr, false},
        {"C", phaseNetwork({{"x"}}, {"c_out"}), true},
    };
    EXPECT_EQ(order(specs), (std::vector<std::string>{"B", "C", "A"}));

    // An external input that another phase exports is linked to it as well.
    EXPECT_EQ(order({{"A", phaseNetwork({{"b_out"}}, {"a_out"}), true}, {"B", phaseNetwork({{"x"}}, {"b_out"}), true}}),
              (std::vector<std::string>{"B", "A"}));
    // An external input exported only by its own phase stays external.
    EXPECT_EQ(order({{"A", phaseNetwork({{"a_out"}}, {"a_out"}), true}}), (std::vector<std::string>{"A"}));
}

TEST(PhaseGraphOrder, RefusalsNameThePhaseAndTheName) {
    const auto spec = [](const std::string &name, std::vector<Port> inputs, std::vector<std::string> outputs) {
        return PhaseGraphNetworkSpec{name, phaseNetwork(inputs, outputs), true};
    };
    struct Case {
        std::vector<PhaseGraphNetworkSpec> specs;
        std::string message;
    };
    // The self-export row differs from the accepted case in the previous test only in its external
    // flag: an external "a" may stay external, a non-external one needs another phase. In the last
    // row the names match but the widths are 8 and 4.
    const std::vector<Case> cases = {
        {{}, "Phase graph composition requires at least one phase spec."},
        {{{"", nullptr, false}}, "Phase graph composition requires at least one active phase."},
        {{{"", phaseNetwork({{"x"}}, {"y"}), true}},
         "Phase graph composition requires every active phase to have a non-empty phaseName."},
        {{{"A", nullptr, true}}, "Phase graph composition received a null network for phase 'A'."},
        {{spec("A", {{"x"}}, {})}, "Phase graph phase 'A' has no NetworkOutput layers to export."},
        {{spec("A", {{"x"}}, {"y", "y"})}, "Phase graph phase 'A' exports duplicate output name 'y'."},
        {{spec("A", {{"x"}}, {"y"}), spec("B", {{"x"}}, {"y"})},
         "Phase graph output name collision: active phase 'B' exports 'y', which was already exported by another "
         "active phase."},
        {{spec("A", {{"b", false}}, {"a"}), spec("B", {{"a", false}}, {"b"})},
         "Phase graph active phases contain a cycle through matching NetworkOutput/NetworkInput names."},
        {{spec("A", {{"hidden", false}}, {"a"})},
         "Phase graph non-external input 'hidden' in phase 'A' is not satisfied by any active phase output."},
        {{spec("A", {{"a", false}}, {"a"})},
         "Phase graph non-external input 'a' in phase 'A' is only exported by the same phase. Phase graph links "
         "require another active phase producer."},
        {{spec("A", {{"b", false, {8}}}, {"a"}), spec("B", {{"x"}}, {"b"})},
         "Phase graph input 'b' in phase 'A' is incompatible with output 'b' from phase 'B'."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { order(c.specs); }), c.message);
    // The order helper always supplies the name "joined", so the empty destination name needs a
    // direct call. The phase itself is valid, which leaves the name as the sole reason to refuse.
    EXPECT_EQ(thrownText([] { phaseCompositionOrder({{"A", phaseNetwork({{"x"}}, {"y"}), true}}, {}); }),
              "Phase graph composition requires a non-empty destination network name.");
}
