// Rebuilding a saved ragged operand in a network, the check that a saved output keeps its input's
// row partition, and the value types the segmented layers accept.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/SegmentedPrimitiveSupport.h"
#include "DeepLearning/Api/Network/Network.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Vexa::SegmentedPrimitiveDetail;
using Vexa::RaggedTensor;
using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

// The tests write ragged operands to JSON, change one thing in a copy, and compare the exact
// refusal text. Two operands share one values tensor and one offsets tensor and differ only in a
// per-row bound of 5, so a mismatch can be traced to the bound alone. The input helper registers
// each tensor as a layer output of the network, because rebuilding looks for the saved operand
// among that network's tensors. The value-type check needs no network and is called directly.
Tensor input(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dimensions, DataType type) {
    return Vexa::NetworkInput::Builder().network(network).name(name).dimensions(dimensions).dataType(type).dimensionsIncludeBatch(true).build().getFeatureOutput().value();
}

}  // namespace

TEST(SegmentedPrimitiveSupport, SavedOperandsAreRebuiltAndCheckedAgainstTheirTensors) {
    Vexa::Network network("n");
    const Tensor values = input(network, "v", {12, 2}, DataType::FP32);
    const Tensor offsets = input(network, "o", {4}, DataType::UINT32);
    // The bound is the only difference between the two documents. Four offsets delimit three rows,
    // and the values tensor has room for 12 values.
    const nlohmann::json bounded = RaggedTensor(values, offsets, 5).architectureJson();
    const nlohmann::json unbounded = RaggedTensor(values, offsets).architectureJson();

    const RaggedTensor withBound = reconstructInput(bounded, &network, "RaggedGather");
    EXPECT_EQ(withBound.getMaxValuesPerRow(), 5u);
    EXPECT_EQ(withBound.getValues(), values);
    EXPECT_FALSE(reconstructInput(unbounded, &network, "RaggedGather").hasMaxValuesPerRow());
    // The metadata is redundant with the tensors, which give 3 rows and 12 values, so writing 7
    // contradicts them under either key.
    for (const char *key : {"batch_size", "max_total_values"}) {
        nlohmann::json wrong = unbounded;
        wrong[key] = 7;
        EXPECT_EQ(thrownText([&] { reconstructInput(wrong, &network, "RaggedGather"); }),
                  "RaggedGather serialized ragged metadata does not match reconstructed tensors.")
            << key;
    }

    const std::string preserved = "SegmentedSoftmax serialized output must preserve the exact input row partition metadata.";
    // These offsets have the same length and type as the first ones, so only the identity of the
    // tensor can tell the partitions apart.
    const Tensor otherOffsets = input(network, "o2", {4}, DataType::UINT32);
    const std::vector<std::pair<const char *, nlohmann::json>> outputs = {
        {"other offsets", RaggedTensor(values, otherOffsets).architectureJson()},
        {"bound the input lacks", bounded},
    };
    const RaggedTensor plain = reconstructInput(unbounded, &network, "SegmentedSoftmax");
    // The control case: an output document equal to its input document passes, so the refusals
    // below come from the changed partition.
    EXPECT_NO_THROW(validateSerializedPreservedPartition(unbounded, unbounded, plain, "SegmentedSoftmax"));
    for (const auto &[what, output] : outputs)
        EXPECT_EQ(thrownText([&] { validateSerializedPreservedPartition(output, unbounded, plain, "SegmentedSoftmax"); }),
                  preserved)
            << what;
    // This is the reverse direction. Dropping a bound is refused just like adding one, so the
    // comparison has to be symmetric.
    EXPECT_EQ(thrownText([&] { validateSerializedPreservedPartition(unbounded, bounded, withBound, "SegmentedSoftmax"); }),
              preserved)
        << "an input bound the output lacks";
}

TEST(SegmentedPrimitiveSupport, OnlyHalfBfloatAndSingleValuesAreSupported) {
    for (const DataType accepted : {DataType::FP16, DataType::BF16, DataType::FP32})
        EXPECT_NO_THROW(requireSupportedValueDataType(accepted, "SegmentedBroadcast"));
    // FP64 and both FP8 formats are floating types yet are refused, so the rule is a list of
    // accepted types and not a test for floating point.
    for (const DataType refused : {DataType::FP64, DataType::INT32, DataType::UINT8, DataType::BOOLEAN, DataType::FP8_E4M3,
                                   DataType::FP8_E5M2})
        EXPECT_EQ(thrownText([&] { requireSupportedValueDataType(refused, "SegmentedBroadcast"); }),
                  "SegmentedBroadcast supports only FP16, BF16, and FP32 values; FP64 and non-floating dtypes are "
                  "intentionally unsupported.");
}
