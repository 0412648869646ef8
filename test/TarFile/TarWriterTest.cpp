/*
 * Saves archives with TarWriter and checks the resulting files directly, byte by byte where that
 * matters, as well as through TarReader and the system's tar. Files are added first, which already
 * cuts them into pieces and plans the shards, and createArchive then writes the shards under the
 * given directory and returns the archive id. Other tests look at what happens around a save: an
 * existing archive, a write that fails halfway, a second save at the same time, and a change of
 * I/O backend. There the directory listing before and after is the main evidence, since a refused
 * or failed save has to leave it as it was.
 */
#include "Utilities/TarFile/ArchiveChecksum.h"
#include "Utilities/TarFile/ArchiveFormat.h"
#include "Utilities/TarFile/ArchiveShardWriterWorker.h"
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include "Support/ThrownText.h"
#include "TarFile/TarFileTestSupport.h"

#include <liburing.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace vexa_file;
using VexaImplementation::Tensor;
using VexaTest::fileBytes;
using VexaTest::hostBytes;
using VexaTest::patternBytes;
using VexaTest::ScratchDirectory;

namespace {

// Turns part of a file into a string with NULs kept, so that it can be compared with expected text
// that contains padding.
std::string text(const std::vector<uint8_t> &bytes, size_t offset, size_t width) {
    return std::string(reinterpret_cast<const char *>(bytes.data()) + offset, width);
}

std::vector<std::string> directoryNames(const std::filesystem::path &directory) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no particular order. Sorting makes listings comparable
    // and puts numbered shards in shard order.
    std::sort(names.begin(), names.end());
    return names;
}

/// The tar part of a shard: everything before the index and footer.
std::vector<uint8_t> tarPart(const std::vector<uint8_t> &shard) {
    // The footer has a fixed size at the end of the file and records the JSON length, so the two
    // together give the number of bytes to cut off.
    ArchiveFooter footer;
    std::memcpy(&footer, shard.data() + shard.size() - sizeof(footer), sizeof(footer));
    return std::vector<uint8_t>(shard.begin(), shard.end() - std::ptrdiff_t(sizeof(footer) + footer.jsonLength));
}

}  // namespace

// The two-file archive, byte by byte: a short-path member, a member whose 110-byte path needs a pax
// header, the end-of-archive zero run, the compact sorted index and the footer.
TEST(TarWriter, GoldenTwoFileArchive) {
    ScratchDirectory directory;
    const std::string longPath(110, 'p');
    TarWriter writer("golden", 1 << 20, 1 << 20);
    writer.addArchiveFile("a.txt", hostBytes({'h', 'e', 'l', 'l', 'o'}));
    writer.addArchiveFile(longPath, hostBytes({'x', 'y', 'z'}));
    // The id is not known in advance, so the expected JSON is built around the one returned here.
    const std::string id = writer.createArchive(directory.path, false);
    EXPECT_EQ(directoryNames(directory.path), std::vector<std::string>{"golden.vexa.tar"});
    const std::vector<uint8_t> shard = fileBytes(directory.path / "golden.vexa.tar");

    // Starts from 512 NULs and overwrites fields with text of the same length, so the block keeps
    // its size. The checksums are passed in as literals instead of being computed, which keeps
    // this test independent of the writer's arithmetic.
    auto header = [](const std::string &name, const std::string &size, char type, const std::string &checksum) {
        std::string block(512, '\0');
        block.replace(0, name.size(), name);
        block.replace(100, 8, std::string("0000644") + '\0');
        block.replace(108, 8, std::string("0000000") + '\0');
        block.replace(116, 8, std::string("0000000") + '\0');
        block.replace(124, 12, size + '\0');
        block.replace(136, 12, std::string("00000000000") + '\0');
        block.replace(148, 8, checksum + '\0' + ' ');
        block[156] = type;
        block.replace(257, 8, std::string("ustar") + '\0' + "00");
        return block;
    };
    // The record is 3 digits, " path=", 110 bytes of path and a newline, 120 bytes in all. The pax
    // header below gives that size in octal, 170.
    const std::string record = "120 path=" + longPath + "\n";
    std::string expected;
    expected += header("a.txt", "00000000005", '0', "006721");
    expected += std::string("hello") + std::string(507, '\0');
    expected += header("PaxHeader", "00000000170", 'x', "007637");
    expected += record + std::string(512 - record.size(), '\0');
    // The name field holds the last 100 of the 110 letters. The full path is found in the pax
    // record in front.
    expected += header(std::string(100, 'p'), "00000000003", '0', "033640");
    // The last payload ends at 2563: 509 bytes complete it to 512, and the 1533 bytes left to 4096
    // hold the two zero blocks, so the run ends there.
    expected += std::string("xyz") + std::string(1533, '\0');
    ASSERT_EQ(expected.size(), 4096u);
    // Keys are sorted and there is no white space. The second file's data starts at 2560, after
    // five blocks: header and payload of the first file, pax header, pax record and member header.
    const std::string json =
        "{\"archive_id\":\"" + id +
        "\",\"checksum_alg\":\"crc32_ieee\",\"files\":{\"a.txt\":[{\"archive_shard\":0,\"crc\":265137764,"
        "\"file_data_offset\":512,\"size\":5,\"tensor_data_offset\":0}],\"" +
        longPath +
        "\":[{\"archive_shard\":0,\"crc\":3945831562,\"file_data_offset\":2560,\"size\":3,"
        "\"tensor_data_offset\":0}]},\"format_version\":1,\"num_shards\":1,\"shard_index\":0}";
    expected += json;
    const uint32_t jsonCrc = archiveCrc32(archiveCrcSeed, json.data(), json.size());
    expected += "VEXAIDX1";
    // The length is written as 8 bytes and the checksum as 4, lowest byte first, whatever the byte
    // order of the machine. Four zero bytes complete the footer to 24.
    for (int i = 0; i < 8; ++i)
        expected += char(uint64_t(json.size()) >> (8 * i));
    for (int i = 0; i < 4; ++i)
        expected += char(jsonCrc >> (8 * i));
    expected += std::string(4, '\0');
    EXPECT_EQ(text(shard, 0, shard.size()), expected);

    TarReader reader("golden", directory.path);
    Tensor back = hostBytes({0, 0, 0});
    reader.readFile(longPath, back);
    EXPECT_EQ(VexaTest::tensorBytes(back), (std::vector<uint8_t>{'x', 'y', 'z'}));
}

