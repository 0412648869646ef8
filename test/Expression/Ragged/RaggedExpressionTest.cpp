/*
 * Checks how ragged expressions pair a values graph with a partition carrier, which holds either
 * row offsets or a live count. The tests look at the built nodes and at pointer identity, since
 * operations may combine only expressions that share the very same carrier node. They follow an
 * expression from its inputs and runtime extent through replacing or mapping its values to the
 * pair checks and descriptor helpers. Refusals run through expectRefusals, which is given the kind
 * of exception and the message for each case.
 */
#include "RaggedTestSupport.h"

#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"

#include <set>
#include <string>

namespace RaggedTest {
namespace {

using StringSet = std::set<std::string>;

TEST(RaggedExpression, InputDeclaresValuesAndOffsetsAndMarksTheExtent) {
    // Batch 4, capacity 10 and no trailing dimensions. The single logical name is expanded into
    // the two inputs "tokens.values" and "tokens.offsets".
    const RaggedExpression x = RaggedExpression::input("tokens", descriptorOf(4, 10, {}, DataType::FP16));

    EXPECT_EQ(x.getInputNames(), (StringSet{"tokens.offsets", "tokens.values"}));
    // The two inputs are split by role: the offsets are metadata and only the values are
    // differentiable.
    EXPECT_EQ(x.getMetadataInputNames(), (StringSet{"tokens.offsets"}));
    EXPECT_EQ(x.getDifferentiableInputNames(), (StringSet{"tokens.values"}));
    EXPECT_EQ(x.getExtentSource(), RaggedRuntimeExtentSource::DEVICE_OFFSETS);

    // Inputs carry their element types as output types.
    const LogicalExpressionNode &offsets = rootOf(x.getOffsets());
    EXPECT_EQ(offsets.expr.op, ExprOp::IN);
    EXPECT_EQ(offsets.expr.output_dtype, DataType::UINT32);
    EXPECT_EQ(offsets.expr.compute_dtype, std::nullopt);

    // The execution values mark the plain values with the extent; the carrier is the offsets input.
    const LogicalExpressionNode &marked = rootOf(x.getValues());
    EXPECT_EQ(marked.expr.op, ExprOp::RAGGED_VALUEWISE_EXTENT);
    EXPECT_EQ(marked.expr.ragged_runtime_extent_source, RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    EXPECT_EQ(marked.expr.ragged_runtime_batch_size, 4u);
    EXPECT_EQ(marked.expr.ragged_runtime_max_active_values, 10u);
    EXPECT_EQ(marked.expr.ragged_runtime_elements_per_value, 1u);
    EXPECT_EQ(lhsOf(marked).inputBinding->name, "tokens.values");
    EXPECT_EQ(lhsOf(marked).expr.output_dtype, DataType::FP16);
    // The marker refers to the same offsets node that getOffsets returns, not to a second input of
    // the same name.
    EXPECT_EQ(&rhsOf(marked), rootPtr(x.getOffsets()));

    // Rank-1 values: one element per value; the live count is the last of the batch + 1 offsets.
    const RaggedExpressionRuntimeExtent &extent = x.getRuntimeExtent();
    EXPECT_EQ(extent.maxActiveValues, 10u);
    EXPECT_EQ(extent.elementsPerValue, 1u);
    // Capacity times elements per value, here 10 * 1.
    EXPECT_EQ(extent.maxLaunchElements(), 10u);
    const LogicalExpressionNode &count = rootOf(extent.activeValueCount);
    EXPECT_EQ(count.expr.op, ExprOp::VIEW);
    EXPECT_EQ(count.expr.view_dims, (Dims{1}));
    EXPECT_EQ(count.expr.view_strides, (Dims{1}));
    // A batch of 4 has five offsets, numbered 0 to 4, so element 4 is the final one and equals the
    // number of live values.
    EXPECT_EQ(count.expr.view_element_offset, 4u);
    EXPECT_EQ(&lhsOf(count), rootPtr(x.getOffsets()));
}

TEST(RaggedExpression, ActiveCountCarrierIsItsOwnLiveCount) {
    // Two trailing dimensions make 2 * 3 = 6 elements per value, and a capacity of 12 values then
    // gives 12 * 6 = 72 launch elements.
    const RaggedExpression x = RaggedExpression::input("v", "live", descriptorOf(3, 12, {2, 3}, DataType::BF16),
                                                       RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
    EXPECT_EQ(x.getExtentSource(), RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
    // The carrier already is the count, so it is used directly and no view is built over it as
    // there is for offsets.
    EXPECT_EQ(rootPtr(x.getRuntimeExtent().activeValueCount), rootPtr(x.getOffsets()));
    EXPECT_EQ(x.getRuntimeExtent().elementsPerValue, 6u);
    EXPECT_EQ(x.getRuntimeExtent().maxLaunchElements(), 72u);
    EXPECT_EQ(rootOf(x.getValues()).expr.ragged_runtime_extent_source, RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);
    EXPECT_EQ(rootOf(x.getValues()).expr.ragged_runtime_elements_per_value, 6u);
}

TEST(RaggedExpression, ConstructionRefusals) {
    // Capacity 8 and trailing {4}, so the one matching extent is (8, 4). The extent cases below
    // each depart from it in one field or in the source.
    const RaggedTensorDescriptor d = descriptorOf(2, 8, {4});
    const Expression values = Expression::input("v");
    const Expression offsets = Expression::input("o");
    // Fills in only the two sizes and leaves activeValueCount at its default, so the size checks
    // can be tried without a real count expression.
    const auto extent = [&](uint64_t maxActive, uint64_t perValue) {
        RaggedExpressionRuntimeExtent e;
        e.maxActiveValues = maxActive;
        e.elementsPerValue = perValue;
        return e;
    };
    // Each row holds a label, the call, the exception kind and the message. The overflow rows
    // multiply 2^32 by 2^32, which is 2^64 and one more than uint64_t can hold.
    expectRefusals({
        {"empty values name", [&] { RaggedExpression::input("", "o", d, RaggedRuntimeExtentSource::DEVICE_OFFSETS); },
         Thrown::InvalidArgument, "RaggedExpression::input requires non-empty values and partition input names."},
        {"empty offsets name", [&] { RaggedExpression::input("v", "", d, RaggedRuntimeExtentSource::DEVICE_OFFSETS); },
         Thrown::InvalidArgument, "RaggedExpression::input requires non-empty values and partition input names."},
        {"empty logical name", [&] { RaggedExpression::input("", d); }, Thrown::InvalidArgument,
         "RaggedExpression::input requires a non-empty logical input name."},
        {"host extent input", [&] { RaggedExpression::input("v", "o", d, RaggedRuntimeExtentSource::HOST_EXTENT); },
         Thrown::InvalidArgument, "RaggedExpression device runtime extent cannot be sourced from HOST_EXTENT."},
        // Refused before the carrier is looked at: an empty carrier does not matter.
        {"host extent before carrier",
         [&] { RaggedExpression::makeRuntimeExtent(Expression(), d, RaggedRuntimeExtentSource::HOST_EXTENT); },
         Thrown::InvalidArgument, "RaggedExpression device runtime extent cannot be sourced from HOST_EXTENT."},
        {"extent uninitialized",
         [&] { RaggedExpression(values, offsets, d, extent(0, 4), RaggedRuntimeExtentSource::DEVICE_OFFSETS); },
         Thrown::InvalidArgument, "RaggedExpression requires an initialized runtime extent."},
        {"extent capacity",
         [&] { RaggedExpression(values, offsets, d, extent(7, 4), RaggedRuntimeExtentSource::DEVICE_OFFSETS); },
         Thrown::InvalidArgument, "RaggedExpression runtime extent maxActiveValues must match descriptor maxTotalValues."},
        {"extent per value",
         [&] { RaggedExpression(values, offsets, d, extent(8, 1), RaggedRuntimeExtentSource::DEVICE_OFFSETS); },
         Thrown::InvalidArgument,
         "RaggedExpression runtime extent elementsPerValue must match descriptor trailing dimensions."},
        {"extent host source",
         [&] { RaggedExpression(values, offsets, d, extent(8, 4), RaggedRuntimeExtentSource::HOST_EXTENT); },
         Thrown::InvalidArgument, "RaggedExpression device runtime extent cannot be sourced from HOST_EXTENT."},
        {"launch elements uninitialized", [&] { extent(0, 1).maxLaunchElements(); }, Thrown::Runtime,
         "RaggedExpressionRuntimeExtent is not initialized."},
        {"launch elements overflow", [&] { extent(uint64_t{1} << 32, uint64_t{1} << 32).maxLaunchElements(); },
         Thrown::InvalidArgument, "ragged expression runtime extent max launch elements overflows uint64_t."},
        {"checked product overflow", [&] { raggedCheckedMul(uint64_t{1} << 32, uint64_t{1} << 32, "thing"); },
         Thrown::InvalidArgument, "thing overflows uint64_t."},
    });
    // A zero factor is valid even beside the largest value, and 2^31 * 2^32 = 2^63 still fits, so
    // only true overflow is refused.
    EXPECT_EQ(raggedCheckedMul(0, UINT64_MAX, "thing"), 0u);
    EXPECT_EQ(raggedCheckedMul(uint64_t{1} << 31, uint64_t{1} << 32, "thing"), uint64_t{1} << 63);

    // A ready extent that matches is taken as given.
    const RaggedExpression built(values, offsets, d, extent(8, 4), RaggedRuntimeExtentSource::DEVICE_OFFSETS);
    EXPECT_EQ(built.getRuntimeExtent().maxLaunchElements(), 32u);
    // The count is still the default constant and not a view of the offsets: this constructor
    // derives nothing from the carrier.
    EXPECT_EQ(rootOf(built.getRuntimeExtent().activeValueCount).expr.op, ExprOp::F32);
}

TEST(RaggedExpression, MovedFromObjectIsNotInitialized) {
    RaggedExpression x = RaggedExpression::input("x", descriptorOf(2, 4));
    // x is used again below on purpose, to show that a moved-from object reports an error instead
    // of acting on missing state.
    RaggedExpression y = std::move(x);
    EXPECT_EQ(y.getRuntimeExtent().maxActiveValues, 4u);
    // Each message begins with the method that was called, so a failure points to the use and not
    // to the earlier move.
    expectRefusals({
        {"getValues", [&] { (void)x.getValues(); }, Thrown::Runtime,
         "RaggedExpression::getValues: ragged expression is not initialized."},
        {"getInputNames", [&] { (void)x.getInputNames(); }, Thrown::Runtime,
         "RaggedExpression::getInputNames: ragged expression is not initialized."},
        {"withValues", [&] { (void)x.withValues(Expression::input("z"), y.getDescriptor()); }, Thrown::Runtime,
         "RaggedExpression::withValues: ragged expression is not initialized."},
    });
    // A moved-to object works again.
    x = y;
    // Copy assignment makes x usable again. The input names come from y, which took them over from
    // the original x.
    EXPECT_EQ(x.getMetadataInputNames(), (StringSet{"x.offsets"}));
}

TEST(RaggedExpression, WithValuesKeepsThePartitionAndRecomputesElementsPerValue) {
    // The last argument, 5, is the maximum row length. It belongs to the row partition, so the
    // replacement descriptors have to repeat it.
    const RaggedExpression x = RaggedExpression::input("x", descriptorOf(2, 6, {4}, DataType::FP32, 5));

    // Trailing {2, 3} replaces {4} and the type changes too; both are allowed because they
    // describe the values and not the partition.
    const RaggedExpression recast = x.withValues(Expression::input("y"), descriptorOf(2, 6, {2, 3}, DataType::FP16, 5));
    EXPECT_EQ(recast.getRuntimeExtent().elementsPerValue, 6u);
    // This 6 is the capacity, unchanged from x, while the 6 above is the new 2 * 3 elements per
    // value.
    EXPECT_EQ(recast.getRuntimeExtent().maxActiveValues, 6u);
    // The count and the offsets are the same nodes as before. Rebuilding them would break later
    // operations that compare carriers by identity.
    EXPECT_EQ(rootPtr(recast.getRuntimeExtent().activeValueCount), rootPtr(x.getRuntimeExtent().activeValueCount));
    EXPECT_EQ(rootPtr(recast.getOffsets()), rootPtr(x.getOffsets()));
    EXPECT_EQ(rootOf(recast.getValues()).expr.ragged_runtime_elements_per_value, 6u);
    EXPECT_EQ(recast.getDescriptor().getValuesDescriptor().getDataType(), DataType::FP16);
    // Only "y" remains, since the graph of the result no longer reaches the values input of x.
    EXPECT_EQ(recast.getDifferentiableInputNames(), (StringSet{"y"}));

    const std::string message = "RaggedExpression::withValues requires the row partition to be preserved.";
    // The first four cases each change one partition field of (2, 6, {4}, FP32, 5): capacity,
    // batch, maximum row length or offsets type. All are refused with the same message.
    expectRefusals({
        {"capacity", [&] { x.withValues(Expression::input("y"), descriptorOf(2, 7, {4}, DataType::FP32, 5)); },
         Thrown::InvalidArgument, message},
        {"batch", [&] { x.withValues(Expression::input("y"), descriptorOf(3, 6, {4}, DataType::FP32, 5)); },
         Thrown::InvalidArgument, message},
        {"max per row", [&] { x.withValues(Expression::input("y"), descriptorOf(2, 6, {4}, DataType::FP32, 0)); },
         Thrown::InvalidArgument, message},
        {"offsets type",
         [&] { x.withValues(Expression::input("y"), descriptorOf(2, 6, {4}, DataType::FP32, 5, DataType::UINT64)); },
         Thrown::InvalidArgument, message},
        {"empty mapper", [&] { x.mapValues({}); }, Thrown::InvalidArgument,
         "RaggedExpression::mapValues requires a valid mapper."},
    });
}

TEST(RaggedExpression, MapValuesSeesThePlainValues) {
    const RaggedExpression x = RaggedExpression::input("x", descriptorOf(2, 6, {4}));
    const LogicalExpressionNode *seen = nullptr;
    const RaggedExpression mapped = x.mapValues([&](const Expression &v) {
        // Records the node handed to the mapper. If the mapper were never called, the pointer
        // would stay null and the check below would fail.
        seen = rootPtr(v);
        return v.abs();
    });
    EXPECT_EQ(seen, &plainValuesOf(x));
    EXPECT_EQ(plainValuesOf(mapped).expr.op, ExprOp::ABS);
    // The mapped operation sits directly on the plain values, with no extent marker between the
    // two.
    EXPECT_EQ(&lhsOf(plainValuesOf(mapped)), &plainValuesOf(x));
}

TEST(RaggedExpression, PairChecksCompareCarrierIdentityThenShapes) {
    const RaggedTensorDescriptor d = descriptorOf(2, 6, {4});
    const RaggedExpression a = RaggedExpression::input("x", d);
    // Same names and descriptor as a, but a separate call and so a separate carrier node. Equal
    // names are not enough to pair two expressions.
    const RaggedExpression sameNames = RaggedExpression::input("x", d);
    // Derived from a, so it keeps a's carrier and can serve as the accepted partner.
    const RaggedExpression derived = a.relu();
    // Uses the input names that "x" expands to, so it differs from a in its extent source and in
    // being a separate object.
    const RaggedExpression counted =
        RaggedExpression::input("x.values", "x.offsets", d, RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT);

    EXPECT_NO_THROW(RaggedExpression::requireSameOffsetsObject(a, derived, "op"));
    EXPECT_NO_THROW(RaggedExpression::requireSameValueShape(a, derived, "op"));

    // Shape checks need a shared carrier only for the tests' convenience; they compare descriptors.
    const auto over = [&](const RaggedTensorDescriptor &other) { return a.withValues(Expression::input("w"), other); };
    // The counted pair also has different carrier nodes, yet the representation message is
    // expected, so that check comes first. The shape case sets {2, 2} against {4}: both have 4
    // elements per value, but the dimensions themselves must match.
    expectRefusals({
        {"separate inputs", [&] { RaggedExpression::requireSameOffsetsObject(a, sameNames, "op"); },
         Thrown::InvalidArgument,
         "RaggedExpression::op: binary ragged valuewise ops require the exact same partition-carrier expression object."},
        {"representation", [&] { RaggedExpression::requireSameOffsetsObject(a, counted, "op"); },
         Thrown::InvalidArgument,
         "RaggedExpression::op: binary ragged valuewise ops require the same physical partition representation."},
        {"partition", [&] { RaggedExpression::requireSameValueShape(a, RaggedExpression::input("z", descriptorOf(3, 6, {4})), "op"); },
         Thrown::InvalidArgument, "RaggedExpression::op: ragged row partitions differ."},
        {"shape", [&] { RaggedExpression::requireSameValueShape(a, over(descriptorOf(2, 6, {2, 2})), "op"); },
         Thrown::InvalidArgument, "RaggedExpression::op: ragged values shapes differ."},
        {"dtype", [&] { RaggedExpression::requireSameValueShape(a, over(descriptorOf(2, 6, {4}, DataType::BF16)), "op"); },
         Thrown::InvalidArgument, "RaggedExpression::op: ragged values dtypes differ."},
    });
}

TEST(RaggedExpression, DescriptorHelpers) {
    const RaggedTensorDescriptor d = descriptorOf(3, 5, {2, 7}, DataType::FP32, 4, DataType::UINT64);
    // The trailing dimensions multiply to 2 * 7 = 14, and without any the empty product is 1.
    EXPECT_EQ(RaggedExpression::elementsPerValue(d), 14u);
    EXPECT_EQ(RaggedExpression::elementsPerValue(descriptorOf(3, 5)), 1u);

    const RaggedTensorDescriptor typed = RaggedExpression::descriptorWithValuesDataType(d, DataType::INT8);
    // Only the element type changes. The values shape is the capacity 5 followed by the trailing
    // dimensions 2 and 7.
    EXPECT_EQ(typed.getValuesDescriptor(), TensorDescriptor(DataType::INT8, {5, 2, 7}));
    EXPECT_EQ(typed.getRowPartition(), d.getRowPartition());

    // The leading 5 has to equal the partition's capacity; what follows it becomes the new
    // trailing dimensions, here {14} in place of {2, 7}.
    const RaggedTensorDescriptor reshaped =
        RaggedExpression::descriptorWithValuesDescriptor(d, TensorDescriptor(DataType::FP16, {5, 14}));
    EXPECT_EQ(reshaped.getTrailingDimensions(), (Dims{14}));
    EXPECT_EQ(reshaped.getRowPartition(), d.getRowPartition());
    // A values descriptor whose capacity disagrees with the partition is an internal fault.
    EXPECT_THROW(RaggedExpression::descriptorWithValuesDescriptor(d, TensorDescriptor(DataType::FP16, {6, 14})),
                 std::logic_error);
}

}  // namespace
}  // namespace RaggedTest
