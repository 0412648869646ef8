// What the loader harnesses share: the faults a file may cause, a scratch folder for the files a
// loader reads from disk, and the seed networks built by the project's own builders.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace VexaFuzz {

// Note [Harness findings]
// A loader given a bad file must refuse it with std::runtime_error or std::invalid_argument (or the
// JSON library's own error for a missing or mistyped member). Any other exception escaping a
// loader, an internal failed check (std::logic_error) above all, is a fault: the harness lets it
// escape, which ends the run and keeps the input as a finding. A harness that checks more (a
// refused load changes nothing) throws std::logic_error itself when that fails.

/// Whether VEXA_FUZZ_SHOW_REFUSALS is set: each swallowed refusal is then printed, for triage.
bool showRefusals();
void printRefusal(const std::exception &refusal);

/// Runs `load`, swallowing the refusals a file may cause (Note [Harness findings]).
template <typename Load>
void refusalsAllowed(Load &&load) {
    try {
        load();
    } catch (const std::runtime_error &refusal) {
        printRefusal(refusal);
    } catch (const std::invalid_argument &refusal) {
        printRefusal(refusal);
    } catch (const nlohmann::json::exception &refusal) {
        printRefusal(refusal);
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

// Note [Archive inputs]
// An archive's checksums refuse nearly every mutation of its bytes, so a mutated model document
// inside an archive would rarely reach the loader. The archive harnesses therefore take two kinds
// of input: a whole archive (the shard file "net.vexa.tar"), or a model document (an input that
// starts with '{'), which the harness writes into an archive beside the tensor files of the seed
// network's trained archive.

/// Writes the input as the archive "net" in `directory` (Note [Archive inputs]); `tensorFiles`
/// are the files that go beside a model document.
void writeArchiveInput(const uint8_t *data, size_t size, const std::filesystem::path &directory,
                       const std::map<std::string, std::string> &tensorFiles);
/// The files of the archive "net" in `directory` other than its model document.
std::map<std::string, std::string> tensorFilesOf(const std::filesystem::path &directory);
/// tensorFilesOf the kept archive `harness`/trained.vexa.tar of the corpus, read once.
const std::map<std::string, std::string> &keptTensorFiles(const std::string &harness);
/// Writes the model document of the archive "net" in `directory`, and each of `edits` applied to
/// it, as seeds "<stem>.json" and "<stem>-<edit name>.json" in `seeds`.
void writeModelDocumentSeeds(const std::filesystem::path &directory, const std::filesystem::path &seeds,
                             const std::string &stem,
                             const std::vector<std::pair<std::string, std::function<void(nlohmann::json &)>>> &edits);

// Each harness defines these two.
/// Writes the harness's seed inputs into `directory`, made with the project's own writers.
void writeSeeds(const std::filesystem::path &directory);
/// Runs the loader under test on one input.
void fuzzOne(const uint8_t *data, size_t size);

}  // namespace VexaFuzz
