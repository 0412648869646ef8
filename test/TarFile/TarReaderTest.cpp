/*
 * Writes small archives with TarWriter into scratch directories, reads them back with TarReader,
 * and compares both the bytes and the exact error texts. Most tests start from the same two-shard
 * archive, made by writeTwoShardArchive from the shared payload of twoShardPayload. The damage
 * tests then change that archive on disk, either by flipping a byte or by rewriting the JSON index
 * with a fresh length and checksum in the footer. This has to happen before a TarReader is
 * constructed, because the constructor scans the shards and reports index faults, while payload
 * checksums are compared later in readFile.
 */
#include "Utilities/TarFile/ArchiveChecksum.h"
#include "Utilities/TarFile/ArchiveFormat.h"
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include "Support/ThrownText.h"
#include "TarFile/TarFileTestSupport.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Data/Storage/UringDirect.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace vexa_file;
using namespace VexaImplementation;
using VexaTest::fileBytes;
using VexaTest::hostBytes;
using VexaTest::patternBytes;
using VexaTest::ScratchDirectory;

namespace {

// Shared by the device tensors and by the streams that copy to and from them, so both name the
// same GPU. Tests that use it need a GPU 0.
TensorPlacement gpu0() { return TensorPlacement(TensorPlacement::MemDevices::GPU, 0); }

// Builds a device tensor holding the given bytes by staging them in a host tensor and copying that
// across on a stream.
Tensor gpuBytes(const std::vector<uint8_t> &bytes) {
    Tensor device(gpu0(), TensorDescriptor(DataType::UINT8, {bytes.size()}));
    Stream stream(gpu0());
    Tensor host = hostBytes(bytes);
    host.uploadSection(device, stream, 0, 0, bytes.size());
    // The copy may still be running when uploadSection returns, and it reads from the local host
    // tensor. Waiting here keeps that memory alive until the copy is done and makes the returned
    // tensor ready to use.
    stream.synchronize();
    return device;
}

// The reverse of gpuBytes: copies a device tensor into a zero-filled host tensor of the same byte
// size and returns the bytes as a vector that can be compared with the payload.
std::vector<uint8_t> deviceBytes(Tensor device) {
    Tensor host = hostBytes(std::vector<uint8_t>(device.getArraySizeInBytes()));
    Stream stream(gpu0());
    host.downloadSection(device, stream, 0, 0, device.getArraySizeInBytes());
    // Without this wait the host tensor could be read while it still holds its initial zeros.
    stream.synchronize();
    return VexaTest::tensorBytes(host);
}

/// Replaces a shard's index with `edit` applied to it, with a matching footer.
/// Replaces a shard's index text by edit(text), with a matching footer.
void rewriteIndexText(const std::filesystem::path &shard, const std::function<void(std::string &)> &edit) {
    // A shard is laid out as tar part, JSON text, then a 24-byte footer. The footer sits at the
    // very end, so it is read first and its jsonLength tells where the tar part stops.
    std::vector<uint8_t> bytes = fileBytes(shard);
    ArchiveFooter footer;
    std::memcpy(&footer, bytes.data() + bytes.size() - sizeof(footer), sizeof(footer));
    const size_t tarBytes = bytes.size() - sizeof(footer) - footer.jsonLength;
    // The JSON lies between the tar part and the footer. The literal 24 is the footer's size and
    // has to stay equal to sizeof(footer), or the text handed to the edit gains or loses bytes.
    std::string json(bytes.begin() + std::ptrdiff_t(tarBytes), bytes.end() - 24);
    edit(json);
    // Drops the old JSON and footer together, since the new text may have another length. The tar
    // part in front is kept byte for byte.
    bytes.resize(tarBytes);
    bytes.insert(bytes.end(), json.begin(), json.end());
    // Length and checksum are computed again from the edited text, while the remaining footer
    // fields keep their old values. With a stale checksum the reader would stop at the CRC
    // mismatch and not get to the fault a test wants to show.
    footer.jsonLength = json.size();
    footer.jsonCrc = archiveCrc32(archiveCrcSeed, json.data(), json.size());
    const auto *raw = reinterpret_cast<const uint8_t *>(&footer);
    bytes.insert(bytes.end(), raw, raw + sizeof(footer));
    VexaTest::writeFileBytes(shard, bytes);
}

// The same as rewriteIndexText, but on the parsed document. Both the writer's index and dump() use
// compact text with sorted keys, so fields that are not edited come out as they were, and the same
// edit made to two shards does not add a difference between them.
void rewriteIndex(const std::filesystem::path &shard, const std::function<void(nlohmann::json &)> &edit) {
    rewriteIndexText(shard, [&](std::string &text) {
        nlohmann::json index = nlohmann::json::parse(text);
        edit(index);
        text = index.dump();
    });
}

// Changes one bit of one byte in a file. A negative offset counts back from the end, so -24 in a
// file of 9000 bytes is byte 8976, the first byte of the footer. The offset must lie inside the
// file, as nothing checks it.
void flipByte(const std::filesystem::path &file, int64_t offsetFromStart) {
    std::vector<uint8_t> bytes = fileBytes(file);
    // XOR with a nonzero mask is sure to change the byte, whatever it held, which storing a fixed
    // value would not guarantee.
    bytes[size_t(offsetFromStart < 0 ? int64_t(bytes.size()) + offsetFromStart : offsetFromStart)] ^= 0x40;
    VexaTest::writeFileBytes(file, bytes);
}

// One piece is 1 MiB, so the payload of 1048576 + 4321 = 1052897 bytes is cut into a full piece
// and a rest of 4321 bytes. The rest is a multiple of neither 512 nor 4096, which brings tar
// padding and unaligned reads into play.
constexpr uint64_t pieceBytes = 1 << 20;
const std::vector<uint8_t> &twoShardPayload() {
    // Built once and returned by reference, so the writing side and the comparisons share the same
    // bytes.
    static const std::vector<uint8_t> payload = patternBytes(pieceBytes + 4321, 11);
    return payload;
}

/// One file of two pieces, one in each of two shards.
void writeTwoShardArchive(const std::filesystem::path &directory) {
    // The shard limit leaves room for the first piece, which costs 1048576 + 512 for its header,
    // 1049088 of 1049600 bytes. The second costs 4608 + 512 = 5120 more, does not fit, and opens
    // shard 1. Raising the limit by a few KiB would put both in one shard and break the tests that
    // name two files.
    TarWriter writer("net", pieceBytes + 1024, pieceBytes);
    writer.addArchiveFile("layers/w", gpuBytes(twoShardPayload()));
    writer.createArchive(directory, false);
}

}  // namespace

