// Built backward graphs evaluated in fp64 on the host against central finite differences of the
// forward graph, one case per element-wise, rotary, softmax and layout operation.
#include "AutodiffTestSupport.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::ForwardGraph;
using VexaTest::HostTensor;

struct InputSpec {
    std::string name;
    std::vector<uint64_t> dims;
    double low = -1.0;
    double high = 1.0;
};

struct GradientCase {
    std::string label;
    std::vector<InputSpec> inputs;
    /// Builds the forward graph over the inputs (created in order) and returns the output node.
    std::function<uint32_t(ForwardGraph &, const std::vector<uint32_t> &)> build;
};

/// A fixed sequence in [low, high).
class Values {
   public:
    double next(double low, double high) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return low + (high - low) * static_cast<double>(state >> 11) / 9007199254740992.0;
    }

   private:
    uint64_t state = 0x9e3779b97f4a7c15ull;
};

uint32_t unaryOf(ForwardGraph &g, ExprOp op, uint32_t x) { return g.op(op, x); }

std::vector<GradientCase> gradientCases() {
    using Ids = const std::vector<uint32_t> &;
    std::vector<GradientCase> cases = {
        {"ADD broadcast", {{"a", {2, 3}}, {"b", {3}}}, [](ForwardGraph &g, Ids i) { return g.op(ExprOp::ADD, i[0], i[1]); }},
        {"SUB broadcast", {{"a", {2, 3}}, {"b", {2, 1}}}, [](ForwardGraph &g, Ids i) { return g.op(ExprOp::SUB, i[0], i[1]); }},
        {"MUL", {{"a", {2, 3}}, {"b", {2, 3}}}, [](ForwardGraph &g, Ids i) { return g.op(ExprOp::MUL, i[0], i[1]); }},
        {"DIV", {{"a", {2, 3}}, {"b", {2, 3}, 1.0, 2.0}}, [](ForwardGraph &g, Ids i) { return g.op(ExprOp::DIV, i[0], i[1]); }},
        {"POW", {{"a", {2, 3}, 0.5, 2.0}, {"b", {2, 3}, 0.5, 2.0}},
         [](ForwardGraph &g, Ids i) { return g.op(ExprOp::POW, i[0], i[1]); }},
        {"MIN", {{"a", {2, 3}}, {"b", {2, 3}}}, [](ForwardGraph &g, Ids i) { return g.op(ExprOp::MIN, i[0], i[1]); }},
        {"MAX", {{"a", {2, 3}}, {"b", {2, 3}}}, [](ForwardGraph &g, Ids i) { return g.op(ExprOp::MAX, i[0], i[1]); }},
        {"x used twice", {{"x", {5}}}, [](ForwardGraph &g, Ids i) { return g.op(ExprOp::MUL, i[0], i[0]); }},
        {"x through two paths", {{"x", {5}}},
         [](ForwardGraph &g, Ids i) { return g.op(ExprOp::ADD, g.op(ExprOp::SIN, i[0]), g.op(ExprOp::MUL, i[0], g.scalar(3.0))); }},
        {"WHERE", {{"c", {2, 3}}, {"a", {2, 3}}, {"b", {3}}},
         [](ForwardGraph &g, Ids i) { return g.op(ExprOp::WHERE, g.op(ExprOp::GT, i[0], g.scalar(0.0)), i[1], i[2]); }},
        {"CAST to fp16", {{"x", {4}}},
         [](ForwardGraph &g, Ids i) {
             return g.op(ExprOp::CAST, i[0], [](ExprNode &n) { n.output_dtype = DataType::FP16; });
         }},
        {"RESHAPE", {{"x", {2, 3}}},
         [](ForwardGraph &g, Ids i) {
             return g.op(ExprOp::MUL, g.op(ExprOp::RESHAPE, i[0], [](ExprNode &n) { n.reshape_dims = {3, UINT64_MAX}; }),
                         g.op(ExprOp::RESHAPE, i[0], [](ExprNode &n) { n.reshape_dims = {3, 2}; }));
         }},
        {"UNSQ then SQZ", {{"x", {2, 3}}},
         [](ForwardGraph &g, Ids i) {
             const uint32_t u = g.op(ExprOp::UNSQ, i[0], [](ExprNode &n) { n.unsqueeze_axes = {0, 2}; });
             return g.op(ExprOp::MUL, u, g.op(ExprOp::SQZ, u, [](ExprNode &n) { n.squeeze_axes = {0}; }));
         }},
        {"TRANSPOSE", {{"x", {2, 2, 3}}, {"w", {3, 2}}},
         [](ForwardGraph &g, Ids i) { return g.op(ExprOp::MUL, g.op(ExprOp::TRANSPOSE, i[0]), i[1]); }},
        {"VIEW of every other row", {{"x", {4, 3}}},
         [](ForwardGraph &g, Ids i) {
             return g.op(ExprOp::VIEW, i[0], [](ExprNode &n) {
                 n.view_dims = {2, 3};
                 n.view_strides = {6, 1};
                 n.view_element_offset = 3;
             });
         }},
        {"SOFTMAX channel", {{"x", {2, 3, 2}}},
         [](ForwardGraph &g, Ids i) { return g.op(ExprOp::SOFTMAX, i[0]); }},
        {"log-SOFTMAX instance", {{"x", {2, 3, 2}}},
         [](ForwardGraph &g, Ids i) {
             return g.op(ExprOp::SOFTMAX, i[0], [](ExprNode &n) {
                 n.softmax_algorithm = 2;
                 n.softmax_mode = 0;
             });
         }},
        {"ROPE half split", {{"x", {1, 2, 3, 6}}},
         [](ForwardGraph &g, Ids i) {
             return g.op(ExprOp::ROPE, i[0], [](ExprNode &n) {
                 n.rope_rotary_dim = 4;
                 n.rope_base = 100.0;
                 n.rope_position_offset = 2;
                 n.rope_attention_factor = 0.7;
             });
         }},
        {"ROPE interleaved twice", {{"x", {2, 3, 1, 4}}},
         [](ForwardGraph &g, Ids i) {
             const auto rope = [&](uint32_t x, double base) {
                 return g.op(ExprOp::ROPE, x, [base](ExprNode &n) {
                     n.rope_sequence_axis = 1;
                     n.rope_interleaved = true;
                     n.rope_base = base;
                 });
             };
             return rope(rope(i[0], 10.0), 1000.0);
         }},
    };
    const std::vector<std::tuple<ExprOp, double, double>> unary = {
        {ExprOp::NEG, -1, 1},     {ExprOp::ABS, 0.2, 1},     {ExprOp::SIN, -1, 1},     {ExprOp::COS, -1, 1},
        {ExprOp::TAN, -1, 1},     {ExprOp::ASIN, -0.8, 0.8}, {ExprOp::ACOS, -0.8, 0.8}, {ExprOp::ATAN, -2, 2},
        {ExprOp::SINH, -1, 1},    {ExprOp::COSH, -1, 1},     {ExprOp::ASINH, -2, 2},   {ExprOp::ACOSH, 1.5, 3},
        {ExprOp::ATANH, -0.8, 0.8}, {ExprOp::ERF, -1, 1},    {ExprOp::ERFC, -1, 1},    {ExprOp::ERFCX, -1, 1},
        {ExprOp::ERFINV, -0.8, 0.8}, {ExprOp::ERFCINV, 0.2, 1.8}, {ExprOp::TGAMMA, 0.5, 3}, {ExprOp::LGAMMA, 0.5, 3},
        {ExprOp::EXP, -1, 1},     {ExprOp::EXPM1, -1, 1},    {ExprOp::EXP2, -1, 1},    {ExprOp::EXP10, -1, 1},
        {ExprOp::LOG, 0.5, 2},    {ExprOp::LOG1P, 0, 2},     {ExprOp::LOG2, 0.5, 2},   {ExprOp::LOG10, 0.5, 2},
        {ExprOp::SQRT, 0.5, 2},   {ExprOp::TANH, -1, 1},     {ExprOp::NORMCDF, -2, 2},
    };
    for (const auto &[op, low, high] : unary) {
        const ExprOp captured = op;
        cases.push_back({opName(op), {{"x", {2, 3}, low, high}},
                         [captured](ForwardGraph &g, Ids i) { return unaryOf(g, captured, i[0]); }});
    }
    return cases;
}

