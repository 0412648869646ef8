// Columns of the multi-run statistics lines.
#include "DeepLearning/Api/Training/PhaseStatsColumns.h"

#include "DeepLearning/Api/Training/StyledText.h"

#include <cstdio>

namespace Vexa {

void appendStyledPadded(std::string &line, std::string_view text, size_t width, PadAlignment alignment,
                        const char *style, bool color) {
    // A null or empty style counts as unstyled, so no lone reset code is written.
    const bool styled = color && style != nullptr && style[0] != '\0';
    if (styled)
        line += style;
    // The comparison comes first because the sizes are unsigned and the subtraction would wrap for
    // long text. Four bytes in a width of 6 get 2 spaces; style codes are not counted.
    const size_t fill = text.size() < width ? width - text.size() : 0;
    if (alignment == PadAlignment::Right)
        line.append(fill, ' ');
    line.append(text);
    if (alignment == PadAlignment::Left)
        line.append(fill, ' ');
    if (styled)
        line += kAnsiReset;
}

void appendPhaseMetricColumn(std::string &line, const char *prefix, const std::string &metricName, double value,
                             bool color) {
    // The match is case-sensitive and finds the word anywhere in the name.
    const bool accuracy = metricName.find("accuracy") != std::string::npos;
    char column[192];
    std::snprintf(column, sizeof(column), "%s_%s=%.*f", prefix, metricName.c_str(), accuracy ? 4 : 6, value);
    line += ' ';
    line += styledText(column, accuracy ? kAccuracyStyle : kValidationStyle, color);
}

void appendPhaseLossColumns(std::string &line, std::optional<double> trainingLoss, std::optional<double> validationLoss,
                            bool color) {
    char column[64];
    if (trainingLoss.has_value()) {
        std::snprintf(column, sizeof(column), "train_loss=%.6f", trainingLoss.value());
        line += ' ';
        line += styledText(column, kTrainLossStyle, color);
    } else {
        // Width of the missing column for a one-digit whole part: a space, 11 characters of label
        // and 8 of number, as in 0.123456.
        line.append(20, ' ');
    }
    if (validationLoss.has_value()) {
        std::snprintf(column, sizeof(column), "validate_loss=%.6f", validationLoss.value());
        line += ' ';
        line += styledText(column, kValidationStyle, color);
    } else {
        // The same sum with the 14-character label: 1 + 14 + 8.
        line.append(23, ' ');
    }
}

}  // namespace Vexa