// Checks the index as the reader reports it, then the payload through a GPU and a CPU destination.
TEST(TarReader, RoundTripOfOneFileOverTwoShards) {
    ScratchDirectory directory;
    writeTwoShardArchive(directory.path);
    TarReader reader("net", directory.path);
    EXPECT_EQ(reader.getNumShards(), 2u);
    EXPECT_EQ(reader.getShardFileNames(), (std::vector<std::string>{"net.000000.vexa.tar", "net.000001.vexa.tar"}));
    // Lookups clean the path first, so "./layers//w" finds "layers/w". The bare directory name
    // "layers" is not an entry, since the index holds files alone.
    EXPECT_TRUE(reader.containsFile("./layers//w"));
    EXPECT_FALSE(reader.containsFile("layers"));
    const std::vector<TarReader::EntryInfo> &fragments = reader.getFileShards("layers/w");
    ASSERT_EQ(fragments.size(), 2u);
    EXPECT_EQ(fragments[0].archive_shard, 0u);
    // The payload starts right after the single 512-byte tar header at the front of the shard.
    EXPECT_EQ(fragments[0].file_data_offset, 512u);
    EXPECT_EQ(fragments[1].archive_shard, 1u);
    // tensor_data_offset is the fragment's place within the whole file, not within its shard, so
    // the second fragment starts where the first one ended.
    EXPECT_EQ(fragments[1].tensor_data_offset, pieceBytes);
    EXPECT_EQ(reader.getFileSize("layers/w"), twoShardPayload().size());

    // readFile fills a tensor that exists already and does not size it, so the destination is
    // created with the exact byte count of the file.
    Tensor onGpu(gpu0(), TensorDescriptor(DataType::UINT8, {twoShardPayload().size()}));
    reader.readFile("layers/w", onGpu);
    EXPECT_EQ(deviceBytes(onGpu), twoShardPayload());
    // Any element type of the same byte size takes the bytes.
    Tensor onHost(TensorPlacement(TensorPlacement::MemDevices::CPU),
                  TensorDescriptor(DataType::UINT8, {twoShardPayload().size()}));
    reader.readFile("layers/w", onHost);
    EXPECT_EQ(VexaTest::tensorBytes(onHost), twoShardPayload());
}

