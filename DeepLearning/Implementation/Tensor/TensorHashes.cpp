// The byte hashes and the per-thread seed mixing of random fills; see MurmurHash.h and Tensor.h.
#include "DeepLearning/Implementation/Tensor/MurmurHash.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <omp.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// Blocks are read with memcpy: keys need not be aligned, and the machine is little-endian.
template <typename Word>
Word loadWord(const unsigned char *bytes) {
    Word word;
    // Copies exactly sizeof(Word) bytes, so the caller must have at least that many left in the
    // key.
    std::memcpy(&word, bytes, sizeof(Word));
    return word;
}

// A negative length would send the tail reads before or past the key.
void requireNonNegativeLength(int32_t len, const char *function) {
    if (len < 0)
        throw std::invalid_argument(std::string(function) + " requires a non-negative key length, got " +
                                    std::to_string(len) + ".");
}

// The SplitMix64 finalizer.
uint64_t mix(uint64_t z) {
    // Each step can be undone in 64 bits (an xor with its own right shift, a product with an odd
    // constant), so different inputs give different results. 0 maps to 0.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

// Runs the MurmurHash2 scheme: whole 4-byte blocks, then up to three tail bytes, then the closing
// shifts. The length is mixed into the start value, and with length 0 the key is not read at all.
uint32_t murmurHash(const void *key, int32_t len, uint32_t seed) {
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    requireNonNegativeLength(len, "murmurHash");
    const unsigned char *data = static_cast<const unsigned char *>(key);
    uint32_t h = seed ^ static_cast<uint32_t>(len);
    int32_t remaining = len;
    while (remaining >= 4) {
        uint32_t k = loadWord<uint32_t>(data);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        remaining -= 4;
    }
    // 0 to 3 bytes are left here; an 11-byte key leaves 3 after two blocks. The cases fall through
    // on purpose, so the single multiplication in case 1 closes a tail of any size, and 0 skips
    // it.
    switch (remaining) {
        case 3: h ^= static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
        case 1: h ^= data[0]; h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint64_t murmurHash64(const void *key, int32_t len, uint64_t seed) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ull;
    constexpr int r = 47;
    requireNonNegativeLength(len, "murmurHash64");
    const unsigned char *data = static_cast<const unsigned char *>(key);
    uint64_t h = seed ^ (static_cast<uint64_t>(static_cast<int64_t>(len)) * m);
    const int32_t blocks = len / 8;
    for (int32_t i = 0; i < blocks; ++i, data += 8) {
        uint64_t k = loadWord<uint64_t>(data);
        k *= m;
        k ^= k >> r;
        k *= m;
        // The xor comes before the multiplication here, the reverse of murmurHash; swapping the
        // two would change the hash of keys of 8 bytes or more.
        h ^= k;
        h *= m;
    }
    // A 13-byte key has one block and leaves 5 bytes, folded in from data[4] down to data[0].
    switch (len & 7) {
        case 7: h ^= static_cast<uint64_t>(data[6]) << 48; [[fallthrough]];
        case 6: h ^= static_cast<uint64_t>(data[5]) << 40; [[fallthrough]];
        case 5: h ^= static_cast<uint64_t>(data[4]) << 32; [[fallthrough]];
        case 4: h ^= static_cast<uint64_t>(data[3]) << 24; [[fallthrough]];
        case 3: h ^= static_cast<uint64_t>(data[2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<uint64_t>(data[1]) << 8; [[fallthrough]];
        case 1: h ^= static_cast<uint64_t>(data[0]); h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// Because mix is one-to-one, threads of a team get different values for the same seed. Outside a
// parallel region the thread number is 0.
uint64_t Tensor::getThreadIdHash64(uint64_t seed) {
    const uint64_t thread = static_cast<uint64_t>(static_cast<int64_t>(omp_get_thread_num()));
    return mix(seed + 0x9e3779b97f4a7c15ull) ^ mix(thread + 0xda942042e4dd58b5ull);
}

uint32_t Tensor::getThreadIdHash(uint32_t seed) {
    const uint64_t h = getThreadIdHash64(static_cast<uint64_t>(seed));
    // Folds high bits into the half that is kept. Cutting to 32 bits gives up the guarantee that
    // threads differ.
    return static_cast<uint32_t>(h ^ (h >> 31));
}

}  // namespace VexaImplementation
