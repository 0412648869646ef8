// Call counters and one-shot failure injection of the emulated entry points.
#include "Runtime/EntryPoint.h"

#include <VexaEmulation/TestHooks.h>

#include <map>
#include <mutex>
#include <string>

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

}  // namespace VexaEmulation
