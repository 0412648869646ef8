// A network holding a ragged Gaussian NLL (per-row weights, per-row and batch losses) and a dense one
// with loss weight 2, placed on the emulated GPU, against host references over rows of length 0 and
// 1.
#include "DeepLearning/Api/Layers/Loss/GaussianNLLLoss.h"
#include "DeepLearning/Api/Layers/Loss/StudentTNLLLoss.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include <gtest/gtest.h>

#include <cmath>

using Vexa::RaggedNetworkInput;
using Vexa::RaggedTensor;
using VexaImplementation::DataType;

namespace {

// Six of the eight value slots are active in both tests, since each offsets list ends at 6. The
// two spare slots let the tests tell a row partition from the plain size of the values buffer.
constexpr uint64_t kRows = 4, kCapacity = 8;
constexpr DataType fp32RaggedDistributionOnGpu = DataType::FP32;

// The copy length comes from `values` and is not checked against the tensor, so the product of
// `dimensions` must equal the number of values. A {kRows, 2} tensor, for example, takes exactly 8
// floats.
VexaImplementation::Tensor hostFloats(std::vector<uint64_t> dimensions, const std::vector<float> &values) {
    VexaImplementation::Tensor tensor(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(fp32RaggedDistributionOnGpu, dimensions));
    std::copy(values.begin(), values.end(), tensor.getMemPtr<float>());
    return tensor;
}

// Row r covers the values from offsets[r] up to, but not including, offsets[r + 1], so `offsets`
// needs one entry more than there are rows. The values must fill all kCapacity slots, including
// those past the last offset.
VexaImplementation::RaggedTensor hostRagged(const std::vector<uint32_t> &offsets, const std::vector<float> &values) {
    VexaImplementation::Tensor rowOffsets(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                          VexaImplementation::TensorDescriptor(DataType::UINT32, {offsets.size()}));
    std::copy(offsets.begin(), offsets.end(), rowOffsets.getMemPtr<uint32_t>());
    return VexaImplementation::RaggedTensor(hostFloats({kCapacity}, values), rowOffsets);
}

// `width` counts the features of one example and leaves out the batch dimension. The host tensors
// sent later add it in front, so width 2 is fed as {kRows, 2}.
Vexa::Tensor denseInput(Vexa::Network &network, const std::string &name, uint64_t width) {
    return Vexa::NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions({width})
        .dataType(fp32RaggedDistributionOnGpu)
        .build()
        .getFeatureOutput()
        .value();
}

void output(Vexa::Network &network, const std::string &name, const Vexa::Tensor &tensor) {
    Vexa::NetworkOutput::Builder()
        .network(network)
        .name(name)
        .inputTensor(tensor)
        .dataType(fp32RaggedDistributionOnGpu)
        .build();
}

// Reference for one element, without the constant half log of 2 pi. The floor of 1e-6 keeps both
// the logarithm and the division finite at variance 0: mean 0, target 2 and variance 0 give 0.5 *
// (ln 1e-6 + 4e6), about 1999993.
double gaussian(double mean, double target, double variance) {
    const double d = mean - target;
    return 0.5 * (std::log(std::max(variance, 1e-6)) + d * d / std::max(variance, 1e-6));
}

}  // namespace

