/*
 * Signs the CUDA kernels of serialized expressions with Ed25519 and checks such signatures later.
 * Both directions reduce an expression to the same manifest and dump it to bytes, so a change to
 * the manifest's members or their form makes existing signatures fail. Signing derives a key pair
 * from a process secret and the JSON tree, registers the public key under its SHA-256 fingerprint,
 * then walks the tree and attaches a signature to each matching expression. The saved signature
 * carries the fingerprint, while the key itself is returned to the caller, who must supply it for
 * verification.
 */
#include "Utilities/Expression/CustomKernel/CudaKernelManifestSignature.h"

#include "Utilities/Expression/CustomKernel/CudaKernelCrypto.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceKeys.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"

#include <stdexcept>

namespace VexaImplementation {
namespace {

using nlohmann::json;
using CudaKernelCrypto::Bytes;

// Prefixed to the HMAC message from which the signing seed is derived, so the same secret used
// with a different label yields an unrelated value. Changing the text changes every derived key.
constexpr std::string_view kSigningKeyLabel = "vexa.cuda_kernel_expression.manifest_signing_key.v1\n";

// Copies a fixed set of members, so what is not listed here is left out of the signed bytes; a new
// kernel member that affects compilation or launch must be added. Required members are read with
// at, which throws when one is missing.
json canonicalKernelJson(const json &kernel) {
    json canonical = json::object();
    canonical["schema_version"] = kernel.at("schema_version");
    canonical["name"] = kernel.at("name");
    // Either encryption member alone selects this branch, and at then demands both, so a
    // half-encrypted kernel throws instead of falling back to plain source.
    if (kernel.contains("source_encryption") || kernel.contains("encrypted_source")) {
        canonical["encrypted_source"] = kernel.at("encrypted_source");
        canonical["source_encryption"] = kernel.at("source_encryption");
    } else {
        canonical["source"] = kernel.at("source");
    }
    canonical["entry"] = kernel.at("entry");
    // A missing hash and an empty one produce the same signed bytes.
    canonical["compiled_source_hash"] = kernel.value("compiled_source_hash", std::string());
    for (const char *member : {"inputs", "outputs", "scalars", "launch"})
        canonical[member] = kernel.at(member);
    if (kernel.contains("backward")) {
        json backward = json::array();
        for (const json &entry : kernel.at("backward")) {
            const json &gradients = entry.at("input_gradients");
            // The check is explicit because items() also accepts arrays, using the indices as
            // keys: ["g"] would quietly turn into {"0": "g"}.
            if (!gradients.is_object())
                throw json::type_error::create(302, "type must be object, but is " + std::string(gradients.type_name()),
                                               &gradients);
            json copied = json::object();
            for (const auto &[name, value] : gradients.items())
                copied[name] = value;
            // Each backward entry holds a kernel of its own, which is reduced by the same rules,
            // including any backward list nested inside it.
            backward.push_back(json{{"forward_output_name", entry.at("forward_output_name")},
                                    {"upstream_gradient_input_name", entry.at("upstream_gradient_input_name")},
                                    {"input_gradients", std::move(copied)},
                                    {"kernel", canonicalKernelJson(entry.at("kernel"))}});
        }
        canonical["backward"] = std::move(backward);
    }
    return canonical;
}

// An absent list becomes an empty one, so both forms sign identically. A present member that is
// not an array of strings, null included, throws.
std::vector<std::string> stringListOrEmpty(const json &expression, const char *key) {
    const auto found = expression.find(key);
    return found == expression.end() ? std::vector<std::string>{} : found->get<std::vector<std::string>>();
}

bool signTree(json &value, const CudaKernelCrypto::Ed25519SigningKey &key, const std::string &fingerprint) {
    bool signedAny = false;
    if (isExpressionWithCudaKernels(value)) {
        const std::string bytes = cudaKernelManifestCanonicalBytes(cudaKernelManifestFromExpressionJson(value));
        const Bytes signature = key.sign(bytes);
        // The digest and the signature cover the same manifest bytes. The members of this block
        // are not part of those bytes. A 64-byte signature becomes 128 hex digits after the
        // prefix.
        value["cuda_kernel_manifest_signature"] = json{
            {"schema_version", 1},
            {"algorithm", "ed25519"},
            {"public_key_fingerprint", fingerprint},
            {"manifest_sha256", CudaKernelCrypto::sha256Hex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size())},
            {"signature", "ed25519:" + hexEncodeLower(signature)},
            {"disclaimer", cudaKernelLoadedModelSafetyDisclaimer()},
        };
        signedAny = true;
    }
    if (value.is_object()) {
        // The recursive call stands to the left of ||, so it runs even when something has already
        // been signed; swapped, short-circuiting would leave later siblings unsigned. The
        // signature member is added to this object before its iteration starts, and the recursion
        // changes only the children.
        for (auto &[name, member] : value.items())
            signedAny = signTree(member, key, fingerprint) || signedAny;
    } else if (value.is_array()) {
        for (json &element : value)
            signedAny = signTree(element, key, fingerprint) || signedAny;
    }
    return signedAny;
}

CudaKernelManifestVerification refused(std::string message) { return {false, std::move(message)}; }

}  // namespace

