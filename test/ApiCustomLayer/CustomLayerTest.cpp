// The interface custom layer: the order of its construction checks, the builder, output inference,
// the batch-polymorphism analysis, the graph walk, its stamp run on emulated GPU 0, and its JSON.
#include "CustomLayerTestSupport.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace CustomLayerTest;
using Vexa::CustomLayer;
using VexaTest::contains;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

/// y = a * b + a, the names coming from the expression.
DynamicExpression productPlusFirst() { return fromOutputs(Expression::outputs({{"y", in("a") * in("b") + in("a")}})); }

/// The arguments of the main constructor; each case changes one.
struct Arguments {
    // The default expression reads a and b and yields y, which fits the interface that valid()
    // fills in. A case that replaces it may have to replace the interfaces as well.
    DynamicExpression expression = productPlusFirst();
    // Empty name lists make the constructor take the names from the expression. A case sets them
    // only to provoke a mismatch.
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<CustomLayer::Interface> inputs;
    // When left empty, the output tensors are inferred from the expression, one set for each input
    // interface.
    std::vector<CustomLayer::Interface> outputs;
    std::vector<std::shared_ptr<Vexa::ParameterSpecification>> parameters;
    bool usesBatchValidity = false;
    bool requiresFullBatch = false;
    std::set<std::string> batchIncludedInputs;
    std::set<std::string> batchIncludedOutputs;
    // An unset capacity means no fixed capacity. A stored zero is a different state and is
    // refused.
    std::optional<uint32_t> fixedBatchCapacity;

    // The contract argument is fixed at 0, so these layers go through the analysis of their
    // expression. Every call builds a new layer with its own id and its own outputs.
    CustomLayer make() const {
        return CustomLayer(expression, inputNames, outputNames, inputs, outputs, parameters, 0, usesBatchValidity,
                           requiresFullBatch, batchIncludedInputs, batchIncludedOutputs, fixedBatchCapacity);
    }
};

// These tensors match in shape and type and differ only in identity, which is what the interface
// checks compare. The loops below name their case `c` as well, hiding the tensor there, while the
// lambdas in the tables still refer to the tensor.
const Tensor a(DataType::FP32, {3});
const Tensor b(DataType::FP32, {3});
const Tensor c(DataType::FP32, {3});

// The result passes every check, so a case that changes one argument is refused for that change
// alone.
Arguments valid() {
    Arguments arguments;
    arguments.inputs = {{{"a", a}, {"b", b}}};
    return arguments;
}

}  // namespace

