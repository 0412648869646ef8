// The plan-selection cache (single flight, failures not cached, clears during a selection, LRU
// eviction) and the normalisation selector over the emulated engines (the first exactly replayable
// primary-heuristic plan wins, no fallback).
#include "../CudnnFrontend/FrontendTestSupport.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelectionCache.h"

#include <VexaEmulation/TestHooks.h>

#include <atomic>
#include <future>
#include <thread>

using namespace VexaImplementation;
namespace fe = cudnn_frontend;

namespace {

using Cache = CudnnFrontendPlanSelectionCache<std::string>;

// Exercises a cache that runs a plan selection on a miss, and the selector that picks a
// normalisation plan. The concurrent cache tests hold a leader thread inside a gated selector, let
// a second thread join the same key, then open the gate and compare results and counters. Engine
// ids act as markers: an answer carrying an unexpected id shows which selector ran. The selector
// tests inject build faults per engine and watch the choice move on or end in an error. Those
// faults outlive a single call, so the fixture clears them around each test.
CudnnFrontendPlanSelection selectionWithEngine(int64_t engine) { return CudnnFrontendPlanSelection(engine, {}, 0, {}); }

/// A selector that blocks until released, counting its runs.
struct GatedSelector {
    // The promise is one-shot, so a GatedSelector serves a single release. The shared future lets
    // more than one thread wait on the same gate, should the cache wrongly run the selector twice.
    std::promise<void> release;
    std::shared_future<void> gate{release.get_future().share()};
    std::atomic<int> runs{0};
    std::atomic<bool> fail{false};
    CudnnFrontendPlanSelection operator()() {
        // Counted before blocking, so a test that sees runs leave 0 knows the leader is inside the
        // selector and its selection is still in flight.
        runs += 1;
        gate.wait();
        if (fail) throw std::runtime_error("selection failed");
        return selectionWithEngine(7);
    }
};

/// Waits until the cache counts `lookups` hits and misses together (the waiter has joined).
void waitForLookups(Cache &cache, uint64_t lookups) {
    while (cache.hitCount() + cache.missCount() < lookups) std::this_thread::yield();
}

TEST(CudnnFrontendPlanSelectionCache, ConcurrentRequestsForANewKeyRunOneSelection) {
    Cache cache(4);
    GatedSelector selector;
    // std::ref is needed because the promise and atomics make the selector non-copyable, and
    // because the test must observe the same counter and gate that the cache uses.
    auto leader = std::async(std::launch::async, [&] { return cache.getOrSelect("k", std::ref(selector)); });
    while (selector.runs == 0) std::this_thread::yield();
    auto waiter = std::async(std::launch::async, [&] { return cache.getOrSelect("k", std::ref(selector)); });
    // The leader's miss and the waiter's hit add up to 2. Releasing the gate earlier could let the
    // selection finish before the waiter arrives, and the test would then check an ordinary hit
    // instead of a join.
    waitForLookups(cache, 2);
    selector.release.set_value();
    EXPECT_EQ(leader.get().engineId(), 7);
    EXPECT_EQ(waiter.get().engineId(), 7);
    EXPECT_EQ(selector.runs, 1);
    EXPECT_EQ(cache.missCount(), 1u);
    EXPECT_EQ(cache.hitCount(), 1u);
    EXPECT_EQ(cache.cachedSelectionCount(), 1u);
    // The selector offered here would answer 99, so getting 7 proves that the stored selection was
    // returned without running it.
    EXPECT_EQ(cache.getOrSelect("k", [] { return selectionWithEngine(99); }).engineId(), 7);  // a hit
}

TEST(CudnnFrontendPlanSelectionCache, AFailedSelectionReachesEveryWaiterAndIsNotCached) {
    Cache cache(4);
    GatedSelector selector;
    // Set before the leader starts; the selector reads it only after the gate opens, so the
    // failure happens while the waiter is already attached.
    selector.fail = true;
    auto leader = std::async(std::launch::async, [&] { return cache.getOrSelect("k", std::ref(selector)); });
    while (selector.runs == 0) std::this_thread::yield();
    auto waiter = std::async(std::launch::async, [&] { return cache.getOrSelect("k", std::ref(selector)); });
    waitForLookups(cache, 2);
    selector.release.set_value();
    EXPECT_THROW(leader.get(), std::runtime_error);
    EXPECT_THROW(waiter.get(), std::runtime_error);
    EXPECT_EQ(cache.cachedSelectionCount(), 0u);
    int runs = 0;
    // The key is asked for again after the failure. A cached exception would throw here and leave
    // runs at 0; a fresh selection returns 3 and counts one run.
    EXPECT_EQ(cache.getOrSelect("k", [&] { ++runs; return selectionWithEngine(3); }).engineId(), 3);
    EXPECT_EQ(runs, 1);
}

TEST(CudnnFrontendPlanSelectionCache, AClearDuringASelectionStillAnswersWaitersButStoresNothing) {
    Cache cache(4);
    GatedSelector selector;
    auto leader = std::async(std::launch::async, [&] { return cache.getOrSelect("k", std::ref(selector)); });
    while (selector.runs == 0) std::this_thread::yield();
    auto waiter = std::async(std::launch::async, [&] { return cache.getOrSelect("k", std::ref(selector)); });
    waitForLookups(cache, 2);
    // The clear has to fall between the waiter joining and the release. Both threads still get
    // engine 7, but the finished selection must not enter the cache that was emptied meanwhile,
    // hence the count of 0 below.
    cache.clear();
    selector.release.set_value();
    EXPECT_EQ(leader.get().engineId(), 7);
    EXPECT_EQ(waiter.get().engineId(), 7);
    EXPECT_EQ(cache.cachedSelectionCount(), 0u);
}

TEST(CudnnFrontendPlanSelectionCache, EvictsTheLeastRecentlyUsedSelection) {
    Cache cache(2);
    int runs = 0;
    // Each returned selector captures runs by reference and engine by value, so one counter
    // tallies the misses of all keys while the selector outlives this call's argument.
    auto select = [&](int64_t engine) {
        return [&runs, engine] {
            ++runs;
            return selectionWithEngine(engine);
        };
    };
    cache.getOrSelect("a", select(1));
    cache.getOrSelect("b", select(2));
    cache.getOrSelect("a", select(1));  // "b" is now the least recently used
    cache.getOrSelect("c", select(3));
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(cache.cachedSelectionCount(), 2u);
    // "a" is checked before "b" on purpose: asking for "b" first would reinsert it into the full
    // cache of two and could evict the entry being checked. The run count stays at 3 for "a" and
    // rises to 4 for the evicted "b".
    cache.getOrSelect("a", select(1));
    EXPECT_EQ(runs, 3);
    cache.getOrSelect("b", select(2));
    EXPECT_EQ(runs, 4);
}

/// A layer-norm forward graph of [4, 32] fp32 rows.
std::shared_ptr<fe::graph::Graph> layerNormGraph() {
    auto graph = std::make_shared<fe::graph::Graph>();
    graph->set_io_data_type(fe::DataType_t::FLOAT).set_compute_data_type(fe::DataType_t::FLOAT);
    auto X = graph->tensor(fe::graph::Tensor_attributes().set_name("x").set_dim({4, 32, 1, 1}).set_uid(10));
    auto S = graph->tensor(fe::graph::Tensor_attributes().set_name("scale").set_dim({1, 32, 1, 1}).set_uid(11));
    auto B = graph->tensor(fe::graph::Tensor_attributes().set_name("bias").set_dim({1, 32, 1, 1}).set_uid(12));
    auto outputs = graph->layernorm(X, S, B,
                                    fe::graph::Layernorm_attributes().set_forward_phase(fe::NormFwdPhase_t::INFERENCE).set_epsilon(graph->tensor(1e-5f)));
    outputs[0]->set_output(true).set_uid(13);
    return graph;
}

class NormalizationSelection : public ::testing::Test {
protected:
    // Cleared before as well as after, so that a fault left by another test cannot change which
    // engine is chosen here.
    void SetUp() override { VexaEmulation::clearFrontendEngineFaults(); }
    void TearDown() override { VexaEmulation::clearFrontendEngineFaults(); }
    Stream stream{0};
};

TEST_F(NormalizationSelection, TakesTheFirstReplayablePrimaryHeuristicPlan) {
    // The graph builder itself is passed, not a graph, so each invocation yields a newly built
    // one.
    const auto first = selectCudnnFrontendNormalizationPlan(&layerNormGraph, stream, "LayerNorm", "forward");
    EXPECT_FALSE(first.hasReplayToken());
    // Its first candidate failing to build, the next one (whose knob needs a token) is chosen.
    VexaEmulation::setFrontendEngineFault(first.engineId(), VexaEmulation::FrontendEngineFault::FailsToBuild);
    const auto second = selectCudnnFrontendNormalizationPlan(&layerNormGraph, stream, "LayerNorm", "forward");
    EXPECT_NE(second.engineId(), first.engineId());
    EXPECT_TRUE(second.hasReplayToken());
}

TEST_F(NormalizationSelection, NoBuildablePlanIsAnErrorWithoutFallback) {
    // With these three engines failing to build, the selector has no acceptable candidate left and
    // must throw instead of taking another engine.
    for (int64_t engine : {0, 4, 9}) VexaEmulation::setFrontendEngineFault(engine, VexaEmulation::FrontendEngineFault::FailsToBuild);
    try {
        selectCudnnFrontendNormalizationPlan(&layerNormGraph, stream, "LayerNorm", "forward");
        ADD_FAILURE();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()),
                  "cuDNN Frontend LayerNorm forward produced no exactly replayable primary-heuristic execution plan; Vexa "
                  "LayerNorm does not permit fallback engines.");
    }
    // This factory hands out the same graph on each call, which breaks the rule that a selection
    // works on a pristine graph. The faults set above are still active, so the different message
    // shows that this check is reported ahead of the missing plan.
    auto shared = layerNormGraph();
    try {
        selectCudnnFrontendNormalizationPlan([&] { return shared; }, stream, "RMSNorm", "backward");
        ADD_FAILURE();
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "cuDNN Frontend RMSNorm selection requires a pristine operation-local graph.");
    }
}

}  // namespace
