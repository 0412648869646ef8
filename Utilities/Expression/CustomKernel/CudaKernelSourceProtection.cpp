/*
 * Encrypts the kernel sources of a model tree on save and restores them on load. On save, a key is
 * derived from a process secret and the tree, encryptTree replaces the plain sources, the keys of
 * already protected kernels are looked up, and the tree is signed last, because the signature
 * covers the encrypted form. On load, one expression is decrypted in a copy with the caller's key.
 * The key registry is the state that links a save with later saves and with the key collectors,
 * and a mutex guards it.
 */
#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"

#include "Utilities/Expression/CustomKernel/CudaKernelCrypto.h"
#include "Utilities/Expression/CustomKernel/CudaKernelManifestSignature.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceKeys.h"

#include <functional>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {
namespace {

using nlohmann::json;
using CudaKernelCrypto::Bytes;

// Versioned labels that keep the derivations of this process's secret apart. Nothing derived from
// them is ever recomputed by a reader, so only their distinctness matters.
constexpr std::string_view kSourceKeyLabel = "vexa.cuda_kernel_expression.source_decryption_key.v1\n";
constexpr std::string_view kSourceNonceLabel = "vexa.cuda_kernel_expression.source_nonce.v1\n";

const char *const kKeyMaterialInFingerprint =
    "Internal CudaKernelExpression encryption error: source_decryption_key_fingerprint contains key material instead "
    "of a SHA-256 digest.";

// A kernel object, or the "kernel" of one of its "backward" entries at any depth, holding one of
// `members`. Walked with an explicit stack: backward chains come from files.
bool kernelHoldsAnyOf(const json &kernel, std::initializer_list<const char *> members) {
    std::vector<const json *> pending{&kernel};
    while (!pending.empty()) {
        const json *current = pending.back();
        pending.pop_back();
        if (!current->is_object())
            continue;
        // Presence is enough: a member counts even when its value is null or of the wrong type.
        for (const char *member : members)
            if (current->contains(member))
                return true;
        const auto backward = current->find("backward");
        if (backward == current->end() || !backward->is_array())
            continue;
        // Later entries are pushed first so entries are examined in order.
        for (auto entry = backward->rbegin(); entry != backward->rend(); ++entry)
            if (entry->is_object() && entry->contains("kernel"))
                pending.push_back(&entry->at("kernel"));
    }
    return false;
}

// Looks at this expression's kernels and their backward kernels, not at expressions nested
// elsewhere in the object, and does not test "type".
bool anyOwnKernelHolds(const json &expression, std::initializer_list<const char *> members) {
    if (!expression.is_object())
        return false;
    const auto kernels = expression.find("cuda_kernels");
    if (kernels == expression.end() || !kernels->is_array())
        return false;
    for (const json &kernel : *kernels)
        if (kernelHoldsAnyOf(kernel, members))
            return true;
    return false;
}

// One of the two members is enough, so a half-protected kernel takes the protected path: a save
// does not encrypt it again and a load demands its metadata.
bool isProtectedKernel(const json &kernel) {
    return kernel.contains("source_encryption") || kernel.contains("encrypted_source");
}


CudaKernelSourceDecryptionKey sourceKeyFromBytes(Bytes bytes) {
    CudaKernelSourceDecryptionKey key;
    // Text and fingerprint are taken first, since the move into rawKey leaves `bytes` without its
    // contents.
    key.keyText = "aes256-gcm:" + hexEncodeLower(bytes);
    key.fingerprint = CudaKernelCrypto::sha256Hex(bytes);
    key.rawKey = std::move(bytes);
    // The fingerprint goes into the saved model, so a digest equal to the key itself must stop the
    // save before anything is written to the tree.
    if (fingerprintContainsRawKeyMaterial(key.fingerprint, key.rawKey))
        throw std::logic_error(kKeyMaterialInFingerprint);
    return key;
}

// What one save's walk found: how many kernels it encrypted with the new key, and the fingerprints
// of kernels that were protected already.
struct EncryptionWalk {
    // A reference, so the key must outlive the walk.
    const CudaKernelSourceDecryptionKey &key;
    // Runs on across the whole tree and is not reset per expression, so no two kernels of one save
    // share a nonce input.
    uint64_t counter = 0;
    uint64_t newlyEncrypted = 0;
    // An empty string stands for a protected kernel whose metadata or fingerprint is missing; the
    // save refuses it later.
    std::set<std::string> earlierFingerprints;
};

// A kernel without a "backward" array is fine, but a malformed entry throws. Skipping it could
// leave a plain source in the saved tree.
void forEachBackwardKernel(json &kernel, const std::function<void(json &)> &visit) {
    const auto backward = kernel.find("backward");
    if (backward == kernel.end() || !backward->is_array())
        return;
    for (json &entry : *backward) {
        if (!entry.is_object() || !entry.contains("kernel") || !entry.at("kernel").is_object())
            throw std::runtime_error("CudaKernelExpression serialized backward entry is missing its kernel object.");
        visit(entry.at("kernel"));
    }
}

// Replaces "source" by ciphertext and metadata, or, for a kernel that is protected already, just
// notes which key it needs. Backward kernels are handled the same way, each by its own state.
void encryptKernel(json &kernel, EncryptionWalk &walk) {
    if (isProtectedKernel(kernel)) {
        if (const auto metadata = kernel.find("source_encryption"); metadata != kernel.end() && metadata->is_object())
            walk.earlierFingerprints.insert(metadata->value("source_decryption_key_fingerprint", std::string()));
        else
            walk.earlierFingerprints.insert(std::string());
    } else {
        // A missing flag counts as false, so a kernel must carry explicit permission before its
        // source is encrypted.
        if (!kernel.value("loaded_source_compilation_allowed", false))
            throw std::runtime_error(
                "Refusing to encrypt/sign CudaKernelExpression CUDA source that was loaded from a serialized model "
                "without trusted-key compilation enabled. Inspecting or saving an untrusted loaded expression must not "
                "mint a new protected artifact.");
        const std::string source = kernel.at("source").get<std::string>();
        const uint64_t c = walk.counter++;
        // The nonce is derived, not random: the first 12 bytes of an HMAC under the save's key
        // over the counter and the whole kernel. AES-GCM must not use one nonce for two different
        // texts under the same key. Here a different source changes the HMAC input, and an
        // identical save repeats the same ciphertext. The dump has to be taken while "source" is
        // still in the kernel.
        const Bytes mac = CudaKernelCrypto::hmacSha256(
            walk.key.rawKey, std::string(kSourceNonceLabel) + std::to_string(c) + "\n" + kernel.dump());
        const Bytes nonce(mac.begin(), mac.begin() + 12);
        const Aes256GcmEncryptedBytes encrypted = CudaKernelCrypto::aes256GcmEncrypt(walk.key.rawKey, nonce, source);
        kernel["encrypted_source"] = hexEncodeLower(encrypted.ciphertext);
        kernel["source_encryption"] = json{{"schema_version", 1},
                                           {"algorithm", "aes-256-gcm"},
                                           {"source_decryption_key_fingerprint", walk.key.fingerprint},
                                           {"nonce", hexEncodeLower(nonce)},
                                           {"tag", hexEncodeLower(encrypted.authenticationTag)}};
        // Without this the plain text would be saved beside its ciphertext.
        kernel.erase("source");
        ++walk.newlyEncrypted;
    }
    // Also reached for a protected kernel, since its backward kernels may still hold plain
    // sources.
    forEachBackwardKernel(kernel, [&walk](json &backwardKernel) { encryptKernel(backwardKernel, walk); });
}

// Encrypts in place and returns whether the tree holds an expression with kernels, including one
// whose kernels were all protected before.
bool encryptTree(json &value, EncryptionWalk &walk) {
    bool found = false;
    if (isExpressionWithCudaKernels(value)) {
        found = true;
        for (json &kernel : value.at("cuda_kernels"))
            encryptKernel(kernel, walk);
    }
    if (value.is_object()) {
        // The recursive call stands left of || so that it runs even when `found` is already true;
        // the other way round, later members would keep their plain sources.
        for (auto &[key, member] : value.items())
            found = encryptTree(member, walk) || found;
    } else if (value.is_array()) {
        for (json &element : value)
            found = encryptTree(element, walk) || found;
    }
    return found;
}

// Restores "source" in place and removes the encryption members. The same key serves the backward
// kernels, so an expression whose protected kernels use different keys cannot be decrypted.
void decryptKernel(json &kernel, const CudaKernelSourceDecryptionKey &key) {
    if (!kernel.is_object())
        return;
    if (isProtectedKernel(kernel)) {
        const json &metadata = kernel.at("source_encryption");
        // A missing version reads as null, which differs from 1, so it is refused like an unknown
        // one.
        if (metadata.value("schema_version", json()) != json(1) || metadata.value("algorithm", std::string()) != "aes-256-gcm")
            throw std::runtime_error("Unsupported CudaKernelExpression source encryption metadata.");
        const std::string fingerprint = metadata.value("source_decryption_key_fingerprint", std::string());
        if (fingerprint.empty())
            throw std::runtime_error("Serialized CudaKernelExpression source encryption metadata does not contain a "
                                     "source_decryption_key_fingerprint.");
        // Tested before the comparison below, which would also fail but would report a mere
        // mismatch.
        if (fingerprintContainsRawKeyMaterial(fingerprint, key.rawKey))
            throw std::runtime_error("Serialized CudaKernelExpression source_decryption_key_fingerprint contains key "
                                     "material instead of a SHA-256 digest; refusing to decrypt loaded CUDA source.");
        // An exact text comparison: the same digest in upper case or with an added prefix does not
        // match. Checking before decryption lets the caller learn that the key is the wrong one.
        if (fingerprint != key.fingerprint)
            throw std::runtime_error("The CudaKernelExpression source decryption key provided by the caller does not "
                                     "match the key fingerprint recorded with the saved model's encrypted CUDA source.");
        const Bytes nonce = hexDecodeRaw(metadata.at("nonce").get<std::string>());
        const Bytes tag = hexDecodeRaw(metadata.at("tag").get<std::string>());
        const Bytes ciphertext = hexDecodeRaw(kernel.at("encrypted_source").get<std::string>());
        // The encrypted members are erased after decryption has returned, so a throw leaves the
        // kernel still marked as protected.
        kernel["source"] = CudaKernelCrypto::aes256GcmDecrypt(key.rawKey, nonce, ciphertext, tag);
        kernel.erase("encrypted_source");
        kernel.erase("source_encryption");
    }
    forEachBackwardKernel(kernel, [&key](json &backwardKernel) { decryptKernel(backwardKernel, key); });
}

}  // namespace

