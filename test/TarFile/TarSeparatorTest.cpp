/*
 * Checks the blocks that stand between payloads in a tar stream: zero padding after the previous
 * payload, an optional pax header with its records, the member header, and the zero run that ends
 * the archive. The functions write into a caller's scratch buffer behind bytes that are already
 * there and return the offset where they stopped. Buffers are therefore often filled with 0xAA
 * first, so that a byte written too early or too late shows. Expected values are worked out by
 * hand from the 512-byte tar block and the 4096-byte alignment.
 */
#include "Utilities/TarFile/TarSeparator.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace VexaImplementation;

namespace {

// Returns exactly `width` bytes, including NULs, so comparisons also cover the terminators and
// padding inside a header field.
std::string field(const std::vector<uint8_t> &bytes, size_t offset, size_t width) {
    return std::string(reinterpret_cast<const char *>(bytes.data()) + offset, width);
}

/// The header checksum computed again from the block, with its field read as spaces.
unsigned checksumOf(const uint8_t *block) {
    // The checksum cannot include itself, so its 8 bytes at 148 to 155 count as spaces and add 8 *
    // 32 = 256. The largest possible sum, 512 * 255 = 130560, is 377000 in octal and fits the six
    // digits of the field.
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : block[i];
    return sum;
}

}  // namespace

TEST(TarSeparator, FirstMemberHeaderFields) {
    std::vector<uint8_t> scratch(tarScratchBytes, 0xAA);
    // The arguments after the path are the member's size, the previous payload's size and the
    // number of bytes already in the scratch. With nothing before it, the result is one header
    // block, ending at 512.
    ASSERT_EQ(createTarSeparator("model/w.bin", 5, 0, 0, scratch.data(), tarScratchBytes), 512u);
    EXPECT_EQ(field(scratch, 0, 12), std::string("model/w.bin") + '\0');
    // Numeric fields are octal text, padded with zeros on the left and closed by a NUL: mode 0644,
    // then owner and group 0, the size 5 and a modification time of 0.
    EXPECT_EQ(field(scratch, 100, 8), std::string("0000644") + '\0');
    EXPECT_EQ(field(scratch, 108, 16), std::string("0000000") + '\0' + "0000000" + '\0');
    EXPECT_EQ(field(scratch, 124, 12), std::string("00000000005") + '\0');
    EXPECT_EQ(field(scratch, 136, 12), std::string("00000000000") + '\0');
    EXPECT_EQ(scratch[156], '0');
    EXPECT_EQ(field(scratch, 257, 8), std::string("ustar") + '\0' + "00");
    char expectedChecksum[9];
    // The checksum field differs from the other numbers: six digits, a NUL and then a space, 8
    // bytes in all.
    std::snprintf(expectedChecksum, sizeof(expectedChecksum), "%06o", checksumOf(scratch.data()));
    EXPECT_EQ(field(scratch, 148, 8), std::string(expectedChecksum) + '\0' + ' ');
    // Samples bytes that must be cleared over the 0xAA fill: the first and last byte behind the
    // name, the start of the link name, owner name and prefix fields, and the end of the block.
    for (size_t i : {size_t(11), size_t(99), size_t(157), size_t(265), size_t(345), size_t(511)})
        EXPECT_EQ(scratch[i], 0) << "byte " << i;
    EXPECT_EQ(scratch[512], 0xAA) << "nothing is written past the header";
}

TEST(TarSeparator, PadsThePreviousPayloadAfterTheTail) {
    std::vector<uint8_t> scratch(tarScratchBytes, 0xAA);
    // The previous payload of 513 bytes needs 511 zeros to reach 1024. They follow the 100 bytes
    // already present, so the header starts at 611 and ends at 611 + 512 = 1123.
    ASSERT_EQ(createTarSeparator("b", 1, 513, 100, scratch.data(), tarScratchBytes), 1123u);
    EXPECT_EQ(scratch[99], 0xAA) << "the tail stays unchanged";
    for (int i = 100; i < 611; ++i)
        ASSERT_EQ(scratch[i], 0) << "padding byte " << i;
    EXPECT_EQ(scratch[611], 'b');
    EXPECT_EQ(scratch[1123], 0xAA);
}

