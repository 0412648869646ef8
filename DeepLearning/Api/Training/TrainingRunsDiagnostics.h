// The progress diagnostics of TrainingRuns: single "INFO TrainingRuns " lines on standard error,
// flushed at once, with elapsed steady-clock milliseconds.
#pragma once

#include <chrono>
#include <cstdio>

namespace Vexa {

/// Writes "INFO TrainingRuns " + the formatted text + "\n" to standard error in one call and flushes.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void logTrainingRunsLine(const char *format, ...);

/// Milliseconds since construction, as a double.
class ElapsedMilliseconds {
   public:
    double value() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

   private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

}  // namespace Vexa
