// The ragged loss shaper wired by hand: per-row sums over packed values with empty rows, the batch
// mean over the valid rows, trailing value elements, and the refusals of its inputs and arrivals.
#include "DeepLearning/Implementation/Layers/Loss/RaggedLossShaper.h"

#include "LossTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

using Type = RaggedLossShaper::OutputLossType;

/// values head (type 0) and offsets head (type 1, on a stream of its own) -> shaper -> reader.
struct RaggedShaperChain {
    CallLog log;
    Stream valuesStream{0}, offsetsStream{0};
    ProbeLayer valuesHead{"values", log}, offsetsHead{"offsets", log}, reader{"reader", log};
    RaggedLossShaper shaper;

    // The shaper's capacity is the first dimension of `values`, so padding slots count towards it,
    // and trailing dimensions do not.
    RaggedShaperChain(Type type, uint64_t rows, Tensor values, Tensor offsets)
        : shaper(type, rows, values.getDimensions().front()) {
        valuesHead.makeSource(values, valuesStream);
        offsetsHead.makeSource(offsets, offsetsStream);
        valuesHead.connectToNextLayer(&shaper, 0, RaggedLossShaper::valuesConnectionType);
        offsetsHead.connectToNextLayer(&shaper, 0, RaggedLossShaper::offsetsConnectionType);
        shaper.connectToNextLayer(&reader);
        // Both sources are compiled and initialised before the shaper they feed, and the reader
        // comes last.
        for (Layer *layer : {(Layer *)&valuesHead, (Layer *)&offsetsHead, (Layer *)&shaper, (Layer *)&reader}) {
            layer->compile();
            layer->initialize();
        }
    }
    // The values arrive before the offsets, both with the same count, since the shaper refuses
    // inputs that disagree on it. A count of 0 means the full batch.
    void send(uint32_t validRows) {
        valuesHead.forward(std::nullopt, false, validRows);
        offsetsHead.forward(std::nullopt, false, validRows);
    }
    std::vector<float> output() { return downloadAsFloat(shaper.getFeatureOutput().value()); }
};

// The literals are written as floats for both widths; the 64-bit case converts them to integers on
// the host before the upload.
Tensor offsets(DataType type, const std::vector<float> &values) {
    if (type == DataType::UINT64)
        return deviceTensor<uint64_t>(type, {values.size()}, std::vector<uint64_t>(values.begin(), values.end()));
    return uploadAs(type, {values.size()}, values);
}

}  // namespace

// Rows of lengths 2, 0, 3 over the values 1..5 (in the capacity of 6): per example 3, 0, 12; the
// batch mean over three valid rows 5; over the first two rows 3 / 2 with the offsets of a batch
// whose last row is empty. Both offset types, both loss types.
TEST(RaggedLossShaper, PerExampleSumsAndBatchMeanOverValidRows) {
    for (const DataType valuesType : {DataType::FP32, DataType::FP16}) {
        for (const DataType offsetsType : {DataType::UINT32, DataType::UINT64}) {
            SCOPED_TRACE(std::to_string(int(valuesType)) + "/" + std::to_string(int(offsetsType)));
            // The sixth slot lies past the last offset, 5, and holds 100, so a sum that ran on to
            // the capacity would miss the expected values by far.
            const Tensor values = uploadAs(valuesType, {6}, {1, 2, 3, 4, 5, 100});
            RaggedShaperChain perExample(Type::PER_EXAMPLE, 3, values, offsets(offsetsType, {0, 2, 2, 5}));
            perExample.send(0);
            expectNear(perExample.output(), {3, 0, 12}, 1e-3, "per example");
            // The three row sums 3, 0 and 12 give 15 / 3 = 5. The empty row adds nothing to the
            // sum but still counts in the divisor.
            RaggedShaperChain batch(Type::BATCH, 3, values, offsets(offsetsType, {0, 2, 2, 5}));
            batch.send(3);
            expectNear(batch.output(), {5}, 1e-3, "batch");
            // These offsets make rows of lengths 2, 1 and 0 with sums 3, 3 and 0. With two valid
            // rows the mean is (3 + 3) / 2 = 3; dividing by the full batch of three would give 2.
            RaggedShaperChain partial(Type::BATCH, 3, values, offsets(offsetsType, {0, 2, 3, 3}));
            partial.send(2);
            expectNear(partial.output(), {3}, 1e-3, "batch of two rows");
        }
    }
}

