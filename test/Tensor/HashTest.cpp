/*
 * Checks murmurHash and murmurHash64 against published verification values, empty keys, shifted
 * buffers and negative lengths. It then compares the thread-dependent hashes of Tensor with a
 * formula rebuilt here from splitMix, first on one thread and then inside an OpenMP region.
 */
#include "DeepLearning/Implementation/Tensor/MurmurHash.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstring>
#include <stdexcept>
#include <vector>

using namespace VexaImplementation;

namespace {

// The verification value of the published hash test suite: hash the keys {}, {0}, {0, 1}, ...,
// {0, ..., 254} with seed 256 - length, hash the concatenated results with seed 0, and take the
// first four bytes of that hash as a little-endian number.
template <typename Hash, typename Result>
uint32_t verificationValue(Hash hash) {
    unsigned char key[256];
    std::vector<unsigned char> hashes(256 * sizeof(Result));
    for (int i = 0; i < 256; ++i) {
        // The byte is stored before hashing, but the length i leaves it out, so the first pass
        // hashes an empty key and the last one hashes 255 bytes.
        key[i] = static_cast<unsigned char>(i);
        const Result h = hash(key, i, static_cast<Result>(256 - i));
        std::memcpy(&hashes[i * sizeof(Result)], &h, sizeof(Result));
    }
    const Result final = hash(hashes.data(), static_cast<int32_t>(hashes.size()), 0);
    uint32_t value;
    std::memcpy(&value, &final, sizeof(value));
    return value;
}

// Mixes 64 bits with shifts and wrapping unsigned multiplications. Zero maps to zero, so callers
// add a constant to the input first.
uint64_t splitMix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

TEST(MurmurHash, MatchesThePublishedVerificationValues) {
    // Every key length from 0 to 255 goes into the value, so every tail case is covered.
    EXPECT_EQ((verificationValue<decltype(&murmurHash), uint32_t>(&murmurHash)), 0x27864C1Eu);
    EXPECT_EQ((verificationValue<decltype(&murmurHash64), uint64_t>(&murmurHash64)), 0x1F0D3804u);
}

TEST(MurmurHash, EmptyKeysDependOnlyOnTheSeedAndKeysNeedNoAlignment) {
    // A null pointer is accepted when the length is 0, and seed 0 then gives hash 0.
    EXPECT_EQ(murmurHash(nullptr, 0, 0), 0u);
    EXPECT_EQ(murmurHash64(nullptr, 0, 0), 0u);
    EXPECT_NE(murmurHash(nullptr, 0, 1), murmurHash(nullptr, 0, 2));
    EXPECT_NE(murmurHash64(nullptr, 0, 1), murmurHash64(nullptr, 0, 2));
    alignas(8) unsigned char buffer[40];
    for (int i = 0; i < 40; ++i)
        buffer[i] = static_cast<unsigned char>(i * 7 + 1);
    // The same bytes are hashed from an 8-aligned buffer and from one byte into another array.
    // Length 37 is no multiple of 4 or 8, so leftover tail bytes are read too.
    unsigned char shifted[41];
    std::memcpy(shifted + 1, buffer, 40);
    EXPECT_EQ(murmurHash(shifted + 1, 37, 9), murmurHash(buffer, 37, 9));
    EXPECT_EQ(murmurHash64(shifted + 1, 37, 9), murmurHash64(buffer, 37, 9));
    EXPECT_THROW(murmurHash64(buffer, -1, 0), std::invalid_argument);
    EXPECT_THROW(murmurHash(buffer, -1, 0), std::invalid_argument);
}

TEST(ThreadIdHash, MixesTheSeedWithTheOpenMpThreadNumber) {
    for (uint64_t seed : {uint64_t{0}, uint64_t{42}, UINT64_MAX}) {
        // Outside a parallel region the thread number is 0, so the second term mixes the constant
        // alone. Adding to UINT64_MAX wraps, as unsigned arithmetic allows.
        const uint64_t expected = splitMix(seed + 0x9e3779b97f4a7c15ull) ^ splitMix(0xda942042e4dd58b5ull);
        EXPECT_EQ(Tensor::getThreadIdHash64(seed), expected);
        const uint64_t h = Tensor::getThreadIdHash64(static_cast<uint32_t>(seed));
        // The 32-bit hash is the 64-bit hash of the widened seed, folded so that high bits reach
        // the low half before it is cut off.
        EXPECT_EQ(Tensor::getThreadIdHash(static_cast<uint32_t>(seed)), static_cast<uint32_t>(h ^ (h >> 31)));
    }
    uint64_t perThread[2] = {0, 0};
    // The two arrays start with different values, so a slot that no thread wrote cannot pass as
    // equal.
    uint64_t perThreadExpected[2] = {1, 1};
#pragma omp parallel num_threads(2)
    {
        // Each thread writes to its own slot, so the arrays need no locking.
        const int thread = omp_get_thread_num();
        perThread[thread] = Tensor::getThreadIdHash64(7);
        perThreadExpected[thread] = splitMix(7 + 0x9e3779b97f4a7c15ull) ^ splitMix(thread + 0xda942042e4dd58b5ull);
    }
    EXPECT_EQ(perThread[0], perThreadExpected[0]);
    // A team of one leaves slot 1 unwritten, so that slot is compared just when OpenMP reports at
    // least two threads.
    if (omp_get_max_threads() >= 2) {
        EXPECT_EQ(perThread[1], perThreadExpected[1]);
        EXPECT_NE(perThread[0], perThread[1]);
    }
}
