// Damaged or hand-edited saved documents read through Network::load: every refusal is a sentence that
// names the document and, where there is one, the field; none is the JSON library's own text or a
// failed internal check, and none is left for placement to meet.
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"
#include "DeepLearning/Api/Layers/Metrics/ReductionMetrics.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include "Support/ArchiveRewrite.h"
#include "Support/LoaderSeedNetworks.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <unistd.h>

using nlohmann::json;
using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::Expression;
using VexaTest::thrownText;

namespace {

// `what` labels the case in a failure report, `edit` changes the parsed model document in place,
// and `message` is the complete text expected, not a part of it.
struct DocumentFault {
    std::string what;
    std::function<void(json &)> edit;
    std::string message;
};

/// A fresh scratch directory per test, removed afterwards.
struct ScratchArchive {
    // The name separates the tests of one process and the process id separates parallel runs. The
    // folder is cleared here but not created; the first save has to do that.
    explicit ScratchArchive(const std::string &name)
        : directory(std::filesystem::temp_directory_path() / ("vexa_" + name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(directory);
    }
    ~ScratchArchive() { std::filesystem::remove_all(directory); }
    std::filesystem::path directory;
};

/// Saves `original`, rewrites its model document through each case's edit and expects the load to
/// refuse it with the case's message exactly.
void expectRefusals(Vexa::Network &original, const std::filesystem::path &directory, const std::vector<DocumentFault> &cases) {
    // The flag allows overwriting, so the helper also works on a folder that already holds an
    // archive.
    original.save(directory.string(), true);
    {
        // Loads the untouched archive first. If that failed, the refusals below would say nothing
        // about the edits.
        Vexa::Network loaded(original.getNetworkName());
        // A failure here returns from this helper alone, not from the calling test, so the cases
        // are skipped while anything after the call still runs.
        ASSERT_NO_THROW(loaded.load(directory.string()));
    }
    for (const DocumentFault &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case left a damaged archive behind, so each one starts again from a good
        // save and carries a single fault.
        original.save(directory.string(), true);
        VexaTest::rewriteArchive(directory, original.getNetworkName(), c.edit);
        // A network that has refused a document isn't used again; loading appends to existing
        // layers, so leftovers could change the next outcome.
        Vexa::Network loaded(original.getNetworkName());
        EXPECT_EQ(thrownText([&] { loaded.load(directory.string()); }), c.message);
    }
}

// Wraps one expression as a definition with a single output called `name`. The loss below uses
// "loss" for its value and "predictions_grad" for its gradient.
DynamicExpression single(const std::string &name, const Expression &expression) {
    return DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs({{name, expression}})));
}

/// logits = FullyConnected(x [6]) with 3 outputs, and beside them: a custom squared-error loss
/// against y [3], a categorical accuracy against one-hot labels a [3] and a weighted mean of the
/// logits by w [3]. Returns the accuracy's labels.
Vexa::Tensor defineMetricsNetwork(Vexa::Network &network) {
    namespace seed = VexaTest::seed_networks;
    // The loss, the accuracy and the weighted mean all read these logits, so each of them compares
    // against a shape of [3].
    const Vexa::Tensor logits = seed::logitsOfSix(network);
    const Vexa::Tensor y = seed::input(network, "y", {3});
    // Both expressions of the loss are built on this difference: d * d is the value and 2d its
    // derivative by the predictions. A prediction of 3 against a label of 1 gives d = 2, a loss of
    // 4 and a gradient of 4.
    const Expression d = Expression::input("predictions", DataType::FP32, DataType::FP32) -
                         Expression::input("labels", DataType::FP32, DataType::FP32);
    seed::output(network, "loss",
                 Vexa::CustomLoss::Builder()
                     .network(network)
                     .predictions(logits)
                     .labels(y)
                     .lossExpression(single("loss", (d * d).withOutputDType(DataType::FP32)))
                     .gradientExpression(single("predictions_grad", (d * 2.0).withOutputDType(DataType::FP32)))
                     .reportsRawLoss()
                     .build()
                     .getLoss());
    // The accuracy has its own labels input, apart from y, so a case can change the shape of "a"
    // without disturbing the loss.
    const Vexa::Tensor a = seed::input(network, "a", {3});
    seed::output(network, "accuracy",
                 Vexa::CategoricalAccuracy::Builder()
                     .network(network)
                     .predictions(logits)
                     .labels(a)
                     .receivesOneHotLabels()
                     .build()
                     .getMetric());
    // Likewise separate, so that the weights can be reshaped on their own.
    const Vexa::Tensor w = seed::input(network, "w", {3});
    seed::output(network, "weighted",
                 Vexa::WeightedMean::Builder().network(network).values(logits).weights(w).build().getMetric());
    // The caller needs this tensor's id, because the refusal for mismatched labels quotes it.
    return a;
}

/// The saved network input layer named `name`.
json &savedInput(json &model, const std::string &name) {
    for (json &layer : model.at("layers"))
        if (layer.value("layer_type", "") == "network_input" && layer.value("name", "") == name)
            return layer;
    // Stops a case whose target isn't there with a clear text, where otherwise the edit would have
    // nothing to work on.
    throw std::logic_error("The saved model has no network input " + name + ".");
}

}  // namespace

