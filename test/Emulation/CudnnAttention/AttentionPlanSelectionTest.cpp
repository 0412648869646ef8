// Attention plan selection: the bounded shortlist, the synthetic autotuning buffers and their
// geometry, and the process-wide repository (one selection per key, failures not cached, clears).
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionAutotuneBuffers.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnScaledDotProductAttention.h"

#include <VexaEmulation/TestHooks.h>

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <string>

using namespace VexaImplementation;
using namespace VexaImplementation::AttentionAutotune;
using U = CudnnAttentionUids;

namespace {

// Returns the text of the exception that `call` throws, so a test can compare the whole message.
// Only `Exception` and types derived from it are caught; another type passes through and fails the
// test by itself. A call that returns normally gives "no exception", which matches none of the
// expected messages.
template <typename Exception, typename Call>
std::string messageOf(Call call) {
    try {
        call();
    } catch (const Exception &error) {
        return error.what();
    }
    return "no exception";
}

// Q, K, V and O all share one FP16 spec, so the default is a self-attention shape with equal query
// and key lengths. Tests change single fields of the result to reach other cases.
CudnnAttentionDescriptor dense(int64_t b = 2, int64_t h = 2, int64_t s = 8, int64_t d = 16) {
    CudnnAttentionDescriptor descriptor;
    descriptor.q = AttentionTensorSpec::bhsd(b, h, s, d, DataType::FP16);
    descriptor.k = descriptor.v = descriptor.o = descriptor.q;
    return descriptor;
}

// Collects only the keys of the variant pack. Comparing the full set makes an extra binding fail a
// test just as a missing one does.
std::set<int64_t> uidsOf(const AutotuneBuffers &buffers) {
    std::set<int64_t> uids;
    for (const auto &[uid, pointer] : buffers.variantPack) uids.insert(uid);
    return uids;
}

// Reads `count` INT32 values back from the buffer bound to `uid`; `at` throws if the uid isn't
// bound. The copy isn't issued on the stream that fills the buffers, so the caller must
// synchronize that stream first.
std::vector<int32_t> download(const AutotuneBuffers &buffers, int64_t uid, size_t count) {
    std::vector<int32_t> values(count);
    EXPECT_EQ(cudaMemcpy(values.data(), buffers.variantPack.at(uid), count * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return values;
}

}  // namespace

// The limit counts plans that built, not candidates tried. With 0, 3 and 5 failing, indices 0 to
// 18 are 19 attempts less 3 failures, which gives 16. With five candidates and one failure the
// list simply runs out at 4 plans.
TEST(AttentionShortlist, BuildsAtMostSixteenInHeuristicOrder) {
    struct Case {
        const char *what;
        int64_t candidates;
        std::set<int64_t> failing;
        int64_t expectedBuilt, expectedLastVisited;
    };
    const std::vector<Case> cases = {
        {"forty buildable", 40, {}, 16, 15},
        {"failures are skipped, not counted", 40, {0, 3, 5}, 16, 18},
        {"fewer than the limit", 5, {1}, 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int64_t> visited;
        // The first callback builds a candidate and reports failure by returning a message,
        // success by returning nullopt. The second gives the workspace of a candidate by its
        // index.
        const CudnnAttentionShortlist shortlist = buildCudnnAttentionShortlist(
            c.candidates,
            [&](int64_t index) -> std::optional<std::string> {
                visited.push_back(index);
                if (c.failing.count(index)) return "engine " + std::to_string(index) + " failed";
                return std::nullopt;
            },
            [](int64_t index) { return index * 100; }, "SDPA forward");
        EXPECT_EQ(shortlist.builtCount, c.expectedBuilt);
        // The last index visited shows that building stops at the sixteenth success instead of
        // going on through all 40.
        EXPECT_EQ(visited.back(), c.expectedLastVisited);
        // The workspace grows with the index and the last candidate visited builds in each case,
        // so it sets the maximum: 1500, 1800 and 400 bytes.
        EXPECT_EQ(shortlist.largestWorkspaceBytes, static_cast<uint64_t>(c.expectedLastVisited * 100));
    }
}

TEST(AttentionShortlist, RefusesEmptyShortlistsAndNegativeWorkspaces) {
    auto workspace = [](int64_t) { return int64_t{0}; };
    // All three candidates fail with their own text, and the error quotes the last one, index 2.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  buildCudnnAttentionShortlist(
                      3, [](int64_t i) -> std::optional<std::string> { return "boom " + std::to_string(i); }, workspace,
                      "SDPA backward");
              }),
              "cuDNN Frontend SDPA backward produced no buildable Mode-B heuristic execution plan; Vexa attention does not "
              "permit fallback engines. Last build failure: boom 2");
    // An engaged optional is a failure even when its text is empty; the error then drops the "Last
    // build failure" clause.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  buildCudnnAttentionShortlist(
                      2, [](int64_t) -> std::optional<std::string> { return std::string(); }, workspace, "SDPA forward");
              }),
              "cuDNN Frontend SDPA forward produced no buildable Mode-B heuristic execution plan; Vexa attention does not "
              "permit fallback engines.");
    // Both candidates build here, so the refusal comes from the size of -1 alone. The reported
    // maximum is unsigned, where a negative size would turn into a huge one.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  buildCudnnAttentionShortlist(
                      2, [](int64_t) -> std::optional<std::string> { return std::nullopt; }, [](int64_t) { return int64_t{-1}; },
                      "SDPA forward");
              }),
              "cuDNN Frontend SDPA forward built a Mode-B candidate but returned a negative workspace requirement.");
}

