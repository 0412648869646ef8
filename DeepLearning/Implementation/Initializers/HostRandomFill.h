// Random values computed on the host by a team of threads and copied to their tensor on a stream.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <functional>
#include <random>

namespace VexaImplementation {

/// Fills `values[0, count)` in single precision with one thread's generator.
using HostRandomChunkFill = std::function<void(std::mt19937 &generator, float *values, uint64_t count)>;

/// The number of host threads that fill `numElements` values: one per 100000 elements, at most the
/// processor count less one (when there are two or more).
uint32_t hostRandomFillThreadCount(uint64_t numElements, uint32_t numProcessors);

/// A uniform draw in [0, 1) from the generator's next 32-bit output.
float uniformUnitDraw(std::mt19937 &generator);

/// Fills `target` (fp32, fp16 or bf16; other types are unreachable) with values from `fillChunk`,
/// computed on the host in pinned memory by threads that each seed their own generator from the
/// clock, a process-wide fill counter and the thread's index (Note [Initializer seeds]), then
/// enqueues the copy to `target` on `stream`. Returns once the copy is enqueued; the host buffer
/// lives until the stream has passed the copy.
void hostRandomFill(Tensor target, Stream stream, const HostRandomChunkFill &fillChunk);

}  // namespace VexaImplementation
