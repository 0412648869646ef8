// Colouring a piece of statistics text with an ANSI style.
#pragma once

#include <string>
#include <string_view>

namespace Vexa {

/// style + text + reset when `color` is on and the style is not empty (or null); otherwise the text.
std::string styledText(std::string_view text, const char *style, bool color);

}  // namespace Vexa