TEST(AttentionAutotuneGeometry, SpansLengthsAndOffsets) {
    AttentionTensorSpec broadcast = AttentionTensorSpec::bhsd(2, 5, 3, 4, DataType::FP16);
    // The packed strides are 60, 12, 4 and 1. The span is 1 plus (size - 1) x stride for each
    // axis: 1 + 60 + 4 x 0 + 2 x 4 + 3 x 1 = 72 elements.
    broadcast.strides[1] = 0;  // an axis of 5 with stride 0 spans like an axis of 1
    EXPECT_EQ(storageElementsForSpec(broadcast, "bias"), 1u + 60u + 0u + 8u + 3u);
    AttentionTensorSpec packed = AttentionTensorSpec::bshd(3, 2, 4, 8, DataType::FP16);
    packed.ragged = true;
    packed.packedTokenCapacity = 10;
    // A ragged tensor is sized by its token capacity, not by B x S: 10 tokens x 2 heads x 8 = 160
    // elements, where the dense shape would take 192.
    EXPECT_EQ(storageElementsForSpec(packed, "q"), 10u * 2u * 8u);

    // Ragged capacity 10 over B = 3, S = 4 is spread evenly; Hq x Dqk = 64 elements per token.
    AttentionTensorSpec ragged = AttentionTensorSpec::bshd(3, 4, 4, 16, DataType::FP16);
    ragged.ragged = true;
    ragged.packedTokenCapacity = 10;
    // 10 tokens over 3 entries are 3 each with 1 left over, and the first entry takes it.
    EXPECT_EQ(representativeSequenceLengths(ragged, "query"), (std::vector<int32_t>{4, 3, 3}));
    // Offsets are a running sum with the total at the end, so B lengths give B + 1 entries: 4 x 64
    // = 256, then + 192 = 448, then + 192 = 640.
    EXPECT_EQ(elementOffsets({4, 3, 3}, 64), (std::vector<int32_t>{0, 256, 448, 640}));
    // No capacity, or one above B x S, means B x S tokens.
    for (int64_t capacity : {0, 100}) {
        ragged.packedTokenCapacity = capacity;
        EXPECT_EQ(representativeSequenceLengths(ragged, "query"), (std::vector<int32_t>{4, 4, 4}));
    }
    // A negative capacity is rejected as an invalid argument, unlike 0, which means no capacity
    // was given.
    ragged.packedTokenCapacity = -1;
    EXPECT_THROW(representativeSequenceLengths(ragged, "query"), std::invalid_argument);

    // The first length alone reaches 2^20 x 2^11 = 2^31, one more than INT32 can hold.
    EXPECT_EQ(messageOf<std::runtime_error>([] { elementOffsets({1 << 20, 1 << 10}, 2048); }),
              "cuDNN attention autotune ragged element offset exceeds INT32.");
    EXPECT_EQ(messageOf<std::runtime_error>([] { elementOffsets({3}, 0); }),
              "cuDNN attention autotune elements-per-token must be positive.");
    // 2^40 x 2^30 = 2^70 doesn't fit in 64 bits; the label passed in ends up in the message.
    EXPECT_EQ(messageOf<std::runtime_error>([] { checkedMul(uint64_t{1} << 40, uint64_t{1} << 30, "stats"); }),
              "cuDNN attention autotune buffer size overflow for stats.");
    AttentionTensorSpec huge = AttentionTensorSpec::bhsd(2, 2, 2, 2, DataType::FP16);
    // Each axis of size 2 adds its stride once. Two strides of 2^63 - 1 plus the first element
    // come to 2^64 - 1, which still fits in uint64, so it takes the third to overflow.
    huge.strides[0] = std::numeric_limits<int64_t>::max();
    huge.strides[1] = std::numeric_limits<int64_t>::max();
    huge.strides[2] = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(messageOf<std::runtime_error>([&] { storageElementsForSpec(huge, "k"); }),
              "cuDNN attention autotune buffer span overflow for k.");
    EXPECT_EQ(messageOf<std::runtime_error>([] { representativeSequenceLengths(AttentionTensorSpec(), "key/value"); }),
              "cuDNN attention autotune sequence tensor must be rank 4 for key/value.");
}

