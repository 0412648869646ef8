// See StatsLineText.h.
#include "DeepLearning/Api/Training/StatsLineText.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace Vexa {

namespace {

// The index is the power of 1000, so "M" at index 2 stands for 1000^2. kLastSuffix must stay the
// index of the last entry, because both rate formatters use it as their limit.
constexpr const char *kSuffixes[] = {"", "K", "M", "G", "T", "P", "E", "Z", "Y"};
constexpr int kLastSuffix = 8;

/// "%.*f" of the value into a short string.
std::string fixed(double value, int decimals) {
    // snprintf limits the text to 63 characters plus the terminator, so a huge value is cut rather
    // than written past the array.
    char scratch[64];
    std::snprintf(scratch, sizeof(scratch), "%.*f", decimals, value);
    return scratch;
}

/// Set to something other than the empty text.
bool isSetNonEmpty(const char *value) { return value != nullptr && value[0] != '\0'; }

/// Set to something other than the empty text or exactly "0".
bool forcesColor(const char *value) { return isSetNonEmpty(value) && std::strcmp(value, "0") != 0; }

}  // namespace

// The null test must precede the conversion, since building a string_view from a null pointer is
// undefined.
void LineBuffer::append(const char *text) {
    if (text != nullptr)
        append(std::string_view(text));
}

void LineBuffer::append(std::string_view text) {
    // length_ never exceeds kMaxLength, so the subtraction cannot wrap. With 1020 characters held,
    // a text of 5 has 3 copied and sets clipped_. A clipped append leaves the buffer full, so
    // later text cannot slip in after a gap.
    const size_t copied = std::min(text.size(), kMaxLength - length_);
    clipped_ |= copied < text.size();
    std::memcpy(data_ + length_, text.data(), copied);
    length_ += copied;
    // The array has one element more than kMaxLength, which leaves room for the terminator at
    // index 1023.
    data_[length_] = '\0';
}

void LineBuffer::appendSpaces(size_t count) {
    const size_t added = std::min(count, kMaxLength - length_);
    clipped_ |= added < count;
    std::memset(data_ + length_, ' ', added);
    length_ += added;
    data_[length_] = '\0';
}

void LineBuffer::closeClippedStyles() {
    if (!clipped_)
        return;
    const size_t resetLength = std::strlen(kAnsiReset);
    // Makes room for the four-character reset: a full line of 1023 is cut back to 1019. This cut
    // can itself split an escape, so the search below has to come after it.
    length_ = std::min(length_, kMaxLength - resetLength);
    // An escape with no final byte (0x40 to 0x7E) after its "[" was cut: it goes, or the reset
    // would become part of it.
    for (size_t i = length_; i-- > 0;) {
        if (data_[i] != '\033')
            continue;
        // Skips the escape character and its "[". For a tail such as "\033[38;5" no final byte
        // turns up before length_, so the line is shortened to where the escape began. An escape
        // cut right after its first character ends the same way, because end already reaches
        // length_.
        size_t end = i + 2;
        while (end < length_ && !(data_[end] >= 0x40 && data_[end] <= 0x7E))
            ++end;
        if (end >= length_)
            length_ = i;
        // Only the last escape can be incomplete, so the backward search stops at the first one it
        // meets.
        break;
    }
    std::memcpy(data_ + length_, kAnsiReset, resetLength);
    length_ += resetLength;
    data_[length_] = '\0';
}

void appendPlainDimKey(LineBuffer &buffer, const char *key) {
    buffer.append(" ");
    buffer.append(key);
    buffer.append("=");
}

void appendDimKey(LineBuffer &buffer, const char *key) {
    buffer.append(" ");
    buffer.append(kDimStyle);
    buffer.append(key);
    buffer.append("=");
    buffer.append(kAnsiReset);
}

void appendPadded(LineBuffer &buffer, std::string_view text, size_t width) {
    // The sizes are unsigned, so the comparison keeps the subtraction from wrapping when the text
    // is wider than the field.
    if (text.size() < width)
        buffer.appendSpaces(width - text.size());
    buffer.append(text);
}

