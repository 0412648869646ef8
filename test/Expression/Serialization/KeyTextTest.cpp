/*
 * Checks the text handling behind kernel keys and hashes: decoding hex, bringing 32-byte keys to
 * one spelling, spotting a fingerprint that is really the key, limiting sizes for OpenSSL and
 * hashing source text. Key normalisation passes on the errors of hex decoding and adds its own
 * length check.
 */
#include "Support/ThrownText.h"

#include "Utilities/Expression/CustomKernel/CudaKernelSourceKeys.h"
#include "Utilities/Expression/CustomKernel/StableSourceHash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Bytes 0x00 to 0x1f in ascending order, all different, so a lost or swapped byte changes the
// result.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(KeyText, HexDecoding) {
    EXPECT_EQ(hexDecodeRaw("00ff7A"), (std::vector<uint8_t>{0x00, 0xff, 0x7a}));
    // Colons, hyphens, spaces and tabs are skipped as separators.
    EXPECT_EQ(hexDecodeRaw("ab:cd-ef 01\t23"), (std::vector<uint8_t>{0xab, 0xcd, 0xef, 0x01, 0x23}));
    EXPECT_EQ(hexDecodeRaw("sha256:0a"), std::vector<uint8_t>{0x0a});
    EXPECT_EQ(hexDecodeRaw("aes-256-gcm:0b"), std::vector<uint8_t>{0x0b});
    // Empty text decodes to no bytes; requiring a length is left to the key functions.
    EXPECT_TRUE(hexDecodeRaw("").empty());
    EXPECT_EQ(thrownText([] { hexDecodeRaw("abc"); }), "Hex value has an odd number of digits.");
    EXPECT_EQ(thrownText([] { hexDecodeRaw("zz"); }), "Hex value contains a non-hex character.");
    // Prefixes are case-sensitive: the upper-case one stays and is not hex.
    EXPECT_EQ(thrownText([] { hexDecodeRaw("SHA256:0a"); }), "Hex value contains a non-hex character.");
}

TEST(KeyText, KeysNormaliseToOneCanonicalText) {
    std::string spaced = "ed25519:";
    // Separators alternate by byte: i = 0 adds "00 " and i = 2 adds "01-", and the text ends in a
    // stray hyphen that must also be dropped.
    for (size_t i = 0; i < kKeyHex.size(); i += 2)
        spaced += kKeyHex.substr(i, 2) + (i % 4 == 0 ? " " : "-");
    EXPECT_EQ(normalizeEd25519PublicKey(spaced), "ed25519:" + kKeyHex);
    std::string upper = kKeyHex;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(normalizeAes256GcmSourceDecryptionKey("aes256-gcm:" + upper), "aes256-gcm:" + kKeyHex);

    const std::string ed25519Length = "CudaKernelExpression trusted Ed25519 public key must be 32 raw bytes encoded as "
                                      "hex, optionally prefixed with 'ed25519:'.";
    // One byte short, then one byte too long: 31 and 33 bytes.
    EXPECT_EQ(thrownText([] { normalizeEd25519PublicKey(kKeyHex.substr(2)); }), ed25519Length);
    EXPECT_EQ(thrownText([] { normalizeEd25519PublicKey(kKeyHex + "20"); }), ed25519Length);
    // With 63 digits decoding fails first, so the hex error appears and not the length error.
    EXPECT_EQ(thrownText([] { normalizeAes256GcmSourceDecryptionKey(kKeyHex.substr(1)); }),
              "Hex value has an odd number of digits.");
    EXPECT_EQ(thrownText([] { normalizeAes256GcmSourceDecryptionKey("00"); }),
              "CudaKernelExpression source decryption key must be 32 raw bytes encoded as hex, optionally prefixed "
              "with 'aes256-gcm:'.");
}

TEST(KeyText, FingerprintsThatAreTheKeyItself) {
    const std::vector<uint8_t> key = hexDecodeRaw(kKeyHex);
    EXPECT_TRUE(fingerprintContainsRawKeyMaterial("aes256-gcm:" + kKeyHex, key));
    // Shifted by one byte: the length is right but the content differs. The next case has only 31
    // of the 32 bytes and does not match either.
    EXPECT_FALSE(fingerprintContainsRawKeyMaterial("sha256:" + kKeyHex.substr(2) + "ff", key));
    EXPECT_FALSE(fingerprintContainsRawKeyMaterial(kKeyHex.substr(2), key));
    // Undecodable text gives false here, although hexDecodeRaw throws on it.
    EXPECT_FALSE(fingerprintContainsRawKeyMaterial("not hex at all", key));
}

TEST(KeyText, OpenSslSizeGuard) {
    // The largest 32-bit int passes and one more is refused, since EVP calls take int lengths.
    EXPECT_NO_THROW(requireSizeFitsOpenSslInt(2147483647u, "source"));
    EXPECT_EQ(thrownText([] { requireSizeFitsOpenSslInt(2147483648u, "CUDA source"); }),
              "CudaKernelExpression CUDA source is too large for OpenSSL EVP one-shot processing.");
}

TEST(KeyText, StableSourceHash) {
    EXPECT_EQ(stableSourceHash(""), "fnv1a64:14650fb0739d0383");
    // FNV-1a of "a" from the start value: (0x14650fb0739d0383 ^ 0x61) * 0x100000001b3 mod 2^64.
    EXPECT_EQ(stableSourceHash("a"), "fnv1a64:" + [] {
        // Unsigned 64-bit multiplication wraps, which supplies the mod 2^64.
        const uint64_t state = (0x14650fb0739d0383ULL ^ 0x61ULL) * 0x100000001b3ULL;
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(state));
        return std::string(digits);
    }());
    // A single space changes the hash, so whitespace is not normalised.
    EXPECT_NE(stableSourceHash("__global__ void k() {}"), stableSourceHash("__global__ void k(){}"));
}

}  // namespace
