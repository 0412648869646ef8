// See FullPeriodRandom.h, Note [Full-period recurrence].
#include "Utilities/Random/FullPeriodRandom.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

// Prepares the parameters of one cycle, which nextValue() in the header then steps through and
// calls back into reseed() for once `period` values are out. The modulus is picked first, then a
// base for the multiplier, then the modulus may be doubled, and last come multiplier, increment,
// start state and keys; each step reads what the previous one left in the members. Random numbers
// come from one engine per mode, so with a seed the order of the draws is part of the resulting
// sequence.
FullPeriodRandom::FullPeriodRandom(uint64_t period, bool synchronized) : period(period), synchronized(synchronized) {
    VEXA_CHECK(period != 0);
    if (period == 1)
        return;
    std::random_device device;
    const uint64_t ticks =
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
    const uint32_t seed = static_cast<uint32_t>(device()) + 10000000u * static_cast<uint32_t>(ticks) +
                          static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    entropyEngine.seed(seed);
    // The wide bounds must be set before reseed(): with the initial (0, 1) every entropyDraw()
    // would truncate to 0.
    entropyLower = 0.0;
    entropyUpper = 1152921504606846976.0;  // 2^60
    reseed(std::nullopt);
}

uint64_t FullPeriodRandom::entropyDraw() {
    const uint64_t w1 = entropyEngine();
    const uint64_t w2 = entropyEngine();
    // Two 32-bit words make one 64-bit fraction. Rounding to double can carry it up to exactly
    // 1.0, which the clamp below pulls back under the upper bound.
    double u = (static_cast<double>(w1) + static_cast<double>(w2) * 4294967296.0) * 0x1p-64;
    if (u >= 1.0)
        u = std::nextafter(1.0, 0.0);
    return static_cast<uint64_t>(entropyLower + u * (entropyUpper - entropyLower));
}

uint64_t FullPeriodRandom::draw() { return seeded ? seededEngine() : entropyDraw(); }

void FullPeriodRandom::getFactors(uint64_t period, std::vector<uint64_t> &factors, std::vector<uint64_t> &nonFactors) {
    factors.clear();
    nonFactors.clear();
    if (period % 4 == 0)
        factors.push_back(4);
    else if (period % 2 == 0)
        factors.push_back(2);
    else
        nonFactors.push_back(2);
    // With the twos stripped, r holds the odd part: 12 gives factor 4 and r = 3. The zero test
    // keeps a period of 0 from looping forever.
    uint64_t r = period;
    while (r != 0 && r % 2 == 0)
        r /= 2;

    // Odd primes up to min(period, SIEVE_LIMIT): odd number j is bit (j / 2) mod 32 of word j / 64.
    const uint64_t sieveEnd = std::min(period, SIEVE_LIMIT);
    std::vector<uint32_t> composite(sieveEnd / 64 + 1, 0);
    for (uint64_t j = 3; j <= sieveEnd; j += 2) {
        if (composite[j / 64] & (1u << ((j / 2) % 32)))
            continue;
        if (r % j == 0) {
            factors.push_back(j);
            while (r % j == 0)
                r /= j;
        } else {
            const uint64_t i = j;
            VEXA_CHECK(i < period);
            nonFactors.push_back(j);
        }
        // Smaller composites were already marked by smaller primes, and a step of 2j passes over
        // the even multiples, which have no bit.
        for (uint64_t multiple = j * j; multiple <= sieveEnd; multiple += 2 * j)
            composite[multiple / 64] |= 1u << ((multiple / 2) % 32);
    }

    // What is left of r has only prime factors above the sieve: trial division up to its square
    // root (d <= r / d cannot overflow), then r itself when it is a prime.
    for (uint64_t d = (SIEVE_LIMIT + 1) | 1; r > 1 && d <= r / d; d += 2) {
        if (r % d == 0) {
            factors.push_back(d);
            while (r % d == 0)
                r /= d;
        }
    }
    if (r > 1)
        factors.push_back(r);
}

