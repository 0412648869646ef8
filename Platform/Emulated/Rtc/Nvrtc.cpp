// The NVRTC entry points of the emulated platform; the compilation itself is in RtcCompiler.
#include "Rtc/RtcCompiler.h"

#include <nvrtc.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

// Keeps the source, headers and options of a run-time compilation together with its latest log and
// LTO image. Create fills the request and registers the program in a global set, compile hands the
// request to compileRtcProgram and stores what comes back, and the getters copy the results out.
// Each call that takes an existing program first looks its pointer up in that set; compile and the
// getters then lock the program's own mutex, so a query waits for a running compile.
struct _nvrtcProgram {
    VexaEmulation::RtcCompileRequest request;
    std::mutex mutex;  // one compile or query at a time per program
    std::string log;
    std::vector<char> ltoImage;
};

namespace {

// Live programs, so that a stale or foreign handle is rejected instead of dereferenced.
std::mutex programsMutex;
std::unordered_set<nvrtcProgram> programs;

bool isLive(nvrtcProgram program) {
    const std::lock_guard<std::mutex> lock(programsMutex);
    return program != nullptr && programs.count(program) != 0;
}

}  // namespace

extern "C" {

// Returns string literals, so the caller must not free them. Values not listed in the switch reach
// the final return.
const char *nvrtcGetErrorString(nvrtcResult result) {
    switch (result) {
        case NVRTC_SUCCESS: return "NVRTC_SUCCESS";
        case NVRTC_ERROR_OUT_OF_MEMORY: return "NVRTC_ERROR_OUT_OF_MEMORY";
        case NVRTC_ERROR_PROGRAM_CREATION_FAILURE: return "NVRTC_ERROR_PROGRAM_CREATION_FAILURE";
        case NVRTC_ERROR_INVALID_INPUT: return "NVRTC_ERROR_INVALID_INPUT";
        case NVRTC_ERROR_INVALID_PROGRAM: return "NVRTC_ERROR_INVALID_PROGRAM";
        case NVRTC_ERROR_INVALID_OPTION: return "NVRTC_ERROR_INVALID_OPTION";
        case NVRTC_ERROR_COMPILATION: return "NVRTC_ERROR_COMPILATION";
        case NVRTC_ERROR_BUILTIN_OPERATION_FAILURE: return "NVRTC_ERROR_BUILTIN_OPERATION_FAILURE";
        case NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION:
            return "NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION";
        case NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION: return "NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION";
        case NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID: return "NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID";
        case NVRTC_ERROR_INTERNAL_ERROR: return "NVRTC_ERROR_INTERNAL_ERROR";
        case NVRTC_ERROR_TIME_FILE_WRITE_FAILED: return "NVRTC_ERROR_TIME_FILE_WRITE_FAILED";
        case NVRTC_ERROR_NO_PCH_CREATE_ATTEMPTED: return "NVRTC_ERROR_NO_PCH_CREATE_ATTEMPTED";
        case NVRTC_ERROR_PCH_CREATE_HEAP_EXHAUSTED: return "NVRTC_ERROR_PCH_CREATE_HEAP_EXHAUSTED";
        case NVRTC_ERROR_PCH_CREATE: return "NVRTC_ERROR_PCH_CREATE";
        case NVRTC_ERROR_CANCELLED: return "NVRTC_ERROR_CANCELLED";
        case NVRTC_ERROR_TIME_TRACE_FILE_WRITE_FAILED: return "NVRTC_ERROR_TIME_TRACE_FILE_WRITE_FAILED";
    }
    return "NVRTC_ERROR unknown";
}

nvrtcResult nvrtcVersion(int *major, int *minor) {
    if (major == nullptr || minor == nullptr) return NVRTC_ERROR_INVALID_INPUT;
    *major = 13;
    *minor = 0;
    return NVRTC_SUCCESS;
}

nvrtcResult nvrtcCreateProgram(nvrtcProgram *prog, const char *src, const char *name, int numHeaders,
                               const char *const *headers, const char *const *includeNames) {
    if (prog == nullptr) return NVRTC_ERROR_INVALID_PROGRAM;
    // Both header arrays may be null when numHeaders is zero, but neither may be when it is
    // positive.
    if (src == nullptr || numHeaders < 0 || (numHeaders > 0 && (headers == nullptr || includeNames == nullptr))) {
        return NVRTC_ERROR_INVALID_INPUT;
    }
    auto program = new (std::nothrow) _nvrtcProgram;
    if (program == nullptr) return NVRTC_ERROR_OUT_OF_MEMORY;
    program->request.source = src;
    program->request.programName = name != nullptr ? name : "default_program";
    for (int i = 0; i < numHeaders; ++i) {
        // The program is not registered yet, so deleting it here is all the cleanup needed.
        if (headers[i] == nullptr || includeNames[i] == nullptr) {
            delete program;
            return NVRTC_ERROR_INVALID_INPUT;
        }
        // The order is include name, then content, the reverse of the parameter order of this
        // function.
        program->request.headers.push_back({includeNames[i], headers[i]});
    }
    {
        const std::lock_guard<std::mutex> lock(programsMutex);
        programs.insert(program);
    }
    *prog = program;
    return NVRTC_SUCCESS;
}

nvrtcResult nvrtcDestroyProgram(nvrtcProgram *prog) {
    if (prog == nullptr) return NVRTC_ERROR_INVALID_PROGRAM;
    {
        const std::lock_guard<std::mutex> lock(programsMutex);
        // Erasing under the lock lets only one of several concurrent calls go on to delete the
        // program; the others get an invalid-program result.
        if (*prog == nullptr || programs.erase(*prog) == 0) return NVRTC_ERROR_INVALID_PROGRAM;
    }
    delete *prog;
    *prog = nullptr;
    return NVRTC_SUCCESS;
}

nvrtcResult nvrtcCompileProgram(nvrtcProgram prog, int numOptions, const char *const *options) {
    if (!isLive(prog)) return NVRTC_ERROR_INVALID_PROGRAM;
    if (numOptions < 0 || (numOptions > 0 && options == nullptr)) return NVRTC_ERROR_INVALID_INPUT;
    const std::lock_guard<std::mutex> lock(prog->mutex);
    // A program may be compiled repeatedly, so options of the previous call must not pile up in
    // the request.
    prog->request.options.clear();
    for (int i = 0; i < numOptions; ++i) {
        // Returning here leaves the log and image of an earlier compile in place, since both are
        // replaced only after the compiler has run.
        if (options[i] == nullptr) return NVRTC_ERROR_INVALID_INPUT;
        prog->request.options.emplace_back(options[i]);
    }
    VexaEmulation::RtcCompileOutcome outcome = VexaEmulation::compileRtcProgram(prog->request);
    // Log and image are replaced on failure too: the log then holds the diagnostics, and the image
    // becomes empty, so no LTO-IR of an earlier success lingers.
    prog->log = std::move(outcome.log);
    prog->ltoImage = std::move(outcome.ltoImage);
    return outcome.status;
}

nvrtcResult nvrtcGetProgramLogSize(nvrtcProgram prog, size_t *logSizeRet) {
    if (!isLive(prog)) return NVRTC_ERROR_INVALID_PROGRAM;
    if (logSizeRet == nullptr) return NVRTC_ERROR_INVALID_INPUT;
    // The size counts the terminating zero, so an empty log reports 1, unlike the nvJitLink logs,
    // which report 0.
    const std::lock_guard<std::mutex> lock(prog->mutex);
    *logSizeRet = prog->log.size() + 1;
    return NVRTC_SUCCESS;
}

nvrtcResult nvrtcGetProgramLog(nvrtcProgram prog, char *log) {
    if (!isLive(prog)) return NVRTC_ERROR_INVALID_PROGRAM;
    if (log == nullptr) return NVRTC_ERROR_INVALID_INPUT;
    const std::lock_guard<std::mutex> lock(prog->mutex);
    // Writes at least the terminating zero, so the caller's buffer is a valid C string even before
    // the first compile.
    std::memcpy(log, prog->log.c_str(), prog->log.size() + 1);
    return NVRTC_SUCCESS;
}

nvrtcResult nvrtcGetLTOIRSize(nvrtcProgram prog, size_t *LTOIRSizeRet) {
    if (!isLive(prog)) return NVRTC_ERROR_INVALID_PROGRAM;
    if (LTOIRSizeRet == nullptr) return NVRTC_ERROR_INVALID_INPUT;
    // The size is 0, still with a success result, before a compile, after a failed one, or when
    // link-time optimization was not requested.
    const std::lock_guard<std::mutex> lock(prog->mutex);
    *LTOIRSizeRet = prog->ltoImage.size();
    return NVRTC_SUCCESS;
}

nvrtcResult nvrtcGetLTOIR(nvrtcProgram prog, char *LTOIR) {
    if (!isLive(prog)) return NVRTC_ERROR_INVALID_PROGRAM;
    if (LTOIR == nullptr) return NVRTC_ERROR_INVALID_INPUT;
    const std::lock_guard<std::mutex> lock(prog->mutex);
    // The image is binary and gets no terminating zero; the buffer must hold exactly the bytes
    // reported by nvrtcGetLTOIRSize.
    std::memcpy(LTOIR, prog->ltoImage.data(), prog->ltoImage.size());
    return NVRTC_SUCCESS;
}

}  // extern "C"
