// Built backward graphs evaluated in fp64 on the host against central finite differences of the
// forward graph, one case per element-wise, rotary, softmax, layout, product, reduction, scan,
// segmented and normalisation operation.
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

// An input whose fixed list is empty is filled with values drawn between low and high, and its
// gradient is checked. With a fixed list the bounds are ignored, which is why the row offsets pass
// 0, 0 for them.
struct InputSpec {
    std::string name;
    std::vector<uint64_t> dims;
    double low = -1.0;
    double high = 1.0;
    /// Values of an input that gets no gradient (row offsets); empty for a differentiated input.
    std::vector<double> fixed = {};
};

// The same built graph serves for the analytic gradient and for the finite differences, so a case
// needs no expected numbers.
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
        // The step relies on unsigned arithmetic wrapping modulo 2^64, which is well defined for
        // uint64_t.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Dropping 11 bits leaves 53, which a double holds exactly, and dividing by 2^53 gives a
        // fraction below 1.
        return low + (high - low) * static_cast<double>(state >> 11) / 9007199254740992.0;
    }

   private:
    // Each new object starts from this same state, so a case draws the same numbers on every run,
    // whatever cases ran before it.
    uint64_t state = 0x9e3779b97f4a7c15ull;
};

uint32_t unaryOf(ForwardGraph &g, ExprOp op, uint32_t x) { return g.op(op, x); }

// The last dimension of x and the lengths of w and b must be 4 to match the fixed feature count.
// The dense case passes a packed capacity of 0; the ragged case passes its row bound.
uint32_t layerNormOf(ForwardGraph &g, uint32_t x, uint32_t w, uint32_t b, uint64_t packedCapacity) {
    const uint32_t node = g.op(ExprOp::LAYERNORM, x, w, b);
    g.expression.nodes[node].layer_norm_normalized_feature_count = 4;
    g.expression.nodes[node].layer_norm_epsilon = 1e-3;
    g.expression.nodes[node].layer_norm_packed_row_capacity = packedCapacity;
    return node;
}