TEST(RaggedLossShaper, TrailingElementsAreSummedIntoTheRowAndRawAliasesItsInput) {
    // Offsets count values, not elements: with two elements per value, {0, 1, 3} gives row 0 the
    // elements 1 and 2, sum 3, and row 1 the elements 3 to 6, sum 18.
    const Tensor values = uploadAs(DataType::FP32, {3, 2}, {1, 2, 3, 4, 5, 6});
    RaggedShaperChain perExample(Type::PER_EXAMPLE, 2, values, offsets(DataType::UINT32, {0, 1, 3}));
    EXPECT_EQ(perExample.shaper.elementsPerValue(), 2u);
    perExample.send(0);
    expectNear(perExample.output(), {3, 18}, 1e-6, "per example");

    // RAW does no shaping, so the output is the input tensor itself. The first check holds before
    // anything is sent, and the second shows that the reader receives that same tensor.
    RaggedShaperChain raw(Type::RAW, 2, values, offsets(DataType::UINT32, {0, 1, 3}));
    EXPECT_EQ(raw.shaper.getFeatureOutput(), values);
    raw.send(0);
    EXPECT_EQ(raw.reader.getFeatureInput(), values);
}

TEST(RaggedLossShaper, Refusals) {
    EXPECT_EQ(thrownText([] { RaggedLossShaper(Type::PER_OUTPUT, 2, 4); }),
              "RaggedLossShaper does not support PER_OUTPUT for unequal ragged rows.");
    EXPECT_EQ(thrownText([] { RaggedLossShaper(Type::BATCH, 0, 4); }),
              "RaggedLossShaper logical batch size must fit in uint32_t and be non-zero.");
    // 2^32 is the first size past the 32-bit range; cut to 32 bits it would turn into 0.
    EXPECT_EQ(thrownText([] { RaggedLossShaper(Type::BATCH, uint64_t(1) << 32, 4); }),
              "RaggedLossShaper logical batch size must fit in uint32_t and be non-zero.");
    EXPECT_EQ(thrownText([] { RaggedLossShaper(Type::BATCH, 2, 0); }), "RaggedLossShaper max_total_values must be non-zero.");

    CallLog log;
    ProbeLayer head("head", log);
    // A batch of three rows needs four offsets, so the tensors below fail by length, by dtype and
    // by connection type in turn.
    RaggedLossShaper shaper(Type::BATCH, 3, 6);
    EXPECT_EQ(thrownText([&] { shaper.connectToPreviousLayer(&head, offsets(DataType::UINT32, {0, 1, 2}), Stream(0), false, 1); }),
              "RaggedLossShaper offsets must have canonical shape [batch_size + 1].");
    EXPECT_EQ(thrownText([&] { shaper.connectToPreviousLayer(&head, uploadAs(DataType::FP32, {4}, {0, 1, 2, 3}), Stream(0), false, 1); }),
              "RaggedLossShaper offsets dtype must be UINT32 or UINT64.");
    EXPECT_EQ(thrownText([&] { shaper.connectToPreviousLayer(&head, offsets(DataType::UINT32, {0, 1, 2, 3}), Stream(0), false, 2); }),
              "RaggedLossShaper input connection type is out of range.");
    // Zero resolves to the whole batch of three, while a count above the batch size is refused and
    // not clamped.
    EXPECT_EQ(shaper.resolveValidExampleCount(0), 3u);
    EXPECT_EQ(thrownText([&] { shaper.resolveValidExampleCount(4); }),
              "RaggedLossShaper valid example count exceeds the logical row batch size.");

    RaggedShaperChain chain(Type::PER_EXAMPLE, 3, uploadAs(DataType::FP32, {6}, {1, 2, 3, 4, 5, 6}),
                            offsets(DataType::UINT32, {0, 2, 2, 5}));
    // Sending the values alone leaves the batch half open with a count of 3. The next two refusals
    // depend on that state: a second arrival of the values, then offsets that claim 2 rows.
    chain.valuesHead.forward(std::nullopt, false, 3);
    EXPECT_EQ(thrownText([&] { chain.valuesHead.forward(std::nullopt, false, 3); }),
              "RaggedLossShaper raw loss values arrived twice in one batch.");
    EXPECT_EQ(thrownText([&] { chain.offsetsHead.forward(std::nullopt, false, 2); }),
              "RaggedLossShaper inputs disagreed on valid logical example count.");
    // The contents equal those of the connected values, but it is a separately uploaded tensor. An
    // arrival is matched by the tensor it comes in, not by its numbers.
    EXPECT_EQ(thrownText([&] { chain.shaper.forward(uploadAs(DataType::FP32, {6}, {1, 2, 3, 4, 5, 6}), false, 3); }),
              "RaggedLossShaper received an unconnected input tensor.");
}