// A second put under the same fingerprint replaces the text.
void CudaKernelKeyRegistry::put(const std::string &fingerprint, const std::string &keyText) {
    std::lock_guard lock(mutex);
    byFingerprint[fingerprint] = keyText;
}

// Returns a copy made under the lock, so the caller holds nothing that a concurrent put could
// change. An unknown fingerprint gives an empty string and adds no entry.
std::string CudaKernelKeyRegistry::lookup(const std::string &fingerprint) {
    std::lock_guard lock(mutex);
    const auto found = byFingerprint.find(fingerprint);
    return found == byFingerprint.end() ? std::string() : found->second;
}

// Filled by a save and read by later saves and by collectCudaKernelOutOfBandKeys.
CudaKernelKeyRegistry &sourceDecryptionKeyRegistry() {
    // Never destroyed: saves may run while other static objects are torn down.
    static auto *registry = new CudaKernelKeyRegistry();
    return *registry;
}

// An empty "cuda_kernels" array does not count, so such an expression causes no key to be derived.
bool isExpressionWithCudaKernels(const json &value) {
    if (!value.is_object() || value.value("type", std::string()) != "vexa.expression")
        return false;
    const auto kernels = value.find("cuda_kernels");
    return kernels != value.end() && kernels->is_array() && !kernels->empty();
}