TEST(CustomLayerConstruction, ChecksRunInTheirOrderWithTheirWords) {
    // Apart from the mask this expression reads only a, so the case that uses it also drops b from
    // the interface.
    const DynamicExpression masked =
        fromOutputs(Expression::outputs({{"y", in("a") * in(Vexa::BATCH_VALIDITY_MASK_NAME)}}));
    struct Case {
        const char *what;
        std::function<void(Arguments &)> change;
        std::string message;
    };
    // The messages are compared whole, so rewording one in the layer breaks its case. Where a case
    // breaks two rules the expected text fixes which check runs first: with both flags set and an
    // unknown input name zz, the flags are reported.
    const std::vector<Case> cases = {
        {"both flags, before any name", [](Arguments &x) { x.usesBatchValidity = x.requiresFullBatch = true; x.inputNames = {"zz"}; },
         "CustomLayer cannot both use batch validity and require a full batch."},
        {"batch-included input", [](Arguments &x) { x.batchIncludedInputs = {"q"}; },
         "CustomLayer batch-included input name is not a declared input: q"},
        {"batch-included output", [](Arguments &x) { x.batchIncludedOutputs = {"q"}; },
         "CustomLayer batch-included output name is not a declared output: q"},
        {"zero capacity", [](Arguments &x) { x.fixedBatchCapacity = 0; }, "CustomLayer fixed batch capacity must be non-zero."},
        {"no interfaces", [](Arguments &x) { x.inputs.clear(); }, "Cannot create a CustomLayer with zero input interfaces."},
        {"null parameter", [](Arguments &x) { x.parameters = {nullptr}; }, "CustomLayer contains a null ParameterSpecification."},
        {"duplicate parameter",
         [](Arguments &x) { x.parameters = {constantParameter("w", {3}, 1), constantParameter("w", {3}, 1)}; },
         "CustomLayer received duplicate Parameter name 'w'."},
        {"parameter named like an input", [](Arguments &x) { x.parameters = {constantParameter("a", {3}, 1)}; },
         "CustomLayer Parameter name 'a' conflicts with a feature input name."},
        {"input the expression lacks", [](Arguments &x) { x.inputNames = {"a", "q"}; },
         "CustomLayer expression expected input names do not include feature input 'q'."},
        {"mask without the flag", [&](Arguments &x) { x.expression = masked; x.inputs = {{{"a", a}}}; },
         "CustomLayer expression consumes Vexa::BATCH_VALIDITY_MASK_NAME but the layer did not declare usesBatchValidity()."},
        {"flag without the mask", [](Arguments &x) { x.usesBatchValidity = true; },
         "CustomLayer usesBatchValidity() requires the expression to consume Vexa::BATCH_VALIDITY_MASK_NAME."},
        {"parameter the expression lacks", [](Arguments &x) { x.parameters = {constantParameter("w", {3}, 1)}; },
         "CustomLayer expression expected input names do not include parameter 'w'."},
        {"output the expression lacks", [](Arguments &x) { x.outputNames = {"z"}; },
         "CustomLayer expression expected output names do not include output 'z'."},
        {"empty interface", [](Arguments &x) { x.inputs.push_back({}); },
         "CustomLayer requires at least one tensor in each input interface."},
        {"uninitialized tensor", [](Arguments &x) { x.inputs[0]["b"] = Tensor(); },
         "CustomLayer input tensor for name 'b' is not initialized."},
        {"interface names", [](Arguments &x) { x.inputs[0].erase("b"); },
         "CustomLayer input interface name mismatch. Expected {a, b}, got {a}."},
        {"same interface twice", [](Arguments &x) { x.inputs.push_back(x.inputs[0]); },
         "CustomLayer: An input interface was connected more than once."},
        {"interfaces of another dtype",
         [](Arguments &x) { x.inputs.push_back({{"a", Tensor(DataType::FP16, {3})}, {"b", b}}); },
         "CustomLayer input tensor 'a' must have the same shape and dtype across all input interfaces. Interface 0 has "
         "DataType fp32\nDimensions [3]\n, but interface 1 has DataType fp16\nDimensions [3]\n."},
        {"output interface names", [](Arguments &x) { x.outputs = {{{"q", c}}}; },
         "CustomLayer output interface name mismatch. Expected {y}, got {q}."},
        {"outputs differing across interfaces",
         [](Arguments &x) {
             // The second interface has to differ from the first, or the check for an interface
             // connected twice would fire before the outputs are compared.
             x.inputs.push_back({{"a", c}, {"b", b}});
             // Both maps use the expected name y, so the name check passes and the differing
             // shapes [3] and [4] are what gets reported.
             x.outputs = {{{"y", Tensor(DataType::FP32, {3})}}, {{"y", Tensor(DataType::FP32, {4})}}};
         },
         "CustomLayer output tensor 'y' must have the same logical shape and dtype across all output interfaces. Interface "
         "0 has DataType fp32\nDimensions [3]\n, but interface 1 has DataType fp32\nDimensions [4]\n."},
    };
    for (const Case &c : cases) {
        // Each case starts from fresh arguments, so changes do not add up.
        Arguments arguments = valid();
        c.change(arguments);
        EXPECT_EQ(thrownText([&] { arguments.make(); }), c.message) << c.what;
    }
    // Since empty name lists fall back to the expression's names, the checks for missing names can
    // be reached only with an expression that declares none. Its callback returns an empty build,
    // which is enough because the checks fire on the names.
    Arguments noNames = valid();
    noNames.expression = DynamicExpression({}, {}, [](const auto &, const auto &, auto &) {
        return VexaImplementation::DynamicExpressionBuild();
    });
    EXPECT_EQ(thrownText([&] { noNames.make(); }), "CustomLayer must declare at least one feature input name.");
    // Supplying the inputs moves the failure on to the outputs, which shows that the input names
    // are checked first.
    noNames.inputNames = {"a", "b"};
    EXPECT_EQ(thrownText([&] { noNames.make(); }), "CustomLayer must declare at least one output name.");
}