// Builds the manifest from named members and leaves out the signature member, so the bytes are the
// same before a signature is attached and after.
json cudaKernelManifestFromExpressionJson(const json &expression) {
    json manifest = json::object();
    manifest["schema_version"] = 1;
    manifest["type"] = "vexa.cuda_kernel_expression_manifest";
    manifest["expression_type"] = expression.at("type");
    manifest["expression_schema_version"] = expression.at("schema_version");
    manifest["expression_canonical_hash"] = expression.value("canonical_hash", std::string());
    manifest["inputs"] = expression.at("inputs");
    manifest["nodes"] = expression.at("nodes");
    manifest["outputs"] = expression.at("outputs");
    manifest["expected_input_names"] = stringListOrEmpty(expression, "expected_input_names");
    manifest["expected_output_names"] = stringListOrEmpty(expression, "expected_output_names");
    json kernels = json::array();
    for (const json &kernel : expression.at("cuda_kernels"))
        kernels.push_back(canonicalKernelJson(kernel));
    manifest["cuda_kernels"] = std::move(kernels);
    return manifest;
}

// The dump is compact and nlohmann::json keeps object keys sorted by default, so the order in
// which members were inserted does not affect the bytes. A string that is not valid UTF-8 makes
// dump throw.
std::string cudaKernelManifestCanonicalBytes(const json &manifest) { return manifest.dump(); }

const std::string &cudaKernelLoadedModelSafetyDisclaimer() {
    static const std::string text =
        "CudaKernelExpression CUDA source is unsafe, trusted code execution. Ed25519 signature verification only "
        "proves that the encrypted CUDA source, ABI, launch policy, and expression graph match what was signed; "
        "AES-256-GCM decryption only restores the source for inspection/compilation by a holder of the out-of-band "
        "decryption key. Neither mechanism makes the CUDA code safe, sandboxed, bounds-checked, or warranted. The "
        "serialized model records only key fingerprints, never signing public keys or source decryption keys. Inspect "
        "all CUDA source that will be compiled before enabling loaded CUDA kernel compilation.";
    return text;
}

CudaKernelKeyRegistry &signingPublicKeyRegistry() {
    // Allocated once and deliberately not destroyed, so the registry remains usable while other
    // static objects are being torn down at exit.
    static auto *registry = new CudaKernelKeyRegistry();
    return *registry;
}

std::string lookupEphemeralSigningPublicKeyByFingerprint(const std::string &fingerprint) {
    return signingPublicKeyRegistry().lookup(fingerprint);
}

std::string cudaKernelSignExpressionsInTree(json &root) {
    // Existing signatures are stripped before the key is derived. With the same secret, signing an
    // otherwise unchanged tree again therefore gives the same key pair.
    const std::string context = cudaKernelJsonWithoutManifestSignatures(root).dump();
    const Bytes seed = CudaKernelCrypto::hmacSha256(CudaKernelCrypto::processEphemeralSigningSecret(),
                                                    std::string(kSigningKeyLabel) + context);
    // HMAC-SHA-256 yields 32 bytes, exactly the seed length Ed25519 takes, so no further
    // stretching or truncation is needed.
    if (seed.size() != 32)
        throw std::logic_error("Internal CudaKernelExpression signing error: Ed25519 seed must be 32 bytes.");
    const CudaKernelCrypto::Ed25519SigningKey key(seed);
    const std::string publicKeyText = "ed25519:" + hexEncodeLower(key.publicKey());
    const std::string fingerprint = CudaKernelCrypto::sha256Hex(key.publicKey());
    // Runs before the registry or the tree is touched, so a failure here leaves both unchanged.
    if (fingerprintContainsRawKeyMaterial(fingerprint, key.publicKey()))
        throw std::logic_error("Internal CudaKernelExpression signing error: public_key_fingerprint contains public key "
                               "material instead of a SHA-256 digest.");
    // The fingerprint is recomputed by normalizing and decoding the text form, the same path
    // verification takes with the caller's key, so the registry entry is filed under the value a
    // verifier will compute.
    signingPublicKeyRegistry().put(CudaKernelCrypto::sha256Hex(hexDecodeRaw(normalizeEd25519PublicKey(publicKeyText))),
                                   publicKeyText);
    // An empty result tells the caller that the tree held no expression to sign.
    return signTree(root, key, fingerprint) ? publicKeyText : std::string();
}