TEST(TarWriter, PiecesSplitAtTheMaximum) {
    ScratchDirectory directory;
    // The shard limit of 1 GiB keeps everything in one shard, so the piece limit of 4096 is the
    // only reason for a cut.
    TarWriter writer("pieces", uint64_t(1) << 30, 4096);
    const std::vector<uint8_t> exact = patternBytes(4096, 1), oneMore = patternBytes(4097, 2);
    writer.addArchiveFile("exact", hostBytes(exact));
    writer.addArchiveFile("one_more", hostBytes(oneMore));
    writer.createArchive(directory.path, false);

    TarReader reader("pieces", directory.path);
    // A file of exactly the maximum stays whole and gets no empty second piece. One byte more
    // gives pieces of 4096 and 1.
    ASSERT_EQ(reader.getFileShards("exact").size(), 1u);
    const std::vector<TarReader::EntryInfo> &pieces = reader.getFileShards("one_more");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size, 4096u);
    EXPECT_EQ(pieces[1].size, 1u);
    EXPECT_EQ(pieces[1].tensor_data_offset, 4096u);
    for (const auto &[path, bytes] : {std::pair{"exact", exact}, std::pair{"one_more", oneMore}}) {
        Tensor back = hostBytes(std::vector<uint8_t>(bytes.size()));
        reader.readFile(path, back);
        EXPECT_EQ(VexaTest::tensorBytes(back), bytes) << path;
    }
}