// Stops at the first match. Elements are pushed in reverse, so the stack yields them in document
// order.
bool jsonContainsCudaKernelExpressions(const json &tree) {
    std::vector<const json *> pending{&tree};
    while (!pending.empty()) {
        const json *current = pending.back();
        pending.pop_back();
        if (isExpressionWithCudaKernels(*current))
            return true;
        if (current->is_structured())
            for (auto element = current->rbegin(); element != current->rend(); ++element)
                pending.push_back(&*element);
    }
    return false;
}

// Takes its argument by value, so a caller that passes an lvalue keeps its tree, signatures
// included. Inside the recursion the members are moved, which avoids copying each subtree at every
// level.
json cudaKernelJsonWithoutManifestSignatures(json value) {
    if (value.is_object()) {
        value.erase("cuda_kernel_manifest_signature");
        for (auto &[key, member] : value.items())
            member = cudaKernelJsonWithoutManifestSignatures(std::move(member));
    } else if (value.is_array()) {
        for (json &element : value)
            element = cudaKernelJsonWithoutManifestSignatures(std::move(element));
    }
    return value;
}

std::vector<CudaKernelOutOfBandKeys> cudaKernelGenerateAndAttachManifestSignatures(json &root) {
    // A tree without custom kernels is left untouched and needs no key file.
    if (!jsonContainsCudaKernelExpressions(root))
        return {};
    // Old signatures are left out, so two trees that differ in nothing but signatures lead to the
    // same key under the same secret. The dump still holds the sources, so an edited source leads
    // to another key.
    const std::string context = cudaKernelJsonWithoutManifestSignatures(root).dump();
    const CudaKernelSourceDecryptionKey key = sourceKeyFromBytes(
        CudaKernelCrypto::hmacSha256(CudaKernelCrypto::processEphemeralSigningSecret(), std::string(kSourceKeyLabel) + context));

    EncryptionWalk walk{key};
    if (!encryptTree(root, walk))
        return {};

    // Every key the tree's kernels are protected under must be one this process can hand out: a
    // key that decrypts nothing, or a key nobody holds any more, is worse than no save.
    std::set<std::string> keyTexts;
    // Suppose one kernel is protected under a registered key and another is plain: the set ends
    // with two key texts, and the caller gets two records with the same public key.
    for (const std::string &fingerprint : walk.earlierFingerprints) {
        const std::string earlier = fingerprint.empty() ? std::string() : sourceDecryptionKeyRegistry().lookup(fingerprint);
        if (earlier.empty())
            throw std::runtime_error(
                "CudaKernelExpression CUDA source in this model is already protected under source decryption key '" +
                fingerprint +
                "', which this process does not hold. Load the model with its out-of-band keys and allow compilation "
                "of its CUDA source before saving it again.");
        keyTexts.insert(earlier);
    }
    // If all kernels were protected before, the new key decrypts nothing, so it is neither
    // registered nor handed out.
    if (walk.newlyEncrypted > 0) {
        sourceDecryptionKeyRegistry().put(key.fingerprint, key.keyText);
        keyTexts.insert(key.keyText);
    }

    // Has to follow the encryption: a signature over plain sources would not match the tree that
    // is saved.
    const std::string publicKey = cudaKernelSignExpressionsInTree(root);
    if (publicKey.empty())
        return {};
    std::vector<CudaKernelOutOfBandKeys> records;
    for (const std::string &keyText : keyTexts)
        records.push_back({publicKey, keyText});
    return records;
}