void FullPeriodRandom::reseed(std::optional<uint64_t> seed) {
    seeded = seed.has_value();
    uint32_t offsetRange;
    if (period <= 100)
        offsetRange = 10;
    else if (period <= 10000)
        offsetRange = static_cast<uint32_t>(period / 10);
    else
        offsetRange = static_cast<uint32_t>(std::min<uint64_t>(period / 1000 + 1000, 50000));
    if (seed.has_value())
        seededEngine.seed(*seed);
    // Both `seeded` and the engine's seed have to be in place before this first draw. A period of
    // 1000 has an offset range of 100, so m lands in 1000 to 1099.
    implementationPeriod = period + draw() % offsetRange;
    createBaseAMinusOne();
    ensureThereIsRoomToRandomizeC();
    numGenerated = 0;
    // seedParameters() takes the leading zeros of period - 1, which is undefined for 0.
    if (period == 1)
        return;
    seedParameters(seed);
}

void FullPeriodRandom::createBaseAMinusOne() {
    while (true) {
        getFactors(implementationPeriod, factors, nonFactors);
        baseAMinusOne = 1;
        for (uint64_t factor : factors)
            baseAMinusOne *= factor;  // divides m (4 only when 4 divides m), so it cannot overflow
        // Counts the usable multipliers. m = 210 has base 210 and none, so m moves up until 216,
        // whose base 12 leaves 215 / 13 = 16.
        maxBaseAMinusOneMultiple = (implementationPeriod - 1) / (baseAMinusOne + 1);
        if (maxBaseAMinusOneMultiple > 4)
            break;
        ++implementationPeriod;
    }
    const uint64_t a = baseAMinusOne + 1;
    VEXA_CHECK(a < implementationPeriod);
    VEXA_CHECK(maxBaseAMinusOneMultiple * a < implementationPeriod);
}

void FullPeriodRandom::ensureThereIsRoomToRandomizeC() {
    // A small modulus has few primes to build c from. Doubling admits more and adds at most a
    // factor 2 to the base: m = 27 with base 3 has eight non-factors, so it becomes 54 with base
    // 6.
    while (nonFactors.size() < 10) {
        implementationPeriod *= 2;
        getFactors(implementationPeriod, factors, nonFactors);
        if (implementationPeriod % 4 == 0 && baseAMinusOne % 4 != 0)
            baseAMinusOne *= 2;
        else if (implementationPeriod % 2 == 0 && implementationPeriod % 4 != 0 && baseAMinusOne % 2 == 1)
            baseAMinusOne *= 2;
        maxBaseAMinusOneMultiple = implementationPeriod / (baseAMinusOne + 1);
        VEXA_CHECK(maxBaseAMinusOneMultiple >= 1);
    }
}

void FullPeriodRandom::seedParameters(std::optional<uint64_t> seed) {
    // Any multiple of the base keeps the divisibility the full period needs, and the + 1 inside
    // keeps the multiple from being 0.
    a = baseAMinusOne * ((draw() % maxBaseAMinusOneMultiple) + 1) + 1;
    VEXA_CHECK(a < implementationPeriod);
    const uint64_t n = nonFactors.size();
    // A product that would pass 2^64 is skipped: a wrapped product need not be coprime to m.
    const auto tryMultiply = [&](uint64_t factor) {
        uint64_t t;
        if (!__builtin_mul_overflow(factor, c, &t) && t < implementationPeriod)
            c = t;
    };
    c = nonFactors[draw() % n];
    for (int i = 0; i < 3; ++i)
        tryMultiply(nonFactors[draw() % n]);
    while (draw() % 5 != 0)
        tryMultiply(nonFactors[draw() % n]);
    VEXA_CHECK(c < implementationPeriod);
    // The seed may exceed m; step() reduces it on the first draw.
    state = seed.has_value() ? *seed : entropyDraw();
    const uint32_t valueBits = 64 - static_cast<uint32_t>(__builtin_clzll(period - 1));
    // Rounded up so that two equal halves hold period - 1: a period of 1000 needs 10 bits, hence
    // halves of 5.
    mixHalfBits = (valueBits + 1) / 2;
    for (uint64_t &key : mixKeys)
        key = draw();
}
