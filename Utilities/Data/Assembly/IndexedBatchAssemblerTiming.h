// The batch assembler's diagnostics switches: timing of its own counters and the statistics line.
#pragma once

#include <chrono>
#include <cstdint>

namespace IndexedBatchAssemblerTiming {

using Clock = std::chrono::steady_clock;

/// VEXA_INDEXED_BATCH_ASSEMBLER_DIAGNOSTICS, else VEXA_TRAINING_QUEUE_DIAGNOSTICS: on unless "0".
bool diagnosticsTimingEnabled();
/// VEXA_INDEXED_BATCH_ASSEMBLER_STATS, then the two diagnostics variables: the first set decides.
bool statsLoggingEnabled();
/// VEXA_INDEXED_BATCH_ASSEMBLER_STATS_EVERY, else VEXA_TRAINING_QUEUE_DIAGNOSTICS_EVERY; 1 by default.
uint64_t statsLoggingEvery();

inline Clock::time_point diagnosticNow() { return diagnosticsTimingEnabled() ? Clock::now() : Clock::time_point{}; }
inline uint64_t diagnosticElapsedNanoseconds(Clock::time_point start) {
    if (!diagnosticsTimingEnabled())
        return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

}  // namespace IndexedBatchAssemblerTiming
