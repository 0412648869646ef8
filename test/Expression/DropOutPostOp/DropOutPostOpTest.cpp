/*
 * Checks GPU dropout kernels element by element against a mask recomputed on the host. A runtime
 * state supplies the seed and sequence tensors that a plan is stamped with, and an upload before
 * each run fills them and returns the draw used. The tests pass that draw to the host mask
 * function to predict which elements survive, and upload it again when a backward pass must repeat
 * an earlier mask. Two helpers convert between host floats and FP32, FP16 or BF16 tensors. Other
 * cases cover construction refusals, kernel names, ragged extents and the limits of the sequence
 * counter.
 */
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/DropOutPostOp/DropOutPostOpKernel.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/TensorOperations/DataTypeConversions/HostHalfConversions.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;
using namespace VexaImplementation::HostConversion;

// An independent host Philox-4x32-10, checked against the generator's published known answers.
std::array<uint32_t, 4> philox(std::array<uint32_t, 4> c, uint32_t k0, uint32_t k1) {
    for (int round = 0; round < 10; ++round) {
        // The products are widened to 64 bits because a round uses both halves: the high half is
        // mixed with another counter word and the key, and the low half is passed on as it is.
        // Both are computed before c is replaced.
        const uint64_t p0 = uint64_t{0xD2511F53u} * c[0];
        const uint64_t p1 = uint64_t{0xCD9E8D57u} * c[2];
        c = {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k0, static_cast<uint32_t>(p1),
             static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k1, static_cast<uint32_t>(p0)};
        // The keys are stepped after use, so the first round sees them unchanged. The additions
        // wrap modulo 2^32 by design.
        k0 += 0x9E3779B9u;
        k1 += 0xBB67AE85u;
    }
    return c;
}

TEST(DropOutPostOp, HostReferenceIsPhilox4x32x10) {
    EXPECT_EQ(philox({0, 0, 0, 0}, 0, 0), (std::array<uint32_t, 4>{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}));
    // Distinct counter and key words make this vector sensitive to swapped words or swapped keys.
    EXPECT_EQ(philox({0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}, 0xa4093822, 0x299f31d0),
              (std::array<uint32_t, 4>{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}));
}

/// Whether element i is kept under (seed, sequence) and probability p.
bool kept(uint64_t i, int64_t seed, int64_t sequence, float p) {
    // Four neighbouring elements share one generator call: element 1202 takes word 2 of group 300.
    // The group fills the low half of the counter, the sequence fills the high half and the seed
    // is the key, so a new sequence gives a different set of counters.
    const uint64_t group = i / 4;
    const auto s = static_cast<uint64_t>(seed);
    const auto q = static_cast<uint64_t>(sequence);
    const auto words = philox({static_cast<uint32_t>(group), static_cast<uint32_t>(group >> 32), static_cast<uint32_t>(q),
                               static_cast<uint32_t>(q >> 32)},
                              static_cast<uint32_t>(s), static_cast<uint32_t>(s >> 32));
    // Maps a word to (0, 1]: word 0 gives 2^-32, and the largest word rounds to exactly 1. An
    // element is dropped with probability p, so at p = 0.5 a word of 2^31 gives 0.5 and is
    // dropped. The arithmetic stays in float, since a wider type could decide differently at the
    // boundary.
    const float unit = (static_cast<float>(words[i % 4]) + 1.0f) * 2.3283064365386963e-10f;
    return unit > p;
}

// Builds a one-dimensional tensor. A type other than FP32 or FP16 takes the BF16 path, so callers
// must pass one of these three.
Tensor deviceOf(DataType dtype, const std::vector<float> &values) {
    const uint64_t n = values.size();
    if (dtype == DataType::FP32)
        return VexaTest::deviceTensor<float>(dtype, {n}, values);
    std::vector<uint16_t> bits(n);
    if (dtype == DataType::FP16)
        convertFloatToHalf(values.data(), bits.data(), static_cast<int64_t>(n), false);
    else
        convertFloatToBf16(values.data(), bits.data(), static_cast<int64_t>(n), false);
    return VexaTest::deviceTensor<uint16_t>(dtype, {n}, bits);
}

std::vector<float> hostOf(const Tensor &tensor) {
    if (tensor.getDataType() == DataType::FP32)
        return VexaTest::readTensor<float>(tensor);
    const std::vector<uint16_t> bits = VexaTest::readTensor<uint16_t>(tensor);
    std::vector<float> values(bits.size());
    if (tensor.getDataType() == DataType::FP16)
        convertHalfToFloat(bits.data(), values.data(), static_cast<int64_t>(bits.size()), false);
    else
        convertBf16ToFloat(bits.data(), values.data(), static_cast<int64_t>(bits.size()), false);
    return values;
}

