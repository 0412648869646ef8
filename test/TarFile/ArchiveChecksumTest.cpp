/*
 * Pins two checksum routines to known check values and to their chaining rules, then checks the
 * form and uniqueness of generated archive ids. Each checksum test computes one buffer whole and
 * in pieces, and demands equal results.
 */
#include "Utilities/TarFile/ArchiveChecksum.h"
#include "Utilities/TarFile/ArchiveId.h"

#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace vexa_file;

TEST(ArchiveChecksum, Crc32StartsFromAllOnes) {
    // The seed shapes this value: the common CRC-32 of these nine digits is 0xCBF43926.
    EXPECT_EQ(archiveCrc32(archiveCrcSeed, "123456789", 9), 0xd202d277u);
    // Checksums of parts joined give the checksum of the whole.
    const std::vector<uint8_t> bytes = VexaTest::patternBytes(10000, 3);
    const uint32_t whole = archiveCrc32(archiveCrcSeed, bytes.data(), bytes.size());
    const uint32_t front = archiveCrc32(archiveCrcSeed, bytes.data(), 4321);
    // The second part starts from 0, not the seed, because the combine step takes the seed's
    // effect from the front checksum; its length argument is the back part's, 10000 - 4321 = 5679
    // bytes.
    const uint32_t back = archiveCrc32(0, bytes.data() + 4321, bytes.size() - 4321);
    EXPECT_EQ(archiveCrc32Combine(front, back, bytes.size() - 4321), whole);
    EXPECT_EQ(archiveCrc32(archiveCrc32(archiveCrcSeed, bytes.data(), 4321), bytes.data() + 4321, bytes.size() - 4321), whole);
}

TEST(ArchiveChecksum, Crc32cWithoutInversion) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // update inverts nothing itself, so the caller supplies the all-ones start and the final XOR.
    EXPECT_EQ(Crc32c::update(0xFFFFFFFFu, check, 9) ^ 0xFFFFFFFFu, 0xE3069283u);
    // Unaligned starts and lengths take the byte-wise head and tail.
    const std::vector<uint8_t> bytes = VexaTest::patternBytes(101, 9);
    uint32_t bytewise = 0;
    for (uint8_t byte : bytes)
        bytewise = Crc32c::update(bytewise, &byte, 1);
    EXPECT_EQ(Crc32c::update(0, bytes.data(), bytes.size()), bytewise);
    // The raw state carries over between calls, here split as 3 + 98 bytes.
    EXPECT_EQ(Crc32c::update(Crc32c::update(0, bytes.data(), 3), bytes.data() + 3, 98), bytewise);
}

TEST(ArchiveId, ThirtyTwoLowercaseHexCharactersFreshEachTime) {
    std::set<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        const std::string id = make_archive_id_sha32();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    // A repeated id would collapse in the set and leave fewer than 8.
    EXPECT_EQ(ids.size(), 8u);
}