TEST(CustomLayerConstruction, NamesInterfacesAndConnectionNumbers) {
    Arguments arguments = valid();
    // The same two tensors with their roles swapped form a new interface. Only an identical
    // name-to-tensor map counts as a repeat.
    arguments.inputs.push_back({{"a", b}, {"b", a}});
    const CustomLayer layer = arguments.make();
    EXPECT_EQ(layer.getInputNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(layer.getOutputNames(), std::vector<std::string>{"y"});
    EXPECT_EQ(layer.getLayerType(), "CustomLayer");
    EXPECT_EQ(layer.getParameterizableId(), layer.getId());
    EXPECT_EQ(layer.getOutput("y", 0).getDimensions(), std::vector<uint64_t>{3});
    EXPECT_NE(layer.getOutput("y", 0), layer.getOutput("y", 1)) << "every interface gets its own outputs";
    // The list runs interface by interface and keeps repeats, so a and b each appear twice.
    EXPECT_EQ(layer.getAllInputTensors(), (std::vector<Tensor>{a, b, b, a}));
    // The lookup compares the whole map, and the swapped one is found at index 1.
    EXPECT_EQ(layer.getOutputInterface({{"a", b}, {"b", a}}).at("y"), layer.getOutput("y", 1));
    // Both tensors in this map are connected to the layer, but no interface pairs them this way,
    // so there is nothing to find.
    EXPECT_EQ(thrownText([&] { layer.getOutputInterface({{"a", a}, {"b", a}}); }),
              "Cannot get output interface from the inputInterface that was sent, because the input interface that was "
              "sent is not in the list of connected input interfaces.");
    EXPECT_EQ(thrownText([&] { layer.getOutput("q", 0); }), "CustomLayer has no output named 'q'.");
    // With two interfaces the valid indices are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(thrownText([&] { layer.getOutput("y", 2); }), "CustomLayer output interface index out of range.");
    EXPECT_EQ(thrownText([&] { layer.getInputInterface(2); }), "CustomLayer input interface index out of range.");
    EXPECT_EQ(CustomLayer::joinNames({}), "<none>");

    Arguments three = valid();
    // A third input makes the two encodings differ in their multiplier: three inputs per interface
    // against one output.
    three.expression = fromOutputs(Expression::outputs({{"y", in("a") + in("b") + in("c")}}));
    three.inputs = {{{"a", a}, {"b", b}, {"c", c}}};
    // The number is interface * input count + input position, here 2 * 3 + 1 = 7. The layer has a
    // single interface, so the encoding is plain arithmetic and does not check the index.
    EXPECT_EQ(three.make().encodeInputConnection(2, 1), 7u);
    // With one output the same formula gives 2 * 1 + 0 = 2.
    EXPECT_EQ(three.make().encodeOutputConnection(2, 0), 2u);
}

TEST(CustomLayerBuilder, FillsNamesAddsTheLayerAndRefusesMisuse) {
    Vexa::Network network("n");
    const Tensor x = networkInput(network, "x", {3});
    const DynamicExpression masked =
        fromOutputs(Expression::outputs({{"y", in("x") * in(Vexa::BATCH_VALIDITY_MASK_NAME)}}));
    // No name lists are given, so the builder path has to derive them from the expression and
    // leave the mask out. build() returns the layer and also adds it to the network, which the
    // matching id below confirms.
    const CustomLayer layer =
        CustomLayer::Builder().network(network).expression(masked).inputInterface({{"x", x}}).usesBatchValidity().build();
    EXPECT_EQ(layer.getInputNames(), std::vector<std::string>{"x"}) << "the mask is no feature input";
    EXPECT_EQ(network.getLayers().back()->getId(), layer.getId());

    const std::shared_ptr<Vexa::ParameterSpecification> w = constantParameter("w", {3}, 1);
    // The builder accepts the same parameter twice; duplicates are refused by the layer's
    // constructor, as the construction test shows. parameters() sets the whole list, so it is
    // refused once any parameter was added, even when the new list is empty.
    CustomLayer::Builder twice;
    twice.parameter(w).parameter(w);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { twice.parameters({}); }), "this->_parameters.empty()"));
    // A null inside a list gets a worded message, while a null passed to parameter() fails a plain
    // check in the table below.
    EXPECT_EQ(thrownText([] { CustomLayer::Builder().parameters({nullptr}); }),
              "CustomLayer::Builder received a null ParameterSpecification.");
    struct Case {
        std::function<void()> misuse;
        // This is the source text of the failing check, so rewriting the condition in the builder
        // breaks the case even if it means the same.
        const char *condition;
    };
    const Vexa::RaggedTensor ragged(DataType::FP32, {3}, 2, 6, DataType::UINT32);
    // Dense and ragged interfaces exclude each other whichever comes first, so both orders are
    // listed. Several cases pair an interface named x with an expression over a and b, yet the
    // builder's own check is reported, so it runs before the constructor compares names.
    const std::vector<Case> cases = {
        {[] { CustomLayer::Builder().parameter(nullptr); }, "parameter != nullptr"},
        {[] { CustomLayer::Builder().usesBatchValidity().requiresFullBatch(); }, "!_usesBatchValidity"},
        {[&] { CustomLayer::Builder().inputInterface(CustomLayer::RaggedInterface{{"x", ragged}}).inputInterface(CustomLayer::Interface{{"x", x}}); },
         "_raggedInputInterfaces.empty()"},
        {[&] { CustomLayer::Builder().inputInterface(CustomLayer::Interface{{"x", x}}).inputInterface(CustomLayer::RaggedInterface{{"x", ragged}}); },
         "_inputInterfaces.empty()"},
        {[&] { CustomLayer::Builder().network(network).expression(productPlusFirst()).build(); },
         "!_inputInterfaces.empty() || !_raggedInputInterfaces.empty()"},
        {[&] {
             CustomLayer::Builder().network(network).expression(productPlusFirst()).inputInterface(CustomLayer::Interface{{"x", x}})
                 .outputInterface(CustomLayer::RaggedInterface{{"y", ragged}}).build();
         },
         "_raggedOutputInterfaces.empty()"},
        {[&] { CustomLayer::Builder().expression(productPlusFirst()).inputInterface(CustomLayer::Interface{{"x", x}}).build(); },
         "_network.has_value()"},
    };
    // Taken after the successful build above, so the later comparison covers the failing cases
    // alone.
    const size_t layersBefore = network.getLayers().size();
    // The streamed message is evaluated only when the expectation fails, and it then runs the
    // misuse a second time to show what was thrown.
    for (const Case &c : cases)
        EXPECT_TRUE(isFailedCheck(thrownText(c.misuse), c.condition)) << c.condition << ": " << thrownText(c.misuse);
    EXPECT_EQ(network.getLayers().size(), layersBefore) << "nothing is added when a check fails";
}

