/*
 * Converts expression bundles to and from a versioned JSON document. Writing validates the bundle,
 * emits its members and recurses into the three children of a conditional. Reading bounds the JSON
 * nesting, checks type and version, deals with kernel protection, rebuilds the bundle, validates
 * it and compares the stored hash with a recomputed one. Both directions carry a nesting count
 * that starts at 0 and grows by one per conditional level, so the same limit applies to both. The
 * kept copy of a document with kernels is attached by the outermost read alone.
 */
#include "Utilities/Expression/Definition/ExpressionDefinition.h"

#include "Utilities/Expression/Canonical/CanonicalForm.h"
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/CustomKernel/CudaKernelManifestSignature.h"
#include "Utilities/Expression/Definition/DefinitionSupport.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Serialization/DataTypeJson.h"
#include "Utilities/Expression/Serialization/ExprNodeJson.h"
#include "Utilities/Expression/Serialization/JsonFieldReaders.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace VexaImplementation {
namespace {

using nlohmann::json;

constexpr const char *kDefinitionType = "vexa.expression";
// Reading accepts exactly this number, so raising it makes documents written with the old one
// unreadable unless read() learns to take both.
constexpr int32_t kSchemaVersion = 1;

// The deepest nesting of arrays and objects in `document`, measured without recursion; stops as
// soon as `limit` is exceeded.
size_t jsonNestingDepthUpTo(const json &document, size_t limit) {
    // Scalars add no level. For {"a": [1]} the object has depth 1, the array 2, and the number is
    // popped with depth 3 but skipped, so the result is 2; a bare scalar gives 0.
    std::vector<std::pair<const json *, size_t>> pending{{&document, 1}};
    size_t deepest = 0;
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured())
            continue;
        deepest = std::max(deepest, depth);
        // Children are queued only from levels within the limit, so a result past it is exactly
        // limit + 1, and the rest of an oversized document is not walked.
        if (deepest > limit)
            return deepest;
        for (const json &child : *value)
            pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// Compares with the same function the writer uses, so reading accepts exactly the spellings that
// writing gives. A new kind must be added to this list, or documents that use it cannot be read.
NamedInput::Kind inputKindFromName(const std::string &name) {
    for (const NamedInput::Kind kind :
         {NamedInput::Kind::TENSOR, NamedInput::Kind::RUNTIME_SCALAR, NamedInput::Kind::TENSOR_RUNTIME_SCALAR})
        if (name == namedInputKindToString(kind))
            return kind;
    throw std::runtime_error("Unknown expression input kind '" + name + "'.");
}

// A "cuda_kernels" member that counts as kernels: anything but null, an empty array or an empty object.
bool documentDeclaresCudaKernels(const json &document) {
    if (!document.is_object())
        return false;
    const auto kernels = document.find("cuda_kernels");
    if (kernels == document.end() || kernels->is_null())
        return false;
    if (kernels->is_array() || kernels->is_object())
        return !kernels->empty();
    // A number, string or boolean counts as declared, so a malformed member goes through the
    // protection checks in read() instead of passing as "no kernels".
    return true;
}

json outputToJson(const NamedOutput &output) {
    json object{{"name", output.name}, {"node", output.node}};
    const OutputMaterializationContract &contract = output.materialization;
    // A default contract writes no member at all, and a reader that finds none keeps the defaults.
    // Writing it out would change the bytes of a document that is read and written again.
    if (contract.storage_dtype.has_value() || contract.require_distinct_storage) {
        json materialization = json::object();
        if (contract.storage_dtype.has_value())
            materialization["storage_dtype"] = *contract.storage_dtype;
        if (contract.require_distinct_storage)
            materialization["require_distinct_storage"] = true;
        object["materialization"] = std::move(materialization);
    }
    return object;
}

NamedOutput outputFromJson(const json &object) {
    NamedOutput output;
    output.name = object.at("name").get<std::string>();
    output.node = readJsonRequiredInteger<uint32_t>(object, "node");
    const auto found = object.find("materialization");
    if (found == object.end())
        return output;
    // Only an absent member means the default contract; an explicit null is refused here.
    if (!found->is_object())
        throw std::runtime_error("ExpressionDefinition output materialization field must be an object.");
    // Each of the two members is optional by itself, and an absent one leaves the default of
    // NamedOutput in place.
    if (const auto dtype = found->find("storage_dtype"); dtype != found->end())
        output.materialization.storage_dtype = dtype->get<DataType>();
    if (const auto distinct = found->find("require_distinct_storage"); distinct != found->end())
        output.materialization.require_distinct_storage = distinct->get<bool>();
    return output;
}

}  // namespace

