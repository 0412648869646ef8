/*
 * Checks how a definition holding a CUDA kernel is written, read back and inspected. The same
 * kernel passes through three forms: plain JSON with a readable source, a saved document with an
 * encrypted source and a manifest signature, and a loaded definition that needs keys handed over
 * separately from that document. A kernel-free addition serves as the control, and the scale
 * kernel built in memory is the reference for sources, hashes and cache signatures. Single kernel
 * objects are also read through a test reader, which works below the document level and so takes
 * plain sources.
 */
#include "SerializationTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"
#include "Utilities/Expression/CustomKernel/StableSourceHash.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

namespace {

using namespace SerializationTest;
using VexaTest::thrownText;

TEST(KernelDefinition, KernelsAreFoundInTheWholeConditionalTree) {
    EXPECT_FALSE(additionDefinition().hasCudaKernelExpressions());
    EXPECT_TRUE(kernelDefinition().hasCudaKernelExpressions());

    // The predicate, then-branch and outer outputs all come from the kernel-free definition, so
    // the one kernel sits in the else-branch. A search that stopped at any earlier part would
    // answer false here.
    PhysicalOutputs conditional = additionDefinition().physical_outputs;
    auto record = std::make_shared<PhysicalConditionalOutputs>();
    record->predicate = additionDefinition().physical_outputs;
    record->then_branch = additionDefinition().physical_outputs;
    record->else_branch = kernelDefinition().physical_outputs;
    conditional.conditional = record;
    ExpressionDefinition definition;
    definition.physical_outputs = conditional;
    EXPECT_TRUE(definition.hasCudaKernelExpressions());
}

TEST(KernelDefinition, PlainWritingKeepsSourcesReadableAndReadingRefusesThem) {
    const ExpressionDefinition definition = kernelDefinition();
    const json document = definition.architectureJson();
    // An assertion that ends the test, because the next line indexes element 0.
    ASSERT_EQ(document.at("cuda_kernels").size(), 1u);
    EXPECT_EQ(document.at("cuda_kernels")[0].at("source"), scaleKernel()->source());
    // The two scans are separate questions, not opposites: a document that mixes both kinds of
    // source answers yes to both, as the backward-kernel test below shows.
    EXPECT_TRUE(cudaKernelExpressionJsonContainsPlaintextSources(document));
    EXPECT_FALSE(cudaKernelExpressionJsonContainsEncryptedSources(document));
    EXPECT_TRUE(thrownText([&] { ExpressionDefinition::deserialize(document); })
                    .starts_with("Serialized CudaKernelExpression CUDA source must be encrypted."));
}

TEST(KernelDefinition, SavedDefinitionsLoadOnlyWithTheirKeys) {
    const ExpressionDefinition plain = additionDefinition();
    // With no kernel there is nothing to sign, so the signed writing equals the plain one and
    // there are no keys to hand over.
    EXPECT_EQ(plain.architectureJsonWithCudaKernelManifestSignature(), plain.architectureJson());
    EXPECT_TRUE(plain.cudaKernelOutOfBandKeys().empty());

    const ExpressionDefinition withKernel = kernelDefinition();
    const json saved = withKernel.architectureJsonWithCudaKernelManifestSignature();
    EXPECT_FALSE(cudaKernelExpressionJsonContainsPlaintextSources(saved));
    EXPECT_TRUE(cudaKernelExpressionJsonContainsEncryptedSources(saved));
    EXPECT_EQ(withKernel.cuda_kernel_manifest_signature, saved.at("cuda_kernel_manifest_signature"));
    const std::vector<CudaKernelOutOfBandKeys> keys = withKernel.cudaKernelOutOfBandKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(withKernel.cudaKernelSigningPublicKeys(), std::vector<std::string>{keys[0].signingPublicKey});
    // The first 11 characters are the "aes256-gcm:" prefix, and the 8 dropped in the next check
    // are "ed25519:". Searching for the bare digits finds the key even if it were stored without
    // its prefix.
    EXPECT_EQ(saved.dump().find(keys[0].sourceDecryptionKey.substr(11)), std::string::npos) << "no key in the model";
    EXPECT_EQ(saved.dump().find(keys[0].signingPublicKey.substr(8)), std::string::npos);

    // Read without permission: verified and decrypted, but not compilable until allowed.
    ExpressionDefinition loaded =
        ExpressionDefinition::deserialize(saved, false, keys[0].signingPublicKey, keys[0].sourceDecryptionKey);
    EXPECT_FALSE(loaded.physical_outputs.expression->cuda_kernels[0]->loadedSourceCompilationAllowed());
    EXPECT_EQ(loaded.physical_outputs.expression->cuda_kernels[0]->source(), scaleKernel()->source());
    // A wrong key leaves the definition as it was.
    const std::string otherKey = "aes256-gcm:" + std::string(64, '7');
    // The other key is well formed, 64 hex digits for 32 bytes, so it gets past the length check
    // and is refused by the fingerprint comparison.
    EXPECT_EQ(thrownText([&] { loaded.allowUnsafeLoadedCudaKernelSourceCompilation(keys[0].signingPublicKey, otherKey); }),
              "The CudaKernelExpression source decryption key provided by the caller does not match the key fingerprint "
              "recorded with the saved model's encrypted CUDA source.");
    EXPECT_FALSE(loaded.physical_outputs.expression->cuda_kernels[0]->loadedSourceCompilationAllowed());
    // The keys given to deserialize do not stand in for these: the pair passed here is checked
    // again, as the refusal above shows.
    loaded.allowUnsafeLoadedCudaKernelSourceCompilation(keys[0].signingPublicKey, keys[0].sourceDecryptionKey);
    EXPECT_TRUE(loaded.physical_outputs.expression->cuda_kernels[0]->loadedSourceCompilationAllowed());
    // Allowed again (from the same verified document) keeps working; a definition built in memory has
    // nothing to allow.
    EXPECT_NO_THROW(loaded.allowUnsafeLoadedCudaKernelSourceCompilation(keys[0].signingPublicKey,
                                                                         keys[0].sourceDecryptionKey));
    // Empty keys are accepted here, whereas loading a saved document refuses either one when it is
    // empty, as the last two checks of this test show.
    ExpressionDefinition built = kernelDefinition();
    EXPECT_NO_THROW(built.allowUnsafeLoadedCudaKernelSourceCompilation("", ""));

    // The loaded definition saves again, under the same keys in this process.
    const ExpressionDefinition reloaded =
        ExpressionDefinition::deserialize(saved, true, keys[0].signingPublicKey, keys[0].sourceDecryptionKey);
    // Whole documents are compared, ciphertext and signature included. A fresh nonce or key on
    // each save would make this fail.
    EXPECT_EQ(reloaded.architectureJsonWithCudaKernelManifestSignature(), saved);
    EXPECT_EQ(thrownText([&] { ExpressionDefinition::deserialize(saved, true, "", keys[0].sourceDecryptionKey); }),
              "A trusted Ed25519 public key is required to load or compile CudaKernelExpression CUDA source from a "
              "saved model. Serialized CudaKernelExpression CUDA source must be encrypted and requires the out-of-band "
              "signing public key and source decryption key printed when the model was saved.");
    // Compilation is not requested here, yet the decryption key is still required, because reading
    // alone already decrypts the source.
    EXPECT_TRUE(thrownText([&] { ExpressionDefinition::deserialize(saved, false, keys[0].signingPublicKey, ""); })
                    .starts_with("A CudaKernelExpression AES-256-GCM source decryption key is required"));
}

TEST(KernelDefinition, SourceInspectionRecords) {
    ExpressionDefinition definition = kernelDefinition();
    // The signature is set by hand and is far shorter than a real Ed25519 one. Inspection copies
    // it into the listing and does not verify it.
    definition.cuda_kernel_manifest_signature = json{{"algorithm", "ed25519"}, {"signature", "abcd"}};
    const std::vector<CudaKernelSourceInspection> records = definition.cudaKernelSourceInfo();
    ASSERT_EQ(records.size(), 1u);
    const std::string source = scaleKernel()->source();
    EXPECT_EQ(records[0].name, "scale");
    EXPECT_EQ(records[0].entrypoint, "scale");
    EXPECT_EQ(records[0].source, source);
    // The compiled text is 387 bytes of preamble followed by the unchanged source, so any change
    // in the preamble's length shows up here.
    EXPECT_EQ(records[0].compiled_source.size(), 387 + source.size());
    // The line directive ends the preamble and restarts numbering, so compiler messages refer to
    // lines of the kernel's own source under the name fused.cu.
    EXPECT_TRUE(records[0].compiled_source.ends_with("#line 1 \"fused.cu\"\n" + source));
    // The hash covers the preamble as well, so a changed preamble gives another hash even when the
    // kernel source stays the same.
    EXPECT_EQ(records[0].compiled_source_hash, stableSourceHash(records[0].compiled_source));
    // A kernel built in memory may be compiled from the start, unlike one loaded without
    // permission.
    EXPECT_TRUE(records[0].loaded_source_compilation_allowed);
    EXPECT_FALSE(records[0].source_encrypted);

    const json listed = definition.cudaKernelSourceInfoJson();
    EXPECT_EQ(listed[0].at("signature_algorithm"), "ed25519");
    EXPECT_EQ(listed[0].at("signature"), "abcd");
    // Details that do not apply are left out of the listing, not written as empty values, so a
    // reader has to test for the key first.
    EXPECT_FALSE(listed[0].contains("signing_public_key_fingerprint"));
    EXPECT_FALSE(listed[0].contains("source_encryption_algorithm"));
    EXPECT_EQ(definition.cudaKernelSources(), std::vector<std::string>{source});
}

TEST(KernelDefinition, KernelObjectsRoundTripWithTheCallersPermission) {
    // This object carries its source in plain text. The single-kernel reader accepts that, while
    // ExpressionDefinition::deserialize refuses it for a whole document.
    const json object = scaleKernel()->architectureJson();
    EXPECT_EQ(object.at("schema_version"), 1);
    EXPECT_EQ(object.at("outputs")[0].at("like_input_name"), "x");
    EXPECT_EQ(object.at("compiled_source_hash"), stableSourceHash(scaleKernel()->compiledSource()));
    const auto loaded = CudaKernelExpressionReaderForTests::read(object, false);
    EXPECT_FALSE(loaded->loadedSourceCompilationAllowed());
    // The copy read without permission has the same cache signature as the kernel built in memory,
    // so withholding permission does not alter the signature.
    EXPECT_EQ(loaded->cacheSignature(), scaleKernel()->cacheSignature());
    EXPECT_TRUE(CudaKernelExpressionReaderForTests::read(object, true)->loadedSourceCompilationAllowed());

    json object2 = object;
    // A missing kind is accepted, but an unknown one is an error, as the "pointer" case in the
    // next test shows.
    object2["inputs"][0].erase("kind");
    EXPECT_EQ(CudaKernelExpressionReaderForTests::read(object2, true)->inputs()[0].kind, 0) << "kind defaults to tensor";
}

TEST(KernelDefinition, MalformedKernelObjectsAreRefused) {
    // Each call starts from a fresh valid object and replaces one top-level field, so cases do not
    // affect each other.
    const auto with = [](const char *key, json value) {
        json object = scaleKernel()->architectureJson();
        object[key] = std::move(value);
        return object;
    };
    // Encrypted text in place of the source must be reported as such, since this reader does not
    // decrypt.
    json noSource = scaleKernel()->architectureJson();
    noSource.erase("source");
    noSource["encrypted_source"] = "00";
    json badKind = scaleKernel()->architectureJson();
    badKind["inputs"][0]["kind"] = "pointer";
    json reservedInput = scaleKernel()->architectureJson();
    reservedInput["inputs"][0]["name"] = "__x";
    json badScalar = scaleKernel()->architectureJson();
    // The literal value is well formed, so the dtype is what gets refused. The next object turns
    // this round, with an accepted dtype and an unknown value kind.
    badScalar["scalars"] = json::array({json{{"name", "s"}, {"dtype", "fp16"}, {"value", json{{"kind", "literal"}, {"value", 1}}}}});
    json badScalarKind = scaleKernel()->architectureJson();
    badScalarKind["scalars"] = json::array({json{{"name", "s"}, {"dtype", "fp32"}, {"value", json{{"kind", "text"}}}}});
    // Emptying the source also makes the stored hash stale, yet the expected text is about the
    // missing source, so that check has to come before the hash comparison.
    const std::pair<json, std::string> cases[] = {
        {with("schema_version", 3), "Unsupported CudaKernelExpression schema_version: 3"},
        {noSource,
         "CudaKernelExpression serialized kernel does not contain plaintext CUDA source. Encrypted CUDA source must be "
         "verified and decrypted by ExpressionDefinition::deserialize before individual kernels are deserialized."},
        {with("compiled_source_hash", "fnv1a64:0000000000000000"),
         "CudaKernelExpression compiled_source_hash mismatch for loaded kernel 'scale'."},
        {badKind, "Unknown CudaKernelExpression tensor param kind in serialized expression: pointer"},
        {reservedInput, "CudaKernelExpression input name cannot start with reserved prefix '__': __x"},
        {with("entry", ""), "CudaKernelExpression entrypoint name cannot be empty."},
        {with("source", ""), "CudaKernelExpression requires CUDA source."},
        {badScalar, "Unsupported CudaKernelExpression scalar dtype in serialized expression: fp16"},
        {badScalarKind, "Unknown CudaKernelExpression scalar value kind in serialized expression: text"},
    };
    // Permission is granted in every case, so no refusal can be due to its absence. The dumped
    // object identifies the failing case.
    for (const auto &[object, message] : cases)
        EXPECT_EQ(thrownText([&] { CudaKernelExpressionReaderForTests::read(object, true); }), message) << object.dump();
}

TEST(KernelDefinition, SourceScansLookIntoBackwardKernels) {
    // Bare objects are enough, because the scans look for source fields and do not validate the
    // kernels.
    const json protectedKernel{{"name", "k"}, {"encrypted_source", "00"}, {"source_encryption", json::object()}};
    // The outer kernel is encrypted and only its backward kernel has a plain source, so a scan of
    // the top-level list alone would miss it.
    const json forward{{"name", "f"},
                       {"encrypted_source", "00"},
                       {"backward", json::array({json{{"kernel", json{{"name", "b"}, {"source", "x"}}}}})}};
    const json document{{"type", "vexa.expression"}, {"cuda_kernels", json::array({protectedKernel, forward})}};
    EXPECT_TRUE(cudaKernelExpressionJsonContainsEncryptedSources(document));
    EXPECT_TRUE(cudaKernelExpressionJsonContainsPlaintextSources(document));
    // Without the second kernel the answer turns to no, which shows that the plain source was
    // found in the nested one.
    EXPECT_FALSE(cudaKernelExpressionJsonContainsPlaintextSources(json{{"cuda_kernels", json::array({protectedKernel})}}));
    // A document that is not an object gives false, not an exception.
    EXPECT_FALSE(cudaKernelExpressionJsonContainsEncryptedSources(json::array()));
}

}  // namespace
