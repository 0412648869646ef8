// Dense concatenate and split: the span table, the spans-per-block rule, both directions against a
// host reference for every group size (packet widths and tails from misaligned buffers, empty
// arrays, grid-stride passes), the argument checks and the device the launch runs on.
#include "CopyKernelsTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Misc/ConcatenateSpanCopy.h"

#include <VexaEmulation/TestHooks.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace CopyKernelsTest;
using VexaImplementation::Stream;
using VexaTest::thrownText;

namespace {

// Checks dense concatenate and split, from the host-side arithmetic up to launches on the device.
// The first two tests call the geometry builder and the block-count rules alone. The fixture tests
// build a DenseLayout, which turns extents into span records and allocates guarded device buffers
// to match, then launch on the fixture's stream and compare against known contents or the same
// copy done in host loops. Launches are queued, so buffers are read back only after
// stream.synchronize(). The closing tests cover argument checks, the current device and a pending
// runtime error.
TEST(ConcatenateSpanGeometry, RecordsAndOverflows) {
    struct Case {
        const char *name;
        unsigned long elementBytes, inner;
        std::vector<unsigned long> extents;
        // One record per array, in order. Left empty in the failing cases, where no table comes
        // back to compare.
        std::vector<ConcatenateSpanGeometry> expected;
        // Null marks a case that must succeed; otherwise the exact exception text.
        const char *error;
    };
    // The three overflow cases each get past the earlier checks. 2^63 x 2 elements is 2^64 and
    // fails at once; 2^62 x 2 is 2^63 elements, which fits, but 4 bytes each gives 2^65; two spans
    // of 2^63 bytes fit one by one, but their sum is 2^64.
    const unsigned long two63 = 1ul << 63;
    // A span is elementBytes x inner x extent, and packedOffset is the sum of the spans before it.
    // The first case has spans of 2 x 4 x 2 = 16, 0 and 2 x 4 x 3 = 24 bytes, so the offsets are
    // 0, 16 and 16: an empty array shares its offset with the next one.
    const Case cases[] = {
        {"mixed with an empty array", 2, 4, {2, 0, 3}, {{16, 0}, {0, 16}, {24, 16}}, nullptr},
        {"one array", 8, 1, {5}, {{40, 0}}, nullptr},
        {"all empty", 4, 3, {0, 0}, {{0, 0}, {0, 0}}, nullptr},
        {"empty extent never overflows", ~0ul, ~0ul, {0}, {{0, 0}}, nullptr},
        {"zero element size wins", 0, 1, {}, {}, "Dense concatenate requires non-zero static span geometry."},
        {"zero inner count", 4, 0, {1}, {}, "Dense concatenate requires non-zero static span geometry."},
        {"no arrays", 4, 1, {}, {}, "Dense concatenate requires at least one array."},
        {"element count", 1, 2, {two63}, {}, "Dense concatenate span element count overflow."},
        {"byte count", 4, 2, {1ul << 62}, {}, "Dense concatenate span byte count overflow."},
        {"packed slice", 1, 1, {two63, two63}, {}, "Dense concatenate packed slice byte count overflow."},
    };
    for (const Case &c : cases) {
        if (c.error != nullptr) {
            EXPECT_EQ(thrownText([&] { buildConcatenateSpanGeometry(c.elementBytes, c.inner, c.extents); }), c.error)
                << c.name;
            continue;
        }
        const std::vector<ConcatenateSpanGeometry> geometry = buildConcatenateSpanGeometry(c.elementBytes, c.inner, c.extents);
        // Must be an ASSERT: the loop below indexes both vectors by the size of the first.
        ASSERT_EQ(geometry.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < geometry.size(); ++i) {
            EXPECT_EQ(geometry[i].spanBytes, c.expected[i].spanBytes) << c.name << " record " << i;
            EXPECT_EQ(geometry[i].packedOffset, c.expected[i].packedOffset) << c.name << " record " << i;
        }
    }
}

TEST(ConcatenateSpanGeometry, SpansPerBlockAndGrid) {
    struct Case {
        unsigned long outer;
        unsigned int arrays;
        unsigned long packedSliceBytes;
        // Expected results of chooseSpansPerCta and gridBlocksFor, in that order.
        unsigned int spansPerCta, grid;
    };
    // The grid is the span count divided by spans per block, rounded up and capped at 65535.
    // 100000 x 2 spans at 256 per block give 781.25, hence 782 blocks; at 1 per block the 200000
    // spans hit the cap. The last case has 2^32 spans, so a count held in 32 bits would wrap to 0.
    const Case cases[] = {
        {1000, 1, 64, 1, 1000},      {1, 1024, 4096, 2, 512},     {1000, 3, 1800, 2, 1500},
        {5000, 1, 100, 8, 625},      {40000, 1, 300, 16, 2500},   {100000, 2, 128, 256, 782},
        {100000, 2, 40000, 1, 65535}, {100, 3, 30, 1, 300},       {1000, 4, 256, 4, 1000},
        {2000, 8, 800, 16, 1000},    {2000, 8, 4800, 2, 8000},    {100000, 2, 96, 256, 782},
        {1, 3, 10, 1, 3},            {1ul << 31, 2, 4096, 16, 65535},
    };
    for (const Case &c : cases) {
        // The product is taken in unsigned long, because outer is one; the last case needs more
        // than 32 bits.
        const unsigned long spans = c.outer * c.arrays;
        const unsigned int chosen = VexaConcatenateSpanCopy::chooseSpansPerCta(c.packedSliceBytes, c.arrays, spans);
        EXPECT_EQ(chosen, c.spansPerCta) << c.outer << " x " << c.arrays << ", " << c.packedSliceBytes << " bytes";
        // Fed with the chosen value rather than the expected one, so a wrong choice usually shows
        // up as a wrong grid too.
        EXPECT_EQ(VexaConcatenateSpanCopy::gridBlocksFor(spans, chosen), c.grid) << c.outer << " x " << c.arrays;
    }
    // No spans still give a grid of one block, and 5 spans at 4 per block round up to 2.
    EXPECT_EQ(VexaConcatenateSpanCopy::gridBlocksFor(0, 4), 1u);
    EXPECT_EQ(VexaConcatenateSpanCopy::gridBlocksFor(5, 4), 2u);
}

/// Arrays and a packed buffer laid out by one span table, with host copies of what each holds.
struct DenseLayout {
    // Host copy of the span table. It is declared first because the constructor body derives the
    // buffer sizes from it.
    std::vector<ConcatenateSpanGeometry> geometry;
    unsigned long outer = 0, packedSliceBytes = 0;
    std::vector<std::unique_ptr<GuardedBytes>> arrays;  // null for an array without bytes
    std::unique_ptr<GuardedBytes> packed;
    // Device table of the arrays' device addresses, with null entries for arrays without bytes.
    std::unique_ptr<DeviceVector<void *>> arrayPointers;
    std::unique_ptr<DeviceVector<ConcatenateSpanGeometry>> deviceGeometry;

