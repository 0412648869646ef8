// See DatasetId.h.
#include "DeepLearning/Api/Data/DatasetId.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>

namespace Vexa {

namespace {

// Makes and checks the UUID text that identifies a dataset. Both factories fill sixteen bytes,
// overwrite the version and variant bits, format them with uuidText and go through the
// constructor, so each route to an identity passes the same check.
bool isHyphenPosition(size_t position) { return position == 8 || position == 13 || position == 18 || position == 23; }

bool isCanonical(const std::string &text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Upper-case digits are refused because identities are compared as text: "AB" and "ab"
        // would otherwise be two names for one UUID.
        if (isHyphenPosition(i) ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Byte 0 first, high nibble first; hyphens before bytes 4, 6, 8 and 10.
std::string uuidText(const std::array<uint8_t, 16> &bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Lets unique_ptr release the context on the throwing paths too.
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// The check reads this->text because the parameter of the same name has already been moved from.
DatasetId::DatasetId(std::string text) : text(std::move(text)) {
    if (!isCanonical(this->text))
        throw std::runtime_error("DatasetId must be a canonical lower-case UUID string.");
}

DatasetId DatasetId::generate() {
    std::random_device device("default");
    std::array<uint8_t, 16> bytes{};
    for (uint8_t &byte : bytes)
        byte = static_cast<uint8_t>(device() & 0xFF);
    // Puts version 4 in the high nibble: 0xAB becomes 0x4B, so character 14 of the text is "4".
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    // Forces the top two bits to 10: 0xFF becomes 0xBF.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return DatasetId(uuidText(bytes));
}

DatasetId DatasetId::fromStableMaterial(std::string_view material) {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context)
        throw std::runtime_error("DatasetId failed to allocate SHA-256 context.");
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), material.data(), material.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &digestLength) != 1 || digestLength != 32)
        throw std::runtime_error("DatasetId failed to compute SHA-256 digest.");
    // Only the first 16 of the 32 digest bytes enter the identity.
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = digest[i];
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x80);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return DatasetId(uuidText(bytes));
}

}  // namespace Vexa
