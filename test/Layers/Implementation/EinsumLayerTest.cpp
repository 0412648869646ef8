// The einsum layer between probe producers and a consumer: forward and every operand's gradient
// against a brute-force host einsum over all label assignments (batch included), which of them
// need the fitting equation, and the wiring refusals.
#include "DeepLearning/Implementation/Layers/Utility/EinsumLayer.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

using Dims = std::vector<uint64_t>;
// Put in front of the logical dimensions by both the graph and the host reference. With two
// examples, mixing them up would change the results.
constexpr uint32_t kBatch = 2;

// Empty dimensions give 1, which is what a scalar result such as that of "i,i->" needs: one
// element per example.
uint64_t elementCountEinsumLayer(const Dims &dims) {
    uint64_t count = 1;
    for (const uint64_t d : dims)
        count *= d;
    return count;
}

// Repeatable data without a random generator; different seeds keep the operands and the output
// gradient from being equal.
std::vector<float> values(uint64_t count, float seed) {
    std::vector<float> v(count);
    for (uint64_t i = 0; i < count; ++i)
        v[i] = std::sin(seed + 0.7f * float(i));
    return v;
}

/// The host einsum of an explicit equation ("ij,jk->ik") over batched row-major operands, and the
/// gradient of sum(dy * y) with respect to each operand. Size-1 axes broadcast.
struct HostEinsum {
    std::vector<std::string> operandLabels;
    std::string outputLabels;
    // The largest size seen for each label, so an axis of size 1 takes the size that the label has
    // in another operand.
    std::map<char, uint64_t> extent;

