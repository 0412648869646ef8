// Ragged sequence concatenation: the launch checks, and plan-driven forward and backward copies on the
// emulated GPU for both record types and every spans-per-block choice, against a host reference.
#include "Support/DeviceBuffer.h"
#include "Support/DeviceBufferList.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RaggedSequenceConcatenate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::DeviceBuffer;
using VexaTest::DeviceBufferList;
using VexaTest::thrownText;

// Each row of the table reaches its refusal before any pointer is used, so null inputs and outputs
// are enough. The first row breaks two rules at once, zero element bytes and 2-byte offsets; the
// text it expects shows that the geometry check runs before the offset-width check.
TEST(RaggedSequenceConcatenateLaunch, RefusesBadArgumentsInOrder) {
    Stream stream(0);
    // One record in the member order devicePlan also uses: input 0, source begin 0, destination
    // begin 0, length 1.
    const RaggedSequenceCopySpan32 span{0, 0, 0, 1};
    const void *plan = &span;  // never read: every case fails before the launch
    // Forward and backward texts are stored side by side because some checks name the direction
    // and others share one message. The two overflow rows fail at different products: 2^40 * 2^40
    // = 2^80 bytes for one value does not fit 64 bits, while 2^20 * 2^20 = 2^40 does fit and
    // overflows once it is multiplied by the prefix of 2^30 values.
    const struct {
        uint64_t spans, elementBytes, elementsPerValue, offsetBytes, prefix;
        const void *plan;
        const char *forward, *backward;
    } cases[] = {
        {1, 0, 1, 2, 1, plan, "RaggedSequenceConcatenate values must have non-zero element geometry.",
         "RaggedSequenceConcatenate backward values must have non-zero element geometry."},
        {1, 4, 1, 6, 1, plan, "RaggedSequenceConcatenate offsets must use UINT32 or UINT64 storage.",
         "RaggedSequenceConcatenate offsets must use UINT32 or UINT64 storage."},
        {3, 4, 1, 4, 0, nullptr, "RaggedSequenceConcatenate zero active prefix requires an empty copy plan.",
         "RaggedSequenceConcatenate backward zero active prefix requires an empty copy plan."},
        {0, 4, 1, 4, 5, plan, "RaggedSequenceConcatenate non-empty active prefix requires copy spans.",
         "RaggedSequenceConcatenate backward non-empty active prefix requires copy spans."},
        {2, 4, 1, 8, 5, nullptr, "RaggedSequenceConcatenate non-empty active prefix requires copy spans.",
         "RaggedSequenceConcatenate backward non-empty active prefix requires copy spans."},
        {2, 1ull << 40, 1ull << 40, 8, 5, plan, "RaggedSequenceConcatenate value byte width overflow.",
         "RaggedSequenceConcatenate value byte width overflow."},
        {2, 1ull << 20, 1ull << 20, 8, 1ull << 30, plan, "RaggedSequenceConcatenate active byte count overflow.",
         "RaggedSequenceConcatenate active byte count overflow."},
        // An empty plan with nothing active: nothing to do, a null plan is fine.
        {0, 4, 1, 4, 0, nullptr, "<no exception>", "<no exception>"},
    };
    // The pointer table and the output stay null in each call, so the expected texts also show
    // that neither is what gets refused. In the last row the plan is null too and the call must
    // still return normally.
    for (const auto &c : cases) {
        EXPECT_EQ(thrownText([&] {
                      launchRaggedSequenceConcatenate(nullptr, nullptr, c.plan, c.spans, c.elementBytes,
                                                      c.elementsPerValue, c.offsetBytes, c.prefix, stream);
                  }),
                  c.forward);
        EXPECT_EQ(thrownText([&] {
                      launchRaggedSequenceConcatenateBackward(nullptr, nullptr, c.plan, c.spans, c.elementBytes,
                                                              c.elementsPerValue, c.offsetBytes, c.prefix, stream);
                  }),
                  c.backward);
    }
    // The refusals above must leave the caller's current device as it was.
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
    // 0, 3 and 96 are not powers of two; 512 is one but lies above the limit of 256.
    for (uint32_t bad : {0u, 3u, 96u, 512u}) {
        // The other arguments form a valid one-span launch (4-byte element, one per value, 4-byte
        // offsets, prefix 1), which leaves the spans-per-block choice as the sole reason to
        // refuse.
        EXPECT_EQ(thrownText([&] {
                      launchRaggedSequenceConcatenateWithSpansPerCtaForBenchmark(nullptr, nullptr, plan, 1, 4, 1, 4, 1,
                                                                                 bad, stream);
                  }),
                  "RaggedSequenceConcatenate benchmark spans-per-CTA must be a power of two in [1,256].");
        EXPECT_EQ(thrownText([&] {
                      launchRaggedSequenceConcatenateBackwardWithSpansPerCtaForBenchmark(nullptr, nullptr, plan, 1, 4,
                                                                                         1, 4, 1, bad, stream);
                  }),
                  "RaggedSequenceConcatenate backward benchmark spans-per-CTA must be a power of two in [1,256].");
        // The benchmark variants return on an empty plan before looking at their choice.
        EXPECT_EQ(thrownText([&] {
                      launchRaggedSequenceConcatenateWithSpansPerCtaForBenchmark(nullptr, nullptr, nullptr, 0, 4, 1, 4,
                                                                                 0, bad, stream);
                  }),
                  "<no exception>");
    }
}

