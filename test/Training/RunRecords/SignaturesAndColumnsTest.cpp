/*
 * Checks the comparison and text form of run signatures, and the layout of the console columns for
 * phase statistics. Signatures are matched by name, whatever their order. The column functions
 * append to a line the caller owns, so the tests clear it between layouts and compare exact text,
 * including spaces and escape codes.
 */
#include "DeepLearning/Api/Training/PhaseStatsColumns.h"
#include "DeepLearning/Api/Training/StyledText.h"
#include "DeepLearning/Api/Training/TrainingRunSignatures.h"

#include <gtest/gtest.h>

using namespace Vexa;

TEST(TrainingRunSignatures, CompatibilityIgnoresOrderAndRefusesRepeatedNames) {
    const TrainingRunInputSignature x{"x", {2, 3}, "fp32", false};
    const TrainingRunInputSignature y{"y", {4}, "int32", true};
    TrainingRunInputSignature xWithBatch = x;
    xWithBatch.dimensionsIncludeBatch = true;
    TrainingRunInputSignature xOtherType = x;
    xOtherType.dataType = "fp16";
    struct Case {
        std::vector<TrainingRunInputSignature> a, b;
        bool compatible;
    };
    // Equal lists with a repeated name are still incompatible. The {x, y} against {x, x} case has
    // equal sizes and every right-hand entry occurs on the left, so a one-way lookup would wrongly
    // accept it.
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{}, {x}, false},
        {{x, y}, {y, x}, true},
        {{x, x}, {x, x}, false},
        {{x, y}, {x, x}, false},
        {{x}, {xWithBatch}, false},
        {{x}, {xOtherType}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(inputSignaturesCompatible(c.a, c.b), c.compatible)
            << inputSignatureToString(c.a) << " vs " << inputSignatureToString(c.b);

    const TrainingRunOutputSignature out{"y", {2, 3}, "fp32"};
    EXPECT_TRUE(outputSignaturesCompatible({out}, {out}));
    // Dimension order matters: [2,3] and [3,2] hold the same number of elements but do not match.
    EXPECT_FALSE(outputSignaturesCompatible({out}, {TrainingRunOutputSignature{"y", {3, 2}, "fp32"}}));
}

TEST(TrainingRunSignatures, TextAndLookup) {
    EXPECT_EQ(inputSignatureToString({{"x", {2, 3}, "fp32", false}}), "{x:[2,3]:fp32:batch_excluded}");
    EXPECT_EQ(inputSignatureToString({{"x", {}, "fp32", true}, {"m", {1}, "uint8", false}}),
              "{x:[]:fp32:batch_included, m:[1]:uint8:batch_excluded}");
    EXPECT_EQ(outputSignatureToString({{"y", {5}, "bf16"}}), "{y:[5]:bf16}");
    EXPECT_EQ(inputSignatureToString({}), "{}");

    const std::vector<TrainingRunOutputSignature> outputs{{"y", {1}, "fp32"}, {"y", {2}, "fp32"}};
    // With a repeated name the first entry is returned, as a pointer into the caller's vector, so
    // it is valid only as long as that vector's elements stay in place.
    EXPECT_EQ(findOutputSignatureItem(outputs, "y"), &outputs[0]);
    EXPECT_EQ(findOutputSignatureItem(outputs, "z"), nullptr);
}

TEST(PhaseStatsColumns, StylesPaddingAndPlaceholders) {
    EXPECT_EQ(styledText("a", "\033[1m", true), "\033[1ma\033[0m");
    EXPECT_EQ(styledText("a", "", true), "a");
    EXPECT_EQ(styledText("a", "\033[1m", false), "a");

    std::string line;
    appendStyledPadded(line, "abc", 5, PadAlignment::Right, kTrainLossStyle, false);
    // The width is a minimum: "toolong" has seven characters and is not cut to three. An empty
    // style adds no escape codes even when colour is on.
    appendStyledPadded(line, "toolong", 3, PadAlignment::Right, "", true);
    EXPECT_EQ(line, "  abctoolong");

    line.clear();
    appendPhaseMetricColumn(line, "validate", "top1_accuracy", 0.5, true);
    appendPhaseMetricColumn(line, "train", "f1", 0.25, true);
    // The accuracy metric prints four decimals and "f1" six. The separating space stays outside
    // the styled text.
    EXPECT_EQ(line, " \033[38;5;22mvalidate_top1_accuracy=0.5000\033[0m \033[1;38;5;33mtrain_f1=0.250000\033[0m");

    line.clear();
    appendPhaseLossColumns(line, std::nullopt, 1.5, false);
    // A missing loss leaves blanks as wide as its column, so later columns stay aligned: 1 + 11 +
    // 8 = 20 for training and 1 + 14 + 8 = 23 for validation.
    EXPECT_EQ(line, std::string(20, ' ') + " validate_loss=1.500000");
    line.clear();
    appendPhaseLossColumns(line, 2.0, std::nullopt, false);
    EXPECT_EQ(line, " train_loss=2.000000" + std::string(23, ' '));
    EXPECT_EQ(line.find('\033'), std::string::npos);

    line.clear();
    appendPhaseMetricColumn(line, "train", std::string(300, 'm'), 1.0, false);
    // An overlong metric name is cut: the separating space is followed by 191 characters, although
    // the name alone has 300.
    EXPECT_EQ(line.size(), 1u + 191u);
}