void appendStyledPadded(LineBuffer &buffer, const char *style, std::string_view text, size_t width,
                        PadAlignment alignment) {
    // The width counts bytes of the text alone. The style and reset sequences are not included, so
    // they do not disturb the column.
    const size_t fill = text.size() < width ? width - text.size() : 0;
    buffer.append(style);
    if (alignment == PadAlignment::Right)
        buffer.appendSpaces(fill);
    buffer.append(text);
    if (alignment == PadAlignment::Left)
        buffer.appendSpaces(fill);
    buffer.append(kAnsiReset);
}

std::string formatCompactRateString(double value, bool integer) {
    double scaled = value;
    const char *suffix = "";
    // Tries the largest scale first and stops at the first one reached. For 45600 only 1000^1
    // fits, giving 45.6 and "45.6K". The absolute value is compared, so -1500 becomes "-1.50K".
    for (int step = kLastSuffix; step > 0; --step) {
        const double scale = std::pow(1000.0, step);
        if (std::fabs(value) >= scale) {
            scaled = value / scale;
            suffix = kSuffixes[step];
            break;
        }
    }
    const double magnitude = std::fabs(scaled);
    // Decimals depend on the scaled number, which keeps about three significant digits: 1.23,
    // 12.3, 123.
    const int decimals = integer ? 0 : magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : 2;
    return fixed(scaled, decimals) + suffix;
}

std::string formatCompactFlopsRateString(double value) {
    double scaled = value;
    int step = 0;
    // Scales down until the number is below 1000 or the suffixes run out: 1234567 becomes 1.234567
    // at step 2 and prints as "1.235M".
    while (std::fabs(scaled) >= 1000 && step < kLastSuffix) {
        scaled /= 1000;
        ++step;
    }
    // Each pass either returns or raises step, and the last suffix is accepted at whatever length,
    // so the loop ends.
    for (;;) {
        const double magnitude = std::fabs(scaled);
        const std::string digits = fixed(scaled, magnitude >= 100 ? 1 : magnitude >= 10 ? 2 : 3);
        // Rounding can carry into a sixth character (999.96 prints "1000.0"): the next suffix holds it.
        if (digits.size() <= 5 || step == kLastSuffix)
            return digits + kSuffixes[step];
        // The unrounded number is divided, not the printed digits: 999.96 becomes 0.99996, which
        // prints with three decimals as "1.000" and takes the next suffix.
        scaled /= 1000;
        ++step;
    }
}

std::string formatCompactBandwidthRateString(double value) { return formatCompactRateString(value, false) + "B/s"; }

std::string formatRatio(uint64_t a, uint64_t b) { return std::to_string(a) + "/" + std::to_string(b); }

std::string formatElapsedTime(double seconds) {
    // Clamped below 2^64, where the conversion would be undefined (an infinite time included).
    const unsigned long long whole = !(seconds > 0)               ? 0
                                     : seconds >= 18446744073709549568.0 ? ULLONG_MAX
                                                                         : static_cast<unsigned long long>(seconds);
    // Fractions of a second are already gone. 3725 seconds give 1 hour, 2 minutes and 5 seconds,
    // printed "01:02:05".
    const unsigned long long hours = whole / 3600;
    const unsigned long long minutes = whole / 60 % 60;
    char scratch[64];
    // 360000 seconds are 100 hours: 359999 still prints "99:59:59", and one second more prints
    // "100:00".
    if (whole < 360000)
        std::snprintf(scratch, sizeof(scratch), "%02llu:%02llu:%02llu", hours, minutes, whole % 60);
    else
        std::snprintf(scratch, sizeof(scratch), "%llu:%02llu", hours, minutes);
    return scratch;
}

bool fileDescriptorSupportsAnsiColor(int fd) {
    // Tested first, so it beats the forcing variables. Any non-empty text counts, so NO_COLOR=0
    // also turns colour off, while FORCE_COLOR=0 merely does not force it.
    if (isSetNonEmpty(std::getenv("NO_COLOR")))
        return false;
    // Comes before the terminal checks, so forced colour also applies to pipes, files and a
    // negative descriptor.
    if (forcesColor(std::getenv("CLICOLOR_FORCE")) || forcesColor(std::getenv("FORCE_COLOR")))
        return true;
    const char *term = std::getenv("TERM");
    // An unset TERM does not count as dumb; the decision then rests on the descriptor.
    if ((term != nullptr && std::strcmp(term, "dumb") == 0) || fd < 0)
        return false;
    return ::isatty(fd) == 1;
}

}  // namespace Vexa
