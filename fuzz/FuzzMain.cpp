// The entry points every loader harness shares: VEXA_FUZZ_WRITE_SEEDS=<folder> makes the harness
// write its seed inputs there before it runs; each input then goes to the harness's fuzzOne.
#include "FuzzSupport.h"

#include <unistd.h>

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

bool parseJson(const uint8_t *data, size_t size, nlohmann::json &document) {
    document = nlohmann::json::parse(data, data + size, nullptr, false);
    return !document.is_discarded();
}

}  // namespace VexaFuzz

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
