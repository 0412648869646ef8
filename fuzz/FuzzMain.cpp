// The entry points every loader harness shares: VEXA_FUZZ_WRITE_SEEDS=<folder> makes the harness
// write its seed inputs there before it runs; each input then goes to the harness's fuzzOne.
#include "FuzzSupport.h"

#include "test/Support/ArchiveRewrite.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace VexaFuzz {

const std::filesystem::path &scratchFolder() {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("vexa-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

bool showRefusals() {
    static const bool shown = std::getenv("VEXA_FUZZ_SHOW_REFUSALS") != nullptr;
    return shown;
}

void printRefusal(const std::exception &refusal) {
    if (showRefusals())
        std::fprintf(stderr, "refused: %s\n", refusal.what());
}

void writeBytes(const std::filesystem::path &path, const uint8_t *data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    if (!file)
        throw std::logic_error("The harness could not write its scratch file " + path.string() + ".");
}

void writeText(const std::filesystem::path &path, const std::string &text) {
    writeBytes(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

std::string readText(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeArchiveInput(const uint8_t *data, size_t size, const std::filesystem::path &directory,
                       const std::map<std::string, std::string> &tensorFiles) {
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    if (size == 0 || data[0] != '{') {
        writeBytes(directory / "net.vexa.tar", data, size);
        return;
    }
    std::map<std::string, std::string> files = tensorFiles;
    files["net.vexa.json"] = std::string(reinterpret_cast<const char *>(data), size);
    VexaTest::writeArchiveFiles(directory, "net", files);
}

std::map<std::string, std::string> tensorFilesOf(const std::filesystem::path &directory) {
    std::map<std::string, std::string> files = VexaTest::readArchiveFiles(directory, "net");
    files.erase("net.vexa.json");
    return files;
}

const std::map<std::string, std::string> &keptTensorFiles(const std::string &harness) {
    static const std::map<std::string, std::string> files = [&] {
        const std::filesystem::path kept = scratchFolder() / "kept";
        std::filesystem::remove_all(kept);
        std::filesystem::create_directories(kept);
        std::filesystem::copy_file(std::filesystem::path(VEXA_FUZZ_CORPUS_DIR) / harness / "trained.vexa.tar",
                                   kept / "net.vexa.tar");
        return tensorFilesOf(kept);
    }();
    return files;
}

void writeModelDocumentSeeds(const std::filesystem::path &directory, const std::filesystem::path &seeds,
                             const std::string &stem,
                             const std::vector<std::pair<std::string, std::function<void(nlohmann::json &)>>> &edits) {
    const nlohmann::json model =
        nlohmann::json::parse(VexaTest::readArchiveFiles(directory, "net").at("net.vexa.json"));
    writeText(seeds / (stem + ".json"), model.dump());
    for (const auto &[name, edit] : edits) {
        nlohmann::json edited = model;
        edit(edited);
        writeText(seeds / (stem + "-" + name + ".json"), edited.dump());
    }
}

bool parseJson(const uint8_t *data, size_t size, nlohmann::json &document) {
    document = nlohmann::json::parse(data, data + size, nullptr, false);
    return !document.is_discarded();
}

}  // namespace VexaFuzz

// The sanitizers' defaults for every harness. intercept_tls_get_addr=0: clang 14's runtime keeps its
// own record of the dynamic thread-local storage blocks by intercepting __tls_get_addr, and with this
// glibc that record holds ranges no block has (seen: "DTLS 7 at 0x000000000cf1-0x000100001df3") once
// a harness has placed a network; the leak check then dies reading them in the thread that stops
// the others ("Tracer caught signal 11") instead of reporting. Without the record it scans static
// thread-local storage only: an allocation that only a dynamically loaded library's thread-local
// storage holds would be reported as a leak.
extern "C" const char *__asan_default_options() { return "intercept_tls_get_addr=0"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *seeds = std::getenv("VEXA_FUZZ_WRITE_SEEDS")) {
        std::filesystem::create_directories(seeds);
        VexaFuzz::writeSeeds(seeds);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    VexaFuzz::fuzzOne(data, size);
    return 0;
}
