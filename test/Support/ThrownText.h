// Test helpers: the text of what a call throws, and the shape of the library's failure texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace VexaTest {

/// The what() text of the exception `function` throws, or "<no exception>".
inline std::string thrownText(const std::function<void()> &function) {
    try {
        function();
    } catch (const std::exception &error) {
        return error.what();
    } catch (...) {
        return "<non-standard exception>";
    }
    return "<no exception>";
}

inline bool startsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }
inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

/// Whether `text` is the failed-check report of `condition` (any file and line).
inline bool isFailedCheck(const std::string &text, const std::string &condition) {
    return startsWith(text, "Vexa check failed: " + condition + " at ");
}

/// Whether `text` is the CUDA failure text of `callText` ("<file>:<line>: <call> failed with ...").
inline bool isStatusFailure(const std::string &text, const std::string &callText) {
    return contains(text, ": " + callText + " failed with ");
}

}  // namespace VexaTest
