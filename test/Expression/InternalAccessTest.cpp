/*
 * Exercises the static access layer that reads the logical node behind an Expression: its root,
 * dependencies, kernel application and input annotations, plus the copy that sets a fused
 * activation. Sharing is checked by comparing node handles, because operands must be the same
 * nodes and not clones. Failures are compared by their full text, so rewording a message breaks
 * these tests.
 */
#include "Utilities/Expression/ExpressionInternalAccess.h"

#include "ExpressionTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace VexaImplementation;
using ExpressionTest::messageOf;
using Access = ExpressionInternalAccess;
using Kind = LogicalDependencyKind;

TEST(ExpressionInternalAccess, EmptyExpressionsAreRefusedByName) {
    const Expression empty;
    // hasRoot gives an answer for an empty expression where the calls below throw, so it can serve
    // as the guard before them.
    EXPECT_FALSE(Access::hasRoot(empty));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { Access::rootOp(empty); }),
              "rootOp requires a non-null logical Expression root.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { Access::rootSemantics(empty); }),
              "rootSemantics requires a non-null logical Expression root.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { Access::lhsDependency(empty); }),
              "lhsDependency requires a non-null logical Expression root.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { Access::inputAnnotations(empty, "x"); }),
              "inputAnnotations requires a non-null logical Expression root.");
    // The caller's own label replaces the accessor name at the front of the same message.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { validateLogicalRoot(empty, "Expression::scan"); }),
              "Expression::scan requires a non-null logical Expression root.");
}

TEST(ExpressionInternalAccess, RootAndDependencies) {
    const Expression a = Expression::input("a");
    const Expression b = Expression::input("b");
    const Expression sum = a + b;
    EXPECT_TRUE(Access::hasRoot(sum));
    EXPECT_EQ(Access::rootOp(sum), ExprOp::ADD);
    // The reference must be to the node that root() holds; a returned copy would have another
    // address and fail here.
    EXPECT_EQ(&Access::rootSemantics(sum), Access::root(sum).get());
    EXPECT_EQ(Access::lhsDependency(sum), Access::root(a));
    EXPECT_EQ(Access::rhsDependency(sum), Access::root(b));
    // An add has two operands, and the roles it lacks come back as empty optionals, not as
    // exceptions.
    EXPECT_FALSE(Access::auxDependency(sum).has_value());
    EXPECT_FALSE(Access::alphaDependency(sum).has_value());
    EXPECT_EQ(Access::logicalDependency(sum, Kind::Rhs, 0), Access::root(b));
    // The Rhs role exists, but only with ordinal 0, so kind and ordinal must both match.
    EXPECT_FALSE(Access::logicalDependency(sum, Kind::Rhs, 1).has_value());
    EXPECT_EQ(Access::cudaKernelApplication(sum), nullptr);
    // Without a kernel application any ordinal gives an empty result. With one, an ordinal past
    // its inputs throws, as the next test shows.
    EXPECT_FALSE(Access::cudaKernelApplicationInput(sum, 0).has_value());
}

TEST(ExpressionInternalAccess, KernelApplicationInputs) {
    const Expression x = Expression::input("x");
    const auto application = LogicalCudaKernelApplication::create(
        ExpressionTest::makeKernel({{"x", DataType::FP32, 0}}), {Access::root(x)});
    const Expression k(ExpressionTest::makeKernelOutput(application, 0));
    EXPECT_EQ(Access::cudaKernelApplication(k), application);
    EXPECT_EQ(Access::cudaKernelApplicationInput(k, 0), Access::root(x));
    EXPECT_EQ(messageOf<std::out_of_range>([&] { Access::cudaKernelApplicationInput(k, 1); }),
              "cudaKernelApplicationInput ordinal is out of range.");
}

TEST(ExpressionInternalAccess, InputAnnotationsOfEveryUse) {
    const Expression x16 = Expression::input("x", DataType::FP16, DataType::FP16);
    const Expression x32 = Expression::input("x", DataType::FP32);
    const Expression y = Expression::input("y");
    const auto application = LogicalCudaKernelApplication::create(
        ExpressionTest::makeKernel({{"x", DataType::FP32, 0}}), {Access::root(x32)});
    const Expression k(ExpressionTest::makeKernelOutput(application, 0));
    // x16 is reached through both factors but must count once, while x32 is reached only through
    // the inputs of the kernel application. The search therefore has to remember visited nodes and
    // follow kernel inputs as well as operands.
    const Expression e = (x16 + y) * (k + x16);

    const auto annotations = Access::inputAnnotations(e, "x");
    ASSERT_EQ(annotations.size(), 2u);  // the shared fp16 leaf once, the kernel's fp32 leaf once
    int fp16 = 0, fp32 = 0;
    for (const auto &[compute, output] : annotations) {
        if (compute == DataType::FP16 && output == DataType::FP16)
            ++fp16;
        // x32 was made without an output dtype, so that half of the pair must stay empty and not
        // borrow the compute dtype.
        if (compute == DataType::FP32 && !output.has_value())
            ++fp32;
    }
    EXPECT_EQ(fp16, 1);
    EXPECT_EQ(fp32, 1);
    EXPECT_TRUE(Access::inputAnnotations(e, "z").empty());
}

TEST(ExpressionInternalAccess, RmsNormFusedActivationCopiesTheRoot) {
    const Expression x = Expression::input("x");
    const Expression w = Expression::input("w");
    ExprNode rms;
    rms.op = ExprOp::RMSNORM;
    rms.rms_norm_normalized_feature_count = 64;
    const Expression norm = Expression::binaryOp(x, w, rms);
    const Expression fused = Access::withRmsNormFusedActivation(norm, CudnnRmsNormFusedActivation::Swish);
    // The activation goes into a new root that keeps the old payload and operands. The original
    // may be shared by other expressions, so it must still say None afterwards.
    EXPECT_NE(Access::root(fused), Access::root(norm));
    EXPECT_EQ(Access::rootSemantics(fused).expr.rms_norm_fused_activation, CudnnRmsNormFusedActivation::Swish);
    EXPECT_EQ(Access::rootSemantics(norm).expr.rms_norm_fused_activation, CudnnRmsNormFusedActivation::None);
    EXPECT_EQ(Access::rootSemantics(fused).expr.rms_norm_normalized_feature_count, 64u);
    EXPECT_EQ(Access::lhsDependency(fused), Access::root(x));
    EXPECT_EQ(Access::rhsDependency(fused), Access::root(w));
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { Access::withRmsNormFusedActivation(x + w, CudnnRmsNormFusedActivation::Swish); }),
              "withRmsNormFusedActivation requires an RMSNORM root.");
}
