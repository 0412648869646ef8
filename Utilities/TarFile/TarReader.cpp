// Opening an archive: shard discovery, the footer and index of every shard, and the entry table.
#include "Utilities/TarFile/TarReader.h"

#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/TarFile/ArchiveChecksum.h"
#include "Utilities/TarFile/ArchiveFormat.h"
#include "Utilities/TarFile/ArchiveShardFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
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
std::string read_footer_json(const ArchiveShardFile &file) {
    const std::string &path = file.path();
    const uint64_t fileSize = file.size();
    if (fileSize < sizeof(ArchiveFooter))
        throw std::runtime_error("TarReader::scan: file too small to contain footer: " + path);
    ArchiveFooter footer{};
    if (!file.readAt(&footer, sizeof(footer), fileSize - sizeof(ArchiveFooter)))
        throw std::runtime_error("TarReader::scan: failed to read footer: " + path);
    if (std::memcmp(footer.magic, archiveFooterMagic, sizeof(footer.magic)) != 0)
        throw std::runtime_error("TarReader::scan: footer magic mismatch (no index?): " + path);
    if (footer.jsonLength == 0)
        throw std::runtime_error("TarReader::scan: json_len is 0: " + path);
    if (footer.jsonLength > fileSize - sizeof(ArchiveFooter))
        throw std::runtime_error("TarReader::scan: json_len exceeds file size: " + path);
    std::string json(footer.jsonLength, '\0');
    if (!file.readAt(json.data(), json.size(), fileSize - sizeof(ArchiveFooter) - footer.jsonLength))
        throw std::runtime_error("TarReader::scan: failed to read json blob: " + path);
    const uint32_t computed = archiveCrc32(archiveCrcSeed, json.data(), json.size());
    if (computed != footer.jsonCrc)
        throw std::runtime_error("read_footer_json: index CRC mismatch in " + path + " expected=" +
                                 std::to_string(computed) + " got=" + std::to_string(footer.jsonCrc));
    return json;
}

/// A shard's parsed index text; a parse failure names the shard.
nlohmann::json parseIndex(const ArchiveShardFile &file, const std::string &text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception &error) {
        throw std::runtime_error("TarReader::scan: failed parsing JSON index of " + file.path() + ": " + error.what());
    }
}

std::string indexArchiveId(const nlohmann::json &index) {
    if (!index.is_object() || !index.contains("archive_id"))
        return std::string();
    const nlohmann::json &id = index["archive_id"];
    return id.is_string() ? id.get<std::string>() : id.dump();
}

/// The pending first shard of `archiveName` in `directory`, when exactly one complete one stands
/// there: one whose index is shard 0 of the archive whose id its name carries.
std::optional<std::string> pendingFirstShard(const std::filesystem::path &directory, const std::string &archiveName) {
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!isPendingShardName(name, archiveName) || name.rfind(numberedShardName(archiveName, 0), 0) != 0)
            continue;
        try {
            const std::shared_ptr<const ArchiveShardFile> file = ArchiveShardFile::open(entry->path().string());
            if (file == nullptr)
                continue;
            const nlohmann::json index = parseIndex(*file, read_footer_json(*file));
            const std::string id = indexArchiveId(index);
            if ((name == pendingShardName(archiveName, 0, id) || name == sharedPendingShardName(archiveName, 0)) &&
                index.contains("shard_index") && index["shard_index"] == 0)
                found.push_back(entry->path().string());
        } catch (const std::exception &) {
            // Not complete: a save that is still writing it, or one that failed.
        }
    }
    if (found.size() != 1)
        return std::nullopt;
    return found.front();
}

/// The path of the archive's first shard: the numbered or the one-shard name, or, while a
/// replacement is between the removal of the old first shard and the rename of the new one (a
/// one-shard and a numbered archive trading places), the new first shard under its pending name
/// (see Note [Replacing an archive] in TarWriter.cpp).
std::string shard0PathAny(const std::filesystem::path &directory, const std::string &archiveName) {
    const std::string base = (directory / archiveName).string();
    const std::string multi = base + ".000000.vexa.tar";
    const std::string single = base + ".vexa.tar";
    std::error_code error;
    const bool multiExists = std::filesystem::is_regular_file(multi, error);
    const bool singleExists = std::filesystem::is_regular_file(single, error);
    if (multiExists && singleExists)
        throw std::runtime_error("TarReader::scan: found both (" + multi + " and " + single +
                                 "), only one of those should be present, cannot open archive.");
    if (multiExists || singleExists)
        return multiExists ? multi : single;
    if (std::optional<std::string> pending = pendingFirstShard(directory, archiveName))
        return *pending;
    throw std::runtime_error("TarReader::scan: missing shard0 (" + multi + " or " + single + ")");
}

/// An open shard, its parsed index and the bytes before the index, where the shard's file data
/// lie; no file when none stands at the path.
struct OpenedShard {
    std::shared_ptr<const ArchiveShardFile> file;
    nlohmann::json index;
    uint64_t dataBytes = 0;
};

OpenedShard openShard(const std::string &path) {
    OpenedShard shard{ArchiveShardFile::open(path), nlohmann::json(), 0};
    if (shard.file != nullptr) {
        const std::string text = read_footer_json(*shard.file);
        // read_footer_json found the index and footer inside the file.
        shard.dataBytes = shard.file->size() - sizeof(ArchiveFooter) - text.size();
        shard.index = parseIndex(*shard.file, text);
    }
    return shard;
}

