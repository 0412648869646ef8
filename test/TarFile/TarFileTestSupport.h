// Helpers shared by the archive tests: scratch directories, byte tensors, file contents, settings.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace VexaTest {

/// A fresh directory under the working directory (a file system that takes O_DIRECT, unlike some
/// temporary ones), removed with its contents at the end.
class ScratchDirectory {
   public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::current_path() / "TarFileTest.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed for " << pattern;
        path = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

/// A host UINT8 tensor holding `bytes`.
inline VexaImplementation::Tensor hostBytes(const std::vector<uint8_t> &bytes) {
    using namespace VexaImplementation;
    using VexaImplementation::Tensor;
    Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::UINT8, {bytes.size()}));
    if (!bytes.empty())
        std::memcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size());
    return tensor;
}

/// `count` bytes of a pattern that differs per `seed` and has no period of 512 or 4096.
inline std::vector<uint8_t> patternBytes(uint64_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = uint8_t(state >> 24);
    }
    return bytes;
}

inline std::vector<uint8_t> tensorBytes(VexaImplementation::Tensor tensor) {
    const auto *begin = static_cast<const uint8_t *>(tensor.getMemPtr<void>());
    return std::vector<uint8_t>(begin, begin + tensor.getArraySizeInBytes());
}

inline std::vector<uint8_t> fileBytes(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

/// Sets an environment variable for one scope and restores the previous value.
class EnvSetting {
   public:
    EnvSetting(const char *name, const char *value) : name(name) {
        if (const char *old = std::getenv(name))
            previous = old;
        if (value == nullptr)
            unsetenv(name);
        else
            setenv(name, value, 1);
    }
    ~EnvSetting() {
        if (previous)
            setenv(name.c_str(), previous->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

   private:
    std::string name;
    std::optional<std::string> previous;
};

}  // namespace VexaTest
