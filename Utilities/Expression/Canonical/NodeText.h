// The memoised, iterative construction of canonical node texts (used by CanonicalForm.cpp).
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

/// A string that refuses to grow past kMaxCanonicalTextBytes (std::runtime_error).
class BoundedText {
   public:
    void put(std::string_view piece);
    std::string take() { return std::move(text_); }

   private:
    std::string text_;
};

/// Builds node texts of one expression, walking operands with an explicit stack (no recursion), and
/// keeps them in a memo of one text and one done flag per node. A memo owned by the builder is used
/// when none is given. See Note [Canonical text].
class NodeTextBuilder {
   public:
    explicit NodeTextBuilder(const PhysicalExpression &expression);
    NodeTextBuilder(const PhysicalExpression &expression, std::vector<std::string> &texts, std::vector<uint8_t> &done);
    NodeTextBuilder(const NodeTextBuilder &) = delete;
    NodeTextBuilder &operator=(const NodeTextBuilder &) = delete;

    /// The text of `root`, kept in the memo until the builder is destroyed. Texts of nodes below it
    /// are released (their done flag cleared) once all their users in this walk have been written.
    const std::string &textOf(uint32_t root);

   private:
    enum State : uint8_t { Unseen = 0, Discovered = 1, OnPath = 2 };

    void discover(uint32_t root);
    void build(uint32_t root);
    void resetWalk();

    const PhysicalExpression &expression_;
    std::vector<std::string> ownTexts_;
    std::vector<uint8_t> ownDone_;
    std::vector<std::string> &texts_;
    std::vector<uint8_t> &done_;
    // Per-walk state, one entry per node, reset after each textOf for the nodes in `touched_`.
    std::vector<std::vector<uint32_t>> operands_;
    std::vector<uint32_t> pendingUses_;
    std::vector<uint8_t> state_;
    std::vector<uint32_t> touched_;
};

}  // namespace VexaImplementation
