// Opening an archive: shard discovery, the footer and index of every shard, and the entry table.
#include "Utilities/TarFile/TarReader.h"

#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/TarFile/ArchiveChecksum.h"
#include "Utilities/TarFile/ArchiveFormat.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace vexa_file {

namespace {

void require(bool condition, const std::string &message) {
    if (!condition)
        throw std::runtime_error("TarReader::scan: " + message);
}

/// The index JSON of one shard, checked against the footer's length and checksum. Every size comes
/// from the file and is checked against the file's size before anything is allocated for it.
std::string read_footer_json(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("TarReader::scan: failed to open shard: " + path);
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    if (end < 0)
        throw std::runtime_error("TarReader::scan: tellg failed: " + path);
    const uint64_t fileSize = uint64_t(end);
    if (fileSize < sizeof(ArchiveFooter))
        throw std::runtime_error("TarReader::scan: file too small to contain footer: " + path);
    ArchiveFooter footer{};
    file.seekg(std::streamoff(fileSize - sizeof(ArchiveFooter)));
    if (!file.read(reinterpret_cast<char *>(&footer), sizeof(footer)))
        throw std::runtime_error("TarReader::scan: failed to read footer: " + path);
    if (std::memcmp(footer.magic, archiveFooterMagic, sizeof(footer.magic)) != 0)
        throw std::runtime_error("TarReader::scan: footer magic mismatch (no index?): " + path);
    if (footer.jsonLength == 0)
        throw std::runtime_error("TarReader::scan: json_len is 0: " + path);
    if (footer.jsonLength > fileSize - sizeof(ArchiveFooter))
        throw std::runtime_error("TarReader::scan: json_len exceeds file size: " + path);
    std::string json(footer.jsonLength, '\0');
    file.seekg(std::streamoff(fileSize - sizeof(ArchiveFooter) - footer.jsonLength));
    if (!file.read(json.data(), std::streamsize(json.size())))
        throw std::runtime_error("TarReader::scan: failed to read json blob: " + path);
    const uint32_t computed = archiveCrc32(archiveCrcSeed, json.data(), json.size());
    if (computed != footer.jsonCrc)
        throw std::runtime_error("read_footer_json: index CRC mismatch in " + path + " expected=" +
                                 std::to_string(computed) + " got=" + std::to_string(footer.jsonCrc));
    return json;
}

bool isRegularFile(const std::filesystem::path &path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

/// The path of the archive's first shard: the numbered or the one-shard name, or, while a
/// replacement is between its commit and its last rename, the new archive's first shard still
/// under its incomplete name, which is numbered in either form (see Note [Replacing an archive] in
/// TarWriter.cpp).
std::string shard0PathAny(const std::string &base) {
    const std::string multi = base + ".000000.vexa.tar";
    const std::string single = base + ".vexa.tar";
    const bool multiExists = isRegularFile(multi);
    const bool singleExists = isRegularFile(single);
    if (multiExists && singleExists)
        throw std::runtime_error("TarReader::scan: found both (" + multi + " and " + single +
                                 "), only one of those should be present, cannot open archive.");
    if (multiExists || singleExists)
        return multiExists ? multi : single;
    if (isRegularFile(multi + incompleteSuffix))
        return multi + incompleteSuffix;
    throw std::runtime_error("TarReader::scan: missing shard0 (" + multi + " or " + single + ")");
}

/// A shard's parsed index and the bytes before it, where the shard's file data lie.
struct ShardIndex {
    nlohmann::json index;
    uint64_t dataBytes = 0;
};

/// A shard's index; a parse failure names the shard.
ShardIndex parseIndex(const std::string &path) {
    const std::string text = read_footer_json(path);
    ShardIndex shard;
    // read_footer_json found the index and footer inside the file.
    shard.dataBytes = std::filesystem::file_size(path) - sizeof(ArchiveFooter) - text.size();
    try {
        shard.index = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        throw std::runtime_error("TarReader::scan: failed parsing JSON index of " + path + ": " + error.what());
    }
    return shard;
}

std::string indexArchiveId(const nlohmann::json &index) {
    if (!index.is_object() || !index.contains("archive_id"))
        return std::string();
    const nlohmann::json &id = index["archive_id"];
    return id.is_string() ? id.get<std::string>() : id.dump();
}

/// An unsigned member of `object` that fits `Unsigned`; anything else is named in the failure.
template <typename Unsigned>
Unsigned unsignedMember(const nlohmann::json &object, const char *key, const std::string &where) {
    return VexaImplementation::checkedJsonMember<Unsigned>(object, key, "TarReader::scan:", where);
}

}  // namespace

TarReader::TarReader(std::string archiveName, std::filesystem::path directory)
    : directory(std::move(directory)), archiveName(std::move(archiveName)) {
    scan();
}

TarReader::~TarReader() = default;

std::string TarReader::cleanTarPath(const std::string &path) { return vexa_file::cleanTarPath(path); }

void TarReader::scan() {
    entries.clear();
    shardFileNames.clear();
    archiveId.clear();
    numShards = 0;

    const std::string shard0 = shard0PathAny((directory / archiveName).string());
    const nlohmann::json index0 = parseIndex(shard0).index;
    require(index0.is_object() && index0.contains("shard_index"), "index JSON missing 'shard_index'");
    require(unsignedMember<uint32_t>(index0, "shard_index", "") == 0, "shard_index in shard 0 index must be 0");
    require(index0.contains("format_version"), "index JSON missing 'format_version'");
    require(index0["format_version"] == 1, "unsupported format_version: " + index0["format_version"].dump());
    require(index0.contains("checksum_alg"), "index JSON missing 'checksum_alg'");
    require(index0["checksum_alg"] == "crc32_ieee", "unsupported checksum_alg: " + index0["checksum_alg"].dump());

    nlohmann::json reference = index0;
    reference.erase("shard_index");
    require(reference.contains("archive_id"), "index JSON missing 'archive_id'");
    require(reference.contains("num_shards"), "index JSON missing 'num_shards'");
    require(reference.contains("files"), "index JSON missing 'files'");
    const nlohmann::json &idValue = reference["archive_id"];
    const std::string id = idValue.is_string() ? idValue.get<std::string>() : std::string();
    require(id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }),
            "archive_id must look like 32 hex chars");
    const uint32_t shardCount = unsignedMember<uint32_t>(reference, "num_shards", "");
    require(shardCount >= 1, "num_shards must be >= 1");

    archiveId = id;
    numShards = shardCount;

    // A shard of this archive is under its final name, or, during a replacement (shard 0 already
    // renamed), still under its incomplete name while the final name holds the old archive's shard.
    // Bytes of each shard before its index: a fragment's data must lie there, not in the index or
    // the footer, which a read would otherwise take as file data.
    std::vector<uint64_t> shardDataBytes;
    for (uint32_t i = 0; i < shardCount; ++i) {
        const std::string name = shardCount == 1 ? singleShardName(archiveName) : numberedShardName(archiveName, i);
        const std::string pending = (directory / numberedShardName(archiveName, i)).string() + incompleteSuffix;
        // The first shard was found above under either form's name; its count says which it must be.
        std::string path = i == 0 && shard0 == pending ? pending : (directory / name).string();
        const bool finalExists = isRegularFile(path);
        ShardIndex shard;
        if (finalExists)
            shard = parseIndex(path);
        if (i != 0 && (!finalExists || indexArchiveId(shard.index) != archiveId) && isRegularFile(pending)) {
            ShardIndex pendingShard = parseIndex(pending);
            if (indexArchiveId(pendingShard.index) == archiveId) {
                path = pending;
                shard = std::move(pendingShard);
            }
        }
        nlohmann::json &index = shard.index;
        require(isRegularFile(path), (shardCount == 1 ? std::string("missing single shard: ")
                                                       : "missing shard " + std::to_string(i) + ": ") +
                                         (directory / name).string());
        shardFileNames.push_back(std::filesystem::path(path).filename().string());
        require(index.is_object() && index.contains("archive_id"), "index JSON missing 'archive_id' in shard " + std::to_string(i));
        const std::string shardId = indexArchiveId(index);
        require(shardId == archiveId,
                "Archive ids mismatch between shards: shard0=" + archiveId + " shard" + std::to_string(i) + "=" + shardId);
        require(index.contains("shard_index"), "index JSON missing 'shard_index' in: " + path);
        require(index["shard_index"].is_number_unsigned() && index["shard_index"].get<uint64_t>() == i,
                "shard_index mismatch in: " + path);
        index.erase("shard_index");
        require(index == reference, "index JSON differs across shards (expected identical except shard_index): " + path);
        shardDataBytes.push_back(shard.dataBytes);
    }

    const nlohmann::json &files = reference["files"];
    require(files.is_object(), "'files' must be an object mapping path->info");
    for (auto file = files.begin(); file != files.end(); ++file) {
        const std::string &path = file.key();
        require(file.value().is_array(), "files[" + path + "] is not an array");
        require(!file.value().empty(), "file has no payload entries: " + path);
        std::vector<EntryInfo> fragments;
        for (const nlohmann::json &piece : file.value()) {
            require(piece.is_object(), "file info must be an object for: " + path);
            for (const char *key : {"archive_shard", "file_data_offset", "tensor_data_offset", "size", "crc"})
                require(piece.contains(key), std::string("missing '") + key + "' for: " + path);
            const std::string where = "for: " + path;
            EntryInfo fragment;
            fragment.archive_shard = unsignedMember<uint32_t>(piece, "archive_shard", where);
            fragment.file_data_offset = unsignedMember<uint64_t>(piece, "file_data_offset", where);
            fragment.tensor_data_offset = unsignedMember<uint64_t>(piece, "tensor_data_offset", where);
            fragment.size = unsignedMember<uint64_t>(piece, "size", where);
            fragment.crc = unsignedMember<uint32_t>(piece, "crc", where);
            require(fragment.archive_shard < numShards, "entry refers to invalid shard for: " + path);
            const uint64_t dataBytes = shardDataBytes[fragment.archive_shard];
            require(fragment.file_data_offset <= dataBytes, "data_offset beyond shard size for: " + path);
            require(fragment.size <= dataBytes - fragment.file_data_offset, "data read would exceed shard size for: " + path);
            fragments.push_back(fragment);
        }
        std::sort(fragments.begin(), fragments.end(), [](const EntryInfo &a, const EntryInfo &b) {
            return std::tie(a.tensor_data_offset, a.archive_shard, a.file_data_offset) <
                   std::tie(b.tensor_data_offset, b.archive_shard, b.file_data_offset);
        });
        uint64_t expected = 0;
        for (const EntryInfo &fragment : fragments) {
            require(fragment.tensor_data_offset == expected,
                    "file fragments have a gap or overlap for: " + path + " expected tensor_data_offset=" +
                        std::to_string(expected) + " actual=" + std::to_string(fragment.tensor_data_offset));
            require(fragment.size <= UINT64_MAX - expected, "file size overflows uint64 for: " + path);
            expected += fragment.size;
        }
        entries.emplace(path, std::move(fragments));
    }
}

bool TarReader::containsFile(const std::string &path) const { return entries.count(cleanTarPath(path)) != 0; }

const std::vector<TarReader::EntryInfo> &TarReader::getFileShards(const std::string &path) const {
    const std::string cleaned = cleanTarPath(path);
    auto found = entries.find(cleaned);
    if (found == entries.end())
        throw std::runtime_error("tar entry not found: " + cleaned);
    return found->second;
}

uint64_t TarReader::getFileSize(const std::string &path) const {
    if (!containsFile(path))
        throw std::runtime_error("Archive " + archiveName + " at " + directory.string() + " does not contain file " +
                                 path + " but a read was requested of it.");
    const std::vector<EntryInfo> &fragments = getFileShards(path);
    if (fragments.empty())
        throw std::runtime_error("file has no payload entries: " + cleanTarPath(path));
    return fragments.back().tensor_data_offset + fragments.back().size;
}

std::unordered_map<std::string, std::vector<TarReader::EntryInfo>> TarReader::getArchiveEntries() const {
    return entries;
}

}  // namespace vexa_file
