/*
 * Follows kernel sources through saving and loading.
 * cudaKernelGenerateAndAttachManifestSignatures() encrypts the sources in a JSON tree in place,
 * attaches a signed manifest to the expression and returns the keys. Verification then takes the
 * public key, and decryption takes the source key and returns a plain expression. The tests change
 * copies of a protected model to find what each step accepts or refuses, and the last one checks
 * how the inspection functions list the kernels of a tree.
 */
#include "CustomKernelTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/Expression/CustomKernel/CudaKernelManifestSignature.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceInspection.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceKeys.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace CustomKernelTest;
using VexaTest::thrownText;

/// An expression object with the given kernel objects; the graph members only need to exist.
json expressionWith(std::vector<json> kernels, const std::string &hash = "fnv1a64:0123456789abcdef") {
    // The canonical hash is a fixed text, not computed from the members, so a test can change
    // either one independently.
    return json{{"type", "vexa.expression"},
                {"schema_version", 1},
                {"canonical_hash", hash},
                {"inputs", json::array({json{{"slot", 0}, {"name", "x"}, {"kind", "tensor"}}})},
                {"nodes", json::array({json{{"op", "IN"}}})},
                {"outputs", json::array({json{{"name", "y"}, {"node", 0}}})},
                {"expected_input_names", json::array({"x"})},
                {"expected_output_names", json::array({"y"})},
                {"cuda_kernels", std::move(kernels)}};
}

json protectedModel(std::vector<CudaKernelOutOfBandKeys> *keys = nullptr) {
    // The kernel carries a backward kernel, so tests built on this model also cover nested
    // sources.
    json model = json{{"model", expressionWith({scaleWithBackward().architectureJson()})}};
    // The call changes model itself; the returned keys are the only copy the caller gets.
    std::vector<CudaKernelOutOfBandKeys> made = cudaKernelGenerateAndAttachManifestSignatures(model);
    if (keys != nullptr)
        *keys = made;
    return model;
}

// Changes one digit to a different valid hex digit, so the text still parses and keeps its length.
// The failure must then come from the content, not from its format.
std::string flipFirstHexDigit(std::string text, size_t skip = 0) {
    text[skip] = text[skip] == '0' ? '1' : '0';
    return text;
}

// One expression with a kernel and a nested backward kernel yields a single key pair, not one for
// each source.
TEST(SourceProtection, SavingEncryptsEverySourceAndHandsOutOneKeyPair) {
    std::vector<CudaKernelOutOfBandKeys> keys;
    const json model = protectedModel(&keys);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys[0].signingPublicKey.starts_with("ed25519:"));
    // The prefix "aes256-gcm:" has 11 characters, and the 32-byte key takes 64 hex digits.
    EXPECT_EQ(keys[0].sourceDecryptionKey.size(), 11u + 64u);
    const json &kernel = model.at("model").at("cuda_kernels")[0];
    EXPECT_FALSE(kernel.contains("source"));
    // AES-GCM ciphertext is as long as its plaintext, and hex takes two digits a byte, hence twice
    // the source size. The tag is stored separately.
    EXPECT_EQ(kernel.at("encrypted_source").get<std::string>().size(), 2 * std::string(kScaleSource).size());
    // 24 hex digits are the 12-byte nonce usual for GCM.
    EXPECT_EQ(kernel.at("source_encryption").at("nonce").get<std::string>().size(), 24u);
    EXPECT_FALSE(kernel.at("backward")[0].at("kernel").contains("source")) << "backward kernels are protected too";
    const json &signature = model.at("model").at("cuda_kernel_manifest_signature");
    EXPECT_EQ(signature.at("disclaimer"), cudaKernelLoadedModelSafetyDisclaimer());
    EXPECT_EQ(cudaKernelLoadedModelSafetyDisclaimer().size(), 612u);

    // Same content, same process: same keys and bytes. Another kernel of identical content in the
    // same save gets its own nonce.
    std::vector<CudaKernelOutOfBandKeys> again;
    // The model is built from scratch again, so equality shows that keys, nonces and signature
    // follow from the content within one process.
    EXPECT_EQ(protectedModel(&again), model);
    EXPECT_EQ(again, keys);
    json twins = expressionWith({scaleBuilder().build().architectureJson(), scaleBuilder().build().architectureJson()});
    cudaKernelGenerateAndAttachManifestSignatures(twins);
    // GCM must not use a nonce twice under one key. Identical content alone would give both
    // kernels the same nonce, so something else, such as their place in the save, has to enter it.
    EXPECT_NE(twins.at("cuda_kernels")[0].at("source_encryption").at("nonce"),
              twins.at("cuda_kernels")[1].at("source_encryption").at("nonce"));
    EXPECT_EQ(collectCudaKernelOutOfBandKeys(model), keys);
    EXPECT_EQ(collectCudaKernelSigningPublicKeys(model), std::vector<std::string>{keys[0].signingPublicKey});

    // A tree without kernels yields no keys and must come back unchanged.
    json nothing = json{{"a", 1}};
    EXPECT_TRUE(cudaKernelGenerateAndAttachManifestSignatures(nothing).empty());
    EXPECT_EQ(nothing, json({{"a", 1}}));
}

