// The buffered printer on pipes: what reaches each descriptor, the red copy, when the worker writes,
// back-pressure with its one warning, and closing.
#include "DeepLearning/Api/Training/AsyncBufferedPrinter.h"
#include "PipeCapture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include <string>
#include <thread>
#include <vector>

namespace {

using Vexa::AsyncBufferedPrinter;
using Destination = Vexa::AsyncBufferedPrinterDestination;
using VexaTest::PipeCapture;

// Both descriptors are expected to carry exactly these bytes. The newline comes before the closing
// reset, so splitting output at newlines would leave the reset stuck to the next line; tests erase
// the whole string first.
constexpr const char *kWarning =
    "\033[1;31mWARNING trainer logging: async output queue filled; logging has been detected to be the performance "
    "bottleneck, so the training thread blocked while queued logs were dumped.\n\033[0m";

// Copies only the descriptor numbers, so both captures must outlive the printer built from the
// result. Other options keep their defaults until the caller changes them.
AsyncBufferedPrinter::Options onPipes(const PipeCapture &out, const PipeCapture &err) {
    AsyncBufferedPrinter::Options options;
    options.stdoutFd = out.writeFd();
    options.stderrFd = err.writeFd();
    return options;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

/// Whether `fd` becomes readable within `milliseconds`.
bool readableWithin(int fd, int milliseconds) {
    // A timeout gives 0 and a failure -1, both false. A hangup also gives 1, so true means data
    // only while the write end is open. A wait of 0 checks without blocking.
    pollfd poller{fd, POLLIN, 0};
    return ::poll(&poller, 1, milliseconds) == 1;
}

/// Whether the thread is asleep (state S in its stat line): for a thread whose only wait is the
/// printer's, that it blocks in it.
bool threadIsSleeping(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself hold spaces or brackets, so the last
    // ')' is the reliable anchor. In "12 (a b) S 1" the state is two characters after it. If the
    // file can't be opened the line is empty and the answer is false.
    const size_t afterName = line.rfind(')');
    return afterName != std::string::npos && afterName + 2 < line.size() && line[afterName + 2] == 'S';
}

// Makes one read of at most 256 bytes and blocks on an empty pipe, so callers check readableWithin
// first. End of file and errors both give an empty string.
std::string readSome(int fd) {
    char chunk[256];
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    return got > 0 ? std::string(chunk, size_t(got)) : std::string();
}

TEST(AsyncBufferedPrinter, RoutesTextAndStripsEscapesFromTheRedCopy) {
    struct Case {
        std::string text;
        Destination destination;
        bool line;
        std::string out, err;
    };
    // All cases go through one printer, so the expected texts add up in order. Empty text without
    // a newline must produce nothing, not even the colour codes, while an empty line still gets
    // them, with its newline after the reset. The unknown destination 7 behaves like standard
    // output.
    const Case cases[] = {
        {"abc", Destination::StdoutAndStderr, true, "abc\n", "\033[31mabc\033[0m\n"},
        {"", Destination::StdoutAndStderr, false, "", ""},
        {"", Destination::StdoutAndStderr, true, "\n", "\033[31m\033[0m\n"},
        {"x\033[1;32my\033[0mz", Destination::StdoutAndStderr, true, "x\033[1;32my\033[0mz\n",
         "\033[31mxyz\033[0m\n"},
        // An unfinished sequence drops the rest; an escape not followed by "[" is an ordinary byte.
        {"ab\033[12", Destination::StdoutAndStderr, false, "ab\033[12", "\033[31mab\033[0m"},
        {"a\033b\033", Destination::StdoutAndStderr, false, "a\033b\033", "\033[31ma\033b\033\033[0m"},
        {"plain", Destination::Stdout, true, "plain\n", ""},
        {"other", static_cast<Destination>(7), false, "other", ""},
    };
    PipeCapture out, err;
    std::string expectedOut, expectedErr;
    {
        // No flush is called: ending this scope must write out whatever is still queued before
        // finish() collects it.
        AsyncBufferedPrinter printer(onPipes(out, err));
        for (const Case &c : cases) {
            if (c.line)
                printer.writeLine(c.text, c.destination);
            else
                printer.write(c.text, c.destination);
            expectedOut += c.out;
            expectedErr += c.err;
        }
    }
    EXPECT_EQ(out.finish(), expectedOut);
    EXPECT_EQ(err.finish(), expectedErr);

    // A line of three letters to both streams takes its text, newline, red copy and escapes.
    EXPECT_EQ(AsyncBufferedPrinter::queuedBytesFor(4, Destination::StdoutAndStderr), 17u);
    // The 17 above is 4 bytes for standard output, 4 for the red copy, and 5 plus 4 for its two
    // escapes. Without the red copy just the 4 remain.
    EXPECT_EQ(AsyncBufferedPrinter::queuedBytesFor(4, Destination::Stdout), 4u);
}

TEST(AsyncBufferedPrinter, NormalizesItsOptions) {
    struct Case {
        int64_t interval;
        uint64_t threshold, limit;
        int64_t interval2;
        uint64_t threshold2, limit2;
    };
    // A negative interval becomes 25 but 0 is kept. A threshold of 0 becomes 65536, and a limit
    // below the resulting threshold is raised to it: 1000 to 65536, 10 to 5000.
    const Case cases[] = {{-1, 100, 1000, 25, 100, 1000},
                          {0, 0, 1000, 0, 65536, 65536},
                          {7, 5000, 10, 7, 5000, 5000},
                          {25, 65536, 1048576, 25, 65536, 1048576}};
    for (const Case &c : cases) {
        AsyncBufferedPrinter::Options options;
        options.flushIntervalMilliseconds = c.interval;
        options.flushThresholdBytes = c.threshold;
        options.maxQueuedBytes = c.limit;
        AsyncBufferedPrinter printer(options);
        EXPECT_EQ(printer.options().flushIntervalMilliseconds, c.interval2) << c.interval;
        EXPECT_EQ(printer.options().flushThresholdBytes, c.threshold2) << c.threshold;
        EXPECT_EQ(printer.options().maxQueuedBytes, c.limit2) << c.limit;
    }
    AsyncBufferedPrinter defaults;
    EXPECT_EQ(defaults.options().stdoutFd, 1);
    EXPECT_EQ(defaults.options().stderrFd, 2);
}

// Uses a bare pipe because the moment of arrival matters here, not just the final text.
TEST(AsyncBufferedPrinter, WritesAfterTheIntervalAtTheThresholdAndOnFlush) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    AsyncBufferedPrinter::Options options;
    options.stdoutFd = fds[1];
    options.flushThresholdBytes = 8;
    // With the timer out of the way, bytes can arrive only through flush() or the threshold: "abc"
    // is 3 of 8 bytes and must wait, while "12345678" is exactly 8 and must go.
    options.flushIntervalMilliseconds = 3600 * 1000;
    {
        AsyncBufferedPrinter printer(options);
        printer.write("abc");
        EXPECT_FALSE(readableWithin(fds[0], 50));  // an hour's interval: nothing yet
        printer.flush();
        EXPECT_TRUE(readableWithin(fds[0], 0));  // flush returns after the write
        EXPECT_EQ(readSome(fds[0]), "abc");
        printer.flush();  // nothing queued: returns at once
        printer.write("12345678");  // reaches the threshold
        // The ten seconds are an upper bound for slow machines, as poll returns once data is
        // there. The assertion stops the test before readSome could block forever.
        ASSERT_TRUE(readableWithin(fds[0], 10000));
        EXPECT_EQ(readSome(fds[0]), "12345678");
    }
    // Now the reverse: 5 bytes are far below the threshold, so only the 10 ms timer can bring them
    // out while the printer lives.
    options.flushThresholdBytes = 65536;
    options.flushIntervalMilliseconds = 10;
    {
        AsyncBufferedPrinter printer(options);
        printer.writeLine("tick");
        ASSERT_TRUE(readableWithin(fds[0], 10000));
        EXPECT_EQ(readSome(fds[0]), "tick\n");
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(AsyncBufferedPrinter, AcceptsALineLargerThanTheQueue) {
    PipeCapture out, err;
    AsyncBufferedPrinter::Options options = onPipes(out, err);
    options.flushThresholdBytes = 16;
    options.maxQueuedBytes = 16;
    const std::string longLine(1000, 'x');
    {
        AsyncBufferedPrinter printer(options);
        // This needs 1001 + 1001 + 9 = 2011 queued bytes against a limit of 16. Waiting for enough
        // room would never end, so the printer has to accept it whole.
        printer.writeLine(longLine, Destination::StdoutAndStderr);
        // Empties the queue so that the next oversized line does not meet a full one; the exact
        // comparison below leaves no place for a warning.
        printer.flush();
        printer.writeLine(longLine);
    }
    EXPECT_EQ(out.finish(), longLine + "\n" + longLine + "\n");
    EXPECT_EQ(err.finish(), "\033[31m" + longLine + "\033[0m\n");
}

TEST(AsyncBufferedPrinter, BlocksOnAFullQueueAndWarnsOnce) {
    // The standard-output pipe is full and unread, so the worker's first write blocks and the
    // writer's queue fills behind it.
    PipeCapture out(false), err;
    out.fillUntilFull();
    AsyncBufferedPrinter::Options options = onPipes(out, err);
    options.flushThresholdBytes = 16;
    options.maxQueuedBytes = 16;
    // One line fits the 16-byte queue, but two would need 22, so the queue holds a single line at
    // a time.
    const std::string line = "line 12345";  // 11 queued bytes with its newline
    std::string expected;
    {
        AsyncBufferedPrinter printer(options);
        std::atomic<int> written{0};
        std::atomic<pid_t> writerThread{0};
        std::thread writer([&] {
            writerThread = pid_t(::syscall(SYS_gettid));
            for (int i = 0; i < 3; ++i) {
                printer.writeLine(line);
                ++written;
            }
        });
        // The first line is taken by the worker, which then blocks in write(2); the second fills the
        // queue, so the third can only wait for the worker. The pipe drains once the writer sleeps.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The count is tested first: the thread id is stored before any line is written, so a
        // count of 2 means the id is set. Sleep alone would not do, since the writer may also wait
        // earlier.
        while (!(written == 2 && threadIsSleeping(writerThread)) && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Must be checked before the pipe drains, after which the third line can complete too.
        EXPECT_EQ(written, 2);
        // Draining has to start before the join, because the writer cannot finish while the pipe
        // is full.
        out.start();
        writer.join();
        for (int i = 0; i < 200; ++i)  // further saturations, never a second warning
            printer.writeLine(line);
        printer.flush();
        for (int i = 0; i < 203; ++i)
            expected += line + "\n";
    }
    const std::string written = out.finish();
    const std::string warned = err.finish();
    // Asserted because erase below would throw if the warning were absent. Its position among the
    // lines is not fixed, so it is counted and cut out; standard error must hold it alone.
    ASSERT_EQ(occurrences(written, kWarning), 1u);
    EXPECT_EQ(warned, kWarning);
    std::string withoutWarning = written;
    withoutWarning.erase(withoutWarning.find(kWarning), std::string(kWarning).size());
    EXPECT_EQ(withoutWarning, expected);
}

TEST(AsyncBufferedPrinter, ClosesOnceAndDropsLaterText) {
    PipeCapture out, err;
    {
        AsyncBufferedPrinter printer(onPipes(out, err));
        printer.writeLine("kept");
        printer.close();
        printer.close();
        printer.writeLine("dropped", Destination::StdoutAndStderr);
        printer.write("dropped");
        // Must return even though the printer is closed; the destructor then also runs on a closed
        // printer.
        printer.flush();
    }
    EXPECT_EQ(out.finish(), "kept\n");
    EXPECT_EQ(err.finish(), "");
}

TEST(AsyncBufferedPrinter, KeepsEachWritersOrderUnderConcurrency) {
    PipeCapture out, err;
    AsyncBufferedPrinter::Options options = onPipes(out, err);
    options.flushThresholdBytes = 256;
    options.maxQueuedBytes = 512;  // small: writers block and wake many times
    constexpr int kWriters = 4, kLines = 2000;
    {
        AsyncBufferedPrinter printer(options);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&printer, w] {
                for (int i = 0; i < kLines; ++i)
                    printer.writeLine(std::to_string(w) + " " + std::to_string(i));
            });
        // The threads hold a reference to the printer, so they must end before its scope does.
        for (std::thread &writer : writers)
            writer.join();
    }
    std::string text = out.finish();
    const size_t warningAt = text.find(kWarning);
    // Whether the queue ever fills depends on scheduling, so the warning is optional. Only one is
    // removed; a second would reach stoi and make it throw.
    if (warningAt != std::string::npos)
        text.erase(warningAt, std::string(kWarning).size());
    // next[w] is the line number expected next from writer w. Writers may interleave freely, but a
    // gap, repeat or swap within one writer fails.
    std::vector<int> next(kWriters, 0);
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        const std::string entry = text.substr(start, end - start);
        // Parsing stops at the space, so "2 17" gives writer 2, whose counter must then stand at
        // 17.
        const int w = std::stoi(entry);
        ASSERT_EQ(entry, std::to_string(w) + " " + std::to_string(next[w])) << "lines of one writer out of order";
        ++next[w];
    }
    // Holds only if the text ends with a newline, so no partial line is left over.
    EXPECT_EQ(start, text.size());
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(next[w], kLines);
}

}  // namespace
