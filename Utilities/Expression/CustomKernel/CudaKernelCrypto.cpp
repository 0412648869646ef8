/*
 * Wraps the OpenSSL calls for hashing, keyed hashing, authenticated encryption and Ed25519
 * signatures used on kernel sources. Each operation makes its own OpenSSL context, held by a small
 * owner struct that frees it on return or throw, so no cipher or digest state passes between
 * calls. The state that does persist is the process secret, drawn on first use, and the private
 * key inside a signing key object. OpenSSL failures become exceptions, except in signature
 * verification, which reports them through its return value and a step name.
 */
#include "Utilities/Expression/CustomKernel/CudaKernelCrypto.h"

#include "Utilities/Expression/CustomKernel/CudaKernelSourceKeys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

namespace VexaImplementation::CudaKernelCrypto {
namespace {

// Frees the context on each way out of a function, including a throw. Allocation can fail, so
// users must test `context` for null before the first call; the free function accepts null. Keep
// it a local and do not copy it, since two copies would free one context.
struct CipherContext {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

struct DigestContext {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
};

// Starts empty and owns whatever key is stored in it; freeing a null key does nothing, so an early
// return after a failed key creation needs no special case.
struct KeyHandle {
    EVP_PKEY *key = nullptr;
    ~KeyHandle() { EVP_PKEY_free(key); }
};

// The exception type depends on the direction: a wrong key size is a logic_error both ways, while
// a wrong nonce size is a logic_error when encrypting and a runtime_error when decrypting. Callers
// that catch one of them rely on this split.
void requireKeyAndNonce(const Bytes &key, const Bytes &nonce, bool encrypting) {
    if (key.size() != 32)
        throw std::logic_error(encrypting ? "AES-256-GCM source encryption requires a 32-byte key."
                                          : "AES-256-GCM source decryption requires a 32-byte key.");
    if (nonce.size() != 12) {
        if (encrypting)
            throw std::logic_error("AES-256-GCM source encryption requires a 12-byte nonce.");
        throw std::runtime_error("CudaKernelExpression AES-256-GCM nonce must be 12 bytes.");
    }
}

}  // namespace

void throwOpenSslFailure(const char *step) {
    throw std::runtime_error(std::string(step) + " failed while handling CudaKernelExpression source protection.");
}

std::string sha256Hex(const uint8_t *bytes, size_t length) {
    DigestContext digest;
    if (digest.context == nullptr || EVP_DigestInit_ex(digest.context, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(digest.context, bytes, length) != 1)
        throwOpenSslFailure("EVP SHA-256 digest");
    // Sized for the largest digest OpenSSL can produce, then cut to the length it reports: 64
    // bytes down to 32 for SHA-256. The result is thus 7 prefix characters and 64 hex digits, 71
    // in all.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(digest.context, out.data(), &size) != 1)
        throwOpenSslFailure("EVP_DigestFinal_ex");
    out.resize(size);
    return "sha256:" + hexEncodeLower(out);
}

// HMAC takes the key length as an int but the message length as a size_t, so the key alone needs
// the range check before its cast.
Bytes hmacSha256(const Bytes &key, std::string_view message) {
    requireSizeFitsOpenSslInt(key.size(), "HMAC key");
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t *>(message.data()),
             message.size(), out.data(), &size) == nullptr ||
        size != 32)
        throwOpenSslFailure("HMAC-SHA256");
    out.resize(size);
    return out;
}

// C++ lets one thread run the initialiser while other first callers wait, so all of them see the
// same 32 bytes. The reference refers to the static itself, not to a copy.
const Bytes &processEphemeralSigningSecret() {
    // Created under the function-local static's own initialisation; a throw leaves it uncreated.
    static const Bytes secret = [] {
        if (RAND_status() != 1)
            throw std::runtime_error(
                "OpenSSL CSPRNG is not seeded; refusing to initialize CudaKernelExpression signing secret.");
        Bytes bytes(32);
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            throwOpenSslFailure("RAND_bytes");
        return bytes;
    }();
    return secret;
}

// The nonce comes from the caller and is not checked for reuse. GCM loses its protection if one
// key ever encrypts two messages under the same nonce, so callers must supply a fresh one each
// time.
Aes256GcmEncryptedBytes aes256GcmEncrypt(const Bytes &key, const Bytes &nonce, std::string_view plaintext) {
    requireKeyAndNonce(key, nonce, true);
    requireSizeFitsOpenSslInt(plaintext.size(), "source plaintext");
    CipherContext cipher;
    // The order matters: the cipher is chosen first, then the nonce length, and the key and nonce
    // are given last, because the length must be set before the nonce is read.
    if (cipher.context == nullptr || EVP_EncryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(cipher.context, nullptr, nullptr, key.data(), nonce.data()) != 1)
        throwOpenSslFailure("EVP AES-256-GCM encrypt init");
    Aes256GcmEncryptedBytes result;
    result.initializationVector = nonce;
    result.ciphertext.resize(plaintext.size());
    result.authenticationTag.resize(16);
    int written = 0;
    // An empty plaintext skips the update, since the empty ciphertext vector may hand over a null
    // output pointer, which OpenSSL takes to mean additional data. The tag is still computed and
    // later checked.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(cipher.context, result.ciphertext.data(), &written,
                          reinterpret_cast<const uint8_t *>(plaintext.data()), static_cast<int>(plaintext.size())) != 1)
        throwOpenSslFailure("EVP_EncryptUpdate");
    int finalBytes = 0;
    // GCM has no padding, so the final step writes no bytes; `tail` merely gives it a valid place
    // to write, and a nonzero count is treated as a failure.
    uint8_t tail[16];
    if (EVP_EncryptFinal_ex(cipher.context, tail, &finalBytes) != 1 || finalBytes != 0)
        throwOpenSslFailure("EVP_EncryptFinal_ex");
    // The tag exists only once the final step has run, so this call cannot move above it.
    if (EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, 16, result.authenticationTag.data()) != 1)
        throwOpenSslFailure("EVP_CTRL_GCM_GET_TAG");
    return result;
}

