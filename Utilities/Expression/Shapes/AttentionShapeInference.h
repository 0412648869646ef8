// Shape rules of attention nodes: logical (B, H, S, D) dims by layout, output and bias dims.
#pragma once

#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/Core/ExprNode.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The logical (B, H, S, D) of a rank-4 attention tensor stored in `layout`: BHSD as it is, BSHD with
/// the middle axes swapped. std::runtime_error for another rank or layout (stage wording).
std::vector<uint64_t> logicalAttentionDims(const std::vector<uint64_t> &dims, AttentionTensorLayout layout,
                                           const std::string &name);
/// The same mapping with the wording of autodiff shape inference.
std::vector<uint64_t> logicalAttentionDimsForAutodiff(const std::vector<uint64_t> &dims, AttentionTensorLayout layout,
                                                      const std::string &name);
/// The stored dims of logical (B, H, S, D) in `layout`.
std::vector<uint64_t> attentionOutputDimsForAutodiff(AttentionTensorLayout layout, uint64_t b, uint64_t h, uint64_t s,
                                                     uint64_t d);

/// The output dims of an ATTENTION node: dense q, k, v by their layouts, or, with ragged offsets, a
/// packed rank-3 or dense rank-4 query over rank-3 or rank-4 BSHD keys and values. std::runtime_error
/// for mismatched batches, heads, lengths or head dims, and zero extents.
std::vector<uint64_t> inferAttentionOutputDims(const ExprNode &attention, const std::vector<uint64_t> &qDims,
                                               const std::vector<uint64_t> &kDims, const std::vector<uint64_t> &vDims);

/// [B, Hq, Sq, Skv]: the dims of a dense score-bias gradient. Unavailable with ragged offsets.
std::vector<uint64_t> inferAttentionDenseBiasDims(const ExprNode &attention, const std::vector<uint64_t> &qDims,
                                                  const std::vector<uint64_t> &kDims);

/// Rank 4 with each entry 1 or the matching extent of (B, Hq, Sq, Skv).
bool isAllowedAttentionBiasDims(const std::vector<uint64_t> &dims, uint64_t b, uint64_t hq, uint64_t sq, uint64_t skv);
/// "[1|B,1|Hq,1|Sq,1|Skv] for B/Hq/Sq/Skv=[b,hq,sq,skv]", for messages.
std::string attentionBiasShapeDescription(uint64_t b, uint64_t hq, uint64_t sq, uint64_t skv);

}  // namespace VexaImplementation
