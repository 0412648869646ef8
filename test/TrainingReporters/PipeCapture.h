// A pipe whose read end a thread of its own drains into a string, for tests of writers that take a
// file descriptor.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace VexaTest {

class PipeCapture {
   public:
    /// Opens the pipe; the reader starts at once unless `startReading` is false.
    explicit PipeCapture(bool startReading = true) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readFd_ = fds[0];
        writeFd_ = fds[1];
        if (startReading)
            start();
    }
    ~PipeCapture() {
        closeWriteEnd();
        if (reader_.joinable())
            reader_.join();
        if (readFd_ >= 0)
            ::close(readFd_);
    }

    int writeFd() const { return writeFd_; }

    /// Shrinks the pipe to one page and fills it, so the next write blocks until the reader starts.
    void fillUntilFull() {
        EXPECT_GT(::fcntl(writeFd_, F_SETPIPE_SZ, 4096), 0);
        const int flags = ::fcntl(writeFd_, F_GETFL);
        ::fcntl(writeFd_, F_SETFL, flags | O_NONBLOCK);
        const char block[256] = {};
        while (::write(writeFd_, block, sizeof(block)) > 0)
            prefilledBytes_ += sizeof(block);
        ::fcntl(writeFd_, F_SETFL, flags);
    }

    void start() {
        reader_ = std::thread([this] {
            char chunk[4096];
            for (;;) {
                const ssize_t got = ::read(readFd_, chunk, sizeof(chunk));
                if (got <= 0)
                    return;
                text_.append(chunk, size_t(got));
            }
        });
    }

    /// Everything written, after the writer is done: closes the write end and waits for end of file.
    /// Bytes put in by fillUntilFull are left out.
    const std::string &finish() {
        closeWriteEnd();
        if (!reader_.joinable())
            start();
        reader_.join();
        if (prefilledBytes_ != 0) {
            text_.erase(0, prefilledBytes_);
            prefilledBytes_ = 0;
        }
        return text_;
    }

   private:
    void closeWriteEnd() {
        if (writeFd_ >= 0)
            ::close(writeFd_);
        writeFd_ = -1;
    }

    int readFd_ = -1;
    int writeFd_ = -1;
    size_t prefilledBytes_ = 0;
    std::thread reader_;
    std::string text_;
};

}  // namespace VexaTest
