// Einsum equations: the parsed equation text and the equation bound to its operands' shapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

// Note [Einsum label ids]
// A label is an int: 0 to 25 are 'A' to 'Z', 26 to 51 are 'a' to 'z', and 52 + n is ellipsis (broadcast)
// axis n. Ellipsis axes live in one right-aligned frame shared by all operands and the output, so an
// operand whose ellipsis covers e axes uses the last e ids of the frame. Ids sort upper case, then lower
// case, then ellipsis axes.
constexpr int32_t kEinsumRegularLabelCount = 52;

/// One parsed subscript: the letter labels in written order and where the ellipsis stands.
struct EinsumSubscript {
    std::vector<int32_t> labels;
    /// Number of labels written before the ellipsis; 0 without one.
    uint64_t ellipsis_position = 0;
    bool has_ellipsis = false;
};

/// A parsed equation; `output` is explicit or the implicit output (labels seen once, ascending).
struct EinsumEquation {
    std::vector<EinsumSubscript> inputs;
    EinsumSubscript output;
    bool explicit_output = false;
};

/// One operand's labels in axis order, its ellipsis expanded to ellipsis-axis ids.
struct ResolvedEinsumOperand {
    std::vector<int32_t> labels;
    uint32_t ellipsis_rank = 0;
};

/// An equation bound to operand shapes.
struct ResolvedEinsumEquation {
    std::vector<ResolvedEinsumOperand> inputs;
    std::vector<int32_t> output_labels;
    /// Labels used by an input and absent from the output, ascending.
    std::vector<int32_t> reduction_labels;
    /// Indexed by label id, 52 + ellipsis_rank long; 0 for an unused id.
    std::vector<uint64_t> label_dimensions;
    std::vector<uint64_t> output_dimensions;
    uint32_t ellipsis_rank = 0;
    bool explicit_output = false;
};

/// Stateless parser and resolver of einsum equations. User errors are std::invalid_argument.
class EinsumParser {
   public:
    /// 'A'-'Z' give 0-25, 'a'-'z' give 26-51; any other character is refused.
    static int32_t labelId(char c);
    /// The letter of a regular label id (0-51); any other id is refused.
    static char labelCharacter(int32_t id);
    static bool isEllipsisLabel(int32_t id) { return id > 51; }

    /// Parses an equation such as "ij,jk->ik" (whitespace ignored, "->" optional).
    static EinsumEquation parse(const std::string &equation);
    /// Binds `equation` to one shape per operand: expands ellipses, sizes every label (size 1
    /// broadcasts across operands), and lists the output and reduction labels.
    static ResolvedEinsumEquation resolve(const EinsumEquation &equation,
                                          const std::vector<std::vector<uint64_t>> &inputShapes);
    static ResolvedEinsumEquation parseAndResolve(const std::string &equation,
                                                  const std::vector<std::vector<uint64_t>> &inputShapes);
};

}  // namespace VexaImplementation