TEST(AttentionAutotuneBuffers, BindExactlyTheGraphsUids) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    Stream stream(0);
    CudnnAttentionDescriptor d = dense();
    EXPECT_EQ(uidsOf(makeAutotuneBuffers(d, false, stream)), (std::set<int64_t>{U::q, U::k, U::v, U::o}));
    EXPECT_EQ(makeAutotuneBuffers(d, false, stream).tensors.size(), 4u);
    // The backward pass keeps the four forward tensors and adds the stats, the incoming dO and the
    // three gradients.
    EXPECT_EQ(uidsOf(makeAutotuneBuffers(d, true, stream)),
              (std::set<int64_t>{U::q, U::k, U::v, U::o, U::stats, U::dO, U::dQ, U::dK, U::dV}));

    // Each option adds its own uids: the bias one, the padding mask two sequence lengths, and
    // dropout without Philox a mask and a scale. In the backward set the bias also brings its
    // gradient, dBias.
    d.useScoreBias = d.usePaddingMask = true;
    d.dropoutProbability = 0.1f;
    d.usePhiloxDropout = false;
    EXPECT_EQ(uidsOf(makeAutotuneBuffers(d, false, stream)),
              (std::set<int64_t>{U::q, U::k, U::v, U::o, U::bias, U::seqLenQ, U::seqLenKv, U::dropoutMask, U::dropoutScale}));
    // The backward pass has no mask dropout at all.
    EXPECT_EQ(uidsOf(makeAutotuneBuffers(d, true, stream)),
              (std::set<int64_t>{U::q, U::k, U::v, U::o, U::stats, U::bias, U::dBias, U::dO, U::dQ, U::dK, U::dV, U::seqLenQ,
                                 U::seqLenKv}));

    // Ragged queries, dense keys: the forward binds the query offsets; the backward all of q, k, v and
    // o, the dense side's uniform.
    CudnnAttentionDescriptor r = dense(3, 4, 4, 16);
    // Only Q becomes ragged; K, V and O keep the dense layout. One token holds 4 heads x 16 = 64
    // elements, the factor behind all the offsets below.
    r.q = AttentionTensorSpec::bshd(3, 4, 4, 16, DataType::FP16);
    r.q.ragged = true;
    r.q.packedTokenCapacity = 10;
    r.usePaddingMask = true;
    const AutotuneBuffers forward = makeAutotuneBuffers(r, false, stream);
    const AutotuneBuffers backward = makeAutotuneBuffers(r, true, stream);
    // The metadata uploads are ordered on `stream`; the downloads below are not.
    stream.synchronize();
    EXPECT_EQ(uidsOf(forward), (std::set<int64_t>{U::q, U::k, U::v, U::o, U::seqLenQ, U::seqLenKv, U::raggedOffsetQ}));
    EXPECT_EQ(download(forward, U::raggedOffsetQ, 4), (std::vector<int32_t>{0, 256, 448, 640}));
    EXPECT_EQ(download(forward, U::seqLenQ, 3), (std::vector<int32_t>{4, 3, 3}));
    // Dense keys have 4 tokens in every entry, so their offsets rise by a steady 4 x 64 = 256.
    EXPECT_EQ(download(backward, U::raggedOffsetK, 4), (std::vector<int32_t>{0, 256, 512, 768}));
    // O has one row per query token, so its offsets follow the ragged query lengths although its
    // own spec is dense.
    EXPECT_EQ(download(backward, U::raggedOffsetO, 4), (std::vector<int32_t>{0, 256, 448, 640}));
}

// The repository is one instance for the whole process, so selections and engine faults would
// carry over between tests. Both are cleared before each test, and the faults again afterwards.
// Tests compare the hit and miss counters as differences from a starting value.
class AttentionRepository : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        VexaEmulation::clearFrontendEngineFaults();
        sdpa.clearSelectionCache();
    }
    void TearDown() override { VexaEmulation::clearFrontendEngineFaults(); }
    CudnnScaledDotProductAttention &sdpa = CudnnScaledDotProductAttention::instance();
};

