#include "Utilities/Data/Storage/UringRingPool.h"
#include "Utilities/Data/Storage/UringDirect.h"

#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

using VexaImplementation::UringDirect;
namespace UringRingPool = VexaImplementation::UringRingPool;

namespace {

/// Empties the pool of rings of `entries` entries, so a test sees only the rings it kept.
void drainPool(uint32_t entries) {
    io_uring ring{};
    while (UringRingPool::take(entries, ring))
        io_uring_queue_exit(&ring);
}

/// Leaves exactly one fresh ring of `entries` entries in the pool.
void keepOneFreshRing(uint32_t entries) {
    drainPool(entries);
    io_uring ring{};
    ASSERT_EQ(io_uring_queue_init(entries, &ring, 0), 0);
    UringRingPool::give(entries, ring);
}

}  // namespace

// Only an idle ring is kept, and only an engine asking for the same entry count gets it: a ring
// with a completion nobody read would hand it to its next user.
TEST(UringRingPool, KeepsOnlyIdleRingsForTheSameSize) {
    constexpr uint32_t entries = 5;
    ASSERT_NO_FATAL_FAILURE(keepOneFreshRing(entries));
    io_uring ring{};
    EXPECT_FALSE(UringRingPool::take(entries + 1, ring));
    ASSERT_TRUE(UringRingPool::take(entries, ring));
    EXPECT_FALSE(UringRingPool::take(entries, ring));

    io_uring_prep_nop(io_uring_get_sqe(&ring));
    ASSERT_EQ(io_uring_submit_and_wait(&ring, 1), 1);
    UringRingPool::give(entries, ring);
    EXPECT_FALSE(UringRingPool::take(entries, ring));
}

// An engine ended with reads in flight leaves its ring clean: the next engine of that size gets
// exactly its own completions, in order, with the right bytes, from its own file.
TEST(UringRingPool, NextEngineSeesNothingOfTheLastOne) {
    constexpr uint32_t entries = 6;
    drainPool(entries);
    VexaTest::ScratchDirectory directory;
    const std::vector<uint8_t> first = VexaTest::patternBytes(32 * 1024, 3), second = VexaTest::patternBytes(4096, 7);
    for (const auto &[name, bytes] : {std::pair{"first", &first}, std::pair{"second", &second}})
        std::ofstream(directory.path / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes->data()), std::streamsize(bytes->size()));
    std::vector<uint8_t> abandoned(3 * 8192);
    {
        UringDirect io(entries, UringDirect::IoBackend::UringDirect);
        io.registerLoadFileImpl((directory.path / "first").string(), false);
        for (uint64_t i = 0; i < 3; ++i)
            ASSERT_TRUE(io.submitReadCached(i * 8192, abandoned.data() + i * 8192, 8192));
        io.submit();
    }
    EXPECT_EQ(abandoned, std::vector<uint8_t>(first.begin(), first.begin() + 3 * 8192));
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> read(100);
        UringDirect io(entries, UringDirect::IoBackend::UringDirect);
        io.registerLoadFileImpl((directory.path / "second").string(), false);
        ASSERT_TRUE(io.submitReadCached(50, read.data(), read.size()));
        io.submit();
        const UringDirect::Completion done = io.waitCompletionInOrder();
        EXPECT_EQ(done.userData, 1000u);
        EXPECT_EQ(done.responseCode, 100);
        EXPECT_EQ(read, std::vector<uint8_t>(second.begin() + 50, second.begin() + 150));
        EXPECT_EQ(io.pendingCompletions(), 0u);
    }
    // The ring the engines passed on is still one of that size, and no other.
    io_uring ring{};
    ASSERT_TRUE(UringRingPool::take(entries, ring));
    EXPECT_EQ(io_uring_cq_ready(&ring), 0u);
    io_uring_queue_exit(&ring);
}

// A child forked while a ring is kept shares that ring with its parent; using it would let each
// take the other's completions. The child never gets it, and the parent still can.
TEST(UringRingPool, AForkedChildNeverTakesItsParentsRing) {
    constexpr uint32_t entries = 7;
    ASSERT_NO_FATAL_FAILURE(keepOneFreshRing(entries));
    io_uring ring{};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        io_uring taken{};
        _exit(UringRingPool::take(entries, taken) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(UringRingPool::take(entries, ring));
    io_uring_prep_nop(io_uring_get_sqe(&ring));
    EXPECT_EQ(io_uring_submit_and_wait(&ring, 1), 1);
    io_uring_queue_exit(&ring);
}
