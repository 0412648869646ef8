/*
 * Checks the path from equation text to resolved labels and extents, and the small label helpers
 * that planning builds on. Parsing splits the text into operands and works out the output labels;
 * resolving then fits shapes to them, expands ellipses into numbered labels and applies
 * broadcasting. Refusals are compared by exception kind and full text, which also fixes which of
 * two faults is reported. The last test covers strides, permutations between label orders and the
 * extents of a single operand.
 */
#include "Expression/Builders/BuilderTestSupport.h"
#include "Utilities/Expression/Einsum/EinsumEquation.h"
#include "Utilities/Expression/Einsum/EinsumLabelUtilities.h"

#include <limits>

namespace EinsumTest {
namespace {

using namespace VexaImplementation;
using VexaBuilderTest::expectRefusals;
using VexaBuilderTest::Thrown;

/// Label ids of a string of letters.
std::vector<int32_t> idsEinsumEquation(const std::string &letters) {
    std::vector<int32_t> labels;
    for (const char c : letters)
        labels.push_back(EinsumParser::labelId(c));
    return labels;
}

TEST(EinsumEquation, ParsesExplicitAndImplicitOutputs) {
    // output holds the expected letters without any ellipsis, which outputEllipsis tracks
    // separately.
    struct Row {
        std::string equation;
        size_t inputCount;
        std::string output;
        bool outputEllipsis;
        bool explicitOutput;
    };
    // Without an arrow the output is made of the labels that occur exactly once, sorted by id:
    // "ab,bc" gives "ac", "ij,ij" gives nothing, and "bA" gives "Ab" because capitals have the
    // lower ids. Spaces are ignored. An empty piece still counts as an operand, so "ab," has two
    // and "->" has one.
    const Row rows[] = {
        {" a b , b c -> a c ", 2, "ac", false, true},
        {"ab,bc", 2, "ac", false, false},
        {"ba", 1, "ab", false, false},
        {"bA", 1, "Ab", false, false},
        {"ii", 1, "", false, false},
        {"ij,ij", 2, "", false, false},
        {"->", 1, "", false, true},
        {"ab,", 2, "ab", false, false},
        {"...ij,jk", 2, "ik", true, false},
        {"ij->i...", 1, "i", true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.equation);
        const EinsumEquation parsed = EinsumParser::parse(row.equation);
        EXPECT_EQ(parsed.inputs.size(), row.inputCount);
        EXPECT_EQ(parsed.output.labels, idsEinsumEquation(row.output));
        EXPECT_EQ(parsed.output.has_ellipsis, row.outputEllipsis);
        EXPECT_EQ(parsed.explicit_output, row.explicitOutput);
    }
    const EinsumEquation withEllipsis = EinsumParser::parse("ab...c");
    EXPECT_TRUE(withEllipsis.inputs[0].has_ellipsis);
    // The position counts the labels in front of the ellipsis, here a and b. The ellipsis itself
    // is not in the label list.
    EXPECT_EQ(withEllipsis.inputs[0].ellipsis_position, 2u);
    EXPECT_EQ(withEllipsis.inputs[0].labels, idsEinsumEquation("abc"));
}

TEST(EinsumEquation, RefusesMalformedEquations) {
    // Returns a callable so that the parse runs only when the refusal is checked. Keeping the bare
    // pointer works because the callers pass string literals, which live for the whole program.
    const auto parse = [](const char *equation) { return [equation] { EinsumParser::parse(equation); }; };
    // In "....i" the first three dots form an ellipsis and the fourth is stray. A '-' without '>'
    // is an ordinary invalid character. Operands are numbered from 0, so the fault in "ij,j-k" is
    // in operand 1.
    expectRefusals({
        {"output label absent", parse("->i"), Thrown::InvalidArgument,
         "Einsum output label 'i' does not appear in any input operand."},
        {"repeated output", parse("ij->ii"), Thrown::InvalidArgument, "Einsum output repeats label 'i'."},
        {"two arrows", parse("ij->j->i"), Thrown::InvalidArgument, "Einsum equation contains more than one '->'."},
        {"stray dot", parse("i.j"), Thrown::InvalidArgument,
         "Einsum input operand 0 contains '.' outside an ellipsis ('...')."},
        {"four dots", parse("....i"), Thrown::InvalidArgument,
         "Einsum input operand 0 contains '.' outside an ellipsis ('...')."},
        {"two ellipses", parse("...i..."), Thrown::InvalidArgument,
         "Einsum input operand 0 contains more than one ellipsis."},
        {"digit", parse("i1"), Thrown::InvalidArgument, "Einsum input operand 0 contains invalid character '1'."},
        {"second operand", parse("ij,j-k"), Thrown::InvalidArgument,
         "Einsum input operand 1 contains invalid character '-'."},
        {"output character", parse("ij->i_"), Thrown::InvalidArgument, "Einsum output contains invalid character '_'."},
        {"label id", [] { EinsumParser::labelId('1'); }, Thrown::InvalidArgument,
         "Invalid einsum label '1'. Labels must be ASCII letters."},
        {"label character", [] { EinsumParser::labelCharacter(52); }, Thrown::InvalidArgument,
         "Einsum label id does not identify a regular ASCII label."},
        {"negative label", [] { EinsumParser::labelCharacter(-1); }, Thrown::InvalidArgument,
         "Einsum label id does not identify a regular ASCII label."},
    });
    // Capitals take ids 0 to 25 and small letters 26 to 51. Id 52 is therefore the first that is
    // no letter, and ellipsis axes are numbered from there.
    EXPECT_EQ(EinsumParser::labelId('A'), 0);
    EXPECT_EQ(EinsumParser::labelId('z'), 51);
    EXPECT_EQ(EinsumParser::labelCharacter(26), 'a');
}

TEST(EinsumEquation, ResolvesEllipsesAndBroadcasting) {
    const int32_t i = EinsumParser::labelId('i'), j = EinsumParser::labelId('j'), k = EinsumParser::labelId('k');
    // The first operand has rank 4 and names two axes, so its ellipsis covers two, which get the
    // ids 52 and 53 and the extents 2 and 3.
    const ResolvedEinsumEquation a = EinsumParser::parseAndResolve("...ij,jk", {{2, 3, 4, 5}, {5, 6}});
    EXPECT_EQ(a.ellipsis_rank, 2u);
    EXPECT_EQ(a.inputs[0].labels, (std::vector<int32_t>{52, 53, i, j}));
    EXPECT_EQ(a.inputs[0].ellipsis_rank, 2u);
    EXPECT_EQ(a.inputs[1].labels, (std::vector<int32_t>{j, k}));
    EXPECT_EQ(a.output_labels, (std::vector<int32_t>{52, 53, i, k}));
    EXPECT_EQ(a.output_dimensions, (std::vector<uint64_t>{2, 3, 4, 6}));
    // j is missing from the output, so it is summed over.
    EXPECT_EQ(a.reduction_labels, (std::vector<int32_t>{j}));
    // The table is indexed by label id: 52 letters plus two ellipsis axes.
    EXPECT_EQ(a.label_dimensions.size(), 54u);

    // A shorter ellipsis takes the rightmost ids of the shared frame.
    const ResolvedEinsumEquation b = EinsumParser::parseAndResolve("...i,...i", {{7, 3}, {2, 7, 3}});
    // The longer ellipsis covers two axes, 52 and 53. The shorter one covers only the axis of
    // extent 7, which lines up on the right as 53.
    EXPECT_EQ(b.inputs[0].labels, (std::vector<int32_t>{53, i}));
    EXPECT_EQ(b.output_dimensions, (std::vector<uint64_t>{2, 7}));
    EXPECT_EQ(b.reduction_labels, (std::vector<int32_t>{i}));

    // Size 1 broadcasts across operands, whichever comes first.
    EXPECT_EQ(EinsumParser::parseAndResolve("ij,jk", {{2, 3}, {1, 4}}).label_dimensions[j], 3u);
    EXPECT_EQ(EinsumParser::parseAndResolve("ij,jk", {{2, 1}, {3, 4}}).label_dimensions[j], 3u);
    // Ellipsis axes broadcast like letters do: 1 against 5 gives 5.
    EXPECT_EQ(EinsumParser::parseAndResolve("...i,...i", {{1, 3}, {5, 3}}).output_dimensions,
              (std::vector<uint64_t>{5}));

    // An ellipsis that covers nothing, and an output ellipsis with no input one.
    EXPECT_EQ(EinsumParser::parseAndResolve("...i->i", {{3}}).output_dimensions, (std::vector<uint64_t>{3}));
    // With no input ellipsis to expand, the "..." in the output adds no labels and is accepted.
    EXPECT_EQ(EinsumParser::parseAndResolve("ij->i...", {{2, 3}}).output_labels, (std::vector<int32_t>{i}));
    // An explicit empty output sums over every label.
    const ResolvedEinsumEquation scalar = EinsumParser::parseAndResolve("ij->", {{2, 3}});
    EXPECT_TRUE(scalar.output_labels.empty());
    EXPECT_EQ(scalar.reduction_labels, (std::vector<int32_t>{i, j}));
    EXPECT_EQ(EinsumParser::parseAndResolve("->", {{}}).inputs[0].labels.size(), 0u);
}

TEST(EinsumEquation, RefusesShapesThatDoNotFit) {
    // The shapes are captured by copy because the parameter is gone by the time the returned
    // callable runs.
    const auto resolve = [](const char *equation, std::vector<std::vector<uint64_t>> shapes) {
        return [equation, shapes] { EinsumParser::parseAndResolve(equation, shapes); };
    };
    // The shape {0, 3} also has one axis too many for "i", yet the zero extent is reported first.
    // Extents 1 and 3 broadcast between operands but not within one: "ii" names a diagonal, whose
    // axes must have equal length. A clash between ellipsis axes is reported by axis number, since
    // those axes have no letter.
    expectRefusals({
        {"count", resolve("ij,jk", {{2, 3}}), Thrown::InvalidArgument,
         "Einsum operand count does not match the number of supplied input shapes."},
        {"zero before rank", resolve("i", {{0, 3}}), Thrown::InvalidArgument,
         "Einsum does not support zero-sized Vexa tensor dimensions."},
        {"rank without ellipsis", resolve("ij", {{2}}), Thrown::InvalidArgument,
         "Einsum input operand 0 has rank 1 but its subscript names 2 axes and contains no ellipsis."},
        {"rank with ellipsis", resolve("i,...jk", {{2}, {3}}), Thrown::InvalidArgument,
         "Einsum input operand 1 has rank 1 but its subscript names 2 non-ellipsis axes."},
        {"mismatch", resolve("ij,jk", {{2, 3}, {4, 4}}), Thrown::InvalidArgument,
         "Einsum dimension mismatch for label 'j': 3 vs 4."},
        {"ellipsis mismatch", resolve("...i,...i", {{2, 3}, {4, 3}}), Thrown::InvalidArgument,
         "Einsum dimension mismatch for ellipsis axis 0: 2 vs 4."},
        {"repeated label", resolve("ii", {{3, 4}}), Thrown::InvalidArgument,
         "Einsum repeated label 'i' in input operand 0 must refer to axes with identical dimensions, got 3 and 4."},
        {"repeated label never broadcasts", resolve("ii", {{1, 3}}), Thrown::InvalidArgument,
         "Einsum repeated label 'i' in input operand 0 must refer to axes with identical dimensions, got 1 and 3."},
        {"output lacks ellipsis", resolve("...i->i", {{2, 3}}), Thrown::InvalidArgument,
         "Einsum explicit output must contain '...' when input ellipsis expands to one or more axes."},
    });
}

TEST(EinsumLabelUtilities, StridesAndPermutations) {
    EXPECT_TRUE(denseStrides({}).empty());
    // Strides are built from the right: 1, then 4, then 3 * 4 = 12.
    EXPECT_EQ(denseStrides({2, 3, 4}), (std::vector<uint64_t>{12, 4, 1}));
    EXPECT_EQ(denseStridesForLogicalOperand({2, 3, 4}), (std::vector<uint64_t>{12, 4, 1}));
    const std::vector<int32_t> abc = idsEinsumEquation("abc");
    // Entry n is the source axis that holds target label n: c is axis 2 of "abc", a is axis 0 and
    // b is axis 1.
    EXPECT_EQ(permutationToLabels(abc, idsEinsumEquation("cab"), false), (std::vector<uint32_t>{2, 0, 1}));
    // The 9 is a leftover that must be gone afterwards, which shows that the list is replaced and
    // not appended to.
    std::vector<uint32_t> missing = {9};
    // With true, a target label the operand lacks is skipped and its position noted. x is at
    // position 1, so the permutation has three entries for four targets.
    EXPECT_EQ(permutationToLabels(abc, idsEinsumEquation("cxab"), true, &missing), (std::vector<uint32_t>{2, 0, 1}));
    EXPECT_EQ(missing, (std::vector<uint32_t>{1}));
    EXPECT_TRUE(equalsAfterRemovingMissingLabels({}, {}, {}));
    EXPECT_FALSE(equalsAfterRemovingMissingLabels(idsEinsumEquation("a"), {}, {}));
    // The last argument lists the labels that are present. b is not among them, so "abc" shrinks
    // to "ac" and matches.
    EXPECT_TRUE(equalsAfterRemovingMissingLabels(idsEinsumEquation("ac"), idsEinsumEquation("abc"),
                                                 {idsEinsumEquation("a")[0], idsEinsumEquation("c")[0]}));
    // The repeated a is accepted because both of its axes have extent 2, and b gets 3.
    EXPECT_EQ(labelDimensionsForOperand(idsEinsumEquation("aba"), {2, 3, 2}).at(idsEinsumEquation("b")[0]), 3u);
    const uint64_t half = uint64_t{1} << 63;
    // A label the operand lacks, and an operand label the target order leaves out, are both logic
    // errors when missing labels are not allowed. The same stride overflow is an overflow error in
    // one helper and an invalid argument in the other, so callers cannot treat the two alike.
    expectRefusals({
        {"zero extent", [] { denseStridesForLogicalOperand({0}); }, Thrown::InvalidArgument,
         "Einsum logical operand dimensions must be non-zero."},
        {"logical overflow",
         [&] {
             // The strides from the right are 1, then 2, then 2 * 2^63 = 2^64, one more than
             // uint64_t can hold. The leading axis of extent 1 is what makes that last stride
             // necessary.
             denseStridesForLogicalOperand({1, half, 2});
         },
         Thrown::Overflow, "Einsum logical operand dense stride exceeds uint64_t range."},
        {"dense overflow",
         [&] {
             denseStrides({1, half, 2});
         },
         Thrown::InvalidArgument, "Einsum dense stride size overflows uint64_t."},
        {"missing label", [&] { permutationToLabels(abc, idsEinsumEquation("cxab"), false); }, Thrown::Logic,
         "canonical label is absent from an operand."},
        {"unread source label", [&] { permutationToLabels(abc, idsEinsumEquation("ab"), false); }, Thrown::Logic,
         "operand contains a label outside the canonical iteration order."},
        {"rank", [&] { labelDimensionsForOperand(abc, {1}); }, Thrown::InvalidArgument,
         "Einsum planner input rank does not match the resolved operand rank."},
        {"diagonal",
         [&] {
             // Extent 1 does not stretch to 2 along a diagonal.
             labelDimensionsForOperand(idsEinsumEquation("aa"), {1, 2});
         },
         Thrown::InvalidArgument, "Einsum planner received dimensions inconsistent with a repeated-label diagonal."},
    });
}

}  // namespace
}  // namespace EinsumTest
