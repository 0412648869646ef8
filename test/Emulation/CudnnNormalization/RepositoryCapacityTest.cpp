// The normalisation primitives' process-wide selection caches: their capacities and LRU eviction.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;

namespace {

// Both template arguments must name the same cache: it is filled through Repository, but cleared
// and counted through Primitive.
template <typename Repository, typename Primitive>
void expectCapacity(size_t capacity) {
    Primitive::clearSelectionCache();
    auto &cache = Repository::repository().cache;
    int runs = 0;
    // The callback runs only when a key is not cached, so runs counts the misses.
    auto select = [&] {
        ++runs;
        return CudnnFrontendPlanSelection(0, {}, 0, {});
    };
    // The inclusive bound inserts one key too many: for 1024 these are key0 to key1024, giving
    // 1025 runs and pushing out key0.
    for (size_t i = 0; i <= capacity; ++i) cache.getOrSelect("key" + std::to_string(i), select);
    EXPECT_EQ(Primitive::cachedSelectionCount(), capacity);
    cache.getOrSelect("key" + std::to_string(capacity), select);  // the newest is still there
    EXPECT_EQ(runs, static_cast<int>(capacity + 1));
    cache.getOrSelect("key0", select);  // the least recently used was evicted
    EXPECT_EQ(runs, static_cast<int>(capacity + 2));
    // The cache outlives this test, so the dummy selections must not stay behind.
    Primitive::clearSelectionCache();
    EXPECT_EQ(Primitive::cachedSelectionCount(), 0u);
}

TEST(NormalizationSelectionCaches, HoldTheirCapacityAndEvictTheLeastRecentlyUsed) {
    expectCapacity<LayerNormPlanRepository, CudnnLayerNorm>(1024);
    expectCapacity<RmsNormPlanRepository, CudnnRmsNorm>(2048);
}

}  // namespace