// Every backend VEXA_TAR_READ_IO_BACKEND names reads the unaligned fragments exactly, through the
// direct I/O engine (which counts the bytes it is asked to read: at least the fragments, at most
// the 4096-byte blocks around them), and a name outside the list is refused before anything is read.
TEST(TarReader, ReadsThroughTheChosenIoBackend) {
    ScratchDirectory directory;
    writeTwoShardArchive(directory.path);
    TarReader reader("net", directory.path);
    // Declared outside the loop so that it lasts for the whole test, while the setting for the tar
    // reader is made anew in each pass.
    VexaTest::EnvSetting general("VEXA_IO_BACKEND", nullptr);
    for (const char *backend : {"pread_buffered", "pread_direct", "uring_direct", "auto"}) {
        SCOPED_TRACE(backend);
        VexaTest::EnvSetting choice("VEXA_TAR_READ_IO_BACKEND", backend);
        Tensor onHost = hostBytes(std::vector<uint8_t>(twoShardPayload().size()));
        // The counter runs on across reads, so the amount for one read is the difference between
        // its values before and after.
        const uint64_t queuedBefore = UringDirectTestHooks::queuedReadBytes;
        reader.readFile("layers/w", onHost);
        const uint64_t queued = UringDirectTestHooks::queuedReadBytes - queuedBefore;
        EXPECT_GE(queued, twoShardPayload().size());
        // Two fragments with two ends each can add at most one 4096-byte block per end. Here the
        // first fragment covers bytes 512 to 1049088 and widens to 0 to 1052672, which adds 4096.
        // The second covers 512 to 4833 and widens to 0 to 8192, which adds 3871.
        EXPECT_LE(queued, twoShardPayload().size() + 4 * 4096);
        EXPECT_EQ(VexaTest::tensorBytes(onHost), twoShardPayload());
    }
    VexaTest::EnvSetting choice("VEXA_TAR_READ_IO_BACKEND", "fast");
    // Filled with 0x5A instead of zeros, so that a refused read which still wrote something would
    // show.
    Tensor untouched = hostBytes(std::vector<uint8_t>(twoShardPayload().size(), 0x5A));
    EXPECT_EQ(VexaTest::thrownText([&] { reader.readFile("layers/w", untouched); }),
              "Unsupported VEXA_TAR_READ_IO_BACKEND='fast'. Supported values: auto, uring_direct, pread_direct, "
              "pread_buffered.");
    EXPECT_EQ(VexaTest::tensorBytes(untouched), std::vector<uint8_t>(twoShardPayload().size(), 0x5A));
}

// A reader holds the shards it opened: after the archive is replaced (files of other contents under
// the same paths, and a different cut into shards) it still reads the archive it opened, and a
// reader opened afterwards reads the new one.
TEST(TarReader, KeepsReadingTheArchiveItOpenedWhileASaveReplacesIt) {
    // The reader is constructed before the second save, so it has the old two shards open when
    // their paths are replaced or removed.
    ScratchDirectory directory;
    writeTwoShardArchive(directory.path);
    const TarReader opened("net", directory.path);
    // The same size as the old payload but another pattern, so one destination tensor serves both
    // reads and only the contents tell the archives apart.
    const std::vector<uint8_t> replacement = patternBytes(twoShardPayload().size(), 12);
    // With a limit of 1 GiB both pieces go into one shard, so the new archive uses the name
    // net.vexa.tar and the two numbered files go away. A reader that opened its shards by path
    // again at read time would fail here.
    TarWriter writer("net", uint64_t(1) << 30, pieceBytes);
    writer.addArchiveFile("layers/w", hostBytes(replacement));
    writer.createArchive(directory.path, true);
    Tensor back = hostBytes(std::vector<uint8_t>(twoShardPayload().size()));
    opened.readFile("layers/w", back);
    EXPECT_EQ(VexaTest::tensorBytes(back), twoShardPayload());
    // A reader constructed after the save has to see the replacement, and it overwrites the old
    // bytes that `back` still holds.
    TarReader("net", directory.path).readFile("layers/w", back);
    EXPECT_EQ(VexaTest::tensorBytes(back), replacement);
}