    // arrayOffsets is indexed by array number, so it needs a slot for an empty array too, although
    // that slot is not read. The offsets shift each buffer's start and so set the alignment the
    // copy meets.
    DenseLayout(unsigned long elementBytes, unsigned long inner, const std::vector<unsigned long> &extents,
                unsigned long outerSlices, const std::vector<size_t> &arrayOffsets, size_t packedOffset)
        : geometry(buildConcatenateSpanGeometry(elementBytes, inner, extents)), outer(outerSlices) {
        // The last record ends the slice, so its offset plus its span is the full slice size, even
        // if the last array is empty. back() is valid because the geometry builder throws when
        // there are no arrays.
        packedSliceBytes = geometry.back().packedOffset + geometry.back().spanBytes;
        std::vector<void *> pointers;
        for (size_t i = 0; i < geometry.size(); ++i) {
            // An array without bytes gets no buffer but keeps its place in both lists, so index i
            // means the same array in geometry, arrays and pointers.
            if (geometry[i].spanBytes == 0) {
                arrays.emplace_back();
                pointers.push_back(nullptr);
                continue;
            }
            // An array stores its spans back to back, one per outer slice, with no gaps between
            // them.
            arrays.push_back(std::make_unique<GuardedBytes>(outer * geometry[i].spanBytes, arrayOffsets[i]));
            pointers.push_back(arrays.back()->data());
        }
        packed = std::make_unique<GuardedBytes>(outer * packedSliceBytes, packedOffset);
        arrayPointers = std::make_unique<DeviceVector<void *>>(pointers);
        deviceGeometry = std::make_unique<DeviceVector<ConcatenateSpanGeometry>>(geometry);
    }
    unsigned int arrayCount() const { return static_cast<unsigned int>(geometry.size()); }
};

class DenseSpanCopy : public ::testing::Test {
   protected:
    // Selects device 0 before the test body allocates anything, so the layouts built there and the
    // stream start from the same device.
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        stream = Stream(0);
    }
    /// Concatenates (or splits) with `spansPerCta` (0: the launcher's choice) and compares every
    /// byte of every buffer with the host reference; bytes outside the spans keep their old value.
    void expectCopyMatchesReference(DenseLayout &layout, bool concat, unsigned int spansPerCta, const std::string &name) {
        std::vector<std::vector<unsigned char>> arrayBytes(layout.arrayCount());
        for (unsigned int i = 0; i < layout.arrayCount(); ++i)
            if (layout.arrays[i]) {
                // Seeds differ between arrays and between directions. A layout reused for split
                // after concatenate therefore starts from other bytes, and a launch that copied
                // nothing could not pass on leftovers of the previous run.
                arrayBytes[i] = patternBytes(layout.arrays[i]->size(), 7 * i + (concat ? 1 : 2));
                layout.arrays[i]->upload(arrayBytes[i].data());
            }
        // The destination is filled with a pattern as well, so bytes that the launch fails to
        // write stay visible in the comparison.
        std::vector<unsigned char> packedBytes = patternBytes(layout.packed->size(), concat ? 3 : 4);
        layout.packed->upload(packedBytes.data());
        void **arrays = layout.arrayPointers->data();
        const ConcatenateSpanGeometry *geometry = layout.deviceGeometry->data();
        if (concat && spansPerCta == 0)
            launchConcatenate(layout.packed->data(), arrays, layout.outer, layout.arrayCount(), layout.packedSliceBytes,
                              geometry, stream);
        else if (concat)
            launchConcatenateWithSpansPerCtaForBenchmark(layout.packed->data(), arrays, layout.outer, layout.arrayCount(),
                                                         layout.packedSliceBytes, geometry, spansPerCta, stream);
        else if (spansPerCta == 0)
            launchSplit(arrays, layout.packed->data(), layout.outer, layout.arrayCount(), layout.packedSliceBytes,
                        geometry, stream);
        else
            launchSplitWithSpansPerCtaForBenchmark(arrays, layout.packed->data(), layout.outer, layout.arrayCount(),
                                                   layout.packedSliceBytes, geometry, spansPerCta, stream);
        // The launch is asynchronous; without this wait the downloads below could read buffers
        // that are still being written.
        stream.synchronize();
        // The reference moves the same spans on the host.
        for (unsigned long r = 0; r < layout.outer; ++r)
            for (unsigned int i = 0; i < layout.arrayCount(); ++i) {
                // A zero span skips the byte loop, so the empty arrayBytes entry of an array
                // without a buffer is not indexed.
                const ConcatenateSpanGeometry &g = layout.geometry[i];
                for (unsigned long b = 0; b < g.spanBytes; ++b) {
                    // Packed slices repeat every packedSliceBytes, while each array advances by
                    // its own span. With spans of 16, 0 and 24 bytes, slice 1 of the third array
                    // starts at packed byte 40 + 16 = 56 and at array byte 24.
                    unsigned char &packedByte = packedBytes[r * layout.packedSliceBytes + g.packedOffset + b];
                    unsigned char &arrayByte = arrayBytes[i][r * g.spanBytes + b];
                    (concat ? packedByte : arrayByte) = concat ? arrayByte : packedByte;
                }
            }
        // Both sides are compared in either direction: the destination must match the reference,
        // and the source must come through unchanged.
        EXPECT_EQ(layout.packed->download(), packedBytes) << name;
        EXPECT_TRUE(layout.packed->guardsIntact()) << name;
        for (unsigned int i = 0; i < layout.arrayCount(); ++i)
            if (layout.arrays[i]) {
                EXPECT_EQ(layout.arrays[i]->download(), arrayBytes[i]) << name << " array " << i;
                EXPECT_TRUE(layout.arrays[i]->guardsIntact()) << name << " array " << i;
            }
    }
    Stream stream;
};