namespace DefinitionSupport {

std::vector<std::string> physicalOutputsNamedOutputNames(const PhysicalOutputs &outputs) {
    std::vector<std::string> names;
    names.reserve(outputs.outputs.size());
    for (const NamedOutput &output : outputs.outputs)
        names.push_back(output.name);
    return names;
}

ExpressionDefinition definitionForPhysicalOutputs(const PhysicalOutputs &outputs, bool withHash) {
    ExpressionDefinition definition;
    definition.physical_outputs = outputs;
    if (outputs.expression != nullptr)
        for (const NamedInput &input : outputs.expression->inputs)
            definition.expected_input_names.push_back(input.name);
    definition.expected_output_names = physicalOutputsNamedOutputNames(outputs);
    // Without an expression there is nothing to hash; validate() then reports the missing expression.
    if (withHash && outputs.expression != nullptr)
        definition.canonical_hash = expressionHash(outputs);
    return definition;
}

void requireConditionalNesting(size_t nesting) {
    // The limit itself is still allowed. The root has nesting 0, so a chain of conditionals may
    // reach level kMaxConditionalOutputsNesting, and one level more throws.
    if (nesting > kMaxConditionalOutputsNesting)
        throw std::runtime_error("ExpressionDefinition conditionals are nested more than " +
                                 std::to_string(kMaxConditionalOutputsNesting) + " levels deep.");
}

}  // namespace DefinitionSupport

ExpressionDefinition ExpressionDefinition::fromOutputs(const Outputs &outputs) {
    ExpressionDefinition definition;
    definition.physical_outputs = outputs.physicalOutputs();
    // The expected names are taken from the bundle itself, so the name comparison in validate()
    // has nothing else to disagree with; its other checks still apply in full.
    if (definition.physical_outputs.expression != nullptr)
        for (const NamedInput &input : definition.physical_outputs.expression->inputs)
            definition.expected_input_names.push_back(input.name);
    definition.expected_output_names = DefinitionSupport::physicalOutputsNamedOutputNames(definition.physical_outputs);
    definition.canonical_hash = expressionHash(definition.physical_outputs);
    definition.validate();
    return definition;
}

json ExpressionDefinition::architectureJson() const { return documentAt(0); }

