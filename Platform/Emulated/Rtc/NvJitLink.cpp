// The nvJitLink entry points of the emulated platform. The host compiler already produced the final
// code in nvrtcCompileProgram, so "linking" checks the inputs and options as nvJitLink would and
// re-labels the compiled program as a loadable module (Note [Run-time image format]).
#include "Rtc/RtcFiles.h"
#include "Rtc/RtcImage.h"

#include <nvJitLink.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Takes one compiled program through a link that compiles nothing: create parses the options and
// registers the handle, an add call decodes and checks the program, complete re-encodes it as a
// linked module, and the getters copy out that module or a log. A global set of live handles,
// under its own mutex, decides whether a handle may be dereferenced; the mutex inside each handle
// then guards its program, logs and result. Complete needs an accepted input, and the cubin
// getters need a successful complete.
struct nvJitLink {
    // Number from -arch, such as 89 for sm_89. Zero stands for "not given" while the options are
    // parsed; a handle that reaches the caller holds at least 75.
    uint32_t architecture = 0;
    bool linkTimeOptimization = false;
    std::mutex mutex;
    std::optional<VexaEmulation::RtcImage> program;
    // Sticky: nothing resets it, so a single rejected input makes complete fail even if a good
    // program was accepted before or after it.
    bool inputFailed = false;
    std::string errorLog;
    std::string infoLog;
    // Empty until complete succeeds, which is how the cubin getters tell that there is nothing to
    // return yet.
    std::optional<std::vector<char>> linked;
};

namespace {

std::mutex handlesMutex;
std::unordered_set<nvJitLinkHandle> handles;

// Compares the pointer value only, so a destroyed handle can be tested without touching its
// memory.
bool isLive(nvJitLinkHandle handle) {
    const std::lock_guard<std::mutex> lock(handlesMutex);
    return handle != nullptr && handles.count(handle) != 0;
}

// "sm_89" to 89; 0 otherwise.
uint32_t parseRealArchitecture(std::string_view value) {
    if (value.substr(0, 3) != "sm_") return 0;
    value.remove_prefix(3);
    // One trailing variant letter is dropped: sm_90a becomes "90" and then 90.
    if (!value.empty() && (value.back() == 'a' || value.back() == 'f')) value.remove_suffix(1);
    // Two or three characters must remain, which also keeps the sum below 1000, so it cannot
    // overflow.
    if (value.size() < 2 || value.size() > 3) return 0;
    uint32_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    return number;
}

// The caller must hold the handle's mutex, since this appends to the error log. It returns the
// given result so that a rejection fits in one return statement.
nvJitLinkResult fail(nvJitLinkHandle handle, nvJitLinkResult result, const std::string &message) {
    handle->errorLog += message + "\n";
    return result;
}

// The error and info logs are read alike. Log sizes count the terminating zero; an empty log has
// size 0 and copies nothing.
nvJitLinkResult logSize(nvJitLinkHandle handle, size_t *size, std::string nvJitLink::*which) {
    // The member pointer selects the log, so both logs share the same checks and locking.
    if (!isLive(handle) || size == nullptr) return NVJITLINK_ERROR_INVALID_INPUT;
    const std::lock_guard<std::mutex> lock(handle->mutex);
    const std::string &log = (*handle).*which;
    *size = log.empty() ? 0 : log.size() + 1;
    return NVJITLINK_SUCCESS;
}

nvJitLinkResult copyLog(nvJitLinkHandle handle, char *out, std::string nvJitLink::*which) {
    if (!isLive(handle) || out == nullptr) return NVJITLINK_ERROR_INVALID_INPUT;
    const std::lock_guard<std::mutex> lock(handle->mutex);
    const std::string &log = (*handle).*which;
    // Copies the terminating zero too, matching the count from logSize: a log of 10 characters
    // needs an 11-byte buffer. With an empty log the buffer is left untouched.
    if (!log.empty()) std::memcpy(out, log.c_str(), log.size() + 1);
    return NVJITLINK_SUCCESS;
}

// Shared by the data and file entry points, which have already checked the handle and hold its
// mutex. The checks run from cheap to costly, and each rejection sets inputFailed and logs a
// message before returning its own code.
nvJitLinkResult addInput(nvJitLinkHandle handle, nvJitLinkInputType inputType, const void *data, size_t size,
                         const char *name) {
    const std::string inputName = name != nullptr ? name : "";
    if (inputType != NVJITLINK_INPUT_LTOIR && inputType != NVJITLINK_INPUT_ANY) {
        handle->inputFailed = true;
        return fail(handle, NVJITLINK_ERROR_UNRECOGNIZED_INPUT,
                    "ERROR: the emulated platform links LTO-IR inputs only: " + inputName);
    }
    if (!handle->linkTimeOptimization) {
        handle->inputFailed = true;
        return fail(handle, NVJITLINK_ERROR_LTO_NOT_ENABLED,
                    "ERROR: LTO-IR input cannot be used without LTO enabled (-lto)");
    }
    std::string reason;
    std::optional<VexaEmulation::RtcImage> image = VexaEmulation::decodeRtcImage(data, size, reason);
    // Two cases end here: bytes that do not decode, where the decoder's reason is reported, and an
    // image that decodes but is already a linked module, where the reason is replaced.
    if (!image || image->kind != VexaEmulation::RtcImageKind::CompiledProgram) {
        handle->inputFailed = true;
        if (image) reason = "it is a linked module, not LTO-IR";
        return fail(handle, NVJITLINK_ERROR_INCORRECT_INPUT_TYPE,
                    "ERROR: bad input: does not match type NVJITLINK_INPUT_LTOIR: " + inputName + ": " + reason);
    }
    // Older programs are accepted for newer targets: one built for 80 links for 89, but one built
    // for 89 is rejected for 80.
    if (image->architecture > handle->architecture) {
        handle->inputFailed = true;
        return fail(handle, NVJITLINK_ERROR_ARCH_MISMATCH,
                    "ERROR: LTOIR arch newer than target arch: " + inputName);
    }
    // The first program stays in place when a second arrives, but inputFailed now keeps complete
    // from linking it.
    if (handle->program) {
        handle->inputFailed = true;
        return fail(handle, NVJITLINK_ERROR_INVALID_INPUT,
                    "ERROR: the emulated platform links one LTO-IR input per module: " + inputName);
    }
    handle->program = std::move(image);
    return NVJITLINK_SUCCESS;
}

}  // namespace

