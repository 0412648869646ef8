// Drawing archive ids.
#include "Utilities/TarFile/ArchiveId.h"

#include <cstdint>
#include <cstring>
#include <random>

namespace vexa_file {

// Draws 16 random bytes and spells each as two hexadecimal digits, high half first, so 0x3f gives
// "3f". The resulting 32 characters are the length and alphabet that the pending shard name
// parsing looks for.
std::string make_archive_id_sha32() {
    std::random_device device;
    std::mt19937_64 twister((uint64_t(device()) << 32) | device());
    uint32_t words[4];
    for (uint32_t &word : words)
        word = uint32_t(device()) ^ uint32_t(twister());
    uint8_t bytes[16];
    std::memcpy(bytes, words, sizeof(bytes));
    static constexpr char alphabet[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (uint8_t byte : bytes) {
        id.push_back(alphabet[byte >> 4]);
        id.push_back(alphabet[byte & 15]);
    }
    return id;
}

}  // namespace vexa_file
