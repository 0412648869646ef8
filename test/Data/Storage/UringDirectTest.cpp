/*
 * Drives UringDirect through backend selection, writes from registered buffers, refused calls and
 * dump file preallocation. A dump needs its calls in order: register buffers and a file, submit
 * writes, read their completions, then finish and close the file. The misuse test walks one engine
 * through those states and checks what it refuses on the way. Scratch files on disk let the tests
 * compare contents and sizes as well as return values.
 */
#include "Utilities/Data/Storage/UringDirect.h"

#include "Support/ThrownText.h"
#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

using VexaImplementation::UringDirect;
using Backend = UringDirect::IoBackend;

TEST(UringDirect, BackendFromEnvironment) {
    struct Case {
        const char *specific;
        const char *general;
        Backend expected;
    };
    // The variable named in the call wins over the general one, even when it says auto. Null or an
    // empty string falls through to the general one, and with neither set the result is Auto. Case
    // and surrounding blanks do not count: " Pread_Buffered " gives PreadBuffered.
    const Case cases[] = {
        {nullptr, nullptr, Backend::Auto},          {nullptr, " Pread_Buffered ", Backend::PreadBuffered},
        {"", "io_uring", Backend::UringDirect},     {"pread_o_direct", "pread", Backend::PreadDirect},
        {"BUFFERED", nullptr, Backend::PreadBuffered}, {"auto", "pread", Backend::Auto},
    };
    for (const Case &c : cases) {
        VexaTest::EnvSetting specific("VEXA_TAR_READ_IO_BACKEND", c.specific);
        VexaTest::EnvSetting general("VEXA_IO_BACKEND", c.general);
        EXPECT_EQ(UringDirect::ioBackendFromEnv("VEXA_TAR_READ_IO_BACKEND"), c.expected)
            << (c.specific ? c.specific : "-") << " / " << (c.general ? c.general : "-");
    }
    VexaTest::EnvSetting specific("VEXA_TAR_READ_IO_BACKEND", "fast");
    EXPECT_EQ(VexaTest::thrownText([] { UringDirect::ioBackendFromEnv("VEXA_TAR_READ_IO_BACKEND"); }),
              "Unsupported VEXA_TAR_READ_IO_BACKEND='fast'. Supported values: auto, uring_direct, pread_direct, "
              "pread_buffered.");
    EXPECT_STREQ(UringDirect::backendName(Backend(7)), "unknown");
}

namespace {

// aligned_alloc wants a size that is a multiple of the alignment, so pass whole 4096-byte blocks;
// registerReusableBuffers insists on the same alignment. The memory starts uninitialised.
struct UringDirectAlignedBuffer {
    explicit UringDirectAlignedBuffer(size_t bytes) : memory(static_cast<uint8_t *>(std::aligned_alloc(4096, bytes))) {}
    ~UringDirectAlignedBuffer() { std::free(memory); }
    uint8_t *memory;
};

}  // namespace

// Writes from registered buffers come back in submission order with their full byte counts, the
// file holds exactly what was written, and the fsync completes in turn.
TEST(UringDirect, FixedWritesCompleteInOrderOnEveryBackend) {
    VexaTest::ScratchDirectory directory;
    UringDirectAlignedBuffer buffer(4 * 65536);
    const std::vector<uint8_t> pattern = VexaTest::patternBytes(4 * 65536, 5);
    std::memcpy(buffer.memory, pattern.data(), pattern.size());
    for (Backend backend : {Backend::PreadBuffered, Backend::PreadDirect, Backend::Auto}) {
        SCOPED_TRACE(UringDirect::backendName(backend));
        UringDirect io(8, backend);
        EXPECT_NE(io.getActiveBackend(), Backend::Auto);
        // Two registered buffers share one allocation: index 0 covers bytes 0 to 131071 and index
        // 1 bytes 131072 to 262143.
        io.registerReusableBuffers({buffer.memory, buffer.memory + 2 * 65536}, {2 * 65536, 2 * 65536});
        const std::filesystem::path path = directory.path / "written";
        io.registerDumpFile(path.string());
        // Out of file order on purpose: the last quarter first.
        ASSERT_TRUE(io.submitWriteFixed(1, 65536, 3 * 65536, 65536));
        // Arguments are buffer index, offset in that buffer, file offset and length. Each write's
        // source lies as far into the allocation as its target lies into the file; for the first,
        // 131072 + 65536 = 196608 = 3 * 65536. That is why the finished file must equal the
        // pattern although the writes are out of file order.
        ASSERT_TRUE(io.submitWriteFixed(0, 0, 0, 2 * 65536));
        ASSERT_TRUE(io.submitWriteFixed(1, 0, 2 * 65536, 65536));
        io.submit();
        const std::vector<UringDirect::Completion> done = io.waitCompletionsInOrder(3);
        ASSERT_EQ(done.size(), 3u);
        // User data counts up from 1000 in submission order, so 1000 is the last quarter of the
        // file, submitted first.
        EXPECT_EQ(done[0].userData, 1000u);
        EXPECT_EQ(done[1].userData, 1001u);
        EXPECT_EQ(done[2].userData, 1002u);
        EXPECT_EQ(done[0].responseCode, 65536);
        EXPECT_EQ(done[1].responseCode, 2 * 65536);
        // Allowed here because all three completions have been read; finishDumpedFile throws while
        // one is still pending.
        io.finishDumpedFile();
        EXPECT_EQ(io.pendingCompletions(), 0u);
        io.closeRegisteredFile();
        EXPECT_EQ(VexaTest::fileBytes(path), pattern);
    }
}

