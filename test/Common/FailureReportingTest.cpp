/*
 * Pins the exact wording of the library's failure texts. Failed checks, logic errors and
 * unreachable code throw std::logic_error with location, function and version, while a failed
 * status call throws std::runtime_error. Cleanup failures are written to standard error and do not
 * throw.
 */
#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/BuildInfo.h"
#include "Utilities/Common/StatusCheck.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace VexaImplementation;

namespace {

// Starts with "()" because it directly follows the function name: "f" becomes "f(). Vexa version
// ...".
std::string versionTail() {
    return std::string("(). Vexa version 0.0.37 (") + libraryBuildId() + ")";
}

template <typename Function>
std::string logicErrorText(Function &&function) {
    // Catches only std::logic_error. Another exception type leaves this helper and fails the
    // calling test.
    try {
        function();
    } catch (const std::logic_error &error) {
        return error.what();
    }
    // Reached only when the function returned normally. ADD_FAILURE does not stop the test, so an
    // empty text is returned for the caller to compare.
    ADD_FAILURE() << "no std::logic_error thrown";
    return {};
}

// The macro reports this function's name and the condition as written, so renaming either breaks
// the expected text below.
int checkedValue(int value) {
    VEXA_CHECK(value > 0);
    return value;
}

}  // namespace

TEST(FailureReporting, ReportersWriteTheirFullLine) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The texts are collected while the array is built. An empty message is not replaced by
    // anything, which leaves two spaces after "Vexa error:".
    const Case cases[] = {
        {logicErrorText([] { VexaError::throwFailedCheck("numElements > 0", "T.cpp", 12, "allocateMemory"); }),
         "Vexa check failed: numElements > 0 at T.cpp:12 in allocateMemory" + versionTail()},
        {logicErrorText([] { VexaError::throwLogicError("", "T.cpp", 7, "f"); }),
         "Vexa error:  at T.cpp:7 in f" + versionTail()},
        {logicErrorText([] { VexaError::throwLogicError("bad plan", "T.cpp", 7, "f"); }),
         "Vexa error: bad plan at T.cpp:7 in f" + versionTail()},
        {logicErrorText([] { VexaError::throwUnreachable("T.cpp", 3, "g"); }),
         "Vexa reached code that should be unreachable at T.cpp:3 in g" + versionTail()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST(FailureReporting, CheckMacroCapturesConditionLocationAndFunction) {
    EXPECT_EQ(checkedValue(3), 3);
    const std::string text = logicErrorText([] { checkedValue(0); });
    // rfind at position 0 can match only at the start, which makes this a prefix test. The path
    // before the file name and the line number after it are left open.
    EXPECT_EQ(text.rfind("Vexa check failed: value > 0 at ", 0), 0u) << text;
    EXPECT_NE(text.find("FailureReportingTest.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(" in checkedValue" + versionTail()), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(FailureReporting, CleanupLineGoesToStandardError) {
    // Capture has to start before the first report, and reading it back ends it.
    testing::internal::CaptureStderr();
    // A null detail is printed as "<no detail>".
    SharedOwnership::reportCleanupFailure("Tensor", "release backing memory", nullptr);
    SharedOwnership::reportCleanupFailure("Event", "cudaEventDestroy", "invalid resource handle");
    // The callable's exception must not escape: it becomes a report line carrying its what() text.
    // The thrown int below has no such text and is reported as an unknown exception.
    SharedOwnership::releaseReportingFailure("Stream", "release CUDA stream state",
                                             [] { throw std::runtime_error("boom"); });
    SharedOwnership::releaseReportingFailure("Stream", "release CUDA stream state", [] { throw 5; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexa resource cleanup failure [Tensor] release backing memory: <no detail>\n"
              "Vexa resource cleanup failure [Event] cudaEventDestroy: invalid resource handle\n"
              "Vexa resource cleanup failure [Stream] release CUDA stream state: boom\n"
              "Vexa resource cleanup failure [Stream] release CUDA stream state: unknown exception\n");
}

TEST(FailureReporting, StatusTextVariants) {
    struct Case {
        StatusText status;
        std::string expected;
    };
    // The numeric code and the message are optional, and each takes its punctuation with it when
    // absent: no code drops " (1)", no message drops the final colon and text.
    const Case cases[] = {
        {{"cudaErrorInvalidValue", 1, "invalid argument"},
         "f.cpp:9: cudaSetDevice(d) failed with cudaErrorInvalidValue (1): invalid argument"},
        {{"CUDA_ERROR_INVALID_VALUE", std::nullopt, "invalid argument"},
         "f.cpp:9: cudaSetDevice(d) failed with CUDA_ERROR_INVALID_VALUE: invalid argument"},
        {{"nvJitLink error code 4", std::nullopt, std::nullopt},
         "f.cpp:9: cudaSetDevice(d) failed with nvJitLink error code 4"},
    };
    for (const Case &c : cases) {
        try {
            throwStatusFailure("f.cpp", 9, "cudaSetDevice(d)", c.status);
            // Reached only if the call returned, which would otherwise let the case pass without
            // comparing anything.
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), c.expected);
        }
    }
}
