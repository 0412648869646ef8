// Shard names and member paths of the network archive format.
#include "Utilities/TarFile/ArchiveFormat.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace vexa_file {

namespace {

// Builds and takes apart the file names a shard carries while it is being written and after it is
// finished, and cleans the paths of the members inside. Names are composed from
// numberedShardName() outwards, and recognition runs the other way: the pending part is peeled off
// first and the remainder is judged as an ordinary shard name. It is pure text work that keeps no
// state and does not touch the disk.
bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr size_t archiveIdLength = 32;

bool isHexadecimal(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

/// `pendingName` without ".incomplete" and, in the unique form, without the archive id before it;
/// empty when it is not a pending name.
std::string withoutPendingPart(const std::string &pendingName) {
    if (!endsWith(pendingName, incompleteSuffix))
        return std::string();
    std::string name = pendingName.substr(0, pendingName.size() - std::strlen(incompleteSuffix));
    // 0 stands for a name too short to hold a dot and an id.
    const size_t idStart = name.size() >= archiveIdLength + 1 ? name.size() - archiveIdLength : 0;
    // The id is cut only when a shard suffix stands before its dot, so "net.000003.vexa.tar.<id>"
    // becomes "net.000003.vexa.tar" while other endings that look like an id stay.
    if (idStart > 0 && name[idStart - 1] == '.' && isHexadecimal(name.substr(idStart)) &&
        endsWith(name.substr(0, idStart - 1), shardSuffix))
        name.resize(idStart - 1);
    return name;
}

}  // namespace

std::string pendingShardName(const std::string &archiveName, uint32_t shardIndex, const std::string &archiveId) {
    return numberedShardName(archiveName, shardIndex) + "." + archiveId + incompleteSuffix;
}

std::string sharedPendingShardName(const std::string &archiveName, uint32_t shardIndex) {
    return numberedShardName(archiveName, shardIndex) + incompleteSuffix;
}

bool isPendingShardName(const std::string &fileName, const std::string &archiveName) {
    const std::string shard = withoutPendingPart(fileName);
    return !shard.empty() && isArchiveShardName(shard, archiveName);
}

std::string finalShardName(const std::string &pendingName, uint32_t shardCount) {
    const std::string shard = withoutPendingPart(pendingName);
    // The suffix is put back so that strip_suffix_or_throw() does the removal and the one-shard
    // renaming in one place. A name that is not pending goes in unchanged and gets that function's
    // error.
    return strip_suffix_or_throw(shard.empty() ? pendingName : shard + incompleteSuffix, incompleteSuffix, shardCount);
}

std::string numberedShardName(const std::string &archiveName, uint32_t shardIndex) {
    // A dot, up to ten digits of a 32-bit index and the terminator need 12 bytes. %06u is a
    // minimum width, and isArchiveShardName() matches exactly six digits, so indexes up to 999999
    // are recognised.
    char number[16];
    std::snprintf(number, sizeof(number), ".%06u", shardIndex);
    return archiveName + number + shardSuffix;
}

std::string singleShardName(const std::string &archiveName) { return archiveName + shardSuffix; }

bool isArchiveShardName(const std::string &fileName, const std::string &archiveName) {
    if (fileName == singleShardName(archiveName))
        return true;
    const std::string suffix = shardSuffix;
    // 7 is the dot plus six digits. The exact length is tested first, which keeps the indexing
    // here and in the loop below in range.
    if (fileName.size() != archiveName.size() + 7 + suffix.size() || fileName.compare(0, archiveName.size(), archiveName) != 0 ||
        fileName[archiveName.size()] != '.' || !endsWith(fileName, suffix))
        return false;
    for (size_t i = archiveName.size() + 1; i < archiveName.size() + 7; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(fileName[i])))
            return false;
    }
    return true;
}

std::string cleanTarPath(const std::string &path) {
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    if (normal.has_root_name() || normal.has_root_directory())
        throw std::runtime_error("tar path must be relative");
    std::string joined;
    for (const std::filesystem::path &element : normal) {
        const std::string text = element.string();
        // Normalising has resolved inner steps, "a/../b" to "b", so a ".." still present climbs
        // out of the starting directory, as in "a/../../b".
        if (text == "..")
            throw std::runtime_error("tar path must not contain '..'");
        // A trailing separator leaves an empty last element; "." elements are gone after normalising
        // except for a path that is "." itself.
        if (text.empty() || text == ".")
            continue;
        if (!joined.empty())
            joined += '/';
        joined += text;
    }
    // Reached by "", "." and paths that cancel out, such as "a/..".
    if (joined.empty())
        throw std::runtime_error("tar path is empty");
    return joined;
}

std::string strip_suffix_or_throw(const std::string &name, const std::string &suffix, uint32_t shardCount) {
    if (!endsWith(name, suffix))
        throw std::runtime_error("expected suffix '" + suffix + "' on: " + name);
    std::string result = name.substr(0, name.size() - suffix.size());
    if (shardCount == 1) {
        const std::string numbered = std::string(".000000") + shardSuffix;
        if (!endsWith(result, numbered))
            throw std::runtime_error("expected single-shard name to end with '.000000.vexa.tar' but got: " + result);
        // Erases the dot and six zeros in front of the shard suffix: "net.000000.vexa.tar" becomes
        // "net.vexa.tar".
        result.erase(result.size() - numbered.size(), 7);
    }
    return result;
}

}  // namespace vexa_file
