// A mutex-protected least-recently-used map with hit and miss counters, for selection and
// compilation caches shared between threads.
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace VexaImplementation {

/// Holds at most `capacity` entries; the most recently used is at the front of the recency list and
/// eviction takes entries from the back. Every operation takes the cache's mutex; a missing value is
/// built by the caller outside it. Values are returned by copy (caches usually hold shared_ptrs).
template <typename Key, typename Value, typename Hash = std::hash<Key>, typename KeyEqual = std::equal_to<Key>>
class LruCacheThreadSafe {
   public:
    /// `capacity` must be at least 1; the hash table is sized for it up front.
    explicit LruCacheThreadSafe(size_t capacity) : capacity(capacity) {
        VEXA_CHECK(capacity > 0);
        positions.reserve(capacity);
    }
    LruCacheThreadSafe(const LruCacheThreadSafe &) = delete;
    LruCacheThreadSafe &operator=(const LruCacheThreadSafe &) = delete;

    /// The value of `key`, made the most recent, counting a hit; or nothing, counting a miss.
    std::optional<Value> get(const Key &key) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = positions.find(key);
        if (found == positions.end()) {
            misses.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        hits.fetch_add(1, std::memory_order_relaxed);
        entries.splice(entries.begin(), entries, found->second);
        return found->second->second;
    }

    /// Inserts or replaces the value of `key` as the most recent entry, then evicts the least recent
    /// entries while the size exceeds the capacity.
    void put(const Key &key, Value value) {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto found = positions.find(key); found != positions.end()) {
            found->second->second = std::move(value);
            entries.splice(entries.begin(), entries, found->second);
            return;
        }
        entries.emplace_front(key, std::move(value));
        try {
            positions.emplace(entries.front().first, entries.begin());
        } catch (...) {
            entries.pop_front();
            throw;
        }
        while (entries.size() > capacity) {
            positions.erase(entries.back().first);
            entries.pop_back();
        }
    }

    /// Removes `key`; returns whether it was present.
    bool erase(const Key &key) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = positions.find(key);
        if (found == positions.end())
            return false;
        entries.erase(found->second);
        positions.erase(found);
        return true;
    }

    /// Empties the cache; the counters are kept.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        positions.clear();
        entries.clear();
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.size();
    }
    size_t getCapacity() const { return capacity; }

    uint64_t getHitCount() const { return hits.load(std::memory_order_relaxed); }
    uint64_t getMissCount() const { return misses.load(std::memory_order_relaxed); }
    void resetCounters() {
        hits.store(0, std::memory_order_relaxed);
        misses.store(0, std::memory_order_relaxed);
    }

   private:
    using Entries = std::list<std::pair<Key, Value>>;

    std::mutex mutex;
    const size_t capacity;
    Entries entries;
    std::unordered_map<Key, typename Entries::iterator, Hash, KeyEqual> positions;
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
};

}  // namespace VexaImplementation
