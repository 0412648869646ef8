// Helpers shared by the archive tests: scratch directories, byte tensors, file contents, settings,
// child processes.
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

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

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

/// Starts this test program again as a child that runs only `testFilter`, with `extraEnvironment`
/// ("NAME=value") added to this process's environment and its standard output discarded.
inline pid_t spawnTestChild(const std::string &testFilter, const std::vector<std::string> &extraEnvironment) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> arguments = {self, "--gtest_filter=" + testFilter};
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable)
        environment.emplace_back(*variable);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char *> argv, envp;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string &variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int status = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(status, 0) << "posix_spawn of " << self;
    return pid;
}

}  // namespace VexaTest