TEST(SavedDocumentFaults, FieldsOfTheWrongKindOrMissingAreNamed) {
    ScratchArchive scratch("saved_document_faults");
    Vexa::Network original("net");
    VexaTest::defineMixedNetwork(original);
    // Shared by the fields held as 32-bit floats. The largest such number is about 3.4e38, so 1e39
    // and 1e300 are refused although a 64-bit double holds both.
    const std::string f32 = " must be a number within the 32-bit floating-point range, got ";
    // The cases differ in where the fault is noticed. A bad "inputs" or a missing field is
    // described by its field name, while has_bias = 7 is reported as a document that could not be
    // read, with the kinds expected and found. Once "layer_type" is gone the loader can't tell
    // which layer it has, so that message says just "layer".
    const std::vector<DocumentFault> cases = {
        {"inputs not an array", [](json &m) { VexaTest::savedLayerOfType(m, "fully_connected")["inputs"] = 7; },
         "Saved FullyConnected layer document field 'inputs' must be an array of objects, got 7."},
        {"missing field", [](json &m) { VexaTest::savedLayerOfType(m, "fully_connected").erase("has_bias"); },
         "Saved FullyConnected layer document field 'has_bias' is missing."},
        {"value of the wrong kind", [](json &m) { VexaTest::savedLayerOfType(m, "fully_connected")["has_bias"] = 7; },
         "Saved FullyConnected layer document could not be read: type must be boolean, but is number."},
        {"missing layer type", [](json &m) { VexaTest::savedLayerOfType(m, "pooling").erase("layer_type"); },
         "Saved layer document field 'layer_type' is missing."},
        {"wrong factory",
         [](json &m) { VexaTest::savedLayerOfType(m, "fully_connected")["factory"] = "activation"; },
         "Saved FullyConnected layer document field 'factory' is \"activation\", which has no layer type "
         "'fully_connected'; that layer type is of factory \"learning\"."},
        {"real beyond float", [](json &m) { VexaTest::savedLayerOfType(m, "attention")["sdpa_dropout_probability"] = 1e300; },
         "Saved Attention layer document field 'sdpa_dropout_probability'" + f32 + "1e+300."},
        {"boolean real", [](json &m) { VexaTest::savedLayerOfType(m, "fully_connected")["output_dropout_probability"] = true; },
         "Saved FullyConnected layer document field 'output_dropout_probability' must be a number within the "
         "64-bit floating-point range, got true."},
        {"optimizer real", [](json &m) { m.at("default_optimizer")["initial_learning_rate"] = 1e39; },
         "Saved Sgd optimizer document field 'initial_learning_rate'" + f32 + "1e+39."},
        {"optimizer field missing", [](json &m) { m.at("default_optimizer").erase("initial_learning_rate"); },
         "Saved Sgd optimizer document field 'initial_learning_rate' is missing."},
        {"network document field",
         [](json &m) { m["clone_source_keys"] = json::array({{{"layer_index", 0}, {"key", 3}}}); },
         "Saved network document could not be read: type must be string, but is number."},
    };
    expectRefusals(original, scratch.directory, cases);
}

TEST(SavedDocumentFaults, AnUnparsableModelFileNamesTheFileAndTheArchive) {
    ScratchArchive scratch("saved_document_parse");
    Vexa::Network original("net");
    VexaTest::defineMixedNetwork(original);
    original.save(scratch.directory.string(), true);
    // The archive is unpacked into a map from file name to content, because a text that isn't JSON
    // can't be produced by editing a parsed document.
    std::map<std::string, std::string> files = VexaTest::readArchiveFiles(scratch.directory, "net");
    // The array is opened and never closed, so the parser reaches the end of the text too early.
    // at() makes sure an existing file is replaced and not a new one added.
    files.at("net.vexa.json") = "{\"layers\": [";
    VexaTest::writeArchiveFiles(scratch.directory, "net", files);
    Vexa::Network loaded("net");
    // The check stops at "column " because the position and the wording after it come from the
    // JSON parser.
    EXPECT_PRED2(VexaTest::startsWith, thrownText([&] { loaded.load(scratch.directory.string()); }),
                 "Archive file 'net.vexa.json' of net.vexa.tar is not a JSON document: parse error at line 1, column ");
}

// Documents whose tensors disagree with each other or with the network are refused at load, naming
// the document, rather than failing an internal check there or once placed.
TEST(SavedDocumentFaults, InconsistentTensorsOfLossesAndMetricsAreRefusedAtLoad) {
    ScratchArchive scratch("saved_document_tensors");
    Vexa::Network original("net");
    // Kept for its id, which the last case puts into the expected message.
    const Vexa::Tensor accuracyLabels = defineMetricsNetwork(original);
    // Each document here is well-formed JSON with fields of the right kind; the fault lies in the
    // shapes, either on their own or compared with another tensor.
    const std::vector<DocumentFault> cases = {
        {"loss tensor without dimensions",
         [](json &m) { VexaTest::savedLayerOfType(m, "custom_loss")["loss_shaper_input_tensor"]["dimensions"] = json::array(); },
         "Saved CustomLoss loss document field 'loss_shaper_input_tensor' must describe a tensor of at least one "
         "dimension, got dimensions []."},
        {"weighted mean of differing shapes",
         [](json &m) {
             // The input and the metric's weights are both changed to [4], so they still agree
             // with each other. What remains wrong is values [3] against weights [4]. The accuracy
             // case does the opposite: it changes the input alone, so the metric's own record no
             // longer matches the network.
             savedInput(m, "w")["feature_output"]["dimensions"] = {4};
             VexaTest::savedLayerOfType(m, "weighted_mean")["weights"]["dimensions"] = {4};
         },
         "Saved WeightedMean metric document fields 'values' and 'weights' must name distinct tensors of equal "
         "dimensions, got [3] and [4]."},
        {"accuracy labels unlike the network's",
         [](json &m) { savedInput(m, "a")["feature_output"]["dimensions"] = {4}; },
         "Saved CategoricalAccuracy metric document field 'labels' describes tensor " +
             std::to_string(accuracyLabels.getId()) +
             " as [3] of \"fp32\", but the network's tensor of that id is [4] of \"fp32\"."},
    };
    expectRefusals(original, scratch.directory, cases);
}