// The decrypted bytes are unauthenticated until the final step accepts the tag, so nothing may use
// or return `plaintext` before then.
std::string aes256GcmDecrypt(const Bytes &key, const Bytes &nonce, const Bytes &ciphertext, const Bytes &tag) {
    requireKeyAndNonce(key, nonce, false);
    if (tag.size() != 16)
        throw std::runtime_error("CudaKernelExpression AES-256-GCM tag must be 16 bytes.");
    requireSizeFitsOpenSslInt(ciphertext.size(), "source ciphertext");
    CipherContext cipher;
    if (cipher.context == nullptr || EVP_DecryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_DecryptInit_ex(cipher.context, nullptr, nullptr, key.data(), nonce.data()) != 1)
        throwOpenSslFailure("EVP AES-256-GCM decrypt init");
    std::string plaintext(ciphertext.size(), '\0');
    int written = 0;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(cipher.context, reinterpret_cast<uint8_t *>(plaintext.data()), &written, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1)
        throwOpenSslFailure("EVP_DecryptUpdate");
    // The control call takes a non-const pointer, so it is given a copy of the tag.
    Bytes expected = tag;
    if (EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, 16, expected.data()) != 1)
        throwOpenSslFailure("EVP_CTRL_GCM_SET_TAG");
    uint8_t tail[16];
    int finalBytes = 0;
    // The tag is compared here. On a mismatch the decrypted bytes are wiped before the throw, with
    // OPENSSL_cleanse because a plain memset on a buffer about to be destroyed may be optimised
    // away.
    if (EVP_DecryptFinal_ex(cipher.context, tail, &finalBytes) != 1) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        throw std::runtime_error(
            "CudaKernelExpression encrypted CUDA source authentication failed; wrong decryption key or corrupted "
            "ciphertext.");
    }
    return plaintext;
}

// The seed fully determines the pair: the same 32 bytes give the same public key and, Ed25519
// being deterministic, the same signature for a given message.
Ed25519SigningKey::Ed25519SigningKey(const Bytes &seed) {
    if (seed.size() != 32)
        throw std::logic_error("Internal CudaKernelExpression signing error: Ed25519 seed must be 32 bytes.");
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (key == nullptr)
        throwOpenSslFailure("EVP_PKEY_new_raw_private_key");
    privateKey_ = key;
    publicKey_.resize(32);
    size_t length = publicKey_.size();
    // A destructor does not run for an object whose constructor throws, so the key has to be freed
    // by hand on this path.
    if (EVP_PKEY_get_raw_public_key(key, publicKey_.data(), &length) != 1 || length != 32) {
        EVP_PKEY_free(key);
        privateKey_ = nullptr;
        throwOpenSslFailure("EVP_PKEY_get_raw_public_key");
    }
}

Ed25519SigningKey::~Ed25519SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY *>(privateKey_)); }

// The digest argument is null because Ed25519 does its own hashing, and the whole message goes in
// one EVP_DigestSign call since OpenSSL offers no piecewise update for it.
Bytes Ed25519SigningKey::sign(std::string_view message) const {
    DigestContext digest;
    if (digest.context == nullptr ||
        EVP_DigestSignInit(digest.context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY *>(privateKey_)) != 1)
        throwOpenSslFailure("EVP_DigestSignInit");
    Bytes signature(64);
    size_t length = signature.size();
    if (EVP_DigestSign(digest.context, signature.data(), &length, reinterpret_cast<const uint8_t *>(message.data()),
                       message.size()) != 1 ||
        length != 64)
        throwOpenSslFailure("EVP_DigestSign");
    return signature;
}

// `failedStep` is written only when setup fails, for example on a public key of the wrong length.
// A signature that does not match returns false and leaves it untouched, so clear it before the
// call to tell the two apart.
bool ed25519Verify(const Bytes &publicKey, const Bytes &signature, std::string_view message, std::string &failedStep) {
    KeyHandle key;
    key.key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    if (key.key == nullptr) {
        failedStep = "EVP_PKEY_new_raw_public_key";
        return false;
    }
    DigestContext digest;
    if (digest.context == nullptr || EVP_DigestVerifyInit(digest.context, nullptr, nullptr, nullptr, key.key) != 1) {
        failedStep = "EVP_DigestVerifyInit";
        return false;
    }
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; comparing
    // with 1 turns both into false, where a plain truth test would accept the negative one.
    return EVP_DigestVerify(digest.context, signature.data(), signature.size(),
                            reinterpret_cast<const uint8_t *>(message.data()), message.size()) == 1;
}

}  // namespace VexaImplementation::CudaKernelCrypto