json ExpressionDefinition::documentAt(size_t nesting) const {
    // Comes first because both validation paths refuse a null expression, which the next line
    // dereferences. Validating the root already covers the whole tree, and each child validates
    // itself again when its own document is written.
    validateAt(nesting);
    const PhysicalExpression &expression = *physical_outputs.expression;
    json document = json::object();
    document["type"] = kDefinitionType;
    document["schema_version"] = kSchemaVersion;
    document["expected_input_names"] = expected_input_names;
    document["expected_output_names"] = expected_output_names;
    // The member is left out when there are no kernels, which the reader treats the same as an
    // empty list.
    if (!expression.cuda_kernels.empty()) {
        json kernels = json::array();
        for (const auto &kernel : expression.cuda_kernels) {
            // validateNode() looks only at the specs that CUDA_KERNEL nodes name, so a null entry
            // that no node names is caught here at the latest.
            if (kernel == nullptr)
                throw std::runtime_error("ExpressionDefinition::architectureJson encountered a null CudaKernelExpression spec.");
            kernels.push_back(kernel->architectureJson());
        }
        document["cuda_kernels"] = std::move(kernels);
    }
    json inputs = json::array();
    for (const NamedInput &input : expression.inputs)
        inputs.push_back(json{{"slot", input.slot}, {"name", input.name}, {"kind", namedInputKindToString(input.kind)}});
    document["inputs"] = std::move(inputs);
    json nodes = json::array();
    for (const ExprNode &node : expression.nodes)
        nodes.push_back(exprNodeToJson(node));
    document["nodes"] = std::move(nodes);
    json outputs = json::array();
    for (const NamedOutput &output : physical_outputs.outputs)
        outputs.push_back(outputToJson(output));
    document["outputs"] = std::move(outputs);
    // Each child becomes a whole document with its own type, version and hash. The temporary
    // definitions are built without a hash because documentAt() computes one itself at its end.
    if (physical_outputs.conditional != nullptr) {
        const PhysicalConditionalOutputs &conditional = *physical_outputs.conditional;
        document["conditional"] = json{
            {"predicate", DefinitionSupport::definitionForPhysicalOutputs(conditional.predicate, false).documentAt(nesting + 1)},
            {"then_branch",
             DefinitionSupport::definitionForPhysicalOutputs(conditional.then_branch, false).documentAt(nesting + 1)},
            {"else_branch",
             DefinitionSupport::definitionForPhysicalOutputs(conditional.else_branch, false).documentAt(nesting + 1)},
        };
    }
    // The canonical_hash field of the object is not consulted, so a caller who changed
    // physical_outputs after loading still gets a hash that fits what is written.
    document["canonical_hash"] = expressionHash(physical_outputs);
    return document;
}

ExpressionDefinition ExpressionDefinition::deserialize(const json &document, bool allowLoadedCudaKernelSources,
                                                       const std::string &trustedSigningPublicKey,
                                                       const std::string &sourceDecryptionKey) {
    // Must run before read(), which recurses into the document. With the limit of 1024, a document
    // of depth 1024 passes and one of depth 1025 is refused.
    if (jsonNestingDepthUpTo(document, kMaxExpressionDocumentDepth) > kMaxExpressionDocumentDepth)
        throw std::runtime_error("ExpressionDefinition document is nested more than " +
                                 std::to_string(kMaxExpressionDocumentDepth) +
                                 " levels deep; such documents are refused.");
    ExpressionDefinition definition =
        read(document, allowLoadedCudaKernelSources, trustedSigningPublicKey, sourceDecryptionKey, 0);
    // Reached only when read() has returned, so every protection check has passed. The copy is of
    // the document as it was given, not of the decrypted working copy, which lets a later re-read
    // run the same checks with other keys.
    if (jsonContainsCudaKernelExpressions(document))
        definition.verified_protected_document = std::make_shared<const json>(document);
    return definition;
}