TEST(DropOutPostOp, ConstructionRefusals) {
    // Fixes the arguments that these checks do not vary, so each refusal below comes from the one
    // or two values it changes.
    const auto make = [](DataType storage, float p, bool ragged, DataType partition, uint64_t batch) {
        return makeDropOutPostOpKernel(storage, p, false, ragged, partition, batch, 4, "layer",
                                       RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    };
    const std::string probability = "layer dropout post-op requires probability in (0, 1).";
    // Both ends of the range are excluded, and at 1 the survivor scale 1 / (1 - p) would divide by
    // zero. NaN is listed because it compares false with everything, so a test for p <= 0 or p >=
    // 1 alone would let it through.
    for (const float p : {0.0f, 1.0f, std::nanf(""), std::numeric_limits<float>::infinity()})
        EXPECT_EQ(thrownText([&] { make(DataType::FP32, p, false, DataType::UINT32, 1); }), probability) << p;
    EXPECT_EQ(thrownText([&] { make(DataType::FP32, 0.5f, true, DataType::UINT32, 0); }),
              "layer ragged dropout geometry must fit int64 and be non-zero.");
    EXPECT_EQ(thrownText([&] { make(DataType::INT8, 0.5f, false, DataType::UINT32, 1); }),
              "layer dropout post-op supports FP16, BF16, and FP32 storage.");
    EXPECT_EQ(thrownText([&] { make(DataType::FP32, 0.5f, true, DataType::INT32, 1); }),
              "layer ragged dropout post-op partition carrier must use UINT32 or UINT64.");
    const CudaKernelExpression named = makeDropOutPostOpKernel(DataType::FP32, 0.5f, true, false, DataType::UINT32, 0, 0,
                                                               "enc/drop.v1", RaggedRuntimeExtentSource::HOST_EXTENT);
    // The slash and the dot of the layer name become underscores, and the backward kernel extends
    // the forward kernel's name.
    EXPECT_EQ(named.name(), "enc_drop_v1_dropout_postop");
    EXPECT_EQ(named.backward()[0].kernel->name(), "enc_drop_v1_dropout_postop_backward");
    // With a residual there are two gradients, one for each forward input.
    EXPECT_EQ(named.backward()[0].inputGradients.size(), 2u);
    EXPECT_EQ(makeDropOutPostOpKernel(DataType::FP32, 0.5f, false, false, DataType::UINT32, 0, 0, "",
                                      RaggedRuntimeExtentSource::HOST_EXTENT)
                  .name(),
              "dropout_postop_dropout_postop");
}

class DropOutPostOpRuns : public ::testing::TestWithParam<DataType> {};

// Forward and backward for each storage type, with a residual, over full groups and a partial one;
// the backward of the first of two forwards uses that forward's mask.
TEST_P(DropOutPostOpRuns, BackwardRepeatsTheMaskOfItsOwnForward) {
    const DataType storage = GetParam();
    const float p = 0.5f;
    const uint64_t n = 4 * 300 + 3;
    Stream stream(0);
    const CudaKernelExpression forward =
        makeDropOutPostOpKernel(storage, p, true, false, DataType::UINT32, 0, 0, "mlp/drop", RaggedRuntimeExtentSource::HOST_EXTENT);
    // A reference into the forward expression, which must therefore outlive it.
    const CudaKernelExpression &backward = *forward.backward()[0].kernel;
    std::vector<float> projected(n), residual(n), ones(n, 1.0f);
    for (uint64_t i = 0; i < n; ++i) {
        // Projected values run from 1 to 7, so a dropped element cannot pass for a kept one. The
        // largest possible output is 7 * 2 + 2 = 16, and such small integers are exact in FP16 and
        // BF16, which is why the checks below can use equality.
        projected[i] = static_cast<float>(1 + i % 7);
        residual[i] = static_cast<float>(i % 3);
    }
    DropOutRuntimeState state(1234567, 40, "mlp/drop");
    const TensorPlacement gpu = VexaTest::gpu0();
    StampedExecutionPlan forwardPlan =
        forward.stamp({{"projected", deviceOf(storage, projected)}, {"residual", deviceOf(storage, residual)}}, {}, stream,
                      {{"seed", state.seedBinding(gpu)}, {"sequence", state.sequenceBinding(gpu)}});
    // The backward plan has seed and sequence bindings of its own, so replaying an old draw does
    // not depend on where the forward sequence has moved to.
    StampedExecutionPlan backwardPlan = backward.stamp(
        {{"dy", deviceOf(storage, ones)}}, {}, stream,
        {{"seed", state.backwardSeedBinding(gpu)}, {"sequence", state.backwardSequenceBinding(gpu)}});

    // The returned draw has to be kept: it is what later identifies this mask to the backward
    // upload. The output is also copied to the host before the second run of the same plan.
    const DropOutDraw first = state.uploadForForward(stream);
    forwardPlan.runOn(stream);
    const std::vector<float> firstOutput = hostOf(forwardPlan.getOutputs().at("output"));
    const DropOutDraw second = state.uploadForForward(stream);
    forwardPlan.runOn(stream);
    const std::vector<float> secondOutput = hostOf(forwardPlan.getOutputs().at("output"));
    EXPECT_EQ(second.sequence, first.sequence + 1);
    EXPECT_NE(firstOutput, secondOutput) << "each forward draws a fresh mask";

    // Uploads the older draw although a newer forward has run since. Using the second draw would
    // give gradients for elements that the first forward dropped.
    state.uploadForBackward(stream, first);
    backwardPlan.runOn(stream);
    const std::vector<float> dProjected = hostOf(backwardPlan.getOutputs().at("d_projected"));
    const std::vector<float> dResidual = hostOf(backwardPlan.getOutputs().at("d_residual"));
    uint64_t keptCount = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const bool keep = kept(i, first.seed, first.sequence, p);
        keptCount += keep;
        // Survivors are scaled by 1 / (1 - 0.5) = 2, and the residual is added after the mask, so
        // it is never dropped and its gradient stays 1.
        ASSERT_EQ(firstOutput[i], (keep ? projected[i] * 2.0f : 0.0f) + residual[i]) << i;
        ASSERT_EQ(dProjected[i], keep ? 2.0f : 0.0f) << i;
        ASSERT_EQ(dResidual[i], 1.0f) << i;
    }
    // About half of the 1203 elements should survive, and the limits are 401 and 802. This catches
    // a host mask that keeps or drops nearly everything.
    EXPECT_GT(keptCount, n / 3);
    EXPECT_LT(keptCount, 2 * n / 3);
}

