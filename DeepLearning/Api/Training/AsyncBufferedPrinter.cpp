// See AsyncBufferedPrinter.h and Note [Printer queue and back-pressure].
#include "DeepLearning/Api/Training/AsyncBufferedPrinter.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include <unistd.h>

namespace Vexa {

namespace {

constexpr std::string_view kRedPrefix = "\033[31m";
constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kSaturationWarning =
    "\033[1;31mWARNING trainer logging: async output queue filled; logging has been detected to be the performance "
    "bottleneck, so the training thread blocked while queued logs were dumped.\n\033[0m";

/// Appends the text in red with its own control sequences left out, so that the standard error copy
/// is uniformly red whatever colours the text carried. A sequence is an escape followed by "[" up to
/// and including the first final byte (0x40 to 0x7E); an unfinished one drops the rest of the text.
void appendRed(std::string &target, std::string_view text) {
    target += kRedPrefix;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = i + 2;
            while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E))
                ++end;
            if (end == text.size())
                break;
            i = end;
            continue;
        }
        target += text[i];
    }
    target += kReset;
}

/// Writes the whole range, retrying interrupted calls; any other failure or a zero-length write gives
/// up on the rest (logging never stops training).
void writeAll(int fd, const char *data, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t result = ::write(fd, data + written, size - written);
        if (result > 0)
            written += size_t(result);
        else if (result < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

AsyncBufferedPrinter::Options normalized(AsyncBufferedPrinter::Options options) {
    if (options.flushIntervalMilliseconds < 0)
        options.flushIntervalMilliseconds = 25;
    if (options.flushThresholdBytes == 0)
        options.flushThresholdBytes = 65536;
    if (options.maxQueuedBytes < options.flushThresholdBytes)
        options.maxQueuedBytes = options.flushThresholdBytes;
    return options;
}

}  // namespace

AsyncBufferedPrinter::AsyncBufferedPrinter() : AsyncBufferedPrinter(Options{}) {}

AsyncBufferedPrinter::AsyncBufferedPrinter(Options options) : options_(normalized(options)) {
    stdoutQueue_.reserve(options_.maxQueuedBytes);
    stderrQueue_.reserve(options_.maxQueuedBytes);
    worker_ = std::thread([this] { workerLoop(); });
}

AsyncBufferedPrinter::~AsyncBufferedPrinter() { close(); }

uint64_t AsyncBufferedPrinter::queuedBytesFor(size_t length, AsyncBufferedPrinterDestination destination) {
    if (destination == AsyncBufferedPrinterDestination::StdoutAndStderr)
        return 2 * uint64_t(length) + kRedPrefix.size() + kReset.size();
    return length;
}

void AsyncBufferedPrinter::write(std::string_view text, AsyncBufferedPrinterDestination destination) {
    if (text.empty())
        return;
    admit(text, destination, false);
}

void AsyncBufferedPrinter::writeLine(std::string_view text, AsyncBufferedPrinterDestination destination) {
    admit(text, destination, true);
}

void AsyncBufferedPrinter::admit(std::string_view text, AsyncBufferedPrinterDestination destination, bool newline) {
    const uint64_t size = queuedBytesFor(text.size() + (newline ? 1 : 0), destination);
    std::unique_lock lock(mutex_);
    if (closed_)
        return;
    if (queuedBytes_ != 0 && queuedBytes_ + size > options_.maxQueuedBytes) {
        saturationWarningRequested_ = true;
        workAvailable_.notify_one();
        queueDrained_.wait(lock, [&] {
            return closed_ || queuedBytes_ == 0 || queuedBytes_ + size <= options_.maxQueuedBytes;
        });
        if (closed_)
            return;
    }
    const bool wasEmpty = queuedBytes_ == 0;
    appendLocked(text, destination, newline);
    const bool reachedThreshold = !flushRequested_ && queuedBytes_ >= options_.flushThresholdBytes;
    if (reachedThreshold)
        flushRequested_ = true;
    // Only a change in what the worker decides wakes it: first text for an idle worker, or the
    // threshold. A worker collecting up to its deadline would otherwise wake for every line.
    if (wasEmpty || reachedThreshold)
        workAvailable_.notify_one();
}

void AsyncBufferedPrinter::appendLocked(std::string_view text, AsyncBufferedPrinterDestination destination,
                                        bool newline) {
    stdoutQueue_ += text;
    if (newline)
        stdoutQueue_ += '\n';
    queuedBytes_ += text.size() + (newline ? 1 : 0);
    if (destination == AsyncBufferedPrinterDestination::StdoutAndStderr) {
        const size_t before = stderrQueue_.size();
        appendRed(stderrQueue_, text);
        if (newline)
            stderrQueue_ += '\n';
        queuedBytes_ += stderrQueue_.size() - before;
    }
}

void AsyncBufferedPrinter::flush() {
    std::unique_lock lock(mutex_);
    if (closed_)
        return;
    flushRequested_ = true;
    workAvailable_.notify_one();
    queueDrained_.wait(lock, [&] { return queuedBytes_ == 0 && !writing_; });
}

void AsyncBufferedPrinter::close() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        if (closed_ && !worker_.joinable())
            return;
        flushRequested_ = true;
        closed_ = true;
        worker = std::move(worker_);
    }
    workAvailable_.notify_one();
    if (worker.joinable())
        worker.join();
}

