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

const char *const kNoKeys = "ExpressionDefinition has CUDA kernels but CUDA source protection produced no out-of-band keys.";

TEST(KernelDefinition, KernelsAreFoundInTheWholeConditionalTree) {
    EXPECT_FALSE(additionDefinition().hasCudaKernelExpressions());
    EXPECT_TRUE(kernelDefinition().hasCudaKernelExpressions());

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
    ASSERT_EQ(document.at("cuda_kernels").size(), 1u);
    EXPECT_EQ(document.at("cuda_kernels")[0].at("source"), scaleKernel()->source());
    EXPECT_TRUE(cudaKernelExpressionJsonContainsPlaintextSources(document));
    EXPECT_FALSE(cudaKernelExpressionJsonContainsEncryptedSources(document));
    EXPECT_TRUE(thrownText([&] { ExpressionDefinition::deserialize(document); })
                    .starts_with("Serialized CudaKernelExpression CUDA source must be encrypted."));
}

TEST(KernelDefinition, SavingWithKernelsFailsClosedWithoutSourceProtection) {
    const ExpressionDefinition plain = additionDefinition();
    EXPECT_EQ(plain.architectureJsonWithCudaKernelManifestSignature(), plain.architectureJson());
    EXPECT_TRUE(plain.cudaKernelSigningPublicKeys().empty());
    EXPECT_TRUE(plain.cudaKernelOutOfBandKeys().empty());

    ExpressionDefinition withKernel = kernelDefinition();
    EXPECT_EQ(thrownText([&] { withKernel.architectureJsonWithCudaKernelManifestSignature(); }), kNoKeys);
    EXPECT_EQ(thrownText([&] { withKernel.cudaKernelSigningPublicKeys(); }), kNoKeys);
    EXPECT_EQ(thrownText([&] { withKernel.cudaKernelOutOfBandKeys(); }), kNoKeys);

    const std::string before = withKernel.architectureJson().dump();
    EXPECT_EQ(thrownText([&] { withKernel.allowUnsafeLoadedCudaKernelSourceCompilation("ed25519:00", "aes256-gcm:00"); }),
              kNoKeys);
    EXPECT_EQ(withKernel.architectureJson().dump(), before);
    EXPECT_TRUE(withKernel.cuda_kernel_manifest_signature.is_null());

    ExpressionDefinition noKernels = additionDefinition();
    EXPECT_NO_THROW(noKernels.allowUnsafeLoadedCudaKernelSourceCompilation("", ""));
}

TEST(KernelDefinition, SourceInspectionRecords) {
    ExpressionDefinition definition = kernelDefinition();
    definition.cuda_kernel_manifest_signature = json{{"algorithm", "ed25519"}, {"signature", "abcd"}};
    const std::vector<CudaKernelSourceInspection> records = definition.cudaKernelSourceInfo();
    ASSERT_EQ(records.size(), 1u);
    const std::string source = scaleKernel()->source();
    EXPECT_EQ(records[0].name, "scale");
    EXPECT_EQ(records[0].entrypoint, "scale");
    EXPECT_EQ(records[0].source, source);
    EXPECT_EQ(records[0].compiled_source.size(), 387 + source.size());
    EXPECT_TRUE(records[0].compiled_source.ends_with("#line 1 \"fused.cu\"\n" + source));
    EXPECT_EQ(records[0].compiled_source_hash, stableSourceHash(records[0].compiled_source));
    EXPECT_TRUE(records[0].loaded_source_compilation_allowed);
    EXPECT_FALSE(records[0].source_encrypted);

    const json listed = definition.cudaKernelSourceInfoJson();
    EXPECT_EQ(listed[0].at("signature_algorithm"), "ed25519");
    EXPECT_EQ(listed[0].at("signature"), "abcd");
    EXPECT_FALSE(listed[0].contains("signing_public_key_fingerprint"));
    EXPECT_FALSE(listed[0].contains("source_encryption_algorithm"));
    EXPECT_EQ(definition.cudaKernelSources(), std::vector<std::string>{source});
}

TEST(KernelDefinition, KernelObjectsRoundTripWithTheCallersPermission) {
    const json object = scaleKernel()->architectureJson();
    EXPECT_EQ(object.at("schema_version"), 1);
    EXPECT_EQ(object.at("outputs")[0].at("like_input_name"), "x");
    EXPECT_EQ(object.at("compiled_source_hash"), stableSourceHash(scaleKernel()->compiledSource()));
    const auto loaded = CudaKernelExpressionReaderForTests::read(object, false);
    EXPECT_FALSE(loaded->loadedSourceCompilationAllowed());
    EXPECT_EQ(loaded->cacheSignature(), scaleKernel()->cacheSignature());
    EXPECT_TRUE(CudaKernelExpressionReaderForTests::read(object, true)->loadedSourceCompilationAllowed());

    json object2 = object;
    object2["inputs"][0].erase("kind");
    EXPECT_EQ(CudaKernelExpressionReaderForTests::read(object2, true)->inputs()[0].kind, 0) << "kind defaults to tensor";
}

TEST(KernelDefinition, MalformedKernelObjectsAreRefused) {
    const auto with = [](const char *key, json value) {
        json object = scaleKernel()->architectureJson();
        object[key] = std::move(value);
        return object;
    };
    json noSource = scaleKernel()->architectureJson();
    noSource.erase("source");
    noSource["encrypted_source"] = "00";
    json badKind = scaleKernel()->architectureJson();
    badKind["inputs"][0]["kind"] = "pointer";
    json reservedInput = scaleKernel()->architectureJson();
    reservedInput["inputs"][0]["name"] = "__x";
    json badScalar = scaleKernel()->architectureJson();
    badScalar["scalars"] = json::array({json{{"name", "s"}, {"dtype", "fp16"}, {"value", json{{"kind", "literal"}, {"value", 1}}}}});
    json badScalarKind = scaleKernel()->architectureJson();
    badScalarKind["scalars"] = json::array({json{{"name", "s"}, {"dtype", "fp32"}, {"value", json{{"kind", "text"}}}}});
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
    for (const auto &[object, message] : cases)
        EXPECT_EQ(thrownText([&] { CudaKernelExpressionReaderForTests::read(object, true); }), message) << object.dump();
}

TEST(KernelDefinition, SourceScansLookIntoBackwardKernels) {
    const json protectedKernel{{"name", "k"}, {"encrypted_source", "00"}, {"source_encryption", json::object()}};
    const json forward{{"name", "f"},
                       {"encrypted_source", "00"},
                       {"backward", json::array({json{{"kernel", json{{"name", "b"}, {"source", "x"}}}}})}};
    const json document{{"type", "vexa.expression"}, {"cuda_kernels", json::array({protectedKernel, forward})}};
    EXPECT_TRUE(cudaKernelExpressionJsonContainsEncryptedSources(document));
    EXPECT_TRUE(cudaKernelExpressionJsonContainsPlaintextSources(document));
    EXPECT_FALSE(cudaKernelExpressionJsonContainsPlaintextSources(json{{"cuda_kernels", json::array({protectedKernel})}}));
    EXPECT_FALSE(cudaKernelExpressionJsonContainsEncryptedSources(json::array()));
}

}  // namespace
