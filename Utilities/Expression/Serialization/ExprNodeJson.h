// The JSON object of one expression node in a saved expression definition.
#pragma once

#include "Utilities/Expression/Core/ExprNode.h"

#include <nlohmann/json.hpp>

namespace VexaImplementation {

// Note [Node JSON]
// Every node is written with every key of its field table (node references as unsigned integers,
// 4294967295 for none; enumerations by name where a name table exists, else as integers; unset
// dtypes as null). JSON objects keep their members sorted, so a written node lists its keys in byte
// order. The two convolution field groups share keys (see Note [ExprNode layout]): conv2d operations
// write the 2-D group under the explicit keys, conv3d operations the 3-D group under the explicit
// keys, and every other operation the 3-D group under conv_stride_* and conv_pad_* (pre-padding
// only). "broadcast_dims" is written only when not empty.

/// The node's JSON object. Throws std::runtime_error for a node whose operation, epilogue, scan or
/// dtype value is outside its enumeration.
nlohmann::json exprNodeToJson(const ExprNode &node);

/// A default node filled from `object`: absent keys keep their defaults; the convolution, ragged
/// causal convolution, fused-activation, ragged-extent and dtype checks apply. Failures throw
/// std::runtime_error with the reader's sentences, std::invalid_argument for an unknown fused
/// activation, and the JSON library's exceptions for missing required keys and wrong JSON types.
ExprNode exprNodeFromJson(const nlohmann::json &object);

}  // namespace VexaImplementation