TEST_F(DenseSpanCopy, BothDirectionsAtEveryGroupSize) {
    // A layout to run in both directions; arrayOffsets and packedOffset are the misalignments
    // handed to DenseLayout.
    struct Case {
        const char *name;
        unsigned long elementBytes, inner;
        std::vector<unsigned long> extents;
        unsigned long outer;
        std::vector<size_t> arrayOffsets;
        size_t packedOffset;
    };
    const Case cases[] = {
        // Spans of 16, 0 and 24 bytes: the packed side of the third starts 16 bytes in.
        {"fp16 with an empty array", 2, 4, {2, 0, 3}, 37, {0, 0, 0}, 0},
        // A 3-byte span on 32-byte aligned buffers: no whole packet, all tail.
        {"3-byte span", 1, 3, {1}, 1, {0}, 0},
        // Odd and 8-but-not-16 aligned buffers with long spans: byte loops, 8-byte packets and tails.
        {"misaligned long spans", 1, 1, {1000, 77, 33}, 9, {1, 16, 8}, 8},
        {"odd packed buffer", 4, 5, {3, 1}, 300, {0, 4}, 3},
    };
    for (const Case &c : cases)
        for (bool concat : {true, false})
            for (unsigned int spansPerCta : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u}) {
                DenseLayout layout(c.elementBytes, c.inner, c.extents, c.outer, c.arrayOffsets, c.packedOffset);
                expectCopyMatchesReference(layout, concat, spansPerCta,
                                           std::string(c.name) + (concat ? " concat" : " split") + " spans per block " +
                                               std::to_string(spansPerCta));
            }
}