    // Splits "ij,jk->ik" at the arrow and then at the commas, giving "ij" and "jk" as operands and
    // "ik" as output. The equation must contain an arrow, and dims must list one shape per operand
    // with one size per label.
    HostEinsum(const std::string &equation, const std::vector<Dims> &dims) {
        const size_t arrow = equation.find("->");
        std::string inputs = equation.substr(0, arrow);
        outputLabels = equation.substr(arrow + 2);
        size_t start = 0;
        for (size_t comma = inputs.find(','); ; comma = inputs.find(',', start)) {
            // For the last operand comma is npos, and the oversized length makes substr stop at
            // the end of the string.
            operandLabels.push_back(inputs.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        // A label's first lookup creates a 0, which the maximum then replaces. For "ij,j->i" with
        // shapes {2,3} and {1}, j becomes max(3, 1) = 3.
        for (size_t i = 0; i < dims.size(); ++i)
            for (size_t a = 0; a < operandLabels[i].size(); ++a)
                extent[operandLabels[i][a]] = std::max(extent[operandLabels[i][a]], dims[i][a]);
    }

    /// Flat index of a batched operand with `labels` and logical `dims` at one label assignment.
    static uint64_t index(uint32_t b, const std::string &labels, const Dims &dims, const std::map<char, uint64_t> &at) {
        // Starting from the batch index makes the batch the outermost axis. With dims {3,4}, b=1,
        // j=2, k=3 the index is (1*3+2)*4+3 = 23, the last of 24 elements. A size-1 axis adds 0
        // whatever its label's value, and a repeated label, as in "ii", lands on the diagonal.
        uint64_t flat = b;
        for (size_t a = 0; a < labels.size(); ++a)
            flat = flat * dims[a] + (dims[a] == 1 ? 0 : at.at(labels[a]));
        return flat;
    }

    // Counts through the label values like an odometer, with the first label turning fastest.
    // Sizes i=2 and j=3 give six visits, from (0,0) to (1,2). The visit comes before the
    // increment, so each extent must be at least 1.
    template <typename Visit>
    void forEachAssignment(Visit visit) const {
        std::vector<char> labels;
        for (const auto &[label, size] : extent)
            labels.push_back(label);
        std::map<char, uint64_t> at;
        for (const char label : labels)
            at[label] = 0;
        while (true) {
            visit(at);
            size_t k = 0;
            for (; k < labels.size(); ++k) {
                if (++at[labels[k]] < extent.at(labels[k]))
                    break;
                at[labels[k]] = 0;
            }
            // The carry ran past the last label, so each of them has wrapped to 0 and the
            // combinations are exhausted.
            if (k == labels.size())
                return;
        }
    }

    // Takes the same dims as the constructor. Assignments that differ only in labels absent from
    // the output reach the same output element, which is how those labels get summed; y and dx
    // must therefore start at zero. Sums are kept in double so that the reference adds little
    // rounding error of its own.
    void run(const std::vector<Dims> &dims, const std::vector<std::vector<float>> &x, const std::vector<float> &dy,
             std::vector<double> &y, std::vector<std::vector<double>> &dx) const {
        Dims outputDims;
        for (const char label : outputLabels)
            outputDims.push_back(extent.at(label));
        y.assign(kBatch * elementCountEinsumLayer(outputDims), 0.0);
        dx.clear();
        for (const Dims &d : dims)
            dx.emplace_back(kBatch * elementCountEinsumLayer(d), 0.0);
        for (uint32_t b = 0; b < kBatch; ++b)
            forEachAssignment([&](const std::map<char, uint64_t> &at) {
                const uint64_t out = index(b, outputLabels, outputDims, at);
                double product = 1.0;
                for (size_t i = 0; i < x.size(); ++i)
                    product *= x[i][index(b, operandLabels[i], dims[i], at)];
                y[out] += product;
                for (size_t k = 0; k < x.size(); ++k) {
                    // The derivative of a product by one factor is the product of the others,
                    // weighted by the output gradient. With a single operand nothing is multiplied
                    // in, so "ij->i" repeats dy along j.
                    double others = dy[out];
                    for (size_t i = 0; i < x.size(); ++i)
                        if (i != k)
                            others *= x[i][index(b, operandLabels[i], dims[i], at)];
                    // Accumulates because a broadcast element takes part in many assignments.
                    // Off-diagonal elements of "ii" are never reached and keep a gradient of 0.
                    dx[k][index(b, operandLabels[k], dims[k], at)] += others;
                }
            });
    }
};

/// Producers (each on its own stream, each wanting a gradient) -> einsum -> consumer.
struct EinsumGraph {
    CallLog log;
    // Held by pointer so that the producers already connected keep their addresses while the
    // vector grows.
    std::vector<std::unique_ptr<ProbeLayer>> producers;
    std::vector<std::vector<float>> inputs;
    ProbeLayer consumer{"consumer", log};
    EinsumLayer einsum;

    EinsumGraph(const std::string &equation, const std::vector<Dims> &logicalDims) : einsum(equation) {
        for (size_t i = 0; i < logicalDims.size(); ++i) {
            Dims batched{kBatch};
            batched.insert(batched.end(), logicalDims[i].begin(), logicalDims[i].end());
            producers.push_back(std::make_unique<ProbeLayer>("producer" + std::to_string(i), log));
            inputs.push_back(values(elementCountEinsumLayer(batched), float(i + 1)));
            producers[i]->makeSource(deviceTensor<float>(DataType::FP32, batched, inputs[i]), Stream(0));
            producers[i]->wantsGradient = true;
            // The producer's position is used as the input port, so it selects the operand of the
            // equation that the producer feeds.
            producers[i]->connectToNextLayer(&einsum, 0, static_cast<int>(i));
        }
        einsum.connectToNextLayer(&consumer);
        for (auto &producer : producers) {
            producer->compile();
            producer->initialize();
        }
        for (Layer *layer : {(Layer *)&einsum, (Layer *)&consumer}) {
            layer->compile();
            layer->initialize();
        }
    }
};

}  // namespace

TEST(EinsumLayer, ForwardAndEveryOperandGradientMatchTheHostEinsum) {
    const struct {
        std::string equation;
        // Logical shapes without the batch. In "bij,bjk->bik" the b is an ordinary label, so those
        // tensors have four axes once the batch is added.
        std::vector<Dims> dims;
        Dims output;
        // Fitting is expected where an einsum of dy with the other operands cannot give the
        // operand's shape directly: j occurs nowhere else in "ij->i", "ii->i" needs a diagonal,
        // and "ij,j->i" has a broadcast j.
        std::vector<bool> fitted;  // whether each operand's gradient needs the fitting equation
    } cases[] = {
        {"ij,jk->ik", {{2, 3}, {3, 4}}, {2, 4}, {false, false}},
        {"ij,j->i", {{2, 3}, {1}}, {2}, {true, true}},
        {"ii->i", {{3, 3}}, {3}, {true}},
        {"ij->i", {{2, 3}}, {2}, {true}},
        {"i,i->", {{4}, {4}}, {}, {false, false}},
        {"bij,bjk->bik", {{2, 2, 3}, {2, 3, 2}}, {2, 2, 2}, {false, false}},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.equation);
        EinsumGraph graph(testCase.equation, testCase.dims);
        Dims batchedOutput{kBatch};
        batchedOutput.insert(batchedOutput.end(), testCase.output.begin(), testCase.output.end());
        const Tensor output = graph.einsum.getFeatureOutputs()[0].value();
        ASSERT_EQ(output.getDimensions(), batchedOutput) << "the batch comes first";
        // Passing 0 has to run the full capacity, because the comparison below covers both
        // examples.
        for (auto &producer : graph.producers)
            producer->forward(std::nullopt, false, 0);

        const std::vector<float> dy = values(output.getTotalNumElements(), 9.0f);
        std::vector<double> y;
        std::vector<std::vector<double>> dx;
        HostEinsum(testCase.equation, testCase.dims).run(testCase.dims, graph.inputs, dy, y, dx);
        const std::vector<float> actual = readTensor<float>(output);
        ASSERT_EQ(actual.size(), y.size());
        for (size_t i = 0; i < y.size(); ++i)
            EXPECT_NEAR(actual[i], y[i], 1e-5) << "output " << i;

        Tensor gradient = graph.einsum.getErrorInputs()[0].value();
        // Queued on the einsum's own stream so that the copy is ahead of the backward work the
        // layer puts there.
        gradient.copyFromAsync(deviceTensor<float>(DataType::FP32, batchedOutput, dy), graph.einsum.getStreams()[0]);
        graph.einsum.backward(gradient, 0);
        for (size_t k = 0; k < testCase.dims.size(); ++k) {
            // The flags pin down the chosen route as well as the numbers: a postprocess step must
            // exist exactly where a fit is expected.
            EXPECT_EQ(graph.einsum.getStampedBackward()[k]->postprocess != nullptr, testCase.fitted[k]) << "operand " << k;
            const std::vector<float> actualDx = readTensor<float>(graph.producers[k]->getErrorInput().value());
            ASSERT_EQ(actualDx.size(), dx[k].size());
            for (size_t i = 0; i < dx[k].size(); ++i)
                EXPECT_NEAR(actualDx[i], dx[k][i], 1e-5) << "operand " << k << " element " << i;
        }
    }
}