/// Inputs of one batch with their row offsets (in values), and the plan the layer would build.
class SequenceCase {
   public:
    // Each offsets array needs at least validRows + 1 entries, since row r reads entries r and r +
    // 1. For the shape "three inputs" the plan gets six spans with destinations 0, 2, 3, 6, 11 and
    // 13, which makes 14 active values and an output of 17.
    SequenceCase(uint64_t bytesPerValue, std::vector<std::vector<uint64_t>> rowOffsets, uint64_t validRows)
        : bytesPerValue(bytesPerValue), offsets(std::move(rowOffsets)) {
        // A fixed seed gives the same inputs and gradient on each run, so a failure can be
        // repeated.
        std::mt19937 random(11);
        for (const auto &inputOffsets : offsets) {
            // The size comes from the last offset, so rows past the valid count have bytes too.
            // The 5 extra bytes belong to no row, and the backward must leave them alone.
            std::vector<uint8_t> bytes(inputOffsets.back() * bytesPerValue + 5);
            for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(random());
            inputs.push_back(bytes);
        }
        // Rows are the outer loop: row r of every input is laid down side by side before row r + 1
        // begins. Swapping the loops would join whole inputs instead of rows.
        for (uint64_t row = 0; row < validRows; ++row)
            for (uint32_t input = 0; input < offsets.size(); ++input) {
                const uint64_t begin = offsets[input][row], length = offsets[input][row + 1] - begin;
                // An empty row gets no span. activeValues is read before it grows, so it is the
                // destination of this span, and the spans cover the output from 0 without gaps.
                if (length != 0) plan.push_back({input, begin, activeValues, length});
                activeValues += length;
            }
        outputValues = activeValues + 3;  // room past the active prefix that must stay untouched
        // The gradient also fills the 3 values past the active prefix with random bytes. No span
        // points there, so none of them may turn up in an input gradient.
        outputGradient.resize(outputValues * bytesPerValue);
        for (uint8_t &byte : outputGradient) byte = static_cast<uint8_t>(random());
    }

    // Positions and lengths count values, not bytes; users multiply by bytesPerValue. Spans
    // overlap neither in the output nor within one input, so the backward is a plain copy with
    // nothing to sum.
    struct PlannedSpan {
        uint32_t input;
        uint64_t sourceBegin, destinationBegin, length;
    };

    // Starts from the same 0xEE fill that runForward uploads. The values past the active prefix
    // therefore compare equal only if the launch left them untouched.
    std::vector<uint8_t> expectedOutput() const {
        std::vector<uint8_t> output(outputValues * bytesPerValue, 0xEE);
        for (const PlannedSpan &span : plan)
            for (uint64_t b = 0; b < span.length * bytesPerValue; ++b)
                output[span.destinationBegin * bytesPerValue + b] = inputs[span.input][span.sourceBegin * bytesPerValue + b];
        return output;
    }

    // Runs the spans of one input in reverse, from destination to source. Bytes no span covers
    // stay 0xEE: in "three inputs", input 0 has offsets 0, 2, 5, 5, 9 and three valid rows, so its
    // values 5 to 8 and the 5 tail bytes must survive.
    std::vector<uint8_t> expectedGradient(uint32_t input) const {
        std::vector<uint8_t> gradient(inputs[input].size(), 0xEE);
        for (const PlannedSpan &span : plan)
            if (span.input == input)
                for (uint64_t b = 0; b < span.length * bytesPerValue; ++b)
                    gradient[span.sourceBegin * bytesPerValue + b] = outputGradient[span.destinationBegin * bytesPerValue + b];
        return gradient;
    }