// Checks run from metadata to key to signature, and each mismatch is returned with its own
// message. Malformed JSON can still throw, for example when the signature block lacks its
// signature member. An expression whose kernel list is absent, null or empty passes at once,
// because there is nothing to verify.
CudaKernelManifestVerification cudaKernelVerifyManifestSignature(const json &expression,
                                                                 const std::string &trustedPublicKey) {
    if (!expression.is_object() || !expression.contains("cuda_kernels") || expression.at("cuda_kernels").is_null() ||
        expression.at("cuda_kernels").empty())
        return {true, "Expression contains no CudaKernelExpression CUDA source."};
    if (trustedPublicKey.empty())
        return refused(
            "A trusted Ed25519 public key is required to load or compile CudaKernelExpression CUDA source from a saved "
            "model. Serialized CudaKernelExpression CUDA source must be encrypted and requires the out-of-band signing "
            "public key and source decryption key printed when the model was saved.");
    const auto signatureMember = expression.find("cuda_kernel_manifest_signature");
    if (signatureMember == expression.end())
        return refused("Serialized expression contains CudaKernelExpression CUDA source but no "
                       "cuda_kernel_manifest_signature.");
    const json &signature = *signatureMember;
    // A missing version reads as null, which differs from 1, so it is refused like an unsupported
    // one.
    if (signature.value("schema_version", json()) != json(1) || signature.value("algorithm", std::string()) != "ed25519")
        return refused("Unsupported CudaKernelExpression CUDA manifest signature metadata.");
    // The key comes from the caller and not from the document, whose fingerprint only serves to
    // tell whether this is the matching key.
    const Bytes publicKey = hexDecodeRaw(normalizeEd25519PublicKey(trustedPublicKey));
    const std::string fingerprint = signature.value("public_key_fingerprint", std::string());
    if (fingerprint.empty())
        return refused("Serialized CudaKernelExpression manifest signature does not contain a public_key_fingerprint.");
    if (fingerprintContainsRawKeyMaterial(fingerprint, publicKey))
        return refused("Serialized CudaKernelExpression public_key_fingerprint contains public key material instead of "
                       "a SHA-256 digest; refusing to compile loaded CUDA source.");
    if (fingerprint != CudaKernelCrypto::sha256Hex(publicKey))
        return refused("The trusted Ed25519 public key provided by the caller does not match the public-key fingerprint "
                       "recorded with the saved model's CudaKernelExpression manifest signature.");
    const Bytes signatureBytes = hexDecodeRaw(signature.at("signature").get<std::string>());
    if (signatureBytes.size() != 64)
        return refused("CudaKernelExpression Ed25519 signature must be 64 raw bytes encoded as hex.");
    // The bytes are rebuilt from the expression as loaded, so a change to any member the manifest
    // covers shows up here.
    const std::string bytes = cudaKernelManifestCanonicalBytes(cudaKernelManifestFromExpressionJson(expression));
    const std::string storedDigest = signature.value("manifest_sha256", std::string());
    // The stored digest is optional and lies outside the signed bytes, so a match proves nothing
    // by itself. A mismatch only gives a more specific message before the signature check decides.
    if (!storedDigest.empty() &&
        storedDigest != CudaKernelCrypto::sha256Hex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()))
        return refused("CudaKernelExpression CUDA manifest SHA-256 hash does not match the signed metadata.");
    std::string failedStep;
    if (CudaKernelCrypto::ed25519Verify(publicKey, signatureBytes, bytes, failedStep))
        return {true, "CudaKernelExpression CUDA manifest signature verified with the trusted Ed25519 public key."};
    // A nonempty step name means a cryptographic operation failed to run, which is reported
    // separately from a signature that does not match.
    if (!failedStep.empty())
        return refused(failedStep + " failed while handling CudaKernelExpression source protection.");
    return refused("CudaKernelExpression CUDA manifest signature verification failed. The encrypted CUDA source, ABI, "
                   "launch policy, or expression graph may have been modified, or the wrong public key was supplied.");
}

}  // namespace VexaImplementation