ExpressionDefinition ExpressionDefinition::read(const json &document, bool allowLoadedCudaKernelSources,
                                                const std::string &trustedSigningPublicKey,
                                                const std::string &sourceDecryptionKey, size_t nesting) {
    // Tested before any member is touched, so the recursion through readBranch below ends at the
    // limit.
    DefinitionSupport::requireConditionalNesting(nesting);
    const std::string type = document.at("type").get<std::string>();
    if (type != kDefinitionType)
        throw std::runtime_error("ExpressionDefinition::deserialize type mismatch: " + type);
    const auto schemaVersion = readJsonRequiredInteger<int32_t>(document, "schema_version");
    if (schemaVersion != kSchemaVersion)
        throw std::runtime_error("Unsupported vexa.expression schema_version: " + std::to_string(schemaVersion));

    // The document itself unless its kernel sources had to be decrypted.
    const json *working = &document;
    // Declared outside the block because `working` may point to it until the function returns.
    json decrypted;
    bool readKernels = false;
    // The order of these steps matters: plaintext sources are refused first, even next to
    // encrypted ones, then the encryption metadata must be present, then the signature must
    // verify, and only then is anything decrypted.
    if (documentDeclaresCudaKernels(document)) {
        if (cudaKernelExpressionJsonContainsPlaintextSources(document))
            throw std::runtime_error(
                "Serialized CudaKernelExpression CUDA source must be encrypted. Refusing to load a saved model that "
                "contains plaintext CUDA source, even if a signature or encrypted_source field is also present.");
        if (!cudaKernelExpressionJsonContainsEncryptedSources(document))
            throw std::runtime_error(
                "Serialized CudaKernelExpression kernels must contain encrypted_source/source_encryption metadata. "
                "Refusing plaintext or unprotected CUDA source from a saved model.");
        // Verifies the document as it was stored, before decryption changes it. A failed check
        // throws the message the verifier supplied.
        const CudaKernelManifestVerification verification =
            cudaKernelVerifyManifestSignature(document, trustedSigningPublicKey);
        if (!verification.verified)
            throw std::runtime_error(verification.message);
        decrypted = cudaKernelDecryptSerializedCudaSources(document, sourceDecryptionKey);
        working = &decrypted;
        // From here on the members come from the decrypted copy; the signature object is the
        // exception and is still taken from the original document.
        readKernels = true;
    }

    ExpressionDefinition definition;
    auto expression = std::make_shared<PhysicalExpression>();
    // The bundle shares this object from the start, and the loops below fill it through the local
    // pointer.
    definition.physical_outputs.expression = expression;
    // An absent list reads as empty, and validateExpectedNames() takes an empty list to mean that
    // nothing is expected.
    definition.expected_input_names = working->value("expected_input_names", std::vector<std::string>{});
    definition.expected_output_names = working->value("expected_output_names", std::vector<std::string>{});
    // An absent hash reads as empty text, which turns off the comparison at the end.
    const std::string storedHash = working->value("canonical_hash", std::string());
    if (const auto signature = document.find("cuda_kernel_manifest_signature"); signature != document.end())
        definition.cuda_kernel_manifest_signature = *signature;

    for (const json &element : working->at("inputs")) {
        NamedInput input;
        input.name = element.at("name").get<std::string>();
        input.slot = readJsonRequiredInteger<uint32_t>(element, "slot");
        input.kind = inputKindFromName(element.at("kind").get<std::string>());
        expression->inputs.push_back(std::move(input));
    }
    // The flag keeps at() from throwing on a document without the member. Document order must be
    // kept, since nodes name their kernel by its index in this list.
    if (readKernels)
        for (const json &element : working->at("cuda_kernels"))
            expression->cuda_kernels.push_back(std::make_shared<const CudaKernelExpression>(
                CudaKernelExpression::deserialize(element, allowLoadedCudaKernelSources)));
    for (const json &element : working->at("nodes"))
        expression->nodes.push_back(exprNodeFromJson(element));
    for (const json &element : working->at("outputs"))
        definition.physical_outputs.outputs.push_back(outputFromJson(element));

    if (const auto conditional = working->find("conditional"); conditional != working->end()) {
        if (!conditional->is_object())
            throw std::runtime_error("ExpressionDefinition conditional field must be an object.");
        // A child goes through every check of a whole document, its own kernel protection and hash
        // included. Only its bundle is kept; its name lists, hash and signature are dropped.
        const auto readBranch = [&](const char *key) {
            return read(conditional->at(key), allowLoadedCudaKernelSources, trustedSigningPublicKey,
                        sourceDecryptionKey, nesting + 1)
                .physical_outputs;
        };
        auto record = std::make_shared<PhysicalConditionalOutputs>();
        record->predicate = readBranch("predicate");
        record->then_branch = readBranch("then_branch");
        record->else_branch = readBranch("else_branch");
        definition.physical_outputs.conditional = std::move(record);
    }

    // Runs before the hash is computed, so hashing starts from a bundle whose references are known
    // to be in range. Children were validated in their own read and are validated again here as
    // part of the tree.
    definition.validateAt(nesting);
    const std::string computedHash = expressionHash(definition.physical_outputs);
    // The hash covers the bundle only, so the expected name lists do not affect it. A stored "" is
    // accepted, while any other text must equal the computed one exactly.
    if (!storedHash.empty() && storedHash != computedHash)
        throw std::runtime_error("ExpressionDefinition canonical_hash mismatch. Expected '" + storedHash +
                                 "' but computed '" + computedHash + "'.");
    definition.canonical_hash = computedHash;
    return definition;
}

}  // namespace VexaImplementation
