// The operation timeline's recorder: entries appended under one mutex, labels kept for the process.
#include "Runtime/OperationTimeline.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace VexaEmulation {

namespace {

// Leaked on purpose, like the other test hooks: work may run during static destruction.
struct TimelineState {
    std::atomic<bool> recording{false};
    std::mutex mutex;
    std::vector<OperationTimelineEntry> entries;
    std::set<std::string, std::less<>> labels;
    uint32_t threads = 0;
};

TimelineState &timeline() {
    static TimelineState *instance = new TimelineState;
    return *instance;
}

}  // namespace

bool operationTimelineRecording() { return timeline().recording.load(std::memory_order_relaxed); }

const char *timelineLabel(std::string_view name) {
    TimelineState &state = timeline();
    std::lock_guard lock(state.mutex);
    auto found = state.labels.find(name);
    if (found == state.labels.end()) found = state.labels.emplace(name).first;
    return found->c_str();
}

uint64_t timelineNow() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void appendTimelineEntry(OperationTimelineEntry entry) {
    // Threads are numbered in the order they first ran recorded work, so that entries name them briefly.
    thread_local uint32_t thread = 0;
    TimelineState &state = timeline();
    std::lock_guard lock(state.mutex);
    if (thread == 0) thread = ++state.threads;
    entry.thread = thread;
    state.entries.push_back(std::move(entry));
}

void startOperationTimeline() {
    TimelineState &state = timeline();
    std::lock_guard lock(state.mutex);
    state.entries.clear();
    state.recording.store(true);
}

void stopOperationTimeline() { timeline().recording.store(false); }

std::vector<OperationTimelineEntry> operationTimeline() {
    TimelineState &state = timeline();
    std::lock_guard lock(state.mutex);
    return state.entries;
}

}  // namespace VexaEmulation
