// Host checks shared by the arithmetic launchers: grid sizes within CUDA's limits and the status of
// each launch, so that a launch that cannot run fails at its own call with a clear sentence.
#pragma once

#include <cstdint>

namespace VexaImplementation::ArithmeticLaunchChecks {

/// CUDA's grid limits (compute capability 3.0 and newer).
inline constexpr uint64_t maxGridDimX = 2147483647;
inline constexpr uint64_t maxGridDimY = 65535;

/// `blocks` as a grid x dimension; std::invalid_argument "<launcher> needs <blocks> blocks for
/// <what>, above the CUDA grid limit of 2147483647 in x." otherwise.
uint32_t checkedGridDimX(uint64_t blocks, const char *launcher, const char *what);
/// `blocks` as a grid y dimension, limit 65535.
uint32_t checkedGridDimY(uint64_t blocks, const char *launcher, const char *what);

/// Throws the CUDA failure text of cudaGetLastError() when the launch just made failed.
void checkLaunch();

}  // namespace VexaImplementation::ArithmeticLaunchChecks