TEST_F(AttentionRepository, SelectsOncePerKeyAndPassAndAnswersLaterRequestsFromTheCache) {
    CudnnAttentionDescriptor d = dense();
    d.generateStats = true;
    const uint64_t misses = sdpa.selectionCacheMissCount(), hits = sdpa.selectionCacheHitCount();
    // Two threads ask for the same key at once. Whichever comes first, exactly one request may
    // count as a miss and the other must be a hit with the same size.
    auto first = std::async(std::launch::async, [&] { return sdpa.forwardWorkspaceSizeInBytes(d, 0); });
    auto second = std::async(std::launch::async, [&] { return sdpa.forwardWorkspaceSizeInBytes(d, 0); });
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(sdpa.selectionCacheMissCount() - misses, 1u);
    EXPECT_EQ(sdpa.selectionCacheHitCount() - hits, 1u);
    // The backward pass has its own selection, so this is a second miss; the forward warm-up after
    // it is a second hit.
    sdpa.warmBackward(d, 0);
    sdpa.warmForward(d, 0);
    EXPECT_EQ(sdpa.selectionCacheMissCount() - misses, 2u);
    EXPECT_EQ(sdpa.selectionCacheHitCount() - hits, 2u);
    EXPECT_EQ(sdpa.cachedSelectionCount(), 2u);

    // A selection is a replay token of the fastest plan, never a structured engine choice.
    const CudnnFrontendPlanSelection selection = AttentionPlanRepository::repository().selectForward(d, 0);
    EXPECT_EQ(selection.engineId(), -1);
    EXPECT_TRUE(selection.hasReplayToken());

    // Clearing drops the selections but leaves the miss counter running, so the same forward
    // request becomes the third miss.
    sdpa.clearSelectionCache();
    EXPECT_EQ(sdpa.cachedSelectionCount(), 0u);
    sdpa.warmForward(d, 0);
    EXPECT_EQ(sdpa.selectionCacheMissCount() - misses, 3u);
}

TEST_F(AttentionRepository, TheWinnerIsAHeuristicPlanAndItsWorkspaceIsReported) {
    // The second heuristic proposes engines 9 (4352 bytes of workspace) and 0 (none).
    const CudnnAttentionDescriptor d = dense();
    // With engine 0 unable to build, engine 9 is the only candidate left and its 4352 bytes must
    // be reported.
    VexaEmulation::setFrontendEngineFault(0, VexaEmulation::FrontendEngineFault::FailsToBuild);
    EXPECT_EQ(sdpa.forwardWorkspaceSizeInBytes(d, 0), 4352u);
    // Without this clear, the next request has the same key and would be answered with 4352 from
    // the cache, whatever the faults say.
    sdpa.clearSelectionCache();
    VexaEmulation::clearFrontendEngineFaults();
    VexaEmulation::setFrontendEngineFault(9, VexaEmulation::FrontendEngineFault::FailsToBuild);
    EXPECT_EQ(sdpa.forwardWorkspaceSizeInBytes(d, 0), 0u);
}

TEST_F(AttentionRepository, AFailedSelectionIsNotCachedAndTheRetrySelectsAgain) {
    const CudnnAttentionDescriptor d = dense();
    // Failing both proposed engines leaves the shortlist empty, so the selection throws.
    VexaEmulation::setFrontendEngineFault(0, VexaEmulation::FrontendEngineFault::FailsToBuild);
    VexaEmulation::setFrontendEngineFault(9, VexaEmulation::FrontendEngineFault::FailsToBuild);
    const uint64_t misses = sdpa.selectionCacheMissCount();
    EXPECT_EQ(messageOf<std::runtime_error>([&] { sdpa.warmForward(d, 0); }),
              "cuDNN Frontend SDPA forward produced no buildable Mode-B heuristic execution plan; Vexa attention does not "
              "permit fallback engines. Last build failure: Engine 0 failed to build its plan.");
    EXPECT_EQ(sdpa.cachedSelectionCount(), 0u);
    VexaEmulation::clearFrontendEngineFaults();
    EXPECT_NO_THROW(sdpa.warmForward(d, 0));
    // The failed attempt counts as a miss too, so the retry brings the difference to 2 while only
    // one selection is cached.
    EXPECT_EQ(sdpa.selectionCacheMissCount() - misses, 2u);
    EXPECT_EQ(sdpa.cachedSelectionCount(), 1u);
}

TEST_F(AttentionRepository, StreamlessSelectionsValidateFirst) {
    CudnnAttentionDescriptor d = dense();
    // A batch size of zero in K makes the descriptor invalid. The request must throw before a
    // selection is stored.
    d.k.dims[0] = 0;
    EXPECT_THROW(sdpa.warmForward(d, 0), std::invalid_argument);
    EXPECT_EQ(sdpa.cachedSelectionCount(), 0u);
}
