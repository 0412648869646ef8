// Fixed pieces of the network archive format: the footer that ends every shard, shard file names and
// the cleaned member paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa_file {

/// The last 24 bytes of every shard: the index JSON of `jsonLength` bytes ends right before it.
/// Little-endian on disk (this library builds for little-endian hosts only).
struct ArchiveFooter {
    char magic[8];
    uint64_t jsonLength;
    uint32_t jsonCrc;
    uint32_t reserved;
};
static_assert(sizeof(ArchiveFooter) == 24, "the archive footer is 24 bytes");
static_assert(offsetof(ArchiveFooter, jsonLength) == 8 && offsetof(ArchiveFooter, jsonCrc) == 16 &&
                  offsetof(ArchiveFooter, reserved) == 20,
              "the archive footer's fields sit at bytes 0, 8, 16 and 20");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the archive footer is written in host byte order");

inline constexpr char archiveFooterMagic[8] = {'V', 'E', 'X', 'A', 'I', 'D', 'X', '1'};
inline constexpr const char *shardSuffix = ".vexa.tar";
inline constexpr const char *incompleteSuffix = ".incomplete";

/// The largest piece a shard writer accepts (512 MiB).
inline constexpr uint64_t maxArchivePieceBytes = 536870912;

/// archiveName + ".%06u.vexa.tar".
std::string numberedShardName(const std::string &archiveName, uint32_t shardIndex);
/// archiveName + ".vexa.tar": the name of the shard of a one-shard archive.
std::string singleShardName(const std::string &archiveName);

/// Whether `fileName` is a shard of the archive `archiveName`: its name and ".vexa.tar", or its
/// name, a dot, exactly six decimal digits and ".vexa.tar".
bool isArchiveShardName(const std::string &fileName, const std::string &archiveName);

/// The name under which one save writes shard `shardIndex` until the archive is complete:
/// numberedShardName + "." + `archiveId` + ".incomplete". The archive id makes it unique to the
/// save, so that no save ever opens, truncates or renames another save's file.
std::string pendingShardName(const std::string &archiveName, uint32_t shardIndex, const std::string &archiveId);
/// The name an earlier form of the writer gave every save's pending shard: numberedShardName +
/// ".incomplete". Still read, so that an archive such a save left half renamed opens and is finished.
std::string sharedPendingShardName(const std::string &archiveName, uint32_t shardIndex);
/// Whether `fileName` is a pending shard of `archiveName` in either form (a shard name of
/// isArchiveShardName, optionally a dot and 32 hexadecimal characters, then ".incomplete").
bool isPendingShardName(const std::string &fileName, const std::string &archiveName);
/// The final name of the pending shard `pendingName` in an archive of `shardCount` shards: the
/// pending part removed, and with one shard the unnumbered name (see strip_suffix_or_throw).
std::string finalShardName(const std::string &pendingName, uint32_t shardCount);

/// The lexically normalised relative path under which a member is stored, its elements joined by
/// '/'. Throws "tar path must be relative", "tar path must not contain '..'" or "tar path is empty".
std::string cleanTarPath(const std::string &path);

/// `name` without `suffix` (else "expected suffix '<suffix>' on: <name>"); with `shardCount` 1 the
/// ".000000" shard number is removed too, giving the one-shard name.
std::string strip_suffix_or_throw(const std::string &name, const std::string &suffix, uint32_t shardCount);

}  // namespace vexa_file
