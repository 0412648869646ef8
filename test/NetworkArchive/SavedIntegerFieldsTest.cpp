// Integer fields of saved network documents read through Network::load: a fraction, a negative
// number for an unsigned field, a value beyond the field's type (signed or not) or a non-number is
// refused with a sentence naming the document, the field and the value, instead of being truncated
// or wrapped.
#include "DeepLearning/Api/Network/Network.h"

#include "Support/ArchiveRewrite.h"
#include "Support/LoaderSeedNetworks.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <unistd.h>

using nlohmann::json;
using VexaTest::thrownText;

namespace {

// `edit` works on the parsed model document, and `message` must equal the whole refusal.
struct Case {
    std::string what;
    std::function<void(json &)> edit;
    std::string message;
};

}  // namespace

TEST(SavedIntegerFields, BadIntegersAreRefusedNamingDocumentFieldAndValue) {
    // The process id keeps parallel runs of this test apart.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa_saved_integers_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    std::filesystem::remove_all(directory);
    Vexa::Network original("net");
    VexaTest::defineMixedNetwork(original);
    original.save(directory.string(), true);
    {
        // Shows that the archive loads before it is damaged, so each refusal below can be put down
        // to its edit.
        Vexa::Network loaded("net");
        ASSERT_NO_THROW(loaded.load(directory.string()));
    }
    // The three endings stand for the kinds of integer field. Each follows the document and field
    // name and is followed by the value as JSON prints it, so a string keeps its quotes.
    const std::string u32 = " must be an unsigned integer of at most 32 bits, got ";
    const std::string u64 = " must be an unsigned integer of at most 64 bits, got ";
    const std::string i64 = " must be a signed integer of at most 64 bits, got ";
    // Several values are chosen for what a plain conversion would make of them: 4294967297 is 2^32
    // + 1 and would wrap to 1, -1 would become 4294967295 in 32 bits, and 2.5 would be cut to 2.
    // The seed 10000000000000000000 fits an unsigned 64-bit integer but exceeds the signed
    // maximum, 9223372036854775807.
    const std::vector<Case> cases = {
        {"fraction", [](json &m) { VexaTest::savedLayerOfType(m, "fully_connected")["num_output_features"] = 2.5; },
         "Saved FullyConnected layer document field 'num_output_features'" + u32 + "2.5."},
        {"beyond 32 bits",
         [](json &m) { VexaTest::savedLayerOfType(m, "fully_connected")["num_output_features"] = 4294967297ull; },
         "Saved FullyConnected layer document field 'num_output_features'" + u32 + "4294967297."},
        {"negative class count",
         [](json &m) { VexaTest::savedLayerOfType(m, "categorical_cross_entropy")["num_classes"] = -1; },
         "Saved CategoricalCrossEntropy loss document field 'num_classes'" + u32 + "-1."},
        {"negative head size", [](json &m) { VexaTest::savedLayerOfType(m, "attention")["head_dim"] = -1; },
         "Saved Attention layer document field 'head_dim'" + u32 + "-1."},
        {"fractional window", [](json &m) { VexaTest::savedLayerOfType(m, "pooling")["window_height"] = 2.5; },
         "Saved Pooling layer document field 'window_height'" + u32 + "2.5."},
        {"string window", [](json &m) { VexaTest::savedLayerOfType(m, "pooling")["window_width"] = "2"; },
         "Saved Pooling layer document field 'window_width'" + u32 + "\"2\"."},
        {"signed seed beyond 64 bits",
         [](json &m) { VexaTest::savedLayerOfType(m, "fully_connected")["output_dropout_seed"] = 10000000000000000000ull; },
         "Saved FullyConnected layer document field 'output_dropout_seed'" + i64 + "10000000000000000000."},
        {"fractional seed", [](json &m) { VexaTest::savedLayerOfType(m, "fully_connected")["output_dropout_seed"] = 2.5; },
         "Saved FullyConnected layer document field 'output_dropout_seed'" + i64 + "2.5."},
        {"seed far below 64 bits", [](json &m) { VexaTest::savedLayerOfType(m, "attention")["sdpa_dropout_seed"] = -1e300; },
         "Saved Attention layer document field 'sdpa_dropout_seed'" + i64 + "-1e+300."},
        {"fractional diagonal bound",
         [](json &m) { VexaTest::savedLayerOfType(m, "attention")["diagonal_left_bound"] = -0.5; },
         "Saved Attention layer document field 'diagonal_left_bound'" + i64 + "-0.5."},
        {"negative epoch", [](json &m) { m.at("default_optimizer")["epoch"] = -1; },
         "Saved optimizer document field 'epoch'" + u64 + "-1."},
        {"negative parameter shape",
         [](json &m) {
             // The stored data is replaced by a bare shape and dtype, so the loader has to read
             // the shape field. The refusal names the parameter document and the single bad
             // element, not the whole list.
             json &weights = VexaTest::savedLayerOfType(m, "fully_connected").at("parameters").at("weights");
             weights.erase("storage");
             weights["shape"] = {-1, 3};
             weights["dtype"] = "fp32";
         },
         "Saved parameter document field 'shape'" + u64 + "-1."},
        {"huge tensor dimension",
         [](json &m) {
             // 1e30 is a whole number but far beyond 2^64, about 1.8e19. The valid 1 and 2 around
             // it don't appear in the message.
             VexaTest::savedLayerOfType(m, "pooling").at("feature_output")["dimensions"] = {1, 1e30, 2};
         },
         "Saved tensor document field 'dimensions'" + u64 + "1e+30."},
        {"negative zero tensor dimension",
         [](json &m) {
             // Negative zero is stored as a real number, so it is refused like one and printed
             // with its sign, although it compares equal to 0.
             VexaTest::savedLayerOfType(m, "pooling").at("feature_output")["dimensions"] = {1, -0.0, 2};
         },
         "Saved tensor document field 'dimensions'" + u64 + "-0.0."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case's edit, so each archive carries one fault.
        original.save(directory.string(), true);
        VexaTest::rewriteArchive(directory, "net", c.edit);
        // A new network each time, as a refused load may leave something in the old one.
        Vexa::Network loaded("net");
        EXPECT_EQ(thrownText([&] { loaded.load(directory.string()); }), c.message);
    }
    std::filesystem::remove_all(directory);
}