// With 70000 spans and 65535 blocks, 4465 spans are left after the first pass. A kernel that did
// not step on by the grid size would leave these unwritten, and the byte comparison would catch
// it.
TEST_F(DenseSpanCopy, MoreSpansThanTheGridCoversLoopOverTheRest) {
    // 70000 one-byte spans at one span per block: 65535 blocks, some of which take a second pass.
    DenseLayout layout(1, 1, {1}, 70000, {0}, 0);
    for (bool concat : {true, false})
        expectCopyMatchesReference(layout, concat, 1, concat ? "concat" : "split");
    // Here 80000 spans at two per block need 40000 blocks, which is below the cap. Spans of 2 and
    // 4 bytes alternate, so a block handles both arrays of a slice.
    DenseLayout wide(2, 1, {1, 2}, 40000, {0, 2}, 0);
    expectCopyMatchesReference(wide, true, 2, "two arrays, two spans per block");
}

// Checks the two launchers against each other instead of the host reference. The spans are 60, 12,
// 0 and 24 bytes, so the empty array sits between two filled ones and shares offset 72 with the
// last.
TEST_F(DenseSpanCopy, SplitGivesBackWhatConcatenatePacked) {
    DenseLayout layout(4, 3, {5, 1, 0, 2}, 50, {0, 4, 0, 12}, 0);
    std::vector<std::vector<unsigned char>> originals;
    for (unsigned int i = 0; i < layout.arrayCount(); ++i) {
        // An empty entry stands in for the array without a buffer, which keeps originals aligned
        // with the array index.
        originals.push_back(layout.arrays[i] ? patternBytes(layout.arrays[i]->size(), i + 11) : std::vector<unsigned char>{});
        if (layout.arrays[i])
            layout.arrays[i]->upload(originals.back().data());
    }
    launchConcatenate(layout.packed->data(), layout.arrayPointers->data(), layout.outer, layout.arrayCount(),
                      layout.packedSliceBytes, layout.deviceGeometry->data(), stream);
    // Clears the arrays so that split has to restore them. The memset goes through the same
    // stream, so it runs after concatenate has read the arrays and before split writes them, with
    // no wait in between.
    for (unsigned int i = 0; i < layout.arrayCount(); ++i)
        if (layout.arrays[i])
            ASSERT_EQ(cudaMemsetAsync(layout.arrays[i]->data(), 0, layout.arrays[i]->size(), stream.getStream()), cudaSuccess);
    launchSplit(layout.arrayPointers->data(), layout.packed->data(), layout.outer, layout.arrayCount(),
                layout.packedSliceBytes, layout.deviceGeometry->data(), stream);
    stream.synchronize();
    for (unsigned int i = 0; i < layout.arrayCount(); ++i)
        if (layout.arrays[i])
            EXPECT_EQ(layout.arrays[i]->download(), originals[i]) << "array " << i;
}

