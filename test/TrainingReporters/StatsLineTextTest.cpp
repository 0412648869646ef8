// The shared text pieces of the statistics lines: number and time formats, the clipped line buffer
// and the colour decision.
#include "DeepLearning/Api/Training/StatsLineText.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace Vexa;

TEST(StatsLineText, FormatsNumbersAndTimes) {
    struct Case {
        std::string got, expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Times drop the fraction, and negative or NaN input counts as zero. Infinity gives the hours
    // in 18446744073709551615 seconds, the largest 64-bit count, with 15 seconds left over. The
    // compact rate picks its unit before rounding, so 999.999 becomes 1000, while the flops form
    // moves up a unit when rounding reaches 1000: 999.96 becomes 1.000K. Y is the last unit, so
    // larger values just grow more digits.
    const Case cases[] = {
        {formatElapsedTime(65.9), "00:01:05"},
        {formatElapsedTime(359999.9), "99:59:59"},
        {formatElapsedTime(360000), "100:00"},
        {formatElapsedTime(-5), "00:00:00"},
        {formatElapsedTime(nan), "00:00:00"},
        {formatElapsedTime(inf), "5124095576030431:00"},
        {formatCompactRateString(999.999, false), "1000"},
        {formatCompactRateString(1234.0, false), "1.23K"},
        {formatCompactRateString(123456.0, false), "123K"},
        {formatCompactRateString(12.0, true), "12"},
        {formatCompactRateString(12.0, false), "12.0"},
        {formatCompactRateString(-2500.0, false), "-2.50K"},
        {formatCompactRateString(1e27, false), "1000Y"},
        {formatCompactFlopsRateString(999.96), "1.000K"},
        {formatCompactFlopsRateString(999.96e9), "1.000T"},
        {formatCompactFlopsRateString(12.3456e12), "12.35T"},
        {formatCompactFlopsRateString(5.0), "5.000"},
        {formatCompactFlopsRateString(1e30), "1000000.0Y"},
        {formatCompactBandwidthRateString(2.5e9), "2.50GB/s"},
        {formatRatio(3, 10), "3/10"},
        {formatRatio(0, 18446744073709551615ull), "0/18446744073709551615"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST(StatsLineText, LineBufferClipsAndAClippedColouredLineEndsReset) {
    LineBuffer plain;
    plain.append(std::string(2000, 'a'));
    // A null string appends nothing, and the full buffer stays as it was.
    plain.append(nullptr);
    EXPECT_EQ(plain.view(), std::string(1023, 'a'));

    // A style cut anywhere near the end: the line keeps only whole escapes and ends with the reset.
    const std::string style = "\033[1;38;5;28m";
    // The style is 12 characters long, so it fits whole up to a lead of 1011, is cut from 1012 on,
    // and gets no room at all at 1023.
    for (size_t lead = 990; lead <= 1023; ++lead) {
        LineBuffer line;
        line.append(std::string(lead, 'a'));
        line.append(style);
        // Even the shortest lead overflows: 990 + 12 + 100 is 1102, so every pass tests a clipped
        // line.
        line.append(std::string(100, 'v'));
        line.closeClippedStyles();
        const std::string text(line.view());
        ASSERT_LE(text.size(), LineBuffer::kMaxLength) << lead;
        ASSERT_EQ(text.substr(text.size() - 4), "\033[0m") << lead;
        const size_t escape = text.find('\033');
        // The first escape is either the final reset, when the style was dropped, or the complete
        // style. Anything else would be a fragment that a terminal could misread.
        ASSERT_TRUE(escape == text.size() - 4 || text.compare(escape, style.size(), style) == 0) << lead;
    }
    // A line that fits is left alone, even though its style is still open; the reset is added only
    // after clipping.
    LineBuffer unclipped;
    unclipped.append(style + "x");
    unclipped.closeClippedStyles();
    EXPECT_EQ(unclipped.view(), style + "x");
}

/// Sets the colour variables for one case and puts back what was there.
class ColourEnvironment : public ::testing::Test {
   protected:
    // The position in this array ties everything together: saved_ and the values of each case use
    // the same order.
    static constexpr const char *kNames[] = {"NO_COLOR", "CLICOLOR_FORCE", "FORCE_COLOR", "TERM"};

    // A variable that is not set stays nullopt, distinct from one set to an empty string, so
    // TearDown can remove it again instead of leaving it empty.
    void SetUp() override {
        for (int i = 0; i < 4; ++i)
            if (const char *value = ::getenv(kNames[i]))
                saved_[i] = value;
    }
    // The fixture calls this even when a failed ASSERT leaves the test early, so the environment
    // is put back either way.
    void TearDown() override { apply(saved_); }
    static void apply(const std::optional<std::string> (&values)[4]) {
        for (int i = 0; i < 4; ++i)
            if (values[i])
                ::setenv(kNames[i], values[i]->c_str(), 1);
            else
                ::unsetenv(kNames[i]);
    }

    std::optional<std::string> saved_[4];
};

TEST_F(ColourEnvironment, DecidesColourFromTheEnvironmentThenTheTerminal) {
    // A pseudo-terminal gives the test a real terminal wherever it runs. grantpt and unlockpt have
    // to succeed before its other end can be opened, and O_NOCTTY keeps it from becoming the
    // controlling terminal of the process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::nullopt_t unset = std::nullopt;

    struct Case {
        std::optional<std::string> values[4];  // NO_COLOR, CLICOLOR_FORCE, FORCE_COLOR, TERM
        int fd;
        bool colour;
    };
    // A non-empty NO_COLOR wins over everything, while an empty one counts as unset. A force
    // variable then turns colour on even for a pipe, a dumb terminal or descriptor -1, but "0" or
    // an empty value neither forces nor forbids it. What is left needs a terminal whose TERM is
    // not dumb; an unset TERM is accepted.
    const Case cases[] = {
        {{unset, unset, unset, unset}, terminal, true},
        {{unset, unset, unset, "xterm"}, pipeFds[1], false},
        {{"1", "1", unset, unset}, terminal, false},
        {{"", unset, unset, unset}, terminal, true},
        {{unset, "1", unset, "dumb"}, pipeFds[1], true},
        {{unset, "0", unset, unset}, pipeFds[1], false},
        {{unset, unset, "1", unset}, -1, true},
        {{unset, unset, "0", unset}, terminal, true},
        {{unset, unset, "", unset}, pipeFds[1], false},
        {{unset, unset, unset, "dumb"}, terminal, false},
        {{unset, unset, unset, "xterm"}, -1, false},
    };
    for (const Case &c : cases) {
        // All four variables are set or removed for each case, so nothing carries over from the
        // previous one or from the caller's environment.
        apply(c.values);
        EXPECT_EQ(fileDescriptorSupportsAnsiColor(c.fd), c.colour)
            << "NO_COLOR=" << c.values[0].value_or("-") << " CLICOLOR_FORCE=" << c.values[1].value_or("-")
            << " FORCE_COLOR=" << c.values[2].value_or("-") << " TERM=" << c.values[3].value_or("-")
            << " fd=" << (c.fd == terminal ? "terminal" : c.fd < 0 ? "negative" : "pipe");
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(terminal);
    ::close(master);
}

}  // namespace
