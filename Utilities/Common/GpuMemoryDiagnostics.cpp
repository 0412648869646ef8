// Memory snapshots, allocation labels, placement sessions and their lines; see GpuMemoryDiagnostics.h.
#include "Utilities/Common/GpuMemoryDiagnostics.h"

#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace VexaImplementation {

// What a session gathers between its constructor and destructor: the free memory of each GPU at
// the start, and the workspace requests that reportGpuWorkspaceAllocationRequest adds while the
// session is the thread's current one.
struct GpuMemoryDiagnosticsPlacementSession::Impl {
    struct WorkspaceCategory {
        uint64_t count = 0;
        uint64_t requestedTotal = 0;
        uint64_t maxSingle = 0;
    };

    std::string context;
    bool enabled = false;
    std::vector<int> gpus;
    std::map<int, GpuMemorySnapshot> startSnapshots;
    // The transparent comparator lets find take a string_view directly, so a std::string is built
    // only the first time a category appears.
    std::map<std::string, WorkspaceCategory, std::less<>> workspaceCategories;
    uint64_t workspaceRequestCount = 0;
    uint64_t workspaceRequestedBytes = 0;
};

namespace {

// Per-thread state: created empty on first use, destroyed with the thread.
thread_local std::string currentAllocationContext;
// Top of a per-thread stack of enabled sessions, linked through previousSession; null when none is
// open. It does not own the session.
thread_local GpuMemoryDiagnosticsPlacementSession *currentSession = nullptr;

// Puts a backslash before each quote and backslash so that the text can stand between quotes in a
// printed line: a"b becomes a\"b. Other characters, line breaks included, pass through unchanged.
std::string escapedDetail(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace

bool gpuMemoryDiagnosticsEnabled() {
    // Read at every call, never cached: a test or a long-lived process may switch it.
    const char *value = std::getenv("VEXA_MEMORY_DIAGNOSTICS");
    if (value == nullptr || value[0] == '\0')
        return false;
    return std::string_view(value) != "0";
}

GpuMemorySnapshot queryGpuMemorySnapshot(int gpuNum) noexcept {
    GpuMemorySnapshot snapshot;
    int previousDevice = -1;
    // On failure the pending CUDA error is cleared, so that a later cudaGetLastError elsewhere
    // does not pick it up. The snapshot goes back with valid still false, which is how callers
    // tell a failed query from a full GPU.
    if (cudaGetDevice(&previousDevice) != cudaSuccess) {
        (void)cudaGetLastError();
        return snapshot;
    }
    // The device is set and restored only if it differs, so a query for the current GPU makes no
    // switching calls.
    const bool switched = previousDevice != gpuNum;
    if (switched && cudaSetDevice(gpuNum) != cudaSuccess) {
        (void)cudaGetLastError();
        return snapshot;
    }
    size_t freeBytes = 0;
    size_t totalBytes = 0;
    if (cudaMemGetInfo(&freeBytes, &totalBytes) == cudaSuccess) {
        snapshot.valid = true;
        snapshot.freeBytes = freeBytes;
        snapshot.totalBytes = totalBytes;
    } else {
        (void)cudaGetLastError();
    }
    // Reached whether or not the memory query succeeded, so a failed query does not leave the
    // thread on the other GPU. A failed restore does not invalidate the figures already read.
    if (switched && previousDevice >= 0 && cudaSetDevice(previousDevice) != cudaSuccess)
        (void)cudaGetLastError();
    return snapshot;
}

std::string currentGpuAllocationContext() { return currentAllocationContext; }

std::string formatGpuMemoryBytes(uint64_t bytes) {
    constexpr uint64_t kib = 1024;
    constexpr uint64_t mib = kib * 1024;
    constexpr uint64_t gib = mib * 1024;
    double scaled = static_cast<double>(bytes);
    const char *unit = "B";
    // The unit is chosen from the exact integer, before rounding. So 1048575 is still below one
    // MiB and prints as "1048575 B (1024.00 KiB)", while 1048576 prints as "1048576 B (1.00 MiB)".
    if (bytes >= gib) {
        scaled /= static_cast<double>(gib);
        unit = "GiB";
    } else if (bytes >= mib) {
        scaled /= static_cast<double>(mib);
        unit = "MiB";
    } else if (bytes >= kib) {
        scaled /= static_cast<double>(kib);
        unit = "KiB";
    }
    char text[96];
    std::snprintf(text, sizeof(text), "%llu B (%.2f %s)", static_cast<unsigned long long>(bytes), scaled, unit);
    return text;
}

void reportGpuWorkspaceAllocationRequest(std::string_view category, int gpuNum, uint64_t requestedBytes,
                                         std::string_view detail) {
    if (requestedBytes == 0)
        return;
    // Counting comes before the environment test and does not depend on it: a session that began
    // with diagnostics on keeps complete totals even if the switch is turned off meanwhile. With
    // nested sessions only the innermost one counts the request; nothing is passed on to the outer
    // one.
    if (currentSession != nullptr) {
        GpuMemoryDiagnosticsPlacementSession::Impl &session = *currentSession->impl;
        ++session.workspaceRequestCount;
        session.workspaceRequestedBytes += requestedBytes;
        auto entry = session.workspaceCategories.find(category);
        if (entry == session.workspaceCategories.end())
            entry = session.workspaceCategories.emplace(std::string(category),
                                                        GpuMemoryDiagnosticsPlacementSession::Impl::WorkspaceCategory{})
                        .first;
        ++entry->second.count;
        entry->second.requestedTotal += requestedBytes;
        entry->second.maxSingle = std::max(entry->second.maxSingle, requestedBytes);
    }
    if (!gpuMemoryDiagnosticsEnabled())
        return;
    // Taken before the caller allocates, so the printed free_before does not yet include this
    // request.
    const GpuMemorySnapshot snapshot = queryGpuMemorySnapshot(gpuNum);
    const std::string escaped = escapedDetail(detail);
    if (snapshot.valid) {
        // A string_view need not end in a null character, so category is printed with an explicit
        // length. The escaped detail is a std::string and can use plain %s.
        std::printf("INFO Vexa GPU workspace allocation: category=%.*s gpu=%d requested=%s free_before=%s total=%s "
                    "detail=\"%s\"\n",
                    static_cast<int>(category.size()), category.data(), gpuNum,
                    formatGpuMemoryBytes(requestedBytes).c_str(), formatGpuMemoryBytes(snapshot.freeBytes).c_str(),
                    formatGpuMemoryBytes(snapshot.totalBytes).c_str(), escaped.c_str());
    } else {
        std::printf("INFO Vexa GPU workspace allocation: category=%.*s gpu=%d requested=%s detail=\"%s\"\n",
                    static_cast<int>(category.size()), category.data(), gpuNum,
                    formatGpuMemoryBytes(requestedBytes).c_str(), escaped.c_str());
    }
    std::fflush(stdout);
}

// Moving the old label out leaves the thread's label unspecified, but the body assigns the new one
// at once. Each object keeps the label it replaced, so objects must end in reverse order of
// creation for the right label to return.
ScopedGpuAllocationContext::ScopedGpuAllocationContext(std::string label)
    : previousContext(std::move(currentAllocationContext)) {
    currentAllocationContext = std::move(label);
}

ScopedGpuAllocationContext::~ScopedGpuAllocationContext() { currentAllocationContext = std::move(previousContext); }

GpuMemoryDiagnosticsPlacementSession::GpuMemoryDiagnosticsPlacementSession(std::string context, std::vector<int> gpus)
    : impl(std::make_unique<Impl>()) {
    impl->context = std::move(context);
    // Read once and kept, because the destructor must undo exactly what this constructor did:
    // currentSession is replaced only when this is true, even if the environment changes in
    // between.
    impl->enabled = gpuMemoryDiagnosticsEnabled();
    // The label is set whether or not the diagnostics are on, so allocation failures during the
    // placement name it.
    previousAllocationContext = currentAllocationContext;
    currentAllocationContext = impl->context;
    // unique removes only adjacent duplicates, hence the sort first. A list of 1, 0, 1 becomes 0,
    // 1, and each GPU gets one start line and one summary.
    std::sort(gpus.begin(), gpus.end());
    gpus.erase(std::unique(gpus.begin(), gpus.end()), gpus.end());
    impl->gpus = std::move(gpus);
    previousSession = currentSession;
    if (!impl->enabled)
        return;
    currentSession = this;
    try {
        const std::string escaped = escapedDetail(impl->context);
        for (int gpu : impl->gpus) {
            const GpuMemorySnapshot snapshot = queryGpuMemorySnapshot(gpu);
            // Failed snapshots are stored too; the destructor checks valid before it subtracts.
            impl->startSnapshots[gpu] = snapshot;
            if (snapshot.valid)
                std::printf("INFO Vexa GPU memory placement start: context=\"%s\" gpu=%d free=%s total=%s\n",
                            escaped.c_str(), gpu, formatGpuMemoryBytes(snapshot.freeBytes).c_str(),
                            formatGpuMemoryBytes(snapshot.totalBytes).c_str());
        }
        std::fflush(stdout);
    } catch (...) {
        // No destructor runs for a constructor that throws: the thread must not keep pointing at
        // this session or keep its label.
        currentSession = previousSession;
        currentAllocationContext = std::move(previousAllocationContext);
        throw;
    }
}

GpuMemoryDiagnosticsPlacementSession::~GpuMemoryDiagnosticsPlacementSession() {
    // Done before the enabled test, since the label was set for disabled sessions as well.
    currentAllocationContext = std::move(previousAllocationContext);
    if (!impl->enabled)
        return;
    // The session leaves the thread's stack before its summary is made, so later requests go to
    // the enclosing session, if there is one.
    currentSession = previousSession;
    // Formatting can only fail on host memory exhaustion; a destructor must not throw.
    SharedOwnership::releaseReportingFailure("GpuMemoryDiagnosticsPlacementSession", "print placement summary", [&] {
        const std::string escaped = escapedDetail(impl->context);
        for (int gpu : impl->gpus) {
            const GpuMemorySnapshot end = queryGpuMemorySnapshot(gpu);
            const auto start = impl->startSnapshots.find(gpu);
            // Without a valid reading at both ends there is no difference to report, so this GPU
            // gets no summary line. The category lines below are still printed.
            if (start == impl->startSnapshots.end() || !start->second.valid || !end.valid)
                continue;
            // Signed, because free memory may have grown during the session: from 6 GiB free to 8
            // GiB gives -2147483648. The figure is the change in the whole device's free memory,
            // so allocations by other threads or processes count too.
            const long long netAllocated =
                static_cast<long long>(start->second.freeBytes) - static_cast<long long>(end.freeBytes);
            std::printf("INFO Vexa GPU memory placement summary: context=\"%s\" gpu=%d free_start=%s free_end=%s "
                        "net_allocated_bytes=%lld workspace_request_count=%llu workspace_requested=%s\n",
                        escaped.c_str(), gpu, formatGpuMemoryBytes(start->second.freeBytes).c_str(),
                        formatGpuMemoryBytes(end.freeBytes).c_str(), netAllocated,
                        static_cast<unsigned long long>(impl->workspaceRequestCount),
                        formatGpuMemoryBytes(impl->workspaceRequestedBytes).c_str());
        }
        // Categories are totals over the whole session, not per GPU, so they are printed once,
        // after the GPU loop and in name order.
        for (const auto &[name, category] : impl->workspaceCategories)
            std::printf("INFO Vexa GPU workspace category summary: context=\"%s\" category=%s count=%llu "
                        "requested_total=%s max_single=%s\n",
                        escaped.c_str(), name.c_str(), static_cast<unsigned long long>(category.count),
                        formatGpuMemoryBytes(category.requestedTotal).c_str(),
                        formatGpuMemoryBytes(category.maxSingle).c_str());
    });
    std::fflush(stdout);
}

}  // namespace VexaImplementation
