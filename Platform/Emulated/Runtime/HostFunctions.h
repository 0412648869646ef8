// The runtime's callback thread: host functions of every stream run on it, one at a time, in the
// order their streams reach them.
#pragma once

#include <cuda_runtime.h>

#include <functional>

namespace VexaEmulation {

/// Runs `work` on the callback thread and waits for it; called by stream workers. `work` runs with
/// insideHostFunction() true, so CUDA calls it makes are refused.
void runOnCallbackThread(const std::function<void()> &work);

}  // namespace VexaEmulation