TEST(UringDirect, RefusesMisuse) {
    UringDirect io(4, Backend::PreadBuffered);
    UringDirectAlignedBuffer buffer(8192);
    using Call = std::function<void()>;
    // These calls share one engine, so their order matters: the five refused registrations must
    // leave nothing behind, or submitWriteFixed would get past its check for registered buffers.
    const std::pair<Call, const char *> cases[] = {
        {[&] { io.registerReusableBuffers({buffer.memory}, {}); }, "registerReusableBuffers: ptrs/lens size mismatch"},
        {[&] { io.registerReusableBuffers(std::vector<UringDirect::BufferDesc>{}); }, "registerReusableBuffers: bufs is empty"},
        {[&] { io.registerReusableBuffers({buffer.memory + 1}, {4096}); }, "registerReusableBuffers: ptr not 4k aligned at index 0"},
        {[&] { io.registerReusableBuffers({buffer.memory, nullptr}, {4096, 4096}); }, "registerReusableBuffers: null ptr at index 1"},
        {[&] { io.registerReusableBuffers({buffer.memory}, {100}); }, "registerReusableBuffers: lenBytes not multiple of 4k at index 0"},
        {[&] { io.submitWriteFixed(0, 0, 0, 4096); }, "submitWriteFixed: no registered buffers"},
        {[&] { io.finishDumpedFile(); }, "finishDumpedFile: no registered/open file"},
    };
    for (const auto &[call, message] : cases)
        EXPECT_EQ(VexaTest::thrownText(call), message);
    io.registerReusableBuffers({buffer.memory}, {8192});
    EXPECT_EQ(VexaTest::thrownText([&] { io.submitWriteFixed(0, 0, 0, 4096); }), "submitWriteFixed: no registered file");
    VexaTest::ScratchDirectory directory;
    io.registerDumpFile((directory.path / "f").string());
    EXPECT_EQ(VexaTest::thrownText([&] { io.submitWriteFixed(1, 0, 0, 4096); }), "submitWriteFixed: bufIndex out of range");
    // 4096 + 8192 = 12288 runs past the 8192 registered bytes, though the length alone would fit.
    EXPECT_EQ(VexaTest::thrownText([&] { io.submitWriteFixed(0, 4096, 0, 8192); }),
              "submitWriteFixed: (bufOffset+len) exceeds registered buffer length");
    // Leaves one completion unread, which blocks both the fsync and the close until
    // waitCompletionInOrder takes it. A further wait then has nothing to return and throws.
    ASSERT_TRUE(io.submitWriteFixed(0, 0, 0, 4096));
    EXPECT_EQ(VexaTest::thrownText([&] { io.finishDumpedFile(); }),
              "finishDumpedFile: pending read/write completions must be drained before fsync");
    EXPECT_EQ(VexaTest::thrownText([&] { io.closeRegisteredFile(); }),
              "closeRegisteredFile: pending pread_buffered completions must be drained before replacing the file");
    io.waitCompletionInOrder();
    EXPECT_EQ(VexaTest::thrownText([&] { io.waitCompletionInOrder(); }),
              "waitCompletion: no pending completion for pread/pwrite backend");
    EXPECT_EQ(VexaTest::thrownText([&] { UringDirect(4, Backend::PreadDirect).registerDumpFile("/nonexistent/dir/f"); }),
              "open(O_DIRECT) failed for '/nonexistent/dir/f': No such file or directory");
}

// Preallocation sizes the dump file at once; a file system that cannot allocate blocks still gets
// the size through ftruncate, and any other allocation error is reported.
TEST(UringDirect, PreallocatesTheDumpFile) {
    VexaTest::ScratchDirectory directory;
    const std::filesystem::path path = directory.path / "dump";
    UringDirect io(4, Backend::PreadBuffered);
    EXPECT_EQ(VexaTest::thrownText([&] { io.preallocateDumpFile(4096); }),
              "preallocateDumpFile: no registered/open dump file");
    io.registerDumpFile(path.string());
    EXPECT_EQ(VexaTest::thrownText([&] { io.preallocateDumpFile(0); }), "preallocateDumpFile: lengthBytes is 0");
    // 1 << 63 is one more than the largest signed 64-bit offset.
    EXPECT_EQ(VexaTest::thrownText([&] { io.preallocateDumpFile(uint64_t(1) << 63); }),
              "preallocateDumpFile: length exceeds off_t range");
    struct Case {
        int injected;
        uint64_t length;
        const char *error;
    };
    // Lengths grow from row to row, so the size check cannot pass on a size left by the row
    // before. A null error means the call must succeed despite the injected failure.
    const Case cases[] = {
        {0, 12288, nullptr},
        {EOPNOTSUPP, 20000, nullptr},
        {EINVAL, 30000, nullptr},
        {ENOSYS, 40000, nullptr},
        {EIO, 50000, "preallocateDumpFile: posix_fallocate failed: Input/output error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.injected);
        // Holds the error number the next allocation is to report; 0 injects nothing. Using it
        // resets it, as the last check shows: the final row sets EIO and the hook must read 0
        // afterwards.
        VexaImplementation::UringDirectTestHooks::failNextFallocate = c.injected;
        if (c.error != nullptr) {
            EXPECT_EQ(VexaTest::thrownText([&] { io.preallocateDumpFile(c.length); }), c.error);
            continue;
        }
        io.preallocateDumpFile(c.length);
        EXPECT_EQ(std::filesystem::file_size(path), c.length);
    }
    EXPECT_EQ(VexaImplementation::UringDirectTestHooks::failNextFallocate, 0);
}
