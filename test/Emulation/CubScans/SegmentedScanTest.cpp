// Segmented scans and arg-scans over offset and uniform segments against host references for every
// element type, operator, mode, direction and offset type; offsets that break the rules; refusals.
#include "ScanTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubSegmentedScan.h"

#include <algorithm>
#include <limits>

namespace ScanTest {
namespace {

using SegmentedScanTest = ScanFixture;

/// Segments of offsets[k] .. offsets[k + 1], clamped to numItems as the scans clamp them.
Segments segmentsOf(const std::vector<uint64_t> &offsets, uint64_t numItems) {
    Segments segments;
    // Testing k + 1 rather than size() - 1 keeps an empty offset list from underflowing. With 6
    // items, {0, 4, 1000, 5000} becomes [0, 4), [4, 6) and [6, 6), and the references skip the
    // last one as empty.
    for (size_t k = 0; k + 1 < offsets.size(); ++k)
        segments.emplace_back(std::min(offsets[k], numItems), std::min(offsets[k + 1], numItems));
    return segments;
}

// Builds the same offsets in either width, so one case list serves both offset dtypes. Any type
// other than UINT64 yields 32-bit offsets, so values must then fit in 32 bits.
Tensor offsetsTensor(const std::vector<uint64_t> &offsets, DataType type) {
    if (type == DataType::UINT64)
        return upload(std::vector<unsigned long>(offsets.begin(), offsets.end()));
    return upload(std::vector<unsigned int>(offsets.begin(), offsets.end()));
}

std::string offsetsText(const std::vector<uint64_t> &offsets) {
    std::string text;
    for (uint64_t o : offsets) text += std::to_string(o) + " ";
    return text;
}

// Offsets with an empty segment, a gap before the first offset and after the last, one segment of
// one element and one longer than a 256-item block.
const std::vector<std::vector<uint64_t>> offsetCases = {
    {0, 2, 5}, {0, 0, 2, 2, 9}, {1, 3, 4}, {3, 4}, {0, 290, 300}};
// Equal to the last offset of the longest case, which therefore covers every item. The other cases
// end at 9 or earlier and leave a long tail that no segment covers.
constexpr uint64_t offsetCaseItems = 300;

// Runs each combination through the full sequence of planning, allocating the planned workspace,
// scanning and reading back, then compares with referenceScan. The loops are ordered so that
// offsets and inputs are uploaded once and shared by the inner combinations, while outputs are
// made anew.
TEST_F(SegmentedScanTest, OffsetScansMatchTheHostReference) {
    forEachScanType([&](auto tag) {
        using T = typename decltype(tag)::Type;
        for (DataType offsetType : {DataType::UINT32, DataType::UINT64}) {
            for (const auto &offsets : offsetCases) {
                // Neighbouring segments share a boundary, so n segments take n + 1 offsets: {0, 0,
                // 2, 2, 9} describes four segments, two of them empty.
                const uint64_t numSegments = offsets.size() - 1;
                const Tensor segmentOffsets = offsetsTensor(offsets, offsetType);
                for (CubScanOp op : allScanOps) {
                    // The input depends on op because products need values whose running result
                    // stays in range, while the other operators share the small integers. The seed
                    // also varies with the case, so the data is not the same throughout.
                    const std::vector<T> in = testValues<T>(offsetCaseItems, numSegments + uint64_t(op), op);
                    const Tensor input = upload(in);
                    for (CubScanMode mode : allModes) {
                        for (CubScanDirection direction : allDirections) {
                            // A new sentinel-filled output for every combination keeps results of
                            // an earlier scan from passing as this one's, and shows any write
                            // outside the segments.
                            const std::vector<T> before(offsetCaseItems, sentinel<T>());
                            Tensor output = upload(before);
                            // The plan is made first because it fixes the workspace size. The scan
                            // call must then get tensors that agree with the plan, or it throws,
                            // as the refusal tests check.
                            const CubDeviceSegmentedScanPlan plan = prepareCubDeviceSegmentedScan(
                                input, output, segmentOffsets, offsetCaseItems, numSegments, op, mode, direction);
                            Tensor temp = workspace(plan.tempStorageBytes);
                            cubDeviceSegmentedScan(plan, temp, input, output, segmentOffsets, stream);
                            // Passing `before` makes the reference keep the sentinel where no
                            // segment lies, so a plain scan has to leave uncovered positions
                            // untouched. Comparison is by bits, with all NaNs equal.
                            expectSameValues(referenceScan(in, before, segmentsOf(offsets, offsetCaseItems), op, mode,
                                                           direction),
                                             download<T>(output),
                                             std::string(typeName<T>()) + " op " + std::to_string(int(op)) + " " +
                                                 describe(mode, direction) + " offsets " + offsetsText(offsets));
                        }
                    }
                }
            }
        }
    });
}

// Follows the same sequence as the value scans, but the output holds indices into the whole input,
// not offsets within a segment, and uncovered positions are expected to be overwritten.
TEST_F(SegmentedScanTest, OffsetArgScansMatchTheHostReference) {
    forEachScanType([&](auto tag) {
        using T = typename decltype(tag)::Type;
        for (DataType offsetType : {DataType::UINT32, DataType::UINT64}) {
            for (const auto &offsets : offsetCases) {
                const uint64_t numSegments = offsets.size() - 1;
                const Tensor segmentOffsets = offsetsTensor(offsets, offsetType);
                // One input serves both arg operators: any op other than Product selects the small
                // repeated values, and the ties among them check that the earliest visited element
                // wins in each direction.
                const std::vector<T> in = testValues<T>(offsetCaseItems, numSegments, CubScanOp::Max);
                const Tensor input = upload(in);
                for (CubArgScanOp op : allArgOps) {
                    for (CubScanMode mode : allModes) {
                        for (CubScanDirection direction : allDirections) {
                            // The fill is far above the largest possible index, 299, so a covered
                            // position that the scan fails to write cannot look like a valid
                            // index.
                            Tensor output = upload(std::vector<uint32_t>(offsetCaseItems, 0xA5A5A5A5u));
                            const CubDeviceSegmentedArgScanPlan plan = prepareCubDeviceSegmentedArgScan(
                                input, output, segmentOffsets, offsetCaseItems, numSegments, op, mode, direction);
                            Tensor temp = workspace(plan.tempStorageBytes);
                            cubDeviceSegmentedArgScan(plan, temp, input, output, segmentOffsets, stream);
                            // Positions no segment covers receive the no-element index.
                            const std::vector<uint32_t> uncovered(offsetCaseItems, cubArgScanNoElementIndex);
                            // Indices are integers, so plain vector equality is enough. Unlike the
                            // value scans, the expectation here is not the old content: positions
                            // outside the segments must change from the fill to the no-element
                            // index.
                            EXPECT_EQ(download<uint32_t>(output),
                                      referenceArgScan(in, uncovered, segmentsOf(offsets, offsetCaseItems), op, mode,
                                                       direction))
                                << typeName<T>() << " arg op " << int(op) << " " << describe(mode, direction)
                                << " offsets " << offsetsText(offsets);
                        }
                    }
                }
            }
        }
    });
}

// Checks hand-computed results without the host references, so an error shared by a reference and
// the scan would still show. The segments are [0, 2) and [2, 5) throughout.
TEST_F(SegmentedScanTest, OffsetWorkedExamples) {
    const Tensor input = upload(std::vector<unsigned int>{1, 2, 3, 4, 5});
    const Tensor offsets = upload(std::vector<unsigned int>{0, 2, 5});
    struct Case {
        CubScanMode mode;
        CubScanDirection direction;
        std::vector<unsigned int> expected;
    };
    // The running sum restarts at position 2. Inclusive forward gives 1, 1+2 and then 3, 3+4,
    // 3+4+5. Exclusive reverse starts from the right end of each segment: 0 at position 1, then 2
    // at position 0; 0 at position 4, then 5, then 5+4.
    for (const Case &c : {Case{CubScanMode::Inclusive, CubScanDirection::Forward, {1, 3, 3, 7, 12}},
                          Case{CubScanMode::Exclusive, CubScanDirection::Forward, {0, 1, 0, 3, 7}},
                          Case{CubScanMode::Inclusive, CubScanDirection::Reverse, {3, 2, 12, 9, 5}},
                          Case{CubScanMode::Exclusive, CubScanDirection::Reverse, {2, 0, 9, 5, 0}}}) {
        // 99 is not among the expected sums, so an element that was never written fails the
        // comparison.
        Tensor output = upload(std::vector<unsigned int>(5, 99));
        const CubDeviceSegmentedScanPlan plan =
            prepareCubDeviceSegmentedScan(input, output, offsets, 5, 2, CubScanOp::Sum, c.mode, c.direction);
        Tensor temp = workspace(plan.tempStorageBytes);
        cubDeviceSegmentedScan(plan, temp, input, output, offsets, stream);
        EXPECT_EQ(download<unsigned int>(output), c.expected) << describe(c.mode, c.direction);
    }
    const uint32_t none = cubArgScanNoElementIndex;
    const Tensor values = upload(std::vector<float>{3, 1, 2, 1, 5});
    // Min over {3, 1} and {2, 1, 5}. Inclusive reverse starts the second segment at index 4 (value
    // 5), moves to 3 (value 1) and stays there, because the 2 at index 2 is not smaller. Exclusive
    // scans report no element at the first visited position of each segment.
    for (const Case &c : {Case{CubScanMode::Inclusive, CubScanDirection::Forward, {0, 1, 2, 3, 3}},
                          Case{CubScanMode::Exclusive, CubScanDirection::Forward, {none, 0, none, 2, 3}},
                          Case{CubScanMode::Inclusive, CubScanDirection::Reverse, {1, 1, 3, 3, 4}},
                          Case{CubScanMode::Exclusive, CubScanDirection::Reverse, {1, none, 3, 4, none}}}) {
        Tensor output = upload(std::vector<unsigned int>(5, 99));
        const CubDeviceSegmentedArgScanPlan plan =
            prepareCubDeviceSegmentedArgScan(values, output, offsets, 5, 2, CubArgScanOp::Min, c.mode, c.direction);
        Tensor temp = workspace(plan.tempStorageBytes);
        cubDeviceSegmentedArgScan(plan, temp, values, output, offsets, stream);
        EXPECT_EQ(download<unsigned int>(output), c.expected) << describe(c.mode, c.direction);
    }
}

// Offsets past numItems (here in tensors of exactly numItems elements, with a workspace of exactly
// the planned size) shorten their segments: nothing outside the tensors or the pair area is touched,
// and the in-range part of each segment is scanned as usual.
TEST_F(SegmentedScanTest, OffsetsPastTheItemCountAreClamped) {
    const uint64_t n = 6;
    // The last two offsets lie past the 6 items, leaving {1, 2, 3, 4}, {5, 6} and an empty third
    // segment. An inclusive forward sum is thus 1, 3, 6, 10, 5, 11, and an exclusive reverse sum
    // is 9, 7, 4, 0, 6, 0.
    const std::vector<uint64_t> offsets = {0, 4, 1000, 5000};
    const std::vector<float> in = {1, 2, 3, 4, 5, 6};
    const Tensor input = upload(in);
    for (DataType offsetType : {DataType::UINT32, DataType::UINT64}) {
        const Tensor segmentOffsets = offsetsTensor(offsets, offsetType);
        for (CubScanDirection direction : allDirections) {
            for (CubScanMode mode : allModes) {
                // The clamped segments cover all six positions, and no expected sum is negative,
                // so a -1 left in the result means a skipped write.
                const std::vector<float> before(n, -1);
                Tensor output = upload(before);
                const CubDeviceSegmentedScanPlan plan = prepareCubDeviceSegmentedScan(
                    input, output, segmentOffsets, n, 3, CubScanOp::Sum, mode, direction);
                Tensor temp = workspace(plan.tempStorageBytes);
                cubDeviceSegmentedScan(plan, temp, input, output, segmentOffsets, stream);
                EXPECT_EQ(download<float>(output),
                          referenceScan(in, before, segmentsOf(offsets, n), CubScanOp::Sum, mode, direction))
                    << describe(mode, direction);

                // 7 is outside the valid indices 0 to 5, which makes an unwritten position
                // visible.
                Tensor indices = upload(std::vector<uint32_t>(n, 7));
                const CubDeviceSegmentedArgScanPlan argPlan = prepareCubDeviceSegmentedArgScan(
                    input, indices, segmentOffsets, n, 3, CubArgScanOp::Max, mode, direction);
                Tensor argTemp = workspace(argPlan.tempStorageBytes);
                cubDeviceSegmentedArgScan(argPlan, argTemp, input, indices, segmentOffsets, stream);
                // The input rises, so inclusive forward Max gives every position its own index,
                // while inclusive reverse gives 3, 3, 3, 3, 5, 5: the last element of each clamped
                // segment wins.
                EXPECT_EQ(download<uint32_t>(indices),
                          referenceArgScan(in, std::vector<uint32_t>(n, cubArgScanNoElementIndex),
                                           segmentsOf(offsets, n), CubArgScanOp::Max, mode, direction))
                    << describe(mode, direction);
                // cudaGetLastError also clears the error it returns, so each round checks for
                // errors left pending since the previous round instead of reporting an old one
                // again.
                EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            }
        }
    }
}

// Covers the planning rules for offset segments: the size of an empty plan, the exact message for
// each bad argument, the check of tensors against a plan at run time, and the workspace size of an
// arg-scan.
TEST_F(SegmentedScanTest, OffsetPlansAndRefusals) {
    const Tensor input = upload(std::vector<float>(5, 1.0f));
    Tensor output = upload(std::vector<float>(5, 0.0f));
    Tensor indices = upload(std::vector<uint32_t>(5, 0));
    // The two offset tensors hold the same values and differ only in dtype, so swapping one for
    // the other later isolates the dtype check.
    const Tensor offsets32 = upload(std::vector<unsigned int>{0, 2, 5});
    const Tensor offsets64 = upload(std::vector<unsigned long>{0, 2, 5});
    const auto inc = CubScanMode::Inclusive;
    const auto fwd = CubScanDirection::Forward;

    // Empty scans need one byte whatever their codes, and touch nothing.
    const CubDeviceSegmentedScanPlan empty = prepareCubDeviceSegmentedScan(
        input, output, offsets32, 5, 0, static_cast<CubScanOp>(9), static_cast<CubScanMode>(9), fwd);
    // The op and mode codes of 9 would be refused for a scan with segments; with zero segments
    // planning succeeds before they matter. One byte is still asked for, so the workspace is never
    // a zero-sized tensor.
    EXPECT_EQ(empty.tempStorageBytes, 1u);
    Tensor oneByte = workspace(1);
    cubDeviceSegmentedScan(empty, oneByte, input, output, offsets32, stream);
    // The output still holds its initial zeros after running the empty plan.
    EXPECT_EQ(download<float>(output), std::vector<float>(5, 0.0f));
    const CubDeviceSegmentedArgScanPlan emptyArg =
        prepareCubDeviceSegmentedArgScan(input, indices, offsets32, 5, 0, CubArgScanOp::Min, inc, fwd);
    EXPECT_EQ(emptyArg.tempStorageBytes, 1u);
    cubDeviceSegmentedArgScan(emptyArg, oneByte, input, indices, offsets32, stream);
    EXPECT_EQ(download<uint32_t>(indices), std::vector<uint32_t>(5, 0));

    // INT32 has the same width as UINT32 and holds the same values here, so the refusal depends on
    // the dtype alone.
    const Tensor ints = VexaTest::deviceTensor(DataType::INT32, {3}, std::vector<int32_t>{0, 2, 5});
    expectThrowWith([&] { prepareCubDeviceSegmentedScan(input, output, ints, 5, 2, CubScanOp::Sum, inc, fwd); },
                    "Unsupported CUB segment-offset dtype int32.");
    // Three segments need four offsets and the tensor has three. The num_items in the message
    // stands for that required count, not for the 5 items: the same tensors are accepted further
    // down with two segments.
    expectThrowWith([&] { prepareCubDeviceSegmentedScan(input, output, offsets32, 5, 3, CubScanOp::Sum, inc, fwd); },
                    "segment_offsets has fewer elements than num_items.");
    // One more than this segment count wraps to 0 in 64 bits, so it has its own refusal; a wrapped
    // count would otherwise pass the check on the number of offsets.
    expectThrowWith([&] { prepareCubDeviceSegmentedScan(input, output, offsets32, 5,
                                                        std::numeric_limits<uint64_t>::max(), CubScanOp::Sum, inc,
                                                        fwd); },
                    "num_segments is too large for a contiguous segment-offset tensor.");
    // With real segments an unknown op code is refused while planning, unlike in the empty scan
    // above. The direction and mode checks that follow change one argument each, so each message
    // can be tied to its cause.
    expectThrowWith(
        [&] { prepareCubDeviceSegmentedScan(input, output, offsets32, 5, 2, static_cast<CubScanOp>(4), inc, fwd); },
        "Unsupported CUB segmented scan op.");
    expectThrowWith([&] { prepareCubDeviceSegmentedScan(input, output, offsets32, 5, 2, CubScanOp::Sum, inc,
                                                        static_cast<CubScanDirection>(2)); },
                    "Unsupported CUB segmented scan direction.");
    expectThrowWith([&] { prepareCubDeviceSegmentedScan(input, output, offsets32, 5, 2, CubScanOp::Sum,
                                                        static_cast<CubScanMode>(2), fwd); },
                    "Unsupported CUB segmented scan mode.");
    const CubDeviceSegmentedScanPlan plan =
        prepareCubDeviceSegmentedScan(input, output, offsets32, 5, 2, CubScanOp::Sum, inc, fwd);
    Tensor temp = workspace(plan.tempStorageBytes);
    // Planned with 32-bit offsets and run with 64-bit ones: the values agree, but the dtype does
    // not match the plan, so the run is refused.
    expectThrowWith([&] { cubDeviceSegmentedScan(plan, temp, input, output, offsets64, stream); },
                    "CUB segmented scan plan is not compatible with the provided tensors.");
    CubDeviceSegmentedScanPlan starved = plan;  // an edited figure below CUB's need reaches CUB
    // Only the plan's copy of the size changes; temp itself keeps the full planned size. The
    // failure is thus reported by CUB as a runtime_error and not by the argument checks, which
    // throw invalid_argument.
    starved.tempStorageBytes = 0;
    try {
        cubDeviceSegmentedScan(starved, temp, input, output, offsets32, stream);
        ADD_FAILURE() << "expected a CUB failure";
    } catch (const std::runtime_error &e) {
        // Only the end of the message is fixed by the test. It names the inclusive CUB call
        // because the plan was inclusive, followed by the CUDA error name, its code and its
        // description.
        const std::string tail = ": cub::DeviceSegmentedScan::InclusiveSegmentedScan(temp_storage_ptr, "
                                 "temp_storage_bytes, input_begin, output_begin, begin_offsets, end_offsets, "
                                 "cub_segments, scan_op, stream) failed with cudaErrorInvalidValue (1): invalid argument";
        const std::string text = e.what();
        // The size test comes first because the subtraction is unsigned and would wrap for a
        // shorter text. It is strict, so some text must also precede the tail.
        EXPECT_TRUE(text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail) << text;
    }

    // The FP32 output that suits the value scan is refused here, since an arg-scan writes 32-bit
    // indices whatever the input dtype is.
    expectThrowWith(
        [&] { prepareCubDeviceSegmentedArgScan(input, output, offsets32, 5, 2, CubArgScanOp::Min, inc, fwd); },
        "CUB segmented arg scan output dtype must be UINT32.");
    expectThrowWith([&] { prepareCubDeviceSegmentedArgScan(input, indices, offsets32, 5, 2,
                                                           static_cast<CubArgScanOp>(2), inc, fwd); },
                    "Unsupported CUB segmented arg scan op.");
    expectThrowWith([&] { prepareCubDeviceSegmentedArgScan(input, indices, offsets32, 5, 2, CubArgScanOp::Min, inc,
                                                           static_cast<CubScanDirection>(2)); },
                    "Unsupported CUB segmented arg scan direction.");
    expectThrowWith([&] { prepareCubDeviceSegmentedArgScan(input, indices, offsets32, 5, 2, CubArgScanOp::Min,
                                                           static_cast<CubScanMode>(2), fwd); },
                    "Unsupported CUB segmented arg scan mode.");
    const CubDeviceSegmentedArgScanPlan argPlan =
        prepareCubDeviceSegmentedArgScan(input, indices, offsets32, 5, 2, CubArgScanOp::Min, inc, fwd);
    Tensor argTemp = workspace(argPlan.tempStorageBytes);
    // The same dtype mismatch as for the value scan above, now checked against the arg-scan's own
    // plan type and message.
    expectThrowWith([&] { cubDeviceSegmentedArgScan(argPlan, argTemp, input, indices, offsets64, stream); },
                    "CUB segmented arg scan plan is not compatible with the provided tensors.");
    // 1000 items: 8000 pair bytes round up to 8192, in front of CUB's storage.
    const Tensor big = upload(std::vector<float>(1000, 1.0f));
    Tensor bigOut = upload(std::vector<uint32_t>(1000, 0));
    const Tensor bigOffsets = upload(std::vector<unsigned int>{0, 1000});
    // Asks for the size alone, without running a scan. A pair takes 8 bytes, and 8000 / 256 =
    // 31.25 is rounded up to 32 blocks of 256, which gives the 8192 used below.
    const uint64_t bytes =
        cubDeviceSegmentedArgScanTempBytes(big, bigOut, bigOffsets, 1000, 1, CubArgScanOp::Min, inc, fwd);
    // Strictly greater, because CUB's own storage follows the pair area and is never empty; the
    // next check limits that share to 256 bytes for this input.
    EXPECT_GT(bytes, 8192u);
    EXPECT_LE(bytes, 8192u + 256u);
}

// ---- Uniform segments ----

TEST_F(SegmentedScanTest, UniformScansAndArgScansMatchTheHostReference) {
    // Uniform segments lie back to back from position 0, so they need no offset tensor. The
    // expected values come from the same references as the offset tests, with the segment list
    // computed from the geometry.
    forEachScanType([&](auto tag) {
        using T = typename decltype(tag)::Type;
        // The shapes are one segment alone, segments of a single element, several short segments,
        // and segments longer than a 256-item block.
        for (auto [numSegments, segmentSize] : {std::pair<uint64_t, uint64_t>{1, 7}, {3, 1}, {4, 5}, {2, 300}}) {
            const uint64_t n = numSegments * segmentSize;
            Segments segments;
            // For 4x5 this yields [0, 5), [5, 10), [10, 15) and [15, 20): no gaps and no empty
            // segments, and the last end equals n.
            for (uint64_t k = 0; k < numSegments; ++k) segments.emplace_back(k * segmentSize, (k + 1) * segmentSize);
            for (CubScanMode mode : allModes) {
                for (CubScanDirection direction : allDirections) {
                    const std::string context = std::string(typeName<T>()) + " " + describe(mode, direction) + " " +
                                                std::to_string(numSegments) + "x" + std::to_string(segmentSize);
                    for (CubScanOp op : allScanOps) {
                        // Two elements more than the n that are scanned. The output has the same
                        // surplus filled with the sentinel, so a write past the last segment shows
                        // in the comparison.
                        const std::vector<T> in = testValues<T>(n + 2, n + uint64_t(op), op);
                        const Tensor input = upload(in);
                        const std::vector<T> before(n + 2, sentinel<T>());
                        Tensor output = upload(before);
                        const CubDeviceSegmentedUniformScanPlan plan = prepareCubDeviceSegmentedUniformScan(
                            input, output, n, numSegments, segmentSize, op, mode, direction);
                        Tensor temp = workspace(plan.tempStorageBytes);
                        cubDeviceSegmentedUniformScan(plan, temp, input, output, stream);
                        expectSameValues(referenceScan(in, before, segments, op, mode, direction), download<T>(output),
                                         context + " op " + std::to_string(int(op)));
                    }
                    // The arg-scans share one input per mode and direction. It holds exactly n
                    // elements, while the index output below is one element longer to act as a
                    // guard.
                    const std::vector<T> in = testValues<T>(n, n + 3, CubScanOp::Max);
                    const Tensor input = upload(in);
                    for (CubArgScanOp op : allArgOps) {
                        const std::vector<uint32_t> before(n + 1, 0xA5A5A5A5u);
                        Tensor indices = upload(before);
                        const CubDeviceSegmentedUniformArgScanPlan plan = prepareCubDeviceSegmentedUniformArgScan(
                            input, indices, n, numSegments, segmentSize, op, mode, direction);
                        Tensor temp = workspace(plan.tempStorageBytes);
                        cubDeviceSegmentedUniformArgScan(plan, temp, input, indices, stream);
                        // Here `before` serves as the uncovered value: the guard element past n
                        // must keep its fill, whereas an arg-scan over offsets writes the
                        // no-element index to positions outside its segments.
                        EXPECT_EQ(download<uint32_t>(indices),
                                  referenceArgScan(in, before, segments, op, mode, direction))
                            << context << " arg op " << int(op);
                    }
                }
            }
        }
    });
}

// Fixes the tie and NaN rules with small cases worked out by hand, first for the indices of
// arg-scans and then for the values of a Max scan.
TEST_F(SegmentedScanTest, UniformWorkedExamplesAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const uint32_t none = cubArgScanNoElementIndex;
    struct Case {
        std::vector<float> in;
        uint64_t segments;
        CubArgScanOp op;
        CubScanMode mode;
        CubScanDirection direction;
        std::vector<uint32_t> expected;
    };
    const auto inc = CubScanMode::Inclusive, exc = CubScanMode::Exclusive;
    const auto fwd = CubScanDirection::Forward, rev = CubScanDirection::Reverse;
    // In {3, 1, 2, 1} the value 1 occurs twice: forward keeps index 1 and reverse keeps index 3,
    // the one met first. {5, 7, 7, 5} in two segments gives 0, 1, 2, 2, so indices count from the
    // start of the input. In {2, nan, 1, 0} the NaN at index 1 wins and holds to the end.
    const Case cases[] = {
        {{3, 1, 2, 1}, 1, CubArgScanOp::Min, inc, fwd, {0, 1, 1, 1}},
        {{3, 1, 2, 1}, 1, CubArgScanOp::Min, exc, fwd, {none, 0, 1, 1}},
        {{3, 1, 2, 1}, 1, CubArgScanOp::Min, inc, rev, {3, 3, 3, 3}},
        {{3, 1, 2, 1}, 1, CubArgScanOp::Min, exc, rev, {3, 3, 3, none}},
        {{5, 7, 7, 5}, 2, CubArgScanOp::Max, inc, fwd, {0, 1, 2, 2}},
        {{2, nan, 1, 0}, 1, CubArgScanOp::Min, inc, fwd, {0, 1, 1, 1}},
        {{0, 1, nan, 5}, 2, CubArgScanOp::Max, inc, rev, {1, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        const Tensor input = upload(c.in);
        Tensor indices = upload(std::vector<uint32_t>(c.in.size(), 0));
        const uint64_t n = c.in.size();
        // The segment size is the item count divided by the segment count, so a new case must
        // divide evenly or planning refuses it.
        const CubDeviceSegmentedUniformArgScanPlan plan = prepareCubDeviceSegmentedUniformArgScan(
            input, indices, n, c.segments, n / c.segments, c.op, c.mode, c.direction);
        Tensor temp = workspace(plan.tempStorageBytes);
        cubDeviceSegmentedUniformArgScan(plan, temp, input, indices, stream);
        EXPECT_EQ(download<uint32_t>(indices), c.expected) << describe(c.mode, c.direction);
    }
    // Max with a NaN in the middle of a segment: NaN from there to the segment's end only.
    const Tensor input = upload(std::vector<float>{1, nan, 2, 3, 4, 5});
    Tensor output = upload(std::vector<float>(6, 0));
    const CubDeviceSegmentedUniformScanPlan plan = prepareCubDeviceSegmentedUniformScan(
        input, output, 6, 2, 3, CubScanOp::Max, CubScanMode::Inclusive, CubScanDirection::Forward);
    Tensor temp = workspace(plan.tempStorageBytes);
    cubDeviceSegmentedUniformScan(plan, temp, input, output, stream);
    const std::vector<float> result = download<float>(output);
    // Elements are checked one by one because NaN never equals itself, which would make a
    // comparison of whole vectors fail even for the right result.
    EXPECT_EQ(result[0], 1.0f);
    EXPECT_TRUE(std::isnan(result[1]) && std::isnan(result[2]));
    // The second segment starts afresh at 3; a NaN carried over from the first would show up here.
    EXPECT_EQ((std::vector<float>(result.begin() + 3, result.end())), (std::vector<float>{3, 4, 5}));
}

// Covers the planning rules for uniform segments. Value scans and arg-scans share the geometry
// rules and differ only in the prefix of the message, so one table drives both.
TEST_F(SegmentedScanTest, UniformPlansAndRefusals) {
    const Tensor input = upload(std::vector<float>(6, 1.0f));
    Tensor output = upload(std::vector<float>(6, 0.0f));
    Tensor indices = upload(std::vector<uint32_t>(6, 0));
    const auto inc = CubScanMode::Inclusive;
    const auto fwd = CubScanDirection::Forward;
    const std::string prefix = "CUB segmented-uniform scan";
    const std::string argPrefix = "CUB segmented-uniform arg scan";

    // Zero items, segments and size form a valid empty scan. As with offsets, the unknown op and
    // mode codes are not refused and the plan asks for one byte.
    const CubDeviceSegmentedUniformScanPlan empty = prepareCubDeviceSegmentedUniformScan(
        input, output, 0, 0, 0, static_cast<CubScanOp>(9), static_cast<CubScanMode>(9), fwd);
    EXPECT_EQ(empty.tempStorageBytes, 1u);
    Tensor oneByte = workspace(1);
    cubDeviceSegmentedUniformScan(empty, oneByte, input, output, stream);
    EXPECT_EQ(download<float>(output), std::vector<float>(6, 0.0f));
    EXPECT_GE(cubDeviceSegmentedUniformScanTempBytes(input, output, 6, 2, 3, CubScanOp::Sum, inc, fwd), 1u);

    struct Geometry {
        uint64_t items, segments, size;
        std::string suffix;
    };
    // The first row satisfies 0 == 3 * 0 and is still refused for its zero size. In the third,
    // 2^32 * 2^32 wraps to 0 in 64 bits, so a bare multiplication does not describe the geometry.
    // The last is a plain mismatch, 5 against 6.
    for (const Geometry &g : {Geometry{0, 3, 0, " requires non-zero segment_size when num_segments is non-zero."},
                              Geometry{5, 0, 1, " requires num_items to be zero when num_segments is zero."},
                              Geometry{6, 1ull << 32, 1ull << 32, " requires num_items == num_segments * segment_size."},
                              Geometry{5, 2, 3, " requires num_items == num_segments * segment_size."}}) {
        expectThrowWith([&] { prepareCubDeviceSegmentedUniformScan(input, output, g.items, g.segments, g.size,
                                                                   CubScanOp::Sum, inc, fwd); },
                        prefix + g.suffix);
        expectThrowWith([&] { prepareCubDeviceSegmentedUniformArgScan(input, indices, g.items, g.segments, g.size,
                                                                      CubArgScanOp::Min, inc, fwd); },
                        argPrefix + g.suffix);
    }
    const Tensor ints = VexaTest::deviceTensor(DataType::INT32, {6}, std::vector<int32_t>(6, 0));
    // The message speaks of an exclusive sum although an inclusive one is requested; the test pins
    // the text as it is raised for this dtype.
    expectThrowWith([&] { prepareCubDeviceSegmentedUniformScan(ints, ints, 6, 2, 3, CubScanOp::Sum, inc, fwd); },
                    "Unsupported CUB exclusive-sum dtype int32.");
    expectThrowWith(
        [&] { prepareCubDeviceSegmentedUniformArgScan(ints, indices, 6, 2, 3, CubArgScanOp::Min, inc, fwd); },
        "Unsupported CUB segmented-uniform arg scan dtype int32.");
    // An FP32 output is refused with the same words as in the offset version, without the
    // segmented-uniform prefix that the geometry and dtype messages carry.
    expectThrowWith(
        [&] { prepareCubDeviceSegmentedUniformArgScan(input, output, 6, 2, 3, CubArgScanOp::Min, inc, fwd); },
        "CUB segmented arg scan output dtype must be UINT32.");
    // The geometry of these calls is valid, 6 == 2 * 3, so the refusal comes from the single bad
    // code in each.
    expectThrowWith([&] { prepareCubDeviceSegmentedUniformScan(input, output, 6, 2, 3, static_cast<CubScanOp>(4),
                                                               inc, fwd); },
                    "Unsupported CUB segmented scan op.");
    expectThrowWith([&] { prepareCubDeviceSegmentedUniformScan(input, output, 6, 2, 3, CubScanOp::Sum,
                                                               static_cast<CubScanMode>(2), fwd); },
                    "Unsupported CUB segmented scan mode.");
    expectThrowWith([&] { prepareCubDeviceSegmentedUniformArgScan(input, indices, 6, 2, 3, CubArgScanOp::Min,
                                                                  static_cast<CubScanMode>(2), fwd); },
                    "Unsupported CUB segmented arg scan mode.");
    expectThrowWith([&] { prepareCubDeviceSegmentedUniformArgScan(input, indices, 6, 2, 3, CubArgScanOp::Min, inc,
                                                                  static_cast<CubScanDirection>(2)); },
                    "Unsupported CUB segmented arg scan direction.");

    const CubDeviceSegmentedUniformScanPlan plan =
        prepareCubDeviceSegmentedUniformScan(input, output, 6, 2, 3, CubScanOp::Sum, inc, fwd);
    Tensor temp = workspace(plan.tempStorageBytes);
    // Same element count as the planned tensors but FP16 instead of FP32. Input and output agree
    // with each other, which leaves the disagreement with the plan as the only reason to refuse.
    Tensor halves = upload(std::vector<__half>(6, narrow<__half>(1)));
    Tensor halfOut = upload(std::vector<__half>(6, narrow<__half>(1)));
    expectThrowWith([&] { cubDeviceSegmentedUniformScan(plan, temp, halves, halfOut, stream); },
                    "CUB segmented-uniform scan plan is not compatible with the provided tensors.");
    // Has as many elements as the plan asks bytes for, so it is larger than needed, and only its
    // dtype can cause the refusal.
    Tensor floatTemp(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {plan.tempStorageBytes}));
    expectThrowWith([&] { cubDeviceSegmentedUniformScan(plan, floatTemp, input, output, stream); },
                    "temp_storage must have dtype uint8.");
    const CubDeviceSegmentedUniformArgScanPlan argPlan =
        prepareCubDeviceSegmentedUniformArgScan(input, indices, 6, 2, 3, CubArgScanOp::Min, inc, fwd);
    EXPECT_GE(argPlan.tempStorageBytes, 256u);  // 48 pair bytes round up to 256
    Tensor argTemp = workspace(argPlan.tempStorageBytes);
    // Only the input differs from the plan here; the index output and the workspace are the right
    // ones.
    expectThrowWith([&] { cubDeviceSegmentedUniformArgScan(argPlan, argTemp, halves, indices, stream); },
                    "CUB segmented-uniform arg scan plan is not compatible with the provided tensors.");
}

}  // namespace
}  // namespace ScanTest