TEST(RaggedDistributionOnGpu, RaggedAndDenseGaussianLossesMatchTheHost) {
    Vexa::Network network("gaussian");
    // With a null `partition` the input declares its own rows through a capacity and a batch size.
    // Otherwise it joins the rows of an existing ragged tensor and needs neither number.
    auto ragged = [&](const std::string &name, const RaggedTensor *partition) {
        RaggedNetworkInput::Builder builder;
        builder.network(network).name(name).valuesDataType(fp32RaggedDistributionOnGpu);
        if (partition != nullptr)
            builder.partition(*partition);
        else
            builder.maxTotalValues(kCapacity).batchSize(kRows);
        return builder.build();
    };
    // `mean` has to come first because the other two take its address as their partition. Sharing
    // it is what pairs element i of the three inputs within the same row.
    const RaggedTensor mean = ragged("mean", nullptr), target = ragged("target", &mean), variance = ragged("variance", &mean);
    const Vexa::Tensor w = denseInput(network, "w", 1);
    // Each call starts a fresh builder, so the two outputs below come from separate loss layers
    // over the same three inputs, and the options set on one don't carry over to the other.
    auto build = [&] { return Vexa::GaussianNLLLoss::Builder().network(network).mean(mean).target(target).variance(variance); };
    output(network, "per_row", build().reportsPerExampleLoss().build().getLoss());
    output(network, "weighted_batch", build().exampleWeights(w).lossWeight(0.5f).build().getLoss());
    const Vexa::Tensor dm = denseInput(network, "dm", 2), dy = denseInput(network, "dy", 2), dv = denseInput(network, "dv", 2);
    output(network, "dense", Vexa::GaussianNLLLoss::Builder().network(network).mean(dm).target(dy).variance(dv).lossWeight(2.0f).build().getLoss());
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(kRows, events, true);
    for (auto &event : events)
        event.synchronize();

    // Rows of lengths 2, 0, 1 and 3; the two values past the active count are never read.
    const std::vector<uint32_t> offsets = {0, 2, 2, 3, 6};
    // Slot 4 has variance 0 and so exercises the variance floor. Each trailing pair of mean 50,
    // target 0 and variance 1 would add 1250 to a loss that read it, far outside the tolerance of
    // the rows of ordinary size.
    const std::vector<float> mv = {1, 2, 3, -1, 0, 4, 50, 50}, yv = {0, 0, 1, 1, 2, 2, 0, 0}, vv = {1, 2, 0.5f, 4, 0, 1, 1, 1};
    const std::vector<float> wv = {1, 2, 3, 0.5f};
    const std::vector<float> dmv = {0.5f, -1, 2, 0, 1, 1, 3, -2}, dyv = {0, 0, 1, 1, 2, 2, 0, 0}, dvv = {1, 2, 0.5f, 3, 1, 1, 2, 0.25f};
    Batch batch;
    // The three ragged inputs must be sent with equal offsets, because the network declared them
    // on one partition.
    batch.insert("mean", hostRagged(offsets, mv));
    batch.insert("target", hostRagged(offsets, yv));
    batch.insert("variance", hostRagged(offsets, vv));
    batch.insert("w", hostFloats({kRows, 1}, wv));
    batch.insert("dm", hostFloats({kRows, 2}, dmv));
    batch.insert("dy", hostFloats({kRows, 2}, dyv));
    batch.insert("dv", hostFloats({kRows, 2}, dvv));
    const auto outputs = placed->inferLogical(batch);

    // Starting from zero sets the expectation for row 1, which has no elements: its loss must be 0
    // and must still occupy a place in the output.
    std::vector<double> perRow(kRows, 0.0);
    double weighted = 0, dense = 0;
    for (uint64_t row = 0; row < kRows; ++row)
        for (uint32_t i = offsets[row]; i < offsets[row + 1]; ++i) {
            // Row 0 sums two elements: 0.5 * (ln 1 + 1) = 0.5 and 0.5 * (ln 2 + 2), about 1.347,
            // for a total near 1.847. Elements are summed, not averaged over the row length.
            perRow[row] += gaussian(mv[i], yv[i], vv[i]);
            // The row weight multiplies on top of the layer's loss weight of 0.5. The single
            // element of row 2 is about 3.653, so with weight 3 it adds about 5.480.
            weighted += 0.5 * wv[row] * gaussian(mv[i], yv[i], vv[i]);
        }
    for (size_t i = 0; i < dmv.size(); ++i)
        dense += 2.0 * gaussian(dmv[i], dyv[i], dvv[i]);
    const VexaImplementation::Tensor &rows = outputs.at("per_row").values;
    // The loop below reads raw memory, so a wrong element count has to stop the test here.
    ASSERT_EQ(rows.getTotalNumElements(), kRows);
    // The tolerance is relative for large losses and falls back to 1e-4 absolute below 1, which
    // the empty row needs because its expected value is 0.
    for (uint64_t row = 0; row < kRows; ++row)
        EXPECT_NEAR(rows.getMemPtr<float>()[row], perRow[row], 1e-4 * std::max(1.0, std::fabs(perRow[row]))) << "row " << row;
    // Batch losses divide by the number of rows, not by the number of elements, so the empty row
    // still counts: the divisor is 4 here, although only three rows contribute.
    EXPECT_NEAR(outputs.at("weighted_batch").values.getMemPtr<float>()[0], weighted / kRows, 1e-4 * std::fabs(weighted));
    EXPECT_NEAR(outputs.at("dense").values.getMemPtr<float>()[0], dense / kRows, 1e-4 * std::fabs(dense));
}