bool AsyncBufferedPrinter::waitForBatchLocked(std::unique_lock<std::mutex> &lock) {
    for (;;) {
        if (closed_)
            return queuedBytes_ != 0 || saturationWarningRequested_;
        if (queuedBytes_ != 0) {
            const auto due = [&] {
                return closed_ || flushRequested_ || saturationWarningRequested_ ||
                       queuedBytes_ >= options_.flushThresholdBytes;
            };
            // One deadline for the whole wait: wake-ups by further text do not postpone the write.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.flushIntervalMilliseconds);
            workAvailable_.wait_until(lock, deadline, due);
            return true;
        }
        if (saturationWarningRequested_)
            return true;
        if (flushRequested_) {
            flushRequested_ = false;
            queueDrained_.notify_all();
            continue;
        }
        workAvailable_.wait(lock, [&] {
            return queuedBytes_ != 0 || closed_ || flushRequested_ || saturationWarningRequested_;
        });
    }
}

void AsyncBufferedPrinter::workerLoop() {
    std::string stdoutBatch;
    std::string stderrBatch;
    stdoutBatch.reserve(options_.maxQueuedBytes);
    stderrBatch.reserve(options_.maxQueuedBytes);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!waitForBatchLocked(lock)) {
            flushRequested_ = false;
            queueDrained_.notify_all();
            return;
        }
        // The batch strings trade places with the queue strings: the queue goes on with the previous
        // batch's reserved capacity and no text is copied.
        stdoutBatch.clear();
        stderrBatch.clear();
        stdoutBatch.swap(stdoutQueue_);
        stderrBatch.swap(stderrQueue_);
        const bool warningDue = saturationWarningRequested_ && !saturationWarningPrinted_;
        if (saturationWarningRequested_) {
            saturationWarningRequested_ = false;
            saturationWarningPrinted_ = true;
        }
        queuedBytes_ = 0;
        flushRequested_ = false;
        writing_ = true;
        queueDrained_.notify_all();
        lock.unlock();

        if (!stdoutBatch.empty())
            writeAll(options_.stdoutFd, stdoutBatch.data(), stdoutBatch.size());
        if (!stderrBatch.empty())
            writeAll(options_.stderrFd, stderrBatch.data(), stderrBatch.size());
        if (warningDue) {
            writeAll(options_.stdoutFd, kSaturationWarning.data(), kSaturationWarning.size());
            writeAll(options_.stderrFd, kSaturationWarning.data(), kSaturationWarning.size());
        }

        lock.lock();
        writing_ = false;
        lock.unlock();
        queueDrained_.notify_all();
        lock.lock();
    }
}

}  // namespace Vexa