INSTANTIATE_TEST_SUITE_P(Storage, DropOutPostOpRuns, ::testing::Values(DataType::FP32, DataType::FP16, DataType::BF16),
                         [](const auto &info) { return TensorDescriptor::getElementTypeName(info.param); });

TEST(DropOutPostOp, RaggedOffsetsLimitTheElementsWritten) {
    Stream stream(0);
    const uint64_t features = 3;
    const CudaKernelExpression forward = makeDropOutPostOpKernel(DataType::FP32, 0.25f, false, true, DataType::UINT32, 2,
                                                                 features, "r", RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    const std::vector<float> projected(12, 1.0f);
    // Outputs can only be 0 or 1 / 0.75, so -7 marks elements the kernel did not write.
    const Tensor output = VexaTest::deviceTensor<float>(DataType::FP32, {12}, std::vector<float>(12, -7.0f));
    DropOutRuntimeState state(9, 0, "r");
    const TensorPlacement gpu = VexaTest::gpu0();
    StampedExecutionPlan plan = forward.stamp(
        {{"projected", VexaTest::deviceTensor<float>(DataType::FP32, {12}, projected)},
         {"offsets", VexaTest::deviceTensor<uint32_t>(DataType::UINT32, {3}, {0, 2, 3})}},
        {{"output", output}}, stream, {{"seed", state.seedBinding(gpu)}, {"sequence", state.sequenceBinding(gpu)}});
    const DropOutDraw draw = state.uploadForForward(stream);
    plan.runOn(stream);
    const std::vector<float> values = VexaTest::readTensor<float>(output);
    for (uint64_t i = 0; i < 12; ++i) {
        // The last offset is 3 and each value has 3 features, so elements 0 to 8 are active and
        // the last three of the 12 must keep their mark.
        const float expected = i >= 9 ? -7.0f : kept(i, draw.seed, draw.sequence, 0.25f) ? 1.0f / 0.75f : 0.0f;
        EXPECT_EQ(values[i], expected) << i;
    }
}

TEST(DropOutPostOp, SequenceState) {
    EXPECT_EQ(thrownText([] { DropOutRuntimeState(1, -1, "d"); }), "d dropout sequence must be non-negative.");
    DropOutRuntimeState state(1, std::numeric_limits<int64_t>::max() - 1, "d");
    // 2^63 is one more than the largest int64_t, so it is refused before it could wrap to a
    // negative sequence.
    EXPECT_EQ(thrownText([&] { state.setSequenceAdvance(uint64_t{1} << 63); }),
              "d dropout sequence advance exceeds int64_t range.");
    state.setSequenceAdvance(0);
    Stream stream(0);
    // The upload returns the sequence as it was before the step, even after an advance of 0, and
    // moves the state on by one to the maximum.
    EXPECT_EQ(state.uploadForForward(stream).sequence, std::numeric_limits<int64_t>::max() - 1);
    // At the maximum there is no next value to step to, so the upload is refused as a whole and
    // that last sequence is not handed out.
    EXPECT_EQ(thrownText([&] { state.uploadForForward(stream); }),
              "d automatic dropout sequence advance would exceed int64_t range.");
    EXPECT_EQ(state.sequence(), std::numeric_limits<int64_t>::max()) << "a failed upload changes nothing";
    stream.synchronize();
}

}  // namespace
