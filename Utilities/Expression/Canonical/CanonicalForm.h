// The canonical text of expressions, execution stages and output bundles, and the expression hash.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

struct PhysicalExecutionStage;

// Note [Canonical text]
// The text keys the compiled-equation and fused-equation caches, and its hash is the
// "canonical_hash" of saved definitions: every byte is part of a stored format. It is structural:
// each node is written out in full where it is used (with its five-key dtype suffix), so node
// numbering, storage order and unreachable nodes do not change it, and the operands of ADD, MUL,
// EQ, NE, LAND, LOR, MIN and MAX are written smaller text first.
//
// Because a shared node is repeated at every use, the text grows with the number of paths to a
// node, which a small graph can make exponential. Every text is therefore bounded by
// kMaxCanonicalTextBytes, and exceeding it throws std::runtime_error instead of exhausting memory.
// The walk is iterative, so deep graphs do not exhaust the stack, and a cycle (possible only in a
// hand-made expression) is refused.

/// The largest canonical text any of the functions below builds (64 MiB).
inline constexpr size_t kMaxCanonicalTextBytes = size_t{64} << 20;

/// How deeply conditional outputs may nest (each elif of ifElifElse adds a level). Deeper bundles,
/// which only a hand-made or hostile document produces, are refused before any recursion on them.
inline constexpr size_t kMaxConditionalOutputsNesting = 256;

/// `value` as a stream writes it with precision 9 in the default format (printf "%.9g"): 1, 0.5,
/// 1e-05, 1e+20, inf, -inf, nan, -nan.
std::string formatFloatCanonical(double value);
/// "[1,2,3]"; "[]" for an empty list.
std::string formatUIntVectorCanonical(const std::vector<uint64_t> &values);
/// "[" + formatFloatCanonical of each element joined by "," + "]".
std::string formatDoubleVectorCanonical(const std::vector<double> &values);
/// The element-type name ("fp32", "bool", ...) or "none" for an empty optional.
std::string formatOptionalDTypeCanonical(const std::optional<DataType> &dtype);

/// The text of node `nodeIndex` of `expression`, with the memo `texts` / `done` (one entry per node,
/// shared by every node reached from one top-level call). The requested node's text stays in the
/// memo; texts of inner nodes are released once every user in the walk has read them, so the memo
/// does not hold a copy of every prefix of a long chain.
std::string canonicalizeNode(const PhysicalExpression &expression, uint32_t nodeIndex, std::vector<std::string> &texts,
                             std::vector<uint8_t> &done);

/// The text of the expression's output node, with a fresh memo.
std::string canonicalize(const PhysicalExpression &expression);

/// "kind=<word>;inputs=[...];outputs=[{local_node_idx=..;expr=..;layout=..},...]", one memo for all
/// outputs. Equal for stages that compile to the same kernel.
std::string canonicalize(const PhysicalExecutionStage &stage);

/// "inputs=[{slot:name:kind},...]" then either ";outputs=[{name:<node text><materialization>},...]"
/// (one memo for all outputs) or, for a conditional, ";conditional={predicate=..;then=..;else=..}"
/// and ";outputs=[{name:<ordinal><materialization>},...]".
std::string canonicalize(const PhysicalOutputs &outputs);

/// "fnv1a64:" + 16 lower-case hex digits of the FNV-1a hash of canonicalize(outputs) (see
/// Note [Hash start value]).
std::string expressionHash(const PhysicalOutputs &outputs);

}  // namespace VexaImplementation
