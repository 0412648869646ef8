// Text lines from the training thread written to file descriptors by a worker thread of their own, so
// that a slow terminal or pipe does not stall training. See Note [Printer queue and back-pressure].
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Vexa {

/// Where a text goes: standard output alone, or standard output and a red copy on standard error.
/// Every value other than StdoutAndStderr behaves as Stdout.
enum class AsyncBufferedPrinterDestination : uint32_t { Stdout = 0, StdoutAndStderr = 1 };

// Note [Printer queue and back-pressure]
// Writers append to one in-memory queue per descriptor under one mutex and return at once. The
// worker swaps the queue strings out (nothing is copied) and writes each with plain write(2) calls
// outside the lock: one call per descriptor per batch, at the latest every flush interval or as soon
// as the flush threshold is queued. The queue is bounded: a writer whose text would take it past
// maxQueuedBytes blocks until the worker has taken the queue out, and the printer prints once in its
// life that logging has become the bottleneck. An empty queue admits any text, however large, so a
// single long line never deadlocks. Write errors lose that batch's bytes silently: logging must never
// stop training.
class AsyncBufferedPrinter {
   public:
    /// The printer's settings; the constructor normalises them (see each field).
    struct Options {
        /// Longest time queued text waits; negative becomes 25, 0 writes as soon as the worker wakes.
        int64_t flushIntervalMilliseconds = 25;
        /// Queued bytes at which the worker writes at once; 0 becomes 65536.
        uint64_t flushThresholdBytes = 65536;
        /// Queue limit in bytes; raised to flushThresholdBytes when smaller.
        uint64_t maxQueuedBytes = 1048576;
        int stdoutFd = 1;
        int stderrFd = 2;
    };

    /// A printer with the default options: 25 ms, 64 KiB, 1 MiB, descriptors 1 and 2.
    AsyncBufferedPrinter();
    /// Normalises `options`, reserves both queues to maxQueuedBytes and starts the worker.
    explicit AsyncBufferedPrinter(Options options);
    /// Closes: everything accepted is written before the worker is joined.
    ~AsyncBufferedPrinter();

    AsyncBufferedPrinter(const AsyncBufferedPrinter &) = delete;
    AsyncBufferedPrinter &operator=(const AsyncBufferedPrinter &) = delete;

    /// Queues `text` without a newline; an empty text queues nothing. Blocks while the queue is full;
    /// drops the text silently once the printer is closed.
    void write(std::string_view text, AsyncBufferedPrinterDestination destination = AsyncBufferedPrinterDestination::Stdout);
    /// As write, with a newline after the text in each queue it enters (an empty text queues the newline).
    void writeLine(std::string_view text,
                   AsyncBufferedPrinterDestination destination = AsyncBufferedPrinterDestination::Stdout);
    /// Returns once everything queued before and during the call has been handed to write(2); at once
    /// when closed.
    void flush();
    /// Stops accepting text, lets the worker write what is queued and joins it. Idempotent; meant for
    /// the one owner, not for concurrent callers.
    void close();

    /// The options after normalisation.
    const Options &options() const { return options_; }

    /// The bytes a text of `length` bytes takes in the queue: `length` for Stdout, twice it plus the
    /// 9 bytes of the red prefix and the reset for StdoutAndStderr (escapes the text carries are
    /// counted, although the red copy drops them).
    static uint64_t queuedBytesFor(size_t length, AsyncBufferedPrinterDestination destination);

   private:
    void admit(std::string_view text, AsyncBufferedPrinterDestination destination, bool newline);
    void appendLocked(std::string_view text, AsyncBufferedPrinterDestination destination, bool newline);
    /// Waits for a batch to write; false when the printer is closed and nothing is left.
    bool waitForBatchLocked(std::unique_lock<std::mutex> &lock);
    void workerLoop();

    Options options_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable queueDrained_;
    std::thread worker_;
    std::string stdoutQueue_;
    std::string stderrQueue_;
    uint64_t queuedBytes_ = 0;
    bool flushRequested_ = false;
    bool closed_ = false;
    bool writing_ = false;
    bool saturationWarningRequested_ = false;
    bool saturationWarningPrinted_ = false;
};

}  // namespace Vexa
