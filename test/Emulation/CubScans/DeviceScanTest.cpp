// Device-wide scans and arg-scans against host references for every element type, operator, mode
// and direction; the gather of arg-scan values; NaN handling; refusals and workspace figures.
#include "ScanTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubScan.h"
#include "Utilities/TensorOperations/Cub/CubScanOperators.cuh"

#include <limits>

namespace ScanTest {
namespace {

using DeviceScanTest = ScanFixture;

// Scans n < the tensors' sizes: elements at n and beyond stay as they were (guard elements).
TEST_F(DeviceScanTest, MatchesTheHostReferenceForEveryCombination) {
    // The callback gets a tag object instead of a value, and the element type is read from the
    // tag's Type, so the body is compiled once per element type.
    forEachScanType([&](auto tag) {
        using T = typename decltype(tag)::Type;
        for (uint64_t n : {uint64_t(1), uint64_t(7), uint64_t(300)}) {
            for (CubScanOp op : allScanOps) {
                // Three elements more than are scanned, so a scan that reads past n would pick up
                // real values and change its result, most visibly in reverse, where the scan
                // starts at the end. The seed changes with n and the operator.
                std::vector<T> in = testValues<T>(n + 3, n * 11 + uint64_t(op), op);
                const Tensor input = upload(in);
                for (CubScanMode mode : allModes) {
                    for (CubScanDirection direction : allDirections) {
                        // The output is refilled for every combination. A position the scan failed
                        // to write then shows the sentinel instead of the right answer left by an
                        // earlier combination.
                        const std::vector<T> before(n + 5, sentinel<T>());
                        Tensor output = upload(before);
                        // A plan is tied to its operator, mode and direction as well as to n, so
                        // each combination prepares its own and sizes the workspace from it.
                        const CubDeviceScanPlan plan = prepareCubDeviceScan(input, output, n, op, mode, direction);
                        Tensor temp = workspace(plan.tempStorageBytes);
                        cubDeviceScan(plan, temp, input, output, stream);
                        const std::string context = std::string(typeName<T>()) + " op " +
                                                    std::to_string(int(op)) + " " + describe(mode, direction) +
                                                    " n " + std::to_string(n);
                        // The reference gets the old output as well, because it has to reproduce
                        // the untouched tail. The single segment {0, n} makes it a scan over the
                        // whole range.
                        expectSameValues(referenceScan(in, before, {{0, n}}, op, mode, direction),
                                         download<T>(output), context);
                    }
                }
            }
        }
    });
}

// The small worked results, including the identities at the first position in scan order.
TEST_F(DeviceScanTest, WorkedExamples) {
    struct Case {
        CubScanMode mode;
        CubScanDirection direction;
        std::vector<float> sum;
    };
    // In reverse the results keep their input positions and only the running order turns round.
    // For {1, 2, 3}, position 2 holds 3, position 1 holds 3 + 2 = 5 and position 0 holds 6; the
    // exclusive form leaves out the element itself and gives {5, 3, 0}.
    const Tensor input = upload(std::vector<float>{1, 2, 3});
    for (const Case &c : {Case{CubScanMode::Inclusive, CubScanDirection::Forward, {1, 3, 6}},
                          Case{CubScanMode::Exclusive, CubScanDirection::Forward, {0, 1, 3}},
                          Case{CubScanMode::Inclusive, CubScanDirection::Reverse, {6, 5, 3}},
                          Case{CubScanMode::Exclusive, CubScanDirection::Reverse, {5, 3, 0}}}) {
        Tensor output = upload(std::vector<float>(3, 0));
        const CubDeviceScanPlan plan = prepareCubDeviceScan(input, output, 3, CubScanOp::Sum, c.mode, c.direction);
        Tensor temp = workspace(plan.tempStorageBytes);
        cubDeviceScan(plan, temp, input, output, stream);
        EXPECT_EQ(download<float>(output), c.sum) << describe(c.mode, c.direction);
    }
    // An exclusive scan of one element combines nothing and so returns the identity alone, which
    // for an unsigned minimum is the largest value. The 5 must not show up, and the 7 in the
    // output must be overwritten.
    const Tensor one = upload(std::vector<unsigned int>{5});
    Tensor minOut = upload(std::vector<unsigned int>{7});
    const CubDeviceScanPlan plan =
        prepareCubDeviceScan(one, minOut, 1, CubScanOp::Min, CubScanMode::Exclusive, CubScanDirection::Forward);
    Tensor temp = workspace(plan.tempStorageBytes);
    cubDeviceScan(plan, temp, one, minOut, stream);
    EXPECT_EQ(download<unsigned int>(minOut)[0], 0xFFFFFFFFu);
}

// 16-bit sums round to T after every combination; uint32 wraps; fp16 subnormals survive.
TEST_F(DeviceScanTest, SixteenBitAndUnsignedArithmetic) {
    // Returns the last output of a forward inclusive scan, which is the combination of all values.
    // The parameter is taken by value so that decltype names a plain vector whose value_type can
    // be used. The output is uploaded from the same values merely to get a matching size and type.
    auto inclusiveSum = [&](auto values, CubScanOp op) {
        const Tensor input = upload(values);
        Tensor output = upload(values);
        const CubDeviceScanPlan plan =
            prepareCubDeviceScan(input, output, values.size(), op, CubScanMode::Inclusive, CubScanDirection::Forward);
        Tensor temp = workspace(plan.tempStorageBytes);
        cubDeviceScan(plan, temp, input, output, stream);
        return download<typename decltype(values)::value_type>(output).back();
    };
    // At 2048 neighbouring fp16 values are 2 apart, so 2049 lies halfway and rounds to the even
    // neighbour, 2048.
    EXPECT_EQ(widen(inclusiveSum(std::vector<__half>{narrow<__half>(2048), narrow<__half>(1)}, CubScanOp::Sum)),
              2048.0f);
    // 65504 is the largest finite fp16 value. Adding 16 gives 65520, halfway to the next step, and
    // the tie rounds up to infinity, whose bits are 0x7C00.
    EXPECT_EQ(bitsOf(inclusiveSum(std::vector<__half>{narrow<__half>(65504), narrow<__half>(16)}, CubScanOp::Sum)),
              0x7C00u);
    // These are the smallest fp16 subnormals. Flushing them to zero on the way in or out would
    // give 0 instead of 2.
    EXPECT_EQ(bitsOf(inclusiveSum(std::vector<__half>{__ushort_as_half(1), __ushort_as_half(1)}, CubScanOp::Sum)),
              0x0002u);
    // bf16 values are also 2 apart at 256, so 257 falls back to 256, whose bits are 0x4380.
    EXPECT_EQ(bitsOf(inclusiveSum(std::vector<__nv_bfloat16>{narrow<__nv_bfloat16>(256), narrow<__nv_bfloat16>(1)},
                                  CubScanOp::Sum)),
              0x4380u);
    EXPECT_EQ(inclusiveSum(std::vector<unsigned int>{0xFFFFFFFFu, 1u}, CubScanOp::Sum), 0u);
    // 65536 * 65536 is 2 to the 32, which leaves 0 in 32 bits.
    EXPECT_EQ(inclusiveSum(std::vector<unsigned int>{65536u, 65536u}, CubScanOp::Product), 0u);
    // A signed comparison would take 0x80000000 for a negative number and return 1, so this pins
    // the unsigned ordering.
    EXPECT_EQ(inclusiveSum(std::vector<unsigned int>{0x80000000u, 1u}, CubScanOp::Max), 0x80000000u);
}

// A NaN wins Max and Min from either side, so every inclusive output from the first NaN on is that
// NaN; ties keep the earlier operand (-0.0 before +0.0 forward, +0.0 first in reverse).
TEST_F(DeviceScanTest, MaxAndMinPropagateNaNAndKeepTheEarlierOperandOnTies) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (CubScanOp op : {CubScanOp::Max, CubScanOp::Min}) {
        const Tensor input = upload(std::vector<float>{1.0f, nan, 5.0f, -3.0f});
        Tensor output = upload(std::vector<float>(4, 0));
        CubDeviceScanPlan plan =
            prepareCubDeviceScan(input, output, 4, op, CubScanMode::Inclusive, CubScanDirection::Forward);
        // Sized from the first plan and reused for the other scans in this round. That works only
        // while their figures do not exceed it, because cubDeviceScan refuses a workspace smaller
        // than the plan asks for.
        Tensor temp = workspace(plan.tempStorageBytes);
        cubDeviceScan(plan, temp, input, output, stream);
        const std::vector<float> forward = download<float>(output);
        EXPECT_EQ(forward[0], 1.0f);
        for (int i = 1; i < 4; ++i)
            EXPECT_TRUE(std::isnan(forward[i])) << "op " << int(op) << " at " << i;

        // Running from the end, position 1 combines only 5 and -3, since an exclusive scan leaves
        // out its own NaN. Position 0 is the first output to include it.
        plan = prepareCubDeviceScan(input, output, 4, op, CubScanMode::Exclusive, CubScanDirection::Reverse);
        cubDeviceScan(plan, temp, input, output, stream);
        const std::vector<float> reverse = download<float>(output);
        EXPECT_TRUE(std::isnan(reverse[0]));
        EXPECT_FALSE(std::isnan(reverse[1]));

        // The two zeros compare equal, so the sign bit is the only way to see which operand was
        // kept. Forward, both outputs are -0.0; in reverse, both are +0.0.
        const Tensor zeros = upload(std::vector<float>{-0.0f, +0.0f});
        Tensor zeroOut = upload(std::vector<float>(2, 1));
        for (CubScanDirection direction : allDirections) {
            plan = prepareCubDeviceScan(zeros, zeroOut, 2, op, CubScanMode::Inclusive, direction);
            cubDeviceScan(plan, temp, zeros, zeroOut, stream);
            for (float v : download<float>(zeroOut))
                EXPECT_EQ(std::signbit(v), direction == CubScanDirection::Forward);
        }
    }
    // The 16-bit Max returns the NaN operand's own bits.
    const Tensor halves = upload(std::vector<__half>{narrow<__half>(1), __ushort_as_half(0x7E01), narrow<__half>(9)});
    Tensor halfOut = upload(std::vector<__half>(3, narrow<__half>(0)));
    const CubDeviceScanPlan plan =
        prepareCubDeviceScan(halves, halfOut, 3, CubScanOp::Max, CubScanMode::Inclusive, CubScanDirection::Forward);
    Tensor temp = workspace(plan.tempStorageBytes);
    cubDeviceScan(plan, temp, halves, halfOut, stream);
    // The last position is read because the 9 comes after the NaN: the NaN must win there as the
    // earlier operand and keep its bits.
    EXPECT_EQ(bitsOf(download<__half>(halfOut)[2]), 0x7E01u);
}

// CUB may group combinations in any way; with NaN winning from either side, Min and Max (and their
// arg-scan forms) are associative over every triple of these values, NaN and signed zeros included.
TEST(ScanOperators, MinAndMaxAreAssociativeWithNaN) {
    using namespace VexaImplementation::CubScanInternal;
    // The two NaNs are negations of each other, so their bits show which of them a combination
    // returned.
    const float nanA = std::numeric_limits<float>::quiet_NaN(), nanB = -std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {1.0f, 2.0f, -0.0f, +0.0f, nanA, nanB, -std::numeric_limits<float>::infinity()};
    auto check = [&](auto op, const char *name) {
        // Seven values give 343 triples, and both groupings are compared bit by bit. A comparison
        // with == would fail for equal NaNs and would treat -0.0 and +0.0 as the same.
        for (float a : values)
            for (float b : values)
                for (float c : values)
                    EXPECT_EQ(bitsOf(op(op(a, b), c)), bitsOf(op(a, op(b, c))))
                        << name << " " << a << " " << b << " " << c;
    };
    check(CubScanMaxOp<float>{}, "max");
    check(CubScanMinOp<float>{}, "min");
    auto checkPairs = [&](auto op, const char *name) {
        for (unsigned ia = 0; ia < values.size(); ++ia)
            for (unsigned ib = 0; ib < values.size(); ++ib)
                for (unsigned ic = 0; ic < values.size(); ++ic) {
                    // The indices follow the order of the operands, as in a forward scan. They
                    // name the chosen element without doubt, so equal values and NaNs need no
                    // comparison of their own.
                    const CubArgScanPair<float> a{values[ia], 0}, b{values[ib], 1}, c{values[ic], 2};
                    EXPECT_EQ(op(op(a, b), c).index, op(a, op(b, c)).index) << name << " " << ia << ib << ic;
                }
    };
    checkPairs(CubArgScanMaxOp<float>{}, "arg max");
    checkPairs(CubArgScanMinOp<float>{}, "arg min");
}

TEST_F(DeviceScanTest, EmptyScansNeedOneByteAndCheckNoCode) {
    const Tensor input = upload(std::vector<float>{1, 2});
    Tensor output = upload(std::vector<float>{9, 9});
    // With nothing to scan, none of the three codes is looked at, although each would be refused
    // for a non-empty scan. The plan stores them as given.
    const CubDeviceScanPlan plan = prepareCubDeviceScan(input, output, 0, static_cast<CubScanOp>(7),
                                                        static_cast<CubScanMode>(5), static_cast<CubScanDirection>(9));
    EXPECT_EQ(plan.tempStorageBytes, 1u);
    EXPECT_EQ(static_cast<int>(plan.op), 7);
    // One byte rather than none, so that the workspace tensor made from the figure is not empty.
    Tensor temp = workspace(1);
    cubDeviceScan(plan, temp, input, output, stream);
    // The run accepts the plan with its unknown codes, and both output elements keep their old
    // value.
    EXPECT_EQ(download<float>(output), (std::vector<float>{9, 9}));
}

TEST_F(DeviceScanTest, RefusesBadArgumentsBeforeQueueingWork) {
    const Tensor input = upload(std::vector<float>{1, 2, 3});
    Tensor output = upload(std::vector<float>{0, 0, 0});
    const Tensor halfOutput = upload(std::vector<__half>(3, narrow<__half>(0)));
    const Tensor ints = VexaTest::deviceTensor(DataType::INT32, {3}, std::vector<int32_t>{1, 2, 3});
    const auto inclusive = CubScanMode::Inclusive;
    const auto forward = CubScanDirection::Forward;
    // Each case below breaks a single rule and leaves the other arguments valid, so the message
    // shows which check fired.
    expectThrowWith([&] { prepareCubDeviceScan(input, halfOutput, 3, CubScanOp::Sum, inclusive, forward); },
                    "CUB exclusive-sum input/output dtypes must match.");
    // The same tensor serves as input and output, so the types match and the check for a supported
    // type is the one reached.
    expectThrowWith([&] { prepareCubDeviceScan(ints, ints, 3, CubScanOp::Sum, inclusive, forward); },
                    "Unsupported CUB exclusive-sum dtype int32.");
    expectThrowWith([&] { prepareCubDeviceScan(input, output, 4, CubScanOp::Sum, inclusive, forward); },
                    "input has fewer elements than num_items.");
    // Sum, Product, Min and Max take the codes below 4, so this is the first unknown one.
    expectThrowWith([&] { prepareCubDeviceScan(input, output, 3, static_cast<CubScanOp>(4), inclusive, forward); },
                    "Unsupported CUB scan op.");
    expectThrowWith(
        [&] { prepareCubDeviceScan(input, output, 3, CubScanOp::Sum, inclusive, static_cast<CubScanDirection>(2)); },
        "Unsupported CUB scan direction.");
    expectThrowWith([&] { prepareCubDeviceScan(input, output, 3, CubScanOp::Sum, static_cast<CubScanMode>(2), forward); },
                    "Unsupported CUB scan mode.");

    // From here on the plan is good, for fp32 on GPU 0, and the tensors or the workspace handed to
    // the run are what does not fit it.
    const CubDeviceScanPlan plan = prepareCubDeviceScan(input, output, 3, CubScanOp::Sum, inclusive, forward);
    Tensor temp = workspace(plan.tempStorageBytes);
    // The two half tensors agree with each other, so only the comparison with the plan can refuse
    // them.
    Tensor halfIn = upload(std::vector<__half>(3, narrow<__half>(0)));
    Tensor halfOut = upload(std::vector<__half>(3, narrow<__half>(0)));
    expectThrowWith([&] { cubDeviceScan(plan, temp, halfIn, halfOut, stream); },
                    "CUB scan plan is not compatible with the provided tensors.");
    // Type and size fit the plan, which shows that the plan also remembers the GPU it was prepared
    // for.
    Tensor otherGpuIn(TensorPlacement(TensorPlacement::MemDevices::GPU, 1), TensorDescriptor(DataType::FP32, {3}));
    Tensor otherGpuOut(TensorPlacement(TensorPlacement::MemDevices::GPU, 1), TensorDescriptor(DataType::FP32, {3}));
    expectThrowWith([&] { cubDeviceScan(plan, temp, otherGpuIn, otherGpuOut, stream); },
                    "CUB scan plan is not compatible with the provided tensors.");
    // Holds as many floats as the plan wants bytes, so it is more than large enough and is refused
    // for its type alone.
    Tensor floatTemp(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {plan.tempStorageBytes}));
    expectThrowWith([&] { cubDeviceScan(plan, floatTemp, input, output, stream); },
                    "temp_storage must have dtype uint8.");
    Tensor shortTemp = workspace(plan.tempStorageBytes - 1);
    expectThrowWith([&] { cubDeviceScan(plan, shortTemp, input, output, stream); },
                    "temp_storage has fewer bytes than temp_storage_bytes.");