// Each case breaks one or more rules, and the message shows which check runs first: array count,
// slice size, geometry pointer, then for the benchmark launchers spans per block, and last the
// span count.
TEST_F(DenseSpanCopy, ArgumentChecksInOrder) {
    // One array with one 8-byte span, matching the 8-byte slice size in the table, so the accepted
    // cases can really be launched.
    DenseLayout layout(4, 1, {2}, 1, {0}, 0);
    void *packed = layout.packed->data();
    void **arrays = layout.arrayPointers->data();
    const ConcatenateSpanGeometry *geometry = layout.deviceGeometry->data();
    const char *noArrays = "Dense concatenate requires at least one array.";
    const char *noSlice = "Dense concatenate requires a non-zero packed slice size.";
    const char *noGeometry = "Dense concatenate span geometry is null.";
    const char *overflow = "Dense concatenate span count overflow.";
    const char *badSpans = "Dense concatenate benchmark spans-per-CTA must be a power of two in [1,256].";
    struct Case {
        const char *name;
        unsigned long outer;
        unsigned int arrayCount;
        unsigned long packedSliceBytes;
        const ConcatenateSpanGeometry *geometry;
        unsigned int spansPerCta;  // for the benchmark launchers
        const char *message;       // for both kinds; null: accepted
        const char *benchmarkMessage;
    };
    // 2^62 slices x 4 arrays is 2^64 spans, one more than 64 bits can hold. Of the refused group
    // sizes, 3 lies in the range but is no power of two, 512 is a power of two but too large, and
    // 257 is neither.
    const Case cases[] = {
        {"no arrays, null geometry", 1, 0, 8, nullptr, 1, noArrays, noArrays},
        {"no slice, null geometry", 1, 1, 0, nullptr, 1, noSlice, noSlice},
        {"null geometry before spans per block", 1, 1, 8, nullptr, 3, noGeometry, noGeometry},
        {"overflow", 1ul << 62, 4, 8, geometry, 1, overflow, overflow},
        {"bad spans per block before overflow", 1ul << 62, 4, 8, geometry, 3, overflow, badSpans},
        {"0 spans per block", 1, 1, 8, geometry, 0, nullptr, badSpans},
        {"257 spans per block", 1, 1, 8, geometry, 257, nullptr, badSpans},
        {"512 spans per block", 1, 1, 8, geometry, 512, nullptr, badSpans},
    };
    // A null message means the call must be accepted, for which thrownText yields "<no
    // exception>".
    const auto expectText = [](const std::string &text, const char *message, const std::string &name) {
        if (message == nullptr)
            EXPECT_EQ(text, "<no exception>") << name;
        else
            EXPECT_EQ(text, message) << name;
    };
    for (const Case &c : cases) {
        expectText(thrownText([&] { launchConcatenate(packed, arrays, c.outer, c.arrayCount, c.packedSliceBytes, c.geometry, stream); }),
                   c.message, std::string(c.name) + " concatenate");
        expectText(thrownText([&] { launchSplit(arrays, packed, c.outer, c.arrayCount, c.packedSliceBytes, c.geometry, stream); }),
                   c.message, std::string(c.name) + " split");
        expectText(thrownText([&] {
                       launchConcatenateWithSpansPerCtaForBenchmark(packed, arrays, c.outer, c.arrayCount,
                                                                    c.packedSliceBytes, c.geometry, c.spansPerCta, stream);
                   }),
                   c.benchmarkMessage, std::string(c.name) + " concatenate benchmark");
        expectText(thrownText([&] {
                       launchSplitWithSpansPerCtaForBenchmark(arrays, packed, c.outer, c.arrayCount, c.packedSliceBytes,
                                                              c.geometry, c.spansPerCta, stream);
                   }),
                   c.benchmarkMessage, std::string(c.name) + " split benchmark");
    }
    // Some cases above were accepted and queued copies; finish them before the call counts are
    // reset.
    stream.synchronize();
    // No outer slices: nothing is checked and nothing launched.
    VexaEmulation::resetCallCounts();
    // Zero outer slices return before the argument checks: the zero array count, the null geometry
    // and a group size of 3 would each throw otherwise.
    launchConcatenate(packed, arrays, 0, 0, 0, nullptr, stream);
    launchSplitWithSpansPerCtaForBenchmark(arrays, packed, 0, 0, 0, nullptr, 3, stream);
    // A launch reads cudaGetLastError afterwards, so a count of zero shows that neither call got
    // that far.
    EXPECT_EQ(VexaEmulation::callCount("cudaGetLastError"), 0u);
    // The instance selection refuses a count the launchers never pass.
    for (unsigned int spansPerCta : {0u, 3u})
        EXPECT_EQ(thrownText([&] {
                      // Goes past the launchers, whose own check would refuse 0 and 3 first with a
                      // different message.
                      VexaConcatenateSpanCopy::launchIndexed<true, unsigned int>(packed, arrays, 1, 1, 8, geometry,
                                                                                 spansPerCta, stream);
                  }),
                  "Invalid dense concatenate spans-per-CTA selection.");
}

