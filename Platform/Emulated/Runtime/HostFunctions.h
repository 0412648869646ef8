// The runtime's callback thread: host functions of every stream run on it, one at a time, in the
// order their streams reach them.
#pragma once

#include <cuda_runtime.h>

#include <functional>

namespace VexaEmulation {

/// True on the runtime's callback thread while a host function runs. CUDA calls are refused there
/// (cudaErrorNotPermitted, or the library's "not initialized" status), as on real hardware; every
/// emulated entry point checks it through its preamble (Runtime/EntryPoint.h).
bool insideHostFunction();

/// Runs `work` on the callback thread and waits for it; called by stream runners. `work` runs with
/// insideHostFunction() true, so CUDA calls it makes are refused.
void runOnCallbackThread(const std::function<void()> &work);

}  // namespace VexaEmulation