    // The tensor form: the requirement exactly runs, one byte less is refused.
    cubDeviceScan(temp, plan.tempStorageBytes, input, output, 3, stream, CubScanOp::Sum, inclusive, forward);
    EXPECT_EQ(download<float>(output), (std::vector<float>{1, 3, 6}));
    // The tensor itself still has enough room. It is the stated byte count that falls short, so
    // the stated figure has to be checked and not just the tensor's size.
    expectThrowWith([&] { cubDeviceScan(temp, plan.tempStorageBytes - 1, input, output, 3, stream, CubScanOp::Sum,
                                        inclusive, forward); },
                    "temp_storage_bytes is smaller than the prepared CUB scan requirement.");
    // The figure can be asked for without keeping a plan, and it must equal the one the plan
    // reports.
    EXPECT_EQ(cubDeviceScanTempBytes(input, output, 3, CubScanOp::Sum, inclusive, forward), plan.tempStorageBytes);
}

/// Whether `text` ends with `suffix`.
bool endsWith(const std::string &text, const std::string &suffix) {
    // The length test has to come first, because the subtraction would wrap around for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A plan whose figure was edited below CUB's need (with a workspace of that size) reaches CUB, whose
// refusal is reported with the call as written and the status.
TEST_F(DeviceScanTest, ReportsAFailedCubCall) {
    const Tensor input = upload(std::vector<float>{1, 2, 3});
    Tensor output = upload(std::vector<float>{0, 0, 0});
    for (CubScanMode mode : allModes) {
        CubDeviceScanPlan plan = prepareCubDeviceScan(input, output, 3, CubScanOp::Sum, mode, CubScanDirection::Forward);
        // The plan and the workspace agree on one byte, so the library's own size check passes and
        // CUB itself has to turn the request down.
        plan.tempStorageBytes = 1;
        Tensor temp = workspace(1);
        try {
            cubDeviceScan(plan, temp, input, output, stream);
            // Reached only if nothing was thrown. Without it the test would pass silently when the
            // call succeeds.
            ADD_FAILURE() << "expected a CUB failure";
        } catch (const std::runtime_error &e) {
            // The exclusive call has an extra init argument that the inclusive one lacks, so each
            // mode has its own expected text. The spacing is part of the comparison.
            const std::string call = mode == CubScanMode::Inclusive
                                         ? "cub::DeviceScan::InclusiveScan( temp_storage_ptr, temp_storage_bytes, "
                                           "input_begin, output_begin, scan_op, cub_items, stream)"
                                         : "cub::DeviceScan::ExclusiveScan( temp_storage_ptr, temp_storage_bytes, "
                                           "input_begin, output_begin, scan_op, init, cub_items, stream)";
            // Only the end of the message is fixed; what stands before the call is not compared
            // here.
            EXPECT_TRUE(endsWith(e.what(), ": " + call + " failed with cudaErrorInvalidValue (1): invalid argument"))
                << e.what();
            // The colon after the file name is matched but not the number behind it, so edits to
            // that file do not break the test.
            EXPECT_NE(std::string(e.what()).find("CubScanTypedLaunch.cuh:"), std::string::npos) << e.what();
        }
    }
    // Checked after both modes: a call that CUB refused must leave the output as it was.
    EXPECT_EQ(download<float>(output), (std::vector<float>{0, 0, 0}));
}

// ---- Arg-scans ----

TEST_F(DeviceScanTest, ArgScansMatchTheHostReferenceAndGatherTheirValues) {
    forEachScanType([&](auto tag) {
        using T = typename decltype(tag)::Type;
        // 257 goes one past 256, while 1 covers the case where an exclusive scan returns nothing
        // but the no-element index.
        for (uint64_t n : {uint64_t(1), uint64_t(40), uint64_t(257)}) {
            const std::vector<T> in = testValues<T>(n + 2, n + 5, CubScanOp::Max);
            const Tensor input = upload(in);
            for (CubArgScanOp op : allArgOps) {
                for (CubScanMode mode : allModes) {
                    for (CubScanDirection direction : allDirections) {
                        // The fill is neither a valid position nor the value of the four guard
                        // elements' neighbours, and those four past n must still hold it after the
                        // scan.
                        const std::vector<uint32_t> before(n + 4, 0xA5A5A5A5u);
                        Tensor indices = upload(before);
                        const CubDeviceArgScanPlan plan =
                            prepareCubDeviceArgScan(input, indices, n, op, mode, direction);
                        Tensor temp = workspace(plan.tempStorageBytes);
                        cubDeviceArgScan(plan, temp, input, indices, stream);
                        const std::string context = std::string(typeName<T>()) + " arg op " +
                                                    std::to_string(int(op)) + " " + describe(mode, direction) +
                                                    " n " + std::to_string(n);
                        const std::vector<uint32_t> expected =
                            referenceArgScan(in, before, {{0, n}}, op, mode, direction);
                        // Has to stop here on a mismatch, because the indices on the device are
                        // the input of the gather below and expected is used to index in.
                        ASSERT_EQ(download<uint32_t>(indices), expected) << context;

                        // The running extreme values; the identity where no element was seen.
                        std::vector<T> valuesBefore(n + 1, sentinel<T>());
                        // One element longer than the gather writes, so the sentinel at position n
                        // shows whether it stops in time.
                        Tensor values = upload(valuesBefore);
                        cubDeviceArgScanValuesFromIndices(input, indices, values, n, op, stream);
                        // The gather fills in the identity of the matching value scan: the largest
                        // value for Min, the smallest for Max.
                        const CubScanOp valueOp = op == CubArgScanOp::Min ? CubScanOp::Min : CubScanOp::Max;
                        std::vector<T> expectedValues = valuesBefore;
                        // The indices are positions in the whole input, not distances from the
                        // scan's start, so they can be used on in directly. The no-element index
                        // must be caught first, since it lies outside it.
                        for (uint64_t p = 0; p < n; ++p)
                            expectedValues[p] =
                                expected[p] == cubArgScanNoElementIndex ? identityOf<T>(valueOp) : in[expected[p]];
                        expectSameValues(expectedValues, download<T>(values), context + " values");
                    }
                }
            }
        }
    });
}

TEST_F(DeviceScanTest, ArgScanWorkedExamplesTiesAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> in;
        CubArgScanOp op;
        CubScanMode mode;
        CubScanDirection direction;
        std::vector<uint32_t> expected;
    };
    const uint32_t none = cubArgScanNoElementIndex;
    const auto inc = CubScanMode::Inclusive, exc = CubScanMode::Exclusive;
    const auto fwd = CubScanDirection::Forward, rev = CubScanDirection::Reverse;
    // Ties go to the element met first in scan order, so the two 3s in {1, 3, 3, 2} give index 1
    // forward and index 2 in reverse. With {-inf, -inf, 2} the exclusive maximum never leaves the
    // no-element index: the starting value is -inf itself, and an equal element that comes later
    // does not replace it.
    const Case cases[] = {
        {{1, 3, 3, 2}, CubArgScanOp::Max, inc, fwd, {0, 1, 1, 1}},
        {{1, 3, 3, 2}, CubArgScanOp::Max, inc, rev, {2, 2, 2, 3}},
        {{1, 3, 3, 2}, CubArgScanOp::Max, exc, fwd, {none, 0, 1, 1}},
        {{5, 4, 4}, CubArgScanOp::Min, exc, rev, {2, 2, none}},
        {{-inf, -inf, 2}, CubArgScanOp::Max, exc, fwd, {none, none, none}},
        {{-0.0f, +0.0f}, CubArgScanOp::Max, inc, fwd, {0, 0}},
        {{-0.0f, +0.0f}, CubArgScanOp::Max, inc, rev, {1, 1}},
        // The first NaN in scan order wins from its position on, in both operators and modes.
        {{1, nan, 7, nan}, CubArgScanOp::Max, inc, fwd, {0, 1, 1, 1}},
        {{1, nan, 7, nan}, CubArgScanOp::Min, exc, fwd, {none, 0, 1, 1}},
        {{1, nan, 7, 0}, CubArgScanOp::Min, inc, rev, {1, 1, 3, 3}},
    };
    for (const Case &c : cases) {
        const Tensor input = upload(c.in);
        Tensor indices = upload(std::vector<uint32_t>(c.in.size(), 0));
        // The indices tensor needs no guard elements here, as the full vector is compared and its
        // size equals the scan length.
        const CubDeviceArgScanPlan plan = prepareCubDeviceArgScan(input, indices, c.in.size(), c.op, c.mode, c.direction);
        Tensor temp = workspace(plan.tempStorageBytes);
        cubDeviceArgScan(plan, temp, input, indices, stream);
        EXPECT_EQ(download<uint32_t>(indices), c.expected)
            << "op " << int(c.op) << " " << describe(c.mode, c.direction) << " first " << c.in[0];
    }
}