TEST(TarReader, RefusesDestinationsOfAnotherSizeAndMissingFiles) {
    ScratchDirectory directory;
    writeTwoShardArchive(directory.path);
    TarReader reader("net", directory.path);
    const uint64_t size = twoShardPayload().size();
    // One byte less and one byte more are both refused: the sizes must be equal, and a larger
    // destination is not filled in part.
    for (uint64_t wrong : {size - 1, size + 1}) {
        Tensor destination = hostBytes(std::vector<uint8_t>(wrong, 0x5A));
        EXPECT_EQ(VexaTest::thrownText([&] { reader.readFile("layers/w", destination); }),
                  "TarReader::readFile: layers/w holds " + std::to_string(size) +
                      " bytes but the destination tensor holds " + std::to_string(wrong) + " bytes");
        EXPECT_EQ(VexaTest::tensorBytes(destination), std::vector<uint8_t>(wrong, 0x5A)) << "nothing was written";
    }
    // The two lookups report a missing file in different words: getFileSize names the archive and
    // its directory, getFileShards just the entry. The entry is given in its cleaned form,
    // "absent" for "./absent".
    EXPECT_EQ(VexaTest::thrownText([&] { reader.getFileSize("absent"); }),
              "Archive net at " + directory.path.string() +
                  " does not contain file absent but a read was requested of it.");
    EXPECT_EQ(VexaTest::thrownText([&] { reader.getFileShards("./absent"); }), "tar entry not found: absent");
}

TEST(TarReader, CleanTarPath) {
    // The second string is either the cleaned path or the text of the error. In "a/./c/../b" the
    // '.' is dropped and '..' takes back "c", leaving "a/b". In "a/../.." the second '..' has
    // nothing left to take back and is refused, while "a/.." resolves to nothing and counts as
    // empty.
    const std::pair<const char *, const char *> cases[] = {
        {"a/b", "a/b"}, {"./a//b/", "a/b"}, {"a/./c/../b", "a/b"}, {"/abs", "tar path must be relative"},
        {"a/../..", "tar path must not contain '..'"}, {"../x", "tar path must not contain '..'"},
        {"", "tar path is empty"}, {"a/..", "tar path is empty"}, {".", "tar path is empty"},
    };
    for (const auto &[path, expected] : cases) {
        std::string result;
        // A returned path and a thrown message land in the same variable, so a case that should
        // throw but returns a path fails the comparison below, and so does the opposite.
        try {
            result = TarReader::cleanTarPath(path);
        } catch (const std::runtime_error &error) {
            result = error.what();
        }
        EXPECT_EQ(result, expected) << path;
    }
}