    /// The plan as device records of the width `offsetBytes` selects.
    std::unique_ptr<DeviceBuffer<uint8_t>> devicePlan(uint64_t offsetBytes) const {
        std::vector<uint8_t> bytes;
        // Appends the object bytes of a record, so the records lie back to back at sizeof(record)
        // apart, as in an array of that record type.
        auto append = [&](const auto &record) {
            const auto *raw = reinterpret_cast<const uint8_t *>(&record);
            bytes.insert(bytes.end(), raw, raw + sizeof(record));
        };
        for (const PlannedSpan &span : plan) {
            // A width of 4 selects the 32-bit record and anything else the 64-bit one. The
            // narrowing casts lose nothing here because the offsets of the test shapes are small.
            // The 64-bit record has one more member after the input, set to 0.
            if (offsetBytes == 4)
                append(RaggedSequenceCopySpan32{span.input, static_cast<uint32_t>(span.sourceBegin),
                                                static_cast<uint32_t>(span.destinationBegin),
                                                static_cast<uint32_t>(span.length)});
            else
                append(RaggedSequenceCopySpan64{span.input, 0, span.sourceBegin, span.destinationBegin, span.length});
        }
        // The caller must keep the returned buffer until the stream has been synchronized, because
        // the launch is given its raw pointer.
        return std::make_unique<DeviceBuffer<uint8_t>>(bytes);
    }

    // A spansPerCta of 0 means the launch picks the number itself. It has to go through the
    // ordinary entry point, since the benchmark one refuses 0. Both get bytesPerValue as the
    // element size with one element per value.
    std::vector<uint8_t> runForward(uint64_t offsetBytes, uint32_t spansPerCta) const {
        Stream stream(0);
        const auto deviceSpans = devicePlan(offsetBytes);
        const DeviceBufferList<const void *> devicePointers(inputs);
        DeviceBuffer<uint8_t> output(std::vector<uint8_t>(outputValues * bytesPerValue, 0xEE));
        if (spansPerCta == 0)
            launchRaggedSequenceConcatenate(output.get(), devicePointers.pointers(), deviceSpans->get(), plan.size(),
                                            bytesPerValue, 1, offsetBytes, activeValues, stream);
        else
            launchRaggedSequenceConcatenateWithSpansPerCtaForBenchmark(output.get(), devicePointers.pointers(),
                                                                       deviceSpans->get(), plan.size(), bytesPerValue, 1,
                                                                       offsetBytes, activeValues, spansPerCta, stream);
        // Wait for the copies queued on the stream; the guard check and the read below look at
        // their result.
        stream.synchronize();
        EXPECT_TRUE(output.guardIntact());
        return output.read();
    }

    // Uploads the output gradient, launches along the same plan and returns one buffer per input.
    // The plan keeps the spans of the `skipped` input, so it is the launch that has to pass over
    // them.
    std::vector<std::vector<uint8_t>> runBackward(uint64_t offsetBytes, uint32_t spansPerCta, uint32_t skipped) const {
        Stream stream(0);
        const auto deviceSpans = devicePlan(offsetBytes);
        DeviceBuffer<uint8_t> gradientOfOutput(outputGradient);
        std::vector<std::vector<uint8_t>> cleared;
        // Filled with 0xEE rather than zeros, so that a backward which cleared positions outside
        // the plan would be noticed.
        for (const auto &bytes : inputs) cleared.emplace_back(bytes.size(), 0xEE);
        const DeviceBufferList<void *> devicePointers(cleared, skipped);
        if (spansPerCta == 0)
            launchRaggedSequenceConcatenateBackward(devicePointers.pointers(), gradientOfOutput.get(), deviceSpans->get(),
                                                    plan.size(), bytesPerValue, 1, offsetBytes, activeValues, stream);
        else
            launchRaggedSequenceConcatenateBackwardWithSpansPerCtaForBenchmark(
                devicePointers.pointers(), gradientOfOutput.get(), deviceSpans->get(), plan.size(), bytesPerValue, 1,
                offsetBytes, activeValues, spansPerCta, stream);
        stream.synchronize();
        std::vector<std::vector<uint8_t>> result;
        // The skipped input is read back as well, which keeps result[i] matched to input i and
        // lets the test see that its buffer did not change.
        for (size_t input = 0; input < devicePointers.size(); ++input) {
            EXPECT_TRUE(devicePointers.buffer(input).guardIntact());
            result.push_back(devicePointers.buffer(input).read());
        }
        return result;
    }