TEST(CustomLayerOutputInference, OutputsMustKeepOneBatchDimension) {
    const Tensor x(DataType::FP32, {4});
    // Returns the text of whatever construction throws. The layer infers its output shapes by
    // building the expression at batch 1 and batch 2, so `outputs` is called with differently
    // sized tensors.
    const auto make = [&](ShapeAwareOutputs outputs) {
        return thrownText([&] { CustomLayer(shapeAware({"x"}, {"y"}, outputs), {{{"x", x}}}, {}, false, false); });
    };
    EXPECT_EQ(make([](const auto &bound) {
                  // At batch 1 the result is [1, 1, 4], at batch 2 it is [2, 2, 4]. Without the
                  // leading batch dimension that leaves [1, 4] against [2, 4], so the output has
                  // no single shape per example.
                  const uint64_t n = batchOf(bound, "x");
                  return Expression::outputs({{"y", in("x").reshape({n, 1, 4}).broadcastTo({n, n, 4})}});
              }),
              "CustomLayer logical output shape for 'y' depends on the synthetic physical batch size. Batch-1 inferred [1, "
              "4], batch-2 inferred [2, 4].");
    // A full reduction keeps one row at batch 1 but drops the batch at batch 2.
    EXPECT_EQ(make([](const auto &) {
                  // At batch 1 the remaining leading 1 happens to equal the batch, so that build
                  // alone would look valid. It is still 1 at batch 2, and this is why a second
                  // build is needed.
                  return Expression::outputs(
                      {{"y", in("x").reduction(VexaImplementation::ExprOp::RSUM, {0, 1}, {0, 1}, DataType::FP32)}});
              }),
              "CustomLayer expression output must preserve the physical batch dimension. Expected batch 2, got 1.");
    // A batch-included input keeps its declared dimensions in both builds: [1, 4] broadcasts over [N, 4].
    const CustomLayer included(
        shapeAware({"x", "z"}, {"y"}, [](const auto &) { return Expression::outputs({{"y", in("x") + in("z")}}); }), {"x", "z"},
        {"y"}, {{{"x", Tensor(DataType::FP32, {1, 4})}, {"z", x}}}, {}, {}, 0, false, false, {"x"}, {}, std::nullopt);
    // z is declared as [4] and bound as [N, 4], so the sum is [N, 4] and its shape without the
    // batch is [4].
    EXPECT_EQ(included.getOutput("y").getDimensions(), (std::vector<uint64_t>{4}));
}

