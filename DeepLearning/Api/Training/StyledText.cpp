// Styled statistics text.
#include "DeepLearning/Api/Training/StyledText.h"

#include "DeepLearning/Api/Training/StatsLineText.h"

namespace Vexa {

std::string styledText(std::string_view text, const char *style, bool color) {
    // The null test has to come first, since both style[0] and the std::string constructor read
    // through the pointer. An empty style adds no reset code.
    if (!color || style == nullptr || style[0] == '\0')
        return std::string(text);
    std::string styled(style);
    styled.append(text);
    styled += kAnsiReset;
    return styled;
}

}  // namespace Vexa
