// Translation of NVRTC compile options into host-compiler arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VexaEmulation {

struct RtcTranslatedOptions {
    bool valid = true;
    std::string error;              ///< the log line of a rejected option ("nvrtc: error: ...")
    uint32_t architecture = 75;     ///< NVRTC's default target is compute_75
    bool linkTimeOptimization = false;
    /// Arguments that change what the precompiled prelude is (language standard, optimisation,
    /// floating-point contraction, fast-math macros, debug information).
    std::vector<std::string> codeGenerationArguments;
    /// Arguments that only concern the program's own text (include paths, macros, warnings).
    std::vector<std::string> sourceArguments;
};

/// Translates `options` as nvrtcCompileProgram receives them. Options are honoured or rejected:
/// an option NVRTC does not know, or a value the emulation cannot reproduce, makes the result
/// invalid with NVRTC's own wording of the problem.
RtcTranslatedOptions translateNvrtcOptions(const std::vector<std::string> &options);

}  // namespace VexaEmulation