TEST(TarSeparator, PathPlacement) {
    const std::string slashAt150 = std::string(150, 'd') + "/" + std::string(100, 'f');  // 251 bytes
    // A header can store a path as up to 155 bytes of prefix and up to 100 bytes of name, split at
    // a '/'. This path misses the limit by one byte of name and the next one by one byte of
    // prefix, so both need a pax header.
    const std::string nameTooLong = std::string(40, 'd') + "/" + std::string(101, 'f');
    const std::string prefixTooLong = std::string(156, 'd') + "/" + std::string(10, 'f');
    struct Case {
        std::string path;
        bool pax;
        std::string name;
        std::string prefix;
    };
    // In the case with two slashes, splitting at the first one would also fit, leaving a name of
    // 81 bytes, so it shows which slash is chosen. Paths that need a pax header keep their last
    // 100 bytes in the name field and leave the prefix empty.
    const Case cases[] = {
        {std::string(100, 'n'), false, std::string(100, 'n'), ""},
        {slashAt150, false, std::string(100, 'f'), std::string(150, 'd')},
        // The rightmost usable '/' splits.
        {std::string(30, 'a') + "/" + std::string(30, 'b') + "/" + std::string(50, 'c'), false, std::string(50, 'c'),
         std::string(30, 'a') + "/" + std::string(30, 'b')},
        {std::string(101, 'n'), true, std::string(100, 'n'), ""},
        {nameTooLong, true, nameTooLong.substr(nameTooLong.size() - 100), ""},
        {prefixTooLong, true, prefixTooLong.substr(prefixTooLong.size() - 100), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.size());
        std::vector<uint8_t> scratch(tarScratchBytes, 0);
        TarSeparatorBuildResult result;
        const uint32_t end = createTarSeparator(c.path, 7, 0, 0, scratch.data(), tarScratchBytes, &result);
        EXPECT_EQ(result.paxHeaderWritten, c.pax);
        // The member header is the last block written, with or without a pax header before it.
        const size_t member = end - 512;
        EXPECT_EQ(end, c.pax ? 512u + 512u + 512u : 512u);
        // A name of 100 bytes fills its field without a NUL, so reading it as a C string runs on
        // into the mode field. The cut to 100 removes that excess, and the cut to 155 does the
        // same for the prefix.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&scratch[member])).substr(0, 100), c.name);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&scratch[member + 345])).substr(0, 155), c.prefix);
        if (c.pax) {
            EXPECT_EQ(field(scratch, 0, 10), std::string("PaxHeader") + '\0');
            EXPECT_EQ(scratch[156], 'x');
            // The record's length counts the whole record: 3 digits, " path=" with 6 bytes, the
            // path and a newline, so the path plus 10. This holds for lengths of three digits, as
            // here with 111, 152 and 177.
            const std::string record = std::to_string(c.path.size() + 10) + " path=" + c.path + "\n";
            EXPECT_EQ(field(scratch, 512, record.size()), record);
            char size[12];
            std::snprintf(size, sizeof(size), "%011o", unsigned(record.size()));
            EXPECT_EQ(field(scratch, 124, 11), size);
        }
    }
}

TEST(TarSeparator, PaxRecordsForSizesBeyondOctal) {
    // A size that does not fit 11 octal digits forces a pax header even for a short path: "path"
    // then "size", and 0 in the member's size field. Record lengths count their own digits, which
    // moves "path" records across 9/10 and 99/100 bytes.
    const uint64_t huge = uint64_t(1) << 33;
    struct Case {
        std::string path;
        std::string pathRecord;
    };
    // For "ab" the text without its length has 9 bytes. One digit would make 10, which needs two
    // digits, so the length becomes 11. With 91 letters 98 + 2 gives 100, which needs a third
    // digit and becomes 101.
    const Case cases[] = {
        {"a", "9 path=a\n"},
        {"ab", "11 path=ab\n"},
        {std::string(90, 'q'), "99 path=" + std::string(90, 'q') + "\n"},
        {std::string(91, 'q'), "101 path=" + std::string(91, 'q') + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.size());
        std::vector<uint8_t> scratch(tarScratchBytes, 0);
        const uint32_t end = createTarSeparator(c.path, huge, 0, 0, scratch.data(), tarScratchBytes);
        const std::string records = c.pathRecord + "19 size=8589934592\n";
        // The extra NUL shows that the records end there and zero padding begins.
        EXPECT_EQ(field(scratch, 512, records.size() + 1), records + '\0');
        EXPECT_EQ(end, 1536u);
        EXPECT_EQ(field(scratch, end - 512 + 124, 12), std::string("00000000000") + '\0');
    }
    std::vector<uint8_t> fits(tarScratchBytes, 0);
    // One byte less still fits as eleven sevens, so no pax header is written and the result is a
    // single block.
    EXPECT_EQ(createTarSeparator("big", huge - 1, 0, 0, fits.data(), tarScratchBytes), 512u);
    EXPECT_EQ(field(fits, 124, 12), std::string("77777777777") + '\0');
}

