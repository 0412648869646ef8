// Parsing and resolution of einsum equations; see EinsumEquation.h and Note [Einsum label ids].
#include "Utilities/Expression/Einsum/EinsumEquation.h"

#include <cctype>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Parses equation text into label ids and then binds those ids to operand shapes. parse strips
// whitespace, splits at "->" and commas, and passes each piece to parseSubscript; without an arrow
// it derives the output from label counts. resolve first measures how many axes each ellipsis
// covers, because the widest one fixes the shared frame, and only then expands labels, merges
// sizes and lists output and reduction labels. Bad input raises std::invalid_argument, while
// std::logic_error marks a broken internal rule.
EinsumSubscript parseSubscript(std::string_view text, const std::string &description) {
    EinsumSubscript subscript;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            subscript.labels.push_back(EinsumParser::labelId(c));
            ++i;
            continue;
        }
        if (c != '.')
            throw std::invalid_argument("Einsum " + description + " contains invalid character '" + std::string(1, c) +
                                        "'.");
        // The length test comes first so that the two look-ahead reads stay inside the view: for
        // "a.." at i = 1, i + 2 equals the size 3 and the text is refused.
        if (i + 2 >= text.size() || text[i + 1] != '.' || text[i + 2] != '.')
            throw std::invalid_argument("Einsum " + description + " contains '.' outside an ellipsis ('...').");
        if (subscript.has_ellipsis)
            throw std::invalid_argument("Einsum " + description + " contains more than one ellipsis.");
        subscript.has_ellipsis = true;
        // The position counts labels, not characters, so "ab...c" stores 2. resolve later inserts
        // the expanded axes at that index.
        subscript.ellipsis_position = subscript.labels.size();
        i += 3;
    }
    return subscript;
}

// Valid for ids 0 to 51 only, since labelCharacter throws on an ellipsis axis. Code that builds a
// message must therefore test isEllipsisLabel first, or the wrong error would surface.
std::string letter(int32_t label) { return std::string(1, EinsumParser::labelCharacter(label)); }

}  // namespace

int32_t EinsumParser::labelId(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    throw std::invalid_argument("Invalid einsum label '" + std::string(1, c) + "'. Labels must be ASCII letters.");
}

char EinsumParser::labelCharacter(int32_t id) {
    if (id >= 0 && id < 26)
        return static_cast<char>('A' + id);
    if (id >= 26 && id < kEinsumRegularLabelCount)
        return static_cast<char>('a' + id - 26);
    throw std::invalid_argument("Einsum label id does not identify a regular ASCII label.");
}

EinsumEquation EinsumParser::parse(const std::string &equation) {
    std::string text;
    text.reserve(equation.size());
    // Whitespace goes before any splitting, so even "- >" and ". . ." are accepted. The cast
    // matters because std::isspace is undefined for negative char values.
    for (const char c : equation)
        if (!std::isspace(static_cast<unsigned char>(c)))
            text.push_back(c);

    EinsumEquation parsed;
    const size_t arrow = text.find("->");
    parsed.explicit_output = arrow != std::string::npos;
    // The views point into text, which must stay alive and unchanged until parsing ends. Nothing
    // in the result refers to it, as the subscripts store ids.
    const std::string_view all(text);
    const std::string_view inputPart = parsed.explicit_output ? all.substr(0, arrow) : all;
    const std::string_view outputPart = parsed.explicit_output ? all.substr(arrow + 2) : std::string_view();
    if (outputPart.find("->") != std::string_view::npos)
        throw std::invalid_argument("Einsum equation contains more than one '->'.");

    std::map<int32_t, uint64_t> counts;
    bool anyEllipsis = false;
    size_t start = 0;
    // Runs once more than there are commas, so an empty input part still yields one operand with
    // no labels (a scalar), and "i," yields two operands, the second empty.
    for (;;) {
        const size_t comma = inputPart.find(',', start);
        const std::string_view piece =
            inputPart.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        EinsumSubscript subscript = parseSubscript(piece, "input operand " + std::to_string(parsed.inputs.size()));
        // Counts occurrences, not operands: "ii" counts i twice, which keeps it out of an implicit
        // output.
        for (const int32_t label : subscript.labels)
            ++counts[label];
        anyEllipsis = anyEllipsis || subscript.has_ellipsis;
        parsed.inputs.push_back(std::move(subscript));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }

    if (parsed.explicit_output) {
        parsed.output = parseSubscript(outputPart, "output");
        std::set<int32_t> seen;
        for (const int32_t label : parsed.output.labels) {
            if (!seen.insert(label).second)
                throw std::invalid_argument("Einsum output repeats label '" + letter(label) + "'.");
            if (counts.count(label) == 0)
                throw std::invalid_argument("Einsum output label '" + letter(label) +
                                            "' does not appear in any input operand.");
        }
    } else {
        // The map iterates by ascending id, which gives the implicit output its order. For "ij,jk"
        // the counts are i:1, j:2, k:1, so the output is "ik".
        for (const auto &[label, count] : counts)
            if (count == 1)
                parsed.output.labels.push_back(label);
        parsed.output.has_ellipsis = anyEllipsis;
        // Position 0 puts the broadcast axes ahead of the letters, so "...ij,...jk" has the
        // implicit output "...ik".
        parsed.output.ellipsis_position = 0;
    }
    return parsed;
}