// Makes device 1 current while the buffers and the stream come from device 0, then checks after
// each way out of a launcher (normal return, early return, exception) that device 1 is current
// again.
TEST_F(DenseSpanCopy, RunsOnTheStreamGpuAndGivesTheDeviceBack) {
    // Built before the switch below, so its memory is allocated on device 0.
    DenseLayout layout(1, 4, {1, 2}, 3, {0, 0}, 0);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    expectCopyMatchesReference(layout, true, 0, "concat from device 1");
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 1);
    // Zero outer slices: the early return must leave the current device alone.
    launchSplit(layout.arrayPointers->data(), layout.packed->data(), 0, 1, 1, nullptr, stream);
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 1);
    // Zero arrays with a non-zero outer count reach the first argument check and throw; the device
    // must survive that path too.
    EXPECT_THROW(launchConcatenate(layout.packed->data(), layout.arrayPointers->data(), 1, 0, 1, nullptr, stream),
                 std::invalid_argument);
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 1);
    // The current device belongs to the thread, not to the fixture, so a later test without this
    // SetUp would otherwise start on device 1.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// The copy itself is valid. The injected memset failure leaves an error pending in the runtime,
// and the launcher finds it when it reads cudaGetLastError after launching.
TEST_F(DenseSpanCopy, LaunchFailureIsReported) {
    DenseLayout layout(1, 4, {1}, 2, {0}, 0);
    VexaEmulation::injectFailure("cudaMemsetAsync", cudaErrorInvalidValue);
    // This call uses up the injected failure and must happen before the launch, since it is what
    // records the error.
    EXPECT_EQ(cudaMemsetAsync(layout.packed->data(), 0, 1, stream.getStream()), cudaErrorInvalidValue);
    const std::string text = thrownText([&] {
        launchConcatenate(layout.packed->data(), layout.arrayPointers->data(), 2, 1, 4, layout.deviceGeometry->data(), stream);
    });
    EXPECT_TRUE(VexaTest::isStatusFailure(text, "cudaGetLastError()")) << text;
    // Reading the last error also resets it, so the launcher's own read must have left nothing
    // behind for later calls.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    stream.synchronize();
}

}  // namespace