TEST(TarSeparator, RefusesWhatTheScratchCannotHold) {
    std::vector<uint8_t> scratch(tarScratchBytes, 0);
    EXPECT_EQ(VexaTest::thrownText([&] { createTarSeparator("a", 1, 0, tarScratchBytes + 1, scratch.data(), tarScratchBytes); }),
              "createTarSeparator: tailBytesIn > scratchCap");
    // A tail of all but 511 bytes leaves one byte too few for a header. The accepted call further
    // down leaves exactly 512 and fills the scratch to its end.
    EXPECT_EQ(VexaTest::thrownText([&] { createTarSeparator("a", 1, 0, tarScratchBytes - 511, scratch.data(), tarScratchBytes); }),
              "createTarSeparator: scratch buffer too small");
    EXPECT_EQ(VexaTest::thrownText([&] { createTarSeparator(std::string(40000, 'p'), 1, 0, 0, scratch.data(), tarScratchBytes); }),
              "createTarSeparator: scratch buffer too small");
    EXPECT_EQ(createTarSeparator("a", 1, 0, tarScratchBytes - 512, scratch.data(), tarScratchBytes), tarScratchBytes);
    char octal[4];
    // The field's last byte is for the terminator, so 4 bytes hold three digits, up to 511. 512 is
    // 1000 in octal.
    EXPECT_EQ(VexaTest::thrownText([&] { writeTarOctal(octal, 4, 512); }), "tar_write_octal: value does not fit field");
}

TEST(TarSeparator, EndOfArchiveRun) {
    struct Case {
        uint64_t lastSize;
        uint32_t offsetMod4096;
        uint32_t zeros;
    };
    // The run pads the last payload to 512, adds two zero blocks, 1024 bytes, and goes on to the
    // next multiple of 4096. For a last size of 4 at 3588, the 508 bytes of padding end exactly at
    // 4096, so the two blocks push the end to 8192.
    const Case cases[] = {
        {4096, 0, 4096},         // ends on a boundary: one whole block of zeros
        {4095, 4095, 4097},      // 1 byte short: that byte and 4096 more
        {3, 2563, 1533},         // padding 509 + 1024 fits exactly in the 1533 left
        {4, 3076, 1020 + 4096},  // 1020 left, 508 + 1024 needed
        {4, 3588, 508 + 4096},
        {512, 3072, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offsetMod4096);
        EXPECT_EQ(tarEndOfArchiveBytes(c.lastSize, c.offsetMod4096), c.zeros);
        std::vector<uint8_t> scratch(tarScratchBytes, 0xAA);
        // The return value is the end offset in the scratch, not the number of zeros.
        EXPECT_EQ(appendTarEndOfArchive(c.lastSize, c.offsetMod4096, scratch.data(), tarScratchBytes),
                  c.offsetMod4096 + c.zeros);
        EXPECT_EQ((c.offsetMod4096 + c.zeros) % 4096, 0u);
        EXPECT_EQ(scratch[c.offsetMod4096 + c.zeros - 1], 0);
        // Several cases end at 8192 and look at the byte after it, so tarScratchBytes has to be
        // larger than 8192 for this check.
        EXPECT_EQ(scratch[c.offsetMod4096 + c.zeros], 0xAA);
    }
}