extern "C" {

nvJitLinkResult __nvJitLinkCreate_13_0(nvJitLinkHandle *handle, uint32_t numOptions, const char *const *options) {
    if (handle == nullptr || (numOptions > 0 && options == nullptr)) return NVJITLINK_ERROR_INVALID_INPUT;
    *handle = nullptr;
    // The nothrow form turns a failed allocation into a result code, as no exception should cross
    // this C interface.
    auto created = new (std::nothrow) nvJitLink;
    if (created == nullptr) return NVJITLINK_ERROR_INTERNAL;
    for (uint32_t i = 0; i < numOptions; ++i) {
        // A null option becomes an empty string, which matches no known option and is rejected
        // below.
        const std::string_view option = options[i] != nullptr ? options[i] : "";
        if (option.substr(0, 6) == "-arch=") {
            created->architecture = parseRealArchitecture(option.substr(6));
            // Also catches text that did not parse, because the parser returns 0 for it. If -arch
            // is repeated, the last one counts.
            if (created->architecture < 75) {
                delete created;
                return NVJITLINK_ERROR_UNRECOGNIZED_ARCH;
            }
        } else if (option == "-lto") {
            created->linkTimeOptimization = true;
        } else if (option == "-O0" || option == "-O1" || option == "-O2" || option == "-O3" || option == "-g" ||
                   option == "-lineinfo") {
            // The code was optimised (or not) when it was compiled; these change nothing further.
        } else {
            delete created;
            return NVJITLINK_ERROR_UNRECOGNIZED_OPTION;
        }
    }
    // A bad -arch has already returned, so zero here can only mean that the option was absent.
    if (created->architecture == 0) {
        delete created;
        return NVJITLINK_ERROR_MISSING_ARCH;
    }
    {
        // Registration comes last, so the failure paths above can delete the object without having
        // to remove it from the set.
        const std::lock_guard<std::mutex> lock(handlesMutex);
        handles.insert(created);
    }
    *handle = created;
    return NVJITLINK_SUCCESS;
}

nvJitLinkResult __nvJitLinkDestroy_13_0(nvJitLinkHandle *handle) {
    if (handle == nullptr) return NVJITLINK_ERROR_INVALID_INPUT;
    {
        const std::lock_guard<std::mutex> lock(handlesMutex);
        // The erase decides who owns the deletion: of two concurrent calls with the same handle,
        // only one gets a count of 1, and the other returns before the delete.
        if (*handle == nullptr || handles.erase(*handle) == 0) return NVJITLINK_ERROR_INVALID_INPUT;
    }
    delete *handle;
    *handle = nullptr;
    return NVJITLINK_SUCCESS;
}

nvJitLinkResult __nvJitLinkAddData_13_0(nvJitLinkHandle handle, nvJitLinkInputType inputType, const void *data,
                                        size_t size, const char *name) {
    if (!isLive(handle)) return NVJITLINK_ERROR_INVALID_INPUT;
    if (data == nullptr) return NVJITLINK_ERROR_NULL_INPUT;
    const std::lock_guard<std::mutex> lock(handle->mutex);
    return addInput(handle, inputType, data, size, name);
}

nvJitLinkResult __nvJitLinkAddFile_13_0(nvJitLinkHandle handle, nvJitLinkInputType inputType, const char *fileName) {
    if (!isLive(handle)) return NVJITLINK_ERROR_INVALID_INPUT;
    if (fileName == nullptr) return NVJITLINK_ERROR_NULL_INPUT;
    const std::lock_guard<std::mutex> lock(handle->mutex);
    // An unreadable file counts as a failed input, just like bad content, so it also blocks
    // complete.
    const std::optional<std::string> content = VexaEmulation::readWholeFile(fileName);
    if (!content) {
        handle->inputFailed = true;
        return fail(handle, NVJITLINK_ERROR_INVALID_INPUT, std::string("ERROR: cannot read ") + fileName);
    }
    return addInput(handle, inputType, content->data(), content->size(), fileName);
}

nvJitLinkResult __nvJitLinkComplete_13_0(nvJitLinkHandle handle) {
    if (!isLive(handle)) return NVJITLINK_ERROR_INVALID_INPUT;
    const std::lock_guard<std::mutex> lock(handle->mutex);
    if (handle->inputFailed || !handle->program) {
        // Added only when no program was accepted; after a rejected input it follows that input's
        // own message.
        if (!handle->program) handle->errorLog += "ERROR: no input to link\n";
        return NVJITLINK_ERROR_NVVM_COMPILE;
    }
    // Works on a copy, so the stored program keeps its kind and complete can be called again.
    VexaEmulation::RtcImage module = *handle->program;
    module.kind = VexaEmulation::RtcImageKind::LinkedModule;
    // The module carries the target's architecture instead of the program's; addInput has ensured
    // that the target is not older.
    module.architecture = handle->architecture;
    handle->linked = VexaEmulation::encodeRtcImage(module);
    return NVJITLINK_SUCCESS;
}

nvJitLinkResult __nvJitLinkGetLinkedCubinSize_13_0(nvJitLinkHandle handle, size_t *size) {
    if (!isLive(handle) || size == nullptr) return NVJITLINK_ERROR_INVALID_INPUT;
    const std::lock_guard<std::mutex> lock(handle->mutex);
    if (!handle->linked) return NVJITLINK_ERROR_INTERNAL;
    *size = handle->linked->size();
    return NVJITLINK_SUCCESS;
}

nvJitLinkResult __nvJitLinkGetLinkedCubin_13_0(nvJitLinkHandle handle, void *cubin) {
    if (!isLive(handle) || cubin == nullptr) return NVJITLINK_ERROR_INVALID_INPUT;
    const std::lock_guard<std::mutex> lock(handle->mutex);
    if (!handle->linked) return NVJITLINK_ERROR_INTERNAL;
    // The buffer must hold the number of bytes given by the size call; no length is passed here to
    // check it against.
    std::memcpy(cubin, handle->linked->data(), handle->linked->size());
    return NVJITLINK_SUCCESS;
}

nvJitLinkResult __nvJitLinkGetErrorLogSize_13_0(nvJitLinkHandle handle, size_t *size) {
    return logSize(handle, size, &nvJitLink::errorLog);
}

nvJitLinkResult __nvJitLinkGetErrorLog_13_0(nvJitLinkHandle handle, char *log) {
    return copyLog(handle, log, &nvJitLink::errorLog);
}

nvJitLinkResult __nvJitLinkGetInfoLogSize_13_0(nvJitLinkHandle handle, size_t *size) {
    return logSize(handle, size, &nvJitLink::infoLog);
}

nvJitLinkResult __nvJitLinkGetInfoLog_13_0(nvJitLinkHandle handle, char *log) {
    return copyLog(handle, log, &nvJitLink::infoLog);
}

nvJitLinkResult nvJitLinkVersion(unsigned int *major, unsigned int *minor) {
    if (major == nullptr || minor == nullptr) return NVJITLINK_ERROR_INVALID_INPUT;
    *major = 13;
    *minor = 0;
    return NVJITLINK_SUCCESS;
}

}  // extern "C"
