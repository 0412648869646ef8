// A fresh, uniquely named folder under the temporary directory for a benchmark's
// written datasets; the caller removes it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace VexaBench {

/// Makes `<temp>/<prefix>-XXXXXX` with a unique suffix; throws when the folder cannot be made.
inline std::filesystem::path makeScratchFolder(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("The benchmark cannot create a scratch folder under " +
                                 std::filesystem::temp_directory_path().string() + ".");
    return pattern;
}

}  // namespace VexaBench
