/*
 * Exercises the file that stores signing and decryption keys apart from the saved model. Writing
 * merges new keys into an existing key file or replaces it, depending on the last argument, and
 * refuses targets that are not a fitting key file. Each test works in its own temporary folder, so
 * it can also count what is left there afterwards.
 */
#include "Support/ThrownText.h"

#include "Utilities/Expression/CustomKernel/CudaKernelOutOfBandKeyFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace VexaImplementation;
using nlohmann::json;
using VexaTest::thrownText;
namespace fs = std::filesystem;

class KeyFile : public ::testing::Test {
   protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and tests out of each other's folders.
        folder = fs::temp_directory_path() / ("vexa-keyfile-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    json read(const fs::path &path) {
        std::ifstream in(path);
        return json::parse(in);
    }
    fs::path folder;
    // Well-formed but made-up keys: each is a prefix and 64 hex digits, which is 32 bytes.
    const CudaKernelOutOfBandKeys first{"ed25519:" + std::string(64, 'a'), "aes256-gcm:" + std::string(64, 'b')};
    const CudaKernelOutOfBandKeys second{"ed25519:" + std::string(64, 'c'), "aes256-gcm:" + std::string(64, 'd')};
};

TEST_F(KeyFile, IsOwnerOnlyAndKeepsEarlierKeys) {
    const fs::path path = folder / "net.keys.json";
    writeCudaKernelOutOfBandKeyFile(path, "net", "saved", {first}, false);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the owner may read or write the file; group and others get no access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    json document = read(path);
    EXPECT_EQ(document.at("type"), "vexa.cuda_kernel_expression_out_of_band_keys");
    EXPECT_EQ(document.at("loaded_model_safety_disclaimer").get<std::string>().size(), 612u);
    // The file holds first already, so the repeated key is not added again and second goes after
    // it: two entries, with second at index 1.
    writeCudaKernelOutOfBandKeyFile(path, "net", "saved again", {second, first}, false);
    document = read(path);
    ASSERT_EQ(document.at("keys").size(), 2u);
    EXPECT_EQ(document.at("keys")[1].at("source_decryption_key"), second.sourceDecryptionKey);
    EXPECT_EQ(document.at("status"), "saved again");
    writeCudaKernelOutOfBandKeyFile(path, "net", "replaced", {second}, true);
    EXPECT_EQ(read(path).at("keys").size(), 1u);
    // Without the replace flag, a file written for "net" cannot take keys for "other".
    EXPECT_TRUE(thrownText([&] { writeCudaKernelOutOfBandKeyFile(path, "other", "s", {first}, false); })
                    .ends_with("belongs to another network."));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary left";

    // The notice may name the path and show a SHA-256 fingerprint, but not the decryption key.
    const std::string notice = cudaKernelOutOfBandKeysNotice({first}, path);
    EXPECT_NE(notice.find(path.string()), std::string::npos);
    EXPECT_EQ(notice.find(std::string(64, 'b')), std::string::npos) << "a key is never printed";
    EXPECT_NE(notice.find("sha256:"), std::string::npos);
}

TEST_F(KeyFile, LinksAndOtherFilesAreNotReplaced) {
    const fs::path target = folder / "model.json";
    { std::ofstream(target) << "{\"type\": \"model\"}"; }
    EXPECT_TRUE(thrownText([&] { writeCudaKernelOutOfBandKeyFile(target, "net", "s", {first}, false); })
                    .ends_with("holds a file that is not a key file; refusing to replace it."));
    const fs::path link = folder / "link.json";
    fs::create_symlink(target, link);
    // The replace flag does not override the link check, and the linked file must stay untouched,
    // as the next read shows.
    EXPECT_TRUE(thrownText([&] { writeCudaKernelOutOfBandKeyFile(link, "net", "s", {first}, true); })
                    .ends_with("is a symbolic link; refusing to follow it."));
    EXPECT_EQ(read(target).at("type"), "model");
    // On a regular file the same flag does allow replacing content that is not a key file.
    writeCudaKernelOutOfBandKeyFile(target, "net", "s", {first}, true);
    EXPECT_EQ(read(target).at("keys").size(), 1u);
}

}  // namespace