TEST(SourceProtection, ResavingAProtectedTreeHandsOutTheKeyThatDecryptsIt) {
    std::vector<CudaKernelOutOfBandKeys> first;
    json model = protectedModel(&first);
    // The sources are already encrypted at this point. The second save has to return the key they
    // were encrypted with, since a fresh one could not open them.
    std::vector<CudaKernelOutOfBandKeys> second = cudaKernelGenerateAndAttachManifestSignatures(model);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].sourceDecryptionKey, first[0].sourceDecryptionKey);
    EXPECT_TRUE(cudaKernelVerifyManifestSignature(model.at("model"), second[0].signingPublicKey).verified);
    EXPECT_NO_THROW(cudaKernelDecryptSerializedCudaSources(model.at("model"), second[0].sourceDecryptionKey));

    // A tree mixing an earlier protected expression with a new one hands out both source keys.
    json mixed{{"old", model.at("model")}, {"new", expressionWith({scaleBuilder(7.0f).build().architectureJson()})}};
    const std::vector<CudaKernelOutOfBandKeys> both = cudaKernelGenerateAndAttachManifestSignatures(mixed);
    ASSERT_EQ(both.size(), 2u);
    // The tree is signed with one key pair, so the two entries differ only in their source key.
    EXPECT_EQ(both[0].signingPublicKey, both[1].signingPublicKey);
    for (const char *member : {"old", "new"}) {
        // Counts how many of the two keys open the member. Exactly one must: none would lose the
        // source, and two would mean that the entries do not hold distinct keys.
        size_t decrypting = 0;
        for (const CudaKernelOutOfBandKeys &keys : both)
            decrypting += thrownText([&] { cudaKernelDecryptSerializedCudaSources(mixed.at(member), keys.sourceDecryptionKey); }) ==
                          "<no exception>";
        EXPECT_EQ(decrypting, 1u) << member;
    }

    // Kernels protected under a key this process never held cannot be saved again.
    model["model"]["cuda_kernels"][0]["source_encryption"]["source_decryption_key_fingerprint"] =
        "sha256:" + std::string(64, 'a');
    // The fingerprint now names a key that this process does not hold, so saving has to stop
    // instead of handing out a key that cannot decrypt the source.
    EXPECT_TRUE(thrownText([&] { cudaKernelGenerateAndAttachManifestSignatures(model); })
                    .starts_with("CudaKernelExpression CUDA source in this model is already protected under source "
                                 "decryption key 'sha256:aaaa"));

    // A kernel marked as not allowed to compile counts as loaded source, which saving refuses to
    // encrypt and sign.
    json loaded = expressionWith({scaleBuilder().build().architectureJson()});
    loaded["cuda_kernels"][0]["loaded_source_compilation_allowed"] = false;
    EXPECT_TRUE(thrownText([&] { cudaKernelGenerateAndAttachManifestSignatures(loaded); })
                    .starts_with("Refusing to encrypt/sign CudaKernelExpression CUDA source that was loaded"));
}

