/*
 * Checks the JSON form of kernel expressions: architectureJson() writes a built kernel,
 * Reader::read() turns the object back into one, and the two must agree. The round trips compare
 * whole objects, so a member lost or changed on either side shows up as a mismatch. Other cases
 * edit the written object by hand to pin what the reader tolerates, what it ignores and which
 * error text it throws. No kernel is compiled or launched here.
 */
#include "CustomKernelTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

namespace {

using namespace CustomKernelTest;
using VexaTest::thrownText;
using Reader = CudaKernelExpressionReaderForTests;

// The written version depends on the content: a kernel without backward kernels is version 1 and
// has no "backward" member, while one with them is version 2.
TEST(KernelJson, WrittenObjectsReadBackToTheSameObject) {
    const json plain = scaleBuilder().build().architectureJson();
    EXPECT_EQ(plain.at("schema_version"), 1);
    EXPECT_FALSE(plain.contains("backward"));
    EXPECT_EQ(Reader::read(plain, true).architectureJson(), plain);

    const json withBackward = scaleWithBackward().architectureJson();
    EXPECT_EQ(withBackward.at("schema_version"), 2);
    EXPECT_EQ(withBackward.at("backward")[0].at("input_gradients"), json({{"dx", "x"}}));
    // Passing false as the second argument must reach the nested backward kernels too, not just
    // the outer kernel.
    const CudaKernelExpression loaded = Reader::read(withBackward, false);
    EXPECT_FALSE(loaded.loadedSourceCompilationAllowed());
    EXPECT_FALSE(loaded.backward()[0].kernel->loadedSourceCompilationAllowed());
    EXPECT_EQ(Reader::read(withBackward, true).architectureJson(), withBackward);

    // Without "schema_version" the object is version 1, and its "backward" is ignored.
    json unversioned = withBackward;
    unversioned.erase("schema_version");
    EXPECT_TRUE(Reader::read(unversioned, true).backward().empty());
}

// Each scalar is chosen so that a wrong type in the JSON would change its value or its variant
// alternative on the way back.
TEST(KernelJson, ScalarLiteralsKeepTheirTypes) {
    const CudaKernelExpression kernel = CudaKernelExpression::Builder("k")
                                            .source("s")
                                            .entry("k")
                                            .input("x", DataType::FP32)
                                            .output("y", DataType::FP32, {dimOf("x", 0), constant(2)})
                                            .scalar("a", DataType::FP32, 0.1f)
                                            .scalar("b", DataType::INT64, int64_t{-5})
                                            .scalar("c", DataType::UINT64, uint64_t{1} << 63)
                                            .scalar("d", DataType::UINT32, dimOf("x", 0))
                                            .launchGrid1D(constant(3), 32, 16)
                                            .build();
    const json object = kernel.architectureJson();
    // The float is stored widened to double, so the expected number is 0.1f as a double, not 0.1.
    // Narrowing it again gives exactly 0.1f.
    EXPECT_EQ(object.at("scalars")[0].at("value").at("value").get<double>(), static_cast<double>(0.1f));
    EXPECT_TRUE(object.at("scalars")[1].at("value").at("value").is_number_integer());
    EXPECT_EQ(object.at("scalars")[3].at("value").at("kind"), "dim_expr");
    const CudaKernelExpression loaded = Reader::read(object, true);
    EXPECT_EQ(std::get<float>(loaded.scalars()[0].value), 0.1f);
    EXPECT_EQ(std::get<int64_t>(loaded.scalars()[1].value), -5);
    // 2^63 is one more than int64_t can hold, so this passes only if the value stays unsigned
    // throughout.
    EXPECT_EQ(std::get<uint64_t>(loaded.scalars()[2].value), uint64_t{1} << 63);
    EXPECT_EQ(std::get<CudaKernelDimExpr>(loaded.scalars()[3].value), dimOf("x", 0));
    EXPECT_EQ(loaded.outputs()[0].shape, (std::vector<CudaKernelDimExpr>{dimOf("x", 0), constant(2)}));
    EXPECT_EQ(loaded.launchSpec()->dynamicSharedBytes, 16u);
}

// The edits to the object accumulate, so each later check also runs with the earlier changes in
// place.
TEST(KernelJson, ReadingRules) {
    json object = scaleBuilder().build().architectureJson();
    object["outputs"][0]["shape"] = json::array({constant(4).architectureJson()});
    EXPECT_EQ(Reader::read(object, true).outputs()[0].like, "x") << "like_input_name wins over shape";
    // An input without "kind" reads as kind 0.
    object["inputs"][0].erase("kind");
    EXPECT_EQ(Reader::read(object, true).inputs()[0].kind, 0);
    // The hash is optional: an absent one and an empty one are both accepted.
    object.erase("compiled_source_hash");
    EXPECT_NO_THROW(Reader::read(object, true));
    object["compiled_source_hash"] = "";
    EXPECT_NO_THROW(Reader::read(object, true));
    // The version has to become 2 as well, because a version 1 object has its "backward" ignored
    // and the number 3 would go unnoticed.
    object["backward"] = 3;
    object["schema_version"] = 2;
    EXPECT_EQ(thrownText([&] { Reader::read(object, true); }),
              "CudaKernelExpression serialized backward field must be an array.");

    // A launch callback is fine for building a kernel; the error comes only when the kernel is
    // written to JSON.
    const CudaKernelExpression callback = CudaKernelExpression::Builder("cb")
                                              .source("s")
                                              .entry("cb")
                                              .input("x", DataType::FP32)
                                              .outputLike("y", DataType::FP32, "x")
                                              .launch([](const CudaKernelLaunchContext &) { return CudaKernelLaunchConfig{}; })
                                              .build();
    EXPECT_EQ(thrownText([&] { callback.architectureJson(); }),
              "CudaKernelExpression 'cb' was built with a non-serializable launch callback. Use launchGrid1D(...) for "
              "CudaKernelExpressions that may be saved/loaded.");
}

}  // namespace
