// Sparse-row updates of embedding tables: only the listed rows of the weights and the state change,
// the row type follows the vocabulary, and the refusals of tables and optimizers that cannot take them.
#include "DeepLearning/Implementation/Layers/Optimizers/Asgd.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Lamb.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"
#include "OptimizerStepHarness.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

using namespace VexaImplementation;
using OptimizerTest::readTensorValues;
using OptimizerTest::writeTensor;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

Tensor gpuTensorSparseRowUpdate(std::vector<uint64_t> dims, DataType type = DataType::FP32) {
    return Tensor(VexaTest::gpu0(), TensorDescriptor(type, std::move(dims)));
}

// Copies a host vector over the full contents of a device tensor. ASSERT_* returns from the
// function it stands in, so a failure here ends the upload but not the calling test.
template <typename T>
void upload(Tensor &tensor, const std::vector<T> &values) {
    // The second batch overwrites buffers that the first batch's update reads, so queued device
    // work has to finish first.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The copy length comes from the tensor, so a shorter vector would be read past its end.
    ASSERT_EQ(values.size() * sizeof(T), tensor.getArraySizeInBytes());
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), tensor.getArraySizeInBytes(), cudaMemcpyHostToDevice),
              cudaSuccess);
}

// Mirrors momentum SGD on the host for two batches and compares whole tables after each. Row 2 is
// in both batches and tests the carried velocity; row 7 is in the first alone and must then keep
// its weights and its velocity, with no momentum decay.
TEST(SparseRowUpdate, OnlyTheListedRowsOfWeightsAndStateChange) {
    constexpr uint64_t V = 10, D = 4;
    constexpr double lr = 0.5, momentum = 0.9;
    Sgd sgd(1, static_cast<float>(lr), 0.0f, static_cast<float>(momentum), false, 0);
    Tensor weights = gpuTensorSparseRowUpdate({V, D});
    std::vector<double> w(V * D), v(V * D, 0.0);
    // Eighths up to 39/8 are exact in FP32, so host and device start from identical weights.
    for (uint64_t i = 0; i < w.size(); ++i) w[i] = static_cast<double>(i) / 8.0;
    writeTensor(weights, w);
    Stream stream(0);
    ASSERT_TRUE(sgd.supportsSparseRowGradients());
    SparseRowGradient gradient = sgd.compileSparseRows(weights, 3, stream);
    EXPECT_EQ(gradient.rowDataType, DataType::UINT16);
    // A capacity of 3 rows gives a list of 4 entries, so even a full batch ends with a vacant one.
    EXPECT_EQ(gradient.rows.getDimensions(), (std::vector<uint64_t>{4}));

    // V is 10, one past the last row index 9, and marks a vacant entry.
    const std::vector<std::vector<uint16_t>> batches = {{7, 2, V, V}, {2, 5, 9, V}};
    const std::vector<uint16_t> counts = {2, 3};
    for (size_t b = 0; b < batches.size(); ++b) {
        SCOPED_TRACE("batch " + std::to_string(b));
        std::vector<double> values(3 * D);
        // The values of all three row places are filled, also in batch 0 where two rows count, so
        // a vacant place carries non-zero gradients that must not reach the table.
        for (uint64_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 5) - 2.0 + b;
        upload(gradient.rows, batches[b]);
        upload(gradient.numRows, std::vector<uint16_t>{counts[b]});
        writeTensor(gradient.values, values);
        sgd.updateSparseRows(2);
        stream.synchronize();
        // The 2 given to updateSparseRows divides the learning rate: 0.5 / 2 = 0.25.
        const double step = static_cast<float>(lr) / 2.0f;
        for (uint16_t r = 0; r < counts[b]; ++r)
            for (uint64_t d = 0; d < D; ++d) {
                const uint64_t i = batches[b][r] * D + d;
                // Velocity comes first because the weight adds the new one. Row 2, column 0 (i =
                // 8) starts at 1.0: batch 0 has gradient 2, so v = -0.5 and w = 0.5; batch 1 has
                // gradient -1, so v = -0.45 + 0.25 = -0.2 and w = 0.3. The gradient is indexed by
                // place r in the list, the table by row number.
                v[i] = static_cast<float>(momentum) * v[i] - step * values[r * D + d];
                w[i] += v[i];
            }
        const std::vector<double> gotW = readTensorValues(weights), gotV = readTensorValues(*sgd.getStateTensor("velocity"));
        for (uint64_t i = 0; i < V * D; ++i) {
            ASSERT_NEAR(gotW[i], w[i], 1e-6) << "weights " << i;
            ASSERT_NEAR(gotV[i], v[i], 1e-6) << "velocity " << i;
        }
    }
    EXPECT_TRUE(isFailedCheck(thrownText([&] { sgd.compileSparseRows(weights, 3, stream); }), "!compiled"));
}