// Returns the record whose key text sorts first and drops the rest. A tree whose kernels use
// several keys needs the plural function, or some sources could not be decrypted later.
CudaKernelOutOfBandKeys cudaKernelGenerateAndAttachManifestSignature(json &root) {
    std::vector<CudaKernelOutOfBandKeys> records = cudaKernelGenerateAndAttachManifestSignatures(root);
    return records.empty() ? CudaKernelOutOfBandKeys{} : records.front();
}

json cudaKernelDecryptSerializedCudaSources(const json &expression, const std::string &sourceDecryptionKey) {
    // Without encrypted sources the expression comes back unchanged and the key text is not even
    // parsed.
    if (!cudaKernelExpressionJsonContainsEncryptedSources(expression))
        return expression;
    if (sourceDecryptionKey.empty())
        throw std::runtime_error(
            "A CudaKernelExpression AES-256-GCM source decryption key is required to load encrypted CUDA source. The "
            "key is printed out-of-band when the model is saved and is never stored in the model manifest.");
    // Normalizing first enforces the 32-byte length. The fingerprint is then computed from the
    // caller's key as it was on save, so the two texts can be compared.
    const CudaKernelSourceDecryptionKey key = sourceKeyFromBytes(hexDecodeRaw(normalizeAes256GcmSourceDecryptionKey(sourceDecryptionKey)));
    // Work on a copy means that a failure halfway leaves the caller's expression as it was. The
    // manifest signature was made over the encrypted form, so it belongs to the input and not to
    // this copy.
    json copy = expression;
    for (json &kernel : copy.at("cuda_kernels"))
        decryptKernel(kernel, key);
    return copy;
}

// Not the opposite of the next function: an expression with both plain and protected kernels
// satisfies both, and one without kernels satisfies neither.
bool cudaKernelExpressionJsonContainsPlaintextSources(const json &expression) {
    return anyOwnKernelHolds(expression, {"source"});
}

bool cudaKernelExpressionJsonContainsEncryptedSources(const json &expression) {
    return anyOwnKernelHolds(expression, {"encrypted_source", "source_encryption"});
}

}  // namespace VexaImplementation
