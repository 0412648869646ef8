// The host toolchain and the precompiled prelude; see Note [Emulated run-time compilation].
#include "Rtc/RtcToolchain.h"

#include "Rtc/RtcFiles.h"
#include "Rtc/RtcHash.h"
#include "Rtc/RtcProcess.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace VexaEmulation {

namespace {

std::string hex64(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string resolvedPath(const std::string &path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string fileIdentity(const std::string &path) {
    const std::string resolved = resolvedPath(path);
    struct stat status;
    if (::stat(resolved.c_str(), &status) != 0) return resolved + " (missing)";
    return resolved + " " + std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec);
}

// The dependency list of a make-style rule written by -MD: "target: a b \<newline> c", where a
// space inside a name is escaped with a backslash.
std::vector<std::string> parseDependencies(const std::string &rule) {
    std::vector<std::string> files;
    const size_t colon = rule.find(": ");
    if (colon == std::string::npos) return files;
    std::string current;
    for (size_t i = colon + 2; i < rule.size(); ++i) {
        const char c = rule[i];
        if (c == '\\' && i + 1 < rule.size() && (rule[i + 1] == '\n' || rule[i + 1] == '\r')) {
            ++i;
        } else if (c == '\\' && i + 1 < rule.size() && rule[i + 1] == ' ') {
            current += ' ';
            ++i;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            if (!current.empty()) files.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) files.push_back(current);
    return files;
}

// Hash over the names and contents of `files`; empty when one of them cannot be read.
std::string fingerprintOf(const std::vector<std::string> &files) {
    uint64_t state = fnv1a64Offset;
    for (const std::string &file : files) {
        const std::optional<std::string> content = readWholeFile(file);
        if (!content) return {};
        state = fnv1a64(file, state);
        state = fnv1a64(std::string_view("\0", 1), state);
        state = fnv1a64(*content, state);
    }
    return hex64(state);
}

std::string joinLines(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// VEXA_EMULATION_DEVICE_COMPILE_FLAGS split at blanks (the build writes it as one string).
const std::vector<std::string> &deviceCompileFlags() {
    static const std::vector<std::string> flags = [] {
        std::vector<std::string> split;
        const std::string text = VEXA_EMULATION_DEVICE_COMPILE_FLAGS;
        size_t start = 0;
        while ((start = text.find_first_not_of(" \t", start)) != std::string::npos) {
            const size_t end = text.find_first_of(" \t", start);
            split.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end;
        }
        return split;
    }();
    return flags;
}

// Note [Optimiser settings of generated kernels]
// Two of the optimiser's limits are set for run-time compiled modules. Neither changes a result,
// only what is optimised; generated kernels are small, and neither costs their compile measurable
// time.
// - The optimiser answers "may anything in this loop write what this load reads" by walking the
//   loop's memory accesses, and gives up (answering yes) after 100 steps. A thread loop holds the
//   whole inlined kernel: an element-wise kernel over eight-element packets of seven tensors has
//   some 110 accesses between its wide path and its tail, so the reads of blockIdx and blockDim
//   stayed in the loop, the thread's index was no longer an induction, and the loop was neither
//   split at its bounds test nor vectorised (Note [Splitting thread loops at the bounds test] in
//   Platform/Emulated/Compiler/ThreadLoopSplitPass.cpp). The walk may go ten times as far.
// - The straight-line vectoriser orders the operands of each lane's commutative operations so that
//   lanes match, judging candidates by, among others, their users. With the default budget of two
//   users it orders x * (c * x), Adam's g * g scaled, differently in some of eight lanes, then
//   builds the vector from pieces: 13 more instructions in Adam's update, 44 for eight elements
//   instead of 31. A budget of one user orders every lane alike.
constexpr const char *optimiserSettings[] = {"-mllvm", "-memssa-check-limit=1000", "-mllvm",
                                             "-slp-look-ahead-users-budget=1"};

constexpr char preludeHeaderName[] = "vexa_rtc_prelude.h";
constexpr char gccPrecompiledName[] = "vexa_rtc_prelude.h.gch";
constexpr char clangPrecompiledName[] = "vexa_rtc_prelude.pch";

const char *precompiledName() { return rtcToolchain().clang ? clangPrecompiledName : gccPrecompiledName; }

// Note [Precompiled prelude of either compiler]
// GCC finds a precompiled header beside the header named by -include (the wrapper and its .gch) and
// silently reads the text instead when the two do not match. Clang is handed its precompiled header
// by name (-include-pch) and refuses one whose input files are gone or changed. So clang's prelude is
// compiled from the source tree's own headers (the device prelude force-included before the module
// support header: the wrapper's order), not from a wrapper in the scratch directory, which is renamed
// when it is published; and it records no time stamps, so that a checkout touching an unchanged
// header keeps it usable (a changed header changes the version below, which rebuilds it).
std::vector<std::string> preludeIncludeArguments(const std::string &directory) {
    if (rtcToolchain().clang) return {"-include-pch", directory + "/" + clangPrecompiledName};
    return {"-include", directory + "/" + preludeHeaderName};
}

// The content hash of `path`, or a marker that it is missing.
std::string contentIdentity(const std::string &path) {
    const std::optional<std::string> content = readWholeFile(path);
    return content ? hex64(fnv1a64(*content)) : std::string("missing");
}

// The size and content hash of `path` as the prelude directory records them ("size hash"); empty
// when it cannot be read.
std::string sizeAndChecksum(const std::string &path) {
    const std::optional<std::string> content = readWholeFile(path);
    return content ? std::to_string(content->size()) + " " + hex64(fnv1a64(*content)) : std::string();
}

// The recorded version of the prelude in `directory`, when it is complete, its precompiled header is
// the one recorded with it (a truncated or damaged one is rebuilt like a stale one, Note [Compile
// cache entries] in RtcCompiler.cpp) and its inputs are unchanged.
std::string validPreludeVersion(const std::string &directory) {
    const std::optional<std::string> recorded = readWholeFile(directory + "/version");
    const std::optional<std::string> dependencies = readWholeFile(directory + "/dependencies");
    const std::optional<std::string> precompiled = readWholeFile(directory + "/precompiled");
    if (!recorded || !dependencies || !precompiled) return {};
    const std::string actual = sizeAndChecksum(directory + "/" + precompiledName());
    if (actual.empty() || actual != *precompiled) return {};
    const std::string current = fingerprintOf(splitLines(*dependencies));
    return !current.empty() && current == *recorded ? current : std::string();
}

}  // namespace

const RtcToolchain &rtcToolchain() {
    static const RtcToolchain toolchain = [] {
        RtcToolchain t;
        t.compiler = VEXA_EMULATION_CXX_COMPILER;
        t.clang = VEXA_EMULATION_CXX_COMPILER_IS_CLANG;
        for (const char *plugin : {VEXA_EMULATION_BLOCK_LOOP_PASS, VEXA_EMULATION_ALIGNMENT_CHECK_PASS}) {
            if (*plugin != '\0') t.passPlugins.emplace_back(plugin);
        }
        t.compilerIdentity = fileIdentity(t.compiler);
        // The plugins are rebuilt with the project, so their bytes, not their time stamps, say what
        // they do.
        for (const std::string &plugin : t.passPlugins) t.compilerIdentity += " pass " + contentIdentity(plugin);
        t.prelude = VEXA_EMULATION_DEVICE_PRELUDE;
        const std::string root = VEXA_EMULATION_SOURCE_ROOT;
        t.moduleSupport = root + "/Platform/Emulated/Rtc/RtcModuleSupport.h";
        Dl_info info{};
        if (::dladdr(reinterpret_cast<const void *>(&rtcToolchain), &info) != 0 && info.dli_fname != nullptr) {
            t.emulationLibrary = resolvedPath(info.dli_fname);
        }
        // The device halves of toolkit headers come before the toolkit, as for the library's kernels.
        t.includeArguments = {"-I",       VEXA_EMULATION_DEVICE_INCLUDE_DIR,
                              "-isystem", VEXA_EMULATION_CUDA_INCLUDE_DIR,
                              "-isystem", VEXA_EMULATION_CCCL_INCLUDE_DIR,
                              "-I",       root + "/Platform/Emulated/Include",
                              "-I",       root + "/Platform/Include",
                              "-I",       root + "/Platform/Emulated"};
        // The toolkit headers clang needs in its own spelling (cmake/PlatformEmulated.cmake).
        const std::string clangDeviceIncludes = VEXA_EMULATION_CLANG_DEVICE_INCLUDE_DIR;
        if (!clangDeviceIncludes.empty()) {
            t.includeArguments.insert(t.includeArguments.begin() + 2, {"-I", clangDeviceIncludes});
        }
        return t;
    }();
    return toolchain;
}

std::vector<std::string> rtcCommonArguments(const std::vector<std::string> &codeGenerationArguments) {
    const RtcToolchain &toolchain = rtcToolchain();
    std::vector<std::string> arguments = {toolchain.compiler,           "-fPIC", "-fvisibility=hidden",
                                          "-fvisibility-inlines-hidden", "-fdiagnostics-color=never",
                                          "-DVEXA_EMULATION_RTC=1",      "-pipe"};
    // GCC marks inline variables and static locals of inline functions as unique symbols, which keep a
    // loaded module from being unloaded; clang never does (and knows no such flag).
    if (!toolchain.clang) arguments.push_back("-fno-gnu-unique");
    // Kernels of modules become block loops, and are checked, as the library's own kernel units.
    for (const std::string &plugin : toolchain.passPlugins) arguments.push_back("-fpass-plugin=" + plugin);
    if (!toolchain.passPlugins.empty()) arguments.push_back("-DVEXA_EMULATION_BLOCK_LOOPS=1");
    // The device flags of the library's own .cu files, so generated kernels compute as they do. They
    // come before the program's options, so that an option such as --fmad=false (-ffp-contract=off)
    // overrides the default contraction, as the last flag wins.
    const std::vector<std::string> &deviceFlags = deviceCompileFlags();
    arguments.insert(arguments.end(), deviceFlags.begin(), deviceFlags.end());
    if (toolchain.clang) arguments.insert(arguments.end(), std::begin(optimiserSettings), std::end(optimiserSettings));
    arguments.insert(arguments.end(), codeGenerationArguments.begin(), codeGenerationArguments.end());
    arguments.insert(arguments.end(), toolchain.includeArguments.begin(), toolchain.includeArguments.end());
    return arguments;
}

bool prepareRtcPrelude(const std::string &cacheRoot, const std::vector<std::string> &commonArguments,
                       RtcPrelude &prelude, std::string &error) {
    const RtcToolchain &toolchain = rtcToolchain();
    uint64_t keyHash = fnv1a64(toolchain.compilerIdentity);
    keyHash = fnv1a64(toolchain.prelude, keyHash);
    keyHash = fnv1a64(toolchain.moduleSupport, keyHash);
    for (const std::string &argument : commonArguments) keyHash = fnv1a64(argument + '\n', keyHash);
    const std::string directory = cacheRoot + "/prelude/" + hex64(keyHash);

    // One build per process and key at a time; the result is kept for the life of the process.
    static std::mutex mutex;
    static std::map<std::string, RtcPrelude> ready;
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto found = ready.find(directory); found != ready.end()) {
        prelude = found->second;
        return true;
    }
    if (std::string version = validPreludeVersion(directory); !version.empty()) {
        prelude = ready[directory] = RtcPrelude{preludeIncludeArguments(directory), version};
        return true;
    }
    if (!ensurePrivateDirectory(cacheRoot + "/prelude", error)) return false;
    ScratchDirectory scratch(cacheRoot + "/tmp", error);
    if (!scratch.valid()) return false;
    std::vector<std::string> arguments = commonArguments;
    if (toolchain.clang) {
        // See Note [Precompiled prelude of either compiler].
        arguments.insert(arguments.end(), {"-Xclang", "-fno-pch-timestamp", "-x", "c++-header", "-include",
                                           toolchain.prelude, toolchain.moduleSupport});
    } else {
        const std::string wrapper = std::string("#include \"") + toolchain.prelude + "\"\n#include \"" +
                                    toolchain.moduleSupport + "\"\n";
        if (!writeNewFile(scratch.path() + "/" + preludeHeaderName, wrapper, error)) return false;
        arguments.insert(arguments.end(), {"-x", "c++-header", preludeHeaderName});
    }
    arguments.insert(arguments.end(), {"-o", precompiledName(), "-MD", "-MF", "dependencies.d"});
    const ProcessResult result = runProcess(arguments, scratch.path());
    if (!result.started || result.exitStatus != 0) {
        error = "the emulation's device prelude failed to compile:\n" + result.output;
        return false;
    }
    const std::optional<std::string> rule = readWholeFile(scratch.path() + "/dependencies.d");
    std::vector<std::string> dependencies = rule ? parseDependencies(*rule) : std::vector<std::string>{};
    // The wrapper itself is named relative to the scratch directory; it is fixed text.
    std::erase(dependencies, std::string(preludeHeaderName));
    const std::string version = fingerprintOf(dependencies);
    if (dependencies.empty() || version.empty()) {
        error = "the dependencies of the emulation's device prelude could not be read";
        return false;
    }
    const std::string precompiled = sizeAndChecksum(scratch.path() + "/" + precompiledName());
    if (!writeNewFile(scratch.path() + "/dependencies", joinLines(dependencies), error) ||
        !writeNewFile(scratch.path() + "/version", version, error) ||
        !writeNewFile(scratch.path() + "/precompiled", precompiled, error)) {
        return false;
    }
    ::unlink((scratch.path() + "/dependencies.d").c_str());
    // On disk before the directory is published.
    for (const std::string name : {std::string(precompiledName()), std::string("dependencies"), std::string("version"),
                                   std::string("precompiled")}) {
        if (!syncFile(scratch.path() + "/" + name)) {
            error = "cannot flush the precompiled prelude's " + name + " to disk: " + std::strerror(errno);
            return false;
        }
    }

    // Publish the whole directory at once, under a lock every publisher of the key takes: an equal
    // directory another process published first is kept, a stale one is moved away before ours takes
    // its place. Unlocked, one process could move away the fresh directory another had just put there
    // while a third was still checking it, and that one found none.
    const FileLock publishing(directory + ".lock", error);
    if (!publishing.held()) return false;
    if (validPreludeVersion(directory).empty()) {
        ScratchDirectory stale(cacheRoot + "/tmp", error);
        if (!stale.valid()) return false;
        // Moved inside a scratch directory, which then removes it.
        if (::rename(directory.c_str(), (stale.path() + "/stale").c_str()) != 0 && errno != ENOENT) {
            error = "cannot replace the stale precompiled prelude in " + directory + ": " + std::strerror(errno);
            return false;
        }
        if (::rename(scratch.path().c_str(), directory.c_str()) != 0) {
            error = "cannot publish the precompiled prelude in " + directory + ": " + std::strerror(errno);
            return false;
        }
        scratch.release();
    }
    const std::string published = validPreludeVersion(directory);
    if (published.empty()) {
        error = "the precompiled prelude in " + directory + " could not be published";
        return false;
    }
    prelude = ready[directory] = RtcPrelude{preludeIncludeArguments(directory), published};
    return true;
}

}  // namespace VexaEmulation
