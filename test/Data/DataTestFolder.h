// A fresh, empty folder per test, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace VexaTest {

class TemporaryFolder {
   public:
    TemporaryFolder() {
        // mkdtemp replaces the trailing X's in the string's own buffer, so the pattern must be
        // writable and end in them.
        std::string pattern = (std::filesystem::temp_directory_path() / "vexa-data-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // With an error code, remove_all reports filesystem failures instead of throwing, and an
        // exception leaving a destructor would end the program.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path &path() const { return path_; }

   private:
    std::filesystem::path path_;
};

inline std::string readWholeFile(const std::filesystem::path &path) {
    std::ifstream input(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

inline void writeWholeFile(const std::filesystem::path &path, const std::string &contents) {
    // Truncation makes the contents replace an existing file's.
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    output << contents;
}

}  // namespace VexaTest