/// Shard `i` (> 0) of the archive `archiveId` during a replacement, under its pending name while
/// the final name holds the old archive's shard or nothing; a file there that is not complete is
/// not taken.
OpenedShard openPendingShard(const std::filesystem::path &directory, const std::string &archiveName, uint32_t i,
                             const std::string &archiveId) {
    for (const std::string &name : {pendingShardName(archiveName, i, archiveId), sharedPendingShardName(archiveName, i)}) {
        try {
            OpenedShard pending = openShard((directory / name).string());
            if (pending.file != nullptr && indexArchiveId(pending.index) == archiveId)
                return pending;
        } catch (const std::exception &) {
            // Still being written by an earlier form of the writer, or damaged: not this archive's.
        }
    }
    return OpenedShard{};
}

/// Every shard of the archive whose first shard is `shard0` and whose index without "shard_index"
/// is `reference`, checked against it, in shard order.
std::vector<OpenedShard> openShards(const std::filesystem::path &directory, const std::string &archiveName,
                                    const std::string &archiveId, uint32_t shardCount, const OpenedShard &shard0,
                                    const nlohmann::json &reference) {
    std::vector<OpenedShard> shards;
    for (uint32_t i = 0; i < shardCount; ++i) {
        const std::string name = shardCount == 1 ? singleShardName(archiveName) : numberedShardName(archiveName, i);
        const std::string finalPath = (directory / name).string();
        // The first shard was found under either form's name, or pending; its count says which
        // final name it must have.
        const bool firstIsPending = isPendingShardName(std::filesystem::path(shard0.file->path()).filename().string(), archiveName);
        OpenedShard shard = i == 0 && (shard0.file->path() == finalPath || firstIsPending) ? shard0 : openShard(finalPath);
        // A shard of this archive is under its final name, or, during a replacement (shard 0
        // already renamed), still under its pending name while the final name holds the old
        // archive's shard; the writer may rename it between the two looks.
        if (i != 0 && (shard.file == nullptr || indexArchiveId(shard.index) != archiveId)) {
            OpenedShard pending = openPendingShard(directory, archiveName, i, archiveId);
            if (pending.file == nullptr)
                pending = openShard(finalPath);
            if (pending.file != nullptr)
                shard = std::move(pending);
        }
        require(shard.file != nullptr, (shardCount == 1 ? std::string("missing single shard: ")
                                                        : "missing shard " + std::to_string(i) + ": ") +
                                           finalPath);
        const std::string &path = shard.file->path();
        nlohmann::json &index = shard.index;
        require(index.is_object() && index.contains("archive_id"), "index JSON missing 'archive_id' in shard " + std::to_string(i));
        const std::string shardId = indexArchiveId(index);
        require(shardId == archiveId,
                "Archive ids mismatch between shards: shard0=" + archiveId + " shard" + std::to_string(i) + "=" + shardId);
        require(index.contains("shard_index"), "index JSON missing 'shard_index' in: " + path);
        require(index["shard_index"].is_number_unsigned() && index["shard_index"].get<uint64_t>() == i,
                "shard_index mismatch in: " + path);
        index.erase("shard_index");
        require(index == reference, "index JSON differs across shards (expected identical except shard_index): " + path);
        shards.push_back(std::move(shard));
    }
    return shards;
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

// Note [Opening an archive that is being replaced]
// A save replaces an archive by renames (Note [Replacing an archive] in TarWriter.cpp), so a reader
// that opens the shards one after the other can find the first shard of one archive and a later
// shard of the next. Every shard is opened once and held open: what the scan checks is what the
// reads read, whatever is renamed over the names afterwards. When a later shard does not fit the
// first one and the first shard's name no longer names the file that was opened, the archive was
// replaced meanwhile, and the reader opens it again (a few times at most, then the failure stands).
void TarReader::scan() {
    constexpr int maxOpenAttempts = 8;
    entries.clear();
    shardFileNames.clear();
    shardFiles.clear();
    archiveId.clear();
    numShards = 0;

    nlohmann::json reference;
    std::vector<OpenedShard> shards;
    for (int attempt = 1;; ++attempt) {
        const std::string shard0Path = shard0PathAny(directory, archiveName);
        const OpenedShard shard0 = openShard(shard0Path);
        if (shard0.file == nullptr) {
            // Renamed away between the look and the open.
            if (attempt < maxOpenAttempts)
                continue;
            throw std::runtime_error("TarReader::scan: missing shard0 (" + shard0Path + ")");
        }
        const nlohmann::json &index0 = shard0.index;
        require(index0.is_object() && index0.contains("shard_index"), "index JSON missing 'shard_index'");
        require(unsignedMember<uint32_t>(index0, "shard_index", "") == 0, "shard_index in shard 0 index must be 0");
        require(index0.contains("format_version"), "index JSON missing 'format_version'");
        require(index0["format_version"] == 1, "unsupported format_version: " + index0["format_version"].dump());
        require(index0.contains("checksum_alg"), "index JSON missing 'checksum_alg'");
        require(index0["checksum_alg"] == "crc32_ieee", "unsupported checksum_alg: " + index0["checksum_alg"].dump());

        reference = index0;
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
        try {
            shards = openShards(directory, archiveName, archiveId, shardCount, shard0, reference);
            break;
        } catch (const std::runtime_error &) {
            if (attempt < maxOpenAttempts && !shard0.file->isAt(shard0Path))
                continue;
            throw;
        }
    }

    // Bytes of each shard before its index: a fragment's data must lie there, not in the index or
    // the footer, which a read would otherwise take as file data.
    std::vector<uint64_t> shardDataBytes;
    for (const OpenedShard &shard : shards) {
        shardFiles.push_back(shard.file);
        shardFileNames.push_back(std::filesystem::path(shard.file->path()).filename().string());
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
