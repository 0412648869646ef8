/*
 * Checks how an ExpressionDefinition is written to JSON and read back. Valid definitions,
 * including kernels' validation, conditionals and non-finite constants, are compared by their
 * text, their hash or their fields. The negative tests start from a valid document or definition,
 * damage one part and compare the exact error, which also pins the order in which some checks run.
 * The last tests cover the limits on document nesting, conditional nesting, operand chains and the
 * size of the canonical text.
 */
#include "SerializationTestSupport.h"
#include "Support/ThrownText.h"

#include "Utilities/Expression/Canonical/CanonicalForm.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace SerializationTest;
using VexaTest::thrownText;

/// Writes, reads back and writes again; both texts must be the same bytes.
void expectByteIdenticalRoundTrip(const ExpressionDefinition &definition) {
    const std::string text = definition.architectureJson().dump();
    // The text goes through the parser again, so number formatting and escaping are covered as
    // well as the in-memory JSON value.
    const ExpressionDefinition read = ExpressionDefinition::deserialize(json::parse(text));
    EXPECT_EQ(read.architectureJson().dump(), text);
    // The expected hash comes from the original graph, not from the graph read back, so a loss on
    // the way cannot cancel itself out.
    EXPECT_EQ(read.canonical_hash, expressionHash(definition.physical_outputs));
}

// Returns a new document on each call, which lets tests damage their copy freely. Nodes 0 and 1
// are the inputs x and y, node 2 is their sum and the output sum refers to node 2.
json additionDocument() { return additionDefinition().architectureJson(); }

// Returns the message of the exception that reading the document throws, so tests can compare the
// wording and not just the fact of a failure.
std::string readError(const json &document) {
    return thrownText([&] { ExpressionDefinition::deserialize(document); });
}

TEST(ExpressionDefinition, DocumentOfASmallGraph) {
    json document = additionDocument();
    ASSERT_EQ(document.at("nodes").size(), 3u);
    EXPECT_EQ(document.at("nodes")[2].at("op"), "add");
    // The nodes were checked above by their number and by one operation. Removing them lets the
    // remaining members be compared exactly, so a new top-level member would fail here too.
    document.erase("nodes");
    const json expected = json::parse(R"({
        "canonical_hash": "fnv1a64:3b85eb923ba350b2",
        "expected_input_names": [],
        "expected_output_names": [],
        "inputs": [{"kind": "tensor", "name": "x", "slot": 0}, {"kind": "tensor", "name": "y", "slot": 1}],
        "outputs": [{"name": "sum", "node": 2}],
        "schema_version": 1,
        "type": "vexa.expression"})");
    // The two lists of expected names are written even when empty, whereas conditional, for
    // example, does not appear in a document that has none.
    EXPECT_EQ(document, expected);
}