TEST(EinsumLayer, WiringRefusalsAndAPassWithOneBatchSize) {
    EXPECT_EQ(thrownText([] { EinsumLayer layer(""); }), "EinsumLayer requires a non-empty equation.");

    CallLog log;
    ProbeLayer producer("producer", log), other("other", log), wide("wide", log), fp16("fp16", log);
    producer.makeSource(gpuTensor(DataType::FP32, {2, 3}), Stream(0));
    other.makeSource(gpuTensor(DataType::FP32, {2, 3}), Stream(0));
    wide.makeSource(gpuTensor(DataType::FP32, {4, 3}), Stream(0));
    fp16.makeSource(gpuTensor(DataType::FP16, {2, 3}), Stream(0));
    // One layer is used for the whole sequence, so the order of the connections matters: port 0 is
    // filled first, and the later refusals are judged against it.
    EinsumLayer layer("ij,ij->i");
    const auto connect = [&](ProbeLayer &source, int port) {
        return thrownText([&] { layer.connectToPreviousLayer(&source, source.createFeatureOutputTensor(), Stream(0), true, port); });
    };
    EXPECT_EQ(connect(producer, -1), "EinsumLayer input connection type -1 is outside the declared operand range [0,1].");
    EXPECT_EQ(connect(producer, 2), "EinsumLayer input connection type 2 is outside the declared operand range [0,1].");
    EXPECT_EQ(connect(producer, 0), "<no exception>");
    EXPECT_EQ(connect(other, 0), "EinsumLayer operand[0] was connected more than once.");
    // Shape and port are valid here, so only the data type can be the cause. A refused connection
    // leaves the port free: the next attempt on port 1 is refused for its capacity of 4 against 2,
    // not as a duplicate.
    EXPECT_EQ(connect(fp16, 1), "EinsumLayer operands must use the same storage data type.");
    EXPECT_EQ(connect(wide, 1), "EinsumLayer operands must have the same physical batch capacity.");
    ProbeLayer consumer("consumer", log);
    // Operand 1 never connected successfully, and the output cannot be wired until each operand is
    // present.
    EXPECT_EQ(thrownText([&] { layer.connectToNextLayer(&consumer); }), "EinsumLayer operand[1] is not connected.");

    // Every arrival of one pass carries the same example count.
    EinsumGraph pass("ij,jk->ik", {{2, 3}, {3, 4}});
    // The first arrival fixes the pass at one example and must succeed alone; the second operand
    // then arrives with two.
    pass.producers[0]->forward(std::nullopt, false, 1);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { pass.producers[1]->forward(std::nullopt, false, 2); }),
                              "*currentValidExampleCount == resolved"));
}