// Two further ragged roles (log-scale and learned log degrees of freedom) reach the ragged custom loss
// as its secondary inputs.
TEST(RaggedDistributionOnGpu, StudentTWithLearnedDegreesOfFreedomMatchesTheHost) {
    Vexa::Network network("student_t");
    const RaggedTensor location = RaggedNetworkInput::Builder()
                                      .network(network)
                                      .name("location")
                                      .valuesDataType(fp32RaggedDistributionOnGpu)
                                      .maxTotalValues(kCapacity)
                                      .batchSize(kRows)
                                      .build();
    auto onPartition = [&](const std::string &name) {
        return RaggedNetworkInput::Builder()
            .network(network)
            .name(name)
            .valuesDataType(fp32RaggedDistributionOnGpu)
            .partition(location)
            .build();
    };
    // All four inputs share the partition owned by `location`, so one index i addresses the same
    // element in each of them.
    const RaggedTensor target = onPartition("target"), logScale = onPartition("log_scale"), logDof = onPartition("log_dof");
    output(network, "per_row",
           Vexa::StudentTNLLLoss::Builder()
               .network(network)
               .location(location)
               .target(target)
               .logScale(logScale)
               .logDegreesOfFreedom(logDof)
               .minimumDegreesOfFreedom(0.5f)
               .reportsPerExampleLoss()
               .build()
               .getLoss());
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(kRows, events, true);
    for (auto &event : events)
        event.synchronize();

    // Row lengths are 3, 0, 1 and 2. The empty row is again in the middle, where two equal offsets
    // follow each other.
    const std::vector<uint32_t> offsets = {0, 3, 3, 4, 6};
    const std::vector<float> lv = {1, -2, 0.5f, 3, 0, 2, 9, 9}, yv = {0, 0, 1, 1, 2, -1, 0, 0};
    const std::vector<float> sv = {0, 0.5f, -0.3f, 1, 0.2f, -1, 0, 0}, dv = {0.3f, 1.2f, -0.5f, 2, 0, 0.7f, 0, 0};
    Batch batch;
    batch.insert("location", hostRagged(offsets, lv));
    batch.insert("target", hostRagged(offsets, yv));
    batch.insert("log_scale", hostRagged(offsets, sv));
    batch.insert("log_dof", hostRagged(offsets, dv));
    const auto outputs = placed->inferLogical(batch);
    const VexaImplementation::Tensor &rows = outputs.at("per_row").values;
    ASSERT_EQ(rows.getTotalNumElements(), kRows);
    for (uint64_t row = 0; row < kRows; ++row) {
        double expected = 0;
        for (uint32_t i = offsets[row]; i < offsets[row + 1]; ++i) {
            // The degrees of freedom are the minimum plus the exponential of the learned value, so
            // they stay above 0.5: dv = 0 gives 1.5. The scale is learned as a logarithm too,
            // hence the multiplication by exp(-sv) where one would divide by the scale.
            const double nu = 0.5 + std::exp(static_cast<double>(dv[i])), z = (lv[i] - yv[i]) * std::exp(-static_cast<double>(sv[i]));
            // Full negative log density of a Student t, including the normalising terms with pi,
            // unlike the Gaussian reference above. log1p keeps precision when z * z / nu is small.
            expected += sv[i] + std::lgamma(nu / 2) - std::lgamma((nu + 1) / 2) + 0.5 * (std::log(nu) + std::log(M_PI)) +
                        (nu + 1) / 2 * std::log1p(z * z / nu);
        }
        EXPECT_NEAR(rows.getMemPtr<float>()[row], expected, 1e-4 * std::max(1.0, std::fabs(expected))) << "row " << row;
    }
}
