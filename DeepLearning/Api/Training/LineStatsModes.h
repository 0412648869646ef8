// How the line statistics reporters write: the colour choice and the output streams. The trainer's
// runtime configuration carries both to the default reporter.
#pragma once

#include <cstdint>

namespace Vexa {

/// Auto colours when the output is a terminal that allows it; any value other than Never and
/// Always behaves as Auto.
enum class LineStatsColorMode : uint32_t { Auto = 0, Never = 1, Always = 2 };

/// Stdout writes statistics lines to standard output only; StdoutAndStderr also to standard error.
enum class LineStatsOutputMode : uint8_t { Stdout = 0, StdoutAndStderr = 1 };

}  // namespace Vexa