// Shards open when the next piece's cost (payload to 512 plus a header) would pass the maximum; a
// piece costlier than the maximum still gets one of its own. Shards above 8 MiB also take the write
// buffers through several rotations.
TEST(TarWriter, ShardsOpenAtTheMaximumAndOversizedPiecesGetTheirOwn) {
    ScratchDirectory directory;
    // The piece limit of 20 MiB keeps the 19 MiB file in one piece, far above the shard limit of
    // 2048. The small file costs 512 + 512 = 1024, the large one does not fit beside it, and the
    // last one finds the large shard already over the limit, so there are three shards.
    TarWriter writer("shards", 2048, uint64_t(20) << 20);
    const std::vector<uint8_t> small = patternBytes(100, 3), large = patternBytes((uint64_t(19) << 20) + 77, 4),
                               other = patternBytes(512, 5);
    writer.addArchiveFile("small", hostBytes(small));
    writer.addArchiveFile("large", hostBytes(large));
    writer.addArchiveFile("other", hostBytes(other));
    ASSERT_EQ(writer.getShardPlans().size(), 3u);
    // The plan exists before anything is written, and it uses names ending in .incomplete. The
    // listing after the save shows that the suffix is gone from the finished shards.
    EXPECT_EQ(writer.getShardPlans()[0].fileName, "shards.000000.vexa.tar.incomplete");
    EXPECT_EQ(writer.getShardPlans()[1].entries.size(), 1u);
    // The size is 77 bytes past a multiple of 512, so the division rounds down to 19922944 and the
    // first 512 makes up for the started block. The second 512 is the header, which gives
    // 19923968.
    EXPECT_EQ(writer.getShardPlans()[1].plannedTarBytes, large.size() / 512 * 512 + 512 + 512);
    writer.createArchive(directory.path, false);
    EXPECT_EQ(directoryNames(directory.path),
              (std::vector<std::string>{"shards.000000.vexa.tar", "shards.000001.vexa.tar", "shards.000002.vexa.tar"}));
    // The end-of-archive zeros run to a multiple of 4096, so the index starts on such a boundary
    // in each shard.
    for (const std::string &name : directoryNames(directory.path))
        EXPECT_EQ(tarPart(fileBytes(directory.path / name)).size() % 4096, 0u) << name;

    TarReader reader("shards", directory.path);
    EXPECT_EQ(reader.getNumShards(), 3u);
    EXPECT_EQ(reader.getFileShards("large")[0].archive_shard, 1u);
    for (const auto &[path, bytes] : {std::pair{"small", small}, std::pair{"large", large}, std::pair{"other", other}}) {
        Tensor back = hostBytes(std::vector<uint8_t>(bytes.size()));
        reader.readFile(path, back);
        EXPECT_EQ(VexaTest::tensorBytes(back), bytes) << path;
    }
    EXPECT_EQ(archiveWriterThreadCount(4), 3u);
    EXPECT_EQ(archiveWriterThreadCount(1), 1u);
}

TEST(TarWriter, RefusesBadInput) {
    // The name becomes part of a file name, so a '/' is refused. The piece size has to lie between
    // 1 and maxArchivePieceBytes.
    EXPECT_TRUE(VexaTest::startsWith(VexaTest::thrownText([] { TarWriter("a/b", 1, 1); }), "TarWriter: the archive name"));
    EXPECT_TRUE(VexaTest::startsWith(VexaTest::thrownText([] { TarWriter("a", 1, 0); }), "TarWriter: the maximum piece size"));
    EXPECT_TRUE(VexaTest::startsWith(VexaTest::thrownText([] { TarWriter("a", 1, maxArchivePieceBytes + 1); }),
                                     "TarWriter: the maximum piece size"));
    TarWriter writer("dup", 1 << 20, 1 << 20);
    writer.addArchiveFile("w/b.bin", hostBytes({1}));
    // Duplicates are found on the cleaned path, so another spelling of the same path is refused as
    // well. The message shows both forms.
    EXPECT_EQ(VexaTest::thrownText([&] { writer.addArchiveFile("./w//b.bin", hostBytes({2})); }),
              "addArchiveFile: the archive already holds a file at 'w/b.bin' (added as './w//b.bin')");
    EXPECT_EQ(VexaTest::thrownText([&] { writer.addArchiveFile("../b.bin", hostBytes({2})); }),
              "tar path must not contain '..'");
    EXPECT_EQ(VexaTest::thrownText([&] { TarWriter("none", 1, 1).createArchive("dir", false); }),
              "Error: Archive creation request received, but no content has been registered to archive dir/none");
}

