#include "Utilities/Expression/DynamicExpression.h"

#include "ExpressionTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace VexaImplementation;
using ExpressionTest::messageOf;

TEST(DynamicExpression, EmptyBuilderIsRefusedBeforeAnyNameCheck) {
    EXPECT_EQ(messageOf<std::invalid_argument>([] { DynamicExpression({"x", "x"}, {""}, {}); }),
              "DynamicExpression requires a non-empty builder.");
}

TEST(DynamicExpression, ExpectedNameChecks) {
    EXPECT_EQ(messageOf<std::invalid_argument>([] { DynamicExpression::validateExpectedNames({"x", "x"}, "input"); }),
              "DynamicExpression duplicate expected input name: x");
    EXPECT_EQ(messageOf<std::invalid_argument>([] { DynamicExpression::validateExpectedNames({"a", "", "a"}, "output"); }),
              "DynamicExpression expected output name cannot be empty.");
    EXPECT_NO_THROW(DynamicExpression::validateExpectedNames({}, "input"));
    EXPECT_NO_THROW(DynamicExpression::validateExpectedNames({"b", "a"}, "input"));
}

TEST(DynamicExpression, JoinNames) {
    EXPECT_EQ(DynamicExpression::joinNames({}), "<none>");
    EXPECT_EQ(DynamicExpression::joinNames({"b", "a"}), "a, b");
    EXPECT_EQ(DynamicExpression::joinNames({"x"}), "x");
}