    uint64_t bytesPerValue;
    std::vector<std::vector<uint64_t>> offsets;
    std::vector<std::vector<uint8_t>> inputs;
    // Ordered by destination, from 0 up to activeValues.
    std::vector<PlannedSpan> plan;
    std::vector<uint8_t> outputGradient;
    // Both count values. The constructor needs activeValues to start at 0, because it serves as
    // the running destination while the plan is built; afterwards it is the active prefix passed
    // to the launches.
    uint64_t activeValues = 0, outputValues = 0;
};

// Running sum with a leading 0, one entry longer than the lengths: {2, 3, 0, 4} gives {0, 2, 5, 5,
// 9}. An empty row shows as two equal neighbours.
std::vector<uint64_t> offsetsOfLengths(const std::vector<uint64_t> &lengths) {
    std::vector<uint64_t> offsets{0};
    for (uint64_t length : lengths) offsets.push_back(offsets.back() + length);
    return offsets;
}

// lengths is indexed by input, then by row. validRows may be smaller than the number of rows, and
// the rows beyond it are stored in the inputs but stay out of the plan.
struct SequenceShape {
    const char *name;
    uint64_t bytesPerValue;
    std::vector<std::vector<uint64_t>> lengths;
    uint64_t validRows;
};

std::vector<SequenceShape> sequenceShapes() {
    // manyA cycles through lengths 0 to 3 and has 225 non-empty rows; manyB cycles through 0 to 2
    // and has 200. Used as A, B, A they give 650 spans, more than the largest choice of 256 per
    // block.
    std::vector<uint64_t> manyA, manyB;
    for (int row = 0; row < 300; ++row) {
        manyA.push_back(row % 4);
        manyB.push_back((row * 7) % 3);
    }
    return {
        // Three inputs, one row past the valid count, empty rows: 4-byte values.
        {"three inputs", 4, {{2, 3, 0, 4}, {1, 0, 2, 2}, {0, 5, 1, 1}}, 3},
        // Three-byte values: odd addresses, byte copies.
        {"odd values", 3, {{1, 2, 3}, {2, 1, 1}, {4, 0, 2}}, 3},
        // 37-byte values give spans with 32-byte packets and odd tails.
        {"37-byte values", 37, {{1, 2}, {3, 1}, {1, 1}}, 2},
        // Enough spans that the rule packs many into a block.
        {"many short spans", 2, {manyA, manyB, manyA}, 300},
    };
}

// The expected bytes are computed once per shape, since neither the offset width nor the spans per
// block may change the result.
TEST(RaggedSequenceConcatenateCopy, ForwardFollowsThePlan) {
    for (const SequenceShape &shape : sequenceShapes()) {
        SCOPED_TRACE(shape.name);
        std::vector<std::vector<uint64_t>> offsets;
        for (const auto &lengths : shape.lengths) offsets.push_back(offsetsOfLengths(lengths));
        const SequenceCase c(shape.bytesPerValue, offsets, shape.validRows);
        const std::vector<uint8_t> expected = c.expectedOutput();
        // The list holds 0 for the launch's own rule and every power of two the benchmark entry
        // accepts.
        for (uint64_t offsetBytes : {4ull, 8ull})
            for (uint32_t spansPerCta : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u}) {
                SCOPED_TRACE(testing::Message() << offsetBytes << "-byte offsets, spans per block " << spansPerCta);
                EXPECT_EQ(c.runForward(offsetBytes, spansPerCta), expected);
            }
    }
}

TEST(RaggedSequenceConcatenateCopy, BackwardWritesOnlyWantedGradientsAlongThePlan) {
    for (const SequenceShape &shape : sequenceShapes()) {
        SCOPED_TRACE(shape.name);
        std::vector<std::vector<uint64_t>> offsets;
        for (const auto &lengths : shape.lengths) offsets.push_back(offsetsOfLengths(lengths));
        const SequenceCase c(shape.bytesPerValue, offsets, shape.validRows);
        for (uint64_t offsetBytes : {4ull, 8ull})
            for (uint32_t spansPerCta : {0u, 1u, 16u, 256u}) {
                SCOPED_TRACE(testing::Message() << offsetBytes << "-byte offsets, spans per block " << spansPerCta);
                // Input 1 has at least one non-empty valid row in each shape, so the plan does ask
                // for writes that must not happen.
                const auto gradients = c.runBackward(offsetBytes, spansPerCta, /*skipped=*/1);
                // The skipped input must still hold its 0xEE fill; the other inputs must match the
                // host copy, including the bytes outside the plan.
                for (uint32_t input = 0; input < gradients.size(); ++input)
                    EXPECT_EQ(gradients[input], input == 1 ? std::vector<uint8_t>(gradients[input].size(), 0xEE)
                                                           : c.expectedGradient(input))
                        << "input " << input;
            }
    }
}

}  // namespace
