#include "Utilities/Random/FullPeriodRandom.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

using namespace VexaTest;

namespace {

// Draws `cycles` full cycles and reports the first cycle that is not a permutation of 0 .. period - 1.
::testing::AssertionResult drawsPermutations(FullPeriodRandom &random, uint64_t period, int cycles) {
    std::vector<uint32_t> seenInCycle(period, 0);
    for (int cycle = 1; cycle <= cycles; ++cycle)
        for (uint64_t i = 0; i < period; ++i) {
            const uint64_t value = random.nextValue();
            if (value >= period || seenInCycle[value] == static_cast<uint32_t>(cycle))
                return ::testing::AssertionFailure() << "period " << period << " cycle " << cycle << " draw " << i
                                                     << " gave " << value;
            seenInCycle[value] = static_cast<uint32_t>(cycle);
        }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(FullPeriodRandom, Factors) {
    struct Case {
        uint64_t n;
        std::vector<uint64_t> factors, nonFactors;
    };
    const std::vector<Case> cases = {
        {12, {4, 3}, {5, 7, 11}},
        {30, {2, 3, 5}, {7, 11, 13, 17, 19, 23, 29}},
        {9, {3}, {2, 5, 7}},
        {15, {3, 5}, {2, 7, 11, 13}},
        {2, {2}, {}},
        {1, {}, {2}},
        {54, {2, 3}, {5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53}},
        {64, {4}, {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61}},
        {13, {13}, {2, 3, 5, 7, 11}},
    };
    std::vector<uint64_t> factors = {99}, nonFactors = {99};
    for (const Case &c : cases) {
        FullPeriodRandom::getFactors(c.n, factors, nonFactors);
        EXPECT_EQ(factors, c.factors) << c.n;
        EXPECT_EQ(nonFactors, c.nonFactors) << c.n;
    }
    // Above 2^32 (where a squared candidate would wrap) and with large prime factors.
    const uint64_t p = 4294967311ull;  // a prime just above 2^32
    FullPeriodRandom::getFactors(p * 3, factors, nonFactors);
    EXPECT_EQ(factors, (std::vector<uint64_t>{3, p}));
    FullPeriodRandom::getFactors(65537 * p, factors, nonFactors);
    EXPECT_EQ(factors, (std::vector<uint64_t>{65537, p}));
    FullPeriodRandom::getFactors(4ull * 65537 * 65537, factors, nonFactors);
    EXPECT_EQ(factors, (std::vector<uint64_t>{4, 65537}));
    EXPECT_EQ(nonFactors.front(), 3u);
    EXPECT_LE(nonFactors.back(), FullPeriodRandom::SIEVE_LIMIT);
}

TEST(FullPeriodRandom, SmallPeriodsAndParameters) {
    EXPECT_TRUE(isFailedCheck(thrownText([] { FullPeriodRandom(0, false); }), "period != 0"));
    FullPeriodRandom one(1, false);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(one.nextValue(), 0u);
    for (uint64_t period = 2; period <= 18; ++period)
        for (uint64_t seed : {0ull, 1ull, 12345ull, ~0ull}) {
            FullPeriodRandom random(period, false);
            random.reseed(seed);
            EXPECT_EQ(random.getImplementationPeriod(), 54u) << period;
            EXPECT_EQ(random.getBaseAMinusOne(), 6u) << period;
            EXPECT_EQ(random.getMaxBaseAMinusOneMultiple(), 7u) << period;
        }
}

TEST(FullPeriodRandom, EveryCycleIsAPermutation) {
    for (uint64_t period = 1; period <= 5000; ++period) {
        FullPeriodRandom random(period, period % 2 == 0);
        ASSERT_TRUE(drawsPermutations(random, period, 2));
    }
    std::mt19937_64 sizes(7);
    for (int i = 0; i < 4; ++i) {
        const uint64_t period = 5000 + sizes() % 10000000;
        FullPeriodRandom random(period, false);
        random.reseed(sizes());
        ASSERT_TRUE(drawsPermutations(random, period, 1));
    }
}

TEST(FullPeriodRandom, SeededSequencesRepeat) {
    for (uint64_t period : {2ull, 97ull, 1000ull, 123457ull}) {
        FullPeriodRandom first(period, false), second(period, true);
        for (int i = 0; i < 17; ++i)
            second.nextValue();  // draws before a reseed do not matter
        first.reseed(42);
        second.reseed(42);
        std::vector<uint64_t> firstCycle;
        bool cyclesDiffer = false;
        for (uint64_t i = 0; i < 3 * period; ++i) {
            const uint64_t value = first.nextValue();
            ASSERT_EQ(value, second.nextValue()) << period << " draw " << i;
            if (i < period)
                firstCycle.push_back(value);
            else if (i < 2 * period && value != firstCycle[i - period])
                cyclesDiffer = true;
        }
        if (period > 2)
            EXPECT_TRUE(cyclesDiffer) << "each cycle draws new parameters";
    }
    FullPeriodRandom bigSeed(50, false);
    bigSeed.reseed(~0ull - 3);
    EXPECT_TRUE(drawsPermutations(bigSeed, 50, 2)) << "a seed above the modulus is reduced by the first step";
}

// Periods whose modulus passes 2^32: the step stays exact, so a cycle still never repeats a value.
TEST(FullPeriodRandom, HugePeriodsStayExact) {
    const uint64_t period = (1ull << 33) + 12345;
    FullPeriodRandom random(period, false);
    random.reseed(9);
    EXPECT_GT(random.getImplementationPeriod(), 1ull << 32);
    std::vector<uint64_t> values;
    for (int i = 0; i < 200000; ++i) {
        values.push_back(random.nextValue());
        ASSERT_LT(values.back(), period);
    }
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
}

namespace {

// How far apart the indices of one batch lie: their standard deviation over that of a uniform
// draw from [0, period), so about 1 for a well-shuffled order and near 0 for a contiguous run.
struct EpochSpread {
    double meanBatchSpread = 0;
    double lowestBatchSpread = 0;
};

template <typename NextValue>
EpochSpread epochSpread(uint64_t period, uint64_t batchSize, NextValue &&nextValue) {
    const double uniformDeviation = double(period) / std::sqrt(12.0);
    EpochSpread spread{0, 1e300};
    const uint64_t batches = period / batchSize;
    for (uint64_t b = 0; b < batches; ++b) {
        double sum = 0, sumOfSquares = 0;
        for (uint64_t i = 0; i < batchSize; ++i) {
            const double value = double(nextValue());
            sum += value;
            sumOfSquares += value * value;
        }
        const double mean = sum / double(batchSize);
        const double variance = std::max(0.0, sumOfSquares / double(batchSize) - mean * mean);
        const double deviation = std::sqrt(variance) / uniformDeviation;
        spread.meanBatchSpread += deviation / double(batches);
        spread.lowestBatchSpread = std::min(spread.lowestBatchSpread, deviation);
    }
    return spread;
}

// The lowest epoch mean and the lowest single batch over `epochs` epochs.
template <typename NextValue>
EpochSpread worstOverEpochs(uint64_t period, uint64_t batchSize, int epochs, NextValue &&nextValue) {
    EpochSpread worst{1e300, 1e300};
    for (int epoch = 0; epoch < epochs; ++epoch) {
        const EpochSpread spread = epochSpread(period, batchSize, nextValue);
        worst.meanBatchSpread = std::min(worst.meanBatchSpread, spread.meanBatchSpread);
        worst.lowestBatchSpread = std::min(worst.lowestBatchSpread, spread.lowestBatchSpread);
    }
    return worst;
}

}  // namespace

// Epoch orders must look like uniform shuffles to a training run: no epoch whose batches cluster,
// and no batch that is nearly a contiguous run. The bounds hold with a wide margin for a uniform
// shuffle (its worst epoch mean over 200 epochs is about 0.97, its worst batch about 0.6), and the
// seeds are fixed, so the outcome never changes between runs.
TEST(FullPeriodRandom, EpochOrdersSpreadEveryBatchLikeAUniformShuffle) {
    constexpr uint64_t period = 4096, batchSize = 32;
    constexpr int epochs = 200;
    constexpr double lowestEpochMean = 0.93, lowestBatch = 0.25;

    std::mt19937_64 engine(5);
    std::vector<uint64_t> order(period);
    uint64_t position = period;
    const EpochSpread uniform = worstOverEpochs(period, batchSize, epochs, [&] {
        if (position == period) {
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), engine);
            position = 0;
        }
        return order[position++];
    });
    EXPECT_GT(uniform.meanBatchSpread, lowestEpochMean) << "the bound must hold for a uniform shuffle";
    EXPECT_GT(uniform.lowestBatchSpread, lowestBatch) << "the bound must hold for a uniform shuffle";

    for (uint64_t seed : {1ull, 7ull, 2024ull}) {
        FullPeriodRandom random(period, false);
        random.reseed(seed);
        const EpochSpread drawn = worstOverEpochs(period, batchSize, epochs, [&] { return random.nextValue(); });
        EXPECT_GT(drawn.meanBatchSpread, lowestEpochMean) << "seed " << seed;
        EXPECT_GT(drawn.lowestBatchSpread, lowestBatch) << "seed " << seed;
    }
}