TEST(SparseRowUpdate, RowTypeAndCapacityFollowTheVocabulary) {
    Stream stream(0);
    // The vacancy mark equals the vocabulary size. 65535 is the largest uint16, so it still fits;
    // 65536 does not and needs uint32. Passing the vocabulary as the capacity also covers the
    // largest capacity accepted.
    const std::vector<std::pair<uint64_t, DataType>> vocabularies = {{65535, DataType::UINT16}, {65536, DataType::UINT32}};
    for (const auto &[vocabulary, rowType] : vocabularies) {
        Sgd sgd(1, 0.1f, 0.0f, 0.0f, false, 0);
        EXPECT_EQ(sgd.compileSparseRows(gpuTensorSparseRowUpdate({vocabulary, 1}), vocabulary, stream).rowDataType,
                  rowType)
            << vocabulary;
    }
    const Tensor table = gpuTensorSparseRowUpdate({8, 2});
    // Each call builds its own optimizer, so no refusal can stem from an earlier compile.
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { Sgd(1, 0.1f, 0, 0, false, 0).compileSparseRows(table, 9, stream); },
         "Sparse CustomOptimizer maxSparseRows cannot exceed the embedding vocabulary size."},
        {[&] { Sgd(1, 0.1f, 0, 0, false, 0).compileSparseRows(table, 0, stream); },
         "Sparse CustomOptimizer maxSparseRows must be non-zero."},
        {[&] {
             Sgd(1, 0.1f, 0, 0, false, 0).compileSparseRows(gpuTensorSparseRowUpdate({8, 2, 1}), 2, stream);
         },
         "Sparse CustomOptimizer weights tensor must have shape [vocabulary_size, embedding_dim]."},
        {[&] { ASGD(1, 0.1f, 0, 0, 1, 0).compileSparseRows(table, 2, stream); },
         "CustomOptimizer does not support sparse row gradients."},
        {[&] { Lamb(1, 0.1f, 0.9f, 0.9f, 1e-6f, 0, 1e-6f).compileSparseRows(table, 2, stream); },
         "CustomOptimizer does not support sparse row gradients."},
    };
    for (const auto &[call, message] : refusals) EXPECT_EQ(thrownText(call), message);
    EXPECT_FALSE(ASGD(1, 0.1f, 0, 0, 1, 0).supportsSparseRowUpdateFusion());

    Sgd dense(1, 0.1f, 0, 0, false, 0);
    // A dense compile uses up the optimizer's single compile just as a sparse one does.
    dense.compile(table, stream, true);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { dense.compileSparseRows(table, 2, stream); }), "!compiled"));

    // A uint16 row list cannot mark the vacancy of a 65536-row table.
    Sgd wide(1, 0.1f, 0, 0, false, 0);
    SparseRowGradient gradient = wide.compileSparseRows(gpuTensorSparseRowUpdate({65535, 1}), 4, stream);
    // Raised by hand, because compileSparseRows would pick uint32 for this size and the mismatch
    // would not arise.
    gradient.vocabularySize = 65536;
    EXPECT_EQ(thrownText([&] { gradient.validate(); }),
              "SparseRowGradient row dtype uint16 cannot represent vocabulary_size as the invalid-row sentinel.");
}

TEST(SparseRowUpdate, FusedFormChecksTheGradientAgainstTheTable) {
    Sgd sgd(1, 0.1f, 0.0f, 0.9f, false, 0);
    Tensor table = gpuTensorSparseRowUpdate({8, 2});
    Stream stream(0);
    sgd.compile(table, stream, false);
    // The gradients come from separate optimizers, since sgd is already compiled and would refuse
    // compileSparseRows. This one has embedding width 3 against the table's 2.
    Sgd donor(1, 0.1f, 0.0f, 0.0f, false, 0);
    SparseRowGradient otherWidth = donor.compileSparseRows(gpuTensorSparseRowUpdate({8, 3}), 4, stream);
    EXPECT_EQ(thrownText([&] { sgd.toSparseRowUpdateExpression(table, otherWidth); }),
              "Sparse CustomOptimizer sparse-gradient embedding dimension does not match weights.");

    Sgd matching(1, 0.1f, 0.0f, 0.0f, false, 0);
    SparseRowGradient gradient = matching.compileSparseRows(gpuTensorSparseRowUpdate({8, 2}), 4, stream);
    const SparseRowOptimizerExpression fused = sgd.toSparseRowUpdateExpression(table, gradient);
    // Weights and velocity are laid out by table row, while the gradient is packed by place in the
    // row list; the differing indexing values keep the two layouts apart.
    EXPECT_EQ(fused.inputBindings.at("weights_in").indexing, 1u);
    EXPECT_EQ(fused.inputBindings.at("velocity_in").indexing, 1u);
    EXPECT_EQ(fused.inputBindings.at("gradient").indexing, 0u);
    EXPECT_EQ(fused.inputBindings.at("gradient").tensor, gradient.values);
    EXPECT_EQ(fused.outputTensors.at("weights"), table);
}

}  // namespace
