// Where GPU memory goes while a network is placed: the VEXA_MEMORY_DIAGNOSTICS lines, memory
// snapshots, and the calling thread's allocation label that failed GPU allocations report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

/// Free and total memory of one GPU; both 0 when the query failed.
struct GpuMemorySnapshot {
    bool valid = false;
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
};

/// Whether VEXA_MEMORY_DIAGNOSTICS is on, read from the environment at every call: unset, empty or
/// exactly "0" is off; every other value (also "false") is on.
bool gpuMemoryDiagnosticsEnabled();

/// Free and total memory of `gpuNum`, switching to it for the query and back afterwards. Never
/// throws, and leaves no CUDA error pending that it caused.
GpuMemorySnapshot queryGpuMemorySnapshot(int gpuNum) noexcept;

/// The calling thread's current allocation label (innermost ScopedGpuAllocationContext or placement
/// session), or the empty string.
std::string currentGpuAllocationContext();

/// "<count> B (<scaled with two decimals> <unit>)", e.g. "1536 B (1.50 KiB)".
std::string formatGpuMemoryBytes(uint64_t bytes);

/// Reports one GPU workspace request before it is allocated: accumulated in the calling thread's
/// current placement session (if any), and printed when the diagnostics are on. 0 bytes is ignored.
void reportGpuWorkspaceAllocationRequest(std::string_view category, int gpuNum, uint64_t requestedBytes,
                                         std::string_view detail);

/// Makes `label` the calling thread's allocation label for the life of the object. Nests like a
/// stack; made and destroyed on the same thread.
class ScopedGpuAllocationContext {
   public:
    explicit ScopedGpuAllocationContext(std::string label);
    ~ScopedGpuAllocationContext();

    ScopedGpuAllocationContext(const ScopedGpuAllocationContext &) = delete;
    ScopedGpuAllocationContext &operator=(const ScopedGpuAllocationContext &) = delete;

   private:
    std::string previousContext;
};

/// A scoped report around one placement on one thread. Its context always becomes the thread's
/// allocation label; when the diagnostics are on it also prints a start line per GPU, collects the
/// thread's workspace requests, and prints summary and per-category lines when it ends.
class GpuMemoryDiagnosticsPlacementSession {
   public:
    GpuMemoryDiagnosticsPlacementSession(std::string context, std::vector<int> gpus);
    ~GpuMemoryDiagnosticsPlacementSession();

    GpuMemoryDiagnosticsPlacementSession(const GpuMemoryDiagnosticsPlacementSession &) = delete;
    GpuMemoryDiagnosticsPlacementSession &operator=(const GpuMemoryDiagnosticsPlacementSession &) = delete;

   private:
    struct Impl;
    friend void reportGpuWorkspaceAllocationRequest(std::string_view, int, uint64_t, std::string_view);

    std::unique_ptr<Impl> impl;
    GpuMemoryDiagnosticsPlacementSession *previousSession = nullptr;
    std::string previousAllocationContext;
};

}  // namespace VexaImplementation
