// What the loader harnesses share: the faults a file may cause, a scratch folder for the files a
// loader reads from disk, and the seed networks built by the project's own builders.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace VexaFuzz {

// Note [Harness findings]
// A loader given a bad file must refuse it with std::runtime_error or std::invalid_argument (or the
// JSON library's own error for a missing or mistyped member). Any other exception escaping a
// loader, an internal failed check (std::logic_error) above all, is a fault: the harness lets it
// escape, which ends the run and keeps the input as a finding. A harness that checks more (a
// refused load changes nothing) throws std::logic_error itself when that fails.

/// Runs `load`, swallowing the refusals a file may cause (Note [Harness findings]).
template <typename Load>
void refusalsAllowed(Load &&load) {
    try {
        load();
    } catch (const std::runtime_error &) {
    } catch (const std::invalid_argument &) {
    } catch (const nlohmann::json::exception &) {
    }
}

/// A folder of this process's own under the system's temporary folder, created on first use.
const std::filesystem::path &scratchFolder();

/// Writes `size` bytes at `data` as `path`, replacing it.
void writeBytes(const std::filesystem::path &path, const uint8_t *data, size_t size);
void writeText(const std::filesystem::path &path, const std::string &text);
std::string readText(const std::filesystem::path &path);

/// The input as text, or nothing when it does not parse as JSON.
bool parseJson(const uint8_t *data, size_t size, nlohmann::json &document);

// Each harness defines these two.
/// Writes the harness's seed inputs into `directory`, made with the project's own writers.
void writeSeeds(const std::filesystem::path &directory);
/// Runs the loader under test on one input.
void fuzzOne(const uint8_t *data, size_t size);

}  // namespace VexaFuzz
