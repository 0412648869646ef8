// NVRTC option translation; see Note [Emulated run-time compilation].
#include "Rtc/RtcOptions.h"

#include <string_view>

namespace VexaEmulation {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The value after the first of `prefixes` that `option` starts with, or false.
bool valueOf(std::string_view option, std::initializer_list<std::string_view> prefixes, std::string_view &value) {
    for (std::string_view prefix : prefixes) {
        if (startsWith(option, prefix)) {
            value = option.substr(prefix.size());
            return true;
        }
    }
    return false;
}

// "compute_89" or "sm_89" (also with an a/f feature suffix, which the emulation treats as the base
// architecture) to 89; 0 when malformed.
uint32_t parseArchitecture(std::string_view value) {
    std::string_view digits;
    if (startsWith(value, "compute_")) {
        digits = value.substr(8);
    } else if (startsWith(value, "sm_")) {
        digits = value.substr(3);
    } else {
        return 0;
    }
    if (!digits.empty() && (digits.back() == 'a' || digits.back() == 'f')) digits.remove_suffix(1);
    if (digits.size() < 2 || digits.size() > 3) return 0;
    uint32_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    // NVRTC 13 generates code for Turing (7.5) and later only.
    return number >= 75 ? number : 0;
}

bool parseBoolean(std::string_view value, bool &result) {
    if (value == "true") {
        result = true;
        return true;
    }
    if (value == "false") {
        result = false;
        return true;
    }
    return false;
}

}  // namespace

RtcTranslatedOptions translateNvrtcOptions(const std::vector<std::string> &options) {
    RtcTranslatedOptions out;
    std::string standard = "c++17";
    bool fusedMultiplyAdd = true;
    bool fastMath = false;
    bool deviceDebug = false;
    bool lineInfo = false;

    const auto reject = [&out](std::string message) {
        if (out.valid) out.error = "nvrtc: error: " + std::move(message) + "\n";
        out.valid = false;
    };
    const auto invalidValue = [&reject](std::string_view longName, std::string_view shortName) {
        reject("invalid value for --" + std::string(longName) + "(-" + std::string(shortName) + ")");
    };

    for (const std::string &text : options) {
        const std::string_view option = text;
        std::string_view value;
        bool flag = false;
        if (valueOf(option, {"--gpu-architecture=", "-arch="}, value)) {
            out.architecture = parseArchitecture(value);
            if (out.architecture == 0) invalidValue("gpu-architecture", "arch");
        } else if (option == "-dlto" || option == "--dlink-time-opt") {
            out.linkTimeOptimization = true;
        } else if (valueOf(option, {"--std=", "-std="}, value)) {
            // NVRTC 13.0 accepts these dialects only (not c++23).
            if (value == "c++11" || value == "c++14" || value == "c++17" || value == "c++20") {
                standard = std::string(value);
            } else {
                invalidValue("std", "std");
            }
        } else if (valueOf(option, {"--fmad=", "-fmad="}, value)) {
            if (!parseBoolean(value, fusedMultiplyAdd)) invalidValue("fmad", "fmad");
        } else if (option == "--use_fast_math" || option == "-use_fast_math") {
            fastMath = true;
        } else if (valueOf(option, {"--ftz=", "-ftz="}, value)) {
            // Denormals are never flushed on the host; only the default can be honoured.
            if (!parseBoolean(value, flag)) {
                invalidValue("ftz", "ftz");
            } else if (flag) {
                reject("-ftz=true (flushing denormals) is not supported by the emulated platform");
            }
        } else if (valueOf(option, {"--prec-div=", "-prec-div=", "--prec-sqrt=", "-prec-sqrt="}, value)) {
            if (!parseBoolean(value, flag)) {
                reject("invalid value for " + std::string(option.substr(0, option.find('='))));
            } else if (!flag) {
                reject(std::string(option) + " (approximate division or square root) is not supported by the "
                                             "emulated platform");
            }
        } else if (valueOf(option, {"--include-path=", "-I"}, value)) {
            if (value.empty()) {
                reject("missing value for --include-path(-I)");
            } else {
                out.sourceArguments.push_back("-I");
                out.sourceArguments.emplace_back(value);
            }
        } else if (valueOf(option, {"--define-macro=", "-D"}, value)) {
            if (value.empty()) {
                reject("missing value for --define-macro(-D)");
            } else {
                out.sourceArguments.push_back("-D" + std::string(value));
            }
        } else if (valueOf(option, {"--undefine-macro=", "-U"}, value)) {
            if (value.empty()) {
                reject("missing value for --undefine-macro(-U)");
            } else {
                out.sourceArguments.push_back("-U" + std::string(value));
            }
        } else if (option == "--disable-warnings" || option == "-w") {
            out.sourceArguments.push_back("-w");
        } else if (option == "--device-debug" || option == "-G") {
            deviceDebug = true;
        } else if (option == "--generate-line-info" || option == "-lineinfo") {
            lineInfo = true;
        } else if (option == "--device-as-default-execution-space" || option == "-default-device") {
            // Host and device code are the same code here: nothing to change.
        } else if (valueOf(option, {"--relocatable-device-code=", "-rdc="}, value)) {
            if (!parseBoolean(value, flag)) invalidValue("relocatable-device-code", "rdc");
        } else {
            reject("unrecognized option " + std::string(option) + " found");
        }
    }

    // Note [Device math without errno]
    // Device code has no errno, and the host's sqrtf sets it for a negative input: with errno, the
    // compiler keeps every sqrtf as a square root instruction, a test and a call for the negative
    // case, and a loop holding a call is never widened. Without errno the same instruction gives the
    // same square root (correctly rounded either way, and the same NaN for a negative input, which
    // the call returned too), and the loop over a fused kernel's threads vectorises. The option
    // changes how calls of the host's mathematical functions may be moved or merged, not what any of
    // them returns. What the branch did change: it split the kernel's code, so a product computed
    // before a square root and added after it was never contracted into a multiply-add; now it may
    // be, as a GPU compiler, which knows no errno, contracts it. Of twelve fused optimizer updates
    // compared with their earlier builds, one (an update with weight decay, whose decay product is
    // read before the square root) now contracts it and differs in 7% of its elements.
    out.codeGenerationArguments = {"-std=" + standard, deviceDebug ? "-O0" : "-O2",
                                   fusedMultiplyAdd ? "-ffp-contract=fast" : "-ffp-contract=off", "-fno-math-errno"};
    if (fastMath) out.codeGenerationArguments.push_back("-D__USE_FAST_MATH__");
    if (deviceDebug) {
        out.codeGenerationArguments.push_back("-g");
    } else if (lineInfo) {
        out.codeGenerationArguments.push_back("-g1");
    }
    return out;
}

}  // namespace VexaEmulation