std::vector<GradientCase> gradientCases() {
    using Ids = const std::vector<uint32_t> &;
    // Smaller operands such as b {3} against {2, 3} need their gradient summed back over the
    // broadcast axes. DIV draws its divisor from [1, 2) and POW both operands from [0.5, 2), which
    // keeps them away from zero. In WHERE, c reaches the output only through a comparison, so its
    // expected gradient is zero as long as no value lies within a step of 0.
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
             // Just below 1, neighbouring fp16 values are about 0.0005 apart, far more than the
             // 1e-6 difference step. The check therefore relies on the host evaluator carrying the
             // value through the cast unrounded.
             return g.op(ExprOp::CAST, i[0], [](ExprNode &n) { n.output_dtype = DataType::FP16; });
         }},
        {"RESHAPE", {{"x", {2, 3}}},
         [](ForwardGraph &g, Ids i) {
             // Both factors are {3, 2} views of the same x, one with its second dimension inferred
             // as 6 / 3 = 2, so x collects a gradient from two reshapes.
             return g.op(ExprOp::MUL, g.op(ExprOp::RESHAPE, i[0], [](ExprNode &n) { n.reshape_dims = {3, UINT64_MAX}; }),
                         g.op(ExprOp::RESHAPE, i[0], [](ExprNode &n) { n.reshape_dims = {3, 2}; }));
         }},
        {"UNSQ then SQZ", {{"x", {2, 3}}},
         [](ForwardGraph &g, Ids i) {
             // Here u is {1, 2, 1, 3}, and squeezing axis 0 gives {2, 1, 3}, which broadcasts back
             // against u. The gradient of u thus adds a direct path and one through the squeeze.
             const uint32_t u = g.op(ExprOp::UNSQ, i[0], [](ExprNode &n) { n.unsqueeze_axes = {0, 2}; });
             return g.op(ExprOp::MUL, u, g.op(ExprOp::SQZ, u, [](ExprNode &n) { n.squeeze_axes = {0}; }));
         }},
        {"TRANSPOSE", {{"x", {2, 2, 3}}, {"w", {3, 2}}},
         [](ForwardGraph &g, Ids i) { return g.op(ExprOp::MUL, g.op(ExprOp::TRANSPOSE, i[0]), i[1]); }},
        {"VIEW of every other row", {{"x", {4, 3}}},
         [](ForwardGraph &g, Ids i) {
             return g.op(ExprOp::VIEW, i[0], [](ExprNode &n) {
                 // From offset 3 with a row stride of 6, the view reads elements 3 to 5 and 9 to
                 // 11, rows 1 and 3 of x. Rows 0 and 2 must come out with a zero gradient.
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
                 // The channel case above leaves both fields at their defaults, so the two cases
                 // cover different softmax settings on the same input shape.
                 n.softmax_algorithm = 2;
                 n.softmax_mode = 0;
             });
         }},
        {"ROPE half split", {{"x", {1, 2, 3, 6}}},
         [](ForwardGraph &g, Ids i) {
             return g.op(ExprOp::ROPE, i[0], [](ExprNode &n) {
                 // The rotary width of 4 is less than the last dimension of 6, so the check covers
                 // features inside and outside the rotated part.
                 n.rope_rotary_dim = 4;
                 n.rope_base = 100.0;
                 n.rope_position_offset = 2;
                 n.rope_attention_factor = 0.7;
             });
         }},
        {"ROPE interleaved twice", {{"x", {2, 3, 1, 4}}},
         [](ForwardGraph &g, Ids i) {
             // Two rotations are chained with different bases, so the backward pass of the outer
             // one has to feed that of the inner one. The sequence axis is 1, which has size 3 in
             // this input.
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
    // The stored dims are swapped along with each flag, so all four combinations multiply a 3 by 4
    // matrix by a 4 by 2 one and give {3, 2}.
    for (const bool ta : {false, true})
        for (const bool tb : {false, true}) {
            const std::vector<uint64_t> aDims = ta ? std::vector<uint64_t>{4, 3} : std::vector<uint64_t>{3, 4};
            const std::vector<uint64_t> bDims = tb ? std::vector<uint64_t>{2, 4} : std::vector<uint64_t>{4, 2};
            cases.push_back({std::string("MATMUL transposes ") + (ta ? "T" : "N") + (tb ? "T" : "N"),
                             {{"a", aDims}, {"b", bDims}},
                             [ta, tb](ForwardGraph &g, Ids i) {
                                 // The builder captures both flags by value, because it runs long
                                 // after the loop variables are gone.
                                 const uint32_t m = g.op(ExprOp::MATMUL, i[0], i[1]);
                                 g.expression.nodes[m].transpose_lhs = ta;
                                 g.expression.nodes[m].transpose_rhs = tb;
                                 return m;
                             }});
        }
    const std::vector<GradientCase> products = {
        {"MATMUL batch-broadcast right operand, alpha 0.5", {{"a", {2, 3, 4}}, {"b", {4, 2}}},
         [](ForwardGraph &g, Ids i) {
             // Both batches of a share the one matrix b, so the gradient of b sums over the batch
             // axis, and alpha scales both gradients.
             const uint32_t m = g.op(ExprOp::MATMUL, i[0], i[1]);
             g.expression.nodes[m].alpha_fp = 0.5;
             return m;
         }},
        {"MATMUL of a matrix with itself transposed", {{"a", {3, 4}}},
         [](ForwardGraph &g, Ids i) {
             // The same node is both operands, so its gradient is the sum of a left and a right
             // contribution. The 3 by 3 weights drawn for the output are not symmetric in general,
             // so mixing up the two sides would show.
             const uint32_t m = g.op(ExprOp::MATMUL, i[0], i[0]);
             g.expression.nodes[m].transpose_rhs = true;
             return m;
         }},
        {"BROADCAST_TO", {{"x", {1, 3}}},
         [](ForwardGraph &g, Ids i) {
             // x {1, 3} is stretched along its own axis to {4, 3} and also given a new leading
             // axis in {2, 4, 3}. Both gradients have to be summed back to {1, 3}.
             return g.op(ExprOp::MUL, g.op(ExprOp::BROADCAST_TO, i[0], [](ExprNode &n) { n.broadcast_dims = {4, 3}; }),
                         g.op(ExprOp::BROADCAST_TO, i[0], [](ExprNode &n) { n.broadcast_dims = {2, 4, 3}; }));
         }},
        {"SEGMENTED_REDUCE_MEAN then SEGMENTED_REDUCE_SUM",
         {{"values", {6, 2}}, {"offsets", {4}, 0, 0, {0, 2, 2, 5}}, {"rows", {3, 2}}},
         [](ForwardGraph &g, Ids i) {
             // Offsets {0, 2, 2, 5} make segments of rows 0 to 1, none, and 2 to 4. The empty
             // middle segment has to give finite results, since a NaN would fail the comparison.
             // The offsets go in rhs, and 2 is the width of a row of values.
             const auto segmented = [&](ExprOp op, uint32_t values) {
                 return g.op(op, values, [&](ExprNode &n) {
                     n.rhs = i[1];
                     n.ragged_runtime_elements_per_value = 2;
                 });
             };
             // A row past the last segment (row 5) takes no part: its gradient is zero.
             return g.op(ExprOp::MUL, segmented(ExprOp::SEGMENTED_REDUCE_MEAN, i[0]),
                         g.op(ExprOp::ADD, segmented(ExprOp::SEGMENTED_REDUCE_SUM, i[0]), i[2]));
         }},
        {"SEGMENTED_BROADCAST normalised by length", {{"rows", {3, 2}}, {"offsets", {4}, 0, 0, {0, 1, 1, 4}}},
         [](ForwardGraph &g, Ids i) {
             // The offsets {0, 1, 1, 4} give lengths 1, 0 and 3. Row 1 is broadcast to nothing and
             // must get a zero gradient, and the bound of 5 values exceeds the 4 the offsets
             // cover, so capacity and active count differ.
             return g.op(ExprOp::SEGMENTED_BROADCAST, i[0], [&](ExprNode &n) {
                 n.rhs = i[1];
                 n.ragged_runtime_batch_size = 3;
                 n.ragged_runtime_max_active_values = 5;
                 n.ragged_runtime_elements_per_value = 2;
                 n.segmented_broadcast_normalize_by_length = true;
             });
         }},
        {"LAYERNORM of dense rows", {{"x", {3, 4}, -2.0, 2.0}, {"w", {4}, 0.5, 1.5}, {"b", {4}}},
         [](ForwardGraph &g, Ids i) { return layerNormOf(g, i[0], i[1], i[2], 0); }},
        // Packed rows of lengths 2, 0 and 3 bounded by their offsets: the parameter gradients sum
        // over the segments, an empty one among them.
        {"LAYERNORM of packed ragged rows",
         {{"x", {5, 4}, -2.0, 2.0}, {"offsets", {4}, 0, 0, {0, 2, 2, 5}}, {"w", {4}, 0.5, 1.5}, {"b", {4}}},
         [](ForwardGraph &g, Ids i) {
             // The extent node ties the packed values to their offsets, and the normalisation
             // reads that node rather than x itself.
             const uint32_t values = g.op(ExprOp::RAGGED_VALUEWISE_EXTENT, i[0], [&](ExprNode &n) {
                 n.rhs = i[1];
                 n.ragged_runtime_batch_size = 3;
                 n.ragged_runtime_max_active_values = 5;
                 n.ragged_runtime_elements_per_value = 4;
             });
             // The capacity of 5 repeats the bound set on the extent node and equals both the last
             // offset and the row count of x.
             return layerNormOf(g, values, i[2], i[3], 5);
         }},
        {"GEMM with a broadcast bias and scaling nodes", {{"a", {4, 3}}, {"b", {2, 4}}, {"c", {2}}, {"s", {1}}, {"t", {1}}},
         [](ForwardGraph &g, Ids i) {
             const uint32_t m = g.op(ExprOp::GEMM, i[0], i[1], i[2]);
             // The reference is taken after the GEMM node has been added, and no further node is
             // added while it is in use.
             ExprNode &node = g.expression.nodes[m];
             node.transpose_lhs = true;
             node.transpose_rhs = true;
             // Constants and scaling nodes are set together, so the gradients of s and t are
             // checked with the constants in effect. The product is 3 by 2, so c {2} is broadcast
             // over three rows and its gradient sums over them.
             node.alpha_fp = 1.5;
             node.beta_fp = 0.7;
             node.alpha_node = i[3];
             node.beta_node = i[4];
             return m;
         }},
    };
    cases.insert(cases.end(), products.begin(), products.end());
    // Each entry holds the operation, the axes reduced and the axes squeezed afterwards. Empty
    // reduction axes reduce the whole input. For example, RPROD over {0, 2} with only 0 squeezed
    // turns {2, 3, 4} into {3, 1}, so the backward graph has to restore one axis and stretch the
    // other.
    const std::vector<std::tuple<ExprOp, std::vector<uint64_t>, std::vector<uint64_t>>> reductions = {
        {ExprOp::RSUM, {1}, {1}},   {ExprOp::RSUM, {}, {}},      {ExprOp::RPROD, {0, 2}, {0}}, {ExprOp::RAVG, {2}, {2}},
        {ExprOp::RAVG, {}, {}},     {ExprOp::RNORM1, {1}, {1}},  {ExprOp::RNORM2, {0}, {0}},   {ExprOp::RSUMSQ, {1, 2}, {}},
        {ExprOp::RMIN, {1}, {1}},   {ExprOp::RMAX, {0, 2}, {0, 2}},
    };
    for (const auto &[op, axes, squeeze] : reductions) {
        std::string label = opName(op) + " over";
        for (const uint64_t a : axes)
            label += " " + std::to_string(a);
        label += squeeze.empty() ? " keeping dims" : " squeezed";
        // C++17 lambdas cannot capture structured bindings, so the builder captures these plain
        // copies, which also outlive the table they come from.
        const ExprOp captured = op;
        const std::vector<uint64_t> reductionAxes = axes, squeezeAxes = squeeze;
        cases.push_back({label, {{"x", {2, 3, 4}, 0.5, 1.5}}, [=](ForwardGraph &g, Ids i) {
                             // A sign flip on some elements gives RNORM1 both slopes.
                             const uint32_t x = captured == ExprOp::RNORM1 ? g.op(ExprOp::SUB, i[0], g.scalar(1.0)) : i[0];
                             // Capturing by reference is enough here, because the edit is a
                             // temporary made for this one call.
                             return g.op(captured, x, [&](ExprNode &n) {
                                 n.reduction_axes = reductionAxes;
                                 n.squeeze_axes = squeezeAxes;
                             });
                         }});
    }
    for (const auto mode : {ScanMode::Inclusive, ScanMode::Exclusive})
        for (const bool reverse : {false, true})
            cases.push_back({std::string("sum SCAN ") + (mode == ScanMode::Inclusive ? "inclusive" : "exclusive") +
                                 (reverse ? " reverse" : ""),
                             {{"x", {3, 4}}}, [=](ForwardGraph &g, Ids i) {
                                 // Scanning axis 0 of {3, 4} runs down the three rows. An
                                 // exclusive forward scan yields 0, x0, x0 + x1, so the last row
                                 // must get a zero gradient; in reverse it is the first row.
                                 return g.op(ExprOp::SCAN, i[0], [&](ExprNode &n) {
                                     n.scan_mode = mode;
                                     n.scan_reverse = reverse;
                                     n.scan_axis = 0;
                                 });
                             }});
    // The bounds keep x and its shifted neighbours inside the domain and off kinks: ABS starts at
    // 0.2, ASIN and ATANH stay within 0.8 of zero, ACOSH starts above 1, and ERFCINV stays between
    // 0 and 2.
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
        // A plain copy again, since the structured binding cannot be captured.
        const ExprOp captured = op;
        cases.push_back({opName(op), {{"x", {2, 3}, low, high}},
                         [captured](ForwardGraph &g, Ids i) { return unaryOf(g, captured, i[0]); }});
    }
    return cases;
}