ResolvedEinsumEquation EinsumParser::resolve(const EinsumEquation &equation,
                                             const std::vector<std::vector<uint64_t>> &inputShapes) {
    if (equation.inputs.size() != inputShapes.size())
        throw std::invalid_argument("Einsum operand count does not match the number of supplied input shapes.");
    if (inputShapes.size() > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("Einsum operand count exceeds the supported uint32_t range.");

    ResolvedEinsumEquation resolved;
    resolved.explicit_output = equation.explicit_output;
    std::vector<uint32_t> operandEllipsisRanks(inputShapes.size(), 0);
    // Ellipsis ids start at 52 and are stored as int32_t, so a larger rank could not be numbered
    // without overflow.
    constexpr uint64_t kLargestEllipsisRank = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) - 52;
    for (size_t i = 0; i < inputShapes.size(); ++i) {
        const std::vector<uint64_t> &shape = inputShapes[i];
        const EinsumSubscript &subscript = equation.inputs[i];
        // Refusing zero sizes also lets 0 stand for "not seen yet" in label_dimensions below.
        for (const uint64_t d : shape)
            if (d == 0)
                throw std::invalid_argument("Einsum does not support zero-sized Vexa tensor dimensions.");
        const uint64_t rank = shape.size();
        const uint64_t named = subscript.labels.size();
        if (subscript.has_ellipsis) {
            if (rank < named)
                throw std::invalid_argument("Einsum input operand " + std::to_string(i) + " has rank " +
                                            std::to_string(rank) + " but its subscript names " + std::to_string(named) +
                                            " non-ellipsis axes.");
            if (rank - named > kLargestEllipsisRank)
                throw std::invalid_argument("Einsum ellipsis rank exceeds the normalized label-id range.");
            operandEllipsisRanks[i] = static_cast<uint32_t>(rank - named);
        } else if (rank != named) {
            throw std::invalid_argument("Einsum input operand " + std::to_string(i) + " has rank " +
                                        std::to_string(rank) + " but its subscript names " + std::to_string(named) +
                                        " axes and contains no ellipsis.");
        }
        resolved.ellipsis_rank = std::max(resolved.ellipsis_rank, operandEllipsisRanks[i]);
    }
    const uint32_t ellipsisRank = resolved.ellipsis_rank;
    // Broadcast axes cannot be summed away by leaving out the ellipsis. An ellipsis that covers no
    // axis in any operand may be omitted.
    if (equation.explicit_output && ellipsisRank > 0 && !equation.output.has_ellipsis)
        throw std::invalid_argument(
            "Einsum explicit output must contain '...' when input ellipsis expands to one or more axes.");

    const size_t labelCount = kEinsumRegularLabelCount + static_cast<size_t>(ellipsisRank);
    resolved.label_dimensions.assign(labelCount, 0);
    std::vector<bool> used(labelCount, false);
    for (size_t i = 0; i < inputShapes.size(); ++i) {
        const EinsumSubscript &subscript = equation.inputs[i];
        const std::vector<uint64_t> &shape = inputShapes[i];
        const uint32_t own = operandEllipsisRanks[i];
        ResolvedEinsumOperand operand;
        operand.ellipsis_rank = own;
        // Without an ellipsis every label counts as before it, so the expansion loop and the
        // second insert add nothing.
        const size_t before = subscript.has_ellipsis ? subscript.ellipsis_position : subscript.labels.size();
        operand.labels.assign(subscript.labels.begin(), subscript.labels.begin() + static_cast<ptrdiff_t>(before));
        // Right-aligns the operand in the shared frame. With a frame of 3 axes, an operand
        // covering 1 gets id 52 + 3 - 1 + 0 = 54, the last axis, so it lines up with the trailing
        // axes of wider operands.
        for (uint32_t e = 0; e < own; ++e)
            operand.labels.push_back(static_cast<int32_t>(kEinsumRegularLabelCount + ellipsisRank - own + e));
        operand.labels.insert(operand.labels.end(), subscript.labels.begin() + static_cast<ptrdiff_t>(before),
                              subscript.labels.end());
        if (operand.labels.size() != shape.size())
            throw std::logic_error("Internal einsum parser error: expanded input labels do not match input rank.");

        // A letter repeated within one operand selects a diagonal, so its axes must match exactly.
        // Sizes 1 and 3 for "ii" would pass the broadcast rule below, so this stricter check has
        // to come first. The map starts afresh for each operand.
        std::map<int32_t, uint64_t> firstSize;
        for (size_t j = 0; j < shape.size(); ++j) {
            const int32_t l = operand.labels[j];
            const uint64_t d = shape[j];
            if (!isEllipsisLabel(l)) {
                const auto [it, inserted] = firstSize.emplace(l, d);
                if (!inserted && it->second != d)
                    throw std::invalid_argument("Einsum repeated label '" + letter(l) + "' in input operand " +
                                                std::to_string(i) + " must refer to axes with identical dimensions, got " +
                                                std::to_string(it->second) + " and " + std::to_string(d) + ".");
            }
            uint64_t &s = resolved.label_dimensions[static_cast<size_t>(l)];
            // Size 1 broadcasts across operands in either order. Sizes 1, 5, 1 leave s at 1, then
            // 5, then still 5, because a later 1 reaches neither branch; a following 7 throws.
            if (s == 0 || s == 1 || s == d) {
                s = d;
            } else if (d != 1) {
                const std::string what = isEllipsisLabel(l) ? "ellipsis axis " + std::to_string(l - 52)
                                                            : "label '" + letter(l) + "'";
                throw std::invalid_argument("Einsum dimension mismatch for " + what + ": " + std::to_string(s) +
                                            " vs " + std::to_string(d) + ".");
            }
            used[static_cast<size_t>(l)] = true;
        }
        resolved.inputs.push_back(std::move(operand));
    }

    const EinsumSubscript &output = equation.output;
    const size_t before = output.has_ellipsis ? output.ellipsis_position : output.labels.size();
    resolved.output_labels.assign(output.labels.begin(), output.labels.begin() + static_cast<ptrdiff_t>(before));
    // The output takes the full frame, while an input may take only its tail. Every frame id is in
    // use, because the operand with the widest ellipsis covers them all.
    if (output.has_ellipsis)
        for (uint32_t e = 0; e < ellipsisRank; ++e)
            resolved.output_labels.push_back(static_cast<int32_t>(kEinsumRegularLabelCount + e));
    resolved.output_labels.insert(resolved.output_labels.end(), output.labels.begin() + static_cast<ptrdiff_t>(before),
                                  output.labels.end());
    std::vector<bool> inOutput(labelCount, false);
    for (const int32_t l : resolved.output_labels) {
        if (l < 0 || static_cast<size_t>(l) >= labelCount || !used[static_cast<size_t>(l)])
            throw std::logic_error("Internal einsum parser error: resolved output label is absent from all inputs.");
        resolved.output_dimensions.push_back(resolved.label_dimensions[static_cast<size_t>(l)]);
        inOutput[static_cast<size_t>(l)] = true;
    }
    // Scanning by id yields the reduction labels in ascending order. For "ij,jk->ik" only j, id
    // 35, is used and absent from the output.
    for (size_t l = 0; l < labelCount; ++l)
        if (used[l] && !inOutput[l])
            resolved.reduction_labels.push_back(static_cast<int32_t>(l));
    return resolved;
}

// Syntax errors are reported before shape errors, since parse finishes before any shape is looked
// at.
ResolvedEinsumEquation EinsumParser::parseAndResolve(const std::string &equation,
                                                     const std::vector<std::vector<uint64_t>> &inputShapes) {
    return resolve(parse(equation), inputShapes);
}

}  // namespace VexaImplementation
