// Replacing a small file so that a crash leaves either the old or the new content, never a torn file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace VexaImplementation {

/// Writes `contents` to a temporary file beside `path`, flushes it to stable storage, renames it over
/// `path` and flushes the folder. Throws std::runtime_error `openFailure` when the temporary file
/// cannot be created and `writeFailure` when writing, flushing or renaming fails; the temporary file
/// is removed on every failure and `path` keeps its old content.
void writeFileAtomically(const std::filesystem::path &path, std::string_view contents, const std::string &openFailure,
                         const std::string &writeFailure);

}  // namespace VexaImplementation