/// L(inputs) = sum(dy * forward output): its gradient is what the backward graph computes.
double weightedOutputSum(const PhysicalExpression &forward, uint32_t output, const std::map<std::string, HostTensor> &inputs,
                         const HostTensor &dy) {
    // The whole graph is evaluated and one node picked out. dy needs at least as many elements as
    // that node, as the loop runs over the output's size.
    const HostTensor y = VexaTest::evaluateOnHost(forward, inputs)[output];
    double sum = 0.0;
    for (size_t i = 0; i < y.values.size(); ++i)
        sum += y.values[i] * dy.values[i];
    return sum;
}

// Builds the graph, draws the inputs, evaluates the forward graph once, runs the backward graph on
// its results, then shifts one input element at a time and compares. The forward evaluations
// behind the differences reuse the same dy, without which the two sides would belong to different
// losses.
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
        // Taken after the output has been requested, so that "y" is among the outputs the backward
        // construction sees.
        const PhysicalOutputs forward = g.physical();

        Values values;
        std::map<std::string, HostTensor> inputs;
        std::vector<std::string> wrt;
        // Grows together with wrt, so entry k describes the input behind backward output k. The
        // pointers refer to the test's own inputs, which outlive this function.
        std::vector<const InputSpec *> differentiated;
        for (const InputSpec &input : test.inputs) {
            HostTensor t{input.dims, input.fixed};
            if (input.fixed.empty()) {
                t.values.resize(VexaTest::elementCount(input.dims));
                for (double &v : t.values)
                    v = values.next(input.low, input.high);
                wrt.push_back(input.name);
                differentiated.push_back(&input);
            }
            inputs[input.name] = t;
        }
        // Values of all nodes are kept, not just the output, because the backward graph may ask
        // for intermediate ones.
        const std::vector<HostTensor> forwardValues = VexaTest::evaluateOnHost(g.expression, inputs);
        // Copying the output gives dy the right dims; its values are then replaced. Uneven weights
        // matter: softmax outputs sum to 1, so a dy of all ones would make the true gradient zero
        // and hide errors.
        HostTensor dy = forwardValues[output];
        for (double &v : dy.values)
            v = values.next(-1.0, 1.0);

        // The upstream gradient of "y" is read from an input called "dy". It is declared FP32,
        // although the host evaluation works in fp64.
        const BackwardBuildResult backward = buildBackwardOutputsWithForwardValueRequirements(
            forward, wrt, UpstreamInputNameMap{{"y", "dy"}}, UpstreamInputDTypeMap{{"y", DataType::FP32}}, dims, false, {});
        std::map<std::string, HostTensor> backwardInputs = inputs;
        backwardInputs["dy"] = dy;
        // Forward values the backward graph needs are supplied under the input names it chose. The
        // forwardNode index is looked up in values computed from g.expression, so that graph and
        // the physical one must number their nodes alike.
        for (const ForwardValueRequirement &requirement : backward.forwardValueRequirements)
            backwardInputs[requirement.backwardInputName] = forwardValues.at(requirement.forwardNode);
        const std::vector<HostTensor> gradients = VexaTest::evaluateOnHost(*backward.outputs.expression, backwardInputs);

        // A mismatch leaves this function here, before outputs[k] could be read past its end.
        ASSERT_EQ(backward.outputs.outputs.size(), differentiated.size());
        for (size_t k = 0; k < differentiated.size(); ++k) {
            const InputSpec &spec = *differentiated[k];
            const NamedOutput &out = backward.outputs.outputs[k];
            EXPECT_EQ(out.name, spec.name + "_grad");
            const HostTensor &grad = gradients.at(out.node);
            // Only the element counts are compared. The loop below pairs gradient and input
            // elements by flat index, so equal counts are what it needs.
            ASSERT_EQ(VexaTest::elementCount(grad.dims), VexaTest::elementCount(spec.dims)) << spec.name;
            for (size_t e = 0; e < grad.values.size(); ++e) {
                // A fresh copy for each element ensures that only this one differs from the
                // unshifted inputs.
                std::map<std::string, HostTensor> shifted = inputs;
                const double x = inputs[spec.name].values[e];
                // The step grows with large inputs: x = -2 gives 2e-6, while anything of magnitude
                // 1 or less uses 1e-6.
                const double h = 1e-6 * std::max(1.0, std::fabs(x));
                shifted[spec.name].values[e] = x + h;
                const double up = weightedOutputSum(g.expression, output, shifted, dy);
                shifted[spec.name].values[e] = x - h;
                const double down = weightedOutputSum(g.expression, output, shifted, dy);
                // The central form cancels the second-order term, leaving an error of order h
                // squared. Rounding adds roughly 1e-16 / 1e-6 = 1e-10 for values near 1.
                const double expected = (up - down) / (2.0 * h);
                // The absolute part covers gradients at or near zero, the relative part large
                // ones: an expected 2 allows a difference of 2.1e-5.
                EXPECT_NEAR(grad.values[e], expected, 1e-6 + 1e-5 * std::fabs(expected)) << spec.name << "[" << e << "]";
            }
        }
}

TEST(GradientCheck, BackwardGraphsMatchCentralDifferences) {
    for (const GradientCase &test : gradientCases()) {
        SCOPED_TRACE(test.label);
        // An exception from building or evaluating one case is recorded as its failure and the
        // loop goes on. A failed ASSERT likewise ends just the helper's call, so the remaining
        // cases still run.
        try {
            checkAgainstCentralDifferences(test);
        } catch (const std::exception &failure) {
            ADD_FAILURE() << failure.what();
        }
    }
}

}  // namespace
