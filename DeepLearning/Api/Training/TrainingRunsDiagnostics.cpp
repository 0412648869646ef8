/*
 * Builds a whole "INFO TrainingRuns " line in one string before writing, measuring the formatted
 * text first so that no fixed buffer can cut it short.
 */
#include "DeepLearning/Api/Training/TrainingRunsDiagnostics.h"

#include <cstdarg>
#include <string>

namespace Vexa {

void logTrainingRunsLine(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The first vsnprintf uses up its va_list, so measuring runs on a copy.
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string line = "INFO TrainingRuns ";
    const size_t prefixLength = line.size();
    if (length > 0) {
        // The extra byte holds vsnprintf's terminator, which the next resize drops.
        line.resize(prefixLength + static_cast<size_t>(length) + 1);
        std::vsnprintf(line.data() + prefixLength, static_cast<size_t>(length) + 1, format, arguments);
        line.resize(prefixLength + static_cast<size_t>(length));
    }
    va_end(arguments);
    line += '\n';
    // One write per line, so lines of concurrent runs never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace Vexa
