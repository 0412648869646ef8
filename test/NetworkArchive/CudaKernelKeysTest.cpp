// The out-of-band keys of custom CUDA kernel sources around a save: refused without a capture file
// (before training and before writing anything), recorded "pending" then "complete", accumulated
// across saves, and announced by fingerprint only.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

#include "Expression/Serialization/SerializationTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

using nlohmann::json;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

/// A layer whose architecture object carries an expression with a custom CUDA kernel.
class KernelHolder : public Vexa::Layer {
   public:
    // The output copies the input's dimensions but is declared FP32 whatever the input type is.
    explicit KernelHolder(Tensor input) {
        featureInput = input;
        featureOutput = Tensor(DataType::FP32, input.getDimensions());
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<KernelHolder>(*this); }
    std::string getLayerType() const override { return "KernelHolder"; }
    json architectureJson() const override {
        return {{"factory", "layer"}, {"layer_type", "kernel_holder"}, {"expression", SerializationTest::kernelDefinition().architectureJson()}};
    }
    // Gives no physical layer. That is enough here because the one place() call in these tests is
    // refused with an exception.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement, std::shared_ptr<VexaImplementation::Layer>,
                                                     std::shared_ptr<Vexa::Layer>, Tensor, bool) const override {
        return nullptr;
    }
};

// Owns a scratch directory for one test. The process id in the name keeps test processes running
// at the same time apart, and the constructor clears anything an earlier process with the same id
// left behind. root has to stay the first member, since model and keys are initialized from it.
struct KeyFolder {
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("vexa_kernel_keys_" + std::to_string(::getpid()));
    std::filesystem::path model = root / "model";
    std::filesystem::path keys = root / "keys.json";
    KeyFolder() {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    ~KeyFolder() { std::filesystem::remove_all(root); }
    // Reads the file anew on each call, so results taken before and after a save can be compared.
    // A missing file makes the parse throw.
    json keyFile() const {
        std::ifstream in(keys);
        return json::parse(in);
    }
};

// Builds the smallest network with a kernel: an input x of four FP32 values feeding one
// KernelHolder.
void defineKernelNetwork(Vexa::Network &network) {
    const Tensor x = Vexa::NetworkInput::Builder().network(network).name("x").dimensions({4}).dataType(DataType::FP32).build()
                         .getFeatureOutput().value();
    KernelHolder(x).addToNetwork(&network);
}

}  // namespace

// The counterpart to the refusals below: with an input and no kernel, save() succeeds although no
// capture was configured, and no key file appears.
TEST(CudaKernelKeys, WithoutKernelsASaveNeedsNoCaptureAndPrintsNothing) {
    KeyFolder folder;
    Vexa::Network network("plain");
    Vexa::NetworkInput::Builder().network(network).name("x").dimensions({4}).dataType(DataType::FP32).build();
    EXPECT_FALSE(network.hasCudaKernelExpressions());
    testing::internal::CaptureStdout();
    network.save(folder.model.string(), false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(std::filesystem::exists(folder.keys));
}

// The steps run in order on one network: both refusals first, then the capture setup, then two
// saves whose key files are compared.
TEST(CudaKernelKeys, KernelsNeedACaptureFileBeforeTrainingAndBeforeSaving) {
    KeyFolder folder;
    Vexa::Network network("kernels");
    defineKernelNetwork(network);
    ASSERT_TRUE(network.hasCudaKernelExpressions());
    ASSERT_EQ(network.cudaKernelSources().size(), 1u);

    std::vector<VexaImplementation::Event> events;
    // The last argument asks for training. The refusal comes at this point so that no training
    // time is spent on a model that could not be saved afterwards.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { network.place(1, events, false); }),
                                     "Refusing to place a training network that contains CudaKernelExpression CUDA source "
                                     "without configured save-key capture."));
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { network.save(folder.model.string(), false); }),
                                     "Refusing to save a model containing CudaKernelExpression CUDA source without "
                                     "configured save-key capture."));
    EXPECT_FALSE(std::filesystem::exists(folder.model)) << "a refused save writes nothing";

    // An empty path is rejected without spoiling the network, which accepts a proper path in the
    // next call.
    EXPECT_EQ(thrownText([&] { network.captureCudaKernelSaveKeysToFile("", false); }),
              "CudaKernelExpression save-key capture file path cannot be empty.");
    // The file is created at once, before any save, with status "pending" and an empty key list.
    network.captureCudaKernelSaveKeysToFile(folder.keys.string(), false);
    EXPECT_EQ(folder.keyFile().at("status"), "pending");
    EXPECT_TRUE(folder.keyFile().at("keys").empty());
    // Masking with perms::all drops bits that are not permissions. What remains must be read and
    // write for the owner and nothing for group or others.
    EXPECT_EQ(std::filesystem::status(folder.keys).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A second network may not take over an existing key file unless overwriting is requested,
    // since that could discard keys already recorded there.
    Vexa::Network other("kernels");
    EXPECT_EQ(thrownText([&] { other.captureCudaKernelSaveKeysToFile(folder.keys.string(), false); }),
              "CudaKernelExpression save-key capture file already exists: " + folder.keys.string() +
                  ". Pass overwrite=true or choose a different file before training.");

    testing::internal::CaptureStdout();
    // This passes with overwriting off because the refused save above left nothing at the model
    // path.
    network.save(folder.model.string(), false);
    const std::string printed = testing::internal::GetCapturedStdout();
    const json afterFirst = folder.keyFile();
    EXPECT_EQ(afterFirst.at("status"), "complete");
    // One kernel source gives one key entry. The assertion stops the test before the loop below
    // indexes entry 0.
    ASSERT_EQ(afterFirst.at("keys").size(), 1u);
    EXPECT_NE(printed.find("fingerprint"), std::string::npos) << printed;
    // Checks each field of the entry, so a field added to the key format later is covered as well.
    // A value that is not a string would make get() throw.
    for (const auto &[name, key] : afterFirst.at("keys")[0].items())
        EXPECT_EQ(printed.find(key.get<std::string>()), std::string::npos) << "the notice never shows " << name;

    // The model now exists, so this save has to allow overwriting. That applies to the model and
    // must not drop recorded keys.
    network.save(folder.model.string(), true);
    const json afterSecond = folder.keyFile();
    // Whole entries are compared by value and only their presence is required, so the second save
    // is free to add entries of its own.
    for (const json &key : afterFirst.at("keys"))
        EXPECT_NE(std::find(afterSecond.at("keys").begin(), afterSecond.at("keys").end(), key), afterSecond.at("keys").end())
            << "the first save's keys are kept";
}
