/*
 * Turns key text in its accepted spellings into raw bytes and back into one canonical spelling.
 * hexDecodeRaw does the parsing for both normalize functions and for the fingerprint guard, so a
 * change in what it accepts reaches all of them.
 */
#include "Utilities/Expression/CustomKernel/CudaKernelSourceKeys.h"

#include <array>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {
namespace {

// Gives 0 to 15, or -1 for a character that is not a hex digit.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length is tested after decoding, so prefixes and separators do not count: 64 digits make the
// 32 bytes.
std::vector<uint8_t> decodeKeyOfLength32(std::string_view text, const char *wrongLengthMessage) {
    std::vector<uint8_t> bytes = hexDecodeRaw(text);
    if (bytes.size() != 32)
        throw std::runtime_error(wrongLengthMessage);
    return bytes;
}

}  // namespace

std::vector<uint8_t> hexDecodeRaw(std::string_view text) {
    static constexpr std::array<std::string_view, 4> kPrefixes{"ed25519:", "sha256:", "aes256-gcm:", "aes-256-gcm:"};
    // One pass in list order: "ed25519:sha256:ab" loses both prefixes, but "sha256:ed25519:ab"
    // loses just the first. The rest then reads as the nine characters "ed25519ab" and fails as
    // odd.
    for (const std::string_view prefix : kPrefixes)
        if (text.starts_with(prefix))
            text.remove_prefix(prefix.size());

    std::string digits;
    digits.reserve(text.size());
    for (const char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)) && c != ':' && c != '-')
            digits.push_back(c);
    // Must precede the loop, which reads digits in pairs. Empty text passes and yields no bytes.
    if (digits.size() % 2 != 0)
        throw std::runtime_error("Hex value has an odd number of digits.");

    std::vector<uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = hexDigitValue(digits[i]);
        const int low = hexDigitValue(digits[i + 1]);
        if (high < 0 || low < 0)
            throw std::runtime_error("Hex value contains a non-hex character.");
        // For "a7" this is 10 * 16 + 7 = 167.
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::string hexEncodeLower(const std::vector<uint8_t> &bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

std::string normalizeEd25519PublicKey(std::string_view text) {
    return "ed25519:" + hexEncodeLower(decodeKeyOfLength32(
                            text, "CudaKernelExpression trusted Ed25519 public key must be 32 raw bytes encoded as hex, "
                                  "optionally prefixed with 'ed25519:'."));
}

std::string normalizeAes256GcmSourceDecryptionKey(std::string_view text) {
    return "aes256-gcm:" +
           hexEncodeLower(decodeKeyOfLength32(text, "CudaKernelExpression source decryption key must be 32 raw bytes "
                                                    "encoded as hex, optionally prefixed with 'aes256-gcm:'."));
}

// Compares bytes, not text, so a key written in upper case, with separators or with a prefix is
// still recognised.
bool fingerprintContainsRawKeyMaterial(std::string_view fingerprint, const std::vector<uint8_t> &rawKey) {
    std::vector<uint8_t> decoded;
    try {
        decoded = hexDecodeRaw(fingerprint);
    } catch (const std::runtime_error &) {
        // Text that is not hex cannot be the key's bytes.
        return false;
    }
    return decoded == rawKey;
}

void requireSizeFitsOpenSslInt(size_t size, const std::string &what) {
    // Compared as size_t, before any narrowing to int could wrap the value.
    if (size > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("CudaKernelExpression " + what + " is too large for OpenSSL EVP one-shot processing.");
}

}  // namespace VexaImplementation
