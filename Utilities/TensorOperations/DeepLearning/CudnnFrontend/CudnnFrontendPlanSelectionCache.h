// A least-recently-used cache of plan selections with single-flight selection: when several threads
// ask for the same new key, one of them (the leader) selects and the others wait for its result or
// its exception.
#pragma once

#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"
#include "Utilities/WorkQueue/LruCacheThreadSafe.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace VexaImplementation {

template <typename Key, typename Hash = std::hash<Key>, typename Equal = std::equal_to<Key>>
class CudnnFrontendPlanSelectionCache {
public:
    using Selector = std::function<CudnnFrontendPlanSelection()>;

    explicit CudnnFrontendPlanSelectionCache(size_t capacity) : selections(capacity) {}
    ~CudnnFrontendPlanSelectionCache() {
        // The in-flight table goes first, then the LRU.
        std::lock_guard lock(inFlightMutex);
        inFlight.clear();
    }

    /// The cached selection of `key`, or the one `selector` makes (run by one thread per key at a
    /// time, without any cache lock held). A selector's exception reaches every waiter; failures are
    /// not cached.
    CudnnFrontendPlanSelection getOrSelect(const Key &key, const Selector &selector) {
        if (auto found = selections.get(key)) {
            hits.fetch_add(1);
            return *found;
        }
        std::shared_ptr<InFlight> entry;
        {
            std::unique_lock lock(inFlightMutex);
            if (auto found = selections.get(key)) {
                hits.fetch_add(1);
                return *found;
            }
            if (auto running = inFlight.find(key); running != inFlight.end()) {
                std::shared_ptr<InFlight> joined = running->second;
                hits.fetch_add(1);
                lock.unlock();
                return waitFor(*joined);
            }
            entry = std::make_shared<InFlight>();
            entry->generation = generation;
            inFlight.emplace(key, entry);
            misses.fetch_add(1);
        }
        std::optional<CudnnFrontendPlanSelection> result;
        std::exception_ptr error;
        try {
            result.emplace(selector());
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(inFlightMutex);
            auto slot = inFlight.find(key);
            if (slot != inFlight.end() && slot->second == entry) {
                if (result && entry->generation == generation) selections.put(key, *result);
                inFlight.erase(slot);
            }
        }
        {
            std::lock_guard lock(entry->mutex);
            entry->result = result;
            entry->error = error;
            entry->done = true;
        }
        entry->finished.notify_all();
        if (error) std::rethrow_exception(error);
        if (!result) throw std::runtime_error("cuDNN Frontend selection single-flight completed without a result.");
        return *result;
    }

    /// Empties the cache; selections in flight still reach their waiters but are not stored.
    void clear() {
        std::lock_guard lock(inFlightMutex);
        generation += 1;
        selections.clear();
        inFlight.clear();
    }

    size_t cachedSelectionCount() { return selections.size(); }
    uint64_t hitCount() const { return hits.load(); }
    uint64_t missCount() const { return misses.load(); }

private:
    struct InFlight {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        uint64_t generation = 0;
        std::optional<CudnnFrontendPlanSelection> result;
        std::exception_ptr error;
    };

    static CudnnFrontendPlanSelection waitFor(InFlight &entry) {
        std::unique_lock lock(entry.mutex);
        entry.finished.wait(lock, [&] { return entry.done; });
        if (entry.error) std::rethrow_exception(entry.error);
        if (!entry.result) throw std::runtime_error("cuDNN Frontend selection single-flight completed without a result.");
        return *entry.result;
    }

    LruCacheThreadSafe<Key, CudnnFrontendPlanSelection, Hash, Equal> selections;
    std::mutex inFlightMutex;
    std::unordered_map<Key, std::shared_ptr<InFlight>, Hash, Equal> inFlight;
    uint64_t generation = 0;
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
};

class Stream;

/// Selects a plan for a normalisation graph (`operationWord` "LayerNorm", "RMSNorm", ...;
/// `direction` "forward" or "backward"): the primary heuristic's plans in order, the first that
/// builds and replays exactly wins; fallback engines are never used.
CudnnFrontendPlanSelection selectCudnnFrontendNormalizationPlan(const CudnnFrontendGraphFactory &graphFactory,
                                                                Stream &stream, std::string_view operationWord,
                                                                std::string_view direction);

}  // namespace VexaImplementation