// An index that names no element of the value input (here one past it, as a corrupted index tensor
// would) gives the identity instead of a read outside the input.
TEST_F(DeviceScanTest, ValueGatherNeverReadsOutsideTheInput) {
    const Tensor values = upload(std::vector<float>{1, 3, 3, 2});
    // In turn the no-element index, a valid index, one past the end, and one far beyond it.
    const Tensor indices = upload(std::vector<uint32_t>{cubArgScanNoElementIndex, 0, 4, 1000000});
    // The fifth element is a guard, since only four indices are gathered.
    Tensor output = upload(std::vector<float>(5, 9));
    // Operator code 2 is refused when an arg-scan is prepared, yet the gather accepts it and fills
    // in -inf, as it does for Max. Only Min selects +inf.
    cubDeviceArgScanValuesFromIndices(values, indices, output, 4, static_cast<CubArgScanOp>(2), stream);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(download<float>(output), (std::vector<float>{-inf, 1, -inf, -inf, 9}));
    cubDeviceArgScanValuesFromIndices(values, indices, output, 4, CubArgScanOp::Min, stream);
    EXPECT_EQ(download<float>(output), (std::vector<float>{inf, 1, inf, inf, 9}));
    // A read outside the input could surface as a device error without changing the gathered
    // values, so the error state is checked too.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(DeviceScanTest, ArgScanWorkspaceAndRefusals) {
    const Tensor input = upload(std::vector<float>(40, 1.0f));
    Tensor indices = upload(std::vector<uint32_t>(40, 0));
    const auto inc = CubScanMode::Inclusive;
    const auto fwd = CubScanDirection::Forward;
    const uint64_t bytes40 = cubDeviceArgScanTempBytes(input, indices, 40, CubArgScanOp::Max, inc, fwd);
    const uint64_t bytes32 = cubDeviceArgScanTempBytes(input, indices, 32, CubArgScanOp::Max, inc, fwd);
    // One pair of a float and an index takes 8 bytes, so 40 elements need 320 and 32 need 256. The
    // difference is exactly one step of 256 only while CUB's own share is the same for both
    // counts.
    EXPECT_EQ(bytes40 - bytes32, 256u);  // 320 pair bytes round up to 512, 256 to 256
    // The pair buffer alone takes 256 bytes here, so a larger figure proves that CUB's scratch
    // space is counted in addition.
    EXPECT_GT(bytes32, 256u);
    EXPECT_EQ(cubDeviceArgScanTempBytes(input, indices, 40, CubArgScanOp::Max, inc, CubScanDirection::Reverse),
              bytes40);
    // An empty arg-scan needs one byte and ignores unknown operator and mode codes, just as an
    // empty value scan does.
    EXPECT_EQ(cubDeviceArgScanTempBytes(input, indices, 0, static_cast<CubArgScanOp>(9),
                                        static_cast<CubScanMode>(9), fwd),
              1u);

    const Tensor floatOut = upload(std::vector<float>(40, 0));
    expectThrowWith([&] { prepareCubDeviceArgScan(input, floatOut, 40, CubArgScanOp::Max, inc, fwd); },
                    "CUB arg scan output dtype must be UINT32.");
    const Tensor doubles = VexaTest::deviceTensor(DataType::FP64, {2}, std::vector<double>{1, 2});
    expectThrowWith([&] { prepareCubDeviceArgScan(doubles, indices, 2, CubArgScanOp::Max, inc, fwd); },
                    "Unsupported CUB arg scan dtype fp64.");
    expectThrowWith([&] { prepareCubDeviceArgScan(input, indices, 1, static_cast<CubArgScanOp>(2), inc, fwd); },
                    "Unsupported CUB arg scan op.");
    expectThrowWith(
        [&] { prepareCubDeviceArgScan(input, indices, 1, CubArgScanOp::Max, static_cast<CubScanMode>(2), fwd); },
        "Unsupported CUB arg scan mode.");
    // Both tensors hold 40 elements, and the message shows that the input is reported.
    expectThrowWith([&] { prepareCubDeviceArgScan(input, indices, 41, CubArgScanOp::Max, inc, fwd); },
                    "arg scan input has fewer elements than num_items.");

    const CubDeviceArgScanPlan plan = prepareCubDeviceArgScan(input, indices, 40, CubArgScanOp::Max, inc, fwd);
    Tensor temp = workspace(plan.tempStorageBytes);
    Tensor halves = upload(std::vector<__half>(40, narrow<__half>(1)));
    // The indices and the workspace still fit; only the input's type differs from the one in the
    // plan.
    expectThrowWith([&] { cubDeviceArgScan(plan, temp, halves, indices, stream); },
                    "CUB arg scan plan is not compatible with the provided tensors.");
    CubDeviceArgScanPlan shrunk = plan;
    shrunk.tempStorageBytes = 8;  // a hand-edited plan must not let the pairs run past the workspace
    // As large as the edited plan claims, so the size check against the plan passes. Eight bytes
    // hold one pair where 40 are needed, and the separate check of the pair buffer must catch
    // that.
    Tensor small = workspace(8);
    expectThrowWith([&] { cubDeviceArgScan(shrunk, small, input, indices, stream); },
                    "CUB arg scan plan's temp_storage_bytes is smaller than its pair buffer.");

    const Tensor ints = VexaTest::deviceTensor(DataType::INT32, {4}, std::vector<int32_t>{0, 0, 0, 0});
    Tensor out = upload(std::vector<float>(4, 0));
    // The count is 0 and the call is still refused, so the gather checks its types even when there
    // is nothing to copy.
    expectThrowWith([&] { cubDeviceArgScanValuesFromIndices(input, ints, out, 0, CubArgScanOp::Max, stream); },
                    "CUB arg scan indices must be UINT32.");
    Tensor bf16Out = upload(std::vector<__nv_bfloat16>(4, narrow<__nv_bfloat16>(0)));
    expectThrowWith([&] { cubDeviceArgScanValuesFromIndices(input, indices, bf16Out, 4, CubArgScanOp::Max, stream); },
                    "CUB arg scan value output dtype must match input dtype.");
    // The input and the indices hold 40 elements and the output only 4, so all three are too short
    // for 41. The message fixes the input as the one reported.
    expectThrowWith([&] { cubDeviceArgScanValuesFromIndices(input, indices, out, 41, CubArgScanOp::Max, stream); },
                    "arg scan value input has fewer elements than num_items.");
}

}  // namespace
}  // namespace ScanTest
