/*
 * Checks a bounded cache through its public calls: which key is dropped when it is full, how
 * lookups are counted, and what threads sharing it may rely on. The first two tests run on one
 * thread, so each eviction is predictable. The last has threads race, so it checks only what holds
 * in any interleaving.
 */
#include "Utilities/WorkQueue/LruCacheThreadSafe.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace VexaImplementation;
using namespace VexaTest;

TEST(LruCacheThreadSafe, EvictsTheLeastRecentlyUsed) {
    LruCacheThreadSafe<std::string, int> cache(2);
    EXPECT_EQ(cache.getCapacity(), 2u);
    cache.put("a", 1);
    cache.put("b", 2);
    EXPECT_EQ(cache.get("a"), 1);  // a is now the most recent
    cache.put("c", 3);             // evicts b
    EXPECT_EQ(cache.get("b"), std::nullopt);
    // Reading c before a leaves c the older entry, so the later loss of a shows that replacing a
    // value renews its key.
    EXPECT_EQ(cache.get("c"), 3);
    EXPECT_EQ(cache.get("a"), 1);
    EXPECT_EQ(cache.size(), 2u);

    cache.put("c", 30);  // replacing makes c the most recent
    cache.put("d", 4);   // evicts a
    EXPECT_EQ(cache.get("a"), std::nullopt);
    EXPECT_EQ(cache.get("c"), 30);
    EXPECT_EQ(cache.size(), 2u);

    // Hits are a, c, a, c and misses are b, a; puts count as neither.
    EXPECT_EQ(cache.getHitCount(), 4u);
    EXPECT_EQ(cache.getMissCount(), 2u);
    cache.resetCounters();
    EXPECT_EQ(cache.getHitCount(), 0u);
    EXPECT_EQ(cache.getMissCount(), 0u);

    EXPECT_TRUE(cache.erase("d"));
    EXPECT_FALSE(cache.erase("d"));
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.get("c"), std::nullopt);
    EXPECT_TRUE(isFailedCheck(thrownText([] { LruCacheThreadSafe<int, int> empty(0); }), "capacity > 0"));
}

TEST(LruCacheThreadSafe, ValuesSurviveEvictionThroughSharedOwnership) {
    LruCacheThreadSafe<int, std::shared_ptr<std::string>> cache(1);
    cache.put(1, std::make_shared<std::string>("one"));
    // This copy of the pointer keeps the string alive once key 1 is evicted.
    const std::shared_ptr<std::string> held = *cache.get(1);
    cache.put(2, std::make_shared<std::string>("two"));
    EXPECT_EQ(cache.get(1), std::nullopt);
    EXPECT_EQ(*held, "one");
}

TEST(LruCacheThreadSafe, ConcurrentUseKeepsTheBoundAndTheCounts) {
    LruCacheThreadSafe<int, int> cache(16);
    constexpr int numThreads = 4;
    constexpr int perThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < numThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // 7 and 40 share no factor, so each thread cycles through all 40 keys, more than
                // the 16 that fit.
                const int key = (i * 7 + t) % 40;
                if (const std::optional<int> value = cache.get(key))
                    EXPECT_EQ(*value, key * 10);
                else
                    cache.put(key, key * 10);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_LE(cache.size(), 16u);
    // Each pass calls get once, so the sum is 4 * 2000 = 8000 however the threads interleave.
    EXPECT_EQ(cache.getHitCount() + cache.getMissCount(), (uint64_t)numThreads * perThread);
}
