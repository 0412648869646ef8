// Helpers of the expression-builder tests: the root node of an expression and failure tables.
#pragma once

#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace VexaBuilderTest {

using namespace VexaImplementation;

inline const LogicalExpressionNode &root(const Expression &e) { return ExpressionInternalAccess::rootSemantics(e); }
/// A copy, so that it may outlive a temporary expression.
inline ExprNode node(const Expression &e) { return root(e).expr; }
inline ExprOp op(const Expression &e) { return node(e).op; }

/// The operand node of one edge of the root.
inline const LogicalExpressionNode &operand(const Expression &e, LogicalDependencyKind kind) {
    return *root(e).dependency(kind, 0);
}
inline const LogicalExpressionNode &lhs(const Expression &e) { return operand(e, LogicalDependencyKind::Lhs); }
inline const LogicalExpressionNode &rhs(const Expression &e) { return operand(e, LogicalDependencyKind::Rhs); }
inline const LogicalExpressionNode &lhs(const LogicalExpressionNode &n) {
    return *n.dependency(LogicalDependencyKind::Lhs, 0);
}
inline const LogicalExpressionNode &rhs(const LogicalExpressionNode &n) {
    return *n.dependency(LogicalDependencyKind::Rhs, 0);
}

/// The root's edge kinds in stored order.
inline std::vector<LogicalDependencyKind> dependencyKinds(const Expression &e) {
    std::vector<LogicalDependencyKind> kinds;
    for (const LogicalDependency &d : root(e).dependencies)
        kinds.push_back(d.kind);
    return kinds;
}

enum class Thrown { Runtime, InvalidArgument, Overflow, Logic };

/// One refused call: what it throws and the exact message (or, for internal checks, a fragment).
struct Refusal {
    std::string label;
    std::function<void()> call;
    Thrown thrown;
    std::string message;
};

inline const char *thrownName(Thrown t) {
    switch (t) {
        case Thrown::Runtime: return "std::runtime_error";
        case Thrown::InvalidArgument: return "std::invalid_argument";
        case Thrown::Overflow: return "std::overflow_error";
        case Thrown::Logic: return "std::logic_error";
    }
    return "?";
}

inline bool matches(const std::exception &error, Thrown t) {
    // invalid_argument derives from logic_error and overflow_error from runtime_error: match exactly.
    switch (t) {
        case Thrown::Runtime: return typeid(error) == typeid(std::runtime_error);
        case Thrown::InvalidArgument: return typeid(error) == typeid(std::invalid_argument);
        case Thrown::Overflow: return typeid(error) == typeid(std::overflow_error);
        case Thrown::Logic: return typeid(error) == typeid(std::logic_error);
    }
    return false;
}

inline void expectRefusals(const std::vector<Refusal> &table) {
    for (const Refusal &row : table) {
        SCOPED_TRACE(row.label);
        try {
            row.call();
            ADD_FAILURE() << "expected " << thrownName(row.thrown) << " \"" << row.message << "\"";
        } catch (const std::exception &error) {
            EXPECT_TRUE(matches(error, row.thrown)) << "threw " << typeid(error).name() << ": " << error.what();
            if (row.thrown == Thrown::Logic)
                EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
            else
                EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

inline Expression x() { return Expression::input("x"); }
inline Expression y() { return Expression::input("y"); }

}  // namespace VexaBuilderTest
