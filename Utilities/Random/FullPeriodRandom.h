// A pseudo-random permutation of 0 .. period - 1 per cycle, for shuffling the examples of a split.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

/// Hands out 0 .. period - 1 in a pseudo-random order such that every run of `period` consecutive
/// draws yields each number exactly once; each cycle gets new parameters, so each epoch a new order.
///
/// Note [Full-period recurrence]: x <- (a x + c) mod m runs through all m residues when c is coprime
/// to m, a - 1 is divisible by every prime factor of m, and by 4 when 4 divides m. The modulus m
/// (`implementationPeriod`) is drawn a little above `period`, and draws at or above `period` are
/// skipped. The step is computed exactly (128-bit product above 2^32), so the period stays full for
/// every size.
///
/// The recurrence alone leaves visible structure in some cycles (runs of nearby values in
/// consecutive draws, for a small multiplier), so each value it yields is then mapped through a
/// keyed permutation of [0, period), with keys drawn per cycle: a 4-round Feistel network on the
/// smallest even bit width that holds period - 1, applied again while its result is at or above
/// period (cycle walking). A permutation of a permutation is still a permutation, so every cycle
/// still yields each value exactly once.
///
/// With a seed, the whole future sequence (across cycle boundaries) is a function of the seed and
/// the period alone. One owner thread at a time unless constructed `synchronized`, in which case
/// each nextValue() holds a mutex; explicit reseed() calls are the owner's to serialise.
class FullPeriodRandom {
   public:
    /// A period of 0 is an internal fault. For a period above 1 the first cycle is seeded from the
    /// random device, the clock and the thread id, so its order differs between runs.
    FullPeriodRandom(uint64_t period, bool synchronized);
    FullPeriodRandom(const FullPeriodRandom &) = delete;
    FullPeriodRandom &operator=(const FullPeriodRandom &) = delete;

    /// Starts a new cycle now: a new modulus, multiplier, increment, start state and mixing keys.
    void reseed(std::optional<uint64_t> seed);

    /// The next value in [0, period).
    uint64_t nextValue() {
        if (period == 1)
            return 0;
        if (synchronized) {
            std::lock_guard<std::mutex> lock(mutex);
            return nextValueUnlocked();
        }
        return nextValueUnlocked();
    }

    /// The distinct prime factors of `period` ascending, with 4 in place of 2 when 4 divides it
    /// (their product is the base of a - 1), and primes that do not divide it ascending (any product
    /// of them is a valid increment): every prime up to SIEVE_LIMIT that does not divide `period`,
    /// plus 2 when `period` is odd. Both lists are replaced. Factors come from trial division up to
    /// the square root, so time and memory stay small for any period.
    static void getFactors(uint64_t period, std::vector<uint64_t> &factors, std::vector<uint64_t> &nonFactors);

    /// Non-factors are taken from the primes up to this bound (all primes below the period when the
    /// period is smaller): plenty to randomise the increment, in a few KiB.
    static constexpr uint64_t SIEVE_LIMIT = 65536;

    uint64_t getPeriod() const { return period; }
    uint64_t getImplementationPeriod() const { return implementationPeriod; }
    uint64_t getBaseAMinusOne() const { return baseAMinusOne; }
    uint64_t getMaxBaseAMinusOneMultiple() const { return maxBaseAMinusOneMultiple; }

   private:
    uint64_t nextValueUnlocked() {
        if (numGenerated == period)
            reseed(seeded ? std::optional<uint64_t>(seededEngine()) : std::nullopt);
        uint64_t x = state;
        do {
            x = step(x);
        } while (x >= period);
        state = x;
        ++numGenerated;
        return mix(x);
    }

    /// The keyed permutation of [0, period) applied to every value of the recurrence.
    uint64_t mix(uint64_t x) const {
        do {
            x = feistel(x);
        } while (x >= period);
        return x;
    }

    uint64_t feistel(uint64_t x) const {
        const uint64_t mask = (uint64_t{1} << mixHalfBits) - 1;
        uint64_t left = x >> mixHalfBits, right = x & mask;
        for (uint64_t key : mixKeys) {
            const uint64_t next = left ^ (roundFunction(right, key) & mask);
            left = right;
            right = next;
        }
        return (left << mixHalfBits) | right;
    }

    static uint64_t roundFunction(uint64_t half, uint64_t key) {
        uint64_t z = (half + key) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    uint64_t step(uint64_t x) const {
        if (implementationPeriod <= (uint64_t{1} << 32) && x < implementationPeriod)
            return (c + a * x) % implementationPeriod;
        return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * x + c) % implementationPeriod);
    }

    uint64_t draw();
    uint64_t entropyDraw();
    void createBaseAMinusOne();
    void ensureThereIsRoomToRandomizeC();
    void seedParameters(std::optional<uint64_t> seed);

    uint64_t period;
    uint64_t implementationPeriod = 0;
    uint64_t state = 0;
    uint64_t a = 1;
    uint64_t baseAMinusOne = 1;
    uint64_t maxBaseAMinusOneMultiple = 0;
    uint64_t c = 1;
    uint64_t numGenerated = 0;
    uint32_t mixHalfBits = 1;
    std::array<uint64_t, 4> mixKeys{};
    std::vector<uint64_t> factors;
    std::vector<uint64_t> nonFactors;
    bool seeded = false;
    std::mt19937_64 seededEngine;
    bool synchronized;
    std::mutex mutex;
    std::mt19937 entropyEngine;
    // The bounds of the entropy draw's uniform distribution: (0, 1) until the first cycle, then (0, 2^60).
    double entropyLower = 0.0;
    double entropyUpper = 1.0;
};