TEST(TarWriter, ExistingArchiveIsRefusedOrReplacedWhole) {
    ScratchDirectory directory;
    {
        // Each file of 1500 bytes costs 1536 + 512 = 2048, exactly the shard limit, so each of the
        // three fills a shard of its own.
        TarWriter old("net", 2048, 1 << 20);
        for (int i = 0; i < 3; ++i)
            old.addArchiveFile("old" + std::to_string(i), hostBytes(patternBytes(1500, i)));
        old.createArchive(directory.path, false);
    }
    // A file with a one-digit shard number is not a shard of "net".
    VexaTest::writeFileBytes(directory.path / "net.0.vexa.tar", {1, 2, 3});
    const std::vector<std::string> before = directoryNames(directory.path);
    // Three shards and the file with the one-digit number, which also has to survive the
    // replacement below.
    ASSERT_EQ(before.size(), 4u);

    TarWriter replacement("net", 1 << 20, 1 << 20);
    const std::vector<uint8_t> fresh = patternBytes(3000, 9);
    replacement.addArchiveFile("fresh", hostBytes(fresh));
    EXPECT_EQ(VexaTest::thrownText([&] { replacement.createArchive(directory.path, false); }),
              "TarWriter: archive already exists for prefix 'net' (found shard file: " +
                  (directory.path / "net.000000.vexa.tar").string() +
                  "). Set overwriteIfExists=true to overwrite or move it out of the way or choose a different "
                  "archive name.");
    EXPECT_EQ(directoryNames(directory.path), before) << "nothing is written before the refusal";

    // The one-shard archive replaces the three-shard one: no numbered shard remains.
    const std::string id = replacement.createArchive(directory.path, true);
    // Replacing removes the old archive's numbered shards too. If they stayed, the directory would
    // hold both names for shard 0, which the reader refuses.
    EXPECT_EQ(directoryNames(directory.path), (std::vector<std::string>{"net.0.vexa.tar", "net.vexa.tar"}));
    TarReader reader("net", directory.path);
    EXPECT_EQ(reader.getArchiveId(), id);
    EXPECT_FALSE(reader.containsFile("old0"));
    Tensor back = hostBytes(std::vector<uint8_t>(fresh.size()));
    reader.readFile("fresh", back);
    EXPECT_EQ(VexaTest::tensorBytes(back), fresh);

    // A directory stands where the shard would go. Permission to overwrite covers files alone, so
    // the save is refused and the directory is not removed.
    std::filesystem::create_directory(directory.path / "other.vexa.tar");
    TarWriter blocked("other", 1 << 20, 1 << 20);
    blocked.addArchiveFile("x", hostBytes({1}));
    EXPECT_EQ(VexaTest::thrownText([&] { blocked.createArchive(directory.path, true); }),
              "TarWriter: cannot overwrite non-file shard path: " + (directory.path / "other.vexa.tar").string() +
                  " move it out of the way or choose a different archive name");
}

// A save that fails for want of room, in a piece or in the index of a two-shard archive, reports
// it, removes every file it wrote and leaves the earlier archive as it was.
TEST(TarWriter, FailedSaveRemovesWhatItWroteAndKeepsTheOldArchive) {
    ScratchDirectory directory;
    const std::vector<uint8_t> old = patternBytes(5000, 1);
    {
        TarWriter writer("net", 1 << 20, 1 << 20);
        writer.addArchiveFile("old", hostBytes(old));
        writer.createArchive(directory.path, false);
    }
    const std::vector<std::string> before = directoryNames(directory.path);
    const Tensor big = hostBytes(patternBytes(1 << 20, 2)), small = hostBytes(patternBytes(8192, 3));
    // The big file costs 1048576 + 512 of the 1049600 bytes allowed, and the small one needs 8704
    // more, so it goes into a second shard.
    TarWriter replacement("net", (1 << 20) + 1024, 1 << 20);
    replacement.addArchiveFile("big", big);
    replacement.addArchiveFile("small", small);
    ASSERT_EQ(replacement.getShardPlans().size(), 2u);
    // Used for the second limit below, 16 bytes past the planned tar size of the first shard, to
    // let the piece through and make the index fail.
    const uint64_t bigTarBytes = ArchiveShardWriterWorker::computePlannedTarBytes(replacement.getShardPlans()[0].entries);

    // The file size limit stands in for a full disk: writes past it fail with EFBIG.
    struct sigaction ignore {}, previous {};
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the writer can report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit original{};
    getrlimit(RLIMIT_FSIZE, &original);
    // With 256 KiB the big shard fails while the shard with the 8192-byte file stays far below the
    // limit, so the cleanup also has to remove a shard that had no error of its own.
    for (const auto &[where, limit] : {std::pair{"in a piece", uint64_t(256) << 10}, std::pair{"in the index", bigTarBytes + 16}}) {
        SCOPED_TRACE(where);
        rlimit limited = original;
        // Just the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one again without special rights.
        limited.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &limited);
        const std::string failure = VexaTest::thrownText([&] { replacement.createArchive(directory.path, true); });
        // The limit holds for the whole process, so it is lifted right after the save. The error
        // was already caught inside thrownText, so this line is reached when the save throws.
        setrlimit(RLIMIT_FSIZE, &original);
        EXPECT_TRUE(VexaTest::contains(failure, std::strerror(EFBIG))) << failure;
        EXPECT_EQ(directoryNames(directory.path), before);
        TarReader reader("net", directory.path);
        Tensor back = hostBytes(std::vector<uint8_t>(old.size()));
        reader.readFile("old", back);
        EXPECT_EQ(VexaTest::tensorBytes(back), old);
    }
    sigaction(SIGXFSZ, &previous, nullptr);
    // The same writer is used again after two failed saves, which shows that a failure leaves its
    // plan and its registered files usable.
    replacement.createArchive(directory.path, true);
    EXPECT_EQ(directoryNames(directory.path), (std::vector<std::string>{"net.000000.vexa.tar", "net.000001.vexa.tar"}));
}