// Decryption returns a new expression and leaves its argument as it was, so the same const
// expression serves every case here.
TEST(SourceProtection, DecryptionRefusesWrongKeysAndDamagedCiphertexts) {
    std::vector<CudaKernelOutOfBandKeys> keys;
    const json model = protectedModel(&keys);
    const json &expression = model.at("model");
    const std::string key = keys[0].sourceDecryptionKey;
    const json plain = cudaKernelDecryptSerializedCudaSources(expression, key);
    EXPECT_EQ(plain.at("cuda_kernels")[0].at("source"), kScaleSource);
    // Backward sources are restored by the same call and with the same key.
    EXPECT_EQ(plain.at("cuda_kernels")[0].at("backward")[0].at("kernel").at("source"),
              scaleBackward().source());

    // The key reads in any lenient form.
    std::string upper = "aes-256-gcm:" + key.substr(11);
    // The prefix "aes-256-gcm:" has 12 characters, one more than the usual spelling, so the loop
    // starts at 12 and changes only the digits.
    for (size_t i = 12; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_EQ(cudaKernelDecryptSerializedCudaSources(expression, upper), plain);

    // Returns a copy of the expression with one digit changed, either in a member of the kernel or
    // in its encryption metadata.
    const auto damaged = [&](const char *member, bool inMetadata) {
        json copy = expression;
        json &kernel = copy["cuda_kernels"][0];
        json &target = inMetadata ? kernel["source_encryption"][member] : kernel[member];
        target = flipFirstHexDigit(target.get<std::string>());
        return copy;
    };
    const std::string authentication =
        "CudaKernelExpression encrypted CUDA source authentication failed; wrong decryption key or corrupted ciphertext.";
    // The key still matches its fingerprint in these cases, so it is the GCM tag that fails.
    // Ciphertext, tag and nonce all enter that check, and all three give the same message.
    EXPECT_EQ(thrownText([&] { cudaKernelDecryptSerializedCudaSources(damaged("encrypted_source", false), key); }),
              authentication);
    EXPECT_EQ(thrownText([&] { cudaKernelDecryptSerializedCudaSources(damaged("tag", true), key); }), authentication);
    EXPECT_EQ(thrownText([&] { cudaKernelDecryptSerializedCudaSources(damaged("nonce", true), key); }), authentication);
    // A well-formed key of the right length is compared with the recorded fingerprint first, so a
    // wrong key gets this message and not the authentication one.
    EXPECT_EQ(thrownText([&] { cudaKernelDecryptSerializedCudaSources(expression, "aes256-gcm:" + std::string(64, '1')); }),
              "The CudaKernelExpression source decryption key provided by the caller does not match the key "
              "fingerprint recorded with the saved model's encrypted CUDA source.");
    // 62 digits are only 31 bytes. The missing prefix is allowed, so the length alone is at fault.
    EXPECT_EQ(thrownText([&] { cudaKernelDecryptSerializedCudaSources(expression, std::string(62, '1')); }),
              "CudaKernelExpression source decryption key must be 32 raw bytes encoded as hex, optionally prefixed "
              "with 'aes256-gcm:'.");
    // A fingerprint field that holds the key itself is refused, even though the caller passes the
    // correct key.
    json leaked = expression;
    leaked["cuda_kernels"][0]["source_encryption"]["source_decryption_key_fingerprint"] = key;
    EXPECT_EQ(thrownText([&] { cudaKernelDecryptSerializedCudaSources(leaked, key); }),
              "Serialized CudaKernelExpression source_decryption_key_fingerprint contains key material instead of a "
              "SHA-256 digest; refusing to decrypt loaded CUDA source.");

    // An empty source encrypts to an empty ciphertext with a full tag, and decrypts back to "".
    json empty = scaleBuilder().build().architectureJson();
    empty["source"] = "";
    json emptyModel = expressionWith({empty});
    const auto emptyKeys = cudaKernelGenerateAndAttachManifestSignatures(emptyModel);
    EXPECT_EQ(emptyModel.at("cuda_kernels")[0].at("encrypted_source"), "");
    // 32 hex digits are the full 16-byte tag, which GCM produces even when there is nothing to
    // encrypt.
    EXPECT_EQ(emptyModel.at("cuda_kernels")[0].at("source_encryption").at("tag").get<std::string>().size(), 32u);
    EXPECT_EQ(cudaKernelDecryptSerializedCudaSources(emptyModel, emptyKeys[0].sourceDecryptionKey)
                  .at("cuda_kernels")[0]
                  .at("source"),
              "");
}

// Separates the members that the signature protects from those that may change after signing, and
// pins the order of the checks by the message each change gives.
TEST(SourceProtection, SignaturesCoverTheManifestOnly) {
    std::vector<CudaKernelOutOfBandKeys> keys;
    const json model = protectedModel(&keys);
    const json &expression = model.at("model");
    const std::string publicKey = keys[0].signingPublicKey;
    const auto verify = [&](const json &e, const std::string &key) { return cudaKernelVerifyManifestSignature(e, key); };
    EXPECT_TRUE(verify(expression, publicKey).verified);
    // Drops the 8 characters of "ed25519:", leaving bare digits.
    std::string spaced = publicKey.substr(8);
    for (char &c : spaced)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Public keys are read leniently: upper case, spaces, colons and dashes make no difference.
    // Each insert position counts the separators already added.
    spaced.insert(4, " ").insert(10, ":").insert(20, "-");
    EXPECT_TRUE(verify(expression, spaced).verified) << spaced;

    const std::string failed =
        "CudaKernelExpression CUDA manifest signature verification failed. The encrypted CUDA source, ABI, launch "
        "policy, or expression graph may have been modified, or the wrong public key was supplied.";
    // Each entry changes a signed expression and names the expected message; an empty message
    // means that it must still verify. The compilation flag, the disclaimer, the "conditional"
    // member and the stored hash itself are outside the signed content.
    const std::pair<std::function<void(json &)>, std::string> changes[] = {
        {[](json &e) { e["cuda_kernels"][0]["loaded_source_compilation_allowed"] = false; }, ""},
        {[](json &e) { e["cuda_kernel_manifest_signature"]["disclaimer"] = "x"; }, ""},
        {[](json &e) { e["conditional"] = json::object(); }, ""},
        {[](json &e) { e["cuda_kernel_manifest_signature"].erase("manifest_sha256"); }, ""},
        {[](json &e) { e["cuda_kernels"][0]["encrypted_source"] = flipFirstHexDigit(e["cuda_kernels"][0]["encrypted_source"]); },
         "CudaKernelExpression CUDA manifest SHA-256 hash does not match the signed metadata."},
        {[](json &e) {
             // An empty or missing hash skips the hash comparison, so the changed dtype has to be
             // caught by the signature itself. The following cases erase the hash for the same
             // reason.
             e["cuda_kernel_manifest_signature"]["manifest_sha256"] = "";
             e["cuda_kernels"][0]["inputs"][0]["dtype"] = "fp16";
         },
         failed},
        {[](json &e) {
             e["cuda_kernel_manifest_signature"].erase("manifest_sha256");
             e["cuda_kernels"][0]["launch"]["block_size"] = 64;
         },
         failed},
        {[](json &e) {
             e["cuda_kernel_manifest_signature"].erase("manifest_sha256");
             e["canonical_hash"] = "fnv1a64:0000000000000000";
         },
         failed},
        {[](json &e) {
             // The nested backward kernels are part of the signed content as well.
             e["cuda_kernel_manifest_signature"].erase("manifest_sha256");
             e["cuda_kernels"][0]["backward"][0]["kernel"]["compiled_source_hash"] = "fnv1a64:0000000000000000";
         },
         failed},
        {[](json &e) {
             // The recorded fingerprint is compared exactly, so upper case counts as a mismatch
             // here, unlike in the key the caller supplies.
             std::string &text = e["cuda_kernel_manifest_signature"]["public_key_fingerprint"].get_ref<std::string &>();
             for (char &c : text)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "The trusted Ed25519 public key provided by the caller does not match the public-key fingerprint recorded "
         "with the saved model's CudaKernelExpression manifest signature."},
        {[](json &e) { e["cuda_kernel_manifest_signature"]["signature"] = "ed25519:" + std::string(126, '0'); },
         "CudaKernelExpression Ed25519 signature must be 64 raw bytes encoded as hex."},
        {[](json &e) { e["cuda_kernel_manifest_signature"]["algorithm"] = "rsa"; },
         "Unsupported CudaKernelExpression CUDA manifest signature metadata."},
        {[](json &e) { e.erase("cuda_kernel_manifest_signature"); },
         "Serialized expression contains CudaKernelExpression CUDA source but no cuda_kernel_manifest_signature."},
    };
    for (const auto &[change, message] : changes) {
        // Works on a copy, so the changes do not add up from one case to the next.
        json copy = expression;
        change(copy);
        const CudaKernelManifestVerification result = verify(copy, publicKey);
        EXPECT_EQ(result.verified, message.empty()) << result.message;
        if (!message.empty())
            EXPECT_EQ(result.message, message);
    }

    // Another save's key fails on the fingerprint, not the signature.
    json other = expressionWith({scaleBuilder(5.0f).build().architectureJson()});
    const auto otherKeys = cudaKernelGenerateAndAttachManifestSignatures(other);
    EXPECT_NE(otherKeys[0].signingPublicKey, publicKey);
    EXPECT_TRUE(verify(expression, otherKeys[0].signingPublicKey).message.starts_with("The trusted Ed25519 public key"));
    // With no kernels there is nothing to sign, so the expression verifies even with an empty key
    // and no signature.
    EXPECT_TRUE(verify(expressionWith({}), "").verified);
    // A malformed key from the caller throws, whereas a problem in the expression is reported
    // through the result.
    EXPECT_THROW(verify(expression, "ed25519:00"), std::runtime_error);
}

// Records come in tree order, each kernel before its backward kernels: "scale", then
// "scale_backward", both from "a", then the plain kernel from "b".
TEST(SourceInspection, RecordsFollowTheTree) {
    std::vector<CudaKernelOutOfBandKeys> keys;
    const json model = protectedModel(&keys);
    const json plainKernel = scaleBuilder().build().architectureJson();
    const json tree{{"a", model.at("model")}, {"b", json{{"type", "layer"}, {"cuda_kernels", json::array({plainKernel})}}}};
    const std::vector<CudaKernelSourceInspection> records = collectCudaKernelSourceInfo(tree);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].name, "scale");
    EXPECT_TRUE(records[0].source_encrypted);
    // Inspection is given no key, so an encrypted kernel is listed with its metadata and an empty
    // source.
    EXPECT_TRUE(records[0].source.empty());
    EXPECT_EQ(records[0].source_encryption_algorithm, "aes-256-gcm");
    EXPECT_EQ(records[1].name, "scale_backward");
    // The signature belongs to the expression, so the nested kernel reports the same signing key
    // as its parent.
    EXPECT_EQ(records[1].signing_public_key_fingerprint, records[0].signing_public_key_fingerprint);
    EXPECT_FALSE(records[2].source_encrypted);
    // For a plain kernel the record also holds the source in the form in which it would be
    // compiled.
    EXPECT_EQ(records[2].compiled_source, cudaKernelExpressionCompiledSourceForInspection(kScaleSource));
    EXPECT_FALSE(records[2].loaded_source_compilation_allowed) << "records from JSON never allow compilation";
    const json listed = collectCudaKernelSourceInfoJson(tree);
    // The unsigned kernel leaves the signature member out altogether; it is not written as an
    // empty value.
    EXPECT_FALSE(listed[2].contains("signature_algorithm"));
    EXPECT_EQ(listed[0].at("signature_algorithm"), "ed25519");
    // The "layer" object is listed but holds no keys; the protected expression does.
    EXPECT_EQ(collectCudaKernelOutOfBandKeys(tree), keys);
    // The "cuda_kernels" member alone is not enough: an object of type "layer" does not count as
    // an expression, nor does an expression whose kernel list is empty.
    EXPECT_FALSE(jsonContainsCudaKernelExpressions(tree.at("b")));
    EXPECT_FALSE(isExpressionWithCudaKernels(expressionWith({})));
}

}  // namespace