// One row per fault: what is done to a fresh two-shard archive and the start of the message.
TEST(TarReader, CorruptionTable) {
    using Path = std::filesystem::path;
    // The message is a function of the directory because most texts contain shard paths, and each
    // row runs in a scratch directory that is not known when the table is built.
    struct Row {
        const char *fault;
        std::function<void(const Path &)> damage;
        std::function<std::string(const Path &)> message;
    };
    // Puts a single digit behind five zeros, so it gives valid shard names for i from 0 to 9.
    auto shard = [](const Path &d, int i) { return d / ("net.00000" + std::to_string(i) + ".vexa.tar"); };
    // Applies the same edit to the fragment list in both shards. The reader demands identical
    // indexes apart from shard_index, so an edit to one shard would be reported as a difference
    // before the fragment itself was examined.
    auto onPieces = [&](const Path &d, const std::function<void(nlohmann::json &)> &edit) {
        for (int i = 0; i < 2; ++i)
            rewriteIndex(shard(d, i), [&](nlohmann::json &index) { edit(index["files"]["layers/w"]); });
    };
    // The negative offsets follow the shard's tail: -24 is the first byte of the footer, and -30
    // is the sixth byte from the end of the JSON in front of it. The rows keep references to the
    // two lambdas above, which therefore have to outlive the loop below.
    const std::vector<Row> rows = {
        {"footer magic", [&](const Path &d) { flipByte(shard(d, 1), -24); },
         [&](const Path &d) { return "TarReader::scan: footer magic mismatch (no index?): " + shard(d, 1).string(); }},
        {"index byte", [&](const Path &d) { flipByte(shard(d, 0), -30); },
         [&](const Path &d) { return "read_footer_json: index CRC mismatch in " + shard(d, 0).string() + " expected="; }},
        {"index length", [&](const Path &d) {
             std::vector<uint8_t> bytes = fileBytes(shard(d, 0));
             // The footer holds 8 bytes of magic and then the index length as 8 little-endian
             // bytes, from 16 to 9 bytes before the end. The byte at -10 is number 6 of the length
             // and weighs 2^48, so 0x7F there makes the length far larger than the file.
             bytes[bytes.size() - 10] = 0x7F;
             VexaTest::writeFileBytes(shard(d, 0), bytes);
         },
         [&](const Path &d) { return "TarReader::scan: json_len exceeds file size: " + shard(d, 0).string(); }},
        {"truncated to a stub", [&](const Path &d) { std::filesystem::resize_file(shard(d, 1), 10); },
         [&](const Path &d) { return "TarReader::scan: file too small to contain footer: " + shard(d, 1).string(); }},
        {"missing shard", [&](const Path &d) { std::filesystem::remove(shard(d, 1)); },
         [&](const Path &d) { return "TarReader::scan: missing shard 1: " + shard(d, 1).string(); }},
        {"no shard 0", [&](const Path &d) { std::filesystem::remove(shard(d, 0)); },
         [&](const Path &d) {
             return "TarReader::scan: missing shard0 (" + (d / "net").string() + ".000000.vexa.tar or " +
                    (d / "net").string() + ".vexa.tar)";
         }},
        {"both shard-0 names", [&](const Path &d) { std::filesystem::copy_file(shard(d, 0), d / "net.vexa.tar"); },
         [&](const Path &d) { return "TarReader::scan: found both (" + shard(d, 0).string() + " and "; }},
        {"archive id", [&](const Path &d) {
             // Thirty-two times 'a' is a well-formed id, so the format check lets it pass and the
             // comparison with shard 0 is what fails.
             rewriteIndex(shard(d, 1), [](nlohmann::json &index) { index["archive_id"] = std::string(32, 'a'); });
         },
         [&](const Path &) { return "TarReader::scan: Archive ids mismatch between shards: shard0="; }},
        {"swapped shards", [&](const Path &d) {
             // Goes through a third name because renaming onto an existing file replaces it, which
             // would lose one of the two shards.
             std::filesystem::rename(shard(d, 0), d / "tmp");
             std::filesystem::rename(shard(d, 1), shard(d, 0));
             std::filesystem::rename(d / "tmp", shard(d, 1));
         },
         [&](const Path &) { return "TarReader::scan: shard_index in shard 0 index must be 0"; }},
        {"differing index", [&](const Path &d) {
             // The added entry is a valid empty list in shard 1 alone, so the text still parses
             // and its checksum matches. The difference between the two shards is what gets
             // reported.
             rewriteIndex(shard(d, 1), [](nlohmann::json &index) { index["files"]["extra"] = nlohmann::json::array(); });
         },
         [&](const Path &d) {
             return "TarReader::scan: index JSON differs across shards (expected identical except shard_index): " +
                    shard(d, 1).string();
         }},
        {"fragment gap", [&](const Path &d) { onPieces(d, [](nlohmann::json &p) { p[1]["tensor_data_offset"] = pieceBytes + 1; }); },
         [&](const Path &) {
             // The first fragment ends at 1048576, so the second must start there. The row sets
             // 1048577, one byte too far, and the overlap row below sets 0.
             return "TarReader::scan: file fragments have a gap or overlap for: layers/w expected tensor_data_offset=" +
                    std::to_string(pieceBytes) + " actual=" + std::to_string(pieceBytes + 1);
         }},
        {"fragment overlap", [&](const Path &d) { onPieces(d, [](nlohmann::json &p) { p[1]["tensor_data_offset"] = 0; }); },
         [&](const Path &) {
             return "TarReader::scan: file fragments have a gap or overlap for: layers/w expected tensor_data_offset=" +
                    std::to_string(pieceBytes) + " actual=0";
         }},
        {"data beyond shard", [&](const Path &d) { onPieces(d, [](nlohmann::json &p) { p[1]["size"] = pieceBytes; }); },
         [&](const Path &) { return "TarReader::scan: data read would exceed shard size for: layers/w"; }},
        {"data reaching into the index and footer", [&](const Path &d) {
             // Measured before the edit. The fragment then ends at the old file length, so a bound
             // taken from the file size alone would accept it. It is refused because payload may
             // reach no further than the tar part, in front of the index and footer.
             const uint64_t shardBytes = std::filesystem::file_size(shard(d, 1));
             // The fragment's last bytes become the shard's footer.
             onPieces(d, [&](nlohmann::json &p) { p[1]["file_data_offset"] = shardBytes - p[1]["size"].get<uint64_t>(); });
         },
         [&](const Path &) { return "TarReader::scan: data read would exceed shard size for: layers/w"; }},
        {"offset beyond shard", [&](const Path &d) { onPieces(d, [](nlohmann::json &p) { p[0]["file_data_offset"] = uint64_t(1) << 40; }); },
         [&](const Path &) { return "TarReader::scan: data_offset beyond shard size for: layers/w"; }},
        {"invalid shard", [&](const Path &d) { onPieces(d, [](nlohmann::json &p) { p[0]["archive_shard"] = 2; }); },
         [&](const Path &) { return "TarReader::scan: entry refers to invalid shard for: layers/w"; }},
        {"negative size", [&](const Path &d) { onPieces(d, [](nlohmann::json &p) { p[0]["size"] = -1; }); },
         [&](const Path &) { return "TarReader::scan: field 'size' for: layers/w must be an unsigned integer of at most 64 bits, got -1."; }},
        {"missing crc", [&](const Path &d) { onPieces(d, [](nlohmann::json &p) { p[0].erase("crc"); }); },
         [&](const Path &) { return "TarReader::scan: missing 'crc' for: layers/w"; }},
        {"files entry not an array", [&](const Path &d) { onPieces(d, [](nlohmann::json &p) { p = nlohmann::json::object(); }); },
         [&](const Path &) { return "TarReader::scan: files[layers/w] is not an array"; }},
        {"unparsable later index", [&](const Path &d) { rewriteIndexText(shard(d, 1), [](std::string &text) { text = "{"; }); },
         [&](const Path &d) { return "TarReader::scan: failed parsing JSON index of " + shard(d, 1).string() + ": "; }},
        {"format version", [&](const Path &d) { rewriteIndex(shard(d, 0), [](nlohmann::json &i) { i["format_version"] = 2; }); },
         [&](const Path &) { return "TarReader::scan: unsupported format_version: 2"; }},
        {"bad id", [&](const Path &d) {
             // The ids have the right length and agree in both shards, so what is left to refuse
             // is the letter 'g', which is not a hex digit.
             for (int i = 0; i < 2; ++i)
                 rewriteIndex(shard(d, i), [](nlohmann::json &index) { index["archive_id"] = std::string(32, 'g'); });
         },
         [&](const Path &) { return "TarReader::scan: archive_id must look like 32 hex chars"; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        // Each row gets a new directory and a new archive, so the damage of one row cannot hide or
        // cause the error of the next.
        ScratchDirectory directory;
        writeTwoShardArchive(directory.path);
        row.damage(directory.path);
        // Constructing the reader is enough, since the scan runs in the constructor and these
        // faults are found without reading a payload.
        const std::string thrown = VexaTest::thrownText([&] { TarReader("net", directory.path); });
        // Only the start is compared, because some messages go on with checksums, ids or the JSON
        // parser's own words, which the table does not spell out.
        EXPECT_PRED2(VexaTest::startsWith, thrown, row.message(directory.path));
    }
}

TEST(TarReader, FlippedPayloadByteFailsTheChecksumOnRead) {
    ScratchDirectory directory;
    writeTwoShardArchive(directory.path);
    // The second shard starts with a 512-byte header, so this is byte 100 of the second fragment's
    // payload. Header, index and footer stay intact.
    flipByte(directory.path / "net.000001.vexa.tar", 512 + 100);
    // Opening succeeds, because the scan does not compute payload checksums. The damage comes to
    // light when the fragment is read.
    TarReader reader("net", directory.path);
    Tensor destination = hostBytes(std::vector<uint8_t>(twoShardPayload().size()));
    // The message names the damaged fragment by its range within the file, here 1048576 to
    // 1052897, and not by its position in the shard.
    EXPECT_PRED2(VexaTest::startsWith, VexaTest::thrownText([&] { reader.readFile("layers/w", destination); }),
                 "TarReader::readFile: checksum mismatch in layers/w (shard " +
                     (directory.path / "net.000001.vexa.tar").string() + ", bytes " + std::to_string(pieceBytes) +
                     " to " + std::to_string(twoShardPayload().size()) + "): expected=");
}

// One shard is stored without a shard number, and only that name is accepted for it.
TEST(TarReader, OneShardArchiveUsesTheUnnumberedName) {
    // Three bytes fit easily into one shard, so the writer leaves out the number and names the
    // file one.vexa.tar.
    ScratchDirectory directory;
    TarWriter writer("one", 1 << 20, 1 << 20);
    writer.addArchiveFile("x", hostBytes({7, 8, 9}));
    writer.createArchive(directory.path, false);
    EXPECT_EQ(TarReader("one", directory.path).getShardFileNames(), std::vector<std::string>{"one.vexa.tar"});
    // The contents are untouched and the numbered name is one the reader does look for. It is
    // refused because the index says there is one shard, and that must carry the unnumbered name.
    std::filesystem::rename(directory.path / "one.vexa.tar", directory.path / "one.000000.vexa.tar");
    EXPECT_EQ(VexaTest::thrownText([&] { TarReader("one", directory.path); }),
              "TarReader::scan: missing single shard: " + (directory.path / "one.vexa.tar").string());
    // The last argument is the number of shards. With 1 the shard number goes away together with
    // the suffix, with 4 the number stays, and a name without the suffix is an error.
    EXPECT_EQ(strip_suffix_or_throw("one.000000.vexa.tar.incomplete", ".incomplete", 1), "one.vexa.tar");
    EXPECT_EQ(strip_suffix_or_throw("one.000003.vexa.tar.incomplete", ".incomplete", 4), "one.000003.vexa.tar");
    EXPECT_EQ(VexaTest::thrownText([] { strip_suffix_or_throw("one.vexa.tar", ".incomplete", 1); }),
              "expected suffix '.incomplete' on: one.vexa.tar");
}

// Registered reads are checked at once and carried out later, in registration order.
TEST(TarReader, RegisteredReadsRunWhenExecuted) {
    ScratchDirectory directory;
    TarWriter writer("queued", 1 << 20, 1 << 20);
    writer.addArchiveFile("a", hostBytes({1, 2, 3}));
    writer.addArchiveFile("b", hostBytes({4, 5}));
    writer.createArchive(directory.path, false);
    TarReader reader("queued", directory.path);
    // All destinations start as zeros, so an untouched tensor can be told from a filled one.
    VexaImplementation::Tensor a = hostBytes({0, 0, 0}), b = hostBytes({0, 0}), wrong = hostBytes({0});
    // Size and existence are checked when the read is registered, so the caller gets the error
    // there and not later from executeReadRequests.
    EXPECT_EQ(VexaTest::thrownText([&] { reader.registerReadRequest("b", wrong); }),
              "TarReader::registerReadRequest: b holds 2 bytes but the destination tensor holds 1 bytes");
    EXPECT_TRUE(VexaTest::startsWith(VexaTest::thrownText([&] { reader.registerReadRequest("c", wrong); }),
                                     "Archive queued at "));
    reader.registerReadRequest("a", a);
    reader.registerReadRequest("b", b);
    // Just the two accepted requests are counted: the refused ones above left nothing in the
    // queue.
    EXPECT_EQ(reader.getNumPendingReadRequests(), 2u);
    // Registering moves no data, so the destination has to stay alive and holds its old contents
    // until the requests are executed.
    EXPECT_EQ(a.getMemPtr<uint8_t>()[0], 0);
    reader.executeReadRequests();
    // Executing empties the queue, so a second call would not repeat these reads.
    EXPECT_EQ(reader.getNumPendingReadRequests(), 0u);
    EXPECT_EQ(std::vector<uint8_t>(a.getMemPtr<uint8_t>(), a.getMemPtr<uint8_t>() + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::vector<uint8_t>(b.getMemPtr<uint8_t>(), b.getMemPtr<uint8_t>() + 2), (std::vector<uint8_t>{4, 5}));
}