// While one save of an archive runs, a second one, here started from inside the first, is refused
// at once and changes nothing; the first completes. A lock file that a dead process left behind
// holds no lock, and no lock file stays after a save.
TEST(TarWriter, ASecondSaveOfTheSameArchiveIsRefusedWhileOneRuns) {
    ScratchDirectory directory;
    TarWriter first("net", 1 << 20, 1 << 20), second("net", 1 << 20, 1 << 20);
    first.addArchiveFile("a", hostBytes(patternBytes(3000, 1)));
    second.addArchiveFile("b", hostBytes(patternBytes(3000, 2)));
    // Puts an archive in place first, so that the save with the hook replaces one.
    first.createArchive(directory.path, false);

    std::string refused;
    std::vector<std::string> namesDuringTheSecondSave;
    // The hook runs inside createArchive of the first writer and starts the second save from
    // there, so the overlap does not depend on thread timing.
    setArchiveReplacementStepHookForTesting([&](const std::string &) {
        // The hook can be called for more than one step. After the first refusal is recorded, the
        // later calls do nothing.
        if (!refused.empty())
            return;
        // Taken inside the hook, since the running save has its own files in the directory at this
        // point, among them the lock file.
        const std::vector<std::string> names = directoryNames(directory.path);
        refused = VexaTest::thrownText([&] { second.createArchive(directory.path, true); });
        namesDuringTheSecondSave = directoryNames(directory.path);
        EXPECT_EQ(namesDuringTheSecondSave, names) << "the refused save changed nothing";
    });
    const std::string id = first.createArchive(directory.path, true);
    // The hook refers to local variables of this test, so it must be removed before they go out of
    // scope and before the save further down.
    setArchiveReplacementStepHookForTesting(nullptr);
    EXPECT_EQ(refused, "TarWriter: another save of the archive " + (directory.path / "net").string() +
                           " is in progress (it holds " + (directory.path / "net.vexa.lock").string() +
                           "); this save was refused and changed nothing. Save again once the other save has "
                           "finished, or save under another name or directory.");
    EXPECT_NE(std::find(namesDuringTheSecondSave.begin(), namesDuringTheSecondSave.end(), "net.vexa.lock"),
              namesDuringTheSecondSave.end());
    EXPECT_EQ(TarReader("net", directory.path).getArchiveId(), id);

    // An empty lock file alone does not block a save: what counts is a lock held on it by a
    // running process. The save then removes the file, as the listing shows.
    VexaTest::writeFileBytes(directory.path / "net.vexa.lock", {});
    second.createArchive(directory.path, true);
    EXPECT_EQ(directoryNames(directory.path), (std::vector<std::string>{"net.vexa.tar"}));
    EXPECT_TRUE(TarReader("net", directory.path).containsFile("b"));
}