/// L(inputs) = sum(dy * forward output): its gradient is what the backward graph computes.
double weightedOutputSum(const PhysicalExpression &forward, uint32_t output, const std::map<std::string, HostTensor> &inputs,
                         const HostTensor &dy) {
    const HostTensor y = VexaTest::evaluateOnHost(forward, inputs)[output];
    double sum = 0.0;
    for (size_t i = 0; i < y.values.size(); ++i)
        sum += y.values[i] * dy.values[i];
    return sum;
}

void checkAgainstCentralDifferences(const GradientCase &test) {
        ForwardGraph g;
        std::vector<uint32_t> ids;
        InputDimsMap dims;
        for (const InputSpec &input : test.inputs) {
            ids.push_back(g.input(input.name));
            dims[input.name] = input.dims;
        }
        const uint32_t output = test.build(g, ids);
        g.request("y", output);
        const PhysicalOutputs forward = g.physical();

        Values values;
        std::map<std::string, HostTensor> inputs;
        for (const InputSpec &input : test.inputs) {
            HostTensor t{input.dims, std::vector<double>(VexaTest::elementCount(input.dims))};
            for (double &v : t.values)
                v = values.next(input.low, input.high);
            inputs[input.name] = t;
        }
        const std::vector<HostTensor> forwardValues = VexaTest::evaluateOnHost(g.expression, inputs);
        HostTensor dy = forwardValues[output];
        for (double &v : dy.values)
            v = values.next(-1.0, 1.0);

        const BackwardBuildResult backward = buildBackwardOutputsWithForwardValueRequirements(
            forward, {}, UpstreamInputNameMap{{"y", "dy"}}, UpstreamInputDTypeMap{{"y", DataType::FP32}}, dims, false, {});
        std::map<std::string, HostTensor> backwardInputs = inputs;
        backwardInputs["dy"] = dy;
        for (const ForwardValueRequirement &requirement : backward.forwardValueRequirements)
            backwardInputs[requirement.backwardInputName] = forwardValues.at(requirement.forwardNode);
        const std::vector<HostTensor> gradients = VexaTest::evaluateOnHost(*backward.outputs.expression, backwardInputs);

        ASSERT_EQ(backward.outputs.outputs.size(), test.inputs.size());
        for (size_t k = 0; k < test.inputs.size(); ++k) {
            const InputSpec &spec = test.inputs[k];
            const NamedOutput &out = backward.outputs.outputs[k];
            EXPECT_EQ(out.name, spec.name + "_grad");
            const HostTensor &grad = gradients.at(out.node);
            ASSERT_EQ(VexaTest::elementCount(grad.dims), VexaTest::elementCount(spec.dims)) << spec.name;
            for (size_t e = 0; e < grad.values.size(); ++e) {
                std::map<std::string, HostTensor> shifted = inputs;
                const double x = inputs[spec.name].values[e];
                const double h = 1e-6 * std::max(1.0, std::fabs(x));
                shifted[spec.name].values[e] = x + h;
                const double up = weightedOutputSum(g.expression, output, shifted, dy);
                shifted[spec.name].values[e] = x - h;
                const double down = weightedOutputSum(g.expression, output, shifted, dy);
                const double expected = (up - down) / (2.0 * h);
                EXPECT_NEAR(grad.values[e], expected, 1e-6 + 1e-5 * std::fabs(expected)) << spec.name << "[" << e << "]";
            }
        }
}

TEST(GradientCheck, BackwardGraphsMatchCentralDifferences) {
    for (const GradientCase &test : gradientCases()) {
        SCOPED_TRACE(test.label);
        try {
            checkAgainstCentralDifferences(test);
        } catch (const std::exception &failure) {
            ADD_FAILURE() << failure.what();
        }
    }
}

}  // namespace
