// The buffered printer against its peers: 10^6 statistics-sized lines (about 120 bytes) into a pipe
// that a reader thread drains, through the printer, through one write(2) per line, and as one
// sequential write of the same bytes. The printer's aim is a writer-side cost per line far below a
// write per line, and a total throughput close to the single write.
#include "DeepLearning/Api/Training/AsyncBufferedPrinter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLines = 1000000;
constexpr int kRounds = 3;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// A pipe drained by a thread that counts what it reads.
class DrainedPipe {
   public:
    DrainedPipe() {
        int fds[2];
        if (::pipe(fds) != 0)
            std::abort();
        readFd_ = fds[0];
        writeFd_ = fds[1];
        reader_ = std::thread([this] {
            std::vector<char> chunk(1 << 20);
            for (;;) {
                const ssize_t got = ::read(readFd_, chunk.data(), chunk.size());
                if (got <= 0)
                    return;
                bytes_ += size_t(got);
            }
        });
    }
    /// Closes the write end and waits until the reader has seen everything; returns the byte count.
    size_t finish() {
        ::close(writeFd_);
        reader_.join();
        ::close(readFd_);
        return bytes_;
    }
    int writeFd() const { return writeFd_; }

   private:
    int readFd_ = -1;
    int writeFd_ = -1;
    size_t bytes_ = 0;
    std::thread reader_;
};

void writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0)
            std::abort();
        data += written;
        size -= size_t(written);
    }
}

std::vector<std::string> statisticsLines() {
    std::vector<std::string> lines;
    lines.reserve(kLines);
    char text[256];
    for (size_t i = 0; i < kLines; ++i) {
        std::snprintf(text, sizeof(text),
                      "INFO trainer: phase=train    epoch=     2/10 batch=%9zu/500 step=%10zu loss= 0.412345 "
                      "samples/s=12.3K elapsed= 00:01:05",
                      i % 500, i);
        lines.emplace_back(text);
    }
    return lines;
}

struct Timing {
    double writerSeconds = 1e30;  // time on the writing thread
    double totalSeconds = 1e30;   // until the reader has every byte
};

void keepBest(Timing &best, double writer, double total) {
    best.writerSeconds = std::min(best.writerSeconds, writer);
    best.totalSeconds = std::min(best.totalSeconds, total);
}

void BM_PrinterAgainstWrites(benchmark::State &state) {
    const std::vector<std::string> lines = statisticsLines();
    std::string joined;
    for (const std::string &line : lines)
        joined += line + "\n";
    Timing printer, perLine, sequential;
    const int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            {
                DrainedPipe pipe;
                Vexa::AsyncBufferedPrinter::Options options;
                options.stdoutFd = pipe.writeFd();
                options.stderrFd = nullFd;
                Vexa::AsyncBufferedPrinter buffered(options);
                const auto start = Clock::now();
                for (const std::string &line : lines)
                    buffered.writeLine(line);
                const double writer = secondsSince(start);
                buffered.close();
                const size_t bytes = pipe.finish();
                keepBest(printer, writer, secondsSince(start));
                // The queue fills at this rate, so the one warning may come on top of the lines.
                if (bytes < joined.size())
                    state.SkipWithError("the printer lost bytes");
            }
            {
                DrainedPipe pipe;
                std::string withNewline;
                const auto start = Clock::now();
                for (const std::string &line : lines) {
                    withNewline.assign(line);
                    withNewline += '\n';
                    writeAll(pipe.writeFd(), withNewline.data(), withNewline.size());
                }
                const double writer = secondsSince(start);
                pipe.finish();
                keepBest(perLine, writer, secondsSince(start));
            }
            {
                DrainedPipe pipe;
                const auto start = Clock::now();
                writeAll(pipe.writeFd(), joined.data(), joined.size());
                const double writer = secondsSince(start);
                pipe.finish();
                keepBest(sequential, writer, secondsSince(start));
            }
        }
    }
    ::close(nullFd);
    const double bytes = double(joined.size());
    state.counters["printer_ns_per_line"] = printer.writerSeconds / kLines * 1e9;
    state.counters["write_per_line_ns_per_line"] = perLine.writerSeconds / kLines * 1e9;
    state.counters["sequential_ns_per_line"] = sequential.writerSeconds / kLines * 1e9;
    state.counters["printer_MB_per_s"] = bytes / printer.totalSeconds / 1e6;
    state.counters["write_per_line_MB_per_s"] = bytes / perLine.totalSeconds / 1e6;
    state.counters["sequential_MB_per_s"] = bytes / sequential.totalSeconds / 1e6;
    // Above 5: the printer costs the writer a fifth of a write per line or less.
    state.counters["write_per_line_over_printer_writer_time"] = perLine.writerSeconds / printer.writerSeconds;
    // Above 0.5: the printer's throughput is within 2x of one sequential write.
    state.counters["printer_over_sequential_throughput"] = sequential.totalSeconds / printer.totalSeconds;
}
BENCHMARK(BM_PrinterAgainstWrites)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