TEST(CustomLayerSerializableExpression, BatchSizedReshapesGeneralizeAndCapturedValuesAreRefused) {
    const Tensor x(DataType::FP32, {4});
    // The refusals in this test share this opening, followed by the place in the expression or the
    // reason. Keeping it in one string lets each case check only its own ending.
    const std::string rejected = "CustomLayer construction rejected because Vexa could not derive a verified batch-polymorphic "
                                 "symbolic ExpressionDefinition. A CustomLayer must be serializable before it can be added to "
                                 "a model. ";
    // Returns the layer itself, so accepted expressions can be inspected and refused ones wrapped
    // in thrownText.
    const auto layerOf = [&](ShapeAwareOutputs outputs) {
        return CustomLayer(shapeAware({"x"}, {"y"}, outputs), {{{"x", x}}}, {}, false, false);
    };

    // The first reshape is to [4] at batch 1 and [8] at batch 2, the second to [1, 4] and [2, 4].
    // In each only one dimension follows the batch, so it can be generalized.
    const CustomLayer reshaped = layerOf([](const auto &bound) {
        const uint64_t n = batchOf(bound, "x");
        return Expression::outputs({{"y", in("x").reshape({n * 4}).reshape({n, 4}) * 3.0}});
    });
    const nlohmann::json saved = reshaped.getSerializableExpressionDefinition()->architectureJson();
    // Only the last dimension of each reshape is collected. The first reshape has a single
    // dimension, which is the batch-sized one and appears as the largest uint64_t; the second ends
    // in the constant 4.
    std::vector<uint64_t> reshapeDims;
    for (const nlohmann::json &node : saved.at("nodes"))
        if (!node.at("reshape_dims").empty())
            reshapeDims.push_back(node.at("reshape_dims").back());
    EXPECT_EQ(reshapeDims, (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max(), 4}))
        << "the batch-sized dimension of each reshape becomes the infer marker";

    // The view is [1, 2] at batch 1 and [2, 2] at batch 2 with its other arguments constant, so
    // again only the leading size varies.
    const CustomLayer viewed = layerOf([](const auto &bound) {
        return Expression::outputs({{"y", in("x").stridedView({batchOf(bound, "x"), 2}, {4, 1}, 1) * 3.0}});
    });
    const nlohmann::json savedView = viewed.getSerializableExpressionDefinition()->architectureJson();
    // View dimensions are read as signed values and use a different marker from reshapes, so the
    // two must not be decoded alike.
    std::vector<int64_t> leadingViewDims;
    for (const nlohmann::json &node : savedView.at("nodes"))
        if (!node.at("view_dims").empty())
            leadingViewDims.push_back(node.at("view_dims").front().get<int64_t>());
    EXPECT_EQ(leadingViewDims, std::vector<int64_t>{0}) << "a batch-sized leading view dimension is saved as 0";
    EXPECT_EQ(viewed.getOutput("y").getDimensions(), std::vector<uint64_t>{2});

    // The reshape is to [1, 1] at batch 1 and [2, 2] at batch 2. Two dimensions follow the batch
    // here, where the accepted reshapes had one, and the refusal names the first of them.
    const std::string square = thrownText([&] {
        layerOf([](const auto &bound) {
            const uint64_t n = batchOf(bound, "x");
            // [N, N] from x x^T, reshaped to itself, then back to [N, 4].
            const Expression square = Expression::matmul(in("x"), in("x"), false, true).reshape({n, n});
            return Expression::outputs({{"y", Expression::matmul(square, in("x"))}});
        });
    });
    EXPECT_TRUE(VexaTest::startsWith(square, rejected)) << square;
    EXPECT_TRUE(contains(square, ".reshape_dims[0] changed in a way Vexa cannot serialize symbolically.")) << square;

    // The shape of the fill is [1, 1] at batch 1 and [2, 1] at batch 2. Unlike a reshape
    // dimension, this size is not generalized but reported as a captured value, with both numbers
    // in the message.
    const std::string filled = thrownText([&] {
        layerOf([](const auto &bound) {
            return Expression::outputs(
                {{"y", in("x") + Expression::fill(1.0, {batchOf(bound, "x"), 1}, DataType::FP32)}});
        });
    });
    EXPECT_TRUE(contains(filled, " captured a concrete batch-dependent value (batch-1=1, batch-2=2).")) << filled;
    // The place follows the shared opening directly and starts at the expression root.
    EXPECT_TRUE(contains(filled, rejected + "expression.")) << filled;

    // A NaN matches only a NaN: a constant that is NaN in one build and a number in the other
    // differs, while one that is NaN in both builds is the same constant.
    const auto constantLayer = [&](double batch1, double batch2) {
        // Builds a layer whose scalar depends on which probe is running, and returns the refusal
        // or the text for no exception.
        return thrownText([&] {
            layerOf([=](const auto &bound) {
                // The probe at batch 1 gets the first value and the probe at batch 2 the second,
                // so passing equal values makes a true constant.
                const double constant = batchOf(bound, "x") == 1 ? batch1 : batch2;
                return Expression::outputs({{"y", in("x") + Expression::constantScalar(constant)}});
            });
        });
    };
    // A NaN compares unequal even to itself, so a plain == between the two builds would refuse an
    // expression that is the same in both.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(contains(constantLayer(nan, 1.0), rejected + "expression.nodes[")) << constantLayer(nan, 1.0);
    // thrownText returns this fixed text when nothing was thrown, so the comparison proves that
    // the layer was accepted.
    EXPECT_EQ(constantLayer(nan, nan), "<no exception>");

    // This builder compiles a working expression but, unlike shapeAware, attaches no definition to
    // the build. The layer could run it but would have nothing to save.
    DynamicExpression definitionFree({"x"}, {"y"}, [](const auto &bound, const auto &requested, auto &stream) {
        return VexaImplementation::DynamicExpressionBuild::compiled(
            Expression::outputs({{"y", in("x") * 2.0}}).physicalOutputs(), bound, requested, stream);
    });
    // Without a definition from either probe there is nothing to compare, so construction is
    // refused although the expression itself does not depend on the batch.
    EXPECT_EQ(thrownText([&] { CustomLayer(definitionFree, {{{"x", x}}}, {}, false, false); }),
              rejected + "the builder did not provide an ExpressionDefinition for both batch-polymorphism probes Use a "
                         "native declarative layer, or return an explicitly serializable symbolic expression definition.");
}
