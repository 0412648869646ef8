// The columns of the multi-run reporter's lines: padded cells, a metric of one phase, and the
// training and validation loss pair. They append to a line under construction and never print.
#pragma once

#include "DeepLearning/Api/Training/StatsLineText.h"

#include <optional>
#include <string>
#include <string_view>

namespace Vexa {

/// Style of the training loss column.
inline constexpr const char *kTrainLossStyle = "\033[1;38;5;208m";
/// Style of the validation loss column and of ordinary metrics.
inline constexpr const char *kValidationStyle = "\033[1;38;5;33m";
/// Style of accuracy metrics.
inline constexpr const char *kAccuracyStyle = "\033[38;5;22m";

/// Appends one cell of at least `width` bytes (filled on the side `alignment` leaves free; longer
/// text is kept whole), styled when `color` is on and the style is not empty.
void appendStyledPadded(std::string &line, std::string_view text, size_t width, PadAlignment alignment,
                        const char *style, bool color);

/// Appends " <prefix>_<metric>=<value>": 4 decimals in the accuracy style for a metric whose name
/// contains "accuracy", else 6 decimals in the validation style. The column is cut at 191 characters.
void appendPhaseMetricColumn(std::string &line, const char *prefix, const std::string &metricName, double value,
                             bool color);

/// Appends " train_loss=…" and " validate_loss=…", or 20 and 23 spaces in place of a missing one,
/// so that the following columns stay aligned.
void appendPhaseLossColumns(std::string &line, std::optional<double> trainingLoss, std::optional<double> validationLoss,
                            bool color);

}  // namespace Vexa