TEST(ExpressionDefinition, BuilderBundlesRoundTripByteForByte) {
    // The bundle mixes a 16-bit input, inputs of unspecified type, a runtime scalar, constants and
    // an output type override, so many optional node fields are in use at once.
    const Expression x = Expression::input("x", std::nullopt, DataType::FP16);
    const Expression w = Expression::input("w");
    const Expression scale = Expression::runtimeScalar("scale");
    const Outputs dense = Expression::outputs({{"y", Expression::rmsNorm(Expression::matmul(x, w), Expression::input("g"), 64, 1e-6)},
                                               {"z", (x * scale + 1.0).exp().withOutputDType(DataType::BF16)}});
    const ExpressionDefinition definition = ExpressionDefinition::fromOutputs(dense);
    // Names are listed in the order the outputs first reach them: y brings x, w and g, then z adds
    // scale. Runtime scalars count as inputs in this list.
    EXPECT_EQ(definition.expected_input_names, (std::vector<std::string>{"x", "w", "g", "scale"}));
    EXPECT_EQ(definition.expected_output_names, (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(definition.canonical_hash, expressionHash(dense.physicalOutputs()));
    expectByteIdenticalRoundTrip(definition);

    AttentionOptions options;
    options.mask_kind = AttentionMaskKind::Causal;
    // 0.1f has no exact binary form, so a writer that dropped digits could change the value
    // between the two texts.
    options.dropout_probability = 0.1f;
    const Expression q = Expression::input("q"), k = Expression::input("k"), v = Expression::input("v");
    // Seed and offset are inputs in addition to q, k and v, so the attention node refers to more
    // nodes than a plain operation with up to three operands.
    expectByteIdenticalRoundTrip(ExpressionDefinition::fromOutputs(Expression::outputs(
        {{"o", Expression::scaledDotProductAttentionWithDropout(q, k, v, Expression::tensorRuntimeScalar("seed"),
                                                                 Expression::tensorRuntimeScalar("offset"), options)}})));

    ConvolutionSpatial3d spatial;
    // Padding is set on one side of the width axis, so both sides have to be stored separately to
    // survive the round trip.
    spatial.post_padding_w = 2;
    expectByteIdenticalRoundTrip(ExpressionDefinition::fromOutputs(Expression::outputs(
        {{"c", Expression::conv3d(q, k, spatial)}, {"s", q.scan(ScanOp::Sum, 1, false)}, {"r", q.reduce_max({0}, {0})}})));
}

// Attention masks and clamps hold infinities; a saved definition must read back with the same
// constants, and inf, -inf and NaN must stay apart in the hash.
TEST(ExpressionDefinition, NonFiniteConstantsRoundTrip) {
    const Expression x = Expression::input("x");
    const double inf = std::numeric_limits<double>::infinity();
    const ExpressionDefinition definition = ExpressionDefinition::fromOutputs(Expression::outputs(
        {{"masked", x.max(Expression::constantScalar(-inf))},
         {"clamped", x.min(Expression::constantScalar(inf))},
         {"poisoned", x + Expression::constantScalar(std::nan(""))}}));
    // JSON numbers cannot express infinities or NaN, so these constants are stored as strings such
    // as "inf". Equal bytes alone would not show that the values survived, hence the look at the
    // nodes that follows.
    expectByteIdenticalRoundTrip(definition);
    const ExpressionDefinition read =
        ExpressionDefinition::deserialize(json::parse(definition.architectureJson().dump()));
    std::vector<double> constants;
    // Collects the constants from the graph that was read back. Their order depends on the node
    // table, so the checks count values and do not rely on positions.
    for (const ExprNode &node : read.physical_outputs.expression->nodes)
        if (node.op == ExprOp::F32)
            constants.push_back(node.scalar_fp);
    ASSERT_EQ(constants.size(), 3u);
    EXPECT_EQ(std::count(constants.begin(), constants.end(), -inf), 1);
    EXPECT_EQ(std::count(constants.begin(), constants.end(), inf), 1);
    // NaN does not compare equal to itself, so std::count would find none; std::isnan is needed.
    EXPECT_EQ(std::count_if(constants.begin(), constants.end(), [](double c) { return std::isnan(c); }), 1);
    // No other spelling is taken.
    json document = definition.architectureJson();
    // The operation is tested first because at() throws for a missing member, and nodes of other
    // kinds need not have scalar_fp.
    for (json &node : document.at("nodes"))
        if (node.at("op") == "scalar_fp" && node.at("scalar_fp") == "inf")
            node["scalar_fp"] = "infinity";
    EXPECT_THROW(ExpressionDefinition::deserialize(document), json::type_error);
}

TEST(ExpressionDefinition, ConditionalDefinitionsNestWholeDocuments) {
    const Expression p = Expression::input("p"), a = Expression::input("a"), b = Expression::input("b");
    // The elif has no form of its own. The root holds p > 0 with the branch r = a, and its else
    // branch is another conditional with p < -1, r = b * 2 and finally r = a + b.
    const Outputs bundle = Outputs::ifElifElse(p > 0.0, Expression::outputs({{"r", a}}),
                                               {{p < -1.0, Expression::outputs({{"r", b * 2.0}})}},
                                               Expression::outputs({{"r", a + b}}));
    const ExpressionDefinition definition = ExpressionDefinition::fromOutputs(bundle);
    expectByteIdenticalRoundTrip(definition);
    const json document = definition.architectureJson();
    // A conditional root computes nothing itself; its expressions are inside the nested documents.
    EXPECT_TRUE(document.at("nodes").empty());
    const json &elseBranch = document.at("conditional").at("else_branch");
    EXPECT_EQ(elseBranch.at("type"), "vexa.expression");
    // A nested document carries the hash of its own branch, not that of the whole bundle.
    EXPECT_EQ(elseBranch.at("canonical_hash"), expressionHash(bundle.physicalOutputs().conditional->else_branch));
    EXPECT_TRUE(elseBranch.contains("conditional")) << "the elif is a conditional of its own";

    json withNode = document;
    withNode["nodes"] = json::array({json{{"op", "scalar_fp"}}});
    // The hash is removed so that a mismatch cannot be what stops the read, leaving the structural
    // rule as the reason.
    withNode.erase("canonical_hash");
    EXPECT_EQ(readError(withNode), "Conditional ExpressionDefinition root must not contain executable expression nodes.");
    json wrongOrdinal = document;
    // In a conditional root, node gives the position of the output within the branches. There is
    // one output, r, so its value must be 0.
    wrongOrdinal["outputs"][0]["node"] = 1;
    wrongOrdinal.erase("canonical_hash");
    EXPECT_EQ(readError(wrongOrdinal),
              "Conditional ExpressionDefinition root output node indices must be branch-output ordinals.");
}

TEST(ExpressionDefinition, OutputMaterializationIsWrittenOnlyWhenNotTheDefault) {
    ExpressionDefinition definition = additionDefinition();
    definition.physical_outputs.outputs[0].materialization = {DataType::FP16, false};
    json document = definition.architectureJson();
    // The member lists just the setting that departs from the default. The canonical text differs
    // in this: once it writes the block, it states both settings.
    EXPECT_EQ(document.at("outputs")[0].at("materialization"), json({{"storage_dtype", "fp16"}}));
    EXPECT_EQ(ExpressionDefinition::deserialize(document).physical_outputs.outputs[0].materialization,
              (OutputMaterializationContract{DataType::FP16, false}));
    // Both settings are back at their defaults, so the member disappears, and reading must restore
    // the default when it is absent.
    definition.physical_outputs.outputs[0].materialization = {std::nullopt, false};
    document = definition.architectureJson();
    EXPECT_FALSE(document.at("outputs")[0].contains("materialization"));
    EXPECT_EQ(ExpressionDefinition::deserialize(document).physical_outputs.outputs[0].materialization,
              OutputMaterializationContract{});
}

TEST(ExpressionDefinition, StoredHashIsCheckedWhenPresent) {
    json document = additionDocument();
    document["canonical_hash"] = "fnv1a64:0000000000000000";
    // The computed value is the hash of the undamaged x + y, since the graph itself was not
    // touched.
    EXPECT_EQ(readError(document), "ExpressionDefinition canonical_hash mismatch. Expected 'fnv1a64:0000000000000000' "
                                   "but computed 'fnv1a64:3b85eb923ba350b2'.");
    document["canonical_hash"] = "";
    EXPECT_EQ(ExpressionDefinition::deserialize(document).canonical_hash, "fnv1a64:3b85eb923ba350b2");
    // Without a stored hash there is nothing to compare, and reading fills in the computed one.
    // Other tests rely on this when they erase the hash before damaging a document.
    document.erase("canonical_hash");
    EXPECT_EQ(ExpressionDefinition::deserialize(document).canonical_hash, "fnv1a64:3b85eb923ba350b2");
}

TEST(ExpressionDefinition, KernelMembersThatDeclareNoKernels) {
    // An empty array, an empty object and null all read as a definition without kernels.
    for (const json &none : {json::array(), json::object(), json(nullptr)}) {
        json document = additionDocument();
        document["cuda_kernels"] = none;
        EXPECT_TRUE(ExpressionDefinition::deserialize(document).physical_outputs.expression->cuda_kernels.empty());
    }
}

// Each row damages the valid document of x + y (nodes 0 and 1 the inputs, node 2 the addition).
TEST(ExpressionDefinition, MalformedDocumentsAreRefused) {
    struct Case {
        const char *what;
        // Edits a fresh copy of the document in place, so rows cannot influence one another.
        std::function<void(json &)> damage;
        std::string message;
    };
    // A fourth node for the unary rows, appended as node 3. Setting its lhs to 3 makes it refer to
    // itself, and setting it to 4 points past the end; the two give different messages.
    const json neg{{"op", "neg"}, {"lhs", 0}};
    // Some rows break two rules to fix which check comes first: the type row also has an
    // unsupported schema_version, yet the type is reported. Slots must be 0, 1, 2 and so on in
    // table order, so 0 and 2 leave a gap, while 1 and 0 are contiguous but misplaced. The last
    // rows cover kernels: a plaintext source is refused even next to an encrypted one, a kernel
    // without encrypted_source is refused, and one that has it still needs the public key.
    const std::vector<Case> cases = {
        {"type", [](json &d) { d["type"] = "vexa.layer", d["schema_version"] = 2; },
         "ExpressionDefinition::deserialize type mismatch: vexa.layer"},
        {"schema", [](json &d) { d["schema_version"] = 2; }, "Unsupported vexa.expression schema_version: 2"},
        {"input kind", [](json &d) { d["inputs"][1]["kind"] = "scalar"; }, "Unknown expression input kind 'scalar'."},
        {"materialization", [](json &d) { d["outputs"][0]["materialization"] = "fp16"; },
         "ExpressionDefinition output materialization field must be an object."},
        {"conditional", [](json &d) { d["conditional"] = json::array(); },
         "ExpressionDefinition conditional field must be an object."},
        {"no outputs", [](json &d) { d["outputs"] = json::array(); },
         "ExpressionDefinition requires at least one named output."},
        {"empty input name", [](json &d) { d["inputs"][1]["name"] = ""; },
         "ExpressionDefinition input name cannot be empty."},
        {"duplicate slot", [](json &d) { d["inputs"][1]["slot"] = 0; }, "ExpressionDefinition has duplicate input slot 0."},
        {"duplicate input", [](json &d) { d["inputs"][1]["name"] = "x"; },
         "ExpressionDefinition has duplicate input name 'x'."},
        {"slot gap", [](json &d) { d["inputs"][1]["slot"] = 2; },
         "ExpressionDefinition input slots must be contiguous starting at 0."},
        // Importing binds input nodes by position; a table out of order would bind the wrong input.
        {"slots out of order", [](json &d) { d["inputs"][0]["slot"] = 1, d["inputs"][1]["slot"] = 0; },
         "ExpressionDefinition input 'x' has slot 1 at position 0 of the input table; input slots must equal their "
         "positions."},
        {"input node slot", [](json &d) { d["nodes"][1]["input_slot"] = 2; },
         "ExpressionDefinition input node has invalid input slot."},
        {"unary self reference", [&](json &d) { d["nodes"].push_back(neg), d["nodes"][3]["lhs"] = 3; },
         "ExpressionDefinition unary node must reference an earlier node."},
        {"unary past the end", [&](json &d) { d["nodes"].push_back(neg), d["nodes"][3]["lhs"] = 4; },
         "ExpressionDefinition node field 'lhs' is out of range."},
        {"unary without operand", [](json &d) { d["nodes"].push_back(json{{"op", "neg"}}); },
         "ExpressionDefinition node field 'lhs' is missing."},
        {"binary forward reference", [](json &d) { d["nodes"][1] = json{{"op", "add"}, {"lhs", 0}, {"rhs", 2}}; },
         "ExpressionDefinition binary node must reference earlier nodes."},
        {"ternary without aux", [](json &d) { d["nodes"].push_back(json{{"op", "where"}, {"lhs", 0}, {"rhs", 1}}); },
         "ExpressionDefinition node field 'aux' is missing."},
        {"broadcast dims elsewhere", [](json &d) { d["nodes"][2]["broadcast_dims"] = {2}; },
         "ExpressionDefinition broadcast_dims metadata is valid only for BROADCAST_TO nodes."},
        {"empty broadcast", [&](json &d) { d["nodes"].push_back(json{{"op", "broadcast_to"}, {"lhs", 2}}); },
         "ExpressionDefinition BROADCAST_TO requires non-empty target dimensions."},
        {"zero broadcast",
         [&](json &d) { d["nodes"].push_back(json{{"op", "broadcast_to"}, {"lhs", 2}, {"broadcast_dims", {4, 0}}}); },
         "ExpressionDefinition BROADCAST_TO target dimensions must be concrete and non-zero."},
        {"packed rows off matmul", [](json &d) { d["nodes"][2]["matmul_packed_row_binding"] = 1; },
         "ExpressionDefinition packed-row matmul annotation requires a MATMUL node and non-zero capacity."},
        {"capacity without binding", [](json &d) { d["nodes"][2]["matmul_packed_row_capacity"] = 8; },
         "ExpressionDefinition packed-row capacity requires a packed-row binding."},
        {"epilogue aux off matmul", [](json &d) { d["nodes"][2]["matmul_forward_epilogue_aux"] = true; },
         "ExpressionDefinition forward matmul epilogue auxiliary state requires a forward GELU MATMUL/GEMM with no "
         "backward epilogue."},
        {"ragged maximum off attention", [](json &d) { d["nodes"][2]["attention_ragged_kv_max_sequence_length"] = 8; },
         "ExpressionDefinition ragged attention max-sequence metadata is valid only on attention nodes."},
        {"empty output name", [](json &d) { d["outputs"][0]["name"] = ""; },
         "ExpressionDefinition output name cannot be empty."},
        {"duplicate output", [](json &d) { d["outputs"].push_back(json{{"name", "sum"}, {"node", 0}}); },
         "ExpressionDefinition has duplicate output name 'sum'."},
        {"output node", [](json &d) { d["outputs"][0]["node"] = 3; }, "ExpressionDefinition output node index out of range."},
        {"expected input duplicates", [](json &d) { d["expected_input_names"] = {"x", "x"}; },
         "ExpressionDefinition expected_input_names contains duplicates."},
        {"expected inputs", [](json &d) { d["expected_input_names"] = {"x", "z"}; },
         "ExpressionDefinition expected_input_names do not match the serialized inputs."},
        {"expected outputs", [](json &d) { d["expected_output_names"] = {"total"}; },
         "ExpressionDefinition expected_output_names do not match the serialized outputs."},
        // Any node reference, not only the operands, must point to an earlier node.
        {"side reference forward", [](json &d) { d["nodes"][0]["alpha_node"] = 2; },
         "ExpressionDefinition node field 'alpha_node' must reference an earlier node."},
        // What passes the structural checks must also import into an expression graph.
        {"input node of the wrong kind", [](json &d) { d["inputs"][1]["kind"] = "runtime_scalar_fp32"; },
         "ExpressionDefinition does not form a valid expression graph: Logical input binding kind does not match "
         "ExprOp."},
        {"plaintext kernel",
         [](json &d) { d["cuda_kernels"] = json::array({json{{"name", "k"}, {"source", "..."}, {"encrypted_source", "00"}}}); },
         "Serialized CudaKernelExpression CUDA source must be encrypted. Refusing to load a saved model that contains "
         "plaintext CUDA source, even if a signature or encrypted_source field is also present."},
        {"unprotected kernel", [](json &d) { d["cuda_kernels"] = json::array({json{{"name", "k"}}}); },
         "Serialized CudaKernelExpression kernels must contain encrypted_source/source_encryption metadata. Refusing "
         "plaintext or unprotected CUDA source from a saved model."},
        {"protected kernel",
         [](json &d) { d["cuda_kernels"] = json::array({json{{"name", "k"}, {"encrypted_source", "00"}}}); },
         "A trusted Ed25519 public key is required to load or compile CudaKernelExpression CUDA source from a saved "
         "model. Serialized CudaKernelExpression CUDA source must be encrypted and requires the out-of-band signing "
         "public key and source decryption key printed when the model was saved."},
    };
    for (const Case &c : cases) {
        json document = additionDocument();
        // Much of the damage would also change the computed hash. Removing the stored one keeps a
        // hash mismatch from taking the place of the message under test.
        document.erase("canonical_hash");
        c.damage(document);
        EXPECT_EQ(readError(document), c.message) << c.what;
    }

    // Missing members and wrong JSON types are the JSON library's.
    for (const char *member : {"type", "schema_version", "inputs", "nodes", "outputs"}) {
        // These five members are required. By contrast, a document without canonical_hash is
        // accepted, as the hash test shows.
        json document = additionDocument();
        document.erase(member);
        EXPECT_THROW(ExpressionDefinition::deserialize(document), json::out_of_range) << member;
    }
    json document = additionDocument();
    // A string stands where an array of names belongs; this surfaces as the JSON library's type
    // error and not as a message of ExpressionDefinition.
    document["expected_input_names"] = "x";
    EXPECT_THROW(ExpressionDefinition::deserialize(document), json::type_error);
}

TEST(ExpressionDefinition, ExpectedNamesMatchAsSets) {
    json document = additionDocument();
    // The inputs are stored as x, y. The reversed list is accepted and kept in its own order, not
    // sorted or replaced by the order of the input table.
    document["expected_input_names"] = {"y", "x"};
    EXPECT_EQ(ExpressionDefinition::deserialize(document).expected_input_names, (std::vector<std::string>{"y", "x"}));
}

TEST(ExpressionDefinition, ValidateGuardsWritingToo) {
    ExpressionDefinition definition = additionDefinition();
    // Both inputs are now called x. architectureJson() throws the same message that reading such a
    // document gives, so the invalid definition is never turned into JSON.
    definition.physical_outputs.expression->inputs[1].name = "x";
    EXPECT_EQ(thrownText([&] { definition.architectureJson(); }), "ExpressionDefinition has duplicate input name 'x'.");
    // A default-constructed definition has no expression, and validate() has to report that before
    // it looks at nodes or inputs.
    EXPECT_EQ(thrownText([] { ExpressionDefinition{}.validate(); }),
              "ExpressionDefinition requires a non-null PhysicalExpression.");
}

TEST(ExpressionDefinition, KernelOutputNodesAreCheckedAgainstTheirKernel) {
    struct Case {
        const char *what;
        std::function<void(PhysicalExpression &)> damage;
        const char *message;
    };
    // The valid definition has the input x as node 0 and the kernel output as node 1; the kernel
    // takes one fp32 tensor and returns one fp32 output. Index 1 is therefore past the end for
    // both the kernel table and the output list, {0, 0} is one input too many, and {1} makes the
    // node read itself. The last two rows damage node 0 instead, so the check must follow the
    // reference and compare the input node with what the kernel declares.
    const Case cases[] = {
        {"spec index", [](PhysicalExpression &e) { e.nodes[1].cuda_kernel_spec_index = 1; },
         "ExpressionDefinition CudaKernelExpression node references an invalid kernel spec."},
        {"null spec", [](PhysicalExpression &e) { e.cuda_kernels[0] = nullptr; },
         "ExpressionDefinition CudaKernelExpression node references an invalid kernel spec."},
        {"output index", [](PhysicalExpression &e) { e.nodes[1].cuda_kernel_output_index = 1; },
         "ExpressionDefinition CudaKernelExpression node references an invalid output spec."},
        {"no dtype", [](PhysicalExpression &e) { e.nodes[1].output_dtype.reset(); },
         "ExpressionDefinition CudaKernelExpression output node is missing output dtype."},
        {"dtype", [](PhysicalExpression &e) { e.nodes[1].output_dtype = DataType::FP16; },
         "ExpressionDefinition CudaKernelExpression output node dtype does not match the kernel output spec."},
        {"input count", [](PhysicalExpression &e) { e.nodes[1].cuda_kernel_input_nodes = {0, 0}; },
         "ExpressionDefinition CudaKernelExpression input node count does not match the kernel input spec."},
        {"input reference", [](PhysicalExpression &e) { e.nodes[1].cuda_kernel_input_nodes = {1}; },
         "ExpressionDefinition CudaKernelExpression input nodes must reference earlier nodes."},
        {"runtime scalar wiring", [](PhysicalExpression &e) { e.nodes[0].op = ExprOp::RIN; },
         "ExpressionDefinition CudaKernelExpression tensor input is wired to a runtime scalar node."},
        {"input dtype", [](PhysicalExpression &e) { e.nodes[0].output_dtype = DataType::BF16; },
         "ExpressionDefinition CudaKernelExpression input node dtype does not match the kernel input spec."},
    };
    for (const Case &c : cases) {
        ExpressionDefinition definition = kernelDefinition();
        // The damage is done to a copy, which then replaces the shared expression. Copying the
        // kernel table copies pointers, so setting an entry to null affects this copy and leaves
        // the kernel object alone.
        PhysicalExpression copy = *definition.physical_outputs.expression;
        c.damage(copy);
        definition.physical_outputs.expression = std::make_shared<PhysicalExpression>(copy);
        EXPECT_EQ(thrownText([&] { definition.validate(); }), c.message) << c.what;
    }
    // The undamaged definition passes, so the failures above come from the damage and not from the
    // starting point.
    EXPECT_NO_THROW(kernelDefinition().validate());
}

// Documents come from files: bounds on what reading walks.
TEST(ExpressionDefinition, DeeplyNestedDocumentsAreRefused) {
    json nested = json::array();
    // Builds the nest from the inside out. Moving the value hands over the existing nest, where a
    // copy would repeat the whole of it in each of the 100000 rounds.
    for (int level = 0; level < 100000; ++level)
        nested = json::array({std::move(nested)});
    json document = additionDocument();
    // An array of arrays is also the wrong type for a list of names. The depth message shows that
    // nesting is checked before the member is interpreted.
    document["expected_input_names"] = std::move(nested);
    EXPECT_EQ(readError(document),
              "ExpressionDefinition document is nested more than 1024 levels deep; such documents are refused.");
}

TEST(ExpressionDefinition, DeeplyNestedConditionalsAreRefused) {
    // else_branch of else_branch of ... 300 times; each level is a valid-looking conditional root.
    const json leaf = additionDocument();
    json document = leaf;
    // Each round makes the previous document the else branch of a new root, so the last root built
    // is the outermost.
    for (int level = 0; level < 300; ++level) {
        json root{{"type", "vexa.expression"},
                  {"schema_version", 1},
                  {"inputs", leaf.at("inputs")},
                  {"nodes", json::array()},
                  {"outputs", leaf.at("outputs")}};
        // A level adds two JSON objects, the root and its conditional, so 300 levels nest about
        // 600 deep. That stays below the general limit of 1024 and lets the limit of 256
        // conditionals apply. The leaf is copied into the other two branches, and the growing
        // document is moved.
        root["conditional"] = json{{"predicate", leaf}, {"then_branch", leaf}, {"else_branch", std::move(document)}};
        document = std::move(root);
    }
    EXPECT_EQ(readError(document), "ExpressionDefinition conditionals are nested more than 256 levels deep.");
}

TEST(ExpressionDefinition, OverlongOperandChainsAreRefused) {
    // Appends length negations, each reading the node before it, to the document of x + y. The
    // longest chain has length + 2 nodes, since it starts with an input and the addition.
    const auto chainDocument = [](size_t length) {
        json document = additionDocument();
        document.erase("canonical_hash");
        for (size_t i = 0; i < length; ++i)
            document["nodes"].push_back(json{{"op", "neg"}, {"lhs", document["nodes"].size() - 1}});
        // The output moves to the last node, so the whole chain is reachable from it.
        document["outputs"][0]["node"] = document["nodes"].size() - 1;
        return document;
    };
    // 1020 negations make a chain of 1022 nodes, just inside the limit of 1024, while 1030 make
    // 1032 and are refused. Raising the limit means changing both lengths.
    EXPECT_NO_THROW(ExpressionDefinition::deserialize(chainDocument(1020)));
    EXPECT_EQ(readError(chainDocument(1030)),
              "ExpressionDefinition expression graph is more than 1024 nodes deep along one chain of operands; such "
              "graphs are refused.");
}

TEST(ExpressionDefinition, DocumentsWhoseCanonicalTextExplodesAreRefused) {
    // 40 nodes, each adding the previous one to itself: a valid graph whose text would repeat the
    // input 2^40 times.
    json document = additionDocument();
    // No stored hash is needed to reach the failure: reading computes the hash anyway, and for
    // that it has to produce the canonical text.
    document.erase("canonical_hash");
    for (int level = 0; level < 40; ++level) {
        // The first round reads node 2, the sum of x and y, and each later round reads the node
        // just added. Operands point backwards and the longest chain has 42 nodes, so neither the
        // reference checks nor the chain limit stops this document.
        const size_t previous = document["nodes"].size() - 1;
        document["nodes"].push_back(json{{"op", "add"}, {"lhs", previous}, {"rhs", previous}});
    }
    document["outputs"][0]["node"] = document["nodes"].size() - 1;
    // The message is the one canonicalize() gives for too long a text, passed on without a prefix;
    // just its beginning is compared.
    EXPECT_TRUE(readError(document).starts_with("Canonical expression text would exceed 67108864 bytes."));
}

}  // namespace
