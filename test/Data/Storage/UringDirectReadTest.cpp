/*
 * Reads a file of known bytes through the read engine and compares what arrives with the matching
 * slice of the pattern, on io_uring and on the pread backends. A test registers a file, queues
 * reads, and collects completions in submission order; completions must be drained before the file
 * is closed. Failures and unusual timings are provoked through static test hooks shared by the
 * whole process, which the fixture clears after each test. The remaining tests cover reads past
 * the end, fallback when io_uring is refused, and rejected arguments.
 */
#include "Utilities/Data/Storage/UringDirect.h"

#include "Support/ThrownText.h"
#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

using VexaImplementation::UringDirect;
using VexaImplementation::UringDirectTestHooks;
using Backend = UringDirect::IoBackend;

namespace {

// Zeroed memory on a 4096-byte boundary, as direct I/O commonly needs. std::aligned_alloc expects
// a size that is a multiple of the alignment, so pass multiples of 4096.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t bytes) : memory(static_cast<uint8_t *>(std::aligned_alloc(4096, bytes))) {
        std::memset(memory, 0, bytes);
    }
    ~AlignedBuffer() { std::free(memory); }
    uint8_t *memory;
};

std::filesystem::path writeFile(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed back to a reader.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// Copies the bytes from offset up to, but not including, offset + count. The range must lie inside
// the input, as nothing here clamps it.
std::vector<uint8_t> slice(const std::vector<uint8_t> &bytes, size_t offset, size_t count) {
    return std::vector<uint8_t>(bytes.begin() + long(offset), bytes.begin() + long(offset + count));
}

class UringDirectRead : public ::testing::Test {
   protected:
    // The hooks are static, so a value left set would leak into the next test. GoogleTest runs
    // this even after a failed ASSERT. The once-only warning state is not reset here; the test
    // that depends on it does that itself.
    void TearDown() override {
        UringDirectTestHooks::splitSubmissions = false;
        UringDirectTestHooks::reverseFallbackCompletions = 0;
        UringDirectTestHooks::failNextQueueInit = 0;
        UringDirectTestHooks::failNextFileRegistration = 0;
        UringDirectTestHooks::failNextBufferRegistration = 0;
    }
    // Members are initialized in declaration order, and the initializer of path uses both the
    // directory and the pattern, so it has to stay last.
    VexaTest::ScratchDirectory directory;
    const std::vector<uint8_t> pattern = VexaTest::patternBytes(64 * 1024, 9);
    const std::string path = writeFile(directory.path / "data", pattern).string();
};

// A fixed read, a read into plain memory and a three-area
// readv land exactly, in submission order; `splitSubmissions` makes the kernel return every
// transfer short, which the engine must continue under the same sequence number.
TEST_F(UringDirectRead, ExactReadsOnEveryBackendIncludingShortTransfers) {
    for (bool split : {false, true}) {
        for (Backend backend : {Backend::UringDirect, Backend::PreadDirect, Backend::PreadBuffered, Backend::Auto}) {
            SCOPED_TRACE(std::string(UringDirect::backendName(backend)) + (split ? " split" : ""));
            UringDirectTestHooks::splitSubmissions = split;
            // The destination buffers are declared outside the inner block, so they outlive the
            // engine that writes into them.
            AlignedBuffer fixed(16384);
            std::vector<uint8_t> plain(1000), a(10), b(3000), c(7);
            iovec areas[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
            {
                UringDirect io(8, backend);
                io.registerReusableBuffers({fixed.memory}, {16384});
                io.registerLoadFileImpl(path, false);
                // Reads 8192 bytes from file offset 8192 into buffer 0, starting 4096 bytes into
                // it. Offsets and length are all multiples of 4096, whereas the two cached reads
                // below use unaligned ones.
                ASSERT_TRUE(io.submitReadFixed(0, 4096, 8192, 8192));
                ASSERT_TRUE(io.submitReadCached(123, plain.data(), plain.size()));
                // The last argument must equal the sum of the area sizes: 10 + 3000 + 7 = 3017.
                ASSERT_TRUE(io.submitReadvCached(5000, areas, 3, 3017));
                io.submit();
                const std::vector<UringDirect::Completion> done = io.waitCompletionsInOrder(3);
                // Sequence numbers start at 1000 on a new engine and rise by one with each queued
                // read.
                EXPECT_EQ(done[0].userData, 1000u);
                EXPECT_EQ(done[1].userData, 1001u);
                EXPECT_EQ(done[2].userData, 1002u);
                // The full length is expected even when transfers are split, so a caller never
                // sees the partial results.
                EXPECT_EQ(done[0].responseCode, 8192);
                EXPECT_EQ(done[1].responseCode, 1000);
                EXPECT_EQ(done[2].responseCode, 3017);
                EXPECT_EQ(io.pendingCompletions(), 0u);
                io.closeRegisteredFile();
            }
            EXPECT_EQ(std::vector<uint8_t>(fixed.memory + 4096, fixed.memory + 12288), slice(pattern, 8192, 8192));
            EXPECT_EQ(plain, slice(pattern, 123, 1000));
            // The areas are filled back to back: file bytes 5000 to 5009, then 5010 to 8009, then
            // 8010 to 8016.
            EXPECT_EQ(a, slice(pattern, 5000, 10));
            EXPECT_EQ(b, slice(pattern, 5010, 3000));
            EXPECT_EQ(c, slice(pattern, 8010, 7));
        }
    }
}

TEST_F(UringDirectRead, CompletionsFinishingInReverseAreDeliveredInOrder) {
    // Makes the pread pool finish these two reads in reverse, so the engine has to hold back 1001
    // until 1000 has been delivered.
    UringDirectTestHooks::reverseFallbackCompletions = 2;
    UringDirect io(4, Backend::PreadBuffered);
    io.registerLoadFileImpl(path, false);
    std::vector<uint8_t> first(100), second(100);
    ASSERT_TRUE(io.submitReadCached(0, first.data(), 100));
    ASSERT_TRUE(io.submitReadCached(100, second.data(), 100));
    EXPECT_EQ(io.waitCompletionInOrder().userData, 1000u);
    EXPECT_EQ(io.waitCompletionInOrder().userData, 1001u);
    EXPECT_EQ(second, slice(pattern, 100, 100));
}

// Reading past the end: the pread pool reports -EIO; io_uring throws, and that failure counts as the
// request's delivery, so the read queued after it is still handed back instead of waited for forever.
TEST_F(UringDirectRead, ReadPastTheEndFailsWithoutBlockingLaterRequests) {
    std::vector<uint8_t> past(4096), after(64);
    {
        UringDirect io(4, Backend::PreadBuffered);
        io.registerLoadFileImpl(path, false);
        // The file has 65536 bytes and the read starts at 65526, so 10 bytes exist and 4086 of the
        // 4096 are missing. That is the remainder named in the io_uring message below.
        ASSERT_TRUE(io.submitReadCached(pattern.size() - 10, past.data(), 4096));
        EXPECT_EQ(io.waitCompletionInOrder().responseCode, -EIO);
    }
    UringDirect io(4, Backend::UringDirect);
    io.registerLoadFileImpl(path, false);
    ASSERT_TRUE(io.submitReadCached(pattern.size() - 10, past.data(), 4096));
    ASSERT_TRUE(io.submitReadCached(0, after.data(), 64));
    // Comparing rfind(text, 0) with 0 is a prefix test, so whatever follows the byte count is left
    // open.
    EXPECT_EQ(VexaTest::thrownText([&] { io.submit(); io.waitCompletionInOrder(); }).rfind(
                  "UringDirect: io_uring made no progress with 4086 bytes remaining", 0),
              0u);
    // The failed read used up number 1000, so the next delivery is 1001 and its data is intact.
    const UringDirect::Completion next = io.waitCompletionInOrder();
    EXPECT_EQ(next.userData, 1001u);
    EXPECT_EQ(after, slice(pattern, 0, 64));
    EXPECT_EQ(io.pendingCompletions(), 0u);
    // The engine stays usable after the failure. This read is left uncollected on purpose, so that
    // closing the file is refused.
    ASSERT_TRUE(io.submitReadCached(0, after.data(), 64));
    io.submit();
    EXPECT_EQ(VexaTest::thrownText([&] { io.closeRegisteredFile(); }),
              "closeRegisteredFile: pending uring_direct completions must be drained before replacing the file");
    io.waitCompletionInOrder();
}

// Under Auto a refused ring set-up or registration degrades to pread_direct and the warning prints
// once per process; a requested uring_direct backend turns the same failure into an error.
TEST_F(UringDirectRead, InjectedIoUringFailuresDegradeAutoAndWarnOnce) {
    // The warning state lasts for the whole process, and an earlier test may already have used it
    // up.
    UringDirectTestHooks::resetCompatibilityWarning();
    ::testing::internal::CaptureStderr();
    // Each hook takes an errno value and fails one call. The next engine comes up on uring_direct,
    // which shows that the first failure was consumed.
    UringDirectTestHooks::failNextQueueInit = EPERM;
    UringDirect refusedRing(4, Backend::Auto);
    EXPECT_EQ(refusedRing.getActiveBackend(), Backend::PreadDirect);

    UringDirect refusedFile(4, Backend::Auto);
    // Later steps only make sense if the ring really came up, so this needs a machine where
    // io_uring works.
    ASSERT_EQ(refusedFile.getActiveBackend(), Backend::UringDirect);
    UringDirectTestHooks::failNextFileRegistration = ENOSYS;
    refusedFile.registerLoadFileImpl(path, false);
    EXPECT_EQ(refusedFile.getActiveBackend(), Backend::PreadDirect);

    // The third point of failure is buffer registration, reached here before any file is
    // registered.
    UringDirect refusedBuffers(4, Backend::Auto);
    AlignedBuffer fixed(4096);
    UringDirectTestHooks::failNextBufferRegistration = ENOMEM;
    refusedBuffers.registerReusableBuffers({fixed.memory}, {4096});
    EXPECT_EQ(refusedBuffers.getActiveBackend(), Backend::PreadDirect);
    // A degraded engine must still read correctly. For refusedFile this registers the file a
    // second time, which is allowed because none of its reads are pending.
    for (UringDirect *io : {&refusedRing, &refusedFile, &refusedBuffers}) {
        std::vector<uint8_t> bytes(64);
        io->registerLoadFileImpl(path, false);
        ASSERT_TRUE(io->submitReadCached(64, bytes.data(), 64));
        EXPECT_EQ(io->waitCompletionInOrder().responseCode, 64);
        EXPECT_EQ(bytes, slice(pattern, 64, 64));
    }
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warning.find("Vexa warning: I/O backend uring_direct is unavailable or not usable in this runtime.\n"
                           "  Reason: io_uring_queue_init failed: Operation not permitted\n"
                           "  Falling back to pread_direct.\n"),
              0u);
    // The search starts at index 1 to skip the warning found at 0. Finding no other shows that the
    // second and third fallback stayed silent.
    EXPECT_EQ(warning.find("Vexa warning", 1), std::string::npos);

    UringDirectTestHooks::failNextQueueInit = EPERM;
    EXPECT_EQ(VexaTest::thrownText([] { UringDirect(4, Backend::UringDirect); }),
              "io_uring_queue_init failed: Operation not permitted");
    // The queue hook was spent by the throwing constructor above, so this one succeeds and the
    // failure comes from file registration.
    UringDirect strict(4, Backend::UringDirect);
    UringDirectTestHooks::failNextFileRegistration = EPERM;
    EXPECT_EQ(VexaTest::thrownText([&] { strict.registerLoadFileImpl(path, false); }),
              "io_uring_register_files failed: Operation not permitted");
}

TEST_F(UringDirectRead, RefusesBadReads) {
    UringDirect io(4, Backend::PreadBuffered);
    std::vector<uint8_t> bytes(16);
    iovec areas[2] = {{bytes.data(), 8}, {bytes.data() + 8, 8}};
    // The sizes add up to the requested 16 bytes, so only the null base address of the second area
    // is at fault.
    iovec hole[2] = {{bytes.data(), 8}, {nullptr, 8}};
    // This has to run before a file is registered below, since the missing file is what it tests.
    EXPECT_EQ(VexaTest::thrownText([&] { io.submitReadCached(0, bytes.data(), 16); }),
              "submitReadCached: no registered file");
    EXPECT_EQ(VexaTest::thrownText([&] { io.registerLoadFileImpl(directory.path.string(), false); }),
              "registerReadFile: path is not a regular file: '" + directory.path.string() + "'");
    EXPECT_EQ(VexaTest::thrownText([&] { io.registerLoadFileImpl("/nonexistent/f", false); }),
              "open(RDONLY) failed for '/nonexistent/f': No such file or directory");
    // The two failed registrations above leave the engine able to accept a valid file.
    io.registerLoadFileImpl(path, false);
    using Call = std::function<void()>;
    // The limits are tested one step beyond: 2^31 is one more than a signed 32-bit result can
    // hold, 2^63 one more than a 64-bit off_t, and 1025 one more than Linux's IOV_MAX of 1024. The
    // buffers are far smaller than some of these requests, and areas has just two entries, so the
    // refusal must come before any memory is touched.
    const std::pair<Call, std::string> cases[] = {
        {[&] { io.submitReadCached(0, bytes.data(), uint64_t(1) << 31); },
         "submitReadCached: lenBytes exceeds completion responseCode range"},
        {[&] { io.submitReadCached(uint64_t(1) << 63, bytes.data(), 16); },
         "submitReadCached: file offset range exceeds off_t range"},
        {[&] { io.submitReadvCached(0, nullptr, 2, 16); }, "submitReadvCached: null iovec array"},
        {[&] { io.submitReadvCached(0, areas, 0, 16); }, "submitReadvCached: iovCount is 0"},
        {[&] { io.submitReadvCached(0, areas, 1025, 16); }, "submitReadvCached: iovCount exceeds IOV_MAX"},
        {[&] { io.submitReadvCached(0, hole, 2, 16); }, "submitReadvCached: null iov_base at index 1"},
        {[&] { io.submitReadvCached(0, areas, 2, 17); }, "submitReadvCached: iovec byte count does not match totalBytes"},
        {[&] { io.submitReadFixed(0, 0, 0, 16); }, "submitReadFixed: no registered buffers"},
    };
    for (const auto &[call, message] : cases)
        EXPECT_EQ(VexaTest::thrownText(call), message);
}

}  // namespace
