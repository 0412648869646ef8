// Call counters and one-shot failure injection of the emulated entry points.
#include "Runtime/EntryPoint.h"

#include <VexaEmulation/TestHooks.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace VexaEmulation {

namespace {

// Leaked on purpose: entry points may be called from static destructors of other libraries.
struct EntryPointTable {
    std::mutex mutex;
    std::map<std::string, EntryPointRecord *, std::less<>> records;
};

EntryPointTable &table() {
    static EntryPointTable *instance = new EntryPointTable;
    return *instance;
}

}  // namespace

EntryPointRecord &entryPointRecord(const char *entryPoint) {
    EntryPointTable &t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.records.find(std::string_view(entryPoint));
    if (it == t.records.end()) it = t.records.emplace(entryPoint, new EntryPointRecord).first;
    return *it->second;
}

uint64_t callCount(const char *entryPoint) {
    return entryPointRecord(entryPoint).calls.load();
}

void resetCallCounts() {
    EntryPointTable &t = table();
    std::lock_guard lock(t.mutex);
    for (auto &[name, record] : t.records) record->calls.store(0);
}

std::vector<std::pair<std::string, uint64_t>> callCounts() {
    EntryPointTable &t = table();
    std::lock_guard lock(t.mutex);
    std::vector<std::pair<std::string, uint64_t>> counts;
    for (const auto &[name, record] : t.records)
        if (const uint64_t calls = record->calls.load(); calls != 0) counts.emplace_back(name, calls);
    return counts;
}

void injectFailure(const char *entryPoint, int status) {
    EntryPointRecord &record = entryPointRecord(entryPoint);
    record.status.store(status);
    record.armed.store(true);
}

void clearInjectedFailures() {
    EntryPointTable &t = table();
    std::lock_guard lock(t.mutex);
    for (auto &[name, record] : t.records) record->armed.store(false);
}

bool failureArmed(const char *entryPoint) { return entryPointRecord(entryPoint).armed.load(); }

namespace {

// Leaked on purpose, like the entry-point table.
struct EventTraceState {
    std::atomic<bool> recording{false};
    std::mutex mutex;
    std::vector<EventTraceEntry> entries;
};

EventTraceState &eventTraceState() {
    static EventTraceState *instance = new EventTraceState;
    return *instance;
}

void appendTraceEntry(const EventTraceEntry &entry) {
    EventTraceState &trace = eventTraceState();
    if (!trace.recording.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(trace.mutex);
    trace.entries.push_back(entry);
}

}  // namespace

void startEventTrace() {
    EventTraceState &trace = eventTraceState();
    std::lock_guard lock(trace.mutex);
    trace.entries.clear();
    trace.recording.store(true);
}

void stopEventTrace() { eventTraceState().recording.store(false); }

std::vector<EventTraceEntry> eventTrace() {
    EventTraceState &trace = eventTraceState();
    std::lock_guard lock(trace.mutex);
    return trace.entries;
}

void addEventTraceMarker(uint64_t marker) {
    appendTraceEntry(EventTraceEntry{EventTraceEntry::Kind::Marker, nullptr, nullptr, marker});
}

void traceEventCall(bool wait, cudaStream_t stream, cudaEvent_t event) {
    appendTraceEntry(
        EventTraceEntry{wait ? EventTraceEntry::Kind::Wait : EventTraceEntry::Kind::Record, stream, event, 0});
}

}  // namespace VexaEmulation
