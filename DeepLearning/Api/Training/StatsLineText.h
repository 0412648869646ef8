// The text pieces that the statistics reporters build their lines from: a fixed-size line buffer,
// key and padded-value appenders, compact number formats, the elapsed-time format and the colour
// decision for an output descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vexa {

/// Left puts the text before the fill, Right after it.
enum class PadAlignment : uint32_t { Left = 0, Right = 1 };

/// A line of at most 1023 characters, always NUL-terminated, assembled without allocating. Every
/// append is clipped to the room left, so a full buffer silently drops further text.
class LineBuffer {
   public:
    static constexpr size_t kMaxLength = 1023;

    /// Appends as much of `text` as fits; a null text is ignored.
    void append(const char *text);
    /// Appends as much of `text` as fits.
    void append(std::string_view text);
    /// Appends `count` spaces, clipped like any text.
    void appendSpaces(size_t count);
    /// For a coloured line: once anything was clipped, drops an escape sequence cut in the middle and
    /// ends the line with the reset, so a cut line never leaves the terminal coloured.
    void closeClippedStyles();

    std::string_view view() const { return {data_, length_}; }
    size_t length() const { return length_; }

   private:
    char data_[kMaxLength + 1] = {};
    size_t length_ = 0;
    bool clipped_ = false;
};

/// The ANSI reset that closes every styled piece.
inline constexpr const char *kAnsiReset = "\033[0m";
/// The dim style of a line's prefix word and keys.
inline constexpr const char *kDimStyle = "\033[38;5;235m";

/// Appends " key=" plainly.
void appendPlainDimKey(LineBuffer &buffer, const char *key);
/// Appends " " and the key with its "=" in the dim style; the value that follows is not dim.
void appendDimKey(LineBuffer &buffer, const char *key);
/// Appends the text right-aligned to `width` (spaces first); longer text is appended whole.
void appendPadded(LineBuffer &buffer, std::string_view text, size_t width);
/// Appends the style, the text padded to `width` on the side `alignment` says, then the reset; the
/// fill lies inside the styled span.
void appendStyledPadded(LineBuffer &buffer, const char *style, std::string_view text, size_t width,
                        PadAlignment alignment);

/// The value scaled to the largest of K, M, G, T, P, E, Z, Y (powers of 1000) that it reaches, with 0
/// decimals when `integer` or from 100 on, 1 from 10 on, else 2: 1234 gives "1.23K".
std::string formatCompactRateString(double value, bool integer);
/// The value in at most 5 characters before its suffix, stepping to the next suffix when the digits
/// would not fit: 999.96e9 gives "1.000T", not "1000.0G".
std::string formatCompactFlopsRateString(double value);
/// formatCompactRateString followed by "B/s".
std::string formatCompactBandwidthRateString(double value);
/// "a/b" in decimal.
std::string formatRatio(uint64_t a, uint64_t b);
/// "HH:MM:SS" of the whole seconds below 100 hours, "H:MM" from then on; 0 for a value not above 0
/// (NaN included).
std::string formatElapsedTime(double seconds);

/// Whether output on `fd` is coloured: a non-empty NO_COLOR says no; CLICOLOR_FORCE or FORCE_COLOR
/// set to anything but "" or "0" says yes; TERM=dumb or a negative descriptor says no; otherwise
/// whether the descriptor is a terminal.
bool fileDescriptorSupportsAnsiColor(int fd);

}  // namespace Vexa
