// NVRTC to LTO-IR and nvJitLink to a cubin; see Note [Run-time compilation pipeline].
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include "Utilities/Common/NvJitLinkStatus.h"
#include "Utilities/Common/NvrtcStatus.h"

#include <nvJitLink.h>
#include <nvrtc.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {

namespace {

// Destroys the program on every way out of the compile that did not destroy it already.
struct ProgramGuard {
    // A reference, not a copy: the guard is set up while the handle is still null, then sees the
    // handle that creation stores and the null written after an explicit destroy.
    nvrtcProgram &prog;
    ~ProgramGuard() {
        // The status is dropped because a throw from a destructor during unwinding would end the
        // process.
        if (prog != nullptr)
            (void)nvrtcDestroyProgram(&prog);
    }
};

// Works like ProgramGuard for the linker handle, and likewise relies on the owner setting the
// handle to null once it has destroyed it.
struct LinkerGuard {
    nvJitLinkHandle &handle;
    ~LinkerGuard() {
        if (handle != nullptr)
            (void)nvJitLinkDestroy(&handle);
    }
};

// The program log after a failed compile: empty, the log, or a note of why it is missing.
std::string programLog(nvrtcProgram prog) {
    size_t size = 0;
    if (const nvrtcResult status = nvrtcGetProgramLogSize(prog, &size); status != NVRTC_SUCCESS)
        return std::string("<failed to query NVRTC log size: ") + nvrtcGetErrorString(status) + ">";
    // The size counts the closing null character, so 1 means an empty log.
    if (size < 2)
        return {};
    std::string log(size, '\0');
    if (const nvrtcResult status = nvrtcGetProgramLog(prog, log.data()); status != NVRTC_SUCCESS)
        return std::string("<failed to fetch NVRTC log: ") + nvrtcGetErrorString(status) + ">";
    // Cuts the text at the first null: a size of 6 holding "error" and its null becomes a string
    // of 5 characters.
    log.resize(log.find('\0') == std::string::npos ? log.size() : log.find('\0'));
    return log;
}

// Unlike programLog, a failed query gives an empty string, so the exception then carries the
// status text alone.
std::string linkerLog(nvJitLinkHandle handle) {
    size_t size = 0;
    if (nvJitLinkGetErrorLogSize(handle, &size) != NVJITLINK_SUCCESS || size <= 1)
        return {};
    std::string log(size, '\0');
    if (nvJitLinkGetErrorLog(handle, log.data()) != NVJITLINK_SUCCESS)
        return {};
    log.resize(log.find('\0') == std::string::npos ? log.size() : log.find('\0'));
    return log;
}

// Runs one nvJitLink call; on failure prints the linker's log and throws the status text with the
// log after a line break.
#define VEXA_CHECK_NVJITLINK(handle, call)                                                          \
    do {                                                                                            \
        const nvJitLinkResult linkStatus = (call);                                                  \
        if (linkStatus != NVJITLINK_SUCCESS) [[unlikely]]                                           \
            throwLinkFailure(linkStatus, handle, __FILE__, __LINE__, #call);                        \
    } while (0)

// Must run while the handle is alive, since the log is read from it; the caller's LinkerGuard
// destroys it only when the exception unwinds. A null handle, as after a failed create, skips the
// log.
[[noreturn]] void throwLinkFailure(nvJitLinkResult status, nvJitLinkHandle handle, const char *file, int line,
                                   const char *callText) {
    const std::string log = handle != nullptr ? linkerLog(handle) : std::string();
    if (!log.empty())
        std::fprintf(stderr, "nvJitLink error log:\n%s\n", log.c_str());
    // The shared helper words the message with file, line and call text. It is caught only to
    // append the log, which the helper does not receive.
    try {
        throwFailedStatus(status, file, line, callText);
    } catch (const std::runtime_error &failure) {
        throw std::runtime_error(log.empty() ? std::string(failure.what()) : failure.what() + ("\n" + log));
    }
}

}  // namespace

std::vector<char> EquationCompiler::compileToLtoIr(const std::string &src, const std::string &kernelName,
                                                   const EquationSignature &signature) {
    (void)kernelName;
    const std::vector<std::string> options = nvrtcCompileOptions(signature);
    std::vector<const char *> opts;
    // These pointers refer to the strings in options, which must stay alive and unchanged until
    // the compile call has returned.
    opts.reserve(options.size());
    for (const std::string &option : options)
        opts.push_back(option.c_str());

    nvrtcProgram prog = nullptr;
    ProgramGuard guard{prog};
    VEXA_CHECK_STATUS(nvrtcCreateProgram(&prog, src.c_str(), "fused.cu", 0, nullptr, nullptr));
    // Checked by hand and not with VEXA_CHECK_STATUS, because the log has to be fetched before the
    // guard destroys the program.
    const nvrtcResult compiled = nvrtcCompileProgram(prog, (int)opts.size(), opts.data());
    if (compiled != NVRTC_SUCCESS) {
        const std::string log = programLog(prog);
        try {
            throwFailedStatus(compiled, __FILE__, __LINE__, "nvrtcCompileProgram(prog, (int)opts.size(), opts.data())");
        } catch (const std::runtime_error &failure) {
            throw std::runtime_error(log.empty() ? std::string(failure.what()) : failure.what() + ("\n" + log));
        }
    }
    // The size is asked first so that the buffer can be allocated; NVRTC then fills it without
    // being told its length.
    size_t lto_size = 0;
    VEXA_CHECK_STATUS(nvrtcGetLTOIRSize(prog, &lto_size));
    std::vector<char> ltoir(lto_size, 0);
    VEXA_CHECK_STATUS(nvrtcGetLTOIR(prog, ltoir.data()));
    // The guard must not destroy the program a second time, whatever this call answers.
    const nvrtcResult destroyed = nvrtcDestroyProgram(&prog);
    prog = nullptr;
    if (destroyed != NVRTC_SUCCESS)
        throwFailedStatus(destroyed, __FILE__, __LINE__, "nvrtcDestroyProgram(&prog)");
    return ltoir;
}

std::vector<char> EquationCompiler::linkToCubin(const std::vector<char> &ltoir, const EquationSignature &signature) {
    // Major 9 and minor 0 give "-arch=sm_90".
    const std::string architecture = "-arch=sm_" + std::to_string(signature.computeCapabilityMajor) +
                                     std::to_string(signature.computeCapabilityMinor);
    const char *opts[] = {architecture.c_str(), "-lto", "-O3"};
    nvJitLinkHandle handle = nullptr;
    LinkerGuard guard{handle};
    // The 3 is the length of opts and must change with it.
    VEXA_CHECK_NVJITLINK(handle, nvJitLinkCreate(&handle, 3, opts));
    VEXA_CHECK_NVJITLINK(handle, nvJitLinkAddData(handle, NVJITLINK_INPUT_LTOIR, (void*)ltoir.data(), ltoir.size(), "fused.ltoir"));
    // Linking happens here, so all input has to be added before this call, and the cubin and its
    // size can be asked for only after it.
    VEXA_CHECK_NVJITLINK(handle, nvJitLinkComplete(handle));
    size_t cubin_size = 0;
    VEXA_CHECK_NVJITLINK(handle, nvJitLinkGetLinkedCubinSize(handle, &cubin_size));
    std::vector<char> cubin(cubin_size, 0);
    VEXA_CHECK_NVJITLINK(handle, nvJitLinkGetLinkedCubin(handle, cubin.data()));
    // The plain status check is used because the handle can no longer be asked for a log once it
    // has been destroyed.
    const nvJitLinkResult destroyed = nvJitLinkDestroy(&handle);
    handle = nullptr;
    if (destroyed != NVJITLINK_SUCCESS)
        throwFailedStatus(destroyed, __FILE__, __LINE__, "nvJitLinkDestroy(&handle)");
    return cubin;
}

}  // namespace VexaImplementation