namespace {

// Tells whether the uring backend can be tried here. Creating a ring can fail in a kernel or
// container without io_uring, and opening with O_DIRECT fails on file systems that do not support
// it, so both are attempted for real in the test's own directory.
bool ioUringWithDirectIo(const std::filesystem::path &directory) {
    io_uring ring;
    if (io_uring_queue_init(4, &ring, 0) != 0)
        return false;
    io_uring_queue_exit(&ring);
    const std::string probe = (directory / "probe").string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    // The probe file is removed so that it does not appear among the shards.
    std::filesystem::remove(probe);
    return true;
}

/// Writes the same files with the given backend into `directory` and returns the shard bytes with
/// the archive id blanked.
std::vector<std::vector<uint8_t>> writeWithBackend(const char *backend, const std::filesystem::path &directory) {
    VexaTest::EnvSetting setting("VEXA_TAR_WRITE_IO_BACKEND", backend);
    // The 11 MiB file is cut into pieces of 5, 5 and 1 MiB, the second has a path that needs a pax
    // header, and the third, with just over 3 MiB, would pass 12 MiB and opens a second shard.
    TarWriter writer("same", uint64_t(12) << 20, uint64_t(5) << 20);
    writer.addArchiveFile("a", hostBytes(patternBytes(uint64_t(11) << 20, 1)));
    writer.addArchiveFile(std::string(120, 'l'), hostBytes(patternBytes(777, 2)));
    writer.addArchiveFile("dir/b", hostBytes(patternBytes((uint64_t(3) << 20) + 5, 3)));
    const std::string id = writer.createArchive(directory, false);
    std::vector<std::vector<uint8_t>> shards;
    // Reads back whatever the directory holds, so it has to be empty before the save. The sorted
    // names give the shards the same order for each backend.
    for (const std::string &name : directoryNames(directory)) {
        std::vector<uint8_t> bytes = fileBytes(directory / name);
        std::string asText(bytes.begin(), bytes.end());
        // Each save has its own id, which would make equal archives differ. The search runs on an
        // unchanged copy while the blanking is done in `bytes`.
        for (size_t at = asText.find(id); at != std::string::npos; at = asText.find(id, at + 1))
            std::fill(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + id.size()), '0');
        // The index checksum covers the id; blank it too.
        std::fill(bytes.end() - 8, bytes.end() - 4, 0);
        shards.push_back(std::move(bytes));
    }
    return shards;
}

}  // namespace

TEST(TarWriter, BackendsWriteIdenticalBytes) {
    ScratchDirectory directory;
    // A directory for each backend, since all of them write an archive called "same" without leave
    // to overwrite.
    std::filesystem::create_directory(directory.path / "buffered");
    std::filesystem::create_directory(directory.path / "direct");
    const auto buffered = writeWithBackend("pread_buffered", directory.path / "buffered");
    EXPECT_EQ(writeWithBackend("pread_direct", directory.path / "direct"), buffered);
    ASSERT_EQ(buffered.size(), 2u);
    // Checked after the two pread backends have been compared, so that part of the test still
    // counts where io_uring is not available.
    if (!ioUringWithDirectIo(directory.path))
        GTEST_SKIP() << "io_uring or O_DIRECT is not available here";
    std::filesystem::create_directory(directory.path / "uring");
    EXPECT_EQ(writeWithBackend("uring_direct", directory.path / "uring"), buffered);
}

// The tar part of a shard is an ordinary tar stream: the system's tar lists and extracts it.
TEST(TarWriter, TarPartIsReadableByTheSystemTar) {
    if (std::system("tar --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no tar program";
    ScratchDirectory directory;
    // The two long paths take different routes: 130 + 1 + 90 bytes can be split into prefix and
    // name at the '/', while 150 bytes without a '/' need a pax header.
    const std::string longPath = std::string(130, 'd') + "/" + std::string(90, 'n');
    const std::string noSlash(150, 's');
    const std::vector<uint8_t> payload = patternBytes(5000, 7);
    TarWriter writer("listed", 1 << 20, 1 << 20);
    writer.addArchiveFile("short.bin", hostBytes(payload));
    writer.addArchiveFile(longPath, hostBytes({1, 2}));
    writer.addArchiveFile(noSlash, hostBytes({3}));
    writer.createArchive(directory.path, false);
    const std::filesystem::path tarOnly = directory.path / "tar-part.tar";
    // The JSON and footer behind the zero run are cut off, so tar gets the plain stream.
    VexaTest::writeFileBytes(tarOnly, tarPart(fileBytes(directory.path / "listed.vexa.tar")));

    // Error output is merged into the listing, so a warning from tar makes the comparison fail
    // even if the names are right.
    const std::string command = "tar -tf " + tarOnly.string() + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr)
        listing += line;
    EXPECT_EQ(pclose(pipe), 0) << listing;
    // The pax header does not appear as a member of its own, and its path record replaces the
    // shortened name.
    EXPECT_EQ(listing, "short.bin\n" + longPath + "\n" + noSlash + "\n");

    const std::filesystem::path extracted = directory.path / "extracted";
    // tar -C changes into a directory that must exist already.
    std::filesystem::create_directory(extracted);
    ASSERT_EQ(std::system(("tar -xf " + tarOnly.string() + " -C " + extracted.string()).c_str()), 0);
    EXPECT_EQ(fileBytes(extracted / "short.bin"), payload);
    EXPECT_EQ(fileBytes(extracted / longPath), (std::vector<uint8_t>{1, 2}));
}
