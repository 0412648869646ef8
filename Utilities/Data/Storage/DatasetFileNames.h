// The names of the files inside a dataset directory, and the check that keeps manifest names inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace VexaImplementation {

/// prefix + index zero-padded to at least six digits + suffix ("dataset_records_" 7 ".shard" gives
/// "dataset_records_000007.shard").
std::string datasetNumberedFileName(std::string_view prefix, uint64_t index, std::string_view suffix);

/// Whether `file` has the form of the names the dataset writer produces: relative, "/"-separated,
/// with no root, no empty, "." or ".." component, no backslash and no NUL byte. Note [Manifest file
/// names]: the manifest is outside input; a name that could leave the directory is refused so that
/// a crafted manifest never opens a file elsewhere.
bool isDatasetRelativeFileName(std::string_view file);

/// The "file" value of a manifest checked as above; throws std::runtime_error "<owner> manifest
/// file name '<file>' must be a relative path inside the dataset directory." otherwise.
const std::string &checkedDatasetRelativeFileName(const std::string &file, std::string_view owner);

/// directory / file after that check.
std::filesystem::path resolveDatasetFile(const std::filesystem::path &directory, const std::string &file,
                                         std::string_view owner);

}  // namespace VexaImplementation
