// Where a saved network's archive and its architecture document are found.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace vexa_file {
class TarReader;
}  // namespace vexa_file

namespace Vexa {

/// Whether `directory` holds the archive `name` as one file (name.vexa.tar) or as shards
/// (name.000000.vexa.tar first).
inline bool hasArchiveShard0(const std::filesystem::path &directory, const std::string &name) {
    std::error_code error;
    return std::filesystem::exists(directory / (name + ".vexa.tar"), error) ||
           std::filesystem::exists(directory / (name + ".000000.vexa.tar"), error);
}

/// The names of the archives `directory` holds (from name.vexa.tar and name.000000.vexa.tar),
/// sorted; empty when it holds none or cannot be read.
std::vector<std::string> archiveNamesIn(const std::filesystem::path &directory);

/// Reads the archive file `file` whole (checksums checked) and parses it as JSON.
nlohmann::json readArchiveJson(vexa_file::TarReader &reader, const std::string &file);

}  // namespace Vexa
